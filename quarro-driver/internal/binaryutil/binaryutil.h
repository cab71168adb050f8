// Little-endian integers and C strings at the front of a byte span: the lowest layer under the raw
// BSON readers and appenders. Not part of this library's interface; use quarro-driver/bsoncore.
// Every function is pure and may be called from any thread.

#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace quarro::binaryutil {

// What a reader split off the front of its input: the value, the bytes after it, and whether the
// read succeeded. On failure `value` is value-initialised (zero) and `rest` is the input unchanged,
// so callers can write `auto [v, rest, ok] = ReadI32(src);`.
// `rest` (and any view inside `value`) points into the reader's input and lives as long as it does.
template <class T>
struct ReadResult {
  T value{};
  std::span<const uint8_t> rest;
  bool ok = false;
};

namespace internal {
template <class T>
ReadResult<T> ReadLittleEndian(std::span<const uint8_t> src) {
  if (src.size() < sizeof(T)) return {T{}, src, false};
  if constexpr (sizeof(T) == 4) {
    return {static_cast<T>(base::LoadLE32(src.data())), src.subspan(4), true};
  } else {
    static_assert(sizeof(T) == 8);
    return {static_cast<T>(base::LoadLE64(src.data())), src.subspan(8), true};
  }
}
}  // namespace internal

// The first 4 bytes as a little-endian 32-bit integer; fails with fewer than 4 bytes.
inline ReadResult<int32_t> ReadI32(std::span<const uint8_t> src) {
  return internal::ReadLittleEndian<int32_t>(src);
}
inline ReadResult<uint32_t> ReadU32(std::span<const uint8_t> src) {
  return internal::ReadLittleEndian<uint32_t>(src);
}

// The first 8 bytes as a little-endian 64-bit integer; fails with fewer than 8 bytes.
inline ReadResult<int64_t> ReadI64(std::span<const uint8_t> src) {
  return internal::ReadLittleEndian<int64_t>(src);
}
inline ReadResult<uint64_t> ReadU64(std::span<const uint8_t> src) {
  return internal::ReadLittleEndian<uint64_t>(src);
}

// Appends any 32-bit integer as 4 little-endian bytes.
template <std::integral T>
requires(sizeof(T) == 4) void Append32(std::vector<uint8_t>& dst, T value) {
  uint8_t bytes[4];
  base::StoreLE32(bytes, static_cast<uint32_t>(value));
  dst.insert(dst.end(), bytes, bytes + 4);
}

// Appends any 64-bit integer as 8 little-endian bytes.
template <std::integral T>
requires(sizeof(T) == 8) void Append64(std::vector<uint8_t>& dst, T value) {
  uint8_t bytes[8];
  base::StoreLE64(bytes, static_cast<uint64_t>(value));
  dst.insert(dst.end(), bytes, bytes + 8);
}

// The bytes before the first 0x00 (a view into src) and the rest after that 0x00; fails when src
// holds no 0x00.
ReadResult<std::span<const uint8_t>> ReadCStringBytes(std::span<const uint8_t> src);

// As ReadCStringBytes, with the bytes copied into a string.
ReadResult<std::string> ReadCString(std::span<const uint8_t> src);

}  // namespace quarro::binaryutil
