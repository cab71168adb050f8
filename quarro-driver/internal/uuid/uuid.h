// The client library's version-4 UUIDs (logical session ids, the client's id, AWS session
// names), drawn from a seeded PCG generator rather than the system's cryptographic source: they
// are unique, not secret. The program's own UUID type stays quarro-go/uuid. Callable from any
// thread.
//
//   base::Result<uuid::UUID> id = uuid::New();
//   id->String();   // "0f4e3c2a-9b1d-4e2f-8a3b-1c2d3e4f5a6b"

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>

#include "base/error.h"

namespace quarro::uuid {

struct UUID {
  std::array<uint8_t, 16> Bytes{};

  // 36 characters: the bytes as lower-case hexadecimal digits in groups of 8, 4, 4, 4 and 12,
  // joined by "-".
  std::string String() const;

  friend bool operator==(const UUID&, const UUID&) = default;
};

// Where a Source takes its bytes: fills a prefix of the span and says how many bytes, or fails.
using Reader = std::function<base::Result<size_t>(std::span<uint8_t>)>;

// Makes UUIDs from the bytes of one reader. Thread-safe when its reader is.
class Source {
 public:
  explicit Source(Reader random) : random_(std::move(random)) {}

  // Reads exactly 16 bytes, then marks them as version 4 of the standard variant (byte 6 becomes
  // (b & 0x0F) | 0x40, byte 8 (b & 0x3F) | 0x80). A reader error is returned as it is; a reader
  // that gives no bytes fails with "uuid: the random source returned no bytes".
  [[nodiscard]] base::Result<UUID> New() const;

 private:
  Reader random_;
};

// A UUID from the process's source: a Rand made by randutil::NewLockedRand.
[[nodiscard]] base::Result<UUID> New();

}  // namespace quarro::uuid
