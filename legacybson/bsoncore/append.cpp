/*
 * Writes binary and regular expression values onto the end of a caller's byte vector, with lengths
 * as little-endian int32. Input that the format cannot hold ends the process before anything is
 * appended.
 */
#include "legacybson/bsoncore/append.h"

#include "base/bytes.h"
#include "base/panic.h"

namespace legacybson::bsoncore {

namespace {
void AppendInt32(std::vector<uint8_t>& dst, uint32_t v) {
  uint8_t b[4];
  base::StoreLE32(b, v);
  dst.insert(dst.end(), b, b + 4);
}
}  // namespace

void AppendBinary(std::vector<uint8_t>& dst, uint8_t subtype, std::span<const uint8_t> data) {
  // The limit is the int32 maximum less 4, so n + 4 below still fits: 0x7FFFFFFB + 4 = 0x7FFFFFFF.
  // It applies to the other subtypes too.
  if (data.size() > 0x7FFFFFFBu) base::Panic("BSON binary data exceeds the int32 range");
  const auto n = static_cast<uint32_t>(data.size());
  if (subtype == 0x02) {
    AppendInt32(dst, n + 4);
    dst.push_back(subtype);
    // Three data bytes give an outer length of 7 and an inner one of 3.
    AppendInt32(dst, n);
  } else {
    AppendInt32(dst, n);
    dst.push_back(subtype);
  }
  dst.insert(dst.end(), data.begin(), data.end());
}

void AppendRegex(std::vector<uint8_t>& dst, std::string_view pattern, std::string_view options) {
  if (pattern.find('\0') != std::string_view::npos ||
      options.find('\0') != std::string_view::npos) {
    base::Panic("BSON regex values cannot contain null bytes");
  }
  dst.insert(dst.end(), pattern.begin(), pattern.end());
  dst.push_back(0);
  dst.insert(dst.end(), options.begin(), options.end());
  dst.push_back(0);
}

}  // namespace legacybson::bsoncore
