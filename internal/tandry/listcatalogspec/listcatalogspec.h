// The catalog of one cluster at a cluster time under the namespace filter and the naming rules:
// one Spec per user collection or view. Servers from 6.0 are read through $listCatalog (the admin
// listing, then one collection-level read per collection, so a rename that has not reached every
// shard yields one current entry), older servers through listDatabases and listCollections. Every
// read runs in a retry run; the calls keep no state and may run in any task. The specs returned
// are shared and read-only.
//
//   auto [dbs, specs, err] = GetDBNamesAndSpecs(ctx, settings, *src, start_ts, filter.get());

#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/tandry/namespacefilter/filter.h"
#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tdcontext/context.h"
#include "internal/tandry/util/dbtypes/interfaces.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::listcatalogspec {

using quarrogo::uuid::UUID;
using shared::labelederror::LabeledError;

// One catalog entry, decoded from a $listCatalog row: "db", "name", "type", "ns",
// "collectionUUID" (absent for views), "options" (for a view its viewOn, pipeline, collation).
struct Spec {
  std::string DbName;
  std::string CollName;
  std::string Type;  // "collection", "view" or what else the server reports
  std::string Ns;
  std::optional<UUID> UUIDOpt;
  quarro::bson::Raw Options;

  // "{<db> <name> <type> <ns> <uuid or <nil>> <options as Extended JSON>}".
  std::string String() const;
};
using SpecPtr = std::shared_ptr<const Spec>;
using SpecTable = std::map<std::string, std::vector<SpecPtr>>;

// Reads a row; other fields are ignored.
[[nodiscard]] base::Result<Spec> DecodeSpec(const quarro::bson::Raw& row);

// One listDatabases entry.
struct DatabaseSpec {
  std::string Name;
  int64_t SizeOnDisk = 0;
  bool Empty = false;
};

using ClusterTime = std::optional<quarro::bson::Timestamp>;

// The database names (each with at least one spec) and the specs by database; views first, in row
// order, then collections. Chooses the road by the client's ListCatalogNotSupported flag.
[[nodiscard]] std::tuple<std::vector<std::string>, SpecTable, LabeledError> GetDBNamesAndSpecs(
    const tdcontext::C& ctx, const retry::Settings& settings,
    const util::dbtypes::UnsafeClient& client, const ClusterTime& ts,
    const namespacefilter::Filter* filter);

// The rows of $listCatalog on admin (five stages, majority read concern).
[[nodiscard]] std::pair<std::vector<SpecPtr>, LabeledError> GetAdminListCatalogResults(
    const tdcontext::C& ctx, const retry::Settings& settings,
    const util::dbtypes::UnsafeClient& client, const ClusterTime& ts,
    const namespacefilter::Filter* filter);

[[nodiscard]] std::tuple<std::vector<std::string>, SpecTable, LabeledError>
GetDatabaseNamesAndCollectionSpecs(const tdcontext::C& ctx, const retry::Settings& settings,
                                   const util::dbtypes::UnsafeClient& client, const ClusterTime& ts,
                                   const namespacefilter::Filter* filter);

[[nodiscard]] std::tuple<std::vector<std::string>, SpecTable, LabeledError>
GetDatabaseNamesAndCollectionSpecsOlderVersions(const tdcontext::C& ctx,
                                                const retry::Settings& settings,
                                                const util::dbtypes::UnsafeClient& client,
                                                const ClusterTime& ts,
                                                const namespacefilter::Filter* filter);

[[nodiscard]] std::pair<std::vector<DatabaseSpec>, LabeledError> GetDatabaseSpecs(
    const tdcontext::C& ctx, const retry::Settings& settings,
    const util::dbtypes::UnsafeClient& client, const ClusterTime& ts,
    const namespacefilter::Filter* filter);

// The database's user collections and views through listCollections; temporary collections are
// left out.
[[nodiscard]] std::pair<std::vector<SpecPtr>, LabeledError> GetCollectionSpecsOlderVersions(
    const tdcontext::C& ctx, const retry::Settings& settings,
    const util::dbtypes::UnsafeClient& client, const std::string& db, const ClusterTime& ts,
    const namespacefilter::Filter* filter);

// One collection's entry by name and UUID, following a rename; none when it was dropped.
[[nodiscard]] std::pair<std::optional<SpecPtr>, LabeledError> getCollectionLevelListCatalogSpec(
    const tdcontext::C& ctx, const util::dbtypes::UnsafeClient& client, const ClusterTime& ts,
    const UUID& uuid, const std::string& db, const std::string& expected_name,
    const retry::Retryer<SpecPtr>& policy);

// The source-side checks of a row: its type, then its options.
[[nodiscard]] LabeledError validateCatalogSpec(const Spec& spec);

// debug-log texts are cut here, "..." appended.
inline constexpr size_t TruncateThreshold = 1024;

}  // namespace tandry::listcatalogspec
