// Random `_id` detection. Why these choices:
// - Only large collections are tested (MinRandomIdCollSize): a small collection copies quickly
//   either way, and the test itself costs a few scans.
// - Windows are read from both ends and spaced by the skip so they do not overlap; every window is
//   read at the same time, with only `_id` projected and read concern "available".
// - A window that cannot be judged (collection dropped, nothing read, coefficient not
//   computable) counts as fully correlated, which leans towards `_id` order, the safe default.

#include "internal/tandry/randomid.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "base/format.h"
#include "base/thread_annotations.h"
#include "internal/tandry/constants/constants.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/statistics/stats.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/tdroutinegroup/group.h"
#include "internal/tandry/util/collstats/collstats.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-go/clienttype/client_type.h"
#include "quarro-go/correlation/spearman.h"

namespace tandry {

namespace bson = quarro::bson;
namespace le = shared::labelederror;

namespace {

// The three fields every line of one collection's test carries.
template <class E>
E& CollectionFields(E& e, std::string_view db, std::string_view coll,
                    const quarrogo::uuid::UUID& uuid) {
  e.Str("database", db).Str("collection", coll).Str("collectionUUID", uuid.String());
  return e;
}

LabeledError NonTransient(LabeledError err) {
  err.WithLabels(le::kNonTransientError);
  return err;
}

}  // namespace

std::pair<LabeledError, double> computeSpearmanCoeff(const tdcontext::C& ctx,
                                                     std::span<const double> record_ids,
                                                     std::span<const double> indices) {
  if (base::Error err = ctx.TriggerFailpoint("RandomnessCoeffComputationFailpoint")) {
    return {le::NewFromError(err), 1};
  }
  base::Result<double> r = quarrogo::correlation::Spearman(indices, record_ids);
  if (!r) return {le::NewFromError(r.error()), 0};
  return {nullptr, *r};
}

std::tuple<int64_t, int64_t, int64_t> adjustRandomIdParams(const tdcontext::C& ctx,
                                                           int64_t doc_count, int64_t chunk_size,
                                                           int64_t num_chunks, int64_t skip) {
  const auto& log = ctx.GetLogger();
  if (num_chunks > 1 && num_chunks % 2 == 1) {
    --num_chunks;
    log.Debug().Msg(
        base::Sprintf("Odd number of chunks; setting chunkSize = %d, numChunks = %d, skip = %d",
                      chunk_size, num_chunks, skip));
  }
  if (doc_count < chunk_size * num_chunks) {
    log.Debug().Msg(
        base::Sprintf("Not enough documents; setting chunkSize = %d, numChunks = %d, skip = %d",
                      doc_count, 1, 0));
    return {doc_count, 1, 0};
  }
  if (doc_count >= num_chunks * (chunk_size + skip) && skip >= chunk_size) {
    return {chunk_size, num_chunks, skip};
  }
  log.Debug().Msg(base::Sprintf(
      "Avoiding overlap; setting chunkSize = %d, numChunks = %d, skip = %d", chunk_size, 2, 0));
  return {chunk_size, 2, 0};
}

std::pair<bool, LabeledError> Tandry::ShouldEnableNaturalScan(const tdcontext::C& ctx,
                                                              const globalstate::UUIDEntry& entry) {
  const std::string& db = entry.DbName;
  const std::string& coll = entry.SrcCollName;
  auto debug = [&](const std::string& message) {
    auto e = ctx.GetLogger().Debug();
    CollectionFields(e, db, coll, entry.SrcUUID).Msg(message);
  };
  if (entry.Clustered) {
    debug("skipping random _id check because collection is clustered");
    return {false, nullptr};
  }
  if (entry.CappedSpec) {
    debug("skipping random _id check because collection is capped");
    return {false, nullptr};
  }
  auto [stats, err] = util::collstats::CollectionStorageStats(ctx, retrySettings_,
                                                              {.StartAt = std::nullopt,
                                                               .DB = srcClient_->UnsafeDatabase(db),
                                                               .CollName = coll,
                                                               .CollUUID = entry.SrcUUID});
  if (err) return {false, err};
  if (stats.StorageSizeBytes < constants::MinRandomIdCollSize) {
    debug(base::Sprintf("skipping random _id check because collection size is too small; %d < %d",
                        stats.StorageSizeBytes, constants::MinRandomIdCollSize));
    return {false, nullptr};
  }
  if (stats.DocumentCount <= 1) {
    debug(base::Sprintf("skipping random _id check because collection docCount is too small: %d",
                        stats.DocumentCount));
    return {false, nullptr};
  }
  auto src_db = std::make_shared<const util::dbtypes::SourceDatabase>(srcClient_->Database(db));
  auto [took, check_err, r] = CheckRandomId(ctx, coll, src_db, stats.DocumentCount, entry.SrcUUID);
  if (check_err) return {false, le::Wrap(check_err, "checking for random _id")};

  base::Duration total = Stats->DetectRandomIdTotalTime.load();
  while (!Stats->DetectRandomIdTotalTime.compare_exchange_weak(total, total + took)) {
  }
  {
    base::WriterLock lock(Stats->RandomIdStatsLock);
    Stats->DetectRandomIdMaxTime = std::max(Stats->DetectRandomIdMaxTime, took);
  }
  const double threshold = ctx.HiddenFlags()->RandomIdCorrelationCoefficient;
  if (r <= threshold) {
    auto e = ctx.GetLogger().Info();
    CollectionFields(e, db, coll, entry.SrcUUID)
        .Msg(base::Sprintf(
            "will copy collection in natural order because correlation coefficient is <= %v",
            threshold));
    base::WriterLock lock(Stats->RandomIdStatsLock);
    Stats->RandomIdRVals.push_back(r);
    return {true, nullptr};
  }
  debug(base::Sprintf("will copy collection in _id order because correlation coefficient is > %v",
                      threshold));
  return {false, nullptr};
}

std::tuple<base::Duration, LabeledError, double> Tandry::CheckRandomId(
    const tdcontext::C& ctx, const std::string& coll_name,
    std::shared_ptr<const util::dbtypes::SourceDatabase> src_db, int64_t doc_count,
    const quarrogo::uuid::UUID& src_uuid) {
  const auto& flags = *ctx.HiddenFlags();
  auto [chunk_size, num_chunks, skip] = adjustRandomIdParams(
      ctx, doc_count, flags.RandomIdChunkSize, flags.RandomIdNumChunks, flags.RandomIdSkip);
  const std::string db_name = src_db->Name();
  CorrArgs args{.SrcDB = std::move(src_db),
                .CollName = coll_name,
                .SrcUUID = src_uuid,
                .ChunkSize = chunk_size,
                .NumChunks = num_chunks,
                .Skip = skip};
  auto [took, err, r] = GetAvgCorrelation(ctx, args);
  if (err) {
    return {took, le::Wrap(err, "getting collection's average correlation coefficient"), r};
  }
  auto e = ctx.GetLogger().Info();
  CollectionFields(e, db_name, coll_name, src_uuid)
      .Str("timeTaken", base::FormatDuration(took))
      .Float64("r", r)
      .Msg("completed random _id check");
  return {took, nullptr, r};
}

std::tuple<base::Duration, LabeledError, double> Tandry::GetAvgCorrelation(const tdcontext::C& ctx,
                                                                           const CorrArgs& args) {
  const base::Time start = GetTimeNow();
  std::vector<double> rs;
  if (args.NumChunks == 1) {
    auto [r, err] = GetCorrelation(ctx, ScanDirection::kForward, args);
    if (err) {
      return {GetTimeNow().Sub(start), le::Wrap(err, "getting single correlation coefficient"), 0};
    }
    rs.push_back(std::abs(r));
  } else {
    auto [list, err] = GetCorrelationsInParallel(ctx, args);
    if (err) {
      return {GetTimeNow().Sub(start),
              le::Wrapf(err, "getting %d correlation coefficients in parallel", args.NumChunks), 0};
    }
    rs = std::move(list);
  }
  const base::Duration took = GetTimeNow().Sub(start);
  const double mean =
      rs.empty() ? 0 : std::accumulate(rs.begin(), rs.end(), 0.0) / static_cast<double>(rs.size());
  auto e = ctx.GetLogger().Debug();
  CollectionFields(e, args.SrcDB->Name(), args.CollName, args.SrcUUID)
      .Str("timeTaken", base::FormatDuration(took))
      .Floats64("r values", rs)
      .Msg("averaging r values");
  return {took, nullptr, mean};
}

std::pair<std::vector<double>, LabeledError> Tandry::GetCorrelationsInParallel(
    const tdcontext::C& ctx, const CorrArgs& args) {
  base::Mutex mu;
  std::vector<double> rs;  // guarded by mu
  tdroutinegroup::Group group = tdroutinegroup::New(ctx, "Detect Random _id Group");
  for (int64_t i = 0; i < args.NumChunks / 2; ++i) {
    CorrArgs window = args;
    window.Skip = i * args.Skip;
    for (ScanDirection dir : {ScanDirection::kForward, ScanDirection::kReverse}) {
      const char* name = dir == ScanDirection::kForward ? "Forward Scan %d" : "Reverse Scan %d";
      group.NewRoutine(base::Sprintf(name, i),
                       [this, dir, window, &mu, &rs](const tdcontext::C& rctx) -> LabeledError {
                         auto [r, err] = GetCorrelation(rctx, dir, window);
                         if (err) {
                           return le::Wrapf(err, "getting correlation coefficient with skip %d",
                                            window.Skip);
                         }
                         base::MutexLock lock(mu);
                         rs.push_back(std::abs(r));
                         return nullptr;
                       });
    }
  }
  LabeledError err = group.Wait();
  base::MutexLock lock(mu);
  if (err) return {rs, le::Wrap(err, "getting correlation coefficients in parallel")};
  if (static_cast<int64_t>(rs.size()) != args.NumChunks) {
    return {rs, le::Newf("did not calculate enough coefficients")};
  }
  return {rs, nullptr};
}

std::pair<double, LabeledError> Tandry::GetCorrelation(const tdcontext::C& ctx,
                                                       ScanDirection direction,
                                                       const CorrArgs& args) {
  const bool forward = direction == ScanDirection::kForward;
  const std::string& db = args.SrcDB->Name();
  auto retryer = retry::New<recordIdsAndIndices>(retrySettings_)
                     .WithClientTypeLogField(quarrogo::clienttype::Source)
                     .WithDatabaseLogField(db)
                     .WithCollectionUUIDLogField(args.SrcUUID);
  auto [window, name, err] = retryer.RunForUUIDAndTransientErrorsWithValue(
      ctx, "Retrieving recordIds from collection", args.CollName,
      [&](const tdcontext::C& c, retry::State&,
          const std::string& coll) -> std::pair<recordIdsAndIndices, LabeledError> {
        const bson::D cmd{{"find", coll},
                          {"projection", bson::D{{"_id", int32_t{1}}}},
                          {"showRecordId", true},
                          {"sort", bson::D{{"_id", int32_t{forward ? 1 : -1}}}},
                          {"skip", args.Skip},
                          {"limit", args.ChunkSize},
                          {"readConcern", bson::D{{"level", "available"}}}};
        auto [cursor, run_err] = args.SrcDB->RunCommandCursor(c, cmd, args.SrcUUID);
        if (run_err) return {{}, run_err};
        recordIdsAndIndices out;
        LabeledError doc_err;
        for (int64_t k = 0; cursor->Next(c); ++k) {
          bson::Raw doc(bson::SharedBytes(cursor->CurrentBuffer(), cursor->Current));
          auto rid = doc.LookupErr("$recordId");
          if (!rid) {
            doc_err = NonTransient(le::NewFromErrorWithMsgf(
                rid.error(), "lookup $recordId in document: %#q", doc.String()));
            break;
          }
          std::optional<int64_t> n = rid->AsInt64OK();
          if (!n) {
            doc_err = NonTransient(le::Newf("recordId not an int64"));
            break;
          }
          out.recordIds.push_back(static_cast<double>(*n));
          out.indices.push_back(static_cast<double>(forward ? k : args.ChunkSize - k - 1));
        }
        if (!doc_err && cursor->Err()) doc_err = le::NewFromError(cursor->Err());
        (void)cursor->Close(c);
        if (doc_err) return {{}, doc_err};
        return {std::move(out), nullptr};
      });
  if (err) return {0, le::Wrap(err, "getting recordIds")};
  auto debug = [&](std::string_view message) {
    auto e = ctx.GetLogger().Debug();
    CollectionFields(e, db, args.CollName, args.SrcUUID).Msg(message);
  };
  if (name.empty()) {
    debug("Skipping correlation calculation because collection has been dropped");
    return {1, nullptr};
  }
  if (window.recordIds.empty()) {
    debug("Skipping correlation calculation because collection is empty");
    return {1, nullptr};
  }
  auto [coeff_err, r] = computeSpearmanCoeff(ctx, window.recordIds, window.indices);
  if (coeff_err) {
    auto e = ctx.GetLogger().Debug();
    CollectionFields(e, db, args.CollName, args.SrcUUID)
        .Err(coeff_err.ToError())
        .Msg("Skipping failed correlation calculation");
    return {1, nullptr};
  }
  return {r, nullptr};
}

}  // namespace tandry
