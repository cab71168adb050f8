// State: a cluster auditor's collection state store, one Collection record per collection UUID it
// knows on its watched cluster, written through to collection_states of the auditor's metadata
// database (unless persistence is off, with the no-op client) so that a restart resumes each
// collection where it stood.
//
//   auto store = State::NewFromPersistedData(ctx, logger, client);
//   auto [rec, err] = (*store)->HandleStartHashing(ctx, uuid);
//
// Thread-safety: only the task that runs the auditor calls the writing operations (they load,
// change and store without a lock, which is right only with one writer). Every reading operation
// may be called from any task at any time: Load hands out a whole copy, and an iteration sees each
// record at most once and may or may not see changes made meanwhile.

#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "quarro-go/shardkeys/pattern.h"
#include "quarro-go/syncmap/syncmap.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/logger/logger.h"
#include "shared/namespace/namespace.h"
#include "verifier/auditor/collectionstate/collection.h"
#include "verifier/persistence/client.h"
#include "verifier/phase/phase.h"
#include "verifier/vcontext/vcontext.h"

namespace verifier::auditor::collectionstate {

// "could not find state for collection UUID %s".
class NoStateForCollError final : public base::ErrorImpl {
 public:
  explicit NoStateForCollError(quarrogo::uuid::UUID uuid) : uuid_(uuid) {}
  std::string Message() const override;
  std::string_view TypeName() const override { return "collectionstate.NoStateForCollError"; }
  const quarrogo::uuid::UUID& UUID() const { return uuid_; }

 private:
  quarrogo::uuid::UUID uuid_;
};

using Records = quarrogo::syncmap::SyncMap<quarrogo::uuid::UUID, Collection>;
// Called per record until it returns false.
using IterFunc = std::function<bool(const quarrogo::uuid::UUID&, const Collection&)>;

class ReadOnlyState;

class State {
 public:
  // Validates each record in order (the first invalid one fails) and stores it under its UUID, a
  // later record of a UUID replacing an earlier one. Writes nothing.
  [[nodiscard]] static base::Result<std::shared_ptr<State>> New(
      shared::logger::Logger logger, std::shared_ptr<persistence::Client> client,
      const std::vector<Collection>& records);
  // Reads every record of collection_states through the client's DBClient, then New.
  [[nodiscard]] static base::Result<std::shared_ptr<State>> NewFromPersistedData(
      const vcontext::Context& ctx, shared::logger::Logger logger,
      std::shared_ptr<persistence::Client> client);

  // A new store with logger and client sharing this store's records (a change through either is
  // seen through both).
  [[nodiscard]] std::shared_ptr<State> CloneForReverse(
      shared::logger::Logger logger, std::shared_ptr<persistence::Client> client) const;

  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // --- Reading (any task) --------------------------------------------------------------------
  std::pair<Collection, bool> Load(const quarrogo::uuid::UUID& uuid) const;
  void Iter(const IterFunc& fn) const;
  // Iter without records in "dropped" or "ignored".
  void IncludedCollIter(const IterFunc& fn) const;
  std::vector<Collection> All() const;
  // Every record, whatever its phase.
  size_t Len() const;
  bool IsInitialized() const { return initialized_; }
  ReadOnlyState AsReadOnly() const;

  // --- Writing (the auditor's task only) -----------------------------------------------------
  // Inserts every record; the first failure stops it. Nothing (and no log line) for an empty
  // store or with persistence off.
  [[nodiscard]] base::Error Persist(const vcontext::Context& ctx);
  // Moves the record to phase with reasons (which replace the old ones). An unknown UUID is a
  // NoStateForCollError; a move outside the phase table, reasons with a phase other than
  // "ignored", or none with "ignored", are invariant failures.
  [[nodiscard]] std::pair<Collection, base::Error> UpdatePhaseForCollection(
      const vcontext::Context& ctx, const quarrogo::uuid::UUID& uuid, const phase::Collection& to,
      std::vector<ignorechecker::ReasonType> reasons);
  // "not started" -> "initial hashing" with one more attempt; from any other phase an invariant
  // failure.
  [[nodiscard]] std::pair<Collection, base::Error> HandleStartHashing(
      const vcontext::Context& ctx, const quarrogo::uuid::UUID& uuid);
  // True (and nothing written) for a known UUID; otherwise a new record, "ignored" with reasons
  // or "not started", stored and inserted.
  [[nodiscard]] std::pair<bool, base::Error> HandleCreateCollection(
      const vcontext::Context& ctx, const shared::ns::UUIDNamespace& ns,
      std::vector<ignorechecker::ReasonType> reasons);
  // True when the record already has those names; otherwise only its namespace changes. An
  // unknown UUID is an invariant failure.
  [[nodiscard]] std::pair<bool, base::Error> HandleRenameCollection(
      const vcontext::Context& ctx, const quarrogo::uuid::UUID& uuid,
      const shared::ns::UUIDNamespace& to);
  // Sets the shard key and the attempts count to 0; false with a NoStateForCollError for an
  // unknown UUID.
  [[nodiscard]] std::pair<bool, base::Error> HandleShardCollection(
      const vcontext::Context& ctx, const quarrogo::uuid::UUID& uuid,
      const quarrogo::shardkeys::Pattern& pattern);
  // Stores rec unchanged: no validation, nothing written. For test support only.
  void StoreForUseInTestingOnly(const quarrogo::uuid::UUID& uuid, Collection rec);

 private:
  State(shared::logger::Logger logger, std::shared_ptr<persistence::Client> client,
        std::shared_ptr<Records> records);
  // Validates rec, stores it, and (persistence on) updates its stored record without upsert.
  [[nodiscard]] base::Error updateState(const vcontext::Context& ctx, const Collection& rec);
  // An invariant failure with message; returns it as an error for the case where the test fatal
  // action returns.
  base::Error invariantFailure(const std::string& message) const;

  const shared::logger::Logger logger_;
  const std::shared_ptr<Records> records_;
  const std::shared_ptr<persistence::Client> client_;
  const bool initialized_ = true;
};

// A missing store is not initialized.
inline bool IsInitialized(const State* s) { return s != nullptr && s->IsInitialized(); }

// A view of one store that offers only the UUIDs of its records.
class ReadOnlyState {
 public:
  ReadOnlyState() = default;
  explicit ReadOnlyState(std::shared_ptr<const Records> records) : records_(std::move(records)) {}
  // The UUIDs of all records, dropped and ignored ones included; empty for an empty view.
  std::set<quarrogo::uuid::UUID> AllUUIDs() const;

 private:
  std::shared_ptr<const Records> records_;
};

}  // namespace verifier::auditor::collectionstate
