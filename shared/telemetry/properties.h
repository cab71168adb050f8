// The JSON form of an event record, the first half of turning an event into the analytics
// service's properties (properties_json.h has the second). The rules are those of a reflective
// JSON encoder over the record's description:
//  - a field is written under the key its "json" tag names; fields without a key are not
//    written, nor those tagged "-"; ",omitempty" leaves out an empty text, zero number, false,
//    null pointer and empty list or map;
//  - the fields of an embedded record (a base listed with TANDRY_EMBED, or a pointer field tagged
//    `json:",inline"`) stand at the top level; an embedded pointer that is null contributes none;
//  - a key defined at a shallower embedding depth hides the same key deeper down; two fields of
//    one key at one depth both disappear;
//  - a pointer or optional is null when empty, else its value; an Option is null when absent; a
//    UUID is its canonical text; a base::Duration is an integer count of nanoseconds; a float is
//    written at its own precision (a 32-bit 0.4 is 0.4); NaN and infinities fail; a list is an
//    array, and one held through an empty optional is null; a string-keyed map is an object;
//    BSON documents, arrays and values are written as objects, arrays and their plain values.
// Pure functions; call from any thread.

#pragma once

#include <string>

#include "base/error.h"
#include "base/reflect/value.h"

namespace shared::telemetry {

// The JSON text of the value `v` designates, by the rules above. Errors: "json: unsupported
// value: NaN" (or +Inf, -Inf), "json: unsupported type: <type>", and the errors of values'
// own BSON hooks.
[[nodiscard]] base::Result<std::string> EncodeJSON(const base::reflect::Value& v);

}  // namespace shared::telemetry
