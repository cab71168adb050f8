// The commit refetch and the lookup run. Refetch routines read each hot document on the source
// after the refetch time and queue one message per document (a replacement for a document found,
// a delete for one that is gone); the appliers write them. A queue of 4 bounds what has been read
// but not yet written.

#include <chrono>

#include "base/duration.h"
#include "base/format.h"
#include "base/ticker.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/hotdocs/hot_doc_states.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/tdroutinegroup/group.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "quarro-driver/quarro/cursor.h"
#include "quarro-go/clienttype/client_type.h"

namespace tandry::hotdocs {

namespace bson = quarro::bson;
namespace le = shared::labelederror;

namespace {

// Both runs take the stored hot document ids and share one fan-out: refetchHotDocs starts a
// routine per id, and refetchOneHotDoc reads that id and decides what follows. For the commit, the
// refetcher and the applier run side by side in one group joined by the queue, and the call
// returns once both have ended. The lookup carries no queue, only warns, and hands its running
// group back to the caller. Metrics is the state shared between the routines, the applier and the
// progress monitor's thread. The queue must close after the last send, which refetchHotDocs sees
// to.
constexpr base::Duration kProgressInterval = std::chrono::seconds(10);

std::string Elapsed(const tdcontext::C& ctx, base::MonotonicTime start) {
  return base::FormatDuration(ctx.clock().Monotonic() - start);
}

}  // namespace

// Small sets get a routine per document, so 3 gives 3; 4 to 100 documents share 4 routines, and
// 101 or more get 10. Zero gives a limit of 0, but both public runs return before that when no id
// is stored.
int RefetchConcurrencyLimit(size_t n) {
  if (n < 4) return static_cast<int>(n);
  if (n <= 100) return 4;
  return 10;
}

// The done channel closes before the join, as the thread otherwise runs on until its context ends
// and the join would wait that long. The two checks let a second call pass without effect.
void RefetchProgressMonitor::Close() {
  if (done_ && !done_->Closed()) done_->Close();
  if (thread_.joinable()) thread_.join();
}

// Waits while the queue is full, which holds the reading routines back to the pace of the applier.
LabeledError sendMsgToApplier(const tdcontext::C& ctx, HotDocApplyMsgQueue& queue,
                              HotDocApplyMsg msg, const std::string& log_label) {
  base::Error err = queue.Send(ctx, std::move(msg));
  if (!err) return nullptr;
  // The context's cause is preferred to the send's own error, so a cancelled commit reports why it
  // was cancelled.
  LabeledError cause = le::NewFromError(ctx.Cause() ? ctx.Cause() : err);
  ctx.GetLogger().Debug().HandledError(cause).Msg(base::Sprintf("%s exiting", log_label));
  return cause;
}

LabeledError HotDocStates::RefetchAndApplyHotDocs(const tdcontext::C& ctx,
                                                  bson::Timestamp commit_ts, UUIDMapPtr uuid_map) {
  auto [keys, err] = GetAllHotDocIDs(ctx);
  if (err) return err;
  if (keys.empty()) {
    ctx.GetLogger().Info().Msg("No hot documents to refetch");
    return nullptr;
  }
  const base::MonotonicTime start = ctx.clock().Monotonic();
  Metrics.TotalDocuments.store(static_cast<int64_t>(keys.size()));
  auto queue = std::make_shared<HotDocApplyMsgQueue>(kHotDocApplyQueueSize);
  const HotDocApplier applier(retrySettings_, dstClient_, queue, &Metrics);
  const refetchHotDocsCommonArgs args{.uuidMap = std::move(uuid_map),
                                      .refetchTs = commit_ts,
                                      .msgCh = queue,
                                      .flagNonExistentDocs = false,
                                      .startTime = start};
  tdroutinegroup::Group group = tdroutinegroup::New(ctx, "Hot doc refetch and apply group");
  // These routines borrow keys, args and applier by reference, which holds because Wait below
  // returns before those locals go.
  group.NewRoutine("Hot Doc Refetcher",
                   [&](const tdcontext::C& c) { return refetchHotDocs(c, keys, args); });
  group.NewRoutine("Hot Doc Applier", [&](const tdcontext::C& c) { return applier.Run(c); });
  std::unique_ptr<RefetchProgressMonitor> monitor = startRefetchProgressMonitor(ctx, start);
  LabeledError gerr = group.Wait();
  // Closed on success and failure alike: the monitor's thread reads this object's Metrics and must
  // be joined before the call ends.
  monitor->Close();
  return gerr;
}

// Starts the lookup and returns while it may still be running, so the caller has to wait on the
// group to learn its result. An empty optional with a null error means no id is stored and nothing
// was started.
std::pair<std::optional<tdroutinegroup::Group>, LabeledError> HotDocStates::FlagNonExistentHotDocs(
    const tdcontext::C& ctx, bson::Timestamp lookup_ts, UUIDMapPtr uuid_map) {
  auto [keys, err] = GetAllHotDocIDs(ctx);
  if (err) return {std::nullopt, err};
  if (keys.empty()) {
    ctx.GetLogger().Info().Msg("No hot documents to refetch");
    return {std::nullopt, nullptr};
  }
  tdroutinegroup::Group group = tdroutinegroup::New(ctx, "Flag non-existent hot docs group");
  // The null queue and the flag belong together: refetchOneHotDoc sends to the queue without a
  // null check whenever the flag is false.
  refetchHotDocsCommonArgs args{.uuidMap = std::move(uuid_map),
                                .refetchTs = lookup_ts,
                                .msgCh = nullptr,
                                .flagNonExistentDocs = true,
                                .startTime = ctx.clock().Monotonic()};
  // The group outlives this call: the routine owns what it uses.
  group.NewRoutine("Lookup Non-existent hot docs",
                   [self = shared_from_this(), keys = std::move(keys), args = std::move(args)](
                       const tdcontext::C& c) { return self->refetchHotDocs(c, keys, args); });
  return {std::move(group), nullptr};
}

LabeledError HotDocStates::refetchHotDocs(const tdcontext::C& ctx,
                                          const std::vector<HotDocKey>& keys,
                                          const refetchHotDocsCommonArgs& args) const {
  // Closes the queue on each way out, so the applier is not left waiting for messages after a
  // failed read. It runs after the group's Wait, when no routine can still be sending; the
  // lookup's null queue is passed over.
  struct QueueCloser {
    HotDocApplyMsgQueue* queue;
    ~QueueCloser() {
      if (queue != nullptr) queue->Close();
    }
  } closer{args.msgCh.get()};
  const std::string name =
      args.flagNonExistentDocs ? "LookupNonExistentHotDocs" : "ParallelHotDocRefetch";
  tdroutinegroup::Group group = tdroutinegroup::New(ctx, name);
  group.SetLimit(RefetchConcurrencyLimit(keys.size()));
  for (size_t i = 0; i < keys.size(); ++i) {
    group.NewRoutine(base::Sprintf("%s# %d", name, i),
                     [this, &key = keys[i], &args](const tdcontext::C& c) {
                       return refetchOneHotDoc(c, key, args);
                     });
  }
  LabeledError err = group.Wait();
  shared::logger::Event line = ctx.GetLogger().Info();
  if (err) line.Err(err.ToError());
  line.Msg(
      base::Sprintf("Completed hot doc refetch in %s, docs copied: %v, deleted: %v, skipped: %v",
                    Elapsed(ctx, args.startTime), Metrics.DocsCopied.load(),
                    Metrics.DocsDeleted.load(), Metrics.DocsSkipped.load()));
  return err;
}

// Checks the collection in the UUID map first, then reads the document by _id under a retryer that
// supplies the collection name to use, so a source renamed since is still found.
LabeledError HotDocStates::refetchOneHotDoc(const tdcontext::C& ctx, const HotDocKey& key,
                                            const refetchHotDocsCommonArgs& args) const {
  if (beforeRefetchOneForTest_) beforeRefetchOneForTest_(key);
  const bool refetch = !args.flagNonExistentDocs;
  const globalstate::UUIDEntry* entry = args.uuidMap->GetCachedEntry(key.SrcCollUUID);
  // These cases end without an error, so one lost collection does not fail the whole run. Only the
  // refetch counts them; the lookup leaves the counters alone.
  if (entry == nullptr || entry->IsDroppedOnSource() || entry->IsDroppedOnDestination()) {
    ctx.GetLogger()
        .Warn()
        .CollectionUUID(key.SrcCollUUID)
        .Msg(entry == nullptr ? "Collection UUID not found in uuidmap. Skip refetching hot doc"
                              : "Collection seems to have been dropped. Skip refetching hot doc");
    if (refetch) Metrics.DocsSkipped.fetch_add(1);
    return nullptr;
  }
  if (entry->CappedSpec != nullptr) {
    invariant::Assert(&ctx, false, "Hot doc refetches must be disabled for capped collections");
    return invariant::AssertionError();
  }
  const util::dbtypes::SourceDatabase src_db = srcClient_->Database(entry->DbName);
  const std::string label =
      base::Sprintf("%s for src-coll %#q, doc-id: %#q",
                    refetch ? "hot doc refetch" : "lookup non-existent hot docs",
                    key.SrcCollUUID.String(), DocIDText(key.DocID));

  auto message = [&]() {
    return HotDocApplyMsg{.dbName = entry->DbName,
                          .dstCollName = entry->DstCollName,
                          .dstCollUUID = entry->DstUUID,
                          .srcCollUUID = entry->SrcUUID,
                          .docID = key.DocID,
                          .isShardedColl = entry->Sharded,
                          .refetchTs = args.refetchTs};
  };
  auto [name, err] =
      retry::New(retrySettings_)
          .WithClientTypeLogField(quarrogo::clienttype::Source)
          .WithDatabaseLogField(entry->DbName)
          .RunForUUIDAndTransientErrors(
              ctx, label, entry->SrcCollName,
              [&](const tdcontext::C& c, retry::State& state,
                  const std::string& coll) -> LabeledError {
                // afterClusterTime makes the read include everything up to the refetch time. It
                // sets a lower bound, so a document changed later may come back in its newer form.
                const bson::D cmd{{"find", coll},
                                  {"readConcern", bson::D{{"level", "majority"},
                                                          {"afterClusterTime", args.refetchTs}}},
                                  {"filter", bson::D{{"_id", bson::Value::Of(key.DocID)}}}};
                // Declared inside the attempt, so a retry starts from not found.
                bool found = false;
                runTimedFindInRetryerArgs find{
                    .retryState = &state,
                    .findOp = [&](const tdcontext::C& tc)
                        -> std::pair<std::unique_ptr<quarro::Cursor>, LabeledError> {
                      auto [cursor, ferr] = src_db.RunCommandCursor(tc, cmd, key.SrcCollUUID);
                      if (ferr) return {nullptr, le::Wrapf(ferr, "%s", label)};
                      return {std::move(cursor), nullptr};
                    },
                    .onCursorNext = [&](const tdcontext::C& cc,
                                        const bson::Raw& doc) -> LabeledError {
                      found = true;
                      if (!refetch) return nullptr;
                      HotDocApplyMsg msg = message();
                      msg.fullDoc = doc;
                      return sendMsgToApplier(cc, *args.msgCh, std::move(msg), label);
                    },
                    .timedOpLabel = tdcontext::HotDocRefetchOperation,
                    .opLabel = label,
                };
                if (LabeledError rerr = runTimedFindInRetryer(c, find)) {
                  return le::Wrapf(rerr, "%s", label);
                }
                // Only a read that ended without error gets here, so a missing document means it
                // is gone on the source. Were failed reads let through, documents that still exist
                // would be deleted on the destination.
                if (found) return nullptr;
                if (refetch) {
                  HotDocApplyMsg msg = message();
                  msg.isDelete = true;
                  return sendMsgToApplier(c, *args.msgCh, std::move(msg), label);
                }
                ctx.GetLogger()
                    .Warn()
                    .Database(entry->DbName)
                    .Collection(entry->SrcCollName)
                    .CollectionUUID(entry->SrcUUID)
                    .Msg(base::Sprintf("%s %#q",
                                       "Ineffective hot doc id: no source document found for id",
                                       DocIDText(key.DocID)));
                return nullptr;
              });
  // An empty name without an error means the retryer found no collection for the UUID, as when the
  // source was dropped but the map does not say so yet. No message was queued, so the document
  // counts as skipped.
  if (!err && name.empty() && refetch) Metrics.DocsSkipped.fetch_add(1);
  return err;
}

// The thread ends on the done signal or the context's end. It uses this object throughout, so the
// returned monitor has to be closed while the object is alive.
std::unique_ptr<RefetchProgressMonitor> HotDocStates::startRefetchProgressMonitor(
    const tdcontext::C& ctx, base::MonotonicTime start) const {
  auto done = std::make_shared<base::Channel<bool>>();
  // The ticker is made before the thread starts, so a test's clock sees it at once.
  auto ticker = std::make_shared<base::Ticker>(ctx.clock(), kProgressInterval);
  std::jthread thread([this, ctx, done, ticker, start] {
    while (true) {
      auto got = base::SelectRecv(ctx, ticker->C(), *done);
      if (!got) {
        ctx.GetLogger()
            .Info()
            .HandledError(le::NewFromError(ctx.Cause()))
            .Msg("Hot doc refetch progress monitor exiting.");
        break;
      }
      if (got->index == 1) break;  // the done signal: no line
      // Read once, so the sum and the parts in one line agree: 2 copied, 1 deleted and 0 skipped
      // of 5 print as 3 / 5.
      const int64_t deleted = Metrics.DocsDeleted.load();
      const int64_t skipped = Metrics.DocsSkipped.load();
      ctx.GetLogger().Info().Msg(
          base::Sprintf("Completed refetching %d / %d hot docs in %s, deleted %d, skipped: %d",
                        Metrics.DocsCopied.load() + deleted + skipped,
                        Metrics.TotalDocuments.load(), Elapsed(ctx, start), deleted, skipped));
    }
    ticker->Stop();
  });
  return std::make_unique<RefetchProgressMonitor>(std::move(done), std::move(thread));
}

}  // namespace tandry::hotdocs
