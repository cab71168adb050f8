// The sync's balancer policy: no chunk migration may touch a migrated collection on either
// cluster while the sync runs, and no balancing window may be configured. At start the coordinator
// stops a balancer it finds on (recording it first) and waits for migrations in flight to end;
// later checks only verify; a commit that cannot be reversed starts the recorded balancers again.

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/format.h"
#include "base/ticker.h"
#include "internal/tandry/constants/constants.h"
#include "internal/tandry/namespacefilter/filter.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/sharding/balancer.h"
#include "internal/tandry/util/topologyutil/topologyutil.h"
#include "shared/labelederror/builder.h"

namespace tandry {

namespace bson = quarro::bson;
namespace lbl = shared::labelederror;
namespace sh = util::sharding;
namespace topo = util::topologyutil;
using quarrogo::clienttype::ClientType;

namespace {

// Sets how often progress is logged, not how long the wait lasts: a 15-minute wait logs its first
// line with 14m30s remaining.
constexpr base::Duration kDisabledBalancerWaitTick = std::chrono::seconds(30);

// A null filter and an empty one both count as no filter, which means the whole cluster is
// migrated.
bool FilterHasEntries(const namespacefilter::Filter* filter) {
  return filter != nullptr && !filter->IsEmpty();
}

}  // namespace

// Two cases pass early: a cluster that is not sharded and a balancer that is off altogether. With
// the balancer on, the filter decides: without entries it is an error, otherwise the selected
// collections are checked. A balancer may therefore stay on while migrations are forbidden for the
// filtered collections.
LabeledError Tandry::EnsureBalancerIsOffForClusterOrCollections(
    const tdcontext::C& ctx, const std::shared_ptr<const util::dbtypes::UnsafeClient>& client,
    const namespacefilter::Filter* filter, std::optional<bson::Timestamp> ts) {
  auto [sharded, serr] = topo::IsShardedCluster(ctx, retrySettings_, client);
  if (serr) {
    return lbl::Wrap(serr,
                     "failed to determine whether the cluster is sharded before checking its "
                     "balancer status");
  }
  if (!sharded) return nullptr;
  auto [off, oerr] = sh::IsBalancerOff(ctx, retrySettings_, client);
  if (oerr) return oerr;
  if (off) return nullptr;
  if (!FilterHasEntries(filter)) {
    // The cause is typed by side, so a caller can find it with base::As beneath the text that is
    // wrapped around it later.
    base::Error cause = client->ClientType() == quarrogo::clienttype::Source
                            ? base::MakeError<sh::SourceBalancerOnWithoutNamespaceFilterError>()
                            : base::MakeError<sh::DestinationBalancerOnError>(client->ClientType());
    return lbl::NewFromErrorWithLabels(cause, {lbl::kNonTransientError})
        .WithClientType(client->ClientType());
  }
  auto [uuids, uerr] = uuidsForCollectionsInNamespaceFilter(ctx, client, filter, ts);
  if (uerr) {
    return lbl::Wrap(uerr,
                     "failed to fetch UUIDs for collections in the namespace filter before "
                     "checking the balancer status per-collection");
  }
  // The filter selects no existing collection, so there is nothing to check and a running balancer
  // passes.
  if (uuids.empty()) return nullptr;
  if (LabeledError err = sh::EnsureBalancerIsOffPerCollection(ctx, retrySettings_, client, uuids)) {
    return lbl::Wrap(err,
                     "failed to ensure the balancer is off for all collections in the namespace "
                     "filter");
  }
  return nullptr;
}

// The destination is checked first, so with both balancers on the error names the destination.
// With a filter on db.c and ignore_pre_existing_data false, the source is judged by db.c alone,
// while the destination's balancer must be off entirely.
LabeledError Tandry::EnsureBothBalancersAreOffForShardedClusters(
    const tdcontext::C& ctx, const namespacefilter::Filter* filter, bool ignore_pre_existing_data,
    std::optional<bson::Timestamp> ts) {
  // Without pre-existing data to ignore, the whole destination is the sync's: its balancer must
  // be off, whatever the filter.
  const namespacefilter::Filter* dst_filter = ignore_pre_existing_data ? filter : nullptr;
  if (LabeledError err =
          EnsureBalancerIsOffForClusterOrCollections(ctx, dstClient_, dst_filter, ts)) {
    return lbl::Wrap(err,
                     "failed to confirm that the destination\u2019s shard balancer does not affect "
                     "migrated collections");
  }
  if (LabeledError err = EnsureBalancerIsOffForClusterOrCollections(ctx, srcClient_, filter, ts)) {
    return lbl::Wrap(err,
                     "failed to confirm that the source\u2019s shard balancer does not affect "
                     "migrated collections");
  }
  return nullptr;
}

// Both checks finish before anything is changed, so a failed lookup on either side leaves both
// balancers as they were. A node that is not the coordinator returns at once. syncedMetaData_ must
// be set before the call.
LabeledError Tandry::maybeDisableBalancers(const tdcontext::C& ctx,
                                           const namespacefilter::Filter* filter,
                                           bool ignore_pre_existing_data,
                                           std::optional<bson::Timestamp> ts) {
  if (!syncedMetaData_->IsCoordinator()) return nullptr;
  // (enabled, error): a balancer-enabled error asks for proactive disabling; others fail.
  auto check = [&](const std::shared_ptr<const util::dbtypes::UnsafeClient>& client,
                   const namespacefilter::Filter* f,
                   std::string_view side) -> std::pair<bool, LabeledError> {
    LabeledError err = EnsureBalancerIsOffForClusterOrCollections(ctx, client, f, ts);
    if (!err) return {false, nullptr};
    // A running balancer is the one failure this step can cure; another one, such as a failed
    // lookup, goes back to the caller.
    if (!sh::IsBalancerEnabledError(err)) return {false, err};
    ctx.GetLogger().Info().Err(err).Msg(fmt::format(
        "Could not confirm {0} cluster' balancer is disabled; tandry will proactively disable "
        "the {0} cluster's balancer for the duration of the migration. If the migration is not "
        "reversible, tandry will attempt to re-enable the {0} cluster's balancer at the end of "
        "the commit phase.",
        side));
    return {true, nullptr};
  };
  // Follows the same filter rule as EnsureBothBalancersAreOffForShardedClusters. The two must stay
  // in step, or the start would leave on a balancer that the later checks reject.
  auto [dst_on, derr] =
      check(dstClient_, ignore_pre_existing_data ? filter : nullptr, "destination");
  if (derr) return derr;
  auto [src_on, serr] = check(srcClient_, filter, "source");
  if (serr) return serr;
  if (!src_on && !dst_on) return nullptr;
  return disableBalancersAndWait(ctx, src_on, dst_on);
}

// The records of both sides live on the destination cluster, where maybeReenableBalancers reads
// them at commit. Both balancers are stopped first and then share one wait. A failure returns at
// once and undoes nothing: if recording the destination fails, a source stopped before it stays
// stopped and recorded.
LabeledError Tandry::disableBalancersAndWait(const tdcontext::C& ctx, bool src, bool dst) {
  if (!src && !dst) return nullptr;
  if (base::Error err =
          sh::CreateProactivelyDisabledBalancersCollection(ctx, Retryer(), *dstClient_)) {
    return lbl::NewFromErrorWithMsg(
        err, "failed to create proactively disabled balancers collection on destination db");
  }
  struct Side {
    bool stop;
    ClientType type;
    std::shared_ptr<const util::dbtypes::UnsafeClient> client;
  };
  const Side sides[] = {{src, quarrogo::clienttype::Source, srcClient_},
                        {dst, quarrogo::clienttype::Destination, dstClient_}};
  for (const Side& s : sides) {
    // A side that passed its check is not recorded either, so this call gives the commit no reason
    // to start it.
    if (!s.stop) continue;
    // The record comes first: a crash between the two leaves a balancer the commit restarts.
    if (LabeledError err =
            sh::PersistProactivelyDisabledBalancerMetadata(ctx, Retryer(), s.type, *dstClient_)) {
      return lbl::Wrapf(err, "failed to persist disabled balancer metadata for %s",
                        s.type.String());
    }
    if (base::Error err = sh::DisableBalancer(ctx, Retryer(), s.client)) {
      return lbl::NewFromErrorWithMsg(
          err, base::Sprintf("failed to disable balancer for %s client", s.type.String()));
    }
  }

  // start serves the logged remaining time alone; the end of the wait comes from the timer on the
  // context's clock. GetTimeNow and that clock must agree for the log to be right.
  const base::Time start = GetTimeNow();
  const base::Duration wait = constants::WaitForDisabledBalancerDuration;
  ctx.GetLogger().Info().Msg(
      base::Sprintf("Waiting for %s after disabling balancer(s) to ensure no chunk migrations "
                    "occur while tandry is running.",
                    base::FormatDuration(wait)));
  base::Ticker ticker(ctx.clock(), kDisabledBalancerWaitTick);
  base::Timer timer(ctx.clock(), wait);
  for (;;) {
    // Index 0 is the tick and 1 the timer, in argument order. If the wait is a multiple of the
    // tick, both fall due together at the end; a tick taken first logs zero remaining, and the
    // next turn ends the loop.
    auto ready = base::SelectRecv(static_cast<const base::Context&>(ctx), ticker.C(), timer.C());
    // The context ended during the wait. The balancers stay stopped and recorded, and the caller
    // gets the context's error.
    if (!ready) {
      ticker.Stop();
      return lbl::NewFromError(ready.error());
    }
    if (ready->index == 1) break;
    // Rounding hides the delay between the tick and this reading: 30.02s into a wait of 900s
    // leaves 869.98s, which is logged as 14m30s.
    const base::Duration remaining =
        std::chrono::round<std::chrono::seconds>(wait - GetTimeNow().Sub(start));
    ctx.GetLogger().Info().Msg(
        base::Sprintf("Waiting after disabling balancer(s). Time remaining: %s",
                      base::FormatDuration(remaining)));
  }
  ticker.Stop();
  ctx.GetLogger().Info().Msg(
      "Done waiting to ensure in-flight chunk migrations have completed; continuing migration.");
  return nullptr;
}

// Looks at both clusters before it reports a window, so one message can name "source and
// destination clusters". A failed lookup returns at once instead.
LabeledError Tandry::EnsureNoBalancingWindowsConfigured(const tdcontext::C& ctx) {
  std::vector<std::string> with_window;
  struct Side {
    std::string_view name;
    std::shared_ptr<const util::dbtypes::UnsafeClient> client;
  };
  for (const Side& s : {Side{"source", srcClient_}, Side{"destination", dstClient_}}) {
    auto [has, err] = sh::GetBalancingWindow(ctx, retrySettings_, s.client);
    if (err) {
      return lbl::NewFromErrorWithMsg(
          err,
          base::Sprintf("encountered error while checking if %s has a balancing window", s.name));
    }
    if (has) with_window.emplace_back(s.name);
  }
  if (with_window.empty()) return nullptr;
  std::string names = with_window[0];
  for (size_t i = 1; i < with_window.size(); ++i) names += " and " + with_window[i];
  return lbl::Newf(
      "balancing window is configured on the %s %s; Please ensure there is no balancing window "
      "configured on either cluster before running tandry again",
      names, with_window.size() > 1 ? "clusters" : "cluster");
}

// The records are read but not removed, so a call repeated after a failure goes through them again
// from the first.
LabeledError Tandry::maybeReenableBalancers(const tdcontext::C& ctx, bool reversible) {
  if (reversible) return nullptr;
  auto [types, err] = sh::GetProactivelyDisabledBalancerClientTypes(ctx, *dstClient_);
  // An unreadable record is logged and does not fail the commit. A balancer that cannot be started
  // does return an error, and the types after it are not tried.
  if (err) {
    ctx.GetLogger().Warn().Err(err).Msg(
        "Will not try to re-enable balancers; user must re-enable balancers manually after "
        "migration.");
    return nullptr;
  }
  for (const ClientType& type : types) {
    ctx.GetLogger().Info().Msg(base::Sprintf(
        "Since tandry proactively disabled the %s balancer during initialization, tandry is now "
        "attempting to re-enable the %s balancer.",
        type.String(), type.String()));
    std::shared_ptr<const util::dbtypes::UnsafeClient> client;
    if (type == quarrogo::clienttype::Source) {
      client = srcClient_;
    } else {
      client = dstClient_;
    }
    if (base::Error e = sh::EnableBalancer(ctx, Retryer(), client)) {
      return lbl::NewFromErrorWithMsg(
          e, base::Sprintf("failed to re-enable %s balancer", type.String()));
    }
  }
  return nullptr;
}

}  // namespace tandry
