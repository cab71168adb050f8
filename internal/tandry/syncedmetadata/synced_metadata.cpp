#include "internal/tandry/syncedmetadata/synced_metadata.h"

#include <array>
#include <utility>

#include "base/format.h"
#include "base/panic.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/util/dbtypes/session.h"
#include "quarro-go/clienttype/client_type.h"
#include "quarro-go/clone/by_bson_marshaller.h"
#include "quarro-go/quarroext/recursion_guard.h"
#include "shared/labelederror/builder.h"
#include "shared/labelederror/label.h"

namespace tandry::syncedmetadata {
namespace le = shared::labelederror;

namespace {

constexpr WriteMask kAllBits = InsertResumeData | UpdateResumeData | InsertGlobalState |
                               UpdateGlobalState | UpdatePhaseField | UpdateStateField |
                               UpdateResumeStreamInfo;
// The state field is written before the phase field.
constexpr std::array<WriteMask, 7> kWriteOrder = {
    InsertResumeData, UpdateResumeData, InsertGlobalState,     UpdateGlobalState,
    UpdateStateField, UpdatePhaseField, UpdateResumeStreamInfo};
constexpr WriteMask kResumeDataBits = InsertResumeData | UpdateResumeData | UpdatePhaseField |
                                      UpdateStateField | UpdateResumeStreamInfo;
constexpr WriteMask kGlobalStateBits = InsertGlobalState | UpdateGlobalState;

// Set while one of this thread's holder callbacks runs: any call into a holder from there would
// wait on a lock its own caller holds.
thread_local const char* t_callback_of = nullptr;

class CallbackScope {
 public:
  explicit CallbackScope(const char* op) : previous_(t_callback_of) { t_callback_of = op; }
  ~CallbackScope() { t_callback_of = previous_; }

 private:
  const char* previous_;
};

void ForbidReentry(const char* op) {
  if (t_callback_of != nullptr) base::Panic(base::Sprintf("function: %s cannot call itself", op));
}

LabeledError InvariantError(const std::string& message) {
  return le::NewBuilder(message).WithLabels(le::kInvariantError, le::kNonTransientError).Build();
}

// The BSON round-trip copy of a document a persisting call writes ("Failed to ByBsonMarshaller
// resumeData" or "... globalState" where it cannot be made).
template <class T>
LabeledError CloneForWrite(const tdcontext::C& ctx, const T& doc, const char* what,
                           std::shared_ptr<const T>& out) {
  base::Result<T> c = quarrogo::clone::ByBsonMarshaller(doc);
  invariant::AssertNoError(&ctx, c ? base::Error() : c.error(), "Failed to ByBsonMarshaller %s",
                           what);
  if (!c) return InvariantError(base::Sprintf("Failed to ByBsonMarshaller %s", what));
  out = std::make_shared<const T>(std::move(*c));
  return nullptr;
}

}  // namespace

std::string String(WriteMask mask) {
  switch (mask) {
    case InsertResumeData:
      return "Insert ResumeData";
    case UpdateResumeData:
      return "Update ResumeData";
    case InsertGlobalState:
      return "Insert GlobalState";
    case UpdateGlobalState:
      return "Update GlobalState";
    case UpdatePhaseField:
      return "Update Phase Value";
    case UpdateStateField:
      return "Update State Field";
    case UpdateResumeStreamInfo:
      return "Update Resume Stream Info";
    default:
      return base::Sprintf("Unknown writeMask %d", mask);
  }
}

void SyncedMetadata::CallWithReadData(const Reader& reader) const {
  constexpr const char* kOp = "SyncedMetadata::CallWithReadData";
  ForbidReentry(kOp);
  auto guard = quarrogo::quarroext::ForbidRecursionAtTestRuntime(kOp);
  // No lock and no shared count: the pin writes only this thread's slot.
  const base::ReadPin<View> pin(current_);
  CallbackScope scope(kOp);
  reader(pin.get()->rd.get(), pin.get()->gs.get());
}

// A change runs in two steps. Under the write lock its mutator works on copies of the newest
// documents, and the copies are published: from then on readers see them and later mutators start
// from them. Then, under the write-back lock and without the write lock, the newest documents are
// written into the live objects once no reader is left on those (readers are on the copies
// meanwhile), and the live objects are published again, so they keep their identity and are what
// readers see between changes. A reader the kernel preempted on the live objects holds up only the
// write-back, never a mutator. The copies are freed once their readers are gone.

SyncedMetadata::~SyncedMetadata() {
  // No reader or writer is left, by the caller's contract.
  const View* current = current_.load(std::memory_order_relaxed);
  if (current != &live_) delete current;
  base::MutexLock lock(retireMu_);
  for (const View* v : retired_) delete v;
}

SyncedMetadata::View SyncedMetadata::copyNewest() const {
  const base::ReadPin<View> pin(current_);
  View copies;
  if (pin.get()->rd) copies.rd = std::make_shared<ResumeData>(*pin.get()->rd);
  if (pin.get()->gs) copies.gs = std::make_shared<GlobalState>(*pin.get()->gs);
  return copies;
}

uint64_t SyncedMetadata::publish(View* copies) {
  // Numbered before it is published: once it is, a write-back may free it at any time.
  const uint64_t change = copies->change = ++lastChange_;
  const View* previous = current_.exchange(copies, std::memory_order_seq_cst);
  if (previous != &live_) retire(previous);
  return change;
}

void SyncedMetadata::retire(const View* v) {
  base::MutexLock lock(retireMu_);
  retired_.push_back(v);
}

void SyncedMetadata::freeRetired() {
  std::vector<const View*> views;
  {
    base::MutexLock lock(retireMu_);
    views.swap(retired_);
  }
  for (const View* v : views) {
    base::WaitUntilUnread(v);
    delete v;
  }
}

void SyncedMetadata::writeBack(uint64_t change) {
  base::MutexLock lock(backMu_);
  if (liveChange_ < change) {
    // The live objects are not published: the copies of this change, or of a later one, are.
    const View* newest = nullptr;
    {
      const base::ReadPin<View> pin(current_);
      newest = pin.get();
      base::WaitUntilUnread(&live_);
      if (newest->rd) *live_.rd = *newest->rd;
      if (newest->gs) *live_.gs = *newest->gs;
      liveChange_ = newest->change;
    }
    // A later change may have published its copies meanwhile; they stay, and its own write-back
    // follows.
    const View* expected = newest;
    if (current_.compare_exchange_strong(expected, &live_, std::memory_order_seq_cst)) {
      retire(newest);
    }
  }
  freeRetired();
}

SyncedMetadata::Change SyncedMetadata::newest() const {
  // Neither lock can be taken by anyone else, so current_ stays and nothing is freed.
  const View* current = current_.load(std::memory_order_relaxed);
  Change c;
  c.rd = current->rd;
  c.gs = current->gs;
  if (current != &live_) {
    c.rd_into_live = c.rd != nullptr;
    c.gs_into_live = c.gs != nullptr;
  }
  return c;
}

void SyncedMetadata::installNow(Change change) {
  // Readers see the outcome while the live objects change.
  auto* outcome = new View{change.rd, change.gs, 0};
  const uint64_t number = publish(outcome);
  base::WaitUntilUnread(&live_);
  if (change.rd_into_live) {
    *live_.rd = *change.rd;
  } else {
    live_.rd = change.rd;
  }
  if (change.gs_into_live) {
    *live_.gs = *change.gs;
  } else {
    live_.gs = change.gs;
  }
  liveChange_ = number;
  current_.store(&live_, std::memory_order_seq_cst);
  // The outcome may share a document with live_, which later write-backs overwrite: it is unread
  // before this returns.
  retire(outcome);
  freeRetired();
}

void SyncedMetadata::CallWithWriteData(const Mutator& mutator) {
  constexpr const char* kOp = "SyncedMetadata::CallWithWriteData";
  ForbidReentry(kOp);
  auto guard = quarrogo::quarroext::ForbidRecursionAtTestRuntime(kOp);
  uint64_t change = 0;
  {
    base::MutexLock lock(mu_);
    auto copies = std::make_unique<View>(copyNewest());
    {
      CallbackScope scope(kOp);
      mutator(copies->rd.get(), copies->gs.get());
    }
    change = publish(copies.release());
  }
  writeBack(change);
}

LabeledError SyncedMetadata::CallWithWriteDataAndPersist(
    const tdcontext::C& ctx, WriteMask mask, const DstClient& dst, const retry::Retryer<>& retryer,
    const PersistMutator& mutator, const std::vector<const PersistedData*>& persisted) {
  constexpr const char* kOp = "SyncedMetadata::CallWithWriteDataAndPersist";
  ForbidReentry(kOp);
  auto guard = quarrogo::quarroext::ForbidRecursionAtTestRuntime(kOp);
  std::shared_ptr<const ResumeData> rd_clone;
  std::shared_ptr<const GlobalState> gs_clone;
  uint64_t change = 0;
  uint64_t ticket = 0;
  {
    base::MutexLock lock(mu_);
    // The mutator works on copies, so that a failure leaves the documents as they were.
    auto copies = std::make_unique<View>(copyNewest());
    const struct {
      WriteMask bit;
      const char* message;
    } needs_resume_data[] = {
        {UpdateStateField,
         "Cannot specify write mask UpdateStateField inside CallWithWriteDataAndPersist with "
         "uninitialized resumed data field"},
        {UpdatePhaseField,
         "Cannot specify write mask UpdatePhaseField inside CallWithWriteDataAndPersist with "
         "uninitialized resumed data field"},
        {UpdateResumeStreamInfo,
         "Cannot specify write mask UpdateResumeStreamInfo inside CallWithWriteDataAndPersist "
         "with uninitialized resumed data field."},
    };
    for (const auto& n : needs_resume_data) {
      if ((mask & n.bit) && !copies->rd) {
        invariant::Assert(&ctx, false, "%s", n.message);
        return InvariantError(n.message);
      }
    }
    if ((mask & kAllBits) == 0) {
      const std::string message = base::Sprintf(
          "Received invalid writemask %d when calling SyncedMetadata.persist()", mask);
      invariant::Assert(&ctx, false, "%s", message);
      return InvariantError(message);
    }
    const resumedata::State old_state = copies->rd ? copies->rd->CurrentState : "";
    const std::string old_phase = copies->rd ? copies->rd->SyncPhase.String() : "";

    LabeledError err;
    {
      CallbackScope scope(kOp);
      err = mutator(ctx, copies->rd.get(), copies->gs.get());
    }
    if (err) return err;

    if (mask & UpdateStateField) {
      ctx.GetLogger().Debug().Msg(base::Sprintf("Persisting state change from %#q to %#q.",
                                                old_state, copies->rd->CurrentState));
    }
    if (mask & UpdatePhaseField) {
      ctx.GetLogger().Debug().Msg(base::Sprintf("Persisting phase change from %#q to %#q.",
                                                old_phase, copies->rd->SyncPhase.String()));
    }

    // One BSON round trip per document written, while the lock still holds it still.
    if ((mask & kResumeDataBits) && copies->rd) {
      if (LabeledError err = CloneForWrite(ctx, *copies->rd, "resumeData", rd_clone)) return err;
    }
    if ((mask & kGlobalStateBits) && copies->gs) {
      if (LabeledError err = CloneForWrite(ctx, *copies->gs, "globalState", gs_clone)) return err;
    }
    change = publish(copies.release());
    ticket = nextTicket_++;
  }
  // Into the live objects before the write: whoever holds them sees the change.
  writeBack(change);
  return persist(ctx, dst, mask, rd_clone, gs_clone, persisted, retryer, ticket);
}

bool SyncedMetadata::waitTurn(const tdcontext::C& ctx, uint64_t ticket) {
  base::MutexLock lock(turnMu_);
  if (!base::WaitCondition(turnCv_, lock, ctx,
                           [&]() NO_THREAD_SAFETY_ANALYSIS { return serving_ == ticket; })) {
    return true;
  }
  // Given up: the turn passes over this ticket when it comes.
  abandoned_.insert(ticket);
  while (abandoned_.erase(serving_) > 0) ++serving_;
  turnCv_.notify_all();
  return false;
}

void SyncedMetadata::finishTurn() {
  base::MutexLock lock(turnMu_);
  ++serving_;
  while (abandoned_.erase(serving_) > 0) ++serving_;
  turnCv_.notify_all();
}

LabeledError SyncedMetadata::persist(const tdcontext::C& ctx, const DstClient& dst, WriteMask mask,
                                     const std::shared_ptr<const ResumeData>& rd,
                                     const std::shared_ptr<const GlobalState>& gs,
                                     const std::vector<const PersistedData*>& persisted,
                                     const retry::Retryer<>& retryer, uint64_t ticket) {
  using Write = std::function<LabeledError(const tdcontext::C&, bool in_txn)>;
  std::vector<std::pair<std::string, Write>> writes;
  for (WriteMask bit : kWriteOrder) {
    if (!(mask & bit)) continue;
    Write w;
    switch (bit) {
      case InsertResumeData:
      case UpdateResumeData:
        w = [&](const tdcontext::C& c, bool t) { return rd->Persist(c, dst, retryer, t); };
        break;
      case InsertGlobalState:
        w = [&](const tdcontext::C& c, bool t) { return gs->Insert(c, dst, retryer, t); };
        break;
      case UpdateGlobalState:
        w = [&](const tdcontext::C& c, bool t) { return gs->Persist(c, dst, retryer, t); };
        break;
      case UpdateStateField:
        w = [&](const tdcontext::C& c, bool t) {
          return rd->PersistStateUpdate(c, dst, retryer, t);
        };
        break;
      case UpdatePhaseField:
        w = [&](const tdcontext::C& c, bool t) {
          return rd->PersistPhaseUpdate(c, dst, retryer, t);
        };
        break;
      case UpdateResumeStreamInfo:
        w = [&](const tdcontext::C& c, bool t) {
          return rd->PersistResumeStreamInfo(c, dst, retryer, t);
        };
        break;
    }
    writes.emplace_back(String(bit), std::move(w));
  }
  // The descriptions as a list, each quoted: [`Update State` `Update Phase`].
  std::vector<std::string> list;
  for (const auto& [text, w] : writes) list.push_back(text);
  ctx.GetLogger().Debug().Msg(
      base::Sprintf("Persisting synced metadata with the following operations: %#q.", list));

  if (!waitTurn(ctx, ticket)) return le::NewFromError(ctx.Err());
  struct Finish {
    SyncedMetadata* self;
    ~Finish() { self->finishTurn(); }
  } finish{this};

  if (writes.size() == 1 && persisted.empty()) {
    ctx.GetLogger().Debug().Msg(base::Sprintf(
        "Persisting synced metadata. Performing the operation: %#q.", writes[0].first));
    return writes[0].second(ctx, false);
  }

  auto [session, start_err] = dst->StartSession("persistSyncedMetadata");
  if (start_err) return start_err;
  LabeledError err =
      retryer.WithClientTypeLogField(quarrogo::clienttype::Destination)
          .RunForTransientErrorsOnly(
              ctx,
              base::Sprintf("Persisting synced metadata in a transaction. Will perform the "
                            "following operations: %#q",
                            list),
              [&](const tdcontext::C& c, retry::State&) -> LabeledError {
                auto [v, txn_err] = session->WithTransaction(
                    c, [&](const tdcontext::C& tctx) -> quarro::TransactionResult {
                      for (const auto& [text, w] : writes) {
                        if (LabeledError e = w(tctx, true)) return {std::any(), e.ToError()};
                      }
                      for (const PersistedData* p : persisted) {
                        if (LabeledError e = p->Persist(tctx, dst))
                          return {std::any(), e.ToError()};
                      }
                      return {std::any(), nullptr};
                    });
                return txn_err;
              });
  session->EndSession(ctx);
  return err;
}

std::pair<std::pair<std::shared_ptr<ResumeData>, std::shared_ptr<GlobalState>>, LabeledError>
LoadMetadata(const tdcontext::C& ctx, const std::string& tandry_id, const retry::Settings& settings,
             const DstClient& dst) {
  auto [stored_gs, gs_err] = globalstate::GetPersistedGlobalState(ctx, settings, dst);
  if (gs_err) return {{nullptr, nullptr}, gs_err};
  auto gs = std::make_shared<GlobalState>(stored_gs ? std::move(*stored_gs) : globalstate::New({}));
  ResumeData def = resumedata::NewResumeData(
      tandry_id, static_cast<int>(ctx.HiddenFlags()->NumCRUDChangeStreams.Load()));
  if (!dst) return {{std::make_shared<ResumeData>(std::move(def)), gs}, nullptr};
  auto [rd, rd_err] =
      resumedata::GetResumeDataByTandryID(ctx, settings, dst, tandry_id, base::Duration{}, def);
  if (rd_err) return {{nullptr, nullptr}, rd_err};
  return {{std::make_shared<ResumeData>(std::move(*rd)), gs}, nullptr};
}

LabeledError SyncedMetadata::Restore(const tdcontext::C& ctx, const std::string& tandry_id,
                                     const retry::Settings& settings, const DstClient& dst) {
  ForbidReentry("SyncedMetadata::Restore");
  auto [docs, err] = LoadMetadata(ctx, tandry_id, settings, dst);
  if (err) return err;
  base::MutexLock lock(mu_);
  base::MutexLock back(backMu_);
  Change change = newest();
  change.rd = std::move(docs.first);
  change.rd_into_live = false;
  if (change.gs) {
    auto gs = std::make_shared<GlobalState>(*change.gs);
    gs->AssignGlobalState(*docs.second);
    change.gs = std::move(gs);
    change.gs_into_live = true;
  } else {
    change.gs = std::move(docs.second);
  }
  installNow(std::move(change));
  return nullptr;
}

LabeledError SyncedMetadata::RestoreGlobalState(const tdcontext::C& ctx,
                                                const std::string& tandry_id,
                                                const retry::Settings& settings,
                                                const DstClient& dst) {
  ForbidReentry("SyncedMetadata::RestoreGlobalState");
  auto [docs, err] = LoadMetadata(ctx, tandry_id, settings, dst);
  if (err) return err;
  base::MutexLock lock(mu_);
  base::MutexLock back(backMu_);
  Change change = newest();
  if (change.gs) {
    auto gs = std::make_shared<GlobalState>(*change.gs);
    gs->AssignGlobalState(*docs.second);
    change.gs = std::move(gs);
    change.gs_into_live = true;
  } else {
    change.gs = std::move(docs.second);
  }
  installNow(std::move(change));
  return nullptr;
}

void SyncedMetadata::ReplaceResumedata(std::shared_ptr<ResumeData> rd) {
  ForbidReentry("SyncedMetadata::ReplaceResumedata");
  base::MutexLock lock(mu_);
  base::MutexLock back(backMu_);
  Change change = newest();
  change.rd = std::move(rd);
  change.rd_into_live = false;
  installNow(std::move(change));
}

void SyncedMetadata::ReplaceGlobalState(std::shared_ptr<GlobalState> gs) {
  ForbidReentry("SyncedMetadata::ReplaceGlobalState");
  base::MutexLock lock(mu_);
  base::MutexLock back(backMu_);
  Change change = newest();
  change.gs = std::move(gs);
  change.gs_into_live = false;
  installNow(std::move(change));
}

bool SyncedMetadata::IsCoordinator() const {
  ForbidReentry("SyncedMetadata::IsCoordinator");
  const base::ReadPin<View> pin(current_);
  return pin.get()->rd->TandryID == pin.get()->gs->Coordinator;
}

std::string SyncedMetadata::GetCoordinator() const {
  ForbidReentry("SyncedMetadata::GetCoordinator");
  const base::ReadPin<View> pin(current_);
  return pin.get()->gs->Coordinator;
}

std::string SyncedMetadata::GetVerificationMode() const {
  ForbidReentry("SyncedMetadata::GetVerificationMode");
  const base::ReadPin<View> pin(current_);
  return pin.get()->gs->VerificationMode;
}

}  // namespace tandry::syncedmetadata
