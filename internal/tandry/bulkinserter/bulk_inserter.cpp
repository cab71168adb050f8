/*
 * Copies one buffer of source documents into its destination collection and turns the expected
 * write errors into successes. RunInsertManyWithCollectionUUID looks up the destination in the
 * UUID map, waits for the rate limiter, then lets the retryer run a closure that sends the
 * documents as one insert and sorts its errors. Progress lives outside that closure, so a repeated
 * attempt knows what is done. A changed name goes back into the map, and only then does a capped
 * collection's remainder go through InsertOneForCappedColl, which looks the entry up afresh.
 */
#include "internal/tandry/bulkinserter/bulk_inserter.h"

#include <optional>
#include <string>
#include <utility>

#include "base/format.h"
#include "internal/tandry/bulkinserter/write_errors.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/tdcontext/operation_timer.h"
#include "internal/tandry/tdotel/attributes.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/collection.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "internal/tandry/util/dbtypes/labeled_errors.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/driver/xoptions/xoptions.h"
#include "quarro-driver/quarro/options/write_options.h"
#include "quarro-go/clienttype/client_type.h"
#include "shared/labelederror/builder.h"
#include "shared/labelederror/label.h"
#include "shared/tderror/tderror.h"

namespace tandry::bulkinserter {

namespace {

namespace le = shared::labelederror;

constexpr char kBulkInserterFailpoint[] = "BulkInserterFailpoint";

int64_t TotalBytes(std::span<const quarro::bson::Raw> docs) {
  int64_t n = 0;
  for (const quarro::bson::Raw& d : docs) n += static_cast<int64_t>(d.size());
  return n;
}

// The fields every insert of the copy adds to its command: keep empty timestamps as they are, and
// address the collection by its destination UUID as well as by name.
quarro::bson::D AddedCommandFields(const UUID& dst_uuid) {
  const UUID::Bytes& b = dst_uuid.bytes();
  return quarro::bson::D{
      {"bypassEmptyTsReplacement", true},
      {"collectionUUID", quarro::bson::Binary{quarrogo::uuid::kUUIDSubtype,
                                              std::vector<uint8_t>(b.begin(), b.end())}},
  };
}

// Waits on the destination client's rate limiter for the batch's size in KB (a started KB counts
// whole), at most the bucket's burst. The wait's error is never the caller's: the insert goes
// ahead, and an ended context stops the retry engine soon after.
void WaitForRateLimiter(const tdcontext::C& ctx, const util::dbtypes::DestinationDatabase& db,
                        int64_t bytes) {
  const std::shared_ptr<base::TokenBucket>& limiter = db.Client()->LimiterKBPerSec();
  if (!limiter) return;
  // Rounds up: 1 byte and 1024 bytes both ask for 1 KB, 1025 bytes ask for 2, and an empty batch
  // asks for 0.
  int64_t kb = bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0);
  const int64_t burst = limiter->burst();
  // A token bucket holds no more than its burst, so a larger request could never be granted. With
  // a burst of 2048, a batch of 3000 KB is charged as 2048 and still goes out whole.
  if (kb > burst) {
    ctx.GetLogger().Warn().Msg(
        base::Sprintf("batchSizeKB %v exceeds burst, rate-limit as %v.", kb, burst));
    kb = burst;
  }
  base::Error err = limiter->WaitN(ctx, kb);
  // An ended context is left to the retryer to report; any other error is logged, and in neither
  // case is the insert held back.
  if (!err || base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded)) return;
  ctx.GetLogger().Info().Err(err).Msg("Ignoring the collection copy rate limiter's wait error.");
}

// The typed handle's InsertMany, over the documents as they lie: each is sent from the caller's
// bytes, never copied or encoded into a list of values. Timed and labelled as the handle does.
LabeledError InsertManyViews(const tdcontext::C& ctx,
                             const util::dbtypes::DestinationCollection& coll,
                             std::span<const quarro::bson::Raw> docs,
                             const quarro::options::InsertManyOptionsBuilder& opts) {
  std::unique_ptr<tdcontext::OperationTimer> timer = ctx.NewOperationTimer();
  quarro::WriteReturn<quarro::InsertManyResult> r =
      coll.collection().InsertMany(ctx, docs, {&opts});
  timer->Stop(ctx);
  return util::dbtypes::newLabeledErrorForCollection(r.err, coll, "InsertMany");
}

}  // namespace

BulkInserter::BulkInserter(retry::Settings retry_settings,
                           std::shared_ptr<globalstate::GlobalUUIDMap> uuid_map, int inserterID,
                           std::vector<UUID> largestCollectionUUIDs, const tdcontext::C& ctx)
    : retrySettings_(std::move(retry_settings)),
      uuidMap_(std::move(uuid_map)),
      metrics_(newBulkInserterMetrics(ctx)),
      inserterID_(inserterID),
      largestCollectionUUIDs_(std::move(largestCollectionUUIDs)) {}

// Exactly one half of the pair is set, so callers test the error and then use the entry without a
// null check.
std::pair<const globalstate::UUIDEntry*, LabeledError> BulkInserter::entryOf(
    const UUID& src_uuid) const {
  const globalstate::UUIDEntry* entry = uuidMap_->GetCachedEntry(src_uuid);
  if (entry != nullptr) return {entry, nullptr};
  // Every migrated collection gets its entry when it is created on the destination; without one
  // the copy cannot know where the documents go.
  LabeledError err =
      le::Newf("source collection %s has no entry in the UUID map", src_uuid.String());
  err.WithLabels(le::kNonTransientError, le::kInvalidMetadataStateError)
      .WithCollectionUUID(src_uuid);
  return {nullptr, err};
}

// The first duration is the limiter wait, the second all that follows it, with retries and the
// single inserts of a capped collection. Both are zero when the entry is missing or a single
// insert fails; an error from the retryer itself comes with the measured times.
std::tuple<base::Duration, base::Duration, LabeledError>
BulkInserter::RunInsertManyWithCollectionUUID(const tdcontext::C& ctx,
                                              std::span<const quarro::bson::Raw> docs,
                                              const util::dbtypes::DestinationDatabase& db,
                                              const shared::ns::Namespace& src_ns, bool capped,
                                              const UUID& src_uuid) {
  auto [entry, entry_err] = entryOf(src_uuid);
  if (entry_err) return {base::Duration(0), base::Duration(0), entry_err};
  // The entry is an immutable snapshot; a rename publishes a new one.
  const UUID dst_uuid = entry->DstUUID;
  const std::string db_name = entry->DbName;
  const std::string cached_name = entry->DstCollName;
  base::Clock& clock = ctx.clock();
  const base::MonotonicTime start = clock.Monotonic();

  // Paid once per call for the whole buffer: repeated attempts and the single inserts below don't
  // wait again.
  WaitForRateLimiter(ctx, db, TotalBytes(docs));
  const base::MonotonicTime waited = clock.Monotonic();

  // Built once and used for each measurement of the call. The labels come from the source
  // namespace, so a rename on the destination leaves them unchanged.
  const metricsdk::MeasurementAttributes attrs = tdotel::WithGlobalAttributes([&] {
    std::vector<metricsdk::KeyValue> kvs =
        maybeCreateCollectionAttributes(largestCollectionUUIDs_, src_uuid, src_ns.DB, src_ns.Coll);
    kvs.push_back(metricsdk::Int64("inserter", inserterID_));
    return kvs;
  }());

  const retry::Retryer<> retryer = retry::New(retrySettings_)
                                       .WithOperationLogLevel(eventlog::TraceLevel)
                                       .WithClientTypeLogField(quarrogo::clienttype::Destination)
                                       .WithDatabaseLogField(db_name)
                                       .WithDuplicateKeyErrorLogMessage("bulk insertion");
  const quarro::bson::D added_fields = AddedCommandFields(dst_uuid);
  // Kept across the attempts of the run.
  size_t handled = 0;
  LabeledError accumulated;
  // A capped collection's ordered insert that stopped at a write error it may skip (a duplicate
  // key or a dropped constraint error): the documents after that one go one at a time.
  std::optional<size_t> capped_resume;

  // Sends what is left under the name the retryer passes in, which can differ from cached_name
  // after a rename.
  auto attempt = [&](const tdcontext::C& actx, retry::State& state,
                     const std::string& coll_name) -> LabeledError {
    // Runs at most once per attempt, since each path either returns or sets handled to
    // docs.size(). With no documents nothing is sent, and an attempt made after the batch is
    // handled only returns the gathered duplicates again.
    while (handled < docs.size()) {
      const std::span<const quarro::bson::Raw> batch = docs.subspan(handled);
      const int64_t batch_bytes = TotalBytes(batch);
      // Recorded before the send, so a batch that takes three attempts appears three times in
      // these histograms.
      metrics_.docsPerBatchHistogram.Record(static_cast<int64_t>(batch.size()), attrs);
      metrics_.bytesPerBatchHistogram.Record(batch_bytes, attrs);

      quarro::options::InsertManyOptionsBuilder opts = quarro::options::InsertMany();
      // Unordered inserts go on past a failing document, so one duplicate doesn't hold up the
      // rest. A capped collection keeps insertion order, so its insert is ordered and the server
      // stops at the first failure.
      opts.SetOrdered(capped).SetBypassDocumentValidation(true);
      if (base::Error err = quarro::xoptions::SetInternalInsertManyOptions(
              opts, "addCommandFields", quarro::options::AnyValue(added_fields))) {
        return le::NewFromErrorWithMsg(err, "set internal InsertMany options");
      }
      LabeledError err =
          InsertManyViews(actx.WithTimedOp(tdcontext::CollectionCopyDestinationWriteOperation),
                          db.Collection(coll_name), batch, opts);
      // The failpoint is checked after the insert and on the first attempt only: the documents may
      // already be written when its error replaces the result, and a repeated attempt runs
      // undisturbed.
      if (state.GetAttemptNumber() == 0) {
        if (base::Error fp = actx.TriggerFailpoint(kBulkInserterFailpoint)) {
          err = le::NewFromError(fp);
        }
      }

      if (!err) {
        metrics_.byteCounter.Add(batch_bytes, attrs);
        metrics_.docCounter.Add(static_cast<int64_t>(batch.size()), attrs);
      } else if (!shared::tderror::IsSimpleDuplicateKeyError(err)) {
        // Tried before the plain constraint check, as a mix holds both kinds. An error that fits
        // neither branch goes to the retryer with handled unchanged, so a further attempt sends
        // the whole batch again.
        if (std::optional<MixedWriteErrors> mixed = SplitDuplicateAndConstraintErrors(err)) {
          // Duplicates beside dropped documents: drop those, and go on as for duplicates.
          (void)findAndHandleSimpleDocConstraintErr(actx, db_name, cached_name, mixed->constraints,
                                                    batch);
          err = mixed->duplicates;
        } else if (findAndHandleSimpleDocConstraintErr(actx, db_name, cached_name, err, batch)) {
          // The server stopped at this document. If index 3 of 10 failed, capped_resume becomes 0
          // + 3 + 1 = 4, and the fifth document is the first to be sent alone. An unordered insert
          // needs no resume point, as it has tried them all.
          if (capped) {
            if (std::optional<size_t> at = FirstWriteErrorIndex(err))
              capped_resume = handled + *at + 1;
          }
          return nullptr;
        } else {
          return err;
        }
      }
      if (err) {  // a simple duplicate-key error
        // An ordered insert ended at the duplicate, so the rest is still unsent: handled must not
        // move to docs.size(), and the resume point carries the work on.
        if (capped) {
          if (std::optional<size_t> at = FirstWriteErrorIndex(err))
            capped_resume = handled + *at + 1;
          return err;
        }
        accumulated = appendDuplicateKeyErrors(actx, accumulated, err);
      }
      handled = docs.size();
    }
    return accumulated;
  };

  auto [final_name, err] = retryer.RunForUUIDAndTransientErrors(
      ctx,
      base::Sprintf("Flushing documents from [%d:%d) in batches of %d.", 0, docs.size(),
                    docs.size()),
      cached_name, attempt);
  // An empty name with an error is no name at all; without one it marks a dropped collection.
  if (final_name != cached_name && (!err || !final_name.empty())) {
    uuidMap_->UpdateCachedDstCollName(ctx, src_uuid, final_name);
  }

  // A duplicate may come back from the retryer as an error, and it mustn't stop the remainder.
  // With any other error the resume point is ignored and the caller gets that error.
  const bool skippable = !err || shared::tderror::IsSimpleDuplicateKeyError(err);
  if (capped && capped_resume && skippable) {
    // One at a time and in order, so the capped collection keeps the source's order and a further
    // skipped document costs only itself. This comes after the map update because each call reads
    // the name from the map.
    for (size_t i = *capped_resume; i < docs.size(); ++i) {
      if (LabeledError one = InsertOneForCappedColl(ctx, docs[i], db, src_uuid)) {
        return {base::Duration(0), base::Duration(0),
                le::Wrap(one,
                         "failed to insert single document for capped collection during bulk "
                         "insertion fallback")};
      }
      metrics_.docCounter.Add(1, attrs);
      metrics_.byteCounter.Add(static_cast<int64_t>(docs[i].size()), attrs);
    }
  }

  if (err && shared::tderror::IsSimpleDuplicateKeyError(err)) err = nullptr;
  return {waited - start, clock.Monotonic() - waited, err};
}

// Follows the scheme of the bulk run for one document: fresh entry, own retryer, changed name
// written back. It neither waits for the rate limiter nor records metrics; the caller does the
// counting.
LabeledError BulkInserter::InsertOneForCappedColl(const tdcontext::C& ctx,
                                                  const quarro::bson::Raw& doc,
                                                  const util::dbtypes::DestinationDatabase& db,
                                                  const UUID& src_uuid) {
  auto [entry, entry_err] = entryOf(src_uuid);
  if (entry_err) return entry_err;
  const std::string db_name = entry->DbName;
  const std::string cached_name = entry->DstCollName;
  const quarro::bson::D added_fields = AddedCommandFields(entry->DstUUID);
  const retry::Retryer<> retryer =
      retry::New(retrySettings_)
          .WithOperationLogLevel(eventlog::TraceLevel)
          .WithClientTypeLogField(quarrogo::clienttype::Destination)
          .WithDatabaseLogField(db_name)
          .WithDuplicateKeyErrorLogMessage("capped collection insertion");
  auto attempt = [&](const tdcontext::C& actx, retry::State&,
                     const std::string& coll_name) -> LabeledError {
    quarro::options::InsertOneOptionsBuilder opts = quarro::options::InsertOne();
    opts.SetBypassDocumentValidation(true);
    if (base::Error err = quarro::xoptions::SetInternalInsertOneOptions(
            opts, "addCommandFields", quarro::options::AnyValue(added_fields))) {
      return le::NewFromErrorWithMsg(err, "set internal InsertOne options");
    }
    LabeledError err =
        db.Collection(coll_name)
            .InsertOne(actx.WithTimedOp(tdcontext::CollectionCopyDestinationWriteOperation),
                       base::reflect::Value::OfConst(doc), {&opts})
            .second;
    // The span covers the caller's document in place, giving the handler a batch of one in which a
    // write error's index 0 fits.
    if (err && findAndHandleSimpleDocConstraintErr(actx, db_name, cached_name, err,
                                                   std::span<const quarro::bson::Raw>(&doc, 1))) {
      return nullptr;
    }
    return err;
  };
  auto [final_name, err] = retryer.RunForUUIDAndTransientErrors(
      ctx, "Inserting one document for a capped collection.", cached_name, attempt);
  if (final_name != cached_name && (!err || !final_name.empty())) {
    uuidMap_->UpdateCachedDstCollName(ctx, src_uuid, final_name);
  }
  if (err && shared::tderror::IsSimpleDuplicateKeyError(err)) return nullptr;
  return err;
}

}  // namespace tandry::bulkinserter
