// Field lists and the value rules shared by events, arrays and logger contexts: how a Value given
// without a typed operation is written, how an error's marshaled form is written, and how a flat
// key/value list or a map becomes fields. Functions only append to the buffer they are given.

#pragma once

#include <map>
#include <span>
#include <string>

#include "base/error.h"
#include "eventlog/marshaler.h"
#include "eventlog/value.h"

namespace eventlog {

// The object obj writes, built in a sub-event: "{", its fields, "}".
void AppendObject(std::string& dst, const LogObjectMarshaler& obj);

// A marshal function's result for one error as a value: absent gives the general encoding of the
// absent value (null), a text a string, an object marshaler its object, an error its message
// (null for a null error), anything else the general encoding.
void AppendMarshaledError(std::string& dst, const Value& result);

// Appends the pairs of list (key, value, key, value...): an odd last element is dropped, a pair
// whose key is not a text is skipped. An error value is followed by a "stack" field when stack is
// set and ErrorStackMarshaler gives a value for it.
// REQUIRES: dst ends inside an object (a key may follow).
void AppendFieldList(std::string& dst, std::span<const Value> list, bool stack);

// The map's fields in ascending byte order of their keys.
void AppendFieldMap(std::string& dst, const std::map<std::string, Value>& fields, bool stack);

// One field value by the field-list rules (object marshalers first, then absent, the typed kinds,
// errors, and the general encoding for the rest).
void AppendFieldValue(std::string& dst, const Value& v, bool stack);

}  // namespace eventlog
