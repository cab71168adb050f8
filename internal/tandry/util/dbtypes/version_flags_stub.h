// A local stand-in for the per-client version flags: the feature switches that follow from one
// cluster's server version. Only the pieces the typed handles read are here; the command-line
// package owns the real set and replaces this header when both land. A plain value; share freely.
//
//   PerClientVersionFlags flags = CreatePerClientVersionFlags(version);
//   if (flags.IsEnabled(PerClientVersionFlag::CollUUIDParameterNotSupported)) ...

#pragma once

#include <cstdint>
#include <set>

#include "quarro-go/versions/versions.h"

namespace tandry::util::dbtypes {

enum class PerClientVersionFlag : uint8_t {
  CollUUIDParameterNotSupported,
  ListCatalogNotSupported,
  UseChangeStreamSplitLargeEvent,
  UsesResumeTokenV2,
  CanPersistQuerySettings,
  CanMoveAndUnshardCollections,
  CappedCollectionsCanHaveTTLs,
  HasBulkWriteCmd,
  HasRawData,
};

class PerClientVersionFlags {
 public:
  bool IsEnabled(PerClientVersionFlag flag) const { return flags_.contains(flag); }
  void Enable(PerClientVersionFlag flag) { flags_.insert(flag); }
  friend bool operator==(const PerClientVersionFlags&, const PerClientVersionFlags&) = default;

 private:
  std::set<PerClientVersionFlag> flags_;
};

// The flags of a cluster at version v: below 6.0 no collection UUIDs on commands and no catalog
// listing; from 7.0 split large events and v2 resume tokens; from 8.0 persisted query settings,
// moving and unsharding collections, TTL indexes on capped collections and the bulkWrite command;
// from 9.0 raw data.
inline PerClientVersionFlags CreatePerClientVersionFlags(
    const quarrogo::versions::ServerVersion& v) {
  using F = PerClientVersionFlag;
  using quarrogo::versions::ServerVersion;
  PerClientVersionFlags f;
  if (v.LessThan(ServerVersion(6, 0))) {
    f.Enable(F::CollUUIDParameterNotSupported);
    f.Enable(F::ListCatalogNotSupported);
  }
  if (v.AtLeast(ServerVersion(7, 0))) {
    f.Enable(F::UseChangeStreamSplitLargeEvent);
    f.Enable(F::UsesResumeTokenV2);
  }
  if (v.AtLeast(ServerVersion(8, 0))) {
    f.Enable(F::CanPersistQuerySettings);
    f.Enable(F::CanMoveAndUnshardCollections);
    f.Enable(F::CappedCollectionsCanHaveTTLs);
    f.Enable(F::HasBulkWriteCmd);
  }
  if (v.AtLeast(ServerVersion(9, 0))) f.Enable(F::HasRawData);
  return f;
}

}  // namespace tandry::util::dbtypes
