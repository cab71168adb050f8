// The two appenders of the older library's raw layer that its binary writer uses. Each writes at
// the end of the caller's buffer.

#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace legacybson::bsoncore {

// int32 data length, subtype, data; for subtype 0x02 int32 (length + 4), 0x02, int32 length, data.
void AppendBinary(std::vector<uint8_t>& dst, uint8_t subtype, std::span<const uint8_t> data);

// pattern, 0x00, options, 0x00.
// REQUIRES: neither text holds a 0x00 (a programming error that ends the process with "BSON regex
// values cannot contain null bytes"; the writer refuses such values beforehand).
void AppendRegex(std::vector<uint8_t>& dst, std::string_view pattern, std::string_view options);

}  // namespace legacybson::bsoncore
