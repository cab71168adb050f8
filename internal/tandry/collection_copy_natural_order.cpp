// The copy of a natural-order partition when every retry recreates the destination collection:
// each attempt runs its cursor in a routine group of its own beside a fresh buffer-service
// routine, and the retry hook drops and recreates the destination collection in between, so
// every attempt starts on an empty collection. Also the natural-order copy statistics.

#include <chrono>
#include <optional>
#include <string>

#include "base/format.h"
#include "internal/tandry/bufferservice/buffer_service.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/hiddenflags/hiddenflags.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/partitions/partition.h"
#include "internal/tandry/statistics/stats.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/tdroutinegroup/group.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "quarro-driver/quarro/errors.h"
#include "shared/labelederror/builder.h"
#include "shared/labelederror/label.h"

namespace tandry {

namespace lbl = shared::labelederror;
namespace pt = partitions;
using quarrogo::clienttype::Source;

// The copier's state for one natural-order partition with recreation.
struct naturalOrderPartitionCopierState {
  PartitionPtr partition;
  // Read once at the start; lives as long as the UUID map.
  const globalstate::UUIDEntry* uuidEntry = nullptr;
  bufferservice::BufferService* service = nullptr;  // the copier's; outlives the partition
  // The current attempt's group; none between a failed attempt and its replacement.
  std::optional<tdroutinegroup::Group> partitionErrGroup;
  // Empty when the hidden flag is 0, in which case the cursor is given no batch size.
  std::optional<int32_t> batchSizeOpt;
  // Counts runs of the retry hook, so an attempt repeated without the hook does not add to it.
  int64_t numRetries = 0;
  // Set by the hook when the source collection turns out to be gone; later attempts then end
  // successfully without reading anything.
  bool isSrcDropped = false;
};

// The buffer-service routine starts here, before any cursor exists, and waits on the queue.
// Whoever takes the group must therefore see that FinalizeCopy is called before waiting for it, or
// the wait would not end.
tdroutinegroup::Group Tandry::makeNaturalOrderPartitionErrGroupAndRunBufSvc(
    const tdcontext::C& ctx, const PartitionPtr& p, bufferservice::BufferService& svc) {
  tdroutinegroup::Group group = tdroutinegroup::New(
      ctx, base::Sprintf("natural order cursor and buffer-service for %#q", p->Ns.String()));
  // The partition pointer is captured by value because the routine outlives this call; the service
  // is captured by reference and has to outlive the group.
  group.NewRoutine("Buffer Service", [this, &svc, p](const tdcontext::C& c) {
    return runBufferServiceForPartition(c, p, svc);
  });
  return group;
}

// Runs the whole copy of one partition: validates its UUID entry, starts the first group, lets the
// retryer alternate attempts and hook, then cleans up and records the outcome. A collection
// dropped before or during the copy is a success that adds nothing to the statistics.
LabeledError Tandry::insertNaturalOrderPartitionHelper(const tdcontext::C& ctx,
                                                       bufferservice::BufferService& svc,
                                                       const PartitionPtr& p) {
  auto [entry, eerr] = getAndValidateUuidEntry(ctx, *p);
  if (eerr) {
    ctx.GetLogger().Warn().Partition(*p).Msg("No valid uuidmap entry");
    return lbl::Wrap(eerr, "Failed to retrieve a valid uuidmap entry");
  }
  if (entry == nullptr) {
    ctx.GetLogger().Info().Partition(*p).Msg(
        "Skipping partition copy in natural order for dropped collection");
    return nullptr;
  }

  naturalOrderPartitionCopierState state;
  state.partition = p;
  state.uuidEntry = entry;
  state.service = &svc;
  // The first attempt finds its group ready made; for later ones the hook prepares it, or the
  // attempt itself if the hook did not run.
  state.partitionErrGroup = makeNaturalOrderPartitionErrGroupAndRunBufSvc(ctx, p, svc);
  const int32_t batch = ctx.HiddenFlags()->PartitionCursorBatchSize;
  if (batch != 0) state.batchSizeOpt = batch;
  // The hook returns nothing to the retryer, so its error travels through this variable to the
  // next attempt, which checks it before doing any work. Each hook run overwrites it, so an
  // earlier failure does not linger after a successful one.
  LabeledError hook_err;
  const base::MonotonicTime start = ctx.clock().Monotonic();

  // The hook runs on this thread between attempts, never while an attempt's routines run.
  retry::Retryer<> retryer = Retryer()
                                 .WithClientTypeLogField(Source)
                                 .WithDatabaseLogField(p->Ns.DB)
                                 .WithCollectionUUIDLogField(entry->SrcUUID)
                                 .WithPartitionLogField(p)
                                 .WithOnRetry([&](const LabeledError&) {
                                   hook_err = onPartitionCopyInNaturalOrderRetry(ctx, state);
                                 });
  auto [name, err] = retryer.RunForUUIDAndTransientErrors(
      ctx, "Running natural order partition cursor (async) and waiting on copier's error group.",
      entry->SrcCollName, [&](const tdcontext::C& c, retry::State& rs, const std::string& coll) {
        return runNaturalOrderPartitionCopierErrGroup(c, rs, coll, state, hook_err);
      });
  // A group that never ran a cursor (the run ended before its first attempt) still has its
  // buffer-service routine waiting on the queue.
  if (state.partitionErrGroup) {
    // The queue has to be closed before the wait, since that is what lets the buffer-service
    // routine finish. The result of the wait is dropped because the outcome is already in err.
    svc.FinalizeCopy(ctx);
    (void)state.partitionErrGroup->Wait();
    state.partitionErrGroup.reset();
  }
  if (err) {
    if (quarro::IsTimeout(err)) {
      // The original error stays wrapped inside, while the label and the advice tell a source read
      // timeout apart from other failures.
      err = lbl::LabeledErrorBuilder(
                "timed out while reading the documents in natural order for the provided "
                "partition from the source cluster. Please consider increasing the 'timeoutMS' "
                "option for the source cluster.")
                .WithWrappedError(err)
                .WithLabels(lbl::kTimedOutWhileReadingDocsForPartitionError)
                .Build();
    }
    ctx.GetLogger().Warn().Partition(*p).Msg("Failed to copy partition.");
    return err;
  }
  // The retryer hands back the collection name it ended with, so a rename met during the copy
  // reaches the cached map. This comes before the check for an empty name, so a name that became
  // empty is cached as well.
  if (name != entry->SrcCollName) uuidMap_->UpdateCachedSrcCollName(ctx, p->Key.SourceUUID, name);
  if (name.empty()) state.isSrcDropped = true;

  if (state.isSrcDropped) {
    ctx.GetLogger().Info().Partition(*p).Msg(
        "Copier skipping copying partition for dropped collection");
    return nullptr;
  }
  // Covers every attempt and the recreations between them, in truncated seconds: a copy of 1.9
  // seconds counts as 1, one of 0.9 as 0.
  const int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(ctx.clock().Monotonic() - start).count();
  shared::logger::Event line = ctx.GetLogger().Info();
  line.Partition(*p).Int("collectionSize", p->GetTotalByteCount()).Int("timeTaken(sec)", seconds);
  if (state.numRetries > 0) line.Int("retries", state.numRetries);
  line.Msg("Completed partition copy in natural order");
  addStatsForPartitionCopyInNaturalOrder(*p, seconds, state.numRetries);
  return nullptr;
}

// One attempt: it gives up early if the hook failed or found the source dropped, otherwise it adds
// the cursor to the waiting group and blocks until both routines have ended. On return there is no
// group left in the state, which is what the hook and the cleanup in
// insertNaturalOrderPartitionHelper rely on.
LabeledError Tandry::runNaturalOrderPartitionCopierErrGroup(const tdcontext::C& ctx,
                                                            retry::State& rs,
                                                            const std::string& coll_name,
                                                            naturalOrderPartitionCopierState& state,
                                                            const LabeledError& hook_err) {
  ctx.GetLogger().Info().Msg(base::Sprintf("retryCount: %v, retryHandlerErr: %v",
                                           rs.GetAttemptNumber(),
                                           hook_err ? hook_err.Message() : std::string("<nil>")));
  if (hook_err) {
    ctx.GetLogger().Warn().HandledError(hook_err).Msg(
        "aborting copierState.partition copy in natural order due to retry handler failure");
    // Holds because the hook discards the old group first and creates a new one only as its last
    // step, after everything that can fail.
    invariant::Assert(&ctx, !state.partitionErrGroup.has_value(),
                      "error group must be nil if natural order copierState.partition copier "
                      "retry failed");
    return hook_err;
  }
  if (state.isSrcDropped) {
    ctx.GetLogger().Info().Msg("Skipping copierState.partition copy for dropped source collection");
    invariant::Assert(&ctx, !state.partitionErrGroup.has_value(),
                      "error group must be nil if src collection was not found in natural order "
                      "copierState.partition copier retry");
    return nullptr;
  }
  const util::dbtypes::SourceDatabase src_db =
      extraLongTimeoutSrcClient_->Database(state.partition->Ns.DB);
  bufferservice::BufferService& svc = *state.service;
  const PartitionPtr p = state.partition;
  const std::optional<int32_t> batch = state.batchSizeOpt;
  const int attempt = rs.GetAttemptNumber();
  // An attempt repeated without the hook (an immediate retry) has no group yet.
  if (!state.partitionErrGroup) {
    state.partitionErrGroup = makeNaturalOrderPartitionErrGroupAndRunBufSvc(ctx, p, svc);
  }
  // The cursor joins the group whose buffer-service routine is already running, so the documents
  // it queues have a consumer from the start.
  tdroutinegroup::Group group = *state.partitionErrGroup;
  group.NewRoutine(
      "Natural order partition cursor",
      [&, p, batch, attempt](const tdcontext::C& c) -> LabeledError {
        LabeledError err = runPartitionCursorInRetryer(c, rs, p, batch, coll_name, src_db, svc);
        // The failpoint applies to the first attempt alone and replaces the cursor's result after
        // it has run. The retry thus starts with documents possibly already written, the case the
        // recreation exists for.
        if (attempt == 0) {
          if (base::Error fp = c.TriggerFailpoint("NaturalOrderPartitionCursorFailpoint")) {
            err = lbl::NewFromError(fp);
          }
        }
        // Closing the queue ends this attempt's buffer-service routine.
        svc.FinalizeCopy(c);
        return err;
      });
  // Returns only after the cursor and the buffer service have both stopped, so nothing from this
  // attempt can write while the hook recreates the destination collection.
  LabeledError err = group.Wait();
  // Waited: the hook or the next attempt makes a fresh group.
  state.partitionErrGroup.reset();
  return err;
}

// Prepares the next attempt in a fixed order: count the retry, discard the old group, recreate the
// destination collection, and only then start a new buffer-service routine. An error returned here
// does not stop the retryer directly; the next attempt picks it up and returns it.
LabeledError Tandry::onPartitionCopyInNaturalOrderRetry(const tdcontext::C& ctx,
                                                        naturalOrderPartitionCopierState& state) {
  ++state.numRetries;
  // Done before anything can fail, so that every early return leaves no group, as the next attempt
  // asserts.
  state.partitionErrGroup.reset();
  if (base::Error fp = ctx.TriggerFailpoint("NaturalOrderPartitionCursorRetryFailpoint")) {
    return lbl::NewFromError(fp);
  }
  auto [dropped, err] = RecreateDstColl(ctx, state.partition->GetStartedAtTs(), *state.uuidEntry);
  // Stored before the error is looked at: a dropped source takes precedence, and an error that
  // comes with it is not treated as a failure.
  state.isSrcDropped = dropped;
  if (err && !dropped) {
    ctx.GetLogger()
        .Warn()
        .Partition(*state.partition)
        .Msg("Failed to recreate destination collection");
    return err;
  }
  // No group is made for a dropped source, because no cursor would run to close the queue and its
  // buffer-service routine would be left waiting.
  if (!dropped) {
    state.partitionErrGroup =
        makeNaturalOrderPartitionErrGroupAndRunBufSvc(ctx, state.partition, *state.service);
  }
  return nullptr;
}

// Called once per completed partition. The totals are atomic counters updated without the lock, so
// a reader may see them move slightly before the minimum and maximum do.
void Tandry::addStatsForPartitionCopyInNaturalOrder(const pt::Partition& p, int64_t seconds,
                                                    int64_t retries) {
  statistics::Stats& s = *Stats;
  const int64_t size = p.GetTotalByteCount();
  s.TotalCollectionCountCopiedInNaturalOrder.fetch_add(1);
  s.TotalCollectionSizeCopiedInNaturalOrder.fetch_add(size);
  s.TotalPartitionCopyInNaturalOrderDurationSec.fetch_add(seconds);
  if (retries > 0) s.TotalPartitionCopyInNaturalOrderRetries.fetch_add(retries);
  // Each minimum and maximum is compared and then stored; without the lock, two partitions
  // finishing together could overwrite the better value with the worse one.
  base::WriterLock lock(s.NaturalOrderStatsLock);
  // A minimum of 0 means none yet, so an empty first collection does not pin it at 0.
  if (s.MinCollectionSizeCopiedInNaturalOrder == 0 ||
      size < s.MinCollectionSizeCopiedInNaturalOrder) {
    // Sizes 0, 500 and 200 in turn leave the minimum at 0, then 500, then 200.
    s.MinCollectionSizeCopiedInNaturalOrder = size;
  }
  if (size > s.MaxCollectionSizeCopiedInNaturalOrder)
    s.MaxCollectionSizeCopiedInNaturalOrder = size;
  if (s.MinPartitionCopyInNaturalOrderDurationSec == 0 ||
      seconds < s.MinPartitionCopyInNaturalOrderDurationSec) {
    // Copies shorter than a second arrive as 0 and are replaced by the next duration: 0 followed
    // by 7 gives a minimum of 7.
    s.MinPartitionCopyInNaturalOrderDurationSec = seconds;
  }
  if (seconds > s.MaxPartitionCopyInNaturalOrderDurationSec) {
    s.MaxPartitionCopyInNaturalOrderDurationSec = seconds;
  }
}

}  // namespace tandry
