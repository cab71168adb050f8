/*
 * Tests the splitting, comparison, clean-up, predicates, logging and decoding of IndexInfo. Many
 * tests are tables of cases, with SCOPED_TRACE naming the failing row. Info wraps a spec into an
 * IndexInfo, and Ctx supplies one shared context whose log output is dropped. The
 * IndexInfoInvariants fixture swaps the fatal handler for a recorder, which lets a test go past a
 * failed invariant check; tests declared with plain TEST do not install it.
 */
#include "internal/tandry/indexcatalog/index_info.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "eventlog/array.h"
#include "eventlog/event.h"
#include "eventlog/writer.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/tdcontext/context.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-go/bsonext/lookup.h"
#include "shared/labelederror/label.h"

namespace tandry::indexcatalog {
namespace index_info_test {

using quarro::bson::A;
using quarro::bson::D;

class DiscardWriter final : public eventlog::Writer {
 public:
  // Reports the full size as written with no error, so the logger sees a successful write.
  eventlog::WriteResult Write(std::span<const char> p) override { return {p.size(), nullptr}; }
};

// The context is created on the first call, shared by the tests and never destroyed, so the
// returned reference stays valid for the whole run.
const tdcontext::C& Ctx() {
  static const auto* ctx = new tdcontext::C(tdcontext::New(
      base::Context(), {},
      shared::logger::NewLogger(std::make_shared<DiscardWriter>(), eventlog::TraceLevel),
      std::make_shared<const tdcontext::HiddenFlagValues>()));
  return *ctx;
}

// Failed invariant checks are recorded instead of ending the test binary.
class IndexInfoInvariants : public ::testing::Test {
 protected:
  void SetUp() override {
    // The recorder returns normally, so the method under test continues after the failed assertion
    // and its own early return gets exercised.
    invariant::SetFatalFuncForTest([this](std::string_view msg) { fatal_.emplace_back(msg); });
  }
  // The handler captures this fixture, so it must be removed before the fixture is destroyed; a
  // later failure would otherwise call into a dead object.
  void TearDown() override { invariant::SetFatalFuncForTest(nullptr); }
  std::vector<std::string> fatal_;
};

// The name is fixed to "a_1", which the TTL error test and the log tests expect. The remaining
// fields keep their defaults: no shards, not ready, empty lists.
IndexInfo Info(D spec) {
  IndexInfo info;
  info.Name = "a_1";
  info.Spec = std::move(spec);
  return info;
}

// In the tests a bare Key() is this helper, while plain.Key() is the method under test.
D Key() { return D{{"a", int32_t{1}}}; }

// The arguments follow the field order of the struct, and std::nullopt stands for a key the spec
// does not have, which differs from false or 0.
IndexCollModOptions Opts(std::optional<bool> prepare_unique, std::optional<bool> unique,
                         std::optional<int32_t> ttl, std::optional<bool> hidden) {
  IndexCollModOptions o;
  o.PrepareUnique = prepare_unique;
  o.Unique = unique;
  o.ExpireAfterSeconds = ttl;
  o.Hidden = hidden;
  return o;
}

// The event is an open object that TakeClosedBuffer closes, so a null info, which writes nothing,
// gives "{}".
std::string ObjectText(const IndexInfo* info) {
  eventlog::Event e = eventlog::Dict();
  MarshalIndexInfo(info, e);
  return e.TakeClosedBuffer();
}

TEST(IndexInfo, SpecsWithoutCollModOptionsDropsTheDeferredOptionsButKeepsTTLInPlace) {
  struct Case {
    std::string name;
    D spec;
    D want;
  };
  // In the last row hidden, prepareUnique and unique disappear and the TTL stays ahead of v, which
  // shows that it is replaced in place and not appended. Its value "soon" shows that the old type
  // does not matter.
  const std::vector<Case> cases = {
      {"no deferred option",
       {{"v", int32_t{2}}, {"key", Key()}, {"name", "a_1"}, {"sparse", true}},
       {{"v", int32_t{2}}, {"key", Key()}, {"name", "a_1"}, {"sparse", true}}},
      {"unique and a 64-bit TTL",
       {{"v", int32_t{2}},
        {"key", Key()},
        {"name", "a_1"},
        {"unique", true},
        {"expireAfterSeconds", int64_t{3600}}},
       {{"v", int32_t{2}},
        {"key", Key()},
        {"name", "a_1"},
        {"expireAfterSeconds", int32_t{2147483647}}}},
      {"every deferred option, TTL of any type, position kept",
       {{"hidden", true},
        {"expireAfterSeconds", "soon"},
        {"prepareUnique", true},
        {"v", int32_t{2}},
        {"unique", false}},
       {{"expireAfterSeconds", int32_t{2147483647}}, {"v", int32_t{2}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IndexInfo info = Info(c.spec);
    EXPECT_EQ(info.SpecsWithoutCollModOptions(), c.want);
    EXPECT_EQ(info.Spec, c.spec);  // the spec keeps its elements
  }
}

TEST(IndexInfo, GetCollModSpecSetsExactlyThePresentOptions) {
  struct Case {
    std::string name;
    D spec;
    // std::nullopt expects a null pointer from GetCollModSpec, not an options object with all
    // fields unset.
    std::optional<IndexCollModOptions> want;
  };
  // The rows cover narrowing from 64 bits, cutting 3600.9 to 3600, and the top of the range. In
  // the last row false and 0 must still come back as set values, since presence counts and not
  // truth.
  const std::vector<Case> cases = {
      {"none", {{"v", int32_t{2}}, {"key", Key()}}, std::nullopt},
      {"unique and a 64-bit TTL",
       {{"v", int32_t{2}}, {"unique", true}, {"expireAfterSeconds", int64_t{3600}}},
       Opts(std::nullopt, true, 3600, std::nullopt)},
      {"a fractional TTL is cut",
       {{"expireAfterSeconds", 3600.9}},
       Opts(std::nullopt, std::nullopt, 3600, std::nullopt)},
      {"the largest 32-bit TTL",
       {{"expireAfterSeconds", int64_t{2147483647}}},
       Opts(std::nullopt, std::nullopt, 2147483647, std::nullopt)},
      {"all four",
       {{"prepareUnique", true}, {"unique", false}, {"hidden", true}, {"expireAfterSeconds", 0}},
       Opts(true, false, 0, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [opts, err] = Info(c.spec).GetCollModSpec(Ctx());
    ASSERT_FALSE(err) << err.Message();
    if (!c.want) {
      EXPECT_EQ(opts, nullptr);
      continue;
    }
    // ASSERT ends the test here, so the next line cannot dereference a null pointer.
    ASSERT_NE(opts, nullptr);
    EXPECT_EQ(*opts, *c.want);
  }
}

TEST(IndexInfo, GetCollModSpecReportsATTLThatDoesNotFit32Bits) {
  // One past the 32-bit limit, a double far above it, and a string. The string fails for its type
  // although its digits would fit.
  const std::vector<D> specs = {
      {{"expireAfterSeconds", int64_t{2147483648}}},
      {{"expireAfterSeconds", 1e12}},
      {{"expireAfterSeconds", "3600"}},
  };
  for (const D& spec : specs) {
    SCOPED_TRACE(spec.String());
    auto [opts, err] = Info(spec).GetCollModSpec(Ctx());
    EXPECT_EQ(opts, nullptr);
    ASSERT_TRUE(err);
    // rfind with position 0 tests for a prefix. The text after the colon comes from the wrapped
    // error and is left open.
    EXPECT_EQ(err.Message().rfind("Unable to handle TTL value over int32 limit: ", 0), 0u)
        << err.Message();
    EXPECT_EQ(err.IndexName(), "a_1");
    EXPECT_TRUE(err.Labels().Contains(shared::labelederror::kNonTransientError));
  }
}

TEST(IndexInfo, SameSpecsWithoutCollModOptionsSetsTheDeferredOptionsAside) {
  const D base = {{"v", int32_t{2}}, {"key", Key()}, {"name", "a_1"}};
  // Copies base before appending, so the rows stay independent of one another.
  auto with = [&base](std::vector<quarro::bson::E> extra) {
    D spec = base;
    spec.insert(spec.end(), extra.begin(), extra.end());
    return spec;
  };
  struct Case {
    std::string name;
    D a;
    D b;
    bool same;
  };
  // A TTL of 60 against 7200 is equal because both become 2147483647, but against no TTL it
  // differs because just one side keeps the key. Order is ignored among the options and
  // significant inside the key document.
  const std::vector<Case> cases = {
      {"identical", base, base, true},
      {"deferred options differ", with({{"unique", true}, {"expireAfterSeconds", int32_t{60}}}),
       with({{"expireAfterSeconds", int64_t{7200}}, {"hidden", true}}), true},
      {"TTL on one side only", with({{"expireAfterSeconds", 60}}), base, false},
      {"other options in another order", with({{"sparse", true}, {"min", -1.0}}),
       D{{"min", -1.0}, {"sparse", true}, {"name", "a_1"}, {"key", Key()}, {"v", int32_t{2}}},
       true},
      {"key fields in another order",
       D{{"v", int32_t{2}}, {"key", D{{"a", int32_t{1}}, {"b", int32_t{1}}}}},
       D{{"v", int32_t{2}}, {"key", D{{"b", int32_t{1}}, {"a", int32_t{1}}}}}, false},
      {"another option value", with({{"sparse", true}}), with({{"sparse", false}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Info(c.a).SameSpecsWithoutCollModOptions(Ctx(), Info(c.b)), c.same);
    // The swapped call checks that the comparison is symmetric.
    EXPECT_EQ(Info(c.b).SameSpecsWithoutCollModOptions(Ctx(), Info(c.a)), c.same);
  }
}

TEST_F(IndexInfoInvariants, FixInconsistentWildcardProjectionOptions) {
  // ab and ba hold the same projection in a different field order; other is an unrelated option
  // that has to survive the clean-up.
  const D ab = {{"k", "wildcardProjection"}, {"v", D{{"a", 1}, {"b", 0}}}};
  const D ba = {{"k", "wildcardProjection"}, {"v", D{{"b", 0}, {"a", 1}}}};
  const D other = {{"k", "sparse"}, {"v", true}};
  struct Case {
    std::string name;
    int64_t shards;
    std::vector<D> options;
    std::vector<D> want;
  };
  // With three shards and two entries the count check stops the method, since 2 < 3, and both
  // entries stay although they match. In the last row 0 entries for 0 shards pass that check, and
  // the list still comes out unchanged.
  const std::vector<Case> cases = {
      {"two shards, order only", 2, {ab, other, ba}, {other}},
      {"order only, nothing else", 2, {ab, ba}, {}},
      {"three shards, two entries", 3, {ab, ba}, {ab, ba}},
      {"the projections differ",
       2,
       {ab, D{{"k", "wildcardProjection"}, {"v", D{{"a", 1}}}}},
       {ab, D{{"k", "wildcardProjection"}, {"v", D{{"a", 1}}}}}},
      {"no wildcard entries", 0, {other}, {other}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IndexInfo info = Info({{"v", int32_t{2}}});
    info.NumShards = c.shards;
    info.InconsistentOptions = c.options;
    info.FixInconsistentWildcardProjectionOptions(Ctx());
    EXPECT_EQ(info.InconsistentOptions, c.want);
    EXPECT_EQ(info.HasInconsistentSpecs(), !c.want.empty());
  }
  // Checked before the bad entry below adds a message, so it proves that the valid rows tripped no
  // invariant.
  EXPECT_TRUE(fatal_.empty());

  IndexInfo bad = Info({});
  // The k here is an integer, so looking it up as a string fails, and exactly one message must be
  // recorded.
  bad.InconsistentOptions = {D{{"k", int32_t{1}}}};
  bad.FixInconsistentWildcardProjectionOptions(Ctx());
  EXPECT_EQ(fatal_, (std::vector<std::string>{"Unable to look up the field \"k\" as a string in "
                                              "the index.InconsistentOptions."}));
}

TEST(IndexInfo, AddSimpleCollationFieldIfOmitted) {
  const quarro::bson::E simple = DefaultSimpleCollationSpec();
  const D french = {{"locale", "fr"}};
  struct Case {
    std::string name;
    D spec;
    D want;
  };
  // Version 1 appears as a 32-bit integer, a 64-bit integer and a double, one row for each type
  // the version check accepts. A spec without a version is not treated as version 1 and gets the
  // collation.
  const std::vector<Case> cases = {
      {"version 2 gets the simple collation last",
       {{"v", int32_t{2}}, {"key", Key()}},
       {{"v", int32_t{2}}, {"key", Key()}, simple}},
      {"no version", {{"key", Key()}}, {{"key", Key()}, simple}},
      {"version 1", {{"key", Key()}, {"v", int32_t{1}}}, {{"key", Key()}, {"v", int32_t{1}}}},
      {"version 1 as a 64-bit integer", {{"v", int64_t{1}}}, {{"v", int64_t{1}}}},
      {"version 1 as a double", {{"v", 1.0}}, {{"v", 1.0}}},
      {"a collation already",
       {{"v", int32_t{2}}, {"collation", french}},
       {{"v", int32_t{2}}, {"collation", french}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IndexInfo info = Info(c.spec);
    info.AddSimpleCollationFieldIfOmitted();
    EXPECT_EQ(info.Spec, c.want);
  }
}

TEST(IndexInfo, PredicatesReadTheTopLevelOnly) {
  struct Case {
    std::string name;
    D spec;
    // The rows below list their expected results in this order.
    bool hashed, unique, ttl, hidden, partial;
  };
  // The rows mark the limits of the predicates: "hashed" counts as a value inside the key document
  // but not as the index name, an integer 1 is not true, a TTL of any type counts, and a partial
  // filter has to be a document.
  const std::vector<Case> cases = {
      {"plain", {{"key", Key()}}, false, false, false, false, false},
      {"hashed", {{"key", D{{"a", 1}, {"b", "hashed"}}}}, true, false, false, false, false},
      {"2dsphere", {{"key", D{{"a", "2dsphere"}}}}, false, false, false, false, false},
      {"no key", {{"name", "hashed"}}, false, false, false, false, false},
      {"key not a document", {{"key", "hashed"}}, false, false, false, false, false},
      {"unique true", {{"unique", true}}, false, true, false, false, false},
      {"unique 1 is no boolean", {{"unique", int32_t{1}}}, false, false, false, false, false},
      {"the first unique decides",
       {{"unique", false}, {"unique", true}},
       false,
       false,
       false,
       false,
       false},
      {"hidden", {{"hidden", true}}, false, false, false, true, false},
      {"TTL of any value", {{"expireAfterSeconds", "never"}}, false, false, true, false, false},
      {"partial filter",
       {{"partialFilterExpression", D{{"a", D{{"$gt", 1}}}}}},
       false,
       false,
       false,
       false,
       true},
      {"partial filter not a document",
       {{"partialFilterExpression", true}},
       false,
       false,
       false,
       false,
       false},
      {"nested options do not count",
       {{"key", D{{"unique", true}}}, {"o", D{{"hidden", true}}}},
       false,
       false,
       false,
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IndexInfo info = Info(c.spec);
    EXPECT_EQ(info.IsHashed(), c.hashed);
    EXPECT_EQ(info.IsUnique(), c.unique);
    EXPECT_EQ(info.IsTTL(), c.ttl);
    EXPECT_EQ(info.IsHidden(), c.hidden);
    EXPECT_EQ(info.HasPartialFilterExpression(), c.partial);
  }
}

TEST(IndexInfo, KeyAndNormalizedCollation) {
  const IndexInfo plain = Info({{"v", int32_t{2}}, {"key", Key()}});
  // Has a different key from plain but no collation either, so both must normalize to the same
  // document.
  const IndexInfo other = Info({{"v", int32_t{2}}, {"key", D{{"b", 1}}}});
  const IndexInfo french = Info({{"key", Key()}, {"collation", D{{"locale", "fr"}}}});

  ASSERT_TRUE(plain.Key().has_value());
  EXPECT_EQ(*plain.Key(), Key());
  auto no_key = Info({}).Key();
  ASSERT_FALSE(no_key.has_value());
  // The error type matters as well as the failure: a missing key is told apart from one of the
  // wrong type, which the collation check at the end covers.
  EXPECT_NE(base::As<quarrogo::bsonext::KeyPathNotFoundError>(no_key.error()), nullptr);

  ASSERT_TRUE(plain.NormalizedCollation().has_value());
  EXPECT_EQ(*plain.NormalizedCollation(), (D{{"collation", D{{"locale", "simple"}}}}));
  EXPECT_EQ(*plain.NormalizedCollation(), *other.NormalizedCollation());
  EXPECT_EQ(*french.NormalizedCollation(), (D{{"locale", "fr"}}));
  // A collation that is a string must surface as a cast error and not be replaced by the simple
  // default.
  auto bad = Info({{"collation", "fr"}}).NormalizedCollation();
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(base::As<quarrogo::bsonext::CannotTypeCastError>(bad.error()), nullptr);
}

TEST(IndexInfo, LogForm) {
  IndexInfo info = Info({{"v", int32_t{2}}, {"key", Key()}, {"name", "a_1"}});
  info.Ready = true;
  info.NumShards = 2;
  info.MissingFromShards = {"sh1"};
  info.InconsistentOptions = {D{{"k", "sparse"}, {"v", true}}};
  // Numbers inside spec print in the extended form {"$numberInt": "2"} because the document is
  // inserted as BSON text, while numShards is written by the logger as a plain number.
  EXPECT_EQ(ObjectText(&info),
            R"({"indexInfo":{"indexName":"a_1","spec":{"v":{"$numberInt":"2"},"key":{"a":)"
            R"({"$numberInt":"1"}},"name":"a_1"},"ready":true,"numShards":2,)"
            R"("missingFromShards":["sh1"],"inconsistentOptions":[{"k":"sparse","v":true}]}})");
  EXPECT_EQ(ObjectText(nullptr), "{}");

  const IndexInfo empty = Info({});
  // Empty lists and a false ready are still written, so the logged object keeps all six fields.
  EXPECT_EQ(ObjectText(&empty),
            R"({"indexInfo":{"indexName":"a_1","spec":{},"ready":false,"numShards":0,)"
            R"("missingFromShards":[],"inconsistentOptions":[]}})");

  auto array_text = [](const IndexInfoSlice& slice) {
    eventlog::Event e = eventlog::Dict();
    e.Array("indexes", slice);
    return e.TakeClosedBuffer();
  };
  EXPECT_EQ(array_text(IndexInfoSlice()), R"({"indexes":[]})");
  auto shared = std::make_shared<const IndexInfo>(empty);
  // The same pointer twice gives two objects, as nothing is deduplicated. Building the expected
  // text with ObjectText keeps this check independent of the object's layout.
  EXPECT_EQ(array_text(IndexInfoSlice({shared, shared})),
            R"({"indexes":[)" + ObjectText(&empty) + "," + ObjectText(&empty) + "]}");
}

TEST(IndexInfo, DecodeIndexInfoReadsAReaderRow) {
  // A full row, built and marshalled as the decoder expects it, with one missing shard so that
  // PartiallyExists can be checked too.
  const D row = {{"_id", "a_1"},
                 {"spec", D{{"v", int32_t{2}}, {"key", Key()}}},
                 {"numShards", int64_t{3}},
                 {"ready", true},
                 {"missingFromShards", A{"sh2"}},
                 {"inconsistentOptions", A{D{{"k", "hidden"}, {"v", true}}}}};
  auto bytes = quarro::bson::Marshal(row);
  ASSERT_TRUE(bytes.has_value());
  auto info = DecodeIndexInfo(*bytes);
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->Name, "a_1");
  EXPECT_EQ(info->Spec, (D{{"v", int32_t{2}}, {"key", Key()}}));
  EXPECT_EQ(info->NumShards, 3);
  EXPECT_TRUE(info->Ready);
  EXPECT_EQ(info->MissingFromShards, std::vector<std::string>{"sh2"});
  EXPECT_EQ(info->InconsistentOptions, (std::vector<D>{D{{"k", "hidden"}, {"v", true}}}));
  EXPECT_TRUE(info->PartiallyExists());

  // An integer cannot be decoded into the string name, so the whole row is refused.
  auto wrong = quarro::bson::Marshal(D{{"_id", int32_t{1}}});
  ASSERT_TRUE(wrong.has_value());
  EXPECT_FALSE(DecodeIndexInfo(*wrong).has_value());
}

}  // namespace index_info_test
}  // namespace tandry::indexcatalog
