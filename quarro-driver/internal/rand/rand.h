// Rand: the client library's pseudo-random numbers (server choice, SRV host shuffles, retry
// jitter, the bytes of UUIDs) drawn from a Source. Every value rests on Uint64n, so the number of
// source values each call draws is fixed (see the functions). Not cryptographic.
//
//   std::unique_ptr<rand::Rand> r = randutil::NewLockedRand();
//   r->Shuffle(hosts.size(), [&](int64_t i, int64_t j) { std::swap(hosts[i], hosts[j]); });
//
// A Rand over a LockedSource may be used by any number of threads at once (calls that draw several
// values take the source's mutex once per value, so concurrent draws interleave); over any other
// source, by one thread at a time. Misuse (a bound that is not positive) ends the process through
// base::Panic.

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "quarro-driver/internal/rand/pcg.h"

namespace quarro::rand {

class Rand {
 public:
  // REQUIRES: src is not null.
  explicit Rand(std::unique_ptr<Source> src);

  // Seeds the source and forgets the bytes Read had left over.
  void Seed(uint64_t seed);

  uint64_t Uint64() { return src_->Uint64(); }
  // The top bits of one value: 63 (Int63, Int), 32 (Uint32) or 31 (Int31).
  int64_t Int63() { return static_cast<int64_t>(Uint64() >> 1); }
  uint32_t Uint32() { return static_cast<uint32_t>(Uint64() >> 32); }
  int32_t Int31() { return static_cast<int32_t>(Uint64() >> 33); }
  int64_t Int() { return Int63(); }

  // A value in [0, n). A power of two takes one value masked with n - 1; otherwise values in the
  // top (2^64 mod n) of the range are drawn again, then the value is reduced mod n.
  // REQUIRES: n > 0 ("invalid argument to Uint64n").
  uint64_t Uint64n(uint64_t n);
  // Uint64n of n. REQUIRES: n > 0 ("invalid argument to Int63n", "... Int31n", "... Intn").
  int64_t Int63n(int64_t n);
  int32_t Int31n(int32_t n);
  int64_t Intn(int64_t n);

  // Uint64n(2^53) / 2^53, drawn again should it be 1: a uniform double in [0, 1).
  double Float64();
  // Float64 rounded to float, drawn again when that rounds to 1.
  float Float32();
  // An exponentially distributed value of rate 1, from one Float64.
  double ExpFloat64();
  // A normally distributed value (mean 0, deviation 1), by the polar method.
  double NormFloat64();

  // The numbers 0 to n - 1 in random order. REQUIRES: n >= 0 ("invalid argument to Perm").
  std::vector<int64_t> Perm(int64_t n);
  // Fisher-Yates: for i from n - 1 down to 1, swap(i, Uint64n(i + 1)). Draws n - 1 values when
  // none is rejected and never calls swap for n < 2. REQUIRES: n >= 0 ("invalid argument to
  // Shuffle").
  void Shuffle(int64_t n, const std::function<void(int64_t, int64_t)>& swap);

  // Fills buf with the bytes of successive values, lowest byte first; bytes left over from the last
  // value are handed out first, also across calls. Over a LockedSource the whole call holds its
  // mutex. Returns buf.size().
  size_t Read(std::span<uint8_t> buf);

 private:
  std::unique_ptr<Source> src_;
  LockedSource* locked_;  // src_ when it is a LockedSource, else null
  // The unread bytes of the last value drawn for Read and how many remain (0 to 8). Over a
  // LockedSource, guarded by its mutex.
  uint64_t read_val_ = 0;
  int8_t read_pos_ = 0;
};

}  // namespace quarro::rand
