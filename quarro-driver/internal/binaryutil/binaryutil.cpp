#include "quarro-driver/internal/binaryutil/binaryutil.h"

#include <cstring>

namespace quarro::binaryutil {

ReadResult<std::span<const uint8_t>> ReadCStringBytes(std::span<const uint8_t> src) {
  const void* zero = src.empty() ? nullptr : std::memchr(src.data(), 0, src.size());
  if (zero == nullptr) return {{}, src, false};
  const auto n = static_cast<std::size_t>(static_cast<const uint8_t*>(zero) - src.data());
  return {src.first(n), src.subspan(n + 1), true};
}

ReadResult<std::string> ReadCString(std::span<const uint8_t> src) {
  auto [bytes, rest, ok] = ReadCStringBytes(src);
  if (!ok) return {{}, src, false};
  return {std::string(bytes.begin(), bytes.end()), rest, true};
}

}  // namespace quarro::binaryutil
