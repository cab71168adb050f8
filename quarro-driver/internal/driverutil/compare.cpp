/*
 * Decides whether two server descriptions are the same for discovery, and orders topology
 * versions. EqualServers returns at the first difference and leaves the topology version to the
 * end, where it calls CompareTopologyVersions. Errors and tags go through helpers of their own. No
 * state is kept between calls.
 */
#include "quarro-driver/internal/driverutil/compare.h"

namespace quarro::driverutil {
namespace {

// The first test also keeps Message from being called on an absent error.
bool SameError(const base::Error& a, const base::Error& b) {
  if (!a || !b) return !a && !b;
  return a.Message() == b.Message();
}

// Same number of tags, and every tag of b is among a's.
bool SameTags(const description::TagSet& a, const description::TagSet& b) {
  // Equal counts make the one-way containment enough: if a had dc and rack and b only dc,
  // containment alone would pass.
  if (a.size() != b.size()) return false;
  return a->ContainsAll(b->Tags());
}

}  // namespace

bool EqualServers(const description::Server& a, const description::Server& b) {
  if (a.CanonicalAddr.String() != b.CanonicalAddr.String()) return false;
  if (a.Arbiters != b.Arbiters || a.Hosts != b.Hosts || a.Passives != b.Passives) return false;
  // Primary is compared as written, so "a:1" and "A:1" differ here but not as canonical addresses.
  if (a.Primary.Raw() != b.Primary.Raw() || a.SetName != b.SetName) return false;
  if (a.Kind != b.Kind) return false;
  if (!SameError(a.LastError, b.LastError)) return false;
  if (a.WireVersion != b.WireVersion) return false;
  if (!SameTags(a.Tags, b.Tags)) return false;
  if (a.SetVersion != b.SetVersion || a.ElectionID != b.ElectionID) return false;
  if (a.SessionTimeoutMinutes != b.SessionTimeoutMinutes) return false;
  // Presence must be settled first: CompareTopologyVersions gives -1 for two absent versions,
  // which would make such servers unequal.
  if (a.TopologyVersion.has_value() != b.TopologyVersion.has_value()) return false;
  if (a.TopologyVersion && CompareTopologyVersions(a.TopologyVersion, b.TopologyVersion) != 0) {
    return false;
  }
  return true;
}

int CompareTopologyVersions(const std::optional<description::TopologyVersion>& a,
                            const std::optional<description::TopologyVersion>& b) {
  // This -1 means "no order", so swapping the arguments does not turn it into 1.
  if (!a || !b || a->ProcessID != b->ProcessID) return -1;
  if (a->Counter == b->Counter) return 0;
  return a->Counter < b->Counter ? -1 : 1;
}

bool IsServerLoadBalanced(const description::Server& s) {
  // Presence alone counts, even for an ID of all zeros.
  return s.Kind == description::ServerKind::LoadBalancer || s.ServiceID.has_value();
}

}  // namespace quarro::driverutil
