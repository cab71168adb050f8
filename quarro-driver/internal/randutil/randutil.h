// The client library's seeded random generators: NewLockedRand makes a Rand over a LockedSource
// seeded from the operating system's cryptographic random source, and JitterDuration draws retry
// back-off jitter from one such Rand shared by the process. Callable from any thread.

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/duration.h"
#include "base/error.h"
#include "quarro-driver/internal/rand/rand.h"

namespace quarro::randutil {

// A new Rand over a new LockedSource seeded with CryptoSeed(). Safe for any number of threads.
std::unique_ptr<rand::Rand> NewLockedRand();

// d times the next Float64 of the process's shared Rand, truncated toward zero: a duration in
// [0, d) for a positive d; 0 for 0.
base::Duration JitterDuration(base::Duration d);

// 8 bytes from getrandom(2), taken as a little-endian number. A failed read ends the process
// through base::Panic: the client cannot run without its generators.
uint64_t CryptoSeed();

// CryptoSeed's rule over another byte source: read fills its span or returns the error. For tests
// of the failure path.
uint64_t CryptoSeedFrom(const std::function<base::Error(std::span<uint8_t>)>& read);

}  // namespace quarro::randutil
