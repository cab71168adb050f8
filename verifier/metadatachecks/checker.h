// Checker: the verifier's final metadata verdict. At cutover it compares the namespaces,
// collection options, indexes and sharding of both clusters at their final cluster times and
// reports each difference as a mismatch record (mismatches.h). The facade builds one per verifier
// (and a new one, with the clients swapped and an empty filter, for a reversed sync).
//
//   Checker checker(settings, logger, src_client, dst_client, filter);
//   auto [mismatches, err] = checker.Run(vctx, src_final_time, dst_final_time);
//
// Every field but the two topologies is set at construction and never changes; the run sets the
// topologies before it starts its tasks, which then only read the Checker.

#pragma once

#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-driver/quarro/database.h"
#include "shared/logger/logger.h"
#include "shared/namespace/namespace.h"
#include "verifier/metadatachecks/collection_info.h"
#include "verifier/metadatachecks/indexes.h"
#include "verifier/metadatachecks/mismatches.h"
#include "verifier/namespacefilter/filter.h"
#include "verifier/result/mismatch.h"
#include "verifier/shardkeylister/lister.h"
#include "verifier/vcontext/vcontext.h"
#include "verifier/vsettings/vsettings.h"
#include "verifier/watcher/client.h"

namespace verifier::metadatachecks {

// What a cluster is: "replica set" or "sharded cluster"; "unknown" comes beside an error.
class clusterTopology {
 public:
  explicit clusterTopology(std::string text) : text_(std::move(text)) {}
  const std::string& String() const { return text_; }
  friend bool operator==(const clusterTopology&, const clusterTopology&) = default;

 private:
  std::string text_;
};

inline const clusterTopology replicaSetTopology{"replica set"};
inline const clusterTopology shardedClusterTopology{"sharded cluster"};
inline const clusterTopology unknownTopology{"unknown"};

// The records of a run, in the order they were found.
using mismatchList = std::vector<std::shared_ptr<const result::Mismatch>>;

// The catalog listing of one side, by namespace.
using nsSpecMap = std::map<shared::ns::Namespace, quarro::CollectionSpecification>;

// The most per-namespace checks a run keeps going at once.
inline constexpr int kMaxConcurrentNamespaceChecks = 10;

// "destination collections should not have the `constraint` validationLevel yet, ..."
extern const base::Error errDstHasConstraintValidationLevel;

class Checker {
 public:
  // The logger gets the component "metadata checker". The filter is the source's include and
  // exclude lists (empty lists: every user namespace).
  Checker(vsettings::Settings settings, const shared::logger::Logger& logger,
          watcher::Client src_watcher, watcher::Client dst_watcher,
          namespacefilter::Filter src_namespace_filter);

  // The metadata comparison at the two final cluster times (both non-zero): namespaces only on
  // one side first, then each common namespace's option, sharding and index records (up to
  // kMaxConcurrentNamespaceChecks namespaces at once, in completion order). Sets the
  // topologies. On an error the records found so far come back beside it; the caller drops them.
  [[nodiscard]] std::pair<mismatchList, base::Error> Run(const vcontext::Context& ctx,
                                                         quarro::bson::Timestamp src_time,
                                                         quarro::bson::Timestamp dst_time);

  const vsettings::Settings& settings() const { return settings_; }
  const shared::logger::Logger& logger() const { return logger_; }
  const watcher::Client& srcWatcher() const { return srcWatcher_; }
  const watcher::Client& dstWatcher() const { return dstWatcher_; }
  const namespacefilter::Filter& srcNamespaceFilter() const { return srcNamespaceFilter_; }
  const clusterTopology& srcTopology() const { return srcTopology_; }
  const clusterTopology& dstTopology() const { return dstTopology_; }
  // REQUIRES: no task of the run reads the Checker yet.
  void setTopologies(clusterTopology src, clusterTopology dst) {
    srcTopology_ = std::move(src);
    dstTopology_ = std::move(dst);
  }

  // The option differences of a namespace present on both sides (views included): source
  // options missing on the destination, options that differ and destination extras, after the
  // validation settings the sync itself leaves on the destination before commit are aligned with
  // the source's. "autoIndexId" of the source is never compared; "size" and "max" compare as
  // 64-bit integers. Fails when an options document does not decode, when the destination is
  // already at validation level "constraint" (errDstHasConstraintValidationLevel) or when a
  // "size" or "max" is not an integer. The catalogs' documents are not changed.
  [[nodiscard]] base::Result<std::vector<collMismatch>> compareCollSpecs(
      const shared::ns::Namespace& ns, const collectionInfo& src, const collectionInfo& dst) const;

  // The shared fields of a record about ns: the source's server version and both UUIDs, each
  // when known (a null info: that side has no collection).
  sharedFields newSharedFields(const shared::ns::Namespace& ns, const collectionInfo* src,
                               const collectionInfo* dst) const;

  // The run's steps (run.cpp).

  // Whether each side is a sharded cluster; "unknown" twice beside an error.
  [[nodiscard]] std::tuple<clusterTopology, clusterTopology, base::Error> determineTopologies(
      const vcontext::Context& ctx) const;
  // Both sides' information at their times: listed (the destination through the source filter
  // only with IgnorePreExistingData), given index tables, shrunk by the ignore rules for a 6.0 or
  // later source, given shard keys.
  [[nodiscard]] base::Result<std::pair<collectionInfoMap, collectionInfoMap>> fetchCollectionInfo(
      const vcontext::Context& ctx, quarro::bson::Timestamp src_time,
      quarro::bson::Timestamp dst_time) const;
  // One entry per listed namespace; fails on the first entry collectionInfo::New refuses.
  [[nodiscard]] static base::Result<collectionInfoMap> createInfoMap(std::string_view side,
                                                                     nsSpecMap specs);
  // For a 6.0 or later source: drops (and logs) every namespace the ignore rules skip.
  void removeTTLCappedOrSpecialCollated(collectionInfoMap& infos) const;
  // "extraNsOnDst" for each destination-only namespace, then "missingNsOnDst" for each
  // source-only one (views skipped under IgnorePreExistingData), and every one-sided namespace.
  std::pair<mismatchList, std::set<shared::ns::Namespace>> getNamespaceMismatches(
      const collectionInfoMap& src, const collectionInfoMap& dst) const;
  // Options, then (not for a source view) sharding and, unless SkipIndexChecks, indexes.
  [[nodiscard]] base::Result<mismatchList> runForNs(const vcontext::Context& ctx,
                                                    const shared::ns::Namespace& ns,
                                                    const collectionInfo& src,
                                                    const collectionInfo& dst) const;
  // One warn line per record, with the record as `mismatch`.
  void maybeLogMismatches(const mismatchList& mismatches, std::string_view message) const;
  // One "Index Mismatch" event per record through the settings' telemetry client; failures are
  // only logged. REQUIRES: every record is an indexMismatch.
  void sendIndexMismatchEvents(const mismatchList& mismatches) const;

  // Sharding checks (sharding_checks.cpp); only for a sharded destination.

  // The shard keys of both maps' sharded collections at their times, both sides at once.
  [[nodiscard]] base::Error populateShardKeys(const vcontext::Context& ctx, collectionInfoMap& src,
                                              collectionInfoMap& dst,
                                              quarro::bson::Timestamp src_time,
                                              quarro::bson::Timestamp dst_time) const;
  // Stores each listed non-empty key in the entry of its namespace (UUIDs not compared).
  [[nodiscard]] base::Error populateShardKeysHelper(const vcontext::Context& ctx,
                                                    const shardkeylister::Lister& lister,
                                                    collectionInfoMap& infos,
                                                    quarro::bson::Timestamp time) const;
  // At most one sharding record for a namespace on both sides.
  [[nodiscard]] base::Result<std::vector<shardingMismatch>> detectShardingMismatches(
      const shared::ns::Namespace& ns, const collectionInfo& src, const collectionInfo& dst) const;
  [[nodiscard]] base::Result<std::optional<shardingMismatch>> detectRsToScShardingMismatch(
      const shared::ns::Namespace& ns, const quarro::bson::D& dst_key, const collectionInfo& src,
      const collectionInfo& dst) const;
  [[nodiscard]] base::Result<std::optional<shardingMismatch>> detectScToScShardingMismatch(
      const shared::ns::Namespace& ns, const quarro::bson::D& dst_key, const collectionInfo& src,
      const collectionInfo& dst) const;

  // Index checks (indexes.cpp, sanitize.cpp).

  // Unless SkipIndexChecks: the index tables of every source namespace that is not a view, and of
  // its destination namespace when there is one, at the two times; at most 10 namespaces at once,
  // with up to 10 reads in flight on each side.
  [[nodiscard]] base::Error populateIndexes(const vcontext::Context& ctx, collectionInfoMap& src,
                                            collectionInfoMap& dst,
                                            quarro::bson::Timestamp src_time,
                                            quarro::bson::Timestamp dst_time) const;
  // Both tables of ns at the two times, the destination's without the sync's dummy indexes; the
  // source's read first, then the destination's.
  [[nodiscard]] base::Result<std::pair<indexTable, indexTable>> fetchSrcDstCollectionIndexes(
      const vcontext::Context& ctx, const shared::ns::Namespace& ns,
      quarro::bson::Timestamp src_time, quarro::bson::Timestamp dst_time) const;
  // The same with the destination's table taken from dst_read, a read the caller has already
  // started (waited for even when the source's read fails); null: read after the source's.
  [[nodiscard]] base::Result<std::pair<indexTable, indexTable>> fetchSrcDstCollectionIndexes(
      const vcontext::Context& ctx, const shared::ns::Namespace& ns,
      quarro::bson::Timestamp src_time, quarro::bson::Timestamp dst_time,
      std::future<base::Result<indexTable>>* dst_read) const;
  // The index table of collection coll of db at majority read concern after time, through the
  // verifier's retry loop. ns names the collection in the errors' labels.
  [[nodiscard]] base::Result<indexTable> fetchCollectionIndexes(const vcontext::Context& ctx,
                                                                const shared::ns::Namespace& ns,
                                                                const quarro::Database& db,
                                                                const std::string& coll,
                                                                quarro::bson::Timestamp time) const;
  // The index mismatches of ns after the guardrails of both tables: source indexes missing or
  // different on the destination (compared again after sanitizing), then destination extras.
  // REQUIRES: both tables are filled.
  [[nodiscard]] base::Result<std::vector<indexMismatch>> validateIndexes(
      const vcontext::Context& ctx, const shared::ns::Namespace& ns, const collectionInfo& src,
      const collectionInfo& dst) const;
  // Whether validateIndexes would find nothing with no log line, no server and no error: both
  // tables pass the guardrails, hold the same index names (the source's hashed indexes left out
  // under ExcludeSrcHashedIndexes) and each pair is equal at the first comparison. False gives no
  // verdict: validateIndexes decides.
  bool indexesMatchOutright(const collectionInfo& src, const collectionInfo& dst) const;
  // The spec the destination server keeps for the source spec: built on a scratch collection of
  // the destination with unknown options ignored, read back, the source's collation put back.
  [[nodiscard]] base::Result<quarro::bson::D> sanitizeIndexSpec(const vcontext::Context& ctx,
                                                                const std::string& index_name,
                                                                const shared::ns::Namespace& ns,
                                                                const quarro::bson::D& spec) const;

 private:
  [[nodiscard]] base::Result<std::optional<indexMismatch>> compareOneIndexFromSrc(
      const vcontext::Context& ctx, const std::string& name, const quarro::bson::D& src_spec,
      const indexSpecRefs& dst_specs, const sharedFields& fields) const;
  [[nodiscard]] base::Result<std::optional<indexMismatch>> compareOneIndexFromDst(
      const std::string& name, const quarro::bson::D& dst_spec, const indexSpecRefs& src_specs,
      const sharedFields& fields) const;
  [[nodiscard]] base::Result<bool> maybeCompareShardingEntrySpecAndIndex(
      const quarro::bson::D& entry, const quarro::bson::D& spec) const;

  vsettings::Settings settings_;
  shared::logger::Logger logger_;
  watcher::Client srcWatcher_;
  watcher::Client dstWatcher_;
  namespacefilter::Filter srcNamespaceFilter_;
  clusterTopology srcTopology_ = unknownTopology;
  clusterTopology dstTopology_ = unknownTopology;
};

}  // namespace verifier::metadatachecks
