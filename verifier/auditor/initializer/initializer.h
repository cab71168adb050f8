// Initializer: the catalog discovery of an auditor that starts from scratch. It lists every
// collection of the watched cluster that exists at the auditor's start time, each as a
// collection state record with the phase it starts in ("not started", or "ignored" with its skip
// reasons) and, on a sharded cluster, its shard key; and it answers whether the cluster is
// sharded. A server of 6.0 or later is listed in one $listCatalog aggregation, an older one
// database by database with listDatabases and listCollections; both apply the same rules per
// collection.
//
//   auto init = initializer::New({settings, logger, watcher, filter});
//   auto records = init->Collections(ctx, start_time);
//
// Thread-safety: used by one auditor's initialization task only (the cached sharded answer has no
// lock).

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-driver/bsoncore/value.h"
#include "shared/logger/logger.h"
#include "verifier/auditor/collectionstate/collection.h"
#include "verifier/namespacefilter/filter.h"
#include "verifier/vcontext/vcontext.h"
#include "verifier/vsettings/vsettings.h"
#include "verifier/watcher/client.h"

namespace verifier::auditor::initializer {

class Initializer {
 public:
  virtual ~Initializer() = default;
  // Every collection at start, in no particular order; no partial list on failure.
  [[nodiscard]] virtual base::Result<std::vector<collectionstate::Collection>> Collections(
      const vcontext::Context& ctx, quarro::bson::Timestamp start) = 0;
  // Whether the watched cluster is sharded; only a success is cached.
  [[nodiscard]] virtual base::Result<bool> IsSharded(const vcontext::Context& ctx) = 0;
};

struct Options {
  vsettings::Settings Settings;
  shared::logger::Logger Logger;
  watcher::Client WatcherClient;
  // Required; an empty filter stands for every namespace.
  std::optional<namespacefilter::Filter> NamespaceFilter;
};

// A 32-bit integer from any numeric value, a floating-point one truncated, as the catalog listing
// reads expiries; another type fails with "<key> has BSON type <type>".
[[nodiscard]] base::Result<int32_t> Int32Of(std::string_view key, const quarro::bsoncore::Value& v);

// The variant for the watcher client's server version (6.0 and later: $listCatalog). Never fails;
// a missing filter is an invariant failure.
[[nodiscard]] std::unique_ptr<Initializer> New(Options opts);

}  // namespace verifier::auditor::initializer
