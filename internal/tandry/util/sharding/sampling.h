// Where presplitting reads a source collection's document count and its sampled identifiers: the
// coordinator holds one PresplitSources (the collection storage statistics and the server-side
// identifier sampler by default; tests put fakes in).
//
//   const PresplitSources& s = td.PresplitSourcesInUse();
//   auto [count, err] = s.DocumentCount(ctx, settings, srcDB, "c", uuid, start_ts);
//
// The functions keep no state; a sampler belongs to the run that made it.

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tdcontext/context.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-driver/bson/value.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::util::dbtypes {
class SourceDatabase;
}  // namespace tandry::util::dbtypes

namespace tandry::util::sharding {

using shared::labelederror::LabeledError;

// Hands out sampled _id values of one collection.
class IdentifierSampler {
 public:
  virtual ~IdentifierSampler() = default;
  // Starts over the identifier range [min, max].
  [[nodiscard]] virtual LabeledError Start(const tdcontext::C& ctx, const quarro::bson::Value& min,
                                           const quarro::bson::Value& max) = 0;
  // The next identifier; done once the sampler is exhausted (the value is then empty).
  [[nodiscard]] virtual std::tuple<quarro::bson::Value, bool, LabeledError> Next(
      const tdcontext::C& ctx) = 0;
};

struct PresplitSources {
  // The collection's document count from its storage statistics, read after after_ts.
  std::function<std::pair<int64_t, LabeledError>(
      const tdcontext::C& ctx, const retry::Settings& settings, const dbtypes::SourceDatabase& db,
      const std::string& coll, const quarrogo::uuid::UUID& uuid,
      const quarro::bson::Timestamp& after_ts)>
      DocumentCount;
  // A fresh sampler over the collection (by current name and UUID) that aims at num_docs_to_sample
  // of num_docs_in_coll documents.
  std::function<std::unique_ptr<IdentifierSampler>(
      const dbtypes::SourceDatabase& db, const std::string& coll, const quarrogo::uuid::UUID& uuid,
      int64_t num_docs_in_coll, int64_t num_docs_to_sample, bool avoid_get_more)>
      NewIndexSampler;
};

// The defaults: the count is collstats::CollectionStorageStats' document count (summed over the
// shards), the sampler a sample::IndexSampler over a copy of the database handle.
const PresplitSources& DefaultPresplitSources();

}  // namespace tandry::util::sharding
