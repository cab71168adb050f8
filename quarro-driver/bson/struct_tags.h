// Field tags of records: the key a record field is written under and its per-field options, read
// from the field's "bson" tag pair (with the "json" pair as a fallback when asked). Pure functions
// over immutable type descriptions; callable from any thread.
//
//   TANDRY_FIELD(Count, "bson:\"n,omitempty\"")   // key "n", left out when empty
//   TANDRY_FIELD(Meta, "bson:\",inline\"")         // the fields of Meta appear in this document
//   TANDRY_FIELD(Scratch, "bson:\"-\"")            // never written nor read

#pragma once

#include <string>
#include <string_view>

#include "base/reflect/type.h"

namespace quarro::bson {

struct StructTags {
  std::string Name;  // the field's key in the document
  bool OmitEmpty = false;
  bool MinSize = false;
  bool Truncate = false;
  bool Inline = false;
  bool Skip = false;
};

// The tags of `field` from its "bson" pair. Without one, a tag text that is not empty and holds no
// ':' counts as the value itself (a bare "name,omitempty"); otherwise the value is empty. The
// default key is the field's name in lower case.
StructTags ParseStructTags(const base::reflect::Field& field);

// As ParseStructTags, but a field without a "bson" pair takes its "json" pair's value.
StructTags ParseJSONStructTags(const base::reflect::Field& field);

// Parses one tag value: exactly "-" skips the field; otherwise the value splits at ','; a
// non-empty first part replaces `default_key`, and every part (the first included) equal to
// "omitempty", "minsize", "truncate" or "inline" sets that option. Other parts are ignored.
StructTags ParseTags(std::string_view default_key, std::string_view tag_value);

// ASCII letters turned to lower case; other bytes unchanged. Field names and the document keys
// matched against them use it.
std::string LowerASCII(std::string_view s);

}  // namespace quarro::bson
