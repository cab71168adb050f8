/*
 * Builds version-4 UUIDs from random bytes and renders them as text. New() draws from one
 * process-wide Source, created on first use and shared by later callers, whose reader holds the
 * locked generator alive through a shared_ptr.
 */
#include "quarro-driver/internal/uuid/uuid.h"

#include <algorithm>
#include <utility>

#include "base/bytes.h"
#include "quarro-driver/internal/rand/rand.h"
#include "quarro-driver/internal/randutil/randutil.h"

namespace quarro::uuid {
namespace {

const Source& GlobalSource() {
  // Never destroyed: sessions may be made while the process exits.
  static const Source* const global = [] {
    std::shared_ptr<rand::Rand> r = randutil::NewLockedRand();
    return new Source([r](std::span<uint8_t> buf) -> base::Result<size_t> { return r->Read(buf); });
  }();
  return *global;
}

}  // namespace

std::string UUID::String() const {
  const std::string hex = base::HexEncode(Bytes);
  std::string out;
  out.reserve(36);
  size_t at = 0;
  // The hex text has 32 digits and the four dashes bring it to 36.
  for (size_t group : {8, 4, 4, 4, 12}) {
    if (at > 0) out += '-';
    out.append(hex, at, group);
    at += group;
  }
  return out;
}

base::Result<UUID> Source::New() const {
  UUID id;
  std::span<uint8_t> rest(id.Bytes);
  while (!rest.empty()) {
    base::Result<size_t> n = random_(rest);
    if (!n) return base::Unexpected(n.error());
    if (*n == 0) return base::Unexpected(base::New("uuid: the random source returned no bytes"));
    // A reader may fill less than asked, so loop on the remainder; the clamp keeps an overstated
    // count from running past the span.
    rest = rest.subspan(std::min(*n, rest.size()));
  }
  id.Bytes[6] = static_cast<uint8_t>((id.Bytes[6] & 0x0F) | 0x40);
  id.Bytes[8] = static_cast<uint8_t>((id.Bytes[8] & 0x3F) | 0x80);
  return id;
}

base::Result<UUID> New() { return GlobalSource().New(); }

}  // namespace quarro::uuid
