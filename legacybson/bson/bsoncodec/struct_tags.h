// Member tags of records for the older library: the key a member is written under and its flags,
// from the member's "bson" tag pair (DefaultStructTagParser) or, failing that, its "json" pair
// (JSONFallbackStructTagParser). The parsers are pure functions over immutable type descriptions;
// callable from any thread.
//
//   TANDRY_FIELD(Count, "bson:\"n,omitempty\"")   // key "n", left out when empty
//   TANDRY_FIELD(Meta, "bson:\",inline\"")         // Meta's members appear in this document
//   TANDRY_FIELD(Scratch, "bson:\"-\"")            // never written nor read
//   TANDRY_FIELD(Name, "name,omitempty")           // a bare tag text is the tag value

#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/reflect/type.h"

namespace legacybson::bsoncodec {

struct StructTags {
  std::string Name;  // the BSON key
  bool OmitEmpty = false;
  bool MinSize = false;
  bool Truncate = false;
  bool Inline = false;
  bool Skip = false;
};

class StructTagParser {
 public:
  virtual ~StructTagParser() = default;
  [[nodiscard]] virtual base::Result<StructTags> ParseStructTags(
      const base::reflect::Field& field) const = 0;
};

// A plain function as a parser.
class StructTagParserFunc final : public StructTagParser {
 public:
  using Fn = base::Result<StructTags> (*)(const base::reflect::Field& field);
  constexpr explicit StructTagParserFunc(Fn fn) : fn_(fn) {}
  base::Result<StructTags> ParseStructTags(const base::reflect::Field& field) const override {
    return fn_(field);
  }

 private:
  Fn fn_;
};

// The default key is the member's name in lower case. The tag value is the "bson" pair's (even
// when empty); without one, a non-empty tag text holding no ':' is the value; else it is empty.
extern const StructTagParserFunc DefaultStructTagParser;
// As the default, except that without a "bson" pair the "json" pair's value is used when present.
extern const StructTagParserFunc JSONFallbackStructTagParser;

// Exactly "-" skips the member (and names nothing). Otherwise the value splits at ','; a non-empty
// first piece replaces `key`, and each piece, the first included, equal to "omitempty",
// "minsize", "truncate" or "inline" sets that flag. Never fails.
[[nodiscard]] base::Result<StructTags> parseTags(std::string_view key, std::string_view tag);

// Lower case for keys, letter by letter: every code point replaced by its Unicode (simple)
// lower-case mapping, in every script; bytes that are not well-formed UTF-8 are kept as they are.
std::string LowerKey(std::string_view s);

}  // namespace legacybson::bsoncodec
