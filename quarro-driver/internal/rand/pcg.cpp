/*
 * Generates pseudo-random 64-bit values from a 128-bit state kept as two words, and serves them as
 * numbers or bytes. PCGSource does the arithmetic without locking; LockedSource wraps a source and
 * holds its mutex for the whole of each call. The unused part of a word and its byte count belong
 * to the caller and carry over between reads.
 */
#include "quarro-driver/internal/rand/pcg.h"

#include <fmt/format.h>

#include <bit>

namespace quarro::rand {
namespace {

__extension__ typedef unsigned __int128 Uint128;

constexpr Uint128 Join(uint64_t high, uint64_t low) {
  return (static_cast<Uint128>(high) << 64) | low;
}

constexpr Uint128 kMultiplier = Join(PCGSource::mulHigh, PCGSource::mulLow);
constexpr Uint128 kIncrement = Join(PCGSource::incHigh, PCGSource::incLow);

void PutBigEndian(uint8_t* out, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

uint64_t GetBigEndian(const uint8_t* in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return v;
}

}  // namespace

namespace internal_rand {

// Bytes leave a word lowest first. A 3-byte read from a fresh word leaves read_pos at 5, so the
// next read takes those five bytes before drawing again.
void FillBytes(std::span<uint8_t> buf, uint64_t& read_val, int8_t& read_pos, Source& src) {
  for (uint8_t& b : buf) {
    if (read_pos == 0) {
      read_val = src.Uint64();
      read_pos = 8;
    }
    b = static_cast<uint8_t>(read_val);
    read_val >>= 8;
    --read_pos;
  }
}

}  // namespace internal_rand

uint64_t PCGSource::Uint64() {
  const Uint128 state = Join(high_, low_) * kMultiplier + kIncrement;
  high_ = static_cast<uint64_t>(state >> 64);
  low_ = static_cast<uint64_t>(state);
  // The top six bits of the new state choose the rotation, 0 to 63.
  return std::rotr(high_ ^ low_, static_cast<int>(high_ >> 58));
}

std::array<uint8_t, 16> PCGSource::MarshalBinary() const {
  std::array<uint8_t, 16> out{};
  PutBigEndian(out.data(), high_);
  PutBigEndian(out.data() + 8, low_);
  return out;
}

base::Error PCGSource::UnmarshalBinary(std::span<const uint8_t> data) {
  // Checked before anything is written, so a failed call leaves the state as it was.
  if (data.size() != 16) {
    return base::New(fmt::format("PCGSource: invalid state length {}", data.size()));
  }
  high_ = GetBigEndian(data.data());
  low_ = GetBigEndian(data.data() + 8);
  return nullptr;
}

void LockedSource::Seed(uint64_t seed) {
  base::MutexLock lock(lk_);
  src_.Seed(seed);
}

uint64_t LockedSource::Uint64() {
  base::MutexLock lock(lk_);
  return src_.Uint64();
}

void LockedSource::SeedAndResetRead(uint64_t seed, int8_t& read_pos) {
  base::MutexLock lock(lk_);
  src_.Seed(seed);
  // Drops bytes left over from the old seed, which would otherwise begin the next read.
  read_pos = 0;
}

void LockedSource::Read(std::span<uint8_t> buf, uint64_t& read_val, int8_t& read_pos) {
  base::MutexLock lock(lk_);
  internal_rand::FillBytes(buf, read_val, read_pos, src_);
}

}  // namespace quarro::rand
