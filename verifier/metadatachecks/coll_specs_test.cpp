// The collection option comparison: a table of hand-written option documents (capped sizes,
// validation alignment, autoIndexId, nested order, views, errors), and the same comparison over
// real listings of the in-process test cluster.

#include "verifier/metadatachecks/coll_specs.h"

#include <gtest/gtest.h>

#include "quarro-driver/bson/marshal.h"
#include "verifier/clientutil/cluster_for_test.h"
#include "verifier/metadatachecks/checker.h"

namespace verifier::metadatachecks {
namespace coll_specs_test {

namespace bson = quarro::bson;
namespace fortest = clientutil::fortest;
namespace tc = testcluster;
using bson::A;
using bson::D;

// Both sides of the table use this one namespace, which is why the expected text of the constraint
// error names `db.c`.
const shared::ns::Namespace kNs{"db", "c"};

// Builds one side through collectionInfo::New from a hand-written options document. The type stays
// "collection" even for rows with "viewOn", since the comparison reads only the options and the
// UUID. uuid_byte fills all 16 UUID bytes, so giving the sides different values keeps them
// distinguishable in the records.
collectionInfo Info(std::string_view side, const D& options, uint8_t uuid_byte) {
  quarro::CollectionSpecification spec;
  spec.Name = kNs.Coll;
  spec.Type = "collection";
  spec.Options = *bson::Marshal(options);
  spec.UUID = quarro::BinaryUUID{4, std::vector<uint8_t>(16, uuid_byte)};
  auto info = collectionInfo::New(side, kNs, std::move(spec));
  EXPECT_TRUE(info) << info.error().Message();
  return *std::move(info);
}

// Default clients are enough here: compareCollSpecs asks only the source client for its Version()
// and works on the two infos otherwise.
Checker PlainChecker() {
  return Checker(vsettings::Default(), shared::logger::Logger(), watcher::Client(),
                 watcher::Client(), namespacefilter::Filter());
}

// "kind key src dst", a value absent as "-".
std::string Describe(const collMismatch& m) {
  // The extended JSON text keeps the integer width visible: a 32-bit 5 prints as
  // {"$numberInt":"5"} and a 64-bit one as {"$numberLong":"5"}, so a row can tell whether the
  // value was converted.
  return m.mismatchType + " " + m.mismatchedSpecKey + " " +
         (m.srcSpecVal ? m.srcSpecVal->String() : "-") + " " +
         (m.dstSpecVal ? m.dstSpecVal->String() : "-");
}

// Keeps the order of the records, so comparing against an expected list checks the order as well
// as the content.
std::vector<std::string> Describe(const std::vector<collMismatch>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(Describe(m));
  return out;
}

// One row: the two options documents and the outcome. `mismatches` lists the Describe texts in
// record order and is not looked at when `error` is set.
struct Case {
  const char* name;
  D src;
  D dst;
  std::vector<std::string> mismatches;
  std::string error;  // when not empty, the whole error text
};

TEST(CompareCollSpecs, OptionTable) {
  // `validator` and `reordered` hold the same two conditions in opposite order. The row using them
  // shows that field order inside a value counts, while the order of the options themselves is
  // lost in the sorted maps.
  const D validator{{"a", D{{"$gt", int32_t{1}}}}, {"b", D{{"$type", "string"}}}};
  const D reordered{{"b", D{{"$type", "string"}}}, {"a", D{{"$gt", int32_t{1}}}}};
  // The validation settings expected on a destination before commit. Against a source with only
  // level "constraint", the source gains action "error", while here the level becomes "constraint"
  // and the flag goes, so both maps hold the same two entries.
  const D prepared{{"validationLevel", "strict"},
                   {"validationAction", "error"},
                   {"prepareConstraintValidationLevel", true}};
  // Expected records follow the maps' name order within each pass, source options first and extras
  // after. For a source at "constraint" and an empty destination, that puts the defaulted
  // "validationAction" ahead of "validationLevel", both as missing.
  const std::vector<Case> cases = {
      {"identical",
       D{{"capped", true}, {"size", int64_t{4096}}},
       D{{"capped", true}, {"size", int64_t{4096}}},
       {},
       ""},
      {"int32 size against int64 size",
       D{{"capped", true}, {"size", int32_t{1024}}},
       D{{"capped", true}, {"size", int64_t{1024}}},
       {},
       ""},
      {"int32 max against a larger int64 max",
       D{{"max", int32_t{5}}},
       D{{"max", int64_t{6}}},
       {R"(differentSpecOnDst max {"$numberLong":"5"} {"$numberLong":"6"})"},
       ""},
      {"double size on the source",
       D{{"size", 1024.0}},
       D{{"size", int64_t{1024}}},
       {},
       "got an unexpected size type; value is a double"},
      {"text max on the destination",
       D{{"max", int32_t{1}}},
       D{{"max", "1"}},
       {},
       "got an unexpected max type; value is a string"},
      {"a double size missing on the destination is reported, not converted",
       D{{"size", 1.5}},
       D{},
       {R"(missingSpecOnDst size {"$numberDouble":"1.5"} -)"},
       ""},
      {"constraint against the sync's prepared strict level",
       D{{"validationLevel", "constraint"}},
       prepared,
       {},
       ""},
      {"a source prepare flag keeps the destination's for the comparison",
       D{{"validationLevel", "constraint"}, {"prepareConstraintValidationLevel", false}},
       prepared,
       {"differentSpecOnDst prepareConstraintValidationLevel false true"},
       ""},
      {"a destination without level or action",
       D{{"validationLevel", "constraint"}},
       D{},
       {R"(missingSpecOnDst validationAction "error" -)",
        R"(missingSpecOnDst validationLevel "constraint" -)"},
       ""},
      {"a source action is kept",
       D{{"validationLevel", "constraint"}, {"validationAction", "warn"}},
       prepared,
       {R"(differentSpecOnDst validationAction "warn" "error")"},
       ""},
      {"a destination at moderate is not aligned",
       D{{"validationLevel", "constraint"}},
       D{{"validationLevel", "moderate"},
         {"validationAction", "error"},
         {"prepareConstraintValidationLevel", true}},
       {R"(differentSpecOnDst validationLevel "constraint" "moderate")",
        "extraSpecOnDst prepareConstraintValidationLevel - true"},
       ""},
      {"a prepare flag that is not the boolean true does not align",
       D{{"validationLevel", "constraint"}},
       D{{"validationLevel", "strict"},
         {"validationAction", "error"},
         {"prepareConstraintValidationLevel", int32_t{1}}},
       {R"(differentSpecOnDst validationLevel "constraint" "strict")",
        R"(extraSpecOnDst prepareConstraintValidationLevel - {"$numberInt":"1"})"},
       ""},
      {"a destination without level but with the flag is aligned",
       D{{"validationLevel", "constraint"}},
       D{{"validationAction", "error"}, {"prepareConstraintValidationLevel", true}},
       {},
       ""},
      {"a source at strict leaves the destination's flag alone",
       D{{"validationLevel", "strict"}},
       prepared,
       {"extraSpecOnDst prepareConstraintValidationLevel - true",
        R"(extraSpecOnDst validationAction - "error")"},
       ""},
      {"a destination already at constraint",
       D{{"validationLevel", "constraint"}},
       D{{"validationLevel", "constraint"}},
       {},
       "collection `db.c`: destination collections should not have the `constraint` "
       "validationLevel yet, they should have `prepareConstraintValidationLevel: true`; this may "
       "indicate that the destination cluster received writes during the migration, which are "
       "unsupported"},
      {"autoIndexId on the source only", D{{"autoIndexId", false}}, D{}, {}, ""},
      {"autoIndexId on the destination only",
       D{},
       D{{"autoIndexId", false}},
       {"extraSpecOnDst autoIndexId - false"},
       ""},
      {"a validator in another field order",
       D{{"validator", validator}},
       D{{"validator", reordered}},
       {R"(differentSpecOnDst validator {"a":{"$gt":{"$numberInt":"1"}},"b":{"$type":"string"}} )"
        R"({"b":{"$type":"string"},"a":{"$gt":{"$numberInt":"1"}}})"},
       ""},
      {"top-level order does not count",
       D{{"capped", true}, {"size", int64_t{1}}, {"max", int64_t{2}}},
       D{{"max", int64_t{2}}, {"size", int64_t{1}}, {"capped", true}},
       {},
       ""},
      {"two views with different pipelines",
       D{{"viewOn", "c"}, {"pipeline", A{D{{"$match", D{{"a", int32_t{1}}}}}}}},
       D{{"viewOn", "c"}, {"pipeline", A{D{{"$match", D{{"a", int32_t{2}}}}}}}},
       {R"(differentSpecOnDst pipeline [{"$match":{"a":{"$numberInt":"1"}}}] )"
        R"([{"$match":{"a":{"$numberInt":"2"}}}])"},
       ""},
      {"a value of another type",
       D{{"capped", true}},
       D{{"capped", false}},
       {"differentSpecOnDst capped true false"},
       ""},
  };
  // One Checker serves every row, because compareCollSpecs is const and keeps nothing from one
  // call to the next.
  const Checker checker = PlainChecker();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The UUID bytes 1 and 2 differ, so a record with the two sides swapped would fail the UUID
    // checks below.
    const collectionInfo src = Info("source", c.src, 1);
    const collectionInfo dst = Info("destination", c.dst, 2);
    // Copies taken before the call, to show afterwards that aligning the validation settings
    // touched only the decoded maps.
    const std::vector<uint8_t> src_bytes = src.spec().Options;
    const std::vector<uint8_t> dst_bytes = dst.spec().Options;
    auto got = checker.compareCollSpecs(kNs, src, dst);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      // Of the errors in the table, only the constraint one starts with "collection ". Matching
      // its text is not enough: callers must also be able to recognise the sentinel through the
      // wrapping.
      if (c.error.starts_with("collection ")) {
        EXPECT_TRUE(base::Is(got.error(), errDstHasConstraintValidationLevel));
      }
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(Describe(*got), c.mismatches);
    // The shared fields are set once for the namespace, so each record must name it and carry both
    // UUIDs.
    for (const collMismatch& m : *got) {
      EXPECT_EQ(m.shared.ns, kNs);
      EXPECT_EQ(m.shared.srcUUID, src.uuid());
      EXPECT_EQ(m.shared.dstUUID, dst.uuid());
    }
    // The catalogs' entries are left as they were.
    EXPECT_EQ(src.spec().Options, src_bytes);
    EXPECT_EQ(dst.spec().Options, dst_bytes);
  }
}

// The names are chosen against the alphabet: a single sorted pass would report "a" first, but the
// source pass runs first, so the missing "z" leads.
TEST(CompareCollSpecs, SourceMismatchesComeBeforeExtras) {
  auto got = PlainChecker().compareCollSpecs(kNs, Info("source", D{{"z", int32_t{1}}}, 1),
                                             Info("destination", D{{"a", int32_t{1}}}, 2));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Describe(*got), (std::vector<std::string>{R"(missingSpecOnDst z {"$numberInt":"1"} -)",
                                                      R"(extraSpecOnDst a - {"$numberInt":"1"})"}));
}

TEST(CompareCollSpecs, IsTrueReadsOnlyTheBooleanTrue) {
  // Marshals a one-field document and looks the field up again, so that the values tested have
  // their real BSON encoding.
  auto raw = [](bson::Value v) {
    auto doc = *bson::Marshal(D{{"v", std::move(v)}});
    return bson::Raw(bson::SharedBytes(std::move(doc))).Lookup("v");
  };
  EXPECT_TRUE(isTrue(raw(true)));
  EXPECT_FALSE(isTrue(raw(false)));
  EXPECT_FALSE(isTrue(raw(int32_t{1})));
  EXPECT_FALSE(isTrue(raw("true")));
  // Built by hand because marshalling a bool does not give the byte 2; the type alone must not be
  // enough for true.
  EXPECT_FALSE(isTrue(bson::RawValue(quarro::bsoncore::TypeBoolean, bson::SharedBytes({2}))));
  EXPECT_FALSE(isTrue(bson::RawValue()));
}

// Covers both ends of decodeOptions: no bytes means no options and is a success, whereas a damaged
// document is an error and not an empty map.
TEST(CompareCollSpecs, UndecodableOptions) {
  auto empty = decodeOptions(bson::SharedBytes());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The length prefix says 9 bytes but the buffer holds 5.
  EXPECT_FALSE(decodeOptions(bson::SharedBytes({9, 0, 0, 0, 0})));
}

// Runs the comparison on listings from a cluster started for each test. Both sides live in that
// one cluster: database "src" plays the source and "dst" the destination. Tests create collections
// with Run, then read them back with List.
class CompareCollSpecsLive : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fortest::Start();
    ASSERT_TRUE(started) << started.error().Message();
    started_ = std::move(*started);
    vsettings::Settings s;
    s.RetryDurationLimit = std::chrono::seconds(3);
    ctx_ = vcontext::Wrap(base::Context()).WithSettings(vsettings::New(s));
    auto [client, err] = watcher::NewClient(ctx_, shared::logger::Logger(), started_.uri,
                                            quarrogo::clienttype::Source);
    ASSERT_FALSE(err) << err.Message();
    client_ = std::move(client);
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped at a failed assertion, so there may be no client to
    // disconnect.
    if (!client_.IsEmpty()) (void)client_->Disconnect(base::Context());
  }
  void Run(std::string_view db, tc::Document cmd) {
    auto r = fortest::Raw(started_.port, db, std::move(cmd));
    ASSERT_TRUE(r) << r.error().Message();
    // A command the server turns down still yields a reply, with "errmsg" in it, so a successful
    // exchange alone does not prove that the collection was made.
    ASSERT_EQ(r->Get("errmsg"), nullptr) << tc::ToDebugString(tc::Value::Doc(*r));
  }
  // The listing of db as collection information, by collection name.
  std::map<std::string, collectionInfo> List(const std::string& db) {
    std::map<std::string, collectionInfo> out;
    auto specs = client_->Database(db).ListCollectionSpecifications(
        base::Context(), base::reflect::Value::OfConst(D{}));
    EXPECT_TRUE(specs) << specs.error().Message();
    if (!specs) return out;
    for (auto& spec : *specs) {
      // The name is copied first because `spec` is moved into the info below, while the name is
      // still needed as the map key.
      std::string name = spec.Name;
      // The label follows the database name, so a database other than "src" counts as the
      // destination.
      auto info = collectionInfo::New(db == "src" ? "source" : "destination",
                                      shared::ns::Namespace{db, name}, std::move(spec));
      EXPECT_TRUE(info) << info.error().Message();
      if (info) out.emplace(name, *std::move(info));
    }
    return out;
  }

  // Declared first and so destroyed last, after the context and the client that depend on the
  // cluster.
  fortest::StartedCluster started_;
  vcontext::Context ctx_;
  watcher::Client client_;
};

// Creates four names in both databases, one for each situation: an equal capped collection, a
// validator prepared by the flag, views that differ, and a level that must not be aligned. It then
// compares each pair as the server lists it.
TEST_F(CompareCollSpecsLive, RealListings) {
  using tc::Arr;
  using tc::I;
  using tc::Obj;
  using tc::S;
  // The same validator goes to both sides, so only the level, the action and the flag can cause
  // records.
  const tc::Value validator = Obj({{"a", Obj({{"$gte", I(0)}})}});
  Run("src",
      tc::D({{"create", S("capped")}, {"capped", tc::Value::Bool(true)}, {"size", I(4096)}}));
  // The size is sent as an explicit 64-bit integer here, and the pair must still match whatever
  // integer width the listing returns.
  Run("dst", tc::D({{"create", S("capped")},
                    {"capped", tc::Value::Bool(true)},
                    {"size", tc::Value::Int64(4096)}}));
  // No action is given, so the comparison relies on the source's "error" default if the listing
  // does not show one.
  Run("src", tc::D({{"create", S("valid")},
                    {"validator", validator},
                    {"validationLevel", S("constraint")}}));
  Run("dst", tc::D({{"create", S("valid")}, {"validator", validator}}));
  // The flag is set by a separate collMod after the collection exists. Whether the listing shows
  // the level as "strict" or leaves it out, the alignment accepts it and raises it to
  // "constraint".
  Run("dst", tc::D({{"collMod", S("valid")},
                    {"prepareConstraintValidationLevel", tc::Value::Bool(true)}}));
  // The views differ in one number of the $match stage, 1 against 2, which must surface as a
  // difference of the whole "pipeline" option.
  Run("src", tc::D({{"create", S("view")},
                    {"viewOn", S("capped")},
                    {"pipeline", Arr({Obj({{"$match", Obj({{"a", I(1)}})}})})}}));
  Run("dst", tc::D({{"create", S("view")},
                    {"viewOn", S("capped")},
                    {"pipeline", Arr({Obj({{"$match", Obj({{"a", I(2)}})}})})}}));
  Run("src", tc::D({{"create", S("moderate")},
                    {"validator", validator},
                    {"validationLevel", S("constraint")}}));
  // At "moderate" the alignment leaves the destination alone, so the level is reported as
  // different and the action, defaulted on the source only, as missing.
  Run("dst", tc::D({{"create", S("moderate")},
                    {"validator", validator},
                    {"validationLevel", S("moderate")}}));

  auto src = List("src");
  auto dst = List("dst");
  // The counts are asserted first because dst.at(name) in the loop throws for a name that was not
  // listed.
  ASSERT_EQ(src.size(), 4u);
  ASSERT_EQ(dst.size(), 4u);
  EXPECT_TRUE(src.at("capped").IsCapped());
  EXPECT_TRUE(src.at("view").IsView());
  const Checker checker = PlainChecker();
  std::map<std::string, std::vector<std::string>> got;
  for (const auto& [name, info] : src) {
    // The records are labelled with the source's namespace; the differing database names are not
    // part of the comparison.
    auto ms = checker.compareCollSpecs(info.ns(), info, dst.at(name));
    ASSERT_TRUE(ms) << name << ": " << ms.error().Message();
    got[name] = Describe(*ms);
    for (const auto& m : *ms) {
      // Views are let through without a source UUID; every other record must carry one.
      EXPECT_TRUE(m.shared.srcUUID.has_value() || info.IsView()) << name;
    }
  }
  EXPECT_EQ(got["capped"], std::vector<std::string>{});
  // No records: with the default action and the alignment applied, both sides read as "constraint"
  // with "error", and the flag is gone.
  EXPECT_EQ(got["valid"], std::vector<std::string>{});
  EXPECT_EQ(got["view"], (std::vector<std::string>{
                             R"(differentSpecOnDst pipeline [{"$match":{"a":{"$numberInt":"1"}}}] )"
                             R"([{"$match":{"a":{"$numberInt":"2"}}}])"}));
  // The source's default action is compared too.
  EXPECT_EQ(got["moderate"], (std::vector<std::string>{
                                 R"(missingSpecOnDst validationAction "error" -)",
                                 R"(differentSpecOnDst validationLevel "constraint" "moderate")"}));
}

}  // namespace coll_specs_test
}  // namespace verifier::metadatachecks
