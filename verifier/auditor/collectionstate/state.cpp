// The collection state store: construction, reads, and the changes the auditor makes, each
// written through to collection_states.

#include "verifier/auditor/collectionstate/state.h"

#include <utility>

#include "base/format.h"
#include "internal/tandry/invariant/invariant.h"
#include "quarro-go/ctxutil/ctxutil.h"
#include "verifier/persistence/db_client.h"

namespace verifier::auditor::collectionstate {

std::string NoStateForCollError::Message() const {
  return base::Sprintf("could not find state for collection UUID %s", uuid_.String());
}

State::State(shared::logger::Logger logger, std::shared_ptr<persistence::Client> client,
             std::shared_ptr<Records> records)
    : logger_(std::move(logger)), records_(std::move(records)), client_(std::move(client)) {}

// Builds the map completely before any State exists, so a record that fails validation leaves
// nothing half-made behind.
base::Result<std::shared_ptr<State>> State::New(shared::logger::Logger logger,
                                                std::shared_ptr<persistence::Client> client,
                                                const std::vector<Collection>& records) {
  auto map = std::make_shared<Records>();
  for (const Collection& rec : records) {
    if (base::Error err = rec.validate()) return base::Unexpected(err);
    map->Store(rec.UUID(), rec);
  }
  // The constructor is private, which rules out std::make_shared. The object is created with new
  // and handed to the shared_ptr at once.
  return std::shared_ptr<State>(new State(std::move(logger), std::move(client), std::move(map)));
}

// A damaged document stops the whole load instead of being left out. Decoding alone is lenient
// about missing keys, so the validation in New matters: a document with just an _id decodes, then
// fails there for want of a database name.
base::Result<std::shared_ptr<State>> State::NewFromPersistedData(
    const vcontext::Context& ctx, shared::logger::Logger logger,
    std::shared_ptr<persistence::Client> client) {
  auto docs = client->AsDBClient()->AllCollectionStateDocs(ctx);
  if (!docs)
    return base::Unexpected(base::Wrap(docs.error(), "failed to fetch all collection state docs"));
  std::vector<Collection> records;
  records.reserve(docs->size());
  for (const std::vector<uint8_t>& doc : *docs) {
    Collection rec;
    if (base::Error err = rec.UnmarshalBSON(doc)) {
      return base::Unexpected(base::Wrap(err, "unmarshal persisted collection state doc"));
    }
    records.push_back(std::move(rec));
  }
  return New(std::move(logger), std::move(client), records);
}

// Both stores hold the same shared_ptr to the records, so the one-writer rule spans the two of
// them. A change reaches the database through the client of the store it was made on, not through
// both.
std::shared_ptr<State> State::CloneForReverse(shared::logger::Logger logger,
                                              std::shared_ptr<persistence::Client> client) const {
  return std::shared_ptr<State>(new State(std::move(logger), std::move(client), records_));
}

// --- Reading ------------------------------------------------------------------------------------

std::pair<Collection, bool> State::Load(const quarrogo::uuid::UUID& uuid) const {
  return records_->Load(uuid);
}

void State::Iter(const IterFunc& fn) const { records_->Range(fn); }

void State::IncludedCollIter(const IterFunc& fn) const {
  records_->Range([&](const quarrogo::uuid::UUID& uuid, const Collection& rec) {
    // Returning true skips this record and goes on. False would end the whole iteration, which is
    // left to fn to decide.
    if (rec.Phase == phase::Dropped || rec.Phase == phase::Ignored) return true;
    return fn(uuid, rec);
  });
}

std::vector<Collection> State::All() const {
  std::vector<Collection> out;
  records_->Range([&](const quarrogo::uuid::UUID&, const Collection& rec) {
    out.push_back(rec);
    return true;
  });
  return out;
}

size_t State::Len() const { return records_->Len(); }

// The view shares ownership of the live map instead of copying it. It sees later changes and stays
// usable after this State is gone.
ReadOnlyState State::AsReadOnly() const { return ReadOnlyState(records_); }

std::set<quarrogo::uuid::UUID> ReadOnlyState::AllUUIDs() const {
  std::set<quarrogo::uuid::UUID> out;
  // A default-constructed view has no map, and this check is what makes it count as empty.
  if (!records_) return out;
  records_->Range([&](const quarrogo::uuid::UUID& uuid, const Collection&) {
    out.insert(uuid);
    return true;
  });
  return out;
}

// --- Writing ------------------------------------------------------------------------------------

base::Error State::invariantFailure(const std::string& message) const {
  const tandry::invariant::BareLogger has_logger(logger_);
  // The message goes in as an argument to "%s", not as the format itself, so a percent sign in it
  // cannot be taken for a conversion.
  tandry::invariant::Assert(&has_logger, false, "%s", message);
  return base::New(message);
}

// The order matters. An invalid record is rejected before anything changes; after that memory is
// updated first and the database second. When the database write fails, the error is returned and
// readers already see the new record. The write updates an existing document, so the record must
// have been inserted before, by Persist or HandleCreateCollection.
base::Error State::updateState(const vcontext::Context& ctx, const Collection& rec) {
  if (base::Error err = rec.validate()) return err;
  records_->Store(rec.UUID(), rec);
  if (client_->IsNoop()) return nullptr;
  return client_->AsDBClient()->UpdateCollectionStateItem(ctx, rec);
}

base::Error State::Persist(const vcontext::Context& ctx) {
  // Comes before AsDBClient() is called, so a store with the no-op client never asks for a
  // database client here.
  if (records_->Len() == 0 || client_->IsNoop()) return nullptr;
  persistence::DBClient* db = client_->AsDBClient();
  logger_.Debug().Msg(base::Sprintf(
      "Persisting collection metadata by inserting %d documents into the %s namespace.",
      records_->Len(), db->CollStatesCollectionNS().String()));
  // Range's callback can only say whether to go on, so the error travels out through this captured
  // variable. It stays null when all inserts succeed. After a failure the records inserted so far
  // are not taken back.
  base::Error result;
  records_->Range([&](const quarrogo::uuid::UUID&, const Collection& rec) {
    if (base::Error err = db->InsertCollectionStateItem(ctx, rec)) {
      result = quarrogo::ctxutil::RelevantErr(ctx, err);
      return false;
    }
    return true;
  });
  return result;
}

std::pair<Collection, base::Error> State::UpdatePhaseForCollection(
    const vcontext::Context& ctx, const quarrogo::uuid::UUID& uuid, const phase::Collection& to,
    std::vector<ignorechecker::ReasonType> reasons) {
  // rec is a copy, so the checks below can return without any effect on the store. The change
  // becomes visible when updateState stores it.
  auto [rec, found] = records_->Load(uuid);
  if (!found) return {Collection(), base::MakeError<NoStateForCollError>(uuid)};
  if (base::Error err = rec.Phase.CanTransitionTo(to)) {
    return {Collection(),
            invariantFailure(base::Sprintf("cannot update phase for collection UUID %s to %s: %v",
                                           uuid.String(), to.Text(), err.Message()))};
  }
  // This check and the next one together keep the rule that a record has skip reasons exactly when
  // it is "ignored". They run after the transition check, so a forbidden move is reported as such
  // even if the reasons are wrong too.
  if (to == phase::Ignored && reasons.empty()) {
    return {Collection(),
            invariantFailure(base::Sprintf(
                "cannot update phase for collection UUID %s to %s: skip reason is required",
                uuid.String(), to.Text()))};
  }
  if (to != phase::Ignored && !reasons.empty()) {
    return {Collection(), invariantFailure(base::Sprintf(
                              "cannot update phase for collection UUID %s to %s: the new phase "
                              "does not allow setting skip reasons",
                              uuid.String(), to.Text()))};
  }
  // Assigned for all phases: for any target but "ignored" the list is empty at this point, which
  // clears reasons the record may have had.
  rec.SkipReasons = std::move(reasons);
  rec.Phase = to;
  base::Error err = updateState(ctx, rec);
  // The changed record is returned along with the error, also when the database write failed. The
  // failures further up return an empty Collection instead.
  return {std::move(rec), std::move(err)};
}

std::pair<Collection, base::Error> State::HandleStartHashing(const vcontext::Context& ctx,
                                                             const quarrogo::uuid::UUID& uuid) {
  auto [rec, found] = records_->Load(uuid);
  if (!found) return {Collection(), base::MakeError<NoStateForCollError>(uuid)};
  if (base::Error err = rec.Phase.CanTransitionTo(phase::InitialHashing)) {
    return {Collection(), invariantFailure(base::Sprintf(
                              "cannot update phase for collection UUID %s to %s: %v", uuid.String(),
                              phase::InitialHashing.Text(), err.Message()))};
  }
  rec.Phase = phase::InitialHashing;
  // Phase and count change on the same copy and go out in one update, so the stored document does
  // not show the new phase with the old count. A count of 2 becomes 3 here.
  rec.HashingAttemptsCount++;
  base::Error err = updateState(ctx, rec);
  return {std::move(rec), std::move(err)};
}

std::pair<bool, base::Error> State::HandleCreateCollection(
    const vcontext::Context& ctx, const shared::ns::UUIDNamespace& ns,
    std::vector<ignorechecker::ReasonType> reasons) {
  // The UUID alone decides. A known collection is left as it is, even if ns has other names or
  // reasons are given, so repeating a create has no effect.
  if (records_->Load(ns.UUID).second) return {true, nullptr};
  Collection rec;
  // Has to read reasons before they are moved into the record two lines down.
  rec.Phase = reasons.empty() ? phase::NotStarted : phase::Ignored;
  rec.Namespace = ns;
  rec.SkipReasons = std::move(reasons);
  records_->Store(ns.UUID, rec);
  if (client_->IsNoop()) return {false, nullptr};
  // Inserts directly instead of going through updateState, whose update without upsert needs a
  // document that already exists.
  return {false, client_->AsDBClient()->InsertCollectionStateItem(ctx, rec)};
}

std::pair<bool, base::Error> State::HandleRenameCollection(const vcontext::Context& ctx,
                                                           const quarrogo::uuid::UUID& uuid,
                                                           const shared::ns::UUIDNamespace& to) {
  auto [rec, found] = records_->Load(uuid);
  if (!found) {
    return {false, invariantFailure(base::Sprintf(
                       "cannot rename a collection UUID %s which doesn't exist", uuid.String()))};
  }
  // Compares just the two names, so a repeated rename is neither stored nor written again.
  if (rec.Namespace.DB == to.DB && rec.Namespace.Coll == to.Coll) return {true, nullptr};
  // Replaces the whole namespace including its UUID, and updateState stores under the record's own
  // UUID. The caller must therefore pass the same UUID in to as in uuid, or the change would land
  // under another key.
  rec.Namespace = to;
  return {false, updateState(ctx, rec)};
}

std::pair<bool, base::Error> State::HandleShardCollection(
    const vcontext::Context& ctx, const quarrogo::uuid::UUID& uuid,
    const quarrogo::shardkeys::Pattern& pattern) {
  auto [rec, found] = records_->Load(uuid);
  if (!found) return {false, base::MakeError<NoStateForCollError>(uuid)};
  rec.ShardKey = quarrogo::option::Some(pattern);
  // Attempts are counted per shard key: a record with 3 attempts goes back to 0, and the next
  // HandleStartHashing makes it 1. The phase is not touched.
  rec.HashingAttemptsCount = 0;
  // True means that the record was found, not that the write succeeded, so callers have to look at
  // the error as well. In HandleRenameCollection true means that nothing had to change.
  return {true, updateState(ctx, rec)};
}

// The key is taken as given and not compared with the UUID inside rec, so a test can set up states
// that the other operations would refuse.
void State::StoreForUseInTestingOnly(const quarrogo::uuid::UUID& uuid, Collection rec) {
  records_->Store(uuid, std::move(rec));
}

}  // namespace verifier::auditor::collectionstate
