#include "legacybson/bson/bsoncodec/struct_tags.h"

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

// The lower-case form of one code point, for the ranges LowerKey covers.
char32_t LowerRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 32;
  if ((r >= 0xC0 && r <= 0xDE && r != 0xD7)) return r + 32;  // Latin-1 capitals
  if (r >= 0x100 && r <= 0x17F) {                            // Latin Extended-A: pairs
    if (r == 0x130 || r == 0x138 || r == 0x149 || r == 0x178 || r == 0x17F) {
      return r == 0x178 ? 0xFF : r;
    }
    const bool odd_lower = (r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E);
    if (odd_lower) return (r % 2 == 1) ? r + 1 : r;
    return (r % 2 == 0) ? r + 1 : r;
  }
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 32;  // Greek capitals
  if (r >= 0x410 && r <= 0x42F) return r + 32;                // Cyrillic capitals
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  return r;
}

void AppendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace

constinit const StructTagParserFunc DefaultStructTagParser{&ParseDefault};
constinit const StructTagParserFunc JSONFallbackStructTagParser{&ParseJSONFallback};

std::string LowerKey(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Two-byte sequences cover every range LowerRune changes; anything else is copied as is.
    if (b >= 0xC2 && b <= 0xDF && i + 1 < s.size() &&
        (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
      char32_t r = ((b & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
      AppendUTF8(out, LowerRune(r));
      i += 2;
      continue;
    }
    out += static_cast<char>(b < 0x80 ? LowerRune(b) : b);
    ++i;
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
