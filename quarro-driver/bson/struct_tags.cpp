/*
 * Turns a record field's tag text into a document key and option flags. Both entry points for
 * fields go through ParseWith, which chooses the tag text and passes it to ParseTags with the
 * lower-cased field name as the default key. No state is kept between calls.
 */
#include "quarro-driver/bson/struct_tags.h"

#include <optional>

namespace quarro::bson {
namespace {

// The tag value from the preferred pair, else the fallback pair, else the bare tag text.
StructTags ParseWith(const base::reflect::Field& field, bool json_fallback) {
  std::optional<std::string> value = field.LookupTag("bson");
  // Tests presence, not content: a "bson" pair that is found with an empty value still blocks both
  // fallbacks.
  if (!value && json_fallback) value = field.LookupTag("json");
  if (!value && !field.tag.empty() && field.tag.find(':') == std::string::npos) {
    value = field.tag;
  }
  return ParseTags(LowerASCII(field.name), value.value_or(std::string()));
}

}  // namespace

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

StructTags ParseStructTags(const base::reflect::Field& field) { return ParseWith(field, false); }

StructTags ParseJSONStructTags(const base::reflect::Field& field) { return ParseWith(field, true); }

StructTags ParseTags(std::string_view default_key, std::string_view tag_value) {
  StructTags st;
  // Only the exact text skips: "-,omitempty" gives the key "-" with OmitEmpty set.
  if (tag_value == "-") {
    st.Skip = true;
    return st;
  }
  st.Name = std::string(default_key);
  bool first = true;
  // Runs at least once, so an empty value yields one empty part and keeps the default key.
  while (true) {
    size_t comma = tag_value.find(',');
    std::string_view part = tag_value.substr(0, comma);
    if (first && !part.empty()) st.Name = std::string(part);
    first = false;
    if (part == "omitempty") {
      st.OmitEmpty = true;
    } else if (part == "minsize") {
      st.MinSize = true;
    } else if (part == "truncate") {
      st.Truncate = true;
    } else if (part == "inline") {
      st.Inline = true;
    }
    if (comma == std::string_view::npos) break;
    tag_value.remove_prefix(comma + 1);
  }
  return st;
}

}  // namespace quarro::bson
