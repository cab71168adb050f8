/*
 * Maps server and topology kinds to fixed texts, matching whole values and falling back to
 * "Unknown" for the rest.
 */
#include "quarro-driver/driver/description/kind.h"

namespace quarro::description {

std::string_view String(ServerKind kind) {
  switch (kind) {
    case ServerKind::Standalone:
      return "Standalone";
    case ServerKind::RSMember:
      return "RSOther";
    case ServerKind::RSPrimary:
      return "RSPrimary";
    case ServerKind::RSSecondary:
      return "RSSecondary";
    case ServerKind::RSArbiter:
      return "RSArbiter";
    case ServerKind::RSGhost:
      return "RSGhost";
    case ServerKind::Quarros:
      return "Quarros";
    case ServerKind::LoadBalancer:
      return "LoadBalancer";
    // Listed in place of a default label, so a compiler that warns about unhandled enumerators can
    // point out a newly added kind. Numbers outside the enum match no case and reach the same
    // final return.
    case ServerKind::Unknown:
      break;
  }
  return "Unknown";
}

std::string_view String(TopologyKind kind) {
  switch (kind) {
    case TopologyKind::Single:
      return "Single";
    case TopologyKind::ReplicaSet:
      return "ReplicaSet";
    case TopologyKind::ReplicaSetNoPrimary:
      return "ReplicaSetNoPrimary";
    case TopologyKind::ReplicaSetWithPrimary:
      return "ReplicaSetWithPrimary";
    case TopologyKind::Sharded:
      return "Sharded";
    case TopologyKind::LoadBalanced:
      return "LoadBalanced";
    // Likewise without a default label: 3 or 1024 passes the switch by and ends at "Unknown".
    case TopologyKind::Unknown:
      break;
  }
  return "Unknown";
}

}  // namespace quarro::description
