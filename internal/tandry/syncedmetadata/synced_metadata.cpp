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

void SyncedMetadata::CallWithReadData(const Reader& reader) const NO_THREAD_SAFETY_ANALYSIS {
  constexpr const char* kOp = "SyncedMetadata::CallWithReadData";
  ForbidReentry(kOp);
  auto guard = quarrogo::quarroext::ForbidRecursionAtTestRuntime(kOp);
  rw_.lock_shared();
  struct Unlock {
    internal::WriterPreferringRWLock& rw;
    ~Unlock() { rw.unlock_shared(); }
  } unlock{rw_};
  CallbackScope scope(kOp);
  reader(resumeData_.get(), globalState_.get());
}

void SyncedMetadata::CallWithWriteData(const Mutator& mutator) NO_THREAD_SAFETY_ANALYSIS {
  constexpr const char* kOp = "SyncedMetadata::CallWithWriteData";
  ForbidReentry(kOp);
  auto guard = quarrogo::quarroext::ForbidRecursionAtTestRuntime(kOp);
  rw_.lock();
  struct Unlock {
    internal::WriterPreferringRWLock& rw;
    ~Unlock() { rw.unlock(); }
  } unlock{rw_};
  CallbackScope scope(kOp);
  mutator(resumeData_.get(), globalState_.get());
}

LabeledError SyncedMetadata::CallWithWriteDataAndPersist(
    const tdcontext::C& ctx, WriteMask mask, const DstClient& dst, const retry::Retryer<>& retryer,
    const PersistMutator& mutator,
    const std::vector<const PersistedData*>& persisted) NO_THREAD_SAFETY_ANALYSIS {
  constexpr const char* kOp = "SyncedMetadata::CallWithWriteDataAndPersist";
  ForbidReentry(kOp);
  auto guard = quarrogo::quarroext::ForbidRecursionAtTestRuntime(kOp);
  rw_.lock();
  bool locked = true;
  auto release = [&]() NO_THREAD_SAFETY_ANALYSIS {
    if (locked) rw_.unlock();
    locked = false;
  };
  struct Release {
    decltype(release)& fn;
    ~Release() { fn(); }
  } release_on_return{release};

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
       "Cannot specify write mask UpdateResumeStreamInfo inside CallWithWriteDataAndPersist with "
       "uninitialized resumed data field."},
  };
  for (const auto& n : needs_resume_data) {
    if ((mask & n.bit) && !resumeData_) {
      invariant::Assert(&ctx, false, "%s", n.message);
      return InvariantError(n.message);
    }
  }
  if ((mask & kAllBits) == 0) {
    const std::string message =
        base::Sprintf("Received invalid writemask %d when calling SyncedMetadata.persist()", mask);
    invariant::Assert(&ctx, false, "%s", message);
    return InvariantError(message);
  }
  const resumedata::State old_state = resumeData_ ? resumeData_->CurrentState : "";
  const std::string old_phase = resumeData_ ? resumeData_->SyncPhase.String() : "";

  // The mutator works on copies, so that a failure leaves the live documents as they were.
  std::optional<ResumeData> rd_copy;
  std::optional<GlobalState> gs_copy;
  if (resumeData_) rd_copy.emplace(*resumeData_);
  if (globalState_) gs_copy.emplace(*globalState_);
  LabeledError err;
  {
    CallbackScope scope(kOp);
    err = mutator(ctx, rd_copy ? &*rd_copy : nullptr, gs_copy ? &*gs_copy : nullptr);
  }
  if (err) return err;

  if (mask & UpdateStateField) {
    ctx.GetLogger().Debug().Msg(base::Sprintf("Persisting state change from %#q to %#q.", old_state,
                                              rd_copy->CurrentState));
  }
  if (mask & UpdatePhaseField) {
    ctx.GetLogger().Debug().Msg(base::Sprintf("Persisting phase change from %#q to %#q.", old_phase,
                                              rd_copy->SyncPhase.String()));
  }

  // One BSON round trip per document written, while the lock still holds it still.
  std::shared_ptr<const ResumeData> rd_clone;
  std::shared_ptr<const GlobalState> gs_clone;
  if ((mask & kResumeDataBits) && rd_copy) {
    base::Result<ResumeData> c = quarrogo::clone::ByBsonMarshaller(*rd_copy);
    invariant::AssertNoError(&ctx, c ? base::Error() : c.error(),
                             "Failed to ByBsonMarshaller resumeData");
    if (!c) return InvariantError("Failed to ByBsonMarshaller resumeData");
    rd_clone = std::make_shared<const ResumeData>(std::move(*c));
  }
  if ((mask & kGlobalStateBits) && gs_copy) {
    base::Result<GlobalState> c = quarrogo::clone::ByBsonMarshaller(*gs_copy);
    invariant::AssertNoError(&ctx, c ? base::Error() : c.error(),
                             "Failed to ByBsonMarshaller globalState");
    if (!c) return InvariantError("Failed to ByBsonMarshaller globalState");
    gs_clone = std::make_shared<const GlobalState>(std::move(*c));
  }
  // Published in place: whoever holds the live objects sees the change.
  if (rd_copy) *resumeData_ = std::move(*rd_copy);
  if (gs_copy) *globalState_ = std::move(*gs_copy);

  const uint64_t ticket = nextTicket_++;
  release();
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
                                     const retry::Settings& settings,
                                     const DstClient& dst) NO_THREAD_SAFETY_ANALYSIS {
  ForbidReentry("SyncedMetadata::Restore");
  auto [docs, err] = LoadMetadata(ctx, tandry_id, settings, dst);
  if (err) return err;
  rw_.lock();
  resumeData_ = std::move(docs.first);
  if (globalState_) {
    globalState_->AssignGlobalState(*docs.second);
  } else {
    globalState_ = std::move(docs.second);
  }
  rw_.unlock();
  return nullptr;
}

LabeledError SyncedMetadata::RestoreGlobalState(const tdcontext::C& ctx,
                                                const std::string& tandry_id,
                                                const retry::Settings& settings,
                                                const DstClient& dst) NO_THREAD_SAFETY_ANALYSIS {
  ForbidReentry("SyncedMetadata::RestoreGlobalState");
  auto [docs, err] = LoadMetadata(ctx, tandry_id, settings, dst);
  if (err) return err;
  rw_.lock();
  if (globalState_) {
    globalState_->AssignGlobalState(*docs.second);
  } else {
    globalState_ = std::move(docs.second);
  }
  rw_.unlock();
  return nullptr;
}

void SyncedMetadata::ReplaceResumedata(std::shared_ptr<ResumeData> rd) NO_THREAD_SAFETY_ANALYSIS {
  ForbidReentry("SyncedMetadata::ReplaceResumedata");
  rw_.lock();
  resumeData_ = std::move(rd);
  rw_.unlock();
}

void SyncedMetadata::ReplaceGlobalState(std::shared_ptr<GlobalState> gs) NO_THREAD_SAFETY_ANALYSIS {
  ForbidReentry("SyncedMetadata::ReplaceGlobalState");
  rw_.lock();
  globalState_ = std::move(gs);
  rw_.unlock();
}

bool SyncedMetadata::IsCoordinator() const NO_THREAD_SAFETY_ANALYSIS {
  ForbidReentry("SyncedMetadata::IsCoordinator");
  rw_.lock_shared();
  const bool is = resumeData_->TandryID == globalState_->Coordinator;
  rw_.unlock_shared();
  return is;
}

std::string SyncedMetadata::GetCoordinator() const NO_THREAD_SAFETY_ANALYSIS {
  ForbidReentry("SyncedMetadata::GetCoordinator");
  rw_.lock_shared();
  std::string c = globalState_->Coordinator;
  rw_.unlock_shared();
  return c;
}

std::string SyncedMetadata::GetVerificationMode() const NO_THREAD_SAFETY_ANALYSIS {
  ForbidReentry("SyncedMetadata::GetVerificationMode");
  rw_.lock_shared();
  std::string m = globalState_->VerificationMode;
  rw_.unlock_shared();
  return m;
}

}  // namespace tandry::syncedmetadata
