/*
 * Turns a server version into a set of feature flags, and a flag into its name. Both Create
 * functions judge the version through AtLeast, so nothing behind the minor number matters. The
 * global set has a single threshold, while the per-client set is built up from four separate
 * checks whose results add together. The finished set moves into a holder that offers only reads.
 */
#include "internal/tandry/versionflags/versionflags.h"

namespace tandry::versionflags {
namespace {

using quarrogo::versions::ServerVersion;

// The minor number counts only when the majors are equal: 10.0 passes (9, 0) because 10 > 9, and
// 5.3 fails (6, 0) because its major is too low.
bool AtLeast(const ServerVersion& v, int64_t major, int64_t minor) {
  return v.Major() > major || (v.Major() == major && v.Minor() >= minor);
}

}  // namespace

// The switch has no default, so a compiler that checks enum switches can point out a new
// enumerator without a case. A value that matches none falls through to the numbered form.
std::string String(GlobalVersionFlag f) {
  switch (f) {
    case GlobalVersionFlag::UseNamespaceOverUUID:
      return "UseNamespaceOverUUID";
    case GlobalVersionFlag::ChangeStreamOptionsNotSupported:
      return "ChangeStreamOptionsNotSupported";
    case GlobalVersionFlag::DoNotRunDDLEventApplier:
      return "DoNotRunDDLEventApplier";
    case GlobalVersionFlag::DisallowInconsistentIndexes:
      return "DisallowInconsistentIndexes";
  }
  return "GlobalVersionFlag(" + std::to_string(static_cast<int>(f)) + ")";
}

std::string String(PerClientVersionFlag f) {
  switch (f) {
    case PerClientVersionFlag::CollUUIDParameterNotSupported:
      return "CollUUIDParameterNotSupported";
    case PerClientVersionFlag::ListCatalogNotSupported:
      return "ListCatalogNotSupported";
    case PerClientVersionFlag::UseChangeStreamSplitLargeEvent:
      return "UseChangeStreamSplitLargeEvent";
    case PerClientVersionFlag::UsesResumeTokenV2:
      return "UsesResumeTokenV2";
    case PerClientVersionFlag::RerunDropForTests:
      return "RerunDropForTests";
    case PerClientVersionFlag::CanPersistQuerySettings:
      return "CanPersistQuerySettings";
    case PerClientVersionFlag::CanMoveAndUnshardCollections:
      return "CanMoveAndUnshardCollections";
    case PerClientVersionFlag::CappedCollectionsCanHaveTTLs:
      return "CappedCollectionsCanHaveTTLs";
    case PerClientVersionFlag::HasBulkWriteCmd:
      return "HasBulkWriteCmd";
    case PerClientVersionFlag::HasRawData:
      return "HasRawData";
  }
  return "PerClientVersionFlag(" + std::to_string(static_cast<int>(f)) + ")";
}

GlobalVersionFlags CreateGlobalVersionFlags(const ServerVersion& source) {
  // This holder owns an empty set, unlike a default-constructed one that has no set; IsEnabled
  // answers false for both.
  if (AtLeast(source, 6, 0)) return GlobalVersionFlags(std::set<GlobalVersionFlag>());
  return GlobalVersionFlags(
      {GlobalVersionFlag::UseNamespaceOverUUID, GlobalVersionFlag::ChangeStreamOptionsNotSupported,
       GlobalVersionFlag::DoNotRunDDLEventApplier, GlobalVersionFlag::DisallowInconsistentIndexes});
}

PerClientVersionFlags CreatePerClientVersionFlags(const ServerVersion& v) {
  using F = PerClientVersionFlag;
  std::set<F> flags;
  // The checks for 9.0, 8.0 and 7.0 are independent, not an else chain, so a newer version keeps
  // the older flags: 8.2 skips HasRawData, then gains four flags here and two from 7.0.
  if (AtLeast(v, 9, 0)) flags.insert(F::HasRawData);
  if (AtLeast(v, 8, 0)) {
    flags.insert({F::CanPersistQuerySettings, F::CanMoveAndUnshardCollections,
                  F::CappedCollectionsCanHaveTTLs, F::HasBulkWriteCmd});
  }
  if (AtLeast(v, 7, 0)) flags.insert({F::UseChangeStreamSplitLargeEvent, F::UsesResumeTokenV2});
  // The one check that is negated: these flags mark something lacking, so they vanish from 6.0 on.
  // A 6.x version therefore ends with an empty set.
  if (!AtLeast(v, 6, 0))
    flags.insert({F::CollUUIDParameterNotSupported, F::ListCatalogNotSupported});
  return PerClientVersionFlags(std::move(flags));
}

}  // namespace tandry::versionflags
