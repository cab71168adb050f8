// The two interfaces through which a value of any subsystem writes itself into a log line: as a
// JSON object (its fields added to the event it is given) or as a JSON array (its elements
// appended to the Array it is given). Implementations are called on the logging thread only.

#pragma once

namespace eventlog {

class Event;
class Array;

class LogObjectMarshaler {
 public:
  virtual ~LogObjectMarshaler() = default;
  // Adds the value's fields to e; e is valid only during the call.
  virtual void MarshalEventObject(Event& e) const = 0;
};

class LogArrayMarshaler {
 public:
  virtual ~LogArrayMarshaler() = default;
  // Appends the value's elements to a; a is valid only during the call.
  virtual void MarshalEventArray(Array& a) const = 0;
};

}  // namespace eventlog
