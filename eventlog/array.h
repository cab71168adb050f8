// An Array collects the elements of one JSON array value through typed element operations and is
// written by Array of an event or a logger context (or made and written by Errs). Elements are
// appended in place, separated by single commas; the brackets are added when it is written, so an
// array can be written more than once. An Array belongs to one thread at a time.
//
//   eventlog::Array names = eventlog::Arr();
//   names.Str("a").Int(3);
//   logger.Info().Array("names", names).Send();   // {"level":"info","names":["a",3]}

#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "eventlog/marshaler.h"
#include "eventlog/value.h"

namespace eventlog {

class Event;

class Array final : public LogArrayMarshaler {
 public:
  Array() = default;

  // Already filled, so there is nothing to add.
  void MarshalEventArray(Array&) const override {}

  // Appends "[", the elements and "]" to dst.
  void Write(std::string& dst) const;

  Array& Str(std::string_view val);
  Array& Bytes(std::span<const uint8_t> val);
  Array& Hex(std::span<const uint8_t> val);
  // REQUIRES: raw holds exactly one JSON value.
  Array& RawJSON(std::string_view raw);
  Array& Bool(bool val);
  Array& Int(int64_t val);
  Array& Int8(int8_t val) { return Int(val); }
  Array& Int16(int16_t val) { return Int(val); }
  Array& Int32(int32_t val) { return Int(val); }
  Array& Int64(int64_t val) { return Int(val); }
  Array& Uint(uint64_t val);
  Array& Uint8(uint8_t val) { return Uint(val); }
  Array& Uint16(uint16_t val) { return Uint(val); }
  Array& Uint32(uint32_t val) { return Uint(val); }
  Array& Uint64(uint64_t val) { return Uint(val); }
  Array& Float32(float val);
  Array& Float64(double val);
  Array& Time(base::Time t);
  Array& Dur(base::Duration d);
  Array& IPAddr(std::span<const uint8_t> ip);
  Array& IPPrefix(std::span<const uint8_t> ip, std::span<const uint8_t> mask);
  Array& MACAddr(std::span<const uint8_t> mac);
  // The object the marshaler writes, built in a sub-event.
  Array& Object(const LogObjectMarshaler& obj);
  // The sub-event's object (made by eventlog::Dict()).
  Array& Dict(Event& dict);
  Array& Dict(Event&& dict) { return Dict(dict); }
  // An object marshaler as by Object, anything else by the general encoding (null for absent).
  Array& Interface(const Value& val);
  // ErrorMarshalFunc's result for err: a text, an object, an error's message (null for a null
  // error) or the general encoding.
  Array& Err(const base::Error& err);

 private:
  friend Array Arr();
  std::string buf_;
};

// A new, empty Array with room for 500 bytes.
Array Arr();

}  // namespace eventlog
