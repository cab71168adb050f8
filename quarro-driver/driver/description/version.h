// The two version values a server reports: the range of wire-protocol versions it speaks and the
// topology version of its view of the cluster. Plain values; use from any thread.

#pragma once

#include <array>
#include <cstdint>

namespace quarro::description {

// The 12 bytes of an object identifier, compared byte by byte as unsigned numbers.
using ObjectID = std::array<uint8_t, 12>;

// The wire-protocol versions the client library speaks, both ends inclusive.
inline constexpr int32_t MinWireVersion = 8;
inline constexpr int32_t MaxWireVersion = 25;

// A server's wire-protocol version range, both ends inclusive.
struct VersionRange {
  int32_t Min = 0;
  int32_t Max = 0;

  friend bool operator==(const VersionRange&, const VersionRange&) = default;
};

// The topology version a server reports in its hello replies and in error replies: the process it
// comes from and a counter that grows within that process.
struct TopologyVersion {
  ObjectID ProcessID{};
  int64_t Counter = 0;

  friend bool operator==(const TopologyVersion&, const TopologyVersion&) = default;
};

}  // namespace quarro::description
