#include "internal/tandry/collation/collation.h"

#include "base/format.h"
#include "base/reflect/describe.h"
#include "internal/tandry/collation/key_string_pipeline.h"
#include "internal/tandry/constants/constants.h"
#include "internal/tandry/util/collectionutils/collectionutils.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "quarro-driver/bson/value.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/quarro/cursor.h"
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

namespace {

// The pipeline as the codecs build it from bson::A and bson::D: the road for inputs that hold
// values AppendKeyStringPipeline leaves to them (its errors are then the codecs').
bson::A CodecPipeline(const std::vector<IndexKeyStringSpec>& inputs) {
  bson::A literal;
  literal.reserve(inputs.size());
  for (const IndexKeyStringSpec& in : inputs) literal.push_back(in.ToDocument());
  return bson::A{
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
}

// The calling thread's pipeline bytes, kept from call to call so that a batch reuses the memory
// of the one before; a buffer grown past kKeptPipelineBytes is let go after its call.
constexpr size_t kKeptPipelineBytes = size_t{1} << 20;

class PipelineScratch {
 public:
  PipelineScratch() : bytes_(Buffer()) { bytes_.clear(); }
  ~PipelineScratch() {
    if (bytes_.capacity() > kKeptPipelineBytes) std::vector<uint8_t>().swap(bytes_);
  }
  PipelineScratch(const PipelineScratch&) = delete;
  PipelineScratch& operator=(const PipelineScratch&) = delete;

  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  static std::vector<uint8_t>& Buffer() {
    thread_local std::vector<uint8_t> buffer;
    return buffer;
  }
  std::vector<uint8_t>& bytes_;
};

// Appends the "key" of each document the cursor gives onto out, each sharing the buffer of the
// batch it came in. A document without one closes the cursor and fails.
LabeledError ReadKeys(const base::Context& ctx, quarro::Cursor& cursor,
                      std::vector<bson::RawValue>& out) {
  while (cursor.Next(ctx)) {
    // Looked up in place; the result keeps the reply's buffer, nothing else is copied.
    auto key = quarro::bsoncore::Document(cursor.Current).LookupErr("key");
    if (!key) {
      (void)cursor.Close(ctx);
      return le::NewFromErrorWithMsg(key.error(), "failed to read key strings from cursor");
    }
    out.emplace_back(key->type, bson::SharedBytes(cursor.CurrentBuffer(), key->data));
  }
  if (base::Error cerr = cursor.Err()) {
    return le::NewFromErrorWithMsg(cerr, "failed to read key strings from cursor");
  }
  return nullptr;
}

}  // namespace

std::pair<std::vector<bson::RawValue>, LabeledError> CollationTranslation::Translate(
    const tdcontext::C& ctx, const std::vector<IndexKeyStringSpec>& inputs) const {
  if (inputs.empty()) return {{}, nullptr};
  // Written straight as bytes when every id and collation is a plain value (the usual case),
  // through the codecs otherwise; the command is the same either way.
  PipelineScratch scratch;
  std::optional<bson::A> codec_pipeline;
  std::optional<quarro::bsoncore::Array> raw_pipeline;
  if (internal_collation::AppendKeyStringPipeline(scratch.bytes(), inputs)) {
    raw_pipeline.emplace(scratch.bytes());
  } else {
    codec_pipeline = CodecPipeline(inputs);
  }
  const base::reflect::Value pipeline = raw_pipeline
                                            ? base::reflect::Value::OfConst(*raw_pipeline)
                                            : base::reflect::Value::OfConst(*codec_pipeline);
  using Keys = std::vector<bson::RawValue>;
  // Every batch of change events asks for its key strings: the attempt line is kept at trace so
  // that the default log does not grow by a line an event.
  auto [keys, err] =
      retry::New<Keys>(settings_)
          .WithOperationLogLevel(eventlog::TraceLevel)
          .RunForTransientErrorsOnlyWithValue(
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
                auto [cursor, agg_err] = db.Aggregate(c, pipeline, {&batch});
                if (agg_err) return {{}, agg_err};
                Keys out;
                out.reserve(inputs.size());
                if (LabeledError read = ReadKeys(c, *cursor, out)) return {{}, read};
                if (LabeledError count =
                        internal_collation::CheckKeyCount(inputs.size(), out.size())) {
                  return {{}, count};
                }
                return {std::move(out), nullptr};
              });
  return {std::move(keys), err};
}

}  // namespace tandry::collation
