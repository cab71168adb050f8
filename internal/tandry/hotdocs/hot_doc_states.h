// HotDocStates: the process's record of hot documents, the single source documents named by the
// operator whose change events are not applied while the sync follows the source and which are
// read again and written whole at commit. It owns the persisted `hotDocs` entries
// (hot_doc_entry.h), the in-memory set of their cache keys that every CRUD applier consults for
// every event, the refetch counters, and the two refetch runs: the commit refetch, which makes
// each hot document on the destination equal to its source version, and the lookup run at the
// start of event application, which only warns about hot documents missing on the source.
//
//   auto states = std::make_shared<HotDocStates>(settings, long_src, long_dst);
//   if (LabeledError err = states->CreateMetadataColl(ctx)) ...
//   if (LabeledError err = states->UpdateInternalCache(ctx)) ...
//   if (states->LookupDocIDInCache(coll_uuid, id)) skip the event;
//   LabeledError err = states->RefetchAndApplyHotDocs(ctx, commit_ts, uuid_map);
//
// Thread-safety: every method may be called from any thread. LookupDocIDInCache takes no lock and
// builds no key while the set is empty; otherwise it takes the set's read lock. Keys are only
// added, never removed.

#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "internal/tandry/hotdocs/hot_doc_applier.h"
#include "internal/tandry/hotdocs/hot_doc_entry.h"
#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tdcontext/context.h"
#include "internal/tandry/tdcontext/timed_operation.h"
#include "internal/tandry/tdoptions/tdoptions.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-driver/bson/raw.h"
#include "shared/labelederror/labeled_error.h"

namespace quarro {
class Cursor;
}  // namespace quarro

namespace tandry::util::dbtypes {
class SourceClient;
}  // namespace tandry::util::dbtypes

namespace tandry::globalstate {
class GlobalUUIDMap;
}  // namespace tandry::globalstate

namespace tandry::tdroutinegroup {
class Group;
}  // namespace tandry::tdroutinegroup

namespace tandry::hotdocs {

using SrcClientPtr = std::shared_ptr<const util::dbtypes::SourceClient>;
using UUIDMapPtr = std::shared_ptr<const globalstate::GlobalUUIDMap>;
// (database, collection) of a source collection to its UUID.
using NamespaceUUIDMap = std::map<std::pair<std::string, std::string>, UUID>;

// The arguments of one timed cursor read inside a retry attempt.
struct runTimedFindInRetryerArgs {
  retry::State* retryState = nullptr;  // the current attempt's; outlives the read
  // Opens the cursor under the given (timed) context.
  std::function<std::pair<std::unique_ptr<quarro::Cursor>, LabeledError>(const tdcontext::C&)>
      findOp{};
  // Called with each document; the document's bytes live as long as the cursor's batch.
  std::function<LabeledError(const tdcontext::C&, const quarro::bson::Raw&)> onCursorNext{};
  tdcontext::TimedOperation timedOpLabel{};
  std::string opLabel{};  // "exiting <opLabel>" when the context ends during the read
};

// What all refetch routines of one run share.
struct refetchHotDocsCommonArgs {
  UUIDMapPtr uuidMap{};
  quarro::bson::Timestamp refetchTs{};
  std::shared_ptr<HotDocApplyMsgQueue> msgCh{};  // null in lookup mode
  bool flagNonExistentDocs = false;              // lookup mode
  base::MonotonicTime startTime{};
};

// The progress monitor of a commit refetch: a line every 10 seconds until Close (silent) or the
// end of its context. Close also waits for the monitor's thread; the destructor closes.
class RefetchProgressMonitor {
 public:
  RefetchProgressMonitor(std::shared_ptr<base::Channel<bool>> done, std::jthread thread)
      : done_(std::move(done)), thread_(std::move(thread)) {}
  ~RefetchProgressMonitor() { Close(); }
  RefetchProgressMonitor(const RefetchProgressMonitor&) = delete;
  RefetchProgressMonitor& operator=(const RefetchProgressMonitor&) = delete;

  void Close();

 private:
  std::shared_ptr<base::Channel<bool>> done_;
  std::jthread thread_;
};

class HotDocStates : public std::enable_shared_from_this<HotDocStates> {
 public:
  // REQUIRES: src and dst are not null (the coordinator's long-timeout clients).
  HotDocStates(retry::Settings retry_settings, SrcClientPtr src, DstClientPtr dst);
  HotDocStates(const HotDocStates&) = delete;
  HotDocStates& operator=(const HotDocStates&) = delete;

  // --- The persisted entries -------------------------------------------------------------------
  // `hotDocs` with the simple collation; an existing collection counts as created.
  [[nodiscard]] LabeledError CreateMetadataColl(const tdcontext::C& ctx) const;
  // One entry (applied false) per id of each list whose namespace the map holds; the namespaces it
  // lacks are warned about together. Persists what it made.
  [[nodiscard]] LabeledError CreateAndPersistHotDocEntries(
      const tdcontext::C& ctx, const NamespaceUUIDMap& uuids,
      const std::vector<tdoptions::HotDocIDListPerColl>& lists) const;
  // Every entry in order inside one retry run; a retried attempt starts again at the first.
  [[nodiscard]] LabeledError PersistHotDocEntries(const tdcontext::C& ctx,
                                                  const std::vector<HotDocEntry>& entries) const;
  // The keys of every entry, applied or not, in server order; a read is complete or an error.
  [[nodiscard]] std::pair<std::vector<HotDocKey>, LabeledError> GetAllHotDocIDs(
      const tdcontext::C& ctx) const;
  // One entry, or none (with a warning); no retry.
  [[nodiscard]] std::pair<std::optional<HotDocEntry>, LabeledError> GetHotDocEntry(
      const tdcontext::C& ctx, const UUID& src_coll_uuid, const quarro::bson::RawValue& id) const;

  // --- The in-memory set -----------------------------------------------------------------------
  // Adds the key of every persisted entry to the set.
  [[nodiscard]] LabeledError UpdateInternalCache(const tdcontext::C& ctx);
  // Whether (uuid, id) is a hot document. No database call.
  bool LookupDocIDInCache(const UUID& src_coll_uuid, const quarro::bson::RawValue& id) const;
  int GetCacheEntryCount() const;

  // --- Reads shared by the set-up and the refetch ----------------------------------------------
  // Reads a cursor to its end inside a retry attempt: fetches of a new batch are timed, each
  // document marks progress and goes to onCursorNext, and the context is tested after each. A
  // failed fetch of a further batch ends the read with its error, never as the end of results.
  [[nodiscard]] LabeledError runTimedFindInRetryer(const tdcontext::C& ctx,
                                                   const runTimedFindInRetryerArgs& args) const;

  // --- Refetch (refetch.cpp) -------------------------------------------------------------------
  // The commit refetch: every hot document read on the source after commit_ts and written on
  // the destination (replaced, inserted or deleted), each with its entry marked applied.
  [[nodiscard]] LabeledError RefetchAndApplyHotDocs(const tdcontext::C& ctx,
                                                    quarro::bson::Timestamp commit_ts,
                                                    UUIDMapPtr uuid_map);
  // The lookup run: warns about hot documents that the source lacks after lookup_ts; writes and
  // counts nothing. Returns the running group (none when there are no hot documents); the caller
  // waits for it when event application ends.
  [[nodiscard]] std::pair<std::optional<tdroutinegroup::Group>, LabeledError>
  FlagNonExistentHotDocs(const tdcontext::C& ctx, quarro::bson::Timestamp lookup_ts,
                         UUIDMapPtr uuid_map);
  // One routine per document, at most n (below 4), 4 (up to 100) or 10 at once; closes the
  // queue on every way out.
  [[nodiscard]] LabeledError refetchHotDocs(const tdcontext::C& ctx,
                                            const std::vector<HotDocKey>& keys,
                                            const refetchHotDocsCommonArgs& args) const;
  [[nodiscard]] LabeledError refetchOneHotDoc(const tdcontext::C& ctx, const HotDocKey& key,
                                              const refetchHotDocsCommonArgs& args) const;
  [[nodiscard]] std::unique_ptr<RefetchProgressMonitor> startRefetchProgressMonitor(
      const tdcontext::C& ctx, base::MonotonicTime start) const;

  // Atomic counters, moved by const operations.
  mutable hotDocRefetchMetrics Metrics;

  // Called at the start of each refetch routine (tests hold routines there to see how many run at
  // once). Set before a run starts.
  void SetBeforeRefetchOneHotDocForTest(std::function<void(const HotDocKey&)> fn) {
    beforeRefetchOneForTest_ = std::move(fn);
  }

 private:
  const retry::Settings retrySettings_;
  const SrcClientPtr srcClient_;
  const DstClientPtr dstClient_;
  std::function<void(const HotDocKey&)> beforeRefetchOneForTest_;

  // The set. size_ mirrors cache_.size() so that the empty set answers without the lock.
  mutable base::SharedMutex mu_;
  std::unordered_set<std::string> cache_ GUARDED_BY(mu_);
  std::atomic<size_t> size_{0};
};

// The number of refetch routines of a run over n documents that run at once.
int RefetchConcurrencyLimit(size_t n);

// "sendMsgToApplier": waits until the queue takes msg or ctx ends; then logs "<label> exiting" at
// debug and returns the cause.
[[nodiscard]] LabeledError sendMsgToApplier(const tdcontext::C& ctx, HotDocApplyMsgQueue& queue,
                                            HotDocApplyMsg msg, const std::string& log_label);

}  // namespace tandry::hotdocs
