// The checks over the source's data: room on the destination's filesystem for the source's data
// and indexes, the refusal of legacy index formats before a reversible sync, and the warning that
// persisted query settings are not copied. Readings that only prevent the disk check from being
// made (no filesystem figures, no host information) warn and let the start go on; a failed size
// estimate refuses the start, so a source that cannot be measured is never taken to fit.

#include "internal/tandry/disk_space.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "internal/tandry/listcatalogspec/listcatalogspec.h"
#include "internal/tandry/namespacefilter/filter.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/tandry_internal.h"
#include "internal/tandry/tdroutinegroup/group.h"
#include "internal/tandry/util/collstats/collstats.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "internal/tandry/util/topologyutil/topologyutil.h"
#include "internal/tandry/versionflags/versionflags.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-go/quarroext/reply_fields.h"
#include "shared/labelederror/builder.h"

namespace tandry {

namespace lbl = shared::labelederror;
namespace topo = util::topologyutil;
using quarro::bson::A;
using quarro::bson::D;

namespace {

using internal_tandry::kBytesPerGiB;

// Decides from figures read off the two clusters whether a start may go on. The disk check passes
// its skips first, then reads the destination's filesystem, and only then has the source sized by
// listing its collections and reading each one's statistics in a limited group of routines. The
// index check walks the same kind of listing one collection at a time and stops at the first
// refusal, while the query settings path only logs. Both cluster clients must be set before the
// disk and index checks, which use them without a null test.
constexpr std::string_view kReverseStepsDocs =
    "https://www.quarrodb.com/docs/tandry/reference/api/reverse/#steps";
constexpr std::string_view kQuerySettingsDocs =
    "https://www.quarrodb.com/docs/manual/reference/command/setQuerySettings/";

// Shared by the warning for settings found and the one for a failed count, so both end in the same
// advice.
std::string QuerySettingsNote() {
  return base::Sprintf(
      "tandry does not copy persisted query settings, so if you need them copied, do so "
      "manually. For more details, see: %s",
      kQuerySettingsDocs);
}

using internal_tandry::ListText;

}  // namespace

// Figures are rounded to two decimals here, but the check compares them unrounded: 124.999 GiB
// free against 125 is refused with both printed as 125.00.
std::string InsufficientDestinationDiskSpaceError::Message() const {
  return base::Sprintf(
      "the destination cluster's filesystem has %.2f GiB free, but the migration requires an "
      "estimated %.2f GiB (source data and index size with a %.2fx safety margin). Free up disk "
      "space on the destination and retry /start, or set skipDiskSpaceCheck to true in the /start "
      "request to bypass this check",
      AvailableGiB, RequiredGiB, kDiskSpaceSafetyMargin);
}

// Compares by subtraction because computing a + b first could overflow, which is undefined for
// signed integers. With a = INT64_MAX - 5 and b = 10, the room left is 5, so the result is
// INT64_MAX. A negative a would overflow the subtraction itself.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  return b > kMax - a ? kMax : a + b;
}

// A null result means either that the space suffices or that the check was skipped; only the log
// tells which, and the follower's skip logs nothing.
LabeledError Tandry::checkSufficientDestinationDiskSpace(
    const tdcontext::C& ctx, const globalstate::GlobalState* gs,
    const quarro::bson::Timestamp& start_at_ts, const namespacefilter::Filter* filter,
    const webserver::api::StartRequest& request) {
  // Another instance of the sync started first and made its own check.
  if (gs != nullptr) return nullptr;
  if (srcClient_->StorageType().IsDisagg()) {
    ctx.GetLogger().Info().Msg(
        "Skipping the destination disk space check because the source cluster uses disaggregated "
        "storage.");
    return nullptr;
  }
  if (dstClient_->StorageType().IsDisagg()) {
    ctx.GetLogger().Info().Msg(
        "Skipping the destination disk space check because the destination cluster uses "
        "disaggregated storage.");
    return nullptr;
  }
  // Tested after the storage kinds, so a request that sets the flag on disaggregated storage logs
  // the storage reason instead.
  if (request.SkipDiskSpaceCheck) {
    ctx.GetLogger().Info().Msg(
        "Skipping the destination disk space check because skipDiskSpaceCheck is set.");
    return nullptr;
  }
  // Read before the source is sized: one request here can spare the source a statistics read per
  // collection.
  auto [space, serr] = topo::FetchFilesystemDiskSpace(ctx, retrySettings_, dstClient_);
  if (serr) {
    ctx.GetLogger().Warn().HandledError(serr).Msg(
        "Skipping the destination disk space check because the destination's disk space could "
        "not be fetched.");
    return nullptr;
  }
  // The negated comparison takes zero, a negative and a NaN alike as no reported size.
  if (!(space.TotalGiB > 0)) {
    ctx.GetLogger().Warn().Msg(
        "Skipping the destination disk space check because the destination did not report its "
        "filesystem size.");
    return nullptr;
  }
  auto [estimate, eerr] = estimateSourceOnDiskSizeBytes(ctx, start_at_ts, filter);
  if (eerr) return eerr;

  double free_gib = space.FreeGiB();
  // Replaces only the free figure, after the estimate has run, so the refusal still shows the real
  // requirement.
  if (ctx.TriggerFailpoint("DestinationDiskFull")) free_gib = 0;
  // The cast comes before the division so that parts of a GiB count. 100 GiB of data and indexes
  // gives 100 * 1.25 = 125 GiB required.
  const double required_gib = static_cast<double>(estimate) / kBytesPerGiB * kDiskSpaceSafetyMargin;
  // Logged before the comparison, so a refused start leaves its figures in the log as well.
  ctx.GetLogger()
      .Info()
      .Int64("estimatedSourceSizeBytes", estimate)
      .Float64("requiredDestinationGiB", required_gib)
      .Float64("freeDestinationGiB", free_gib)
      .Msg("Checked the destination's free disk space against the estimated source data size.");
  // Strictly greater, so an exact fit passes: 125 required against 125 free, or 0 against 0 for a
  // source with only views.
  if (required_gib > free_gib) {
    return lbl::NewFromError(
        base::MakeError<InsufficientDestinationDiskSpaceError>(required_gib, free_gib));
  }
  return nullptr;
}

// Lists the source at the start timestamp, reads the statistics of the collections concurrently
// and adds them up. On failure the number is 0 whatever was summed so far, so callers must test
// the error first.
std::pair<int64_t, LabeledError> Tandry::estimateSourceOnDiskSizeBytes(
    const tdcontext::C& ctx, const quarro::bson::Timestamp& start_at_ts,
    const namespacefilter::Filter* filter) {
  auto [dbs, specs, lerr] =
      listcatalogspec::GetDBNamesAndSpecs(ctx, retrySettings_, *srcClient_, start_at_ts, filter);
  if (lerr) return {0, lerr};
  // Views have no storage of their own.
  std::vector<listcatalogspec::SpecPtr> colls;
  for (const std::string& db : dbs) {
    auto it = specs.find(db);
    // A database listed without specifications adds nothing here, whereas checkIndexVersion
    // refuses it.
    if (it == specs.end()) continue;
    for (const listcatalogspec::SpecPtr& s : it->second) {
      if (s->Type == "collection") colls.push_back(s);
    }
  }

  // The routines hold references to total, mu and first_err, so group.Wait() has to come before
  // this function returns.
  std::atomic<int64_t> total{0};
  std::mutex mu;
  LabeledError first_err;  // guarded by mu
  tdroutinegroup::Group group = tdroutinegroup::New(ctx, "Source Size Estimator");
  group.SetLimit(sourceSizeEstimatorConcurrency(ctx));
  for (size_t i = 0; i < colls.size(); ++i) {
    // The first failure cancels the group: nothing more is launched.
    if (group.Ctx().Done()) break;
    // Captured by value, so each routine keeps its own pointer to the specification after the loop
    // has moved on.
    const listcatalogspec::SpecPtr spec = colls[i];
    group.NewRoutine(
        base::Sprintf("Source Size Estimator Routine #%d", static_cast<int64_t>(i)),
        [this, spec, &start_at_ts, &total, &mu, &first_err](const tdcontext::C& c) -> LabeledError {
          auto [stats, err] = util::collstats::CollectionStorageStats(
              c, retrySettings_,
              {.StartAt = start_at_ts,
               .DB = srcClient_->UnsafeDatabase(spec->DbName),
               .CollName = spec->CollName,
               .CollUUID = spec->UUIDOpt});
          if (err) {
            // Only the first failure is kept. Reads cut short by the group's cancellation may fail
            // later, and their errors must not hide the cause.
            std::lock_guard<std::mutex> lock(mu);
            if (!first_err) first_err = err;
            return err;
          }
          // A collection dropped since the listing reads as zeros.
          const int64_t size = SaturatingAdd(std::max<int64_t>(stats.OnDiskSizeBytes, 0),
                                             std::max<int64_t>(stats.TotalIndexSizeBytes, 0));
          // A failed exchange reloads seen, and the sum is computed again from the newer total, so
          // no routine's size is lost. A plain fetch_add could not hold the total at INT64_MAX.
          int64_t seen = total.load();
          while (!total.compare_exchange_weak(seen, SaturatingAdd(seen, size))) {
          }
          return nullptr;
        });
  }
  LabeledError wait_err = group.Wait();
  {
    std::lock_guard<std::mutex> lock(mu);
    // The recorded first failure takes precedence over whatever error the group reports.
    if (first_err) wait_err = first_err;
  }
  if (wait_err) {
    return {0, lbl::Wrap(wait_err, "failed to estimate the total size of source collections")};
  }
  return {total.load(), nullptr};
}

// The result affects how fast the estimate runs, not its sum, so a failed read falls back to the
// default instead of failing the start. Within the bounds, 2 cores give 4 tasks, 12 give 12 and
// 128 give 64.
int Tandry::sourceSizeEstimatorConcurrency(const tdcontext::C& ctx) {
  auto [host, err] = topo::FetchHostInfo(ctx, retrySettings_, srcClient_);
  if (err) {
    ctx.GetLogger()
        .Warn()
        .HandledError(err)
        .Int("concurrency", kDefaultSourceSizeEstimatorConcurrency)
        .Msg(
            "Could not fetch the source's host info; using the default source size estimator "
            "concurrency.");
    return kDefaultSourceSizeEstimatorConcurrency;
  }
  return std::clamp<int>(host.EffectiveNumCores(), kMinSourceSizeEstimatorConcurrency,
                         kMaxSourceSizeEstimatorConcurrency);
}

// Goes through the collections in listing order and returns the first problem, so a source with
// several legacy collections is reported one at a time.
LabeledError Tandry::checkIndexVersion(const tdcontext::C& ctx,
                                       const quarro::bson::Timestamp& start_at_ts,
                                       const namespacefilter::Filter* filter) {
  auto [dbs, specs, err] =
      listcatalogspec::GetDBNamesAndSpecs(ctx, retrySettings_, *srcClient_, start_at_ts, filter);
  if (err) return err;
  for (const std::string& db : dbs) {
    auto it = specs.find(db);
    if (it == specs.end() || it->second.empty()) {
      return lbl::LabeledErrorBuilder("no collection specifications found")
          .WithDatabase(db)
          .WithLabels(lbl::kInvalidSourceMetadata)
          .Build();
    }
    for (const listcatalogspec::SpecPtr& spec : it->second) {
      if (spec->Type == "view") continue;
      // An unknown type is an error here, since passing over it would let its indexes go
      // unchecked. The size estimate leaves such types out silently.
      if (spec->Type != "collection") {
        return lbl::Newf("Namespace %#q is of unrecognized type: %s",
                         spec->DbName + "." + spec->CollName, spec->Type);
      }
      if (LabeledError lerr = maybeCheckLegacyIndexes(ctx, *spec)) return lerr;
    }
  }
  return nullptr;
}

LabeledError Tandry::maybeCheckLegacyIndexes(const tdcontext::C& ctx,
                                             const listcatalogspec::Spec& spec) {
  // Tested here and not in the caller, so the listing and the type checks of checkIndexVersion
  // still run for a disaggregated source.
  if (srcClient_->StorageType().IsDisagg()) return nullptr;
  auto [names, err] =
      util::collstats::LegacyIndexNames(ctx, retrySettings_,
                                        {.StartAt = std::nullopt,
                                         .DB = srcClient_->UnsafeDatabase(spec.DbName),
                                         .CollName = spec.CollName,
                                         .CollUUID = spec.UUIDOpt});
  if (err) {
    // A failed read carries the database and collection as fields of the error, while the refusal
    // below names them only in its text.
    LabeledError wrapped = lbl::Wrap(err, "failed to check legacy indexes");
    wrapped.WithDatabase(spec.DbName).WithCollection(spec.CollName);
    return wrapped;
  }
  if (names.empty()) return nullptr;
  return lbl::Newf(
      "contains unsupported legacy index(es) %s for collection %#q in database %#q. you must "
      "resync all nodes in the source cluster. see %s for details",
      ListText(names), spec.CollName, spec.DbName, kReverseStepsDocs);
}

// Returns nothing, so neither a failed count nor settings that are found can stop the caller.
void Tandry::WarnAboutPersistedQuerySettingsIfNeeded(const tdcontext::C& ctx) {
  // The flag is tested before the query, so a source version without persisted settings is never
  // sent $querySettings.
  if (!srcClient_ || !srcClient_->VersionFlagIsEnabled(
                         versionflags::PerClientVersionFlag::CanPersistQuerySettings)) {
    return;
  }
  auto [count, err] = countPersistedQuerySettings(ctx, srcClient_);
  if (err) {
    // The count is logged as null, not 0, so a reader of the log can tell an unknown number from
    // none.
    ctx.GetLogger()
        .Warn()
        .HandledError(err)
        .RawJSON("persistedQuerySettingsCount", "null")
        .Msg(base::Sprintf(
            "Failed to determine if source has persisted query settings. Check this manually. %s",
            QuerySettingsNote()));
    return;
  }
  if (count == 0) {
    ctx.GetLogger()
        .Info()
        .Int64("persistedQuerySettingsCount", 0)
        .Msg("Source contains no persisted query settings.");
    return;
  }
  ctx.GetLogger()
      .Warn()
      .Int64("persistedQuerySettingsCount", count)
      .Msg(base::Sprintf("Source contains persisted query settings. %s", QuerySettingsNote()));
}

std::pair<int64_t, LabeledError> countPersistedQuerySettings(
    const tdcontext::C& ctx, const std::shared_ptr<const util::dbtypes::UnsafeClient>& client) {
  // The aggregation is on the database, not a collection, hence the 1 in place of a name. $count
  // reduces the settings to a single document.
  const D cmd{{"aggregate", int32_t{1}},
              {"pipeline", A{D{{"$querySettings", D{}}}, D{{"$count", "count"}}}},
              {"cursor", D{}}};
  auto [cursor, err] =
      client->UnsafeDatabase("admin")->RunCommandCursorWithoutCollectionUUID(ctx, cmd);
  if (err) return {0, lbl::Wrap(err, "failed to request persisted query settings")};
  std::vector<std::vector<uint8_t>> docs;
  if (base::Error aerr = cursor->All(ctx, docs)) {
    return {0, lbl::NewFromErrorWithMsg(aerr, "failed to fetch persisted query settings")};
  }
  // $count emits no document when its input is empty, so an empty reply is a valid count of zero.
  if (docs.empty()) return {0, nullptr};
  if (docs.size() > 1) {
    std::string shown = "[";
    for (size_t i = 0; i < docs.size(); ++i) {
      if (i > 0) shown += " ";
      shown += quarro::bsoncore::Document(docs[i]).String();
    }
    shown += "]";
    return {0, lbl::Newf("should have gotten exactly 1 document from aggregation; got: %s", shown)};
  }
  int64_t count = 0;
  // A reply whose count cannot be read is an error; taking it as 0 would tell the operator there
  // is nothing to copy.
  if (base::Error derr = quarrogo::quarroext::replyfields::Int64(
          quarro::bsoncore::Document(docs[0]), "count", "", &count)) {
    return {0, lbl::NewFromErrorWithMsg(derr, "failed to fetch persisted query settings")};
  }
  return {count, nullptr};
}

}  // namespace tandry
