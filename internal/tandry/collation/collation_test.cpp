#include "internal/tandry/collation/collation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/tandry/collation/key_string_pipeline.h"
#include "internal/tandry/util/collectionutils/catalog_fixture_for_test.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/quarro/scripted_server_for_test.h"

namespace tandry::collation {
namespace collation_test {

namespace bson = quarro::bson;
namespace le = shared::labelederror;
using util::collectionutils::testing::CatalogFixture;

bson::Raw RawOf(const bson::D& d) {
  auto bytes = bson::Marshal(d);
  EXPECT_TRUE(bytes.has_value());
  return bson::Raw(bson::SharedBytes(*bytes));
}

using Bytes = std::vector<uint8_t>;

// The translation's pipeline as the codecs write it from bson::A and bson::D: the bytes the
// command has always carried.
Bytes CodecPipelineBytes(const std::vector<IndexKeyStringSpec>& inputs) {
  bson::A literal;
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
  auto doc = bson::Marshal(bson::D{{"pipeline", pipeline}});
  EXPECT_TRUE(doc.has_value()) << doc.error().Message();
  if (!doc) return {};
  auto array = quarro::bsoncore::Document(*doc).Lookup("pipeline").ArrayOK();
  EXPECT_TRUE(array.has_value());
  return array ? Bytes(array->bytes().begin(), array->bytes().end()) : Bytes{};
}

// A document nested `levels` deep: {d: {d: ... {} }}.
bson::D Nested(int levels) {
  bson::D d;
  for (int i = 0; i < levels; ++i) d = bson::D{{"d", std::move(d)}};
  return d;
}

const bson::D kStrength2{{"locale", "en"}, {"strength", int32_t{2}}};

// v as the raw value a change event's id is kept as: its type and bytes, held as a program value.
bson::Value RawId(const bson::Value& v) {
  auto doc = bson::Marshal(bson::D{{"v", v}});
  EXPECT_TRUE(doc.has_value());
  return bson::Value::Of(
      bson::Raw(bson::SharedBytes(doc ? *doc : Bytes{5, 0, 0, 0, 0})).Lookup("v"));
}

// Ids of every kind the pipeline writer takes itself, with and without collations, one twice.
std::vector<IndexKeyStringSpec> PlainInputs() {
  return {
      {bson::Value("order-1"), kStrength2},
      {bson::Value(""), std::nullopt},
      {bson::Value(std::string("a\0b", 3)), kStrength2},
      {bson::Value(int32_t{7}), std::nullopt},
      {bson::Value(int64_t{1} << 40), kStrength2},
      {bson::Value(2.5), std::nullopt},
      {bson::Value(-0.0), std::nullopt},
      {bson::Value(*bson::ObjectIDFromHex("5f1a2b3c4d5e6f7081920a1b")), std::nullopt},
      {bson::Value(true), std::nullopt},
      {bson::Value(bson::DateTime(1700000000000)), std::nullopt},
      {bson::Value(bson::Null{}), std::nullopt},
      {bson::Value(bson::Decimal128(0x3040000000000000, 12345)), std::nullopt},
      {bson::Value(bson::Binary{4, Bytes(16, 0xab)}), std::nullopt},
      {bson::Value(bson::Binary{2, Bytes{1, 2, 3}}), std::nullopt},
      {bson::Value(bson::Timestamp{5, 6}), std::nullopt},
      {bson::Value(bson::MinKey{}), std::nullopt},
      {bson::Value(bson::MaxKey{}), std::nullopt},
      {bson::Value(bson::D{{"a", int32_t{1}}, {"b", "x"}}), bson::D{{"locale", "fr"}}},
      {bson::Value(Nested(3)), std::nullopt},
      {RawId(*bson::ObjectIDFromHex("5f1a2b3c4d5e6f7081920a1b")), std::nullopt},
      {RawId("raw text"), kStrength2},
      {RawId(bson::D{{"a", int32_t{1}}, {"b", bson::A{2.5, "x"}}}), std::nullopt},
      {RawId(bson::A{int32_t{1}, "two"}), std::nullopt},
      {RawId(bson::Regex{"^a", "i"}), std::nullopt},
      {bson::Value("order-1"), kStrength2},
  };
}

TEST(KeyStringPipeline, PlainInputsGiveTheCodecBytes) {
  const std::vector<IndexKeyStringSpec> inputs = PlainInputs();
  Bytes got = {0xee};  // bytes already there stay
  ASSERT_TRUE(internal_collation::AppendKeyStringPipeline(got, inputs));
  EXPECT_EQ(got.front(), 0xee);
  EXPECT_EQ(Bytes(got.begin() + 1, got.end()), CodecPipelineBytes(inputs));
  for (const IndexKeyStringSpec& in : inputs) {
    SCOPED_TRACE((bson::D{{"input", in.Input}}.String()));
    Bytes one;
    ASSERT_TRUE(internal_collation::AppendKeyStringPipeline(one, {&in, 1}));
    EXPECT_EQ(one, CodecPipelineBytes({in}));
  }
}

TEST(KeyStringPipeline, OtherValuesAreLeftToTheCodecs) {
  const struct {
    const char* name;
    IndexKeyStringSpec input;
  } cases[] = {
      {"empty value", {bson::Value(), std::nullopt}},
      {"absent document", {bson::Value(bson::D::Nil()), std::nullopt}},
      {"map", {bson::Value(bson::M{{"a", int32_t{1}}}), std::nullopt}},
      {"array", {bson::Value(bson::A{int32_t{1}}), std::nullopt}},
      {"regex", {bson::Value(bson::Regex{"^a", "i"}), std::nullopt}},
      {"empty raw value", {bson::Value::Of(bson::RawValue()), std::nullopt}},
      {"malformed raw value",
       {bson::Value::Of(
            bson::RawValue(quarro::bsoncore::TypeString, bson::SharedBytes(Bytes{9, 0}))),
        std::nullopt}},
      {"program value other than a raw value", {bson::Value::Of(bson::Raw()), std::nullopt}},
      {"key with a zero byte", {bson::Value(bson::D{{std::string("a\0b", 3), 1}}), std::nullopt}},
      {"deep document", {bson::Value(Nested(40)), std::nullopt}},
      {"collation holding an array", {bson::Value("x"), bson::D{{"locale", bson::A{}}}}},
      {"absent collation document", {bson::Value("x"), bson::D::Nil()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // After a plain input, so that the cut back has bytes of its own to drop.
    const std::vector<IndexKeyStringSpec> inputs = {{bson::Value("plain"), kStrength2}, c.input};
    Bytes got = {1, 2, 3};
    EXPECT_FALSE(internal_collation::AppendKeyStringPipeline(got, inputs));
    EXPECT_EQ(got, (Bytes{1, 2, 3}));
  }
}

class Translation : public CatalogFixture {
 protected:
  void SetUp() override { StartCluster(); }
};

TEST_F(Translation, NoInputSendsNothing) {
  CollationTranslation t(settings_, dst_);
  recorder_.Clear();
  auto [keys, err] = t.Translate(ctx_, {});
  EXPECT_FALSE(err);
  EXPECT_TRUE(keys.empty());
  EXPECT_TRUE(recorder_.Named("aggregate").empty());
}

TEST_F(Translation, OneKeyPerInputInOrder) {
  CollationTranslation t(settings_, dst_);
  const bson::D strength1{{"locale", "en"}, {"strength", int32_t{1}}};
  std::vector<IndexKeyStringSpec> inputs = {
      {bson::Value("Abc"), std::nullopt},
      {bson::Value("abc"), strength1},
      {bson::Value("ABC"), strength1},
  };
  auto [keys, err] = t.Translate(ctx_, inputs);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(keys.size(), 3u);
  // Case is ignored at strength 1 and kept by the simple collation.
  EXPECT_TRUE(keys[1].Equal(keys[2]));
  EXPECT_FALSE(keys[0].Equal(keys[1]));
  auto [simple, err2] = t.Translate(ctx_, {{bson::Value("abc"), std::nullopt}});
  ASSERT_FALSE(err2);
  EXPECT_FALSE(simple[0].Equal(keys[0]));
  auto sent = recorder_.Named("aggregate");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().db, "__qdb_internal_tandry");
  auto cmd = util::dbtypes::testing::ToJson(sent.back().command);
  EXPECT_EQ(cmd["readConcern"], util::dbtypes::testing::Json::parse(R"({"level":"available"})"));
  EXPECT_EQ(cmd["$readPreference"]["mode"], "nearest");
  // Each batch of change events translates its ids: the attempt lines stay out of a debug log.
  size_t attempts = 0;
  for (const auto& line : writer_->WithMessage("Trying operation.")) {
    if (line.value("operationDescription", "") !=
        "Translating document IDs using collation translation") {
      continue;
    }
    ++attempts;
    EXPECT_EQ(line["level"], "trace");
  }
  EXPECT_EQ(attempts, 2u);
}

// The pipeline of the last aggregate sent.
Bytes SentPipeline(const quarro::testing::Recorder& recorder) {
  auto sent = recorder.Named("aggregate");
  EXPECT_FALSE(sent.empty());
  if (sent.empty()) return {};
  auto array = quarro::bsoncore::Document(sent.back().command).Lookup("pipeline").ArrayOK();
  EXPECT_TRUE(array.has_value());
  return array ? Bytes(array->bytes().begin(), array->bytes().end()) : Bytes{};
}

TEST_F(Translation, SendsTheCodecPipelineForIdsOfEveryKind) {
  CollationTranslation t(settings_, dst_);
  std::vector<IndexKeyStringSpec> inputs = PlainInputs();
  auto [keys, err] = t.Translate(ctx_, inputs);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(keys.size(), inputs.size());
  EXPECT_EQ(SentPipeline(recorder_), CodecPipelineBytes(inputs));
  // The repeated id comes back with the same key, in its own place.
  EXPECT_TRUE(keys.front().Equal(keys.back()));
  EXPECT_FALSE(keys.front().Equal(keys[1]));

  // A map id sends the batch through the codecs: the same command, the same keys.
  inputs.push_back({bson::Value(bson::M{{"a", int32_t{1}}}), std::nullopt});
  auto [mixed, err2] = t.Translate(ctx_, inputs);
  ASSERT_FALSE(err2) << err2.Message();
  ASSERT_EQ(mixed.size(), inputs.size());
  EXPECT_EQ(SentPipeline(recorder_), CodecPipelineBytes(inputs));
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_TRUE(mixed[i].Equal(keys[i])) << i;
}

TEST_F(Translation, AnUnencodableIdFailsAsTheCodecsDo) {
  CollationTranslation t(settings_, dst_);
  recorder_.Clear();
  auto [keys, err] =
      t.Translate(ctx_, {{bson::Value("a"), std::nullopt},
                         {bson::Value(bson::D{{std::string("a\0b", 3), 1}}), std::nullopt}});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("BSON element key cannot contain null bytes"), std::string::npos)
      << err.Message();
  EXPECT_TRUE(keys.empty());
  EXPECT_TRUE(recorder_.Named("aggregate").empty());
}

// Replies no conforming server sends, from a scripted server: the first batch a test writes.
class ScriptedReply : public CatalogFixture {
 protected:
  CollationTranslation Serve(std::function<void(Bytes& batch)> fill) {
    auto server =
        quarro::testing::ScriptedServer::New([fill](const std::string& name, const Bytes&) {
          namespace bc = quarro::bsoncore;
          Bytes reply;
          const int32_t doc = bc::AppendDocumentStart(reply);
          if (name == "aggregate") {
            Bytes batch;
            const int32_t at = bc::AppendArrayStart(batch);
            fill(batch);
            EXPECT_FALSE(bc::AppendArrayEnd(batch, at));
            const int32_t cursor = bc::AppendDocumentElementStart(reply, "cursor");
            bc::AppendArrayElement(reply, "firstBatch", batch);
            bc::AppendInt64Element(reply, "id", 0);
            bc::AppendStringElement(reply, "ns", "__qdb_internal_tandry.$cmd.aggregate");
            EXPECT_FALSE(bc::AppendDocumentEnd(reply, cursor));
          }
          bc::AppendDoubleElement(reply, "ok", 1);
          EXPECT_FALSE(bc::AppendDocumentEnd(reply, doc));
          return reply;
        });
    auto co = quarro::options::Client();
    co->ApplyURI("quarrodb://127.0.0.1:1/");
    co->Deployment = server;
    auto c = quarro::Client::Connect({co});
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    client_ = *c;
    const quarrogo::versions::ServerVersion version{8, 0};
    return CollationTranslation(
        settings_,
        util::dbtypes::NewDestinationClient(
            {client_, co, version, util::dbtypes::CreatePerClientVersionFlags(version), {}}));
  }
  const std::vector<IndexKeyStringSpec> three_ = {{bson::Value("a"), std::nullopt},
                                                  {bson::Value("b"), std::nullopt},
                                                  {bson::Value("c"), kStrength2}};
};

TEST_F(ScriptedReply, KeysOfAnyTypeComeBackAsSent) {
  namespace bc = quarro::bsoncore;
  auto key = [](Bytes& batch, const char* at, auto&& append) {
    const int32_t doc = bc::AppendDocumentElementStart(batch, at);
    bc::AppendInt32Element(batch, "before", 1);  // "key" need not come first
    append(batch);
    EXPECT_FALSE(bc::AppendDocumentEnd(batch, doc));
  };
  CollationTranslation t = Serve([&](Bytes& batch) {
    key(batch, "0", [](Bytes& b) { bc::AppendBinaryElement(b, "key", 0, Bytes{0x3c, 0x61, 4}); });
    key(batch, "1", [](Bytes& b) { bc::AppendStringElement(b, "key", "b"); });
    key(batch, "2", [](Bytes& b) { bc::AppendNullElement(b, "key"); });
  });
  auto [keys, err] = t.Translate(ctx_, three_);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].Type(), bc::TypeBinary);
  EXPECT_EQ(Bytes(keys[0].Value().begin(), keys[0].Value().end()),
            (Bytes{3, 0, 0, 0, 0, 0x3c, 0x61, 4}));
  EXPECT_EQ(keys[1].StringValueOK(), "b");
  EXPECT_EQ(keys[2].Type(), bc::TypeNull);
  EXPECT_TRUE(keys[2].Value().empty());
}

TEST_F(ScriptedReply, BadBatchesFail) {
  namespace bc = quarro::bsoncore;
  const struct {
    const char* name;
    std::function<void(Bytes&)> fill;
    std::string want;
  } cases[] = {
      {"a result without key",
       [](Bytes& b) {
         for (const char* at : {"0", "1", "2"}) {
           const int32_t doc = bc::AppendDocumentElementStart(b, at);
           bc::AppendStringElement(b, at[0] == '1' ? "other" : "key", "k");
           EXPECT_FALSE(bc::AppendDocumentEnd(b, doc));
         }
       },
       "failed to read key strings from cursor: element not found"},
      {"two results for three ids",
       [](Bytes& b) {
         for (const char* at : {"0", "1"}) {
           const int32_t doc = bc::AppendDocumentElementStart(b, at);
           bc::AppendStringElement(b, "key", "k");
           EXPECT_FALSE(bc::AppendDocumentEnd(b, doc));
         }
       },
       "need 3 translated key strings but got 2"},
      {"four results for three ids",
       [](Bytes& b) {
         for (const char* at : {"0", "1", "2", "3"}) {
           const int32_t doc = bc::AppendDocumentElementStart(b, at);
           bc::AppendStringElement(b, "key", "k");
           EXPECT_FALSE(bc::AppendDocumentEnd(b, doc));
         }
       },
       "need 3 translated key strings but got 4"},
      {"results that are not documents",
       [](Bytes& b) {
         for (const char* at : {"0", "1", "2"}) bc::AppendInt32Element(b, at, 1);
       },
       "failed to read key strings from cursor: element not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CollationTranslation t = Serve(c.fill);
    auto [keys, err] = t.Translate(ctx_, three_);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_TRUE(keys.empty());
    (void)client_->Disconnect(base::Context());
    client_.reset();
  }
}

TEST(KeyCount, TwoResultsForThreeInputsFail) {
  LabeledError err = internal_collation::CheckKeyCount(3, 2);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "need 3 translated key strings but got 2");
  EXPECT_FALSE(internal_collation::CheckKeyCount(3, 3));
}

class ShardedCollation : public CatalogFixture {};

TEST_F(ShardedCollation, RefusedOnlyForCollectionsOnAShardedSource) {
  const bson::Raw collection = RawOf(bson::D{{"collation", bson::D{{"locale", "fr"}}}});
  const bson::Raw view = RawOf(bson::D{{"viewOn", "c"}, {"collation", bson::D{{"locale", "fr"}}}});
  const bson::Raw plain = RawOf(bson::D{{"capped", false}});
  for (bool router : {false, true}) {
    SCOPED_TRACE(router ? "router" : "replica set");
    StartCluster("8.0.0", router);
    util::topologyutil::NodeTypeCache cache(src_);
    EXPECT_FALSE(ForbidShardedSpecialCollation(ctx_, settings_, &cache, "d.v", view));
    EXPECT_FALSE(ForbidShardedSpecialCollation(ctx_, settings_, &cache, "d.p", plain));
    LabeledError err = ForbidShardedSpecialCollation(ctx_, settings_, &cache, "d.c", collection);
    if (!router) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(),
                "namespace `d.c` uses a non-default collation ([{locale fr}]), which tandry cannot "
                "migrate reliably from sharded clusters; try excluding this namespace");
      EXPECT_TRUE(err.Labels().Contains(le::kNonTransientError));
      EXPECT_TRUE(err.Labels().Contains(le::kUnsupportedCollectionTypeError));
      EXPECT_EQ(err.Database(), "d");
      EXPECT_EQ(err.Collection(), "c");
    }
    TearDown();
    client_.reset();
    cluster_.reset();
  }
}

}  // namespace collation_test
}  // namespace tandry::collation
