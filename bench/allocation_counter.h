// Counts the heap allocations of a benchmark program: bench/allocation_counter.cpp replaces the
// global operator new and delete, so a program that lists it among its sources counts every
// allocation of every thread. Read the count before and after the work to measure.

#pragma once

#include <cstddef>

namespace tandry_bench {

// Allocations so far, by any thread (a relaxed read).
size_t AllocationCount();

}  // namespace tandry_bench
