/*
 * Decodes index rows, splits a specification into the part a destination index is built with and
 * the options collMod applies later, and compares and logs indexes. DecodeIndexInfo fills an
 * IndexInfo; the two fix-up methods may then change it, and its other methods are const.
 * GetCollModSpec and SpecsWithoutCollModOptions both split Spec by the shared collModOptions set,
 * so a key added there affects both halves. expireAfterSeconds appears in both: with its real
 * value for collMod, with the largest 32-bit value for the build.
 */
#include "internal/tandry/indexcatalog/index_info.h"

#include <string_view>

#include "base/reflect/describe.h"
#include "eventlog/array.h"
#include "eventlog/event.h"
#include "internal/tandry/indexcatalog/value_text.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/tdcontext/context.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-go/bsonext/equality.h"
#include "quarro-go/bsonext/lookup.h"
#include "quarro-go/quarroext/index/index.h"
#include "shared/labelederror/builder.h"
#include "shared/labelederror/label.h"

namespace tandry::indexcatalog {

// The bson keys must match the names in collModOptions: GetCollModSpec filters the spec by that
// set and decodes what is left into this record.
TANDRY_DEFINE_RECORD(IndexCollModOptions, "indexcatalog.IndexCollModOptions",
                     TANDRY_FIELD(PrepareUnique, "bson:\"prepareUnique,omitempty\""),
                     TANDRY_FIELD(Unique, "bson:\"unique,omitempty\""),
                     TANDRY_FIELD(ExpireAfterSeconds, "bson:\"expireAfterSeconds,omitempty\""),
                     TANDRY_FIELD(Hidden, "bson:\"hidden,omitempty\""))

namespace {

namespace bson = quarro::bson;
namespace bsonext = quarrogo::bsonext;
namespace le = shared::labelederror;

constexpr std::string_view kExpireAfterSeconds = "expireAfterSeconds";
// The expiry a deferred TTL index is built with: the largest 32-bit value, which never fires.
constexpr int32_t kNeverExpires = 2147483647;

// The reader's row, decoded; IndexInfo itself is no plain record (it logs itself).
struct IndexInfoRow {
  std::string Name;
  bson::D Spec;
  int64_t NumShards = 0;
  bool Ready = false;
  std::vector<std::string> MissingFromShards;
  std::vector<bson::D> InconsistentOptions;
};
// A new row field needs a member in the record, an entry here and a line in DecodeIndexInfo, which
// copies member by member.
TANDRY_RECORD(IndexInfoRow, "indexcatalog.IndexInfo", TANDRY_FIELD(Name, "bson:\"_id\""),
              TANDRY_FIELD(Spec, "bson:\"spec\""), TANDRY_FIELD(NumShards, "bson:\"numShards\""),
              TANDRY_FIELD(Ready, "bson:\"ready\""),
              TANDRY_FIELD(MissingFromShards, "bson:\"missingFromShards\""),
              TANDRY_FIELD(InconsistentOptions, "bson:\"inconsistentOptions\""))

// The first top-level element named key, or null.
const bson::Value* First(const bson::D& doc, std::string_view key) {
  for (const bson::E& e : doc) {
    if (e.Key == key) return &e.Value;
  }
  return nullptr;
}

// Requires a boolean: an integer 1 reads as false. With {unique: false, unique: true} the first
// element decides, so the result is false.
bool FirstIsTrue(const bson::D& doc, std::string_view key) {
  const bson::Value* v = First(doc, key);
  if (v == nullptr) return false;
  const bool* b = v->As<bool>();
  return b != nullptr && *b;
}

// A `v` of 1 in any integral or floating form the servers or the codecs may hand over.
bool IsVersionOne(const bson::Value& v) {
  if (const int32_t* i = v.As<int32_t>()) return *i == 1;
  if (const int64_t* l = v.As<int64_t>()) return *l == 1;
  if (const double* d = v.As<double>()) return *d == 1.0;
  return false;
}

// NormalizedCollation also asks this about a null error, after a successful lookup, and relies on
// false as the answer.
bool IsNotFound(const base::Error& err) {
  return base::As<bsonext::KeyPathNotFoundError>(err) != nullptr;
}

// The BSON layer's text of a document; "null" when it cannot be encoded.
std::string DocumentText(const bson::D& doc) {
  // The text is spliced into log output with RawJSON, so the fallback has to be a JSON value
  // itself; an empty string would leave a key without a value.
  auto bytes = bson::Marshal(doc);
  if (!bytes) return "null";
  std::string text = bson::Raw(bson::SharedBytes(*std::move(bytes))).String();
  return text.empty() ? "null" : text;
}

}  // namespace

const bson::E& DefaultSimpleCollationSpec() {
  // Built on first use and never deleted, so the reference stays valid even while other statics
  // are destroyed at exit.
  static const bson::E* const spec = new bson::E{"collation", bson::D{{"locale", "simple"}}};
  return *spec;
}

bson::D IndexInfo::getFilteredSpec(const std::set<std::string, std::less<>>& keys) const {
  bson::D out;
  for (const bson::E& e : Spec) {
    if (keys.contains(e.Key)) out.push_back(e);
  }
  return out;
}

// Filters, narrows the TTL, then decodes through BSON bytes into the typed record. For {v: 2,
// unique: true, expireAfterSeconds: 3600 as 64-bit} the filtered document holds the last two, and
// the result has Unique true, ExpireAfterSeconds 3600 and the other fields unset.
std::pair<std::shared_ptr<IndexCollModOptions>, LabeledError> IndexInfo::GetCollModSpec(
    const tdcontext::C& ctx) const {
  bson::D filtered = getFilteredSpec(collModOptions);
  // Both members are null here, so a caller must test the pointer even when there is no error.
  if (filtered.empty()) return {nullptr, nullptr};
  // The conversion has to precede the decoding, whose target field is 32 bits wide. It edits the
  // filtered copy; Spec keeps the original value.
  if (First(filtered, kExpireAfterSeconds) != nullptr) {
    // Older servers keep TTL indexes with expiries past 32 bits; such an index is reported to
    // the caller, which fails its collection, rather than ending the process.
    if (base::Error err = quarrogo::quarroext::index::convertToInt32(&filtered, kExpireAfterSeconds,
                                                                     kNeverExpires)) {
      LabeledError ttl = le::NewBuilder("Unable to handle TTL value over int32 limit")
                             .WithWrappedError(err)
                             .WithLabels(le::kNonTransientError)
                             .Build();
      ttl.WithIndexName(Name);
      return {nullptr, ttl};
    }
  }
  auto bytes = bson::Marshal(filtered);
  if (!bytes) {
    invariant::AssertNoError(&ctx, bytes.error(),
                             "Unable to marshal collMod spec into bytes due to error");
    // Reached when the assertion handler returns, as the one installed by the tests does; the
    // caller then gets the error instead of options.
    return {nullptr, invariant::NoErrorAssertionError(bytes.error())};
  }
  auto opts = std::make_shared<IndexCollModOptions>();
  if (base::Error err = bson::Unmarshal(*bytes, *opts)) {
    invariant::AssertNoError(&ctx, err,
                             "Unable to unmarshal bytes into collMod options due to error");
    return {nullptr, invariant::NoErrorAssertionError(err)};
  }
  return {std::move(opts), nullptr};
}

bson::D IndexInfo::SpecsWithoutCollModOptions() const {
  bson::D out;
  out.reserve(Spec.size());
  for (const bson::E& e : Spec) {
    if (!collModOptions.contains(e.Key)) {
      out.push_back(e);
    } else if (e.Key == kExpireAfterSeconds) {
      out.push_back(bson::E{e.Key, kNeverExpires});
    }
  }
  return out;
}

bool IndexInfo::SameSpecsWithoutCollModOptions(const tdcontext::C& ctx,
                                               const IndexInfo& other) const {
  // Both sides get the same TTL placeholder, so expiries of 60 and 7200 compare equal, while a TTL
  // on one side alone still makes the indexes differ.
  auto same = quarrogo::quarroext::index::AreSpecsEqual(SpecsWithoutCollModOptions(),
                                                        other.SpecsWithoutCollModOptions());
  if (!same) {
    invariant::AssertNoError(&ctx, same.error(), "Indexes should be comparable.");
    return false;
  }
  return *same;
}

// InconsistentOptions is assigned in the last statement, so every early return leaves it as it
// was. With NumShards 2 and entries [wildcard {a, b}, sparse, wildcard {b, a}], the two wildcard
// entries match and [sparse] remains.
void IndexInfo::FixInconsistentWildcardProjectionOptions(const tdcontext::C& ctx) {
  std::vector<bson::D> wildcard;
  std::vector<bson::D> others;
  for (const bson::D& entry : InconsistentOptions) {
    std::string k;
    if (base::Error err = bsonext::DLookup(entry, &k, {std::string("k")})) {
      invariant::AssertNoError(
          &ctx, err,
          "Unable to look up the field \"k\" as a string in the index.InconsistentOptions.");
      return;
    }
    (k == "wildcardProjection" ? wildcard : others).push_back(entry);
  }
  // Fewer entries than shards means that not every shard reported a projection, which is a real
  // disagreement and must stay listed.
  if (static_cast<int64_t>(wildcard.size()) < NumShards) return;
  // Entry 0 is the reference for the others. With no wildcard entries the loop does not run, and
  // others already equals the full list.
  for (size_t i = 1; i < wildcard.size(); ++i) {
    auto same = bsonext::BSONIsEqualIgnoringOrder(wildcard[i], wildcard.front());
    if (!same) {
      invariant::AssertNoError(&ctx, same.error(),
                               "Got an error when comparing projection options: %v", same.error());
      return;
    }
    if (!*same) return;
  }
  InconsistentOptions = std::move(others);
}

void IndexInfo::AddSimpleCollationFieldIfOmitted() {
  // The whole spec is scanned before appending, because a collation or version may come late. A
  // second call finds the collation added by the first and changes nothing.
  for (const bson::E& e : Spec) {
    if (e.Key == "collation") return;
    if (e.Key == "v" && IsVersionOne(e.Value)) return;  // version-1 indexes carry no collation
  }
  Spec.push_back(DefaultSimpleCollationSpec());
}

bool IndexInfo::IsHashed() const {
  bson::D key;
  // DLookup returns an error, so a true condition means that key is missing or is not a document.
  if (bsonext::DLookup(Spec, &key, {std::string("key")})) return false;
  for (const bson::E& e : key) {
    const std::string* s = e.Value.As<std::string>();
    if (s != nullptr && *s == "hashed") return true;
  }
  return false;
}

bool IndexInfo::IsUnique() const { return FirstIsTrue(Spec, "unique"); }

// Presence alone decides, whatever the value or its type.
bool IndexInfo::IsTTL() const { return First(Spec, kExpireAfterSeconds) != nullptr; }

bool IndexInfo::IsHidden() const { return FirstIsTrue(Spec, "hidden"); }

bool IndexInfo::HasPartialFilterExpression() const {
  bson::D filter;
  return !bsonext::DLookup(Spec, &filter, {std::string("partialFilterExpression")});
}

base::Result<bson::D> IndexInfo::Key() const {
  bson::D key;
  if (base::Error err = bsonext::DLookup(Spec, &key, {std::string("key")})) {
    return base::Unexpected(err);
  }
  return key;
}

base::Result<bson::D> IndexInfo::NormalizedCollation() const {
  bson::D collation;
  base::Error err = bsonext::DLookup(Spec, &collation, {std::string("collation")});
  // This test must come before the general one, or an index without a collation would be reported
  // as a failure. A collation of the wrong type falls through to the next line.
  if (IsNotFound(err)) return bson::D{DefaultSimpleCollationSpec()};
  if (err) return base::Unexpected(err);
  return collation;
}

void IndexInfo::MarshalEventObject(eventlog::Event& e) const {
  eventlog::Event info = eventlog::Dict();
  info.Str("indexName", Name);
  info.RawJSON("spec", DocumentText(Spec));
  info.Bool("ready", Ready);
  info.Int("numShards", NumShards);
  info.Strs("missingFromShards", MissingFromShards);
  // The array is joined by hand because its elements are already JSON text; an empty list gives
  // "[]".
  std::string options = "[";
  for (size_t i = 0; i < InconsistentOptions.size(); ++i) {
    if (i > 0) options += ',';
    options += DocumentText(InconsistentOptions[i]);
  }
  options += ']';
  info.RawJSON("inconsistentOptions", options);
  e.Dict("indexInfo", info);
}

void MarshalIndexInfo(const IndexInfo* info, eventlog::Event& e) {
  if (info != nullptr) info->MarshalEventObject(e);
}

// A null pointer in the list is logged as an empty object, so log positions still match list
// positions.
void IndexInfoSlice::MarshalEventArray(eventlog::Array& a) const {
  for (const std::shared_ptr<const IndexInfo>& info : infos_) {
    eventlog::Event obj = eventlog::Dict();
    MarshalIndexInfo(info.get(), obj);
    a.Dict(obj);
  }
}

base::Result<IndexInfo> DecodeIndexInfo(std::span<const uint8_t> row) {
  IndexInfoRow decoded;
  // Decoding goes into the plain record first, so a failure returns before an IndexInfo exists.
  if (base::Error err = bson::Unmarshal(row, decoded)) return base::Unexpected(err);
  IndexInfo info;
  info.Name = std::move(decoded.Name);
  info.Spec = std::move(decoded.Spec);
  info.NumShards = decoded.NumShards;
  info.Ready = decoded.Ready;
  info.MissingFromShards = std::move(decoded.MissingFromShards);
  info.InconsistentOptions = std::move(decoded.InconsistentOptions);
  return info;
}

}  // namespace tandry::indexcatalog

namespace tandry::indexcatalog {

// Properties are appended as given, without merging or sorting: "a_1" with hidden true gives
// {name: "a_1", hidden: true}.
quarro::bson::D IndexCollModDocument(const std::string& index_name,
                                     const std::vector<IndexProperty>& properties) {
  quarro::bson::D out{{"name", index_name}};
  for (const IndexProperty& p : properties) out.push_back({p.Name, p.Value});
  return out;
}

std::string IndexPropertiesText(const std::vector<IndexProperty>& properties) {
  quarro::bson::D d;
  for (const IndexProperty& p : properties) d.push_back({p.Name, p.Value});
  return internal::DocText(d, false);
}

}  // namespace tandry::indexcatalog
