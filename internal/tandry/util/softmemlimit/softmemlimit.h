// The process's soft memory limit: one process-wide budget in bytes that the in-memory stores of
// long-lived components (the embedded verifier's above all) read and keep their use under, by
// flushing or shedding what they cache. It is advisory: it never becomes an operating-system
// limit, so going over it makes no allocation fail. None is in force until an operator or the
// verifier's orchestration sets one; NoLimit stands for none.
//
//   if (softmemlimit::Get() == softmemlimit::NoLimit) softmemlimit::Set(bytes);
//
// Both calls may be made from any thread at once.

#pragma once

#include <cstdint>
#include <limits>

namespace tandry::util::softmemlimit {

// The value Get returns while no limit is in force.
inline constexpr int64_t NoLimit = std::numeric_limits<int64_t>::max();

// The limit in force, in bytes; NoLimit when none is.
int64_t Get();
// Puts bytes in force (NoLimit lifts the limit) and returns the limit it replaces. A negative
// value is taken as 0.
int64_t Set(int64_t bytes);

}  // namespace tandry::util::softmemlimit
