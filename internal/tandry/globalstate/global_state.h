// GlobalState: what every instance of a sync shares, kept as the one document {_id:
// "globalStateDoc"} of the destination's `__qdb_internal_tandry.globalState`: the coordinator, the
// start request's settings, the change stream start and commit times, which instance handles
// which shards, the namespaces and UUIDs made at initialization, both clusters' identities and
// the metadata version. The first instance to insert it is the coordinator.
//
//   GlobalState gs = New({.Coordinator = "coordinator", .Reversible = true});
//   LabeledError err = gs.Insert(ctx, dst, retryer, /*in_txn=*/false);
//
// A GlobalState has no lock of its own: the live copy is changed only under the synced-metadata
// holder's write lock and read under its read lock; writes are made from private copies.

#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/reflect/type.h"
#include "internal/tandry/globalstate/sharding_data.h"
#include "internal/tandry/resumedata/resume_data.h"
#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tdcontext/context.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/objectid.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::globalstate {

using shared::labelederror::LabeledError;
using DstClient = std::shared_ptr<const util::dbtypes::DestinationClient>;
using SrcClient = std::shared_ptr<const util::dbtypes::SourceClient>;

inline constexpr std::string_view kGlobalStateCollName = "globalState";
inline constexpr std::string_view kGlobalStateDocID = "globalStateDoc";
inline constexpr int64_t GlobalMetadataVersion = 16;
inline constexpr int64_t MinimumSupportedMetadataVersion = 16;
inline constexpr int kCommitTsMaxAttempts = 5;

// One instance of the sync.
struct Replicator {
  std::string ID;
  friend bool operator==(const Replicator&, const Replicator&) = default;
};

// instance -> cluster name ("cluster0", "cluster1") -> shard identifiers.
using TandryIDToShardMap = std::map<std::string, std::map<std::string, std::vector<std::string>>>;
// database -> collection -> destination UUID.
using DstUUIDs = std::map<std::string, std::map<std::string, quarrogo::uuid::UUID>>;

// A sharding entry as the start request gave it.
struct ShardCollection {
  std::vector<quarro::bson::D> Key;  // "key"
};
struct ShardingEntry {
  std::string Database;                          // "database"
  std::string Collection;                        // "collection"
  globalstate::ShardCollection ShardCollection;  // "shardcollection"
};

// The part read without the rest (live upgrade).
struct GlobalStateBootstrapData {
  std::string Coordinator;      // "coordinator"
  int64_t MetadataVersion = 0;  // "metadataVersion"
};

// The input of New. The namespace filter and the natural-order filter are kept in their own
// stored forms (documents), byte for byte.
struct Options {
  quarro::bson::Timestamp ChangeStreamStartAtTs;
  std::string Coordinator;
  std::optional<globalstate::ShardingData> ShardingData;
  std::optional<std::vector<ShardingEntry>> StartRequestShardingEntries;
  bool Reversible = false;
  std::string WriteBlockingMode;
  std::optional<std::string> DestinationDataHandling;
  std::optional<std::string> BuildIndexes;
  std::optional<quarro::bson::Raw> NamespaceFilter;
  std::optional<quarro::bson::Raw> CopyInNaturalOrderFilter;
  bool DetectRandomId = false;
  quarrogo::uuid::UUID SessionUUID;
  int64_t MetadataVersion = 0;
  quarro::bson::ObjectID SourceClusterID;
  quarro::bson::ObjectID DestinationClusterID;
  std::string Cluster0Hosts;
  std::string Cluster1Hosts;
  std::string VerificationMode;
  std::vector<Replicator> Replicators;
};

struct GlobalState {
  std::string Coordinator;                                            // "coordinator"
  int64_t MetadataVersion = 0;                                        // "metadataVersion"
  std::string ID;                                                     // "_id"
  quarro::bson::Timestamp ChangeStreamStartAtTs;                      // "changeStreamStartTime"
  std::optional<globalstate::TandryIDToShardMap> TandryIDToShardMap;  // "tandryIDToShardMap"
  std::vector<Replicator> Replicators;                                // not stored
  std::optional<globalstate::ShardingData> ShardingData;              // "sharding"
  std::optional<std::vector<ShardingEntry>> StartRequestShardingEntries;
  // "startRequestShardingEntries"
  bool Reversible = false;                             // "reversible"
  std::string WriteBlockingMode;                       // "writeBlockingMode"
  std::optional<std::string> DestinationDataHandling;  // "destinationDataHandling"
  std::optional<std::string> BuildIndexes;             // "buildIndexes"
  // {database: [collection, ...]}; null until New sets the empty document.
  std::optional<quarro::bson::Raw> InitializationNamespaces;    // "initializationNamespaces"
  std::optional<DstUUIDs> InitializationDstUUIDs;               // "initializationDstUUIDs"
  std::optional<quarro::bson::Raw> NamespaceFilter;             // "namespaceFilter"
  std::optional<quarro::bson::Raw> CopyInNaturalOrderFilter;    // "copyInNaturalOrderFilter"
  bool DetectRandomId = false;                                  // "detectRandomId"
  std::optional<quarro::bson::Timestamp> ChangeStreamCommitTs;  // "changeStreamCommitTime"
  std::optional<quarro::bson::Timestamp> DestinationLastOpTs;   // "destinationLastOpTs"
  quarrogo::uuid::UUID SessionUUID;                             // "sessionUUID"
  quarro::bson::ObjectID SourceClusterID;                       // "sourceClusterID"
  quarro::bson::ObjectID DestinationClusterID;                  // "destinationClusterID"
  std::string Cluster0Hosts;                                    // "cluster0Hosts"
  std::string Cluster1Hosts;                                    // "cluster1Hosts"
  std::string VerificationMode;                                 // "verificationmode"
  bool PartitionInitializationFinished = false;                 // "partitionInitializationFinished"
  // Why the coordinator's last commit completion failed; absent while none has failed, and from
  // the start of the next attempt on. The followers wait on the coordinator's commit and report
  // this while it stands.
  std::optional<std::string> CommitFailure;  // "commitFailure"

  // --- In memory ---------------------------------------------------------------------------
  // Every field of other, the replicator list included, except MetadataVersion.
  void AssignGlobalState(const GlobalState& other);
  // The change streams restart from the destination's last operation time; both commit times
  // and the commit failure are cleared. REQUIRES: DestinationLastOpTs is present (an invariant
  // failure otherwise).
  void UpdateForReverse(const tdcontext::C& ctx);
  bool IgnorePreExistingData() const {
    return DestinationDataHandling && *DestinationDataHandling == "ignorePreExistingNamespaces";
  }

  // --- Writes ------------------------------------------------------------------------------
  // Inserts the document; an existing one fails with the duplicate-key error (wrapped).
  LabeledError Insert(const tdcontext::C& ctx, const DstClient& dst,
                      const retry::Retryer<>& retryer, bool in_txn) const;
  // Replaces the document, inserting it when absent.
  LabeledError Persist(const tdcontext::C& ctx, const DstClient& dst,
                       const retry::Retryer<>& retryer, bool in_txn) const;
  LabeledError PersistInTransaction(const tdcontext::C& ctx, const DstClient& dst) const;
  // Stores ts as the commit time unless one is stored already, in which case that one is
  // adopted: every instance, and every retry, ends with the first time stored.
  LabeledError LoadOrPersistCommitTs(const tdcontext::C& ctx, const DstClient& dst,
                                     const retry::Settings& settings, quarro::bson::Timestamp ts);
  // Rebuilds the replicator list and the instance-to-shard map: the coordinator alone, or with
  // one_per_shard one instance per source shard (paired by position with the destination's
  // shards when reversible).
  LabeledError LoadReplicatorListAndMap(const tdcontext::C& ctx, const SrcClient& src,
                                        const DstClient& dst, const retry::Settings& settings,
                                        const resumedata::DirectionMapping& mapping,
                                        bool one_per_shard);
  // Reads the stored document into this one (AssignGlobalState); a missing document fails,
  // labelled invalidMetadataStateError.
  LabeledError Reload(const tdcontext::C& ctx, const retry::Settings& settings,
                      const DstClient& dst);
};

TANDRY_DESCRIBED(Replicator);
TANDRY_DESCRIBED(ShardCollection);
TANDRY_DESCRIBED(ShardingEntry);
TANDRY_DESCRIBED(GlobalStateBootstrapData);
TANDRY_DESCRIBED(GlobalState);

// A fresh document from the options: _id "globalStateDoc", metadata version 16 when the option
// is 0, empty shard map, namespaces and UUIDs, no commit times.
GlobalState New(const Options& opts);

// Creates `globalState` without options; every failure (an existing collection included) is
// returned wrapped.
LabeledError CreateGlobalStateColl(const tdcontext::C& ctx, const DstClient& dst,
                                   const retry::Retryer<>& retryer);

// Absent without a client or a document.
std::pair<std::optional<GlobalStateBootstrapData>, LabeledError> GetPersistedBootstrapData(
    const tdcontext::C& ctx, const retry::Settings& settings, const DstClient& dst);
// Without a client: New of empty options. Otherwise the stored document, or none when there is
// none; the replicator list is rebuilt from the shard map's keys.
std::pair<std::optional<GlobalState>, LabeledError> GetPersistedGlobalState(
    const tdcontext::C& ctx, const retry::Settings& settings, const DstClient& dst);

// The live-upgrade steps of `globalState` and `uuidMap`: nothing to do.
inline LabeledError UpgradeMetadata(const tdcontext::C&, const DstClient&, int64_t) {
  return nullptr;
}
inline LabeledError UpgradeUUIDMapMetadata(const tdcontext::C&, const DstClient&, int64_t) {
  return nullptr;
}

}  // namespace tandry::globalstate
