// The documents of a BSON array (a cursor reply's batch), walked by the elements' keys and length
// prefixes alone, without the client library's checks: for benchmarks that read replies by hand
// from servers they started. A header-only template; no state.

#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace tandry_bench {

// Calls each(document) for every element of `array` in order, each document viewing the array.
template <typename Each>
void ForEachArrayDocument(std::span<const uint8_t> array, Each&& each) {
  for (size_t at = 4; at < array.size() && array[at] != 0;) {
    at += 1;                                                                  // type
    at += std::strlen(reinterpret_cast<const char*>(array.data() + at)) + 1;  // key
    int32_t length = 0;
    std::memcpy(&length, array.data() + at, 4);
    each(array.subspan(at, static_cast<size_t>(length)));
    at += static_cast<size_t>(length);
  }
}

}  // namespace tandry_bench
