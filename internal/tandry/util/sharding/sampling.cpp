#include "internal/tandry/util/sharding/sampling.h"

#include <algorithm>

#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/collection.h"
#include "internal/tandry/util/dbtypes/database.h"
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

std::pair<int64_t, LabeledError> CollStatsCount(
    const tdcontext::C& ctx, const retry::Settings& settings, const dbtypes::SourceDatabase& db,
    const std::string& coll, const quarrogo::uuid::UUID& uuid, const bson::Timestamp& after_ts) {
  auto [count, name, err] =
      retry::New<int64_t>(settings)
          .WithClientTypeLogField(quarrogo::clienttype::Source)
          .WithDatabaseLogField(db.Name())
          .WithCollectionUUIDLogField(uuid)
          .RunForUUIDAndTransientErrorsWithValue(
              ctx, "Reading collection storage statistics.", coll,
              [&](const tdcontext::C& c, retry::State&,
                  const std::string& present) -> std::pair<int64_t, LabeledError> {
                const D cmd{{"aggregate", present},
                            {"pipeline", bson::A{D{{"$collStats", D{{"storageStats", D{}}}}}}},
                            {"cursor", D{}},
                            {"readConcern", D{{"afterClusterTime", after_ts}}}};
                auto [cursor, e] = db.RunCommandCursor(c, cmd, uuid);
                if (e) return {0, e};
                int64_t total = 0;
                while (cursor->Next(c)) {
                  base::Result<bc::Value> n =
                      bc::Document(cursor->Current).LookupErr("storageStats", "count");
                  if (!n) continue;
                  if (std::optional<int64_t> i = n->AsInt64OK()) total += *i;
                }
                LabeledError cerr = cursor->Err() ? le::NewFromError(cursor->Err()) : nullptr;
                (void)cursor->Close(c);
                return {total, cerr};
              });
  (void)name;
  return {count, err};
}

class SampleRateSampler final : public IdentifierSampler {
 public:
  SampleRateSampler(const dbtypes::SourceDatabase& db, std::string coll, double rate)
      : collection_(db.Collection(std::move(coll))), rate_(rate) {}

  LabeledError Start(const tdcontext::C& ctx, const bson::Value&, const bson::Value&) override {
    const D filter{{"$sampleRate", rate_}};
    auto opts = quarro::options::Find().SetProjection(D{{"_id", int32_t{1}}});
    auto [cursor, err] = collection_.Find(ctx, base::reflect::Value::OfConst(filter), {&opts});
    if (err) return err;
    cursor_ = std::move(cursor);
    return nullptr;
  }

  std::tuple<bson::Value, bool, LabeledError> Next(const tdcontext::C& ctx) override {
    if (!cursor_) return {bson::Value(), true, nullptr};
    if (cursor_->Next(ctx)) {
      D doc;
      if (base::Error err = bson::Unmarshal(cursor_->Current, doc)) {
        return {bson::Value(), false, le::NewFromError(err)};
      }
      for (bson::E& e : doc) {
        if (e.Key == "_id") return {std::move(e.Value), false, nullptr};
      }
      return {bson::Value(), false, nullptr};
    }
    LabeledError err = cursor_->Err() ? le::NewFromError(cursor_->Err()) : nullptr;
    (void)cursor_->Close(ctx);
    cursor_.reset();
    return {bson::Value(), true, err};
  }

 private:
  dbtypes::SourceCollection collection_;
  double rate_;
  dbtypes::CursorPtr cursor_;
};

}  // namespace

const PresplitSources& DefaultPresplitSources() {
  static const PresplitSources sources{
      .DocumentCount = CollStatsCount,
      .NewIndexSampler = [](const dbtypes::SourceDatabase& db, const std::string& coll,
                            const quarrogo::uuid::UUID&, int64_t num_docs_in_coll,
                            int64_t num_docs_to_sample,
                            bool) -> std::unique_ptr<IdentifierSampler> {
        const double rate = num_docs_in_coll <= 0
                                ? 0.0
                                : std::min(1.0, static_cast<double>(num_docs_to_sample) /
                                                    static_cast<double>(num_docs_in_coll));
        return std::make_unique<SampleRateSampler>(db, coll, rate);
      },
  };
  return sources;
}

}  // namespace tandry::util::sharding
