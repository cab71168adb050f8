// The client library's pseudo-random sources: PCGSource, the PCG generator with a 128-bit linear
// congruential state and the XSL RR output (PCG XSL RR 128/64), and LockedSource, the same state
// behind a mutex. Not cryptographic.
//
// A PCGSource is used by one thread at a time; a LockedSource by any number of threads at once.

#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>

#include "base/error.h"
#include "base/thread_annotations.h"

namespace quarro::rand {

// What a Rand draws from: Seed sets the state, Uint64 returns the next value.
class Source {
 public:
  virtual ~Source() = default;
  virtual void Seed(uint64_t seed) = 0;
  virtual uint64_t Uint64() = 0;
};

class PCGSource final : public Source {
 public:
  // The default multiplier and increment of the PCG reference for 128-bit states, as halves.
  static constexpr uint64_t mulHigh = 0x2360ed051fc65da4;
  static constexpr uint64_t mulLow = 0x4385df649fccf645;
  static constexpr uint64_t incHigh = 0x5851f42d4c957f2d;
  static constexpr uint64_t incLow = 0x14057b7ef767814f;

  // Both halves of the state become seed.
  void Seed(uint64_t seed) override {
    low_ = seed;
    high_ = seed;
  }

  // Advances the state (state * multiplier + increment, modulo 2^128), then returns
  // (high XOR low) rotated right by high >> 58 bits, read from the new state.
  uint64_t Uint64() override;

  // The state as 16 bytes: high, then low, each big-endian.
  std::array<uint8_t, 16> MarshalBinary() const;
  // Reads what MarshalBinary wrote; any other length fails with "PCGSource: invalid state length
  // %d" and leaves the state unchanged.
  [[nodiscard]] base::Error UnmarshalBinary(std::span<const uint8_t> data);

  uint64_t low() const { return low_; }
  uint64_t high() const { return high_; }

 private:
  uint64_t low_ = 0;
  uint64_t high_ = 0;
};

// A PCGSource touched only under a mutex. It also serves Rand::Read and Rand::Seed, whose state
// (the unread bytes of the last value) it changes under the same mutex.
class LockedSource final : public Source {
 public:
  void Seed(uint64_t seed) override;
  uint64_t Uint64() override;

  // Seeds the state and sets *read_pos to 0, under the mutex.
  void SeedAndResetRead(uint64_t seed, int8_t& read_pos);
  // Fills buf as Rand::Read does, drawing from the state directly, the whole call under the mutex.
  void Read(std::span<uint8_t> buf, uint64_t& read_val, int8_t& read_pos);

 private:
  base::Mutex lk_;
  PCGSource src_ GUARDED_BY(lk_);
};

namespace internal_rand {

// Not part of this library's interface. The bytes Rand::Read hands out: for each byte of buf, a
// new value of src when none of the last one's bytes remain, then that value's lowest byte.
void FillBytes(std::span<uint8_t> buf, uint64_t& read_val, int8_t& read_pos, Source& src);

}  // namespace internal_rand

}  // namespace quarro::rand
