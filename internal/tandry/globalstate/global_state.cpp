// The stored form of the global state, in key order:
//   {coordinator, metadataVersion: int64, _id: "globalStateDoc", changeStreamStartTime,
//    tandryIDToShardMap, sharding, startRequestShardingEntries, reversible, writeBlockingMode,
//    destinationDataHandling, buildIndexes, initializationNamespaces, initializationDstUUIDs,
//    namespaceFilter, copyInNaturalOrderFilter, detectRandomId, changeStreamCommitTime,
//    destinationLastOpTs, sessionUUID, sourceClusterID, destinationClusterID, cluster0Hosts,
//    cluster1Hosts, verificationmode, partitionInitializationFinished, commitFailure}
// Absent values are null; no key is ever left out. UUIDs are binary subtype 4.

#include "internal/tandry/globalstate/global_state.h"

#include "base/format.h"
#include "base/reflect/describe.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/util/dbtypes/collection.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-driver/quarro/options/read_options.h"
#include "quarro-driver/quarro/options/write_options.h"
#include "quarro-driver/quarro/readconcern/readconcern.h"
#include "quarro-driver/quarro/readpref/readpref.h"
#include "quarro-go/clienttype/client_type.h"
#include "quarro-go/quarroext/error_codes.h"
#include "shared/labelederror/builder.h"
#include "shared/labelederror/label.h"

namespace tandry::globalstate {

// Stores, reads and updates the one document that the instances of a sync share on the destination
// cluster, and rebuilds the in-memory values derived from it. The record tables tie C++ fields to
// stored keys for Marshal and Unmarshal; a field missing from them, such as Replicators, is not
// written and has to be derived again after a read. Whole-document writes marshal first and then
// go through Write, which either joins the caller's transaction or retries on its own. Reads go
// through FindDoc, which uses linearizable reads and reports a missing document apart from a
// failure. The commit time has a separate path: a conditional update that succeeds while no time
// is stored, followed by a read to adopt the stored time when the update matches nothing.
TANDRY_DEFINE_RECORD(Replicator, "globalstate.Replicator", TANDRY_FIELD(ID, "bson:\"id\""))
TANDRY_DEFINE_RECORD(ShardCollection, "globalstate.ShardCollection",
                     TANDRY_FIELD(Key, "bson:\"key\""))
TANDRY_DEFINE_RECORD(ShardingEntry, "globalstate.ShardingEntry",
                     TANDRY_FIELD(Database, "bson:\"database\""),
                     TANDRY_FIELD(Collection, "bson:\"collection\""),
                     TANDRY_FIELD(ShardCollection, "bson:\"shardcollection\""))
TANDRY_DEFINE_RECORD(GlobalStateBootstrapData, "globalstate.BootstrapData",
                     TANDRY_FIELD(Coordinator, "bson:\"coordinator\""),
                     TANDRY_FIELD(MetadataVersion, "bson:\"metadataVersion\""))
TANDRY_DEFINE_RECORD(
    GlobalState, "globalstate.GlobalState", TANDRY_FIELD(Coordinator, "bson:\"coordinator\""),
    TANDRY_FIELD(MetadataVersion, "bson:\"metadataVersion\""), TANDRY_FIELD(ID, "bson:\"_id\""),
    TANDRY_FIELD(ChangeStreamStartAtTs, "bson:\"changeStreamStartTime\""),
    TANDRY_FIELD(TandryIDToShardMap, "bson:\"tandryIDToShardMap\""),
    TANDRY_FIELD(ShardingData, "bson:\"sharding\""),
    TANDRY_FIELD(StartRequestShardingEntries, "bson:\"startRequestShardingEntries\""),
    TANDRY_FIELD(Reversible, "bson:\"reversible\""),
    TANDRY_FIELD(WriteBlockingMode, "bson:\"writeBlockingMode\""),
    TANDRY_FIELD(DestinationDataHandling, "bson:\"destinationDataHandling\""),
    TANDRY_FIELD(BuildIndexes, "bson:\"buildIndexes\""),
    TANDRY_FIELD(InitializationNamespaces, "bson:\"initializationNamespaces\""),
    TANDRY_FIELD(InitializationDstUUIDs, "bson:\"initializationDstUUIDs\""),
    TANDRY_FIELD(NamespaceFilter, "bson:\"namespaceFilter\""),
    TANDRY_FIELD(CopyInNaturalOrderFilter, "bson:\"copyInNaturalOrderFilter\""),
    TANDRY_FIELD(DetectRandomId, "bson:\"detectRandomId\""),
    TANDRY_FIELD(ChangeStreamCommitTs, "bson:\"changeStreamCommitTime\""),
    TANDRY_FIELD(DestinationLastOpTs, "bson:\"destinationLastOpTs\""),
    TANDRY_FIELD(SessionUUID, "bson:\"sessionUUID\""),
    TANDRY_FIELD(SourceClusterID, "bson:\"sourceClusterID\""),
    TANDRY_FIELD(DestinationClusterID, "bson:\"destinationClusterID\""),
    TANDRY_FIELD(Cluster0Hosts, "bson:\"cluster0Hosts\""),
    TANDRY_FIELD(Cluster1Hosts, "bson:\"cluster1Hosts\""),
    TANDRY_FIELD(VerificationMode, "bson:\"verificationmode\""),
    TANDRY_FIELD(PartitionInitializationFinished, "bson:\"partitionInitializationFinished\""),
    TANDRY_FIELD(CommitFailure, "bson:\"commitFailure\""))

namespace le = shared::labelederror;
namespace dbtypes = util::dbtypes;
using quarro::bson::D;
using quarro::bson::Value;
using quarrogo::clienttype::Destination;
using quarrogo::clienttype::Source;
using resumedata::kMetadataDBName;

namespace {

// Handle for the writes, opened with the database's default options. Reads of the document use
// LinearizableColl instead.
dbtypes::DestinationCollection Coll(const DstClient& dst) {
  return dst->Database(std::string(kMetadataDBName)).Collection(std::string(kGlobalStateCollName));
}

// A linearizable read reflects the majority-acknowledged writes that finished before it began.
// LoadOrPersistCommitTs depends on this when it looks up a time that another instance has just
// stored.
dbtypes::DestinationCollection LinearizableColl(const DstClient& dst) {
  auto opts = util::dbtypes::LinearizablePrimaryReads();
  return dst->Database(std::string(kMetadataDBName), {&opts})
      .Collection(std::string(kGlobalStateCollName));
}

// For the calls that are given settings instead of a ready retryer. The fields affect the log
// lines of the retries and not what is retried.
retry::Retryer<> FreshRetryer(const retry::Settings& settings) {
  return retry::New(settings)
      .WithClientTypeLogField(Destination)
      .WithDatabaseLogField(std::string(kMetadataDBName))
      .WithCollectionLogField(std::string(kGlobalStateCollName));
}

// Built once, on first use, and returned by reference, so the reflect values made from it refer to
// an object that outlives the driver call.
const D& GlobalStateIDFilter() {
  static const D filter{{"_id", Value(std::string(kGlobalStateDocID))}};
  return filter;
}

// Gives New a value that is present but empty, so a fresh state does not store null for its
// namespaces.
quarro::bson::Raw EmptyDocument() {
  static const std::vector<uint8_t> empty{5, 0, 0, 0, 0};
  return quarro::bson::Raw(quarro::bson::SharedBytes(empty));
}

// Finds the document and decodes it into out; found=false without error when there is none.
LabeledError FindDoc(const tdcontext::C& ctx, const DstClient& dst, const base::reflect::Value& out,
                     bool& found) {
  // Cleared first, so that each exit except the fully decoded one leaves it false, also when a
  // retryer calls again with the same flag.
  found = false;
  auto [bytes, err] = LinearizableColl(dst)
                          .FindOne(ctx, base::reflect::Value::OfConst(GlobalStateIDFilter()))
                          .Raw();
  // Must come before the general error check: a missing document is a valid answer, and returning
  // it as an error would hand it to the retryer and then to the caller as a failure.
  if (err && base::Is(err.ToError(), quarro::ErrNoDocuments)) return nullptr;
  if (err) return err;
  if (base::Error e = quarro::bson::Unmarshal(bytes, out)) {
    return le::NewBuilder("failed to decode the global state doc")
        .WithWrappedError(e)
        .WithLabels(le::kFailedBSONOperationError)
        .Build();
  }
  found = true;
  return nullptr;
}

// Inside a transaction the write runs once, on the caller's context, and its error goes straight
// back: repeating one statement cannot revive an aborted transaction, so any retry belongs to
// whoever runs the whole transaction. Outside one, the retryer may call write several times, so
// the callback must be repeatable. The retryer is not touched when in_txn is true.
LabeledError Write(const tdcontext::C& ctx, const retry::Retryer<>& retryer, bool in_txn,
                   std::string_view description,
                   const std::function<LabeledError(const tdcontext::C&)>& write) {
  if (in_txn) return write(ctx);
  return retryer.RunForTransientErrorsOnly(
      ctx, description, [&](const tdcontext::C& c, retry::State&) { return write(c); });
}

// The shard identifiers of one cluster's config.shards, in _id order.
std::pair<std::vector<std::string>, LabeledError> ShardIDs(
    const tdcontext::C& ctx, const retry::Settings& settings,
    const std::shared_ptr<const dbtypes::UnsafeClient>& client, const char* cluster_text) {
  std::vector<std::string> ids;
  LabeledError err =
      retry::New(settings)
          .WithClientTypeLogField(client->ClientType())
          .WithDatabaseLogField("config")
          .WithCollectionLogField("shards")
          .RunForTransientErrorsOnly(
              ctx, "Retrieving list of shard ids.",
              [&](const tdcontext::C& c, retry::State&) -> LabeledError {
                // A retry starts the query afresh. Without this, an attempt that read "a" and "b"
                // before failing would leave them in front of the next attempt's full list, and
                // the duplicates would upset the shard counts compared in
                // LoadReplicatorListAndMap.
                ids.clear();
                const D filter;
                // Only the identifier is needed. The sort gives a repeatable order, which matters
                // because source and destination shards are later paired by position.
                auto opts = quarro::options::Find()
                                .SetProjection(D{{"_id", Value(int32_t{1})}})
                                .SetSort(D{{"_id", Value(int32_t{1})}});
                auto [cursor, find_err] =
                    client->UnsafeDatabase("config")->UnsafeCollection("shards")->Find(
                        c, base::reflect::Value::OfConst(filter), {&opts});
                if (find_err) return find_err;
                LabeledError failed;
                // Stops at the first identifier that cannot be used, so one bad document fails the
                // whole listing instead of being skipped.
                while (!failed && cursor->Next(c)) {
                  base::Result<quarro::bsoncore::Value> id =
                      quarro::bsoncore::Document(cursor->Current).LookupErr("_id");
                  if (!id) {
                    failed = le::NewFromErrorWithMsgf(
                        id.error(), "failed to decode shard ID from the %s cluster", cluster_text);
                  } else if (std::optional<std::string> s = id->StringValueOK()) {
                    ids.push_back(*s);
                  } else {
                    failed = le::NewBuilder("failed to convert shard ID to a string")
                                 .WithLabels(le::kFailedBSONOperationError)
                                 .Build();
                  }
                }
                // Next returns false both at the end of the results and on an error. Without this
                // check a listing cut short would pass for a complete one. An earlier decoding
                // failure is kept in preference to the cursor's error.
                if (!failed && cursor->Err()) failed = le::NewFromError(cursor->Err());
                (void)cursor->Close(c);
                return failed;
              });
  // Identifiers gathered before the failure are dropped, so the caller gets either the full list
  // or an empty one with an error.
  if (err) {
    return {{},
            le::Wrapf(err, "failed to get a list of shard IDs from the %s cluster", cluster_text)};
  }
  return {std::move(ids), nullptr};
}

}  // namespace

// Copies the options and fills in what they do not carry. Fields not assigned here keep their
// defaults: no commit time, no last operation time, no commit failure, and partition
// initialization not finished.
GlobalState New(const Options& o) {
  GlobalState gs;
  gs.ChangeStreamStartAtTs = o.ChangeStreamStartAtTs;
  gs.Coordinator = o.Coordinator;
  gs.ShardingData = o.ShardingData;
  gs.StartRequestShardingEntries = o.StartRequestShardingEntries;
  gs.Reversible = o.Reversible;
  gs.WriteBlockingMode = o.WriteBlockingMode;
  gs.DestinationDataHandling = o.DestinationDataHandling;
  gs.BuildIndexes = o.BuildIndexes;
  gs.NamespaceFilter = o.NamespaceFilter;
  gs.CopyInNaturalOrderFilter = o.CopyInNaturalOrderFilter;
  gs.DetectRandomId = o.DetectRandomId;
  gs.SessionUUID = o.SessionUUID;
  // Zero stands for "not given": 0 becomes 16, while an explicit 17 stays 17.
  gs.MetadataVersion = o.MetadataVersion == 0 ? GlobalMetadataVersion : o.MetadataVersion;
  gs.SourceClusterID = o.SourceClusterID;
  gs.DestinationClusterID = o.DestinationClusterID;
  gs.Cluster0Hosts = o.Cluster0Hosts;
  gs.Cluster1Hosts = o.Cluster1Hosts;
  gs.VerificationMode = o.VerificationMode;
  // Held in memory only. A document inserted straight from this value reads back with no
  // replicators, because they are rebuilt from the shard map, and that starts empty.
  gs.Replicators = o.Replicators;
  gs.ID = std::string(kGlobalStateDocID);
  // Makes the optional present but empty, so an empty map is stored and not null.
  gs.TandryIDToShardMap.emplace();
  gs.InitializationNamespaces = EmptyDocument();
  gs.InitializationDstUUIDs.emplace();
  return gs;
}

void GlobalState::AssignGlobalState(const GlobalState& other) {
  // Saved around a copy of the whole struct: if this object has version 17 and other has 16, it
  // ends with 17. Copying everything also means that a field added later is carried over without a
  // change here.
  const int64_t version = MetadataVersion;
  *this = other;
  MetadataVersion = version;
}

// Changes this object alone; the caller has to persist it for the other instances to see the
// reversed state.
void GlobalState::UpdateForReverse(const tdcontext::C& ctx) {
  invariant::Assert(&ctx, DestinationLastOpTs.has_value(),
                    "cannot reverse without the destination's last operation time");
  // Keeps the dereference below from reading an empty optional if Assert returns control.
  if (!DestinationLastOpTs) return;
  ChangeStreamStartAtTs = *DestinationLastOpTs;
  // Has to be cleared, since persistCommitTs matches only a document without a commit time. Were
  // the old one persisted again, the reversed sync's commit would adopt the time of the finished
  // direction. The last operation time can be reset only after it was copied above.
  ChangeStreamCommitTs.reset();
  DestinationLastOpTs.reset();
  CommitFailure.reset();
}

LabeledError CreateGlobalStateColl(const tdcontext::C& ctx, const DstClient& dst,
                                   const retry::Retryer<>& retryer) {
  // Passes NamespaceNotFound to the retryer in addition to the transient errors it handles by
  // itself. The Wrap below also runs on success, so it relies on a null error staying null.
  LabeledError err =
      retryer.WithErrorCodes({quarrogo::quarroext::NamespaceNotFound})
          .RunForTransientErrorsOnly(ctx, "Creating global state collection.",
                                     [&](const tdcontext::C& c, retry::State&) -> LabeledError {
                                       return dst->Database(std::string(kMetadataDBName))
                                           .CreateCollection(c, std::string(kGlobalStateCollName));
                                     });
  return le::Wrap(err, "failed to create global state collection");
}

// Marshals before the retry loop, so each attempt sends the same bytes and a marshalling failure
// returns without contacting the cluster.
LabeledError GlobalState::Insert(const tdcontext::C& ctx, const DstClient& dst,
                                 const retry::Retryer<>& retryer, bool in_txn) const {
  base::Result<std::vector<uint8_t>> doc = quarro::bson::Marshal(*this);
  if (!doc) return le::NewFromErrorWithMsg(doc.error(), "failed to marshal global state doc");
  const quarro::bson::Raw raw{quarro::bson::SharedBytes(std::move(*doc))};
  LabeledError err =
      Write(ctx, retryer, in_txn, "Inserting global state document.", [&](const tdcontext::C& c) {
        // The first half of the pair is the insert result, which is not needed here.
        return Coll(dst).InsertOne(c, base::reflect::Value::OfConst(raw)).second;
      });
  return le::Wrap(err, "failed to insert global state doc");
}

// Replaces the whole document, so this copy must be current: a null commit time here overwrites
// one that another instance has stored. The replacement takes its _id from ID, which must equal
// the one in the filter; New sets it and a read restores it, but a default-constructed GlobalState
// has it empty.
LabeledError GlobalState::Persist(const tdcontext::C& ctx, const DstClient& dst,
                                  const retry::Retryer<>& retryer, bool in_txn) const {
  base::Result<std::vector<uint8_t>> doc = quarro::bson::Marshal(*this);
  if (!doc) return le::NewFromErrorWithMsg(doc.error(), "failed to marshal global state doc");
  const quarro::bson::Raw raw{quarro::bson::SharedBytes(std::move(*doc))};
  LabeledError err =
      Write(ctx, retryer, in_txn, "Persisting global state document.", [&](const tdcontext::C& c) {
        auto upsert = quarro::options::Replace().SetUpsert(true);
        return Coll(dst)
            .ReplaceOne(c, base::reflect::Value::OfConst(GlobalStateIDFilter()),
                        base::reflect::Value::OfConst(raw), {&upsert})
            .second;
      });
  return le::Wrap(err, "failed to persist global state doc onto destination cluster");
}

// The context must carry the transaction. The default retryer merely satisfies the signature,
// since Write bypasses it when in_txn is true.
LabeledError GlobalState::PersistInTransaction(const tdcontext::C& ctx,
                                               const DstClient& dst) const {
  return Persist(ctx, dst, retry::New(retry::Settings{}), true);
}

namespace {

// Stores ts in one atomic step on the condition that no time is stored yet. If one instance has
// stored {100 1}, another's call with {105 2} matches nothing and gets ErrNoDocuments. The same
// error appears when there is no document at all, so the caller has to read the document to tell
// the two apart.
LabeledError persistCommitTs(const tdcontext::C& ctx, const DstClient& dst,
                             const retry::Settings& settings, quarro::bson::Timestamp ts) {
  ctx.GetLogger()
      .Debug()
      .Str("commitTs", base::Sprintf("{%d %d}", ts.T, ts.I))
      .Msg("Persisting the commit timestamp in the global state.");
  // The order of the filter's keys is part of the contract: the commit time first.
  const D filter{{"changeStreamCommitTime", Value(quarro::bson::Null{})},
                 {"_id", Value(std::string(kGlobalStateDocID))}};
  // Sets this one key and leaves the rest of the document as it is, unlike Persist.
  const D update{{"$set", Value(D{{"changeStreamCommitTime", Value(ts)}})}};
  return FreshRetryer(settings).RunForTransientErrorsOnly(
      ctx,
      base::Sprintf("Persisting commit timestamp ({%d %d}) in destination cluster.", ts.T, ts.I),
      [&](const tdcontext::C& c, retry::State&) {
        return Coll(dst)
            .FindOneAndUpdate(c, base::reflect::Value::OfConst(filter),
                              base::reflect::Value::OfConst(update))
            .Err();
      });
}

}  // namespace

LabeledError GlobalState::LoadOrPersistCommitTs(const tdcontext::C& ctx, const DstClient& dst,
                                                const retry::Settings& settings,
                                                quarro::bson::Timestamp ts) {
  const std::string ts_text = base::Sprintf("{%d %d}", ts.T, ts.I);
  LabeledError last;
  // Counts from 1 to 5. Each pass already includes the retryer's own handling of transient errors,
  // so this outer loop covers what is left after that.
  for (int attempt = 1; attempt <= kCommitTsMaxAttempts; ++attempt) {
    LabeledError err = persistCommitTs(ctx, dst, settings, ts);
    if (!err) {
      ctx.GetLogger()
          .Info()
          .Str("commitTs", ts_text)
          .Msg("The commit timestamp was successfully persisted.");
      // Set only after the store succeeded, so memory does not hold a commit time that the cluster
      // lacks.
      ChangeStreamCommitTs = ts;
      return nullptr;
    }
    last = err;
    // Nothing matched: either a time is already stored or the document is missing. The read below
    // decides which.
    if (base::Is(err.ToError(), quarro::ErrNoDocuments)) {
      auto [stored, read_err] = GetPersistedGlobalState(ctx, settings, dst);
      // A failed read ends the call at once instead of using up another attempt; the read has been
      // through its own retries.
      if (read_err) return read_err;
      if (!stored) {
        // The document exists throughout a sync that reached commit: its absence is no state
        // to retry out of.
        return le::NewBuilder("failed to set the commit timestamp: no global state doc found")
            .WithLabels(le::kInvalidMetadataStateError)
            .Build();
      }
      // The earlier time wins over the argument. With {100 1} stored and ts {105 2}, the call
      // succeeds with {100 1}, so callers must go on with ChangeStreamCommitTs and not with the ts
      // they passed in.
      if (stored->ChangeStreamCommitTs) {
        ChangeStreamCommitTs = stored->ChangeStreamCommitTs;
        ctx.GetLogger()
            .Info()
            .Str("existingCommitTs", base::Sprintf("{%d %d}", stored->ChangeStreamCommitTs->T,
                                                   stored->ChangeStreamCommitTs->I))
            .Msg("An existing commit timestamp is already set on the destination cluster.");
        return nullptr;
      }
      ctx.GetLogger()
          .Info()
          .Str("commitTs", ts_text)
          .Int("attempt", attempt)
          .Int("maxAttempts", kCommitTsMaxAttempts)
          .Msg(
              "The commit timestamp was not verified by a majority read. Will retry document "
              "creation if any attempts are left.");
      // The update found no document without a commit time, yet the linearizable read shows one.
      // The two disagree, so the conditional update is tried again.
      continue;
    }
    ctx.GetLogger()
        .Info()
        .HandledError(err)
        .Str("commitTs", ts_text)
        .Int("attempt", attempt)
        .Int("maxAttempts", kCommitTsMaxAttempts)
        .Int("attemptsLeft", kCommitTsMaxAttempts - attempt)
        .Msg("Failed attempt to persist the commit timestamp. Will retry.");
  }
  // Reached when all attempts are used up. Each pass that gets this far has set last, so the error
  // is not null.
  return le::Wrap(last, "failed to set the commit timestamp");
}

// Works directly on this object and clears the old list and map first. After an error they may be
// empty or half filled and must not be used or persisted.
LabeledError GlobalState::LoadReplicatorListAndMap(const tdcontext::C& ctx, const SrcClient& src,
                                                   const DstClient& dst,
                                                   const retry::Settings& settings,
                                                   const resumedata::DirectionMapping& mapping,
                                                   bool one_per_shard) {
  Replicators.clear();
  TandryIDToShardMap.emplace();
  // A single instance handles everything: its map entry, keyed by the coordinator, has an empty
  // shard list for both clusters.
  if (!one_per_shard) {
    Replicators.push_back({Coordinator});
    (*TandryIDToShardMap)[Coordinator] = {{mapping.Source, {}}, {mapping.Destination, {}}};
    return nullptr;
  }
  // The identifiers serve two purposes: each becomes the name of an instance and also the one
  // source shard that instance handles.
  auto [src_ids, src_err] = ShardIDs(ctx, settings, src, "source");
  if (src_err) return src_err;
  for (const std::string& id : src_ids) {
    (*TandryIDToShardMap)[id] = {{mapping.Source, {id}}, {mapping.Destination, {}}};
    Replicators.push_back({id});
  }
  if (src_ids.empty()) {
    return le::NewBuilder("no shard ids were found on the source cluster")
        .WithLabels(le::kInvalidMetadataStateError)
        .Build();
  }
  // Without reversal the destination's shards are not looked up, and their lists stay empty in the
  // map.
  if (!Reversible) return nullptr;
  auto [dst_ids, dst_err] = ShardIDs(ctx, settings, dst, "destination");
  if (dst_err) return dst_err;
  // Pairs by position in _id order: source shards s0 and s1 with destination shards d0 and d1 give
  // s0 the list [d0] and s1 the list [d1]. The loop stops at the shorter list, so indexing stays
  // in range when the counts differ; the check below then reports the difference.
  for (size_t i = 0; i < dst_ids.size() && i < Replicators.size(); ++i) {
    (*TandryIDToShardMap)[Replicators[i].ID][mapping.Destination] = {dst_ids[i]};
  }
  // Reversal needs one destination shard for each instance, so 3 shards against 2 instances is an
  // error, as is 2 against 3. It is labelled non-transient because repeating the call does not
  // change the counts.
  if (dst_ids.size() != Replicators.size()) {
    return le::NewBuilder(
               "the number of shards on the destination cluster must equal the number of "
               "tandrys: found %d shards, expected %d",
               dst_ids.size(), Replicators.size())
        .WithLabels(le::kNonTransientError, le::kUnsupportedTandryOperationError)
        .Build();
  }
  return nullptr;
}

// Leaves this object unchanged when the read fails or finds nothing. dst must not be null: without
// a client the read yields a fresh default state, which would then replace this one.
LabeledError GlobalState::Reload(const tdcontext::C& ctx, const retry::Settings& settings,
                                 const DstClient& dst) {
  auto [stored, err] = GetPersistedGlobalState(ctx, settings, dst);
  if (err) return err;
  if (!stored) {
    return le::NewBuilder("failed to reload persisted global state doc")
        .WithLabels(le::kInvalidMetadataStateError)
        .Build();
  }
  // The stored metadata version is not taken over; this object keeps its own.
  AssignGlobalState(*stored);
  return nullptr;
}

// Decodes the same document into a smaller record, so just the coordinator and the version are
// filled in. A missing client, a missing document and a failure all give an empty optional, so the
// error has to be checked to tell a failure from absence.
std::pair<std::optional<GlobalStateBootstrapData>, LabeledError> GetPersistedBootstrapData(
    const tdcontext::C& ctx, const retry::Settings& settings, const DstClient& dst) {
  if (!dst) return {std::nullopt, nullptr};
  GlobalStateBootstrapData data;
  bool found = false;
  LabeledError err = FreshRetryer(settings).RunForTransientErrorsOnly(
      ctx, "Restoring bootstrap data from global state document.",
      [&](const tdcontext::C& c, retry::State&) {
        // Starts each attempt from a blank record, so nothing decoded by an attempt that failed
        // midway remains.
        data = {};
        return FindDoc(c, dst, base::reflect::Value::Of(data), found);
      });
  if (err) {
    return {std::nullopt,
            le::Wrap(err,
                     "failed to restore bootstrap data from the global state doc in the "
                     "destination cluster")};
  }
  if (!found) return {std::nullopt, nullptr};
  return {data, nullptr};
}

std::pair<std::optional<GlobalState>, LabeledError> GetPersistedGlobalState(
    const tdcontext::C& ctx, const retry::Settings& settings, const DstClient& dst) {
  // Differs from the missing-document case: the caller gets a usable default state with version 16
  // and an empty shard map, not an empty optional.
  if (!dst) return {New({}), nullptr};
  GlobalState gs;
  bool found = false;
  LabeledError err = FreshRetryer(settings).RunForTransientErrorsOnly(
      ctx, "Restoring global state document.", [&](const tdcontext::C& c, retry::State&) {
        // Clears what a failed attempt may have decoded before the next one fills the same object.
        gs = GlobalState{};
        return FindDoc(c, dst, base::reflect::Value::Of(gs), found);
      });
  if (err) return {std::nullopt, le::Wrap(err, "failed to restore global state doc")};
  if (!found) return {std::nullopt, nullptr};
  // With a null or empty map the list stays empty, as decoding does not fill Replicators.
  if (gs.TandryIDToShardMap && !gs.TandryIDToShardMap->empty()) {
    gs.Replicators.clear();
    // The map iterates in string order, so the list does too: "shard10" comes before "shard2". A
    // map holding just the coordinator's key gives a single replicator.
    for (const auto& [id, shards] : *gs.TandryIDToShardMap) gs.Replicators.push_back({id});
  }
  return {std::move(gs), nullptr};
}

}  // namespace tandry::globalstate
