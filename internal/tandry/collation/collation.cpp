#include "internal/tandry/collation/collation.h"

#include "base/format.h"
#include "base/reflect/describe.h"
#include "internal/tandry/constants/constants.h"
#include "internal/tandry/util/collectionutils/collectionutils.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "quarro-driver/bson/value.h"
#include "quarro-driver/quarro/options/read_options.h"
#include "quarro-driver/quarro/readconcern/readconcern.h"
#include "quarro-driver/quarro/readpref/readpref.h"
#include "shared/labelederror/builder.h"

namespace tandry::collation {

namespace bson = quarro::bson;
namespace le = shared::labelederror;

std::string SpecialCollationFromShardedError::Message() const {
  return base::Sprintf(
      "namespace %#q uses a non-default collation (%s), which tandry cannot migrate reliably from "
      "sharded clusters; try excluding this namespace",
      Namespace, util::collectionutils::DocumentText(Collation));
}

LabeledError ForbidShardedSpecialCollation(const tdcontext::C& ctx, const retry::Settings& settings,
                                           util::topologyutil::NodeTypeCache* cache,
                                           const std::string& ns, const bson::Raw& options) {
  if (!options.empty()) {
    if (base::Error err = options.Validate()) {
      return le::NewFromErrorWithMsg(
          err, base::Sprintf("failed to look up %#q in %#q's options", "viewOn", ns));
    }
  }
  if (!options.Lookup("viewOn").IsZero()) return nullptr;
  bson::RawValue collation = options.Lookup("collation");
  if (collation.IsZero()) return nullptr;
  std::optional<bson::Raw> doc = collation.DocumentOK();
  if (!doc) {
    return le::NewFromErrorWithMsg(
        base::Errorf("collation is a %s, not a document", collation.String()),
        base::Sprintf("failed to look up %#q in %#q's options", "collation", ns));
  }
  auto [node_type, err] = util::topologyutil::GetNodeType(ctx, cache, settings);
  if (err) return le::Wrap(err, "failed to discover if source is sharded");
  if (node_type != util::topologyutil::NodeType::kSharded) return nullptr;
  const size_t dot = ns.find('.');
  LabeledError refused =
      le::NewFromErrorWithLabels(base::MakeError<SpecialCollationFromShardedError>(ns, *doc),
                                 {le::kNonTransientError, le::kUnsupportedCollectionTypeError});
  refused.WithDatabase(ns.substr(0, dot));
  if (dot != std::string::npos) refused.WithCollection(ns.substr(dot + 1));
  return refused;
}

LabeledError internal_collation::CheckKeyCount(size_t inputs, size_t results) {
  if (inputs == results) return nullptr;
  return le::Newf("need %d translated key strings but got %d", static_cast<int>(inputs),
                  static_cast<int>(results));
}

bson::D IndexKeyStringSpec::ToDocument() const {
  bson::D d{{"input", Input}};
  if (Collation) d.push_back({"collation", *Collation});
  return d;
}

std::pair<std::vector<bson::RawValue>, LabeledError> CollationTranslation::Translate(
    const tdcontext::C& ctx, const std::vector<IndexKeyStringSpec>& inputs) const {
  if (inputs.empty()) return {{}, nullptr};
  bson::A literal;
  literal.reserve(inputs.size());
  for (const IndexKeyStringSpec& in : inputs) literal.push_back(in.ToDocument());
  const bson::A pipeline{
      bson::D{{"$documents", bson::D{{"$literal", std::move(literal)}}}},
      bson::D{
          {"$replaceWith",
           bson::D{{"key",
                    bson::D{{"$_internalKeyStringValue",
                             bson::D{{"input", "$input"},
                                     {"collation",
                                      bson::D{{"$cond",
                                               bson::D{{"if", "$collation"},
                                                       {"then", "$collation"},
                                                       {"else",
                                                        bson::D{{"locale", "simple"}}}}}}}}}}}}}}};
  using Keys = std::vector<bson::RawValue>;
  auto [keys, err] = retry::New<Keys>(settings_).RunForTransientErrorsOnlyWithValue(
      ctx, "Translating document IDs using collation translation",
      [&](const tdcontext::C& c, retry::State&) -> std::pair<Keys, LabeledError> {
        auto dbo = quarro::options::Database();
        auto nearest = quarro::readpref::New(quarro::readpref::NearestMode);
        if (nearest) dbo.SetReadPreference(*nearest);
        dbo.SetReadConcern(std::make_shared<const quarro::readconcern::ReadConcern>(
            quarro::readconcern::ReadConcern{.Level = "available"}));
        util::dbtypes::DestinationDatabase db =
            dst_->Database(std::string(constants::kMetadataDBName), {&dbo});
        // Every key in the first batch: one round trip, however many ids.
        auto batch = quarro::options::Aggregate();
        batch.SetBatchSize(static_cast<int32_t>(inputs.size()));
        auto [cursor, agg_err] = db.Aggregate(c, base::reflect::Value::OfConst(pipeline), {&batch});
        if (agg_err) return {{}, agg_err};
        Keys out;
        out.reserve(inputs.size());
        while (cursor->Next(c)) {
          bson::Raw doc(bson::SharedBytes(cursor->CurrentBuffer(), cursor->Current));
          auto key = doc.LookupErr("key");
          if (!key) {
            (void)cursor->Close(c);
            return {{},
                    le::NewFromErrorWithMsg(key.error(), "failed to read key strings from cursor")};
          }
          out.push_back(std::move(*key));
        }
        if (base::Error cerr = cursor->Err()) {
          return {{}, le::NewFromErrorWithMsg(cerr, "failed to read key strings from cursor")};
        }
        if (LabeledError count = internal_collation::CheckKeyCount(inputs.size(), out.size())) {
          return {{}, count};
        }
        return {std::move(out), nullptr};
      });
  return {std::move(keys), err};
}

}  // namespace tandry::collation
