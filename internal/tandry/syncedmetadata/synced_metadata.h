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
// nor for a change in memory. A change is made on private copies under the write lock and the
// copies are published for readers; then, without the write lock, once no reader still reads the
// live documents the copies are written into them (so the live objects keep their identity) and
// those are published again before the call returns. A persisting call clones what it writes under
// the write lock and writes after letting it go; the writes of successive calls reach the
// destination in the order their mutators ran. A callback must not call into the holder: that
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

#include "base/reader_slots.h"
#include "base/thread_annotations.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/resumedata/resume_data.h"
#include "internal/tandry/retry/retry.h"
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
  ~SyncedMetadata();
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
  // What readers see: the two documents, each null while the holder has none, and the number of
  // the change that made them.
  struct View {
    std::shared_ptr<ResumeData> rd;
    std::shared_ptr<GlobalState> gs;
    uint64_t change = 0;
  };
  // What a restore or a replacement makes of each document: a new object that replaces the live
  // one, or the content to write into the live object (`into_live`).
  struct Change {
    std::shared_ptr<ResumeData> rd;
    bool rd_into_live = false;
    std::shared_ptr<GlobalState> gs;
    bool gs_into_live = false;
  };

  // Copies of the newest documents, for a mutator.
  View copyNewest() const REQUIRES(mu_);
  // Publishes a change's copies, which the holder owns from then on, and returns the change's
  // number. Readers see them from then on; mutators of later changes start from them.
  uint64_t publish(View* copies) REQUIRES(mu_);
  // Writes the newest documents into the live objects and publishes those again, unless a later
  // change has already done so, once nobody reads the live objects. Called after publishing
  // change `change` and before returning from the call that made it.
  void writeBack(uint64_t change) EXCLUDES(mu_, backMu_);
  // The newest documents, the live ones unless a write-back is pending, as a Change that keeps
  // them: the live objects themselves, or copies to write into them.
  Change newest() const REQUIRES(mu_, backMu_);
  // Makes `change` the live documents and publishes them before returning.
  void installNow(Change change) REQUIRES(mu_, backMu_);
  // Views no longer published wait here until their readers are gone.
  void retire(const View* v) EXCLUDES(retireMu_);
  void freeRetired() REQUIRES(backMu_) EXCLUDES(retireMu_);
  // Writes the clones in mask order once this call's turn has come. Called without locks.
  LabeledError persist(const tdcontext::C& ctx, const DstClient& dst, WriteMask mask,
                       const std::shared_ptr<const ResumeData>& rd,
                       const std::shared_ptr<const GlobalState>& gs,
                       const std::vector<const PersistedData*>& persisted,
                       const retry::Retryer<>& retryer, uint64_t ticket);
  // Waits until ticket is served (false when ctx ended first: the ticket is given up).
  bool waitTurn(const tdcontext::C& ctx, uint64_t ticket);
  void finishTurn();

  // The write lock: changes are made one at a time, in the order they take it, and published
  // under it. Nothing under it waits for a reader; readers never take it.
  base::Mutex mu_ ACQUIRED_BEFORE(backMu_);
  // Taken after mu_ is let go (or, by restores and replacements, while it is held): writing
  // into the live objects, which waits for their readers.
  base::Mutex backMu_ ACQUIRED_BEFORE(retireMu_);
  base::Mutex retireMu_;

  // The live documents. Written only under backMu_ while not published and unread; read under
  // backMu_, or through a pin while published.
  View live_;
  // What readers see: &live_, or a change's copies (a heap View, immutable once published) while
  // its write-back is pending. Set under mu_ (a change's copies) or backMu_ (live_).
  std::atomic<const View*> current_{&live_};
  uint64_t lastChange_ GUARDED_BY(mu_) = 0;
  // The change whose documents live_ holds.
  uint64_t liveChange_ GUARDED_BY(backMu_) = 0;
  // Unpublished copies, freed under backMu_ once unread.
  std::vector<const View*> retired_ GUARDED_BY(retireMu_);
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
