// The Checker's run: the topologies, both sides' collection information at the final cluster
// times, the namespaces found on one side only, and the per-namespace checks in a bounded group,
// each record logged and every index record also sent as an analytics event.

#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/thread_annotations.h"
#include "internal/tandry/invariant/invariant.h"
#include "quarro-go/strings/redact.h"
#include "verifier/metadatachecks/checker.h"
#include "verifier/sharding/sharding.h"
#include "verifier/speclist/lister.h"
#include "verifier/telemetry/events.h"
#include "verifier/telemetry/redact_index_spec.h"

namespace verifier::metadatachecks {
namespace {

namespace bson = quarro::bson;

// Both halves must be 0 for a timestamp to count as zero, so {T: 1, I: 0} passes the check in Run.
bool IsZero(bson::Timestamp t) { return t.T == 0 && t.I == 0; }

// Takes the records by value and moves each one into shared, read-only storage, in the same order.
// This lets runForNs put one record into both its result and the list it logs without copying the
// contents.
template <class T>
mismatchList ToList(std::vector<T> records) {
  mismatchList out;
  out.reserve(records.size());
  for (T& r : records) out.push_back(std::make_shared<const T>(std::move(r)));
  return out;
}

// The kind's name, as a log or invariant text shows it.
std::string KindName(const result::Mismatch& m) {
  if (dynamic_cast<const collMismatch*>(&m) != nullptr) return "metadatachecks.collMismatch";
  if (dynamic_cast<const shardingMismatch*>(&m) != nullptr) {
    return "metadatachecks.shardingMismatch";
  }
  if (dynamic_cast<const indexMismatch*>(&m) != nullptr) return "metadatachecks.indexMismatch";
  return "result.Mismatch";
}

quarrogo::option::Option<bson::D> ToOption(const std::optional<bson::D>& d) {
  if (!d) return {};
  return quarrogo::option::Some(*d);
}

}  // namespace

// Works in stages that each need the one before. A failure up to the collection information
// returns an empty list. Once tasks are queued, a failure returns the error together with the
// records gathered so far, so the list is complete only when the error is empty.
std::pair<mismatchList, base::Error> Checker::Run(const vcontext::Context& ctx,
                                                  bson::Timestamp src_time,
                                                  bson::Timestamp dst_time) {
  const tandry::invariant::BareLogger has_logger(logger_);
  // One zero time is enough to fail the invariant. It is tested before the failpoint and before
  // any cluster is asked, because both times are later passed to the listing, index and shard key
  // reads.
  tandry::invariant::Assert(&has_logger, !IsZero(src_time) && !IsZero(dst_time),
                            "srcClusterTime and dstClusterTime cannot be zero");
  logger_.Info().Msg("Starting metadata checks.");
  if (settings_.Failpoints) {
    if (base::Error err = settings_.Failpoints->TriggerFailpoint(ctx, "RunStarted")) {
      return {{}, err};
    }
  }
  auto [src_topology, dst_topology, topo_err] = determineTopologies(ctx);
  // Stored before the error is looked at: on failure both values are unknownTopology, so no
  // earlier topologies stay behind. The store must also come before the tasks start, since
  // detectShardingMismatches works by the stored topologies.
  setTopologies(std::move(src_topology), std::move(dst_topology));
  if (topo_err) return {{}, topo_err};

  auto infos = fetchCollectionInfo(ctx, src_time, dst_time);
  if (!infos) return {{}, infos.error()};
  const collectionInfoMap& src = infos->first;
  const collectionInfoMap& dst = infos->second;

  auto [mismatches, one_sided] = getNamespaceMismatches(src, dst);

  base::Mutex mu;
  auto eg = vcontext::NewErrgroup(ctx, logger_.CoreLogger());
  eg.group->SetLimit(kMaxConcurrentNamespaceChecks);
  const vcontext::Context gctx = eg.ctx;
  // Walking the source is enough. A source namespace that is not in one_sided is in both maps,
  // which is why dst.at(ns) below finds its entry; at would throw otherwise.
  for (const auto& [ns, src_info] : src) {
    if (one_sided.contains(ns)) continue;
    // The tasks hold plain pointers into infos and references to mu and mismatches, all owned by
    // this call. They stay valid because the maps do not change from here on and Wait comes before
    // the return.
    const collectionInfo* src_entry = &src_info;
    const collectionInfo* dst_entry = &dst.at(ns);
    const shared::ns::Namespace name = ns;
    // Queued without waiting: the checks are short, and a wait for each one's start would cost
    // more than the check.
    eg.group->EnqueueWithLogLevel(
        base::Sprintf("metadata checks for %#q", ns.String()), eventlog::TraceLevel,
        [this, gctx, name, src_entry, dst_entry, &mu, &mismatches] {
          // A task can begin after another one has failed or the caller's context has ended, so it
          // asks the group's context first and gives back that context's error without checking
          // the namespace.
          if (gctx.Done()) {
            logger_.Debug().Msg(base::Sprintf(
                "Stopping metadata checks for %#q early because the context channel was closed.",
                name.String()));
            return gctx.Err();
          }
          auto found = runForNs(gctx, name, *src_entry, *dst_entry);
          if (!found) return found.error();
          // The lock covers only the append, so the checks themselves run side by side. The
          // records of one namespace stay together, but the namespaces follow in the order their
          // checks finish, which can differ between runs.
          base::MutexLock lock(mu);
          for (auto& m : *found) mismatches.push_back(std::move(m));
          return base::Error();
        });
  }
  base::Error err = eg.group->Wait();
  return {std::move(mismatches), err};
}

std::tuple<clusterTopology, clusterTopology, base::Error> Checker::determineTopologies(
    const vcontext::Context& ctx) const {
  auto src_sharded = sharding::IsClusterSharded(ctx, logger_, *srcWatcher_.RawClient(), settings_);
  if (!src_sharded) return {unknownTopology, unknownTopology, src_sharded.error()};
  auto dst_sharded = sharding::IsClusterSharded(ctx, logger_, *dstWatcher_.RawClient(), settings_);
  if (!dst_sharded) return {unknownTopology, unknownTopology, dst_sharded.error()};
  // The destination decides whether sharding checks are announced, and the source only picks
  // between the two kinds. A replica set destination reaches the last branch whatever the source
  // is.
  if (*dst_sharded && !*src_sharded) {
    logger_.Info().Msg("Will do rs -> sc sharding checks because the destination is sharded.");
  } else if (*dst_sharded) {
    logger_.Info().Msg(
        "Will do sc -> sc sharding checks because the source and destination are sharded.");
  } else {
    // The reason is given without its own full stop, so the line ends in one.
    logger_.Info().Msg(base::Sprintf("Skipping sharding checks because %s.",
                                     "the source and destination are not sharded"));
  }
  auto topology = [](bool sharded) {
    return sharded ? shardedClusterTopology : replicaSetTopology;
  };
  return {topology(*src_sharded), topology(*dst_sharded), nullptr};
}

// Stops at the first specification that collectionInfo::New rejects and drops the entries built so
// far. The side is passed on so that the error can say which cluster the collection came from.
base::Result<collectionInfoMap> Checker::createInfoMap(std::string_view side, nsSpecMap specs) {
  collectionInfoMap out;
  for (auto& [ns, spec] : specs) {
    auto info = collectionInfo::New(side, ns, std::move(spec));
    if (!info) return base::Unexpected(info.error());
    out.emplace(ns, *std::move(info));
  }
  return out;
}

base::Result<std::pair<collectionInfoMap, collectionInfoMap>> Checker::fetchCollectionInfo(
    const vcontext::Context& ctx, bson::Timestamp src_time, bson::Timestamp dst_time) const {
  // The source filter is a value of the Checker, so it is always set: the empty filter stands
  // for every namespace.
  const speclist::Lister src_lister(settings_, logger_, srcWatcher_, srcNamespaceFilter_);
  // Without IgnorePreExistingData the whole destination is listed: if the source filter passes
  // only db, a destination other.x is still seen and later reported as extra. With the setting,
  // the same filter hides it on both sides.
  const namespacefilter::Filter dst_filter =
      settings_.IgnorePreExistingData ? srcNamespaceFilter_ : namespacefilter::Filter();
  const speclist::Lister dst_lister(settings_, logger_, dstWatcher_, dst_filter);

  // The two sides are listed at once; a failed source listing ends the destination's, and its
  // error is the one returned.
  const vcontext::CancelableContext dst_ctx = vcontext::WithCancelCause(ctx);
  // The listing thread writes this and it is read only after the join, so it needs no lock. It and
  // dst_ctx must be declared before the thread, which holds references to them.
  base::Result<nsSpecMap> dst_specs = nsSpecMap();
  std::thread dst_listing(
      [&] { dst_specs = dst_lister.CreateNSToCollSpecsMap(dst_ctx.ctx, dst_time, logger_); });
  auto src_specs = src_lister.CreateNSToCollSpecsMap(ctx, src_time, logger_);
  // Cancelling before the join spares it a wait for the full destination listing. The join must
  // run on this failure path too, since destroying a joinable std::thread ends the process.
  if (!src_specs) dst_ctx.cancel(src_specs.error());
  dst_listing.join();
  dst_ctx.cancel(nullptr);
  if (!src_specs) return base::Unexpected(src_specs.error());
  if (!dst_specs) return base::Unexpected(dst_specs.error());

  auto src = createInfoMap("source", *std::move(src_specs));
  if (!src) return base::Unexpected(src.error());
  auto dst = createInfoMap("destination", *std::move(dst_specs));
  if (!dst) return base::Unexpected(dst.error());

  // The order matters. Indexes come before the ignore step because a TTL index is one reason to
  // drop a namespace, and shard keys come last so that their step gets only the namespaces that
  // remain.
  if (base::Error err = populateIndexes(ctx, *src, *dst, src_time, dst_time)) {
    return base::Unexpected(err);
  }
  if (!isPre60Source(srcWatcher_.Version())) {
    removeTTLCappedOrSpecialCollated(*src);
    removeTTLCappedOrSpecialCollated(*dst);
  }
  if (base::Error err = populateShardKeys(ctx, *src, *dst, src_time, dst_time)) {
    return base::Unexpected(err);
  }
  return std::pair{*std::move(src), *std::move(dst)};
}

// Each side is judged by its own entries alone. A collection capped only on the source is dropped
// there but stays in the destination's map, and getNamespaceMismatches then reports it as
// extraNsOnDst.
void Checker::removeTTLCappedOrSpecialCollated(collectionInfoMap& infos) const {
  if (isPre60Source(srcWatcher_.Version())) return;
  for (auto it = infos.begin(); it != infos.end();) {
    const auto& reasons = it->second.IgnoreReasons(settings_);
    if (reasons.empty()) {
      ++it;
      continue;
    }
    // Logged before the erase, because the line reads the key through the iterator. The erase
    // itself gives the next entry, so the iterator is stepped by hand only past entries that are
    // kept.
    logger_.Info()
        .Str("namespace", it->first.String())
        .Str("ignoreReason", reasons.String())
        .Msg("Ignoring namespace during metadata checks.");
    it = infos.erase(it);
  }
}

std::pair<mismatchList, std::set<shared::ns::Namespace>> Checker::getNamespaceMismatches(
    const collectionInfoMap& src, const collectionInfoMap& dst) const {
  mismatchList out;
  std::set<shared::ns::Namespace> one_sided;
  for (const auto& [ns, info] : dst) {
    if (src.contains(ns)) continue;
    one_sided.insert(ns);
    if (info.IsView() && settings_.IgnorePreExistingData) continue;
    auto m =
        std::make_shared<const collMismatch>(newSharedFields(ns, nullptr, &info), extraNsOnDst);
    logger_.Warn()
        .Object("mismatch", *m)
        .Msg("Found an extra collection on the destination while comparing namespaces.");
    out.push_back(std::move(m));
  }
  for (const auto& [ns, info] : src) {
    if (dst.contains(ns)) continue;
    // Noted before the view test, so a skipped view still counts as one-sided. Otherwise Run would
    // queue a check for a view that the destination's map does not hold.
    one_sided.insert(ns);
    if (info.IsView() && settings_.IgnorePreExistingData) continue;
    auto m =
        std::make_shared<const collMismatch>(newSharedFields(ns, &info, nullptr), missingNsOnDst);
    logger_.Warn()
        .Object("mismatch", *m)
        .Msg("Found a missing collection on the destination while comparing namespaces.");
    out.push_back(std::move(m));
  }
  return {std::move(out), std::move(one_sided)};
}

// Compares options, then sharding, then indexes. An error in a later step returns no records,
// although those of the earlier steps are already in the log.
base::Result<mismatchList> Checker::runForNs(const vcontext::Context& ctx,
                                             const shared::ns::Namespace& ns,
                                             const collectionInfo& src,
                                             const collectionInfo& dst) const {
  auto options = compareCollSpecs(ns, src, dst);
  if (!options) return base::Unexpected(options.error());
  mismatchList out = ToList(*std::move(options));
  maybeLogMismatches(out, "Found mismatch while checking collection specifications.");
  // A view has no shard key or indexes of its own, so its options are all there is to compare.
  if (src.IsView()) {
    logger_.Info().Msg(
        base::Sprintf("Finished checking metadata for source view: %#q.", ns.String()));
    return out;
  }

  auto sharding = detectShardingMismatches(ns, src, dst);
  if (!sharding) return base::Unexpected(sharding.error());
  const mismatchList sharding_list = ToList(*std::move(sharding));
  out.insert(out.end(), sharding_list.begin(), sharding_list.end());
  maybeLogMismatches(sharding_list, "Found mismatch while checking sharding specifications.");

  if (!settings_.SkipIndexChecks) {
    // The index fetch has already compared tables that match outright.
    auto indexes = src.indexesMatch ? base::Result<std::vector<indexMismatch>>()
                                    : validateIndexes(ctx, ns, src, dst);
    if (!indexes) return base::Unexpected(indexes.error());
    const mismatchList index_list = ToList(*std::move(indexes));
    out.insert(out.end(), index_list.begin(), index_list.end());
    sendIndexMismatchEvents(index_list);
    maybeLogMismatches(index_list, "Found mismatch while checking index specifications.");
  }
  logger_.Info().Msg(
      base::Sprintf("Finished checking metadata for source collection: %#q.", ns.String()));
  return out;
}

void Checker::maybeLogMismatches(const mismatchList& mismatches, std::string_view message) const {
  for (const auto& m : mismatches) logger_.Warn().Object("mismatch", *m).Msg(message);
}

void Checker::sendIndexMismatchEvents(const mismatchList& mismatches) const {
  for (const auto& record : mismatches) {
    const auto* m = dynamic_cast<const indexMismatch*>(record.get());
    // The list type admits any record, so the kind is tested here. If the assertion returns, as it
    // does under a test's fatal function, the record is skipped and the rest are still handled.
    if (m == nullptr) {
      const tandry::invariant::BareLogger has_logger(logger_);
      tandry::invariant::Assert(&has_logger, false,
                                "should have received indexMismatch instead of %s",
                                KindName(*record));
      continue;
    }
    auto src_spec = telemetry::RedactIndexSpecOption(ToOption(m->srcIndexSpec));
    if (!src_spec) {
      logger_.Debug()
          .Err(src_spec.error())
          .Msg(base::Sprintf(
              "failed to redact source index specification for Index Mismatch telemetry event %s",
              m->mismatchType));
      return;
    }
    auto dst_spec = telemetry::RedactIndexSpecOption(ToOption(m->dstIndexSpec));
    if (!dst_spec) {
      logger_.Debug()
          .Err(dst_spec.error())
          .Msg(base::Sprintf("failed to redact destination index specification for Index "
                             "Mismatch telemetry event %s",
                             m->mismatchType));
      return;
    }
    telemetry::IndexMismatchEvent event;
    event.MismatchType = m->mismatchType;
    event.DatabaseName = quarrogo::qstrings::Redact(m->shared.ns.DB);
    event.CollectionName = quarrogo::qstrings::Redact(m->shared.ns.Coll);
    event.IndexName = quarrogo::qstrings::Redact(m->indexName);
    event.SrcIndexSpec = *std::move(src_spec);
    event.DstIndexSpec = *std::move(dst_spec);
    // No client: events go nowhere.
    if (!settings_.Telemetry) continue;
    if (base::Error err = settings_.Telemetry->Track(&event)) {
      logger_.Debug().Err(err).Msg(
          base::Sprintf("failed to send Index Mismatch telemetry event %s", m->mismatchType));
    }
  }
}

}  // namespace verifier::metadatachecks
