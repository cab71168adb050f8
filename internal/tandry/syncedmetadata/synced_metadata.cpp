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
  const internal::ReadPin<View> pin(current_);
  CallbackScope scope(kOp);
  reader(pin.get()->rd.get(), pin.get()->gs.get());
}

const SyncedMetadata::View& SyncedMetadata::liveView() const {
  // Only a writer holding mu_ changes current_.
  return *current_.load(std::memory_order_relaxed);
}

SyncedMetadata::Change SyncedMetadata::copyLive() const {
  const View& live = liveView();
  Change c;
  if (live.rd) {
    c.rd = std::make_shared<ResumeData>(*live.rd);
    c.rd_into_live = true;
  }
  if (live.gs) {
    c.gs = std::make_shared<GlobalState>(*live.gs);
    c.gs_into_live = true;
  }
  return c;
}

// Readers see either the old view or the new one, whole. The new documents are published first in
// an unread view; once no reader is left on the old view, its documents are replaced or, for the
// copies of live documents, overwritten in place (readers are on the copies meanwhile), and it is
// published again, so the live objects are what readers see between changes. A view of copies
// alone is retired rather than waited for: the next change waits for its readers, long gone by
// then, and frees it, so a change waits once for readers rather than twice. A view that shares a
// document with the live one is unread again when this returns, because the next change may
// overwrite that document.
void SyncedMetadata::install(Change change) {
  View* live = &views_[current_.load(std::memory_order_relaxed) - views_];
  View* unread = nullptr;
  for (View& v : views_) {
    if (&v != live && &v != retired_) {
      unread = &v;
      break;
    }
  }
  unread->rd = change.rd;
  unread->gs = change.gs;
  current_.store(unread, std::memory_order_seq_cst);
  internal::WaitUntilUnread(live);
  if (!change.rd_into_live && !change.gs_into_live) {
    // The new view stays; the old one lets its documents go.
    live->rd.reset();
    live->gs.reset();
    return;
  }
  if (change.rd_into_live) {
    *live->rd = *change.rd;
  } else {
    live->rd = change.rd;
  }
  if (change.gs_into_live) {
    *live->gs = *change.gs;
  } else {
    live->gs = change.gs;
  }
  current_.store(live, std::memory_order_seq_cst);
  if (retired_ != nullptr) {
    internal::WaitUntilUnread(retired_);
    retired_->rd.reset();
    retired_->gs.reset();
    retired_ = nullptr;
  }
  const bool only_copies =
      (!change.rd || change.rd_into_live) && (!change.gs || change.gs_into_live);
  if (only_copies) {
    retired_ = unread;
    return;
  }
  internal::WaitUntilUnread(unread);
  unread->rd.reset();
  unread->gs.reset();
}

void SyncedMetadata::CallWithWriteData(const Mutator& mutator) {
  constexpr const char* kOp = "SyncedMetadata::CallWithWriteData";
  ForbidReentry(kOp);
  auto guard = quarrogo::quarroext::ForbidRecursionAtTestRuntime(kOp);
  base::MutexLock lock(mu_);
  Change change = copyLive();
  {
    CallbackScope scope(kOp);
    mutator(change.rd.get(), change.gs.get());
  }
  install(std::move(change));
}

LabeledError SyncedMetadata::CallWithWriteDataAndPersist(
    const tdcontext::C& ctx, WriteMask mask, const DstClient& dst, const retry::Retryer<>& retryer,
    const PersistMutator& mutator, const std::vector<const PersistedData*>& persisted) {
  constexpr const char* kOp = "SyncedMetadata::CallWithWriteDataAndPersist";
  ForbidReentry(kOp);
  auto guard = quarrogo::quarroext::ForbidRecursionAtTestRuntime(kOp);
  std::shared_ptr<const ResumeData> rd_clone;
  std::shared_ptr<const GlobalState> gs_clone;
  uint64_t ticket = 0;
  {
    base::MutexLock lock(mu_);
    const View& live = liveView();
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
      if ((mask & n.bit) && !live.rd) {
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
    const resumedata::State old_state = live.rd ? live.rd->CurrentState : "";
    const std::string old_phase = live.rd ? live.rd->SyncPhase.String() : "";

    // The mutator works on copies, so that a failure leaves the live documents as they were.
    Change change = copyLive();
    LabeledError err;
    {
      CallbackScope scope(kOp);
      err = mutator(ctx, change.rd.get(), change.gs.get());
    }
    if (err) return err;

    if (mask & UpdateStateField) {
      ctx.GetLogger().Debug().Msg(base::Sprintf("Persisting state change from %#q to %#q.",
                                                old_state, change.rd->CurrentState));
    }
    if (mask & UpdatePhaseField) {
      ctx.GetLogger().Debug().Msg(base::Sprintf("Persisting phase change from %#q to %#q.",
                                                old_phase, change.rd->SyncPhase.String()));
    }

    // One BSON round trip per document written, while the lock still holds it still.
    if ((mask & kResumeDataBits) && change.rd) {
      base::Result<ResumeData> c = quarrogo::clone::ByBsonMarshaller(*change.rd);
      invariant::AssertNoError(&ctx, c ? base::Error() : c.error(),
                               "Failed to ByBsonMarshaller resumeData");
      if (!c) return InvariantError("Failed to ByBsonMarshaller resumeData");
      rd_clone = std::make_shared<const ResumeData>(std::move(*c));
    }
    if ((mask & kGlobalStateBits) && change.gs) {
      base::Result<GlobalState> c = quarrogo::clone::ByBsonMarshaller(*change.gs);
      invariant::AssertNoError(&ctx, c ? base::Error() : c.error(),
                               "Failed to ByBsonMarshaller globalState");
      if (!c) return InvariantError("Failed to ByBsonMarshaller globalState");
      gs_clone = std::make_shared<const GlobalState>(std::move(*c));
    }
    // Into the live objects: whoever holds them sees the change.
    install(std::move(change));
    ticket = nextTicket_++;
  }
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
  std::string list;
  for (const auto& [text, w] : writes) list += (list.empty() ? "" : ", ") + text;
  list = "[" + list + "]";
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
  Change change;
  change.rd = std::move(docs.first);
  if (const View& live = liveView(); live.gs) {
    change.gs = std::make_shared<GlobalState>(*live.gs);
    change.gs->AssignGlobalState(*docs.second);
    change.gs_into_live = true;
  } else {
    change.gs = std::move(docs.second);
  }
  install(std::move(change));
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
  const View& live = liveView();
  Change change;
  change.rd = live.rd;
  if (live.gs) {
    change.gs = std::make_shared<GlobalState>(*live.gs);
    change.gs->AssignGlobalState(*docs.second);
    change.gs_into_live = true;
  } else {
    change.gs = std::move(docs.second);
  }
  install(std::move(change));
  return nullptr;
}

void SyncedMetadata::ReplaceResumedata(std::shared_ptr<ResumeData> rd) {
  ForbidReentry("SyncedMetadata::ReplaceResumedata");
  base::MutexLock lock(mu_);
  Change change;
  change.rd = std::move(rd);
  change.gs = liveView().gs;
  install(std::move(change));
}

void SyncedMetadata::ReplaceGlobalState(std::shared_ptr<GlobalState> gs) {
  ForbidReentry("SyncedMetadata::ReplaceGlobalState");
  base::MutexLock lock(mu_);
  Change change;
  change.rd = liveView().rd;
  change.gs = std::move(gs);
  install(std::move(change));
}

bool SyncedMetadata::IsCoordinator() const {
  ForbidReentry("SyncedMetadata::IsCoordinator");
  const internal::ReadPin<View> pin(current_);
  return pin.get()->rd->TandryID == pin.get()->gs->Coordinator;
}

std::string SyncedMetadata::GetCoordinator() const {
  ForbidReentry("SyncedMetadata::GetCoordinator");
  const internal::ReadPin<View> pin(current_);
  return pin.get()->gs->Coordinator;
}

std::string SyncedMetadata::GetVerificationMode() const {
  ForbidReentry("SyncedMetadata::GetVerificationMode");
  const internal::ReadPin<View> pin(current_);
  return pin.get()->gs->VerificationMode;
}

}  // namespace tandry::syncedmetadata
