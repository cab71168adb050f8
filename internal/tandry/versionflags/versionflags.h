// Feature switches derived from a server version, so that callers ask whether a behaviour is
// available instead of comparing versions. GlobalVersionFlags come from the source cluster's
// version and travel in every operation context; PerClientVersionFlags come from one cluster's own
// version and live in its typed client. A holder is built once and only read afterwards (copies
// share the set); any number of threads may read it.
//
//   GlobalVersionFlags g = CreateGlobalVersionFlags(source_version);
//   if (g.IsEnabled(GlobalVersionFlag::UseNamespaceOverUUID)) ...

#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "quarro-go/versions/versions.h"

namespace tandry::versionflags {

enum class GlobalVersionFlag : int {
  UseNamespaceOverUUID = 0,
  ChangeStreamOptionsNotSupported = 1,
  DoNotRunDDLEventApplier = 2,
  DisallowInconsistentIndexes = 3,
};

enum class PerClientVersionFlag : int {
  CollUUIDParameterNotSupported = 0,
  ListCatalogNotSupported = 1,
  UseChangeStreamSplitLargeEvent = 2,
  UsesResumeTokenV2 = 3,
  RerunDropForTests = 4,  // never set by a version; a switch for tests
  CanPersistQuerySettings = 5,
  CanMoveAndUnshardCollections = 6,
  CappedCollectionsCanHaveTTLs = 7,
  HasBulkWriteCmd = 8,
  HasRawData = 9,
};

// The value's name; "GlobalVersionFlag(7)" or "PerClientVersionFlag(12)" outside the table.
std::string String(GlobalVersionFlag f);
std::string String(PerClientVersionFlag f);

// A set of flags of one enumeration, or no set at all (a default-constructed holder).
template <class Flag>
class VersionFlags {
 public:
  VersionFlags() = default;
  explicit VersionFlags(std::set<Flag> flags)
      : set_(std::make_shared<const std::set<Flag>>(std::move(flags))) {}

  // False when the holder has no set.
  bool IsEnabled(Flag f) const { return set_ != nullptr && set_->count(f) > 0; }
  // A copy of the set (empty when there is none).
  std::set<Flag> GetSetForTest() const { return set_ ? *set_ : std::set<Flag>(); }

 private:
  std::shared_ptr<const std::set<Flag>> set_;
};

using GlobalVersionFlags = VersionFlags<GlobalVersionFlag>;
using PerClientVersionFlags = VersionFlags<PerClientVersionFlag>;

// All four global flags when the source is below 6.0; an empty set otherwise.
GlobalVersionFlags CreateGlobalVersionFlags(const quarrogo::versions::ServerVersion& source);

// Below 6.0: CollUUIDParameterNotSupported, ListCatalogNotSupported. 7.0 or above:
// UseChangeStreamSplitLargeEvent, UsesResumeTokenV2. 8.0 or above: CanPersistQuerySettings,
// CanMoveAndUnshardCollections, CappedCollectionsCanHaveTTLs, HasBulkWriteCmd. 9.0 or above:
// HasRawData. Only the major and minor versions count.
PerClientVersionFlags CreatePerClientVersionFlags(const quarrogo::versions::ServerVersion& v);

}  // namespace tandry::versionflags
