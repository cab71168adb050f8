/*
 * Turns the 64-bit values of one source into bounded integers, floats, distributions, permutations
 * and bytes. Bounded draws, and through them the floats and shuffles, go through Uint64n, which
 * draws again where a plain modulo would be uneven. Seed and Read branch on locked_ because the
 * leftover-byte state they change has to be guarded by the source's own mutex.
 */
#include "quarro-driver/internal/rand/rand.h"

#include <cmath>
#include <numeric>
#include <utility>

#include "base/panic.h"

namespace quarro::rand {
namespace {

constexpr uint64_t kMax = ~uint64_t{0};
constexpr uint64_t kFloat64Steps = uint64_t{1} << 53;

}  // namespace

// src_ is declared before locked_, so the cast sees the stored source; a null src stays null
// through the cast and reaches the check.
Rand::Rand(std::unique_ptr<Source> src)
    : src_(std::move(src)), locked_(dynamic_cast<LockedSource*>(src_.get())) {
  if (!src_) base::Panic("rand: a Rand needs a source");
}

void Rand::Seed(uint64_t seed) {
  if (locked_ != nullptr) {
    locked_->SeedAndResetRead(seed, read_pos_);
    return;
  }
  src_->Seed(seed);
  read_pos_ = 0;
}

uint64_t Rand::Uint64n(uint64_t n) {
  if ((n & (n - 1)) == 0) {  // a power of two, or zero
    if (n == 0) base::Panic("invalid argument to Uint64n");
    return Uint64() & (n - 1);
  }
  uint64_t v = Uint64();
  // kMax % n is below n, so a value up to kMax - n is under the ceiling and skips the second
  // division. For n = 10, kMax % n is 5, so the six values from kMax - 5 up are drawn again.
  if (v > kMax - n) {
    // Values at or above the last whole multiple of n would favour the small results.
    const uint64_t ceiling = kMax - (kMax % n);
    while (v >= ceiling) v = Uint64();
  }
  return v % n;
}

int64_t Rand::Int63n(int64_t n) {
  if (n <= 0) base::Panic("invalid argument to Int63n");
  return static_cast<int64_t>(Uint64n(static_cast<uint64_t>(n)));
}

int32_t Rand::Int31n(int32_t n) {
  if (n <= 0) base::Panic("invalid argument to Int31n");
  return static_cast<int32_t>(Uint64n(static_cast<uint64_t>(n)));
}

int64_t Rand::Intn(int64_t n) {
  if (n <= 0) base::Panic("invalid argument to Intn");
  return static_cast<int64_t>(Uint64n(static_cast<uint64_t>(n)));
}

double Rand::Float64() {
  for (;;) {
    const double f =
        static_cast<double>(Uint64n(kFloat64Steps)) / static_cast<double>(kFloat64Steps);
    if (f != 1) return f;
  }
}

float Rand::Float32() {
  for (;;) {
    // Doubles from 1 - 2^-25 upward round to 1 as a float.
    const float f = static_cast<float>(Float64());
    if (f != 1) return f;
  }
}

double Rand::ExpFloat64() { return -std::log1p(-Float64()); }

double Rand::NormFloat64() {
  for (;;) {
    const double u = 2 * Float64() - 1;
    const double v = 2 * Float64() - 1;
    const double s = u * u + v * v;
    // An s of 0 would divide by zero, and one above 1 would put a negative number under the root.
    if (s > 0 && s < 1) return u * std::sqrt(-2 * std::log(s) / s);
  }
}

std::vector<int64_t> Rand::Perm(int64_t n) {
  if (n < 0) base::Panic("invalid argument to Perm");
  std::vector<int64_t> out(static_cast<size_t>(n));
  std::iota(out.begin(), out.end(), int64_t{0});
  Shuffle(n, [&](int64_t i, int64_t j) { std::swap(out[i], out[j]); });
  return out;
}

void Rand::Shuffle(int64_t n, const std::function<void(int64_t, int64_t)>& swap) {
  if (n < 0) base::Panic("invalid argument to Shuffle");
  for (int64_t i = n - 1; i > 0; --i) {
    // The bound i + 1 lets an element stay in place.
    swap(i, static_cast<int64_t>(Uint64n(static_cast<uint64_t>(i) + 1)));
  }
}

size_t Rand::Read(std::span<uint8_t> buf) {
  if (locked_ != nullptr) {
    locked_->Read(buf, read_val_, read_pos_);
  } else {
    internal_rand::FillBytes(buf, read_val_, read_pos_, *src_);
  }
  return buf.size();
}

}  // namespace quarro::rand
