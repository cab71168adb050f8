// SyncedMetadata: the one in-memory holder of this instance's resume document and the sync's
// global state. Components read them through CallWithReadData and change them through
// CallWithWriteData or, when the change must reach the destination, CallWithWriteDataAndPersist
// with a WriteMask naming the documents or fields to write.
//
//   LabeledError err = holder.CallWithWriteDataAndPersist(
//       ctx, UpdateStateField, dst, retryer,
//       [&](const tdcontext::C& c, ResumeData* rd, GlobalState*) -> LabeledError {
//         rd->TransitionState(&c, resumedata::StatePaused);
//         return nullptr;
//       });
//
// Every operation may be called from any thread. Readers never wait: not for a database write,
// nor for a change in memory. A change is made on private copies under the write lock; the copies
// are published for readers, and once no reader still reads the live documents they are written
// into them (so the live objects keep their identity) and published again. A persisting call then
// clones what it writes and writes after letting the lock go; the writes of successive calls reach
// the destination in the order their mutators ran. A callback must not call into the holder: that
// stops the process (a writer's callback would otherwise wait forever on the lock its caller holds,
// and a reader's would wait for its own read to end).

#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/resumedata/resume_data.h"
#include "internal/tandry/retry/retry.h"
#include "internal/tandry/syncedmetadata/reader_slots.h"
#include "internal/tandry/tdcontext/context.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::syncedmetadata {

using globalstate::GlobalState;
using resumedata::ResumeData;
using shared::labelederror::LabeledError;
using DstClient = std::shared_ptr<const util::dbtypes::DestinationClient>;

// Which writes follow a change; bits combine.
using WriteMask = int64_t;
inline constexpr WriteMask InsertResumeData = 1;         // replace with upsert of the resume doc
inline constexpr WriteMask UpdateResumeData = 2;         // the same write
inline constexpr WriteMask InsertGlobalState = 4;        // insert of the global state
inline constexpr WriteMask UpdateGlobalState = 8;        // replace with upsert of the global state
inline constexpr WriteMask UpdatePhaseField = 16;        // syncPhase, then phaseTransitions
inline constexpr WriteMask UpdateStateField = 32;        // state
inline constexpr WriteMask UpdateResumeStreamInfo = 64;  // both resume-info fields

// The text of one bit ("Update Phase Value"); "Unknown writeMask %d" for anything else.
std::string String(WriteMask mask);

// An extra object written in the same transaction as a mask's writes (the UUID map).
class PersistedData {
 public:
  virtual ~PersistedData() = default;
  virtual LabeledError Persist(const tdcontext::C& ctx, const DstClient& dst) const = 0;
};

class SyncedMetadata {
 public:
  // The arguments are null while the holder has no such document. The pointers are valid only
  // during the call.
  using Reader = std::function<void(const ResumeData*, const GlobalState*)>;
  using Mutator = std::function<void(ResumeData*, GlobalState*)>;
  using PersistMutator =
      std::function<LabeledError(const tdcontext::C&, ResumeData*, GlobalState*)>;

  SyncedMetadata() = default;
  SyncedMetadata(const SyncedMetadata&) = delete;
  SyncedMetadata& operator=(const SyncedMetadata&) = delete;

  void CallWithReadData(const Reader& reader) const;
  // Changes the documents without writing them; a later persisting call with the right mask does.
  void CallWithWriteData(const Mutator& mutator);
  // Runs the mutator on copies of the documents; on failure returns its error and nothing
  // changes. On success the copies become the live documents and what mask names is written,
  // with `persisted` after it: one write alone, anything more in one transaction.
  LabeledError CallWithWriteDataAndPersist(const tdcontext::C& ctx, WriteMask mask,
                                           const DstClient& dst, const retry::Retryer<>& retryer,
                                           const PersistMutator& mutator,
                                           const std::vector<const PersistedData*>& persisted = {});

  // Loads both documents; on success installs the resume document and copies the global state
  // into the live one (which keeps its identity), or installs it when there is none.
  LabeledError Restore(const tdcontext::C& ctx, const std::string& tandry_id,
                       const retry::Settings& settings, const DstClient& dst);
  // The same for the global state alone.
  LabeledError RestoreGlobalState(const tdcontext::C& ctx, const std::string& tandry_id,
                                  const retry::Settings& settings, const DstClient& dst);
  void ReplaceResumedata(std::shared_ptr<ResumeData> rd);
  void ReplaceGlobalState(std::shared_ptr<GlobalState> gs);

  // REQUIRES for the three: both documents are present.
  bool IsCoordinator() const;
  std::string GetCoordinator() const;
  std::string GetVerificationMode() const;

 private:
  // What readers see: the two documents, each null while the holder has none.
  struct View {
    std::shared_ptr<ResumeData> rd;
    std::shared_ptr<GlobalState> gs;
  };
  // The copies or new documents a change makes. A copy of a live document is written into the
  // live object (`into_live`); anything else replaces it.
  struct Change {
    std::shared_ptr<ResumeData> rd;
    bool rd_into_live = false;
    std::shared_ptr<GlobalState> gs;
    bool gs_into_live = false;
  };

  const View& liveView() const REQUIRES(mu_);
  // Copies of the live documents, to be written into them.
  Change copyLive() const REQUIRES(mu_);
  // Makes `change` what readers see, and what the holder holds, before it returns. Readers never
  // wait for it; it waits for the readers of what it changes in place or drops.
  void install(Change change) REQUIRES(mu_);
  // Writes the clones in mask order once this call's turn has come. Called without locks.
  LabeledError persist(const tdcontext::C& ctx, const DstClient& dst, WriteMask mask,
                       const std::shared_ptr<const ResumeData>& rd,
                       const std::shared_ptr<const GlobalState>& gs,
                       const std::vector<const PersistedData*>& persisted,
                       const retry::Retryer<>& retryer, uint64_t ticket);
  // Waits until ticket is served (false when ctx ended first: the ticket is given up).
  bool waitTurn(const tdcontext::C& ctx, uint64_t ticket);
  void finishTurn();

  // The write lock: changes are made one at a time, in the order they take it. Readers never
  // take it.
  base::Mutex mu_;
  // Three views: the one published in current_; at most one, retired_, that carried the copies of
  // the last change and may still have readers (it holds only copies, which nothing changes); and
  // the rest unread (no reader can reach them, and every reader that did has ended). Only the
  // writer holding mu_ fills an unread view and publishes it, and it changes a view only once that
  // view's readers are gone; readers use the published one through a pin. So the views are written
  // under mu_ and read under mu_ or a pin.
  View views_[3];
  std::atomic<const View*> current_{&views_[0]};
  View* retired_ GUARDED_BY(mu_) = nullptr;
  // Tickets are drawn under the write lock, so they follow mutator order.
  uint64_t nextTicket_ GUARDED_BY(mu_) = 0;

  base::Mutex turnMu_;
  std::condition_variable_any turnCv_;
  uint64_t serving_ GUARDED_BY(turnMu_) = 0;
  std::set<uint64_t> abandoned_ GUARDED_BY(turnMu_);
};

// This instance's resume document (stored or new) and the global state (stored or New of empty
// options). Without a destination client, the new documents.
std::pair<std::pair<std::shared_ptr<ResumeData>, std::shared_ptr<GlobalState>>, LabeledError>
LoadMetadata(const tdcontext::C& ctx, const std::string& tandry_id, const retry::Settings& settings,
             const DstClient& dst);

}  // namespace tandry::syncedmetadata
