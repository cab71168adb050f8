// LastWriteStates: the store of every document's last-write entry (the cluster time of the change
// event last applied to it, and whether that application was a refetch), which keeps an older
// version of a document from overwriting a newer one. The entries of a migrated database live on
// the destination in `__qdb_internal_tandry.lastWriteStates.<db>`, one document per source
// collection UUID and document id:
//
//   {_id: {collUUID: <binary subtype 4>, docID: <the id, unchanged>},
//    tsOfLastApply: <timestamp>, lastApplyWasRefetch: <bool>}
//
// Entries are never deleted; the collections go only with the whole metadata database. The batch
// path reads the entries of a batch into a LastWriteEntriesSnapshot (last_write_snapshot.h) and
// writes the changed ones back inside the batch's transaction; the one-event path reads and
// writes one entry.
//
//   auto lws = NewLastWriteStates(ctx, settings, dst);
//   if (LabeledError err = lws->CreateAndShardLastWriteStatesCollection(ctx, sharded, "app")) ...
//   auto [entry, err] = lws->GetLastWriteEntry(tctx, "app", coll_uuid, doc_id, group_attr);
//
// Thread-safety: a store holds only its configuration and histograms; any number of threads may
// use one store at once.

#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/tandry/metricsdk/attribute.h"
#include "internal/tandry/metricsdk/instrument.h"
#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tdcontext/context.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::util::dbtypes {
class DestinationClient;
}  // namespace tandry::util::dbtypes

namespace tandry::cea::writeop {
class WriteOp;
}  // namespace tandry::cea::writeop

namespace tandry::cea {

using shared::labelederror::LabeledError;

class LastWriteEntriesSnapshot;

// "lastWriteStates." followed by the database name.
inline constexpr std::string_view kLastWriteStatesCollPrefix = "lastWriteStates.";
std::string LastWriteStatesCollName(std::string_view db);

// The document an entry belongs to.
struct LastWriteKey {
  quarrogo::uuid::UUID CollUUID;  // the source collection's UUID
  quarro::bson::RawValue DocID;   // the collated document id, kept as its bytes

  // {collUUID: <binary subtype 4>, docID: <DocID>}: the `_id` of the entry's document.
  quarro::bson::D ToDocument() const;
  // {_id: ToDocument()} encoded: the filter of the entry's document.
  quarro::bson::Raw IDFilter() const;
};

// The state of one document. A zero timestamp with LastApplyWasRefetch false means that nothing
// was recorded yet.
struct LastWriteEntry {
  std::shared_ptr<const LastWriteKey> Key;  // never null in an entry the store hands out
  quarro::bson::Timestamp TsOfLastApply;
  bool LastApplyWasRefetch = false;

  // {_id: Key, tsOfLastApply, lastApplyWasRefetch}, the persisted document.
  quarro::bson::D ToDocument() const;
  // {$replaceWith: {$literal: ToDocument()}} encoded: the one stage of the upsert that writes the
  // entry, a literal so that texts beginning with a dollar sign are stored as they are.
  quarro::bson::Raw ReplaceWithStage() const;
  // The id's Extended JSON, cut to 1024 characters followed by "..." when longer.
  std::string GetTruncatedDocIDForLogging() const;
};

// {_id: {$in: [key.ToDocument()...]}} encoded, the keys in order: the filter of the entries of
// a batch's documents in one database.
quarro::bson::Raw EntriesInFilter(const std::vector<LastWriteKey>& keys);

using LastWriteEntryPtr = std::shared_ptr<LastWriteEntry>;
// Database name to the entries of that database.
using LastWriteEntriesByDB = std::map<std::string, std::vector<LastWriteEntryPtr>>;

// The entry of a persisted document; a field of the wrong type or an `_id` without its two parts
// is an error.
[[nodiscard]] std::pair<LastWriteEntry, LabeledError> DecodeLastWriteEntry(
    const quarro::bson::Raw& doc);

// The text that stands for a document id in error messages: the id's Extended JSON when user
// data may be logged, "<redacted>" otherwise.
std::string DocIDForErrorText(const quarro::bson::RawValue& id);

class LastWriteStates {
 public:
  // REQUIRES: dst is not null.
  LastWriteStates(const tdcontext::C& ctx, retry::Settings settings,
                  std::shared_ptr<const util::dbtypes::DestinationClient> dst);

  // Creates the database's collection with the simple collation; an existing one counts as
  // created. Transient errors and NamespaceNotFound are retried.
  [[nodiscard]] LabeledError CreateLastWriteStatesCollection(const tdcontext::C& ctx,
                                                             const std::string& db) const;
  // Enables sharding of the metadata database and shards the collection on {_id: "hashed"}; both
  // commands are sent on every call, and any error they end with is returned.
  [[nodiscard]] LabeledError ShardLastWriteStatesCollection(const tdcontext::C& ctx,
                                                            const std::string& db) const;
  // The create, then, when is_shardable, the sharding; the first error.
  [[nodiscard]] LabeledError CreateAndShardLastWriteStatesCollection(const tdcontext::C& ctx,
                                                                     bool is_shardable,
                                                                     const std::string& db) const;

  // One document's entry, read in the caller's context (its transaction, when it has one) with
  // no retry of its own; absent when the document has none.
  [[nodiscard]] std::pair<std::optional<LastWriteEntry>, LabeledError> GetLastWriteEntry(
      const tdcontext::C& ctx, const std::string& db, const quarrogo::uuid::UUID& coll_uuid,
      const quarro::bson::RawValue& doc_id, const metricsdk::KeyValue& cea_group_id_attr) const;
  // Replaces (upserts) the entry's document. REQUIRES: entry.Key is not null.
  [[nodiscard]] LabeledError SetLastWriteEntry(const tdcontext::C& ctx, const std::string& db,
                                               LastWriteEntry entry,
                                               const metricsdk::KeyValue& cea_group_id_attr) const;

  // The entries of the batch's documents, read inside the batch's transaction: one find per
  // database beside one key-string translation of all ids, which runs outside it. No operation
  // sends nothing. REQUIRES: ctx carries the transaction's session.
  [[nodiscard]] std::pair<std::unique_ptr<LastWriteEntriesSnapshot>, LabeledError> FetchSnapshot(
      const tdcontext::C& ctx, const std::vector<std::shared_ptr<writeop::WriteOp>>& ops,
      const metricsdk::KeyValue& cea_group_id_attr) const;

  // Every database's entries in one unordered client-level bulk write, inside the caller's
  // transaction; nothing at all sends nothing and records nothing. REQUIRES: ctx carries a
  // session and the destination has the client-level bulkWrite command.
  [[nodiscard]] LabeledError PersistEntries(const tdcontext::C& ctx,
                                            const LastWriteEntriesByDB& entries_by_db,
                                            const metricsdk::KeyValue& cea_group_id_attr) const;
  // One database's entries in one unordered bulk write on its collection, inside the caller's
  // transaction. REQUIRES: ctx carries a session.
  [[nodiscard]] LabeledError PersistEntriesForDB(
      const tdcontext::C& ctx, const std::string& db, const std::vector<LastWriteEntryPtr>& entries,
      const metricsdk::KeyValue& cea_group_id_attr) const;

  const std::shared_ptr<const util::dbtypes::DestinationClient>& Client() const { return client_; }

 private:
  const retry::Settings retrySettings_;
  const std::shared_ptr<const util::dbtypes::DestinationClient> client_;
  const metricsdk::Int64Histogram singleGetDuration_;
  const metricsdk::Int64Histogram singleSetDuration_;
  const metricsdk::Int64Histogram snapshotReadDurationMS_;
  const metricsdk::Int64Histogram snapshotPersistDurationMS_;
};

std::shared_ptr<LastWriteStates> NewLastWriteStates(
    const tdcontext::C& ctx, retry::Settings settings,
    std::shared_ptr<const util::dbtypes::DestinationClient> dst);

// One trace-level line "Updating lastWriteEntry for document." for the entry (the id only when
// user data may be logged); nothing unless the logger's trace level is on.
void logLastWriteEntry(const tdcontext::C& ctx, const LastWriteEntry& entry);

}  // namespace tandry::cea
