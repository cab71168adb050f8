#include "legacybson/bson/bsoncodec/struct_tags.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <optional>

namespace legacybson::bsoncodec {
namespace {

base::Result<StructTags> ParseWith(const base::reflect::Field& field, bool json_fallback) {
  std::optional<std::string> value = field.LookupTag("bson");
  if (!value && json_fallback) value = field.LookupTag("json");
  if (!value && !field.tag.empty() && field.tag.find(':') == std::string::npos) {
    value = field.tag;
  }
  return parseTags(LowerKey(field.name), value.value_or(std::string()));
}

base::Result<StructTags> ParseDefault(const base::reflect::Field& field) {
  return ParseWith(field, false);
}
base::Result<StructTags> ParseJSONFallback(const base::reflect::Field& field) {
  return ParseWith(field, true);
}

}  // namespace

constinit const StructTagParserFunc DefaultStructTagParser{&ParseDefault};
constinit const StructTagParserFunc JSONFallbackStructTagParser{&ParseJSONFallback};

// Letter by letter: each code point becomes its simple lower-case mapping from ICU's Unicode
// data, one code point for one, so the result never depends on the letters around it (no final
// sigma) and U+0130 becomes "i". The lower case may take more or fewer bytes than the capital
// (U+023A, two bytes, lowers to U+2C65, three; U+212A, three, to "k"). Bytes that do not form
// well-formed UTF-8 are copied unchanged, each ill-formed run as ICU delimits it.
std::string LowerKey(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  for (size_t i = 0; i < s.size();) {
    const uint8_t b = bytes[i];
    if (b < 0x80) {
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b);
      ++i;
      continue;
    }
    // One sequence is at most U8_MAX_LENGTH bytes: decoding a window keeps ICU's 32-bit offsets
    // small whatever the length of the key.
    const int32_t window = static_cast<int32_t>(std::min<size_t>(U8_MAX_LENGTH, s.size() - i));
    int32_t used = 0;
    UChar32 c = 0;
    U8_NEXT(bytes + i, used, window, c);
    if (c < 0) {
      out.append(s.substr(i, static_cast<size_t>(used)));
    } else {
      char lower[U8_MAX_LENGTH];
      int32_t len = 0;
      U8_APPEND_UNSAFE(lower, len, u_tolower(c));
      out.append(lower, static_cast<size_t>(len));
    }
    i += static_cast<size_t>(used);
  }
  return out;
}

base::Result<StructTags> parseTags(std::string_view key, std::string_view tag) {
  StructTags st;
  if (tag == "-") {
    st.Skip = true;
    return st;
  }
  st.Name = std::string(key);
  bool first = true;
  while (true) {
    size_t comma = tag.find(',');
    std::string_view piece = tag.substr(0, comma);
    if (first && !piece.empty()) st.Name = std::string(piece);
    first = false;
    if (piece == "omitempty") {
      st.OmitEmpty = true;
    } else if (piece == "minsize") {
      st.MinSize = true;
    } else if (piece == "truncate") {
      st.Truncate = true;
    } else if (piece == "inline") {
      st.Inline = true;
    }
    if (comma == std::string_view::npos) break;
    tag.remove_prefix(comma + 1);
  }
  return st;
}

}  // namespace legacybson::bsoncodec
