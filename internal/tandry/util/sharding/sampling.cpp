/*
 * Supplies the default sources for presplitting: a document count taken from collection storage
 * statistics, and a sampler that wraps sample::IndexSampler. The wrapper turns decoded bounds into
 * raw BSON on the way in and raw identifiers into decoded values on the way out. A sampler is
 * configured at construction, then Start runs the first sampling command, and Next is called until
 * it reports done or an error.
 */
#include "internal/tandry/util/sharding/sampling.h"

#include <algorithm>

#include "internal/tandry/util/collstats/collstats.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/collection.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "internal/tandry/util/sample/sampler.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/quarro/options/read_options.h"
#include "quarro-go/clienttype/client_type.h"
#include "shared/labelederror/builder.h"

namespace tandry::util::sharding {

namespace bson = quarro::bson;
namespace bc = quarro::bsoncore;
namespace le = shared::labelederror;
using bson::D;

namespace {

std::pair<int64_t, LabeledError> StorageStatsCount(
    const tdcontext::C& ctx, const retry::Settings& settings, const dbtypes::SourceDatabase& db,
    const std::string& coll, const quarrogo::uuid::UUID& uuid, const bson::Timestamp& after_ts) {
  auto [stats, err] =
      collstats::CollectionStorageStats(ctx, settings,
                                        {.StartAt = after_ts,
                                         .DB = std::make_shared<const dbtypes::SourceDatabase>(db),
                                         .CollName = coll,
                                         .CollUUID = uuid});
  // The count is passed on even when err is set, so callers must check the error before using it.
  return {stats.DocumentCount, err};
}

// The server-side identifier sampler behind the presplitting interface: bounds and sampled values
// cross as decoded values.
class ServerSideSampler final : public IdentifierSampler {
 public:
  // Only fills in the sampler's settings; no command is sent until Start.
  ServerSideSampler(std::shared_ptr<const dbtypes::SourceDatabase> db, std::string coll,
                    const quarrogo::uuid::UUID& uuid, int64_t num_docs_in_coll,
                    int64_t num_docs_to_sample, bool avoid_get_more) {
    sampler_.srcDB = std::move(db);
    sampler_.srcCollName = std::move(coll);
    sampler_.srcCollUUID = uuid;
    sampler_.collectionDocCount = num_docs_in_coll;
    sampler_.numIDsToSample = num_docs_to_sample;
    sampler_.avoidGetMore = avoid_get_more;
  }

  LabeledError Start(const tdcontext::C& ctx, const bson::Value& min,
                     const bson::Value& max) override {
    // Both bounds are converted before the sampler is touched, so a bound that cannot be marshaled
    // fails without a command being run.
    auto lower = ToRaw(min);
    if (!lower) return le::NewFromError(lower.error());
    auto upper = ToRaw(max);
    if (!upper) return le::NewFromError(upper.error());
    return sampler_.InitializeAndRunFirstSamplingCmd(ctx, *lower, *upper);
  }

  std::tuple<bson::Value, bool, LabeledError> Next(const tdcontext::C& ctx) override {
    // Three outcomes are kept apart: an error, with done false; exhaustion, with done true and an
    // empty value; and a decoded identifier. Because done is also false on failure, a loop that
    // tests only done would take an error for a value.
    auto [raw, found, err] = sampler_.GetNext(ctx);
    if (err) return {bson::Value(), false, err};
    if (!found) return {bson::Value(), true, nullptr};
    bson::Value v;
    if (base::Error e = bson::UnmarshalValue(raw.Type(), raw.Value(), v)) {
      return {bson::Value(), false, le::NewFromError(e)};
    }
    return {std::move(v), false, nullptr};
  }

 private:
  static base::Result<bson::RawValue> ToRaw(const bson::Value& v) {
    auto marshaled = bson::MarshalValue(v);
    if (!marshaled) return base::Unexpected(marshaled.error());
    auto& [type, bytes] = *marshaled;
    // The bytes are moved into the raw value, which therefore does not point into the local
    // marshaling result that ends with this function.
    return bson::RawValue(type, bson::SharedBytes(std::move(bytes)));
  }

  sample::IndexSampler sampler_;
};

}  // namespace

const PresplitSources& DefaultPresplitSources() {
  // A function-local static is built once, on the first call, even when several threads arrive
  // together, and the returned reference stays valid until the program's static objects are
  // destroyed.
  static const PresplitSources sources{
      .DocumentCount = StorageStatsCount,
      .NewIndexSampler = [](const dbtypes::SourceDatabase& db, const std::string& coll,
                            const quarrogo::uuid::UUID& uuid, int64_t num_docs_in_coll,
                            int64_t num_docs_to_sample,
                            bool avoid_get_more) -> std::unique_ptr<IdentifierSampler> {
        // The sampler holds its own copy of the database handle, so the caller's db object need
        // not outlive it.
        return std::make_unique<ServerSideSampler>(
            std::make_shared<const dbtypes::SourceDatabase>(db), coll, uuid, num_docs_in_coll,
            num_docs_to_sample, avoid_get_more);
      },
  };
  return sources;
}

}  // namespace tandry::util::sharding
