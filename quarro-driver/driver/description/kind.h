// The kinds of servers and topologies the client tells apart, with their fixed numeric values and
// texts. Server kinds are bit patterns: every replica-set member kind has the bit of value 2 set.
// Plain values; use from any thread.

#pragma once

#include <cstdint>
#include <string_view>

namespace quarro::description {

// Any value may be held; values outside the table print as "Unknown".
enum class ServerKind : uint32_t {
  Unknown = 0,
  Standalone = 1,
  RSMember = 2,  // a member that is neither primary, secondary nor arbiter: prints "RSOther"
  RSPrimary = 6,
  RSSecondary = 10,
  RSArbiter = 18,
  RSGhost = 34,
  Quarros = 256,
  LoadBalancer = 512,
};

inline constexpr ServerKind ServerKindStandalone = ServerKind::Standalone;
inline constexpr ServerKind ServerKindRSMember = ServerKind::RSMember;
inline constexpr ServerKind ServerKindRSPrimary = ServerKind::RSPrimary;
inline constexpr ServerKind ServerKindRSSecondary = ServerKind::RSSecondary;
inline constexpr ServerKind ServerKindRSArbiter = ServerKind::RSArbiter;
inline constexpr ServerKind ServerKindRSGhost = ServerKind::RSGhost;
inline constexpr ServerKind ServerKindQuarros = ServerKind::Quarros;
inline constexpr ServerKind ServerKindLoadBalancer = ServerKind::LoadBalancer;

// Any value may be held; values outside the table print as "Unknown".
enum class TopologyKind : uint32_t {
  Unknown = 0,
  Single = 1,
  ReplicaSet = 2,
  ReplicaSetNoPrimary = 6,
  ReplicaSetWithPrimary = 10,
  Sharded = 256,
  LoadBalanced = 512,
};

inline constexpr TopologyKind TopologyKindSingle = TopologyKind::Single;
inline constexpr TopologyKind TopologyKindReplicaSet = TopologyKind::ReplicaSet;
inline constexpr TopologyKind TopologyKindReplicaSetNoPrimary = TopologyKind::ReplicaSetNoPrimary;
inline constexpr TopologyKind TopologyKindReplicaSetWithPrimary =
    TopologyKind::ReplicaSetWithPrimary;
inline constexpr TopologyKind TopologyKindSharded = TopologyKind::Sharded;
inline constexpr TopologyKind TopologyKindLoadBalanced = TopologyKind::LoadBalanced;

// "Unknown", "Standalone", "RSOther", "RSPrimary", "RSSecondary", "RSArbiter", "RSGhost",
// "Quarros", "LoadBalancer"; "Unknown" for any other value. The texts are static.
std::string_view String(ServerKind kind);

// "Unknown", "Single", "ReplicaSet", "ReplicaSetNoPrimary", "ReplicaSetWithPrimary", "Sharded",
// "LoadBalanced"; "Unknown" for any other value. The texts are static.
std::string_view String(TopologyKind kind);

}  // namespace quarro::description
