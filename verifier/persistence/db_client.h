// DBClient: the verifier's metadata client on the metadata cluster (the destination), for one
// watched side. It names the side's database, creates and shards its collections, inserts records
// so that a write retried after a lost reply is no conflict, runs transactions on causally
// consistent sessions, and keeps the checksum records (checksums.cpp) and document hash
// collections (doc_hash_collection.cpp). Every retried operation runs in the verifier's retry
// loop, built per call from the client's logger and settings, with the operation's description
// as its log and error text.
//
//   auto client = NewDBClient(logger, metadata_client, clienttype::Source, version, settings);
//   base::Error err = (*client)->DropMetadataDatabase(ctx);
//
// Thread-safety: shared by every task of an auditor. Everything is fixed at construction except
// the cached sharded flag, which only the auditor's main task sets (through Create of document
// hash collections, one at a time).

#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/collection.h"
#include "quarro-driver/quarro/database.h"
#include "quarro-go/clienttype/client_type.h"
#include "quarro-go/failpoints/failpoints.h"
#include "quarro-go/option/option.h"
#include "quarro-go/versions/versions.h"
#include "shared/logger/logger.h"
#include "shared/namespace/namespace.h"
#include "verifier/persistence/checksum_docs.h"
#include "verifier/persistence/client.h"
#include "verifier/persistence/metrics.h"
#include "verifier/persistence/names.h"
#include "verifier/persistence/session.h"
#include "verifier/vsettings/vsettings.h"

namespace verifier::persistence {

// A transaction body: it gets the context that carries the transaction and must run every write
// with it.
template <class T>
using TransactionBody = std::function<base::Result<T>(const vcontext::Context&)>;

class DBClient final : public Client {
 public:
  // Use NewDBClient. REQUIRES: client is not null.
  DBClient(shared::logger::Logger logger, std::shared_ptr<quarro::Client> client,
           quarrogo::clienttype::ClientType watched, quarrogo::versions::ServerVersion version,
           const vsettings::Settings& settings);

  // --- Client --------------------------------------------------------------------------------
  DBClient* AsDBClient() override { return this; }
  [[nodiscard]] base::Error CreateCollStateCollections(const vcontext::Context& ctx) override;
  [[nodiscard]] base::Error DeleteChecksumData(const vcontext::Context& ctx,
                                               const DocHashCollection& coll) override;
  DocHashCollection DocHashCollectionFromName(const quarrogo::uuid::UUID& uuid,
                                              std::string name) override;
  [[nodiscard]] base::Error DropMetadataDatabase(const vcontext::Context& ctx) override;
  [[nodiscard]] base::Error InitializeAndPersistVerifierStateDoc(
      const vcontext::Context& ctx,
      const quarrogo::option::Option<namespacefilter::Filter>& filter) override;
  bool IsEmpty() const override { return client_ == nullptr; }
  bool IsNoop() const override { return false; }
  DocHashCollection NewDocHashCollection(const quarrogo::uuid::UUID& uuid) override;
  [[nodiscard]] base::Error UpdateFinishAtTs(const vcontext::Context& ctx,
                                             quarro::bson::Timestamp ts) override;
  [[nodiscard]] base::Error UpdateResumeToken(const vcontext::Context& ctx,
                                              std::span<const uint8_t> token) override;
  [[nodiscard]] base::Result<quarrogo::option::Option<persistence::VerifierStateDoc>>
  VerifierStateDoc(const vcontext::Context& ctx) override;

  // --- Accessors -----------------------------------------------------------------------------
  const quarrogo::clienttype::ClientType& WatcherClientType() const { return watched_; }
  const quarrogo::versions::ServerVersion& Version() const { return version_; }
  const std::string& DBName() const { return db_name_; }
  quarro::Database DB() const;
  quarro::Database AdminDB() const;
  quarro::Collection VerifierStateCollection() const;
  quarro::Collection CollStatesCollection() const;
  shared::ns::Namespace CollStatesCollectionNS() const;
  quarro::Collection ChecksumCollection() const;
  shared::ns::Namespace ChecksumCollectionNS() const;
  quarro::Collection partialChecksumsCollection() const;
  const shared::logger::Logger& Logger() const { return logger_; }
  const vsettings::Settings& Settings() const { return settings_; }
  const ClientMetrics& Metrics() const { return metrics_; }
  const std::shared_ptr<quarro::Client>& RawClient() const { return client_; }

  // --- Shared machinery ----------------------------------------------------------------------
  // Drops and creates db.coll through coll (retried: "dropping and creating collection db.coll");
  // a failed loop reads "error creating collection db.coll: ...".
  [[nodiscard]] base::Error createColl(const vcontext::Context& ctx, const std::string& db,
                                       const std::string& coll_name,
                                       const quarro::Collection& coll);
  // Whether the metadata cluster is a router; cached after the first success only.
  [[nodiscard]] base::Result<bool> IsSharded(const vcontext::Context& ctx);
  // Shards db.coll on {_id: "hashed"} when the metadata cluster is sharded (enableSharding first
  // below 6.0); nothing otherwise.
  [[nodiscard]] base::Error maybeShardCollection(const vcontext::Context& ctx,
                                                 const std::string& db,
                                                 const std::string& coll_name);
  // Inserts doc (one BSON document with an _id) in a causally consistent session, retried with
  // description. A duplicate key whose stored record is byte for byte doc counts as success; a
  // different stored record fails without being overwritten.
  [[nodiscard]] base::Error InsertOneAndHandleDupeKeyErr(const vcontext::Context& ctx,
                                                         const quarro::Collection& coll,
                                                         std::span<const uint8_t> doc,
                                                         std::string_view description);
  [[nodiscard]] base::Result<std::unique_ptr<DBClientSession>> NewCausallyConsistentSession(
      std::shared_ptr<quarrogo::failpoints::Manager> failpoints);

  // Runs body in one transaction of session (read concern "snapshot"; the client's write concern
  // and read preference), with the client library's retries of transient failures and unknown
  // commit results. On failure no transaction is left open on the session.
  template <class T>
  [[nodiscard]] base::Result<T> runInTransaction(const vcontext::Context& ctx,
                                                 DBClientSession& session,
                                                 const TransactionBody<T>& body) {
    auto any = runInTransactionAny(ctx, session, [&](const vcontext::Context& tctx) {
      base::Result<T> r = body(tctx);
      if (!r) return base::Result<std::shared_ptr<void>>(base::Unexpected(r.error()));
      return base::Result<std::shared_ptr<void>>(std::make_shared<T>(*std::move(r)));
    });
    if (!any) return base::Unexpected(any.error());
    return std::move(*std::static_pointer_cast<T>(*any));
  }

  // --- State records (verifier_state.cpp) ----------------------------------------------------
  shared::ns::Namespace VerifierStateCollectionNS() const;
  // Creates (empties) verifier_state.
  [[nodiscard]] base::Error CreateVerifierStateCollection(const vcontext::Context& ctx);
  // Inserts item's record; an identical stored record is success, a different one fails.
  [[nodiscard]] base::Error InsertCollectionStateItem(const vcontext::Context& ctx,
                                                      const CollStateItem& item);
  // $set of item's whole record by its _id: without upsert (nothing matched: nothing stored, no
  // error) or with it.
  [[nodiscard]] base::Error UpdateCollectionStateItem(const vcontext::Context& ctx,
                                                      const CollStateItem& item);
  [[nodiscard]] base::Error UpsertCollectionStateItem(const vcontext::Context& ctx,
                                                      const CollStateItem& item);
  // Every record of collection_states, raw, in the server's order.
  [[nodiscard]] base::Result<std::vector<std::vector<uint8_t>>> AllCollectionStateDocs(
      const vcontext::Context& ctx);

  // --- Checksum records (checksums.cpp) ------------------------------------------------------
  // Stores doc whole under its UUID, creating it when missing.
  [[nodiscard]] base::Error ReplaceCollectionChecksumDoc(const vcontext::Context& ctx,
                                                         const CollectionChecksumDoc& doc);
  [[nodiscard]] base::Result<std::vector<CollectionChecksumDoc>> AllCollectionChecksumDocs(
      const vcontext::Context& ctx);
  // Folds the partial records of coll into its checksum record and deletes them, in one
  // transaction; returns the collection's totals. With no partial record the totals are those
  // of the stored checksum record (before and count_before only when there is none).
  [[nodiscard]] base::Result<CombinePartialChecksumsResult> CombinePartialChecksumDocs(
      const vcontext::Context& ctx, DBClientSession& session, const DocHashCollection& coll,
      hashcomp::Sum before, int64_t count_before);
  // The writer's partial record, or a fresh zero one with a new _id (nothing written).
  [[nodiscard]] base::Result<PartialChecksumDoc> partialChecksumDocFor(
      const vcontext::Context& ctx, const DocHashCollection& coll, int writer_id);
  // Replaces doc by its _id with upsert, in ctx's transaction (not retried by itself).
  [[nodiscard]] base::Error updatePartials(const vcontext::Context& ctx,
                                           const PartialChecksumDoc& doc);
  [[nodiscard]] base::Result<std::vector<PartialChecksumDoc>> partialChecksumDocsForColl(
      const vcontext::Context& ctx, const DocHashCollection& coll);
  [[nodiscard]] base::Error deletePartialsForColl(const vcontext::Context& ctx,
                                                  const DocHashCollection& coll);
  [[nodiscard]] base::Error updateChecksumAndDocCount(const vcontext::Context& ctx,
                                                      hashcomp::Sum checksum, int64_t count,
                                                      const quarrogo::uuid::UUID& uuid);
  // Creates partial_checksums with its unique index.
  [[nodiscard]] base::Error createPartialsCollection(const vcontext::Context& ctx);

  // --- Document hash collections (doc_hash_collection.cpp) -----------------------------------
  // Calls fn for every record of coll that is not deleted; a repeated attempt goes on where the
  // cursor stood.
  [[nodiscard]] base::Error ForEachDocHash(const vcontext::Context& ctx,
                                           const DocHashCollection& coll,
                                           const hashcomp::ForEachFunc& fn);
  // The sum stored for key; absent when it has no record or a deleted one. Not retried.
  [[nodiscard]] base::Result<quarrogo::option::Option<hashcomp::Sum>> ChecksumForKey(
      const vcontext::Context& ctx, const DocHashCollection& coll, const hashcomp::Key& key);

 private:
  // The body's value travels as a shared_ptr<void> holding a T: an expected of std::any makes
  // clang's constraint checks recurse (std::any's converting constructor asks about the expected
  // itself).
  [[nodiscard]] base::Result<std::shared_ptr<void>> runInTransactionAny(
      const vcontext::Context& ctx, DBClientSession& session,
      const std::function<base::Result<std::shared_ptr<void>>(const vcontext::Context&)>& body);
  [[nodiscard]] base::Error updateCollectionStateItem(const vcontext::Context& ctx,
                                                      const CollStateItem& item, bool upsert);
  base::Result<CombinePartialChecksumsResult> combinePartialsTxn(const vcontext::Context& ctx,
                                                                 const DocHashCollection& coll,
                                                                 hashcomp::Sum before,
                                                                 int64_t count_before);

  vsettings::Settings settings_;
  shared::logger::Logger logger_;
  std::shared_ptr<quarro::Client> client_;
  quarrogo::clienttype::ClientType watched_;
  quarrogo::versions::ServerVersion version_;
  std::string db_name_;
  ClientMetrics metrics_;
  std::atomic<int8_t> isSharded_{-1};  // -1 until the first successful IsSharded, then 0 or 1
};

// A DBClient for the watched side; the error is always null. A null client is an invariant
// failure naming NewDBClient.
[[nodiscard]] base::Result<std::shared_ptr<Client>> NewDBClient(
    shared::logger::Logger logger, std::shared_ptr<quarro::Client> client,
    quarrogo::clienttype::ClientType watched, quarrogo::versions::ServerVersion version,
    const vsettings::Settings& settings);

}  // namespace verifier::persistence
