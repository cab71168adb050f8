// The initializer's shared part and New.

#include <utility>

#include "base/format.h"
#include "internal/tandry/invariant/invariant.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-go/shardkeys/pattern.h"
#include "verifier/auditor/initializer/common.h"
#include "verifier/sharding/sharding.h"

namespace verifier::auditor::initializer {

// Picks the initializer variant for the server's version and holds the steps both variants share.
// Servers at 6.0 or later get initializerGTE60; older ones get initializerLT60, which also takes a
// spec lister. For each catalog row, recordFor either fails, drops the row or yields a record.
// fetchShardingInformation then fills shard keys into records already gathered in a map keyed by
// UUID, so it has to run after they are collected, and List flattens that map into a vector. The
// sharded answer is cached in the object and reused by later calls.
std::unique_ptr<Initializer> New(Options opts) {
  if (!opts.NamespaceFilter) {
    const tandry::invariant::BareLogger has_logger(opts.Logger);
    tandry::invariant::Assert(&has_logger, false,
                              "nsFilter cannot be nil; a populated or EmptyFilter() must be "
                              "provided");
    // Gives the option a value in case Assert returns, since the lister below dereferences it.
    opts.NamespaceFilter = namespacefilter::Filter();
  }
  const quarrogo::versions::ServerVersion& v = opts.WatcherClient.Version();
  const bool gte60 = v.Major() > 6 || (v.Major() == 6 && v.Minor() >= 0);
  if (gte60) return std::make_unique<initializerGTE60>(std::move(opts));
  // Must be built before the return below moves opts away, because it reads four of its fields.
  speclist::Lister lister(opts.Settings, opts.Logger, opts.WatcherClient, *opts.NamespaceFilter);
  return std::make_unique<initializerLT60>(std::move(opts), std::move(lister));
}

initCommon::initCommon(Options opts)
    : settings_(opts.Settings),
      logger_(opts.Logger),
      watcher_(opts.WatcherClient),
      filter_(opts.NamespaceFilter.value_or(namespacefilter::Filter())),
      ignoreChecker_(opts.Settings),
      failOnTTLIndex_(opts.Settings.FailOnTTLIndex),
      shardKeyLister_(opts.Settings, opts.Logger, opts.WatcherClient) {}

base::Result<bool> initCommon::IsSharded(const vcontext::Context& ctx) {
  // Only a successful answer is cached, false included; after an error the next call asks the
  // cluster again.
  if (auto [cached, ok] = isSharded_.Get(); ok) return cached;
  auto sharded = sharding::IsClusterSharded(ctx, logger_, *watcher_.RawClient(), settings_);
  if (!sharded) return base::Unexpected(sharded.error());
  isSharded_ = quarrogo::option::Some(*sharded);
  return *sharded;
}

base::Error errorOnTimeseries(const ignorechecker::CollectionSpec& spec) {
  if (spec.CollectionType() != "timeseries") return nullptr;
  return base::Wrap(ignorechecker::ErrUnsupportedTimeseries,
                    base::Sprintf("the %#q collection is not supported", spec.Namespace()));
}

base::Result<std::optional<collectionstate::Collection>> initCommon::recordFor(
    const ignorechecker::CollectionSpec& spec, const std::string& found_message) const {
  // Runs before the skip reasons are computed, so a time-series collection fails even if it would
  // have been ignored.
  if (base::Error err = errorOnTimeseries(spec)) return base::Unexpected(err);

  const quarrogo::uuid::UUID uuid = spec.CollectionUUID();
  const auto ttl = spec.TTLIndex();
  {
    auto line = logger_.Debug();
    line.Str("database", spec.Database())
        .Str("collection", spec.Collection())
        .Str("collectionType", spec.CollectionType())
        .Bool("isCapped", spec.IsCapped());
    // Optional fields are added only when present, so a missing key in the log line means the row
    // had no such value.
    if (!uuid.IsEmpty()) line.Str("collectionUUID", uuid.String());
    if (auto [exp, ok] = spec.ExpireAfterSeconds().Get(); ok) line.Int("expireAfterSeconds", exp);
    if (auto [locale, ok] = spec.CollationLocale().Get(); ok) line.Str("locale", locale);
    if (auto [index, ok] = ttl.Get(); ok) {
      line.Dict("ttlIndex", eventlog::Dict()
                                .Str("indexName", index.Name)
                                .Int("expireAfterSeconds", index.ExpireAfterSeconds));
    }
    line.Msg(found_message);
  }

  // Also comes before the skip reasons, so a TTL index on an ignored collection still fails when
  // the setting is on. For a catalogEntry, the index named is the first one with an expiry, even
  // if several have one.
  if (auto [index, ok] = ttl.Get(); ok && failOnTTLIndex_) {
    return base::Unexpected(base::Errorf(
        "found TTL index (%s) on collection %s after verifier was configured to fail on TTL "
        "indexes",
        index.Name, spec.Collection()));
  }

  const ignorechecker::SkipReasons reasons = ignoreChecker_.IgnoreCollectionReasons(spec);
  if (!reasons.empty()) {
    logger_.Info()
        .Str("database", spec.Database())
        .Str("collection", spec.Collection())
        .Str("ignoreReason", reasons.String())
        .Msg("Ignoring namespace found during initialization.");
  }
  // Records are keyed by UUID, so a row without one can't be stored. An ignored row is dropped
  // with nullopt, while a row due for verification is an error rather than a silent gap.
  if (uuid.IsEmpty()) {
    if (!reasons.empty()) return std::optional<collectionstate::Collection>();
    return base::Unexpected(base::Errorf("got a collection with no UUID, %s",
                                         spec.Database() + "." + spec.Collection()));
  }
  collectionstate::Collection rec;
  // Ignored collections that have a UUID are still recorded, with their phase and reasons, so they
  // reach the caller's list.
  rec.Phase = reasons.empty() ? phase::NotStarted : phase::Ignored;
  rec.Namespace = {spec.Database(), spec.Collection(), uuid};
  rec.SkipReasons = reasons.Types();
  return std::optional<collectionstate::Collection>(std::move(rec));
}

base::Error initCommon::fetchShardingInformation(const vcontext::Context& ctx,
                                                 quarro::bson::Timestamp start, Records& records) {
  auto sharded = IsSharded(ctx);
  if (!sharded) return sharded.error();
  // On an unsharded cluster this succeeds and leaves the records without shard keys.
  if (!*sharded) return nullptr;
  auto keys = shardKeyLister_.ListShardKeys(ctx, start);
  if (!keys) return base::Wrap(keys.error(), "failed to list shard keys during initialization");
  for (const auto& [ns, key] : *keys) {
    auto it = records.find(ns.UUID);
    // Keys are matched by UUID, not by name; a key whose collection has no record is passed over.
    if (it == records.end()) continue;
    auto bytes = quarro::bson::Marshal(key);
    if (!bytes) return base::Wrap(bytes.error(), "failed to marshal shard key");
    auto pattern = quarrogo::shardkeys::NewPattern(*bytes);
    if (!pattern) return base::Wrap(pattern.error(), "failed to parse shard key");
    std::string text = key.String();
    logger_.Debug()
        .Str("namespace", ns.NS())
        .RawJSON("shardKey", text.empty() ? std::string("null") : text)
        .Msg("Found shard key for namespace during initialization.");
    it->second.ShardKey = quarrogo::option::Some(*std::move(pattern));
  }
  return nullptr;
}

// The result is in ascending UUID order, the map's order. Dropping the map key loses nothing for
// records made by recordFor, which keep the UUID in Namespace.
std::vector<collectionstate::Collection> initCommon::List(Records records) {
  std::vector<collectionstate::Collection> out;
  out.reserve(records.size());
  for (auto& [uuid, rec] : records) out.push_back(std::move(rec));
  return out;
}

}  // namespace verifier::auditor::initializer
