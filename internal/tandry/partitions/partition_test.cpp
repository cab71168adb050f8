// The partition record without a server: its document against a hand-written fixture, round
// trips of bounds of every BSON type, broken stored documents, the find and delete commands, the
// counters, the text and log forms and the invariants.

#include "internal/tandry/partitions/partition.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eventlog/event.h"
#include "eventlog/writer.h"
#include "internal/tandry/partitions/test_support_test.h"
#include "quarro-driver/bson/decimal128.h"
#include "quarro-driver/bson/objectid.h"

namespace tandry::partitions {
namespace partition_test {

using quarro::bson::A;
using quarro::bson::D;
using quarro::bson::RawValue;
using quarro::bson::Timestamp;
using quarro::bson::Value;
using testing::Bytes;
using testing::HandDoc;
using testing::Json;
using testing::RawOf;
using testing::Root;
using testing::ToJson;
namespace bson = quarro::bson;

// Shared by every test that builds a UUID or a key. Its text form appears letter for letter in the
// expected strings of TextAndLogForms, so a new value has to be changed there too.
const quarrogo::uuid::UUID kUUID =
    *quarrogo::uuid::UUID::Parse("0f4e3c2a-9b1d-4e2f-8a3b-1c2d3e4f5a6b");

// The same UUID as 16 raw bytes, for the hand-built documents, which write `srcUUID` themselves
// instead of going through the encoder under test.
Bytes UUIDBytes() { return Bytes(kUUID.bytes().begin(), kUUID.bytes().end()); }

// Builds the partition most tests start from. The start time {1700000000, 3} lands in both
// startedAtTs and finishedAtTs, and the size 104857600 (100 * 1024 * 1024) becomes totalByteCount,
// while the copied counters start at 0. Expected documents and counter values below repeat these
// numbers. Callers pass temporaries as bounds: the args only point at them during this call, and
// the partition keeps its own RawValue members.
std::shared_ptr<Partition> Make(const RawValue& lower, const RawValue& upper, bool capped = false,
                                bool natural = false) {
  Root root;
  return NewPartition(root.ctx, {.SourceUUID = kUUID,
                                 .TandryID = "inst-a",
                                 .Lower = &lower,
                                 .NS = {"shop", "orders"},
                                 .Phase = std::string(PartitionPhaseNotStarted),
                                 .Upper = &upper,
                                 .IsCapped = capped,
                                 .CopyInNaturalOrder = natural,
                                 .ChangeStreamStartAtTs = {1700000000, 3},
                                 .PartitionSizeInBytes = 104857600});
}

Bytes Marshalled(const Partition& p) {
  auto bytes = bson::Marshal(p.ToDocument());
  EXPECT_TRUE(bytes.has_value());
  return bytes ? *bytes : Bytes();
}

// Compares encoded bytes, not parsed fields, so key order, integer width and binary subtype all
// count. The two bounds have different types on purpose, an int32 and a string.
TEST(Partition, DocumentMatchesTheHandWrittenFixture) {
  auto p = Make(RawOf(int32_t{5}), RawOf(std::string("x")));
  ASSERT_TRUE(p);
  const Bytes key =
      HandDoc().Bin("srcUUID", UUIDBytes(), 4).Str("id", "inst-a").I32("lowerBound", 5).Build();
  const Bytes ns = HandDoc().Str("db", "shop").Str("coll", "orders").Build();
  // Builds the expected document in the key order of PartitionDocument. The flag switches only the
  // finish time, between the timestamp a new partition gets and the null that stands for an absent
  // one.
  auto fixture = [&](bool with_finish) {
    HandDoc d;
    d.Doc("_id", key)
        .Doc("namespace", ns)
        .Str("partitionPhase", "not started")
        .Str("upperBound", "x");
    d.Bool("isCapped", false).Bool("copyInNaturalOrder", false).Ts("startedAtTs", 1700000000, 3);
    if (with_finish) {
      d.Ts("finishedAtTs", 1700000000, 3);
    } else {
      // An absent finish time is still written, as an explicit null; leaving the key out would
      // give different bytes.
      d.Null("finishedAtTs");
    }
    return d.I64("copiedByteCount", 0).I64("totalByteCount", 104857600).I64("docCount", 0).Build();
  };
  // A new partition already has a finish time, equal to its start time, hence the fixture with the
  // timestamp.
  EXPECT_EQ(Marshalled(*p), fixture(true));

  // A stored document with a null finish time reads back with none, and writes null again.
  auto decoded = DecodePartition(fixture(false));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
  EXPECT_TRUE((*decoded)->GetFinishedAtTs().IsNone());
  EXPECT_EQ(Marshalled(**decoded), fixture(false));
  // Small counters are still 64-bit integers.
  (*decoded)->UpdatePartitionStats(3, 1);
  // The count of 3 would fit an int32, which would be rendered as `$numberInt`; `$numberLong`
  // shows that the width does not shrink with the value.
  EXPECT_EQ(ToJson(Marshalled(**decoded))["copiedByteCount"], Json({{"$numberLong", "3"}}));
}

// A bound must come back with its exact type and bytes, because it is part of the document's
// `_id`: a changed encoding would make a later replace-upsert address another document.
TEST(Partition, BoundsOfEveryTypeRoundTripByteForByte) {
  // One value for each BSON type. Undefined, null, MinKey and MaxKey have no value bytes, so for
  // them the type alone carries the bound, and a stored null bound must not be taken for a missing
  // one.
  const std::vector<RawValue> bounds = {
      RawOf(1.5),
      RawOf(std::string("text")),
      RawOf(D{{"a", Value(int32_t{1})}, {"b", Value("c")}}),
      RawOf(A{Value(int32_t{1}), Value("two")}),
      RawOf(bson::Binary{0x80, {1, 2, 3}}),
      RawOf(bson::Undefined{}),
      RawOf(*bson::ObjectIDFromHex("5f1c2a3b4c5d6e7f80910203")),
      RawOf(true),
      RawOf(bson::DateTime{1700000000000}),
      RawOf(bson::Null{}),
      RawOf(bson::Regex{"^a", "i"}),
      RawOf(bson::DBPointer{"db.c", *bson::ObjectIDFromHex("5f1c2a3b4c5d6e7f80910203")}),
      RawOf(bson::JavaScript{"function() {}"}),
      RawOf(bson::Symbol{"sym"}),
      RawOf(bson::CodeWithScope{bson::JavaScript{"x"}, Value(D{{"x", Value(int32_t{1})}})}),
      RawOf(int32_t{-7}),
      RawOf(Timestamp{5, 6}),
      RawOf(int64_t{1} << 40),
      RawOf(*bson::ParseDecimal128("1.25")),
      RawOf(bson::MinKey{}),
      RawOf(bson::MaxKey{}),
  };
  for (const RawValue& lower : bounds) {
    // Names the bound in a failure, since the checks are the same on each pass of the loop.
    SCOPED_TRACE(lower.DebugString());
    auto p = Make(lower, RawOf(bson::MaxKey{}));
    auto back = DecodePartition(Marshalled(*p));
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ((*back)->Key.Lower.Type(), lower.Type());
    EXPECT_EQ(Bytes((*back)->Key.Lower.Value().begin(), (*back)->Key.Lower.Value().end()),
              Bytes(lower.Value().begin(), lower.Value().end()));
    EXPECT_TRUE((*back)->Key.Equal(p->Key));
    // Encoding the decoded partition again covers the fields not compared above, such as the upper
    // bound, the times and the counters.
    EXPECT_EQ(Marshalled(**back), Marshalled(*p));
  }
}

// Starts from one key and changes one member at a time, so each EXPECT_FALSE can fail only because
// of that member.
TEST(PartitionKey, EqualNeedsTheSameTypeAndBytes) {
  const PartitionKey k{kUUID, "a", RawOf(int32_t{1})};
  EXPECT_TRUE(k.Equal({kUUID, "a", RawOf(int32_t{1})}));
  EXPECT_FALSE(k.Equal({kUUID, "a", RawOf(int64_t{1})}));  // numerically equal, another type
  EXPECT_FALSE(k.Equal({kUUID, "a", RawOf(int32_t{2})}));
  EXPECT_FALSE(k.Equal({kUUID, "b", RawOf(int32_t{1})}));
  EXPECT_FALSE(k.Equal({quarrogo::uuid::UUID(), "a", RawOf(int32_t{1})}));
}

TEST(DecodePartition, BrokenStoredDocumentsFailToDecode) {
  const Bytes ns = HandDoc().Str("db", "d").Str("coll", "c").Build();
  // Puts a given key and a valid namespace in front of whatever fields `rest` appends, so each
  // case below spells out only the part it breaks.
  auto doc = [&](const Bytes& key, const std::function<void(HandDoc&)>& rest) {
    HandDoc d;
    d.Doc("_id", key).Doc("namespace", ns);
    rest(d);
    return d.Build();
  };
  // The remaining fields in valid form, with a null finish time; used whenever the fault is in the
  // key.
  auto good_rest = [](HandDoc& d) {
    d.Str("partitionPhase", "done").I32("upperBound", 9).Bool("isCapped", false);
    d.Bool("copyInNaturalOrder", false).Ts("startedAtTs", 1, 0).Null("finishedAtTs");
    d.I64("copiedByteCount", 1).I64("totalByteCount", 1).I64("docCount", 1);
  };
  // Builds the `_id` document with the UUID bytes and subtype as given. Passing nullptr for
  // `lower` gives an empty std::function, which tests false, so the key ends up without a
  // lowerBound.
  auto key = [](const Bytes& uuid, uint8_t subtype, std::function<void(HandDoc&)> lower) {
    HandDoc k;
    k.Bin("srcUUID", uuid, subtype).Str("id", "a");
    if (lower) lower(k);
    return k.Build();
  };
  const Bytes good_key = key(UUIDBytes(), 4, [](HandDoc& k) { k.I32("lowerBound", 1); });
  // The control case: the unbroken document has to decode, otherwise the failures below could come
  // from the helpers and not from the fault each case names.
  ASSERT_TRUE(DecodePartition(doc(good_key, good_rest)).has_value());

  const Bytes good = doc(good_key, good_rest);
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"srcUUID of subtype 3",
       doc(key(UUIDBytes(), 3, [](HandDoc& k) { k.I32("lowerBound", 1); }), good_rest)},
      {"srcUUID of 15 bytes",
       doc(key(Bytes(15, 1), 4, [](HandDoc& k) { k.I32("lowerBound", 1); }), good_rest)},
      {"srcUUID a string",
       doc(HandDoc().Str("srcUUID", "x").Str("id", "a").I32("lowerBound", 1).Build(), good_rest)},
      {"no lower bound", doc(key(UUIDBytes(), 4, nullptr), good_rest)},
      {"phase an integer",
       doc(good_key, [](HandDoc& d) { d.I32("partitionPhase", 2).I32("upperBound", 9); })},
      {"counter a string",
       doc(good_key,
           [](HandDoc& d) {
             d.Str("partitionPhase", "done").I32("upperBound", 9).Str("copiedByteCount", "1");
           })},
      {"no upper bound", doc(good_key, [](HandDoc& d) { d.Str("partitionPhase", "done"); })},
      // A string whose length claims more bytes than its document holds.
      {"upper bound with a lying length", doc(good_key,
                                              [](HandDoc& d) {
                                                // The four length bytes are little-endian, so the
                                                // string claims 0x40 = 64 bytes, while only two
                                                // follow: 'a' and the terminator.
                                                d.Raw("upperBound", 0x02, {0x40, 0, 0, 0, 'a', 0});
                                              })},
      // An embedded document whose own length runs past the bytes given for it.
      {"lower bound document with a lying length",
       doc(key(UUIDBytes(), 4,
               [](HandDoc& k) {
                 // Claims a document of 0x30 = 48 bytes, but only five are given: the length
                 // itself and the terminator.
                 k.Raw("lowerBound", 0x03, {0x30, 0, 0, 0, 0});
               }),
           good_rest)},
      {"cut short", Bytes(good.begin(), good.begin() + 40)},
      {"not a document", Bytes{1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodePartition(c.bytes);
    // Must be an ASSERT, because the next check reads error(), which has a meaning only when
    // decoding failed.
    ASSERT_FALSE(got.has_value());
    // With position 0, rfind can match only at the start, so this is a prefix test. The cause
    // after the prefix is left open and may be reworded freely.
    EXPECT_EQ(got.error().Message().rfind("failed to decode partition: ", 0), 0u)
        << got.error().Message();
  }
}

// Renders a command through its encoded form, so integer widths show up as `$numberInt` or
// `$numberLong`. The expected strings go through Json::parse and dump as well, which makes line
// breaks and spacing in them irrelevant.
std::string Cmd(const D& cmd) {
  auto bytes = bson::Marshal(cmd);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? ToJson(*bytes).dump() : "";
}

// Covers how the read is chosen: an `_id` range, a single `_id`, or a scan in natural order.
TEST(Partition, FindCommands) {
  // Part of every find. The cluster time 7, 1 is the `start_at` argument of FindCmd, not the
  // partition's own start time of 1700000000, 3.
  const std::string rc =
      R"("readConcern":{"level":"majority","afterClusterTime":{"$timestamp":{"t":7,"i":1}}},)"
      R"("noCursorTimeout":true)";
  // Each bound is compared inside `$expr`, which orders values across types; here the range runs
  // from an int32 to a string. `$literal` keeps a bound from being evaluated as an expression, as
  // a string starting with a dollar sign would be.
  const std::string range_filter =
      R"("filter":{"$and":[{"$expr":{"$gte":["$_id",{"$literal":{"$numberInt":"1"}}]}},)"
      R"({"$expr":{"$lte":["$_id",{"$literal":"m"}]}}]})";
  struct Case {
    const char* name;
    std::shared_ptr<Partition> p;
    std::optional<int32_t> batch;
    std::string want;
  };
  // Equal bounds become a plain `$eq` on `_id`. The capped case also has equal bounds, 4 and 4,
  // yet expects a `$natural` sort and no filter, so the capped flag takes precedence over the
  // bounds. Without a batch size the `batchSize` key is left out altogether.
  const Case cases[] = {
      {"range", Make(RawOf(int32_t{1}), RawOf(std::string("m"))), std::nullopt,
       R"({"find":"c",)" + rc + "," + range_filter + "}"},
      {"range with a batch size", Make(RawOf(int32_t{1}), RawOf(std::string("m"))), 500,
       R"({"find":"c",)" + rc + R"(,"batchSize":{"$numberInt":"500"},)" + range_filter + "}"},
      {"equal bounds", Make(RawOf(int32_t{4}), RawOf(int32_t{4})), std::nullopt,
       R"({"find":"c",)" + rc + R"(,"filter":{"_id":{"$eq":{"$numberInt":"4"}}}})"},
      // The same number as another type is another bound.
      {"equal numbers of two types", Make(RawOf(int32_t{4}), RawOf(int64_t{4})), std::nullopt,
       R"({"find":"c",)" + rc +
           R"(,"filter":{"$and":[{"$expr":{"$gte":["$_id",{"$literal":{"$numberInt":"4"}}]}},)"
           R"({"$expr":{"$lte":["$_id",{"$literal":{"$numberLong":"4"}}]}}]}})"},
      {"whole collection", Make(RawOf(bson::MinKey{}), RawOf(bson::MaxKey{})), std::nullopt,
       R"({"find":"c",)" + rc +
           R"(,"filter":{"$and":[{"$expr":{"$gte":["$_id",{"$literal":{"$minKey":1}}]}},)"
           R"({"$expr":{"$lte":["$_id",{"$literal":{"$maxKey":1}}]}}]}})"},
      {"capped", Make(RawOf(int32_t{4}), RawOf(int32_t{4}), true), 10,
       R"({"find":"c",)" + rc +
           R"(,"batchSize":{"$numberInt":"10"},"sort":{"$natural":{"$numberInt":"1"}}})"},
      {"natural order", Make(RawOf(bson::MinKey{}), RawOf(bson::MaxKey{}), false, true),
       std::nullopt, R"({"find":"c",)" + rc + R"(,"sort":{"$natural":{"$numberInt":"1"}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Cmd(c.p->FindCmd("c", {7, 1}, c.batch)), Json::parse(c.want).dump());
  }
}

TEST(Partition, DeleteCommandsAreHalfOpen) {
  Root root;
  // Neighbours [a, b] and [b, c]: each delete keeps its upper bound, which the next one copies.
  auto first = Make(RawOf(std::string("a")), RawOf(std::string("b")));
  // The upper comparison is `$lt` where the find uses `$lte`: deleting "b" here could remove a
  // document that the partition starting at "b" has already copied. A limit of 0 removes all
  // matches, and the hint ties the delete to the `_id` index.
  EXPECT_EQ(Cmd(first->DeleteCmd(root.ctx, "c")),
            Json::parse(R"({"delete":"c","ordered":false,"deletes":[{"q":{"$and":[)"
                        R"({"$expr":{"$gte":["$_id",{"$literal":"a"}]}},)"
                        R"({"$expr":{"$lt":["$_id",{"$literal":"b"}]}}]},)"
                        R"("limit":{"$numberInt":"0"},"hint":{"_id":{"$numberInt":"1"}}}]})")
                .dump());
  // Both bounds are MinKey, which would fail the equal-bounds invariant for a range partition.
  // Natural order is exempt, and its delete has an empty filter and no hint because it ignores the
  // bounds.
  auto natural = Make(RawOf(bson::MinKey{}), RawOf(bson::MinKey{}), false, true);
  EXPECT_EQ(Cmd(natural->DeleteCmd(root.ctx, "c")),
            Json::parse(R"({"delete":"c","ordered":false,)"
                        R"("deletes":[{"q":{},"limit":{"$numberInt":"0"}}]})")
                .dump());
}

// The recorder has to exist before the first misuse: it collects the invariant messages so that
// the calls return and their fallback results, a null partition or an empty command, can be
// checked.
TEST(Partition, MisusesFailInvariants) {
  testing::FatalRecorder fatal;
  Root root;
  const RawValue one = RawOf(int32_t{1});
  EXPECT_EQ(NewPartition(root.ctx, {.Lower = nullptr, .Upper = &one}), nullptr);
  EXPECT_EQ(NewPartition(root.ctx, {.Lower = &one, .Upper = nullptr}), nullptr);
  // The bounds 1 and 2 differ, so only the capped invariant can fire; the next call is uncapped
  // with equal bounds for the opposite reason.
  EXPECT_TRUE(Make(one, RawOf(int32_t{2}), true)->DeleteCmd(root.ctx, "c").empty());
  EXPECT_TRUE(Make(one, one)->DeleteCmd(root.ctx, "c").empty());
  // Compares the whole list, so each of the four misuses must report exactly one message, in the
  // order of the calls.
  EXPECT_EQ(fatal.messages,
            (std::vector<std::string>{
                "partition lower bound must be non-nil", "partition upper bound must be non-nil",
                "this function cannot be run for capped collections, as they don't support delete "
                "operations",
                "the partition should not have a single document"}));
}

// Walks the counters through one copy in order: progress, overshoot, a restarted read, completion.
// Each step relies on the totals left by the one before.
TEST(Partition, CountersFollowTheCopy) {
  auto p = Make(RawOf(int32_t{1}), RawOf(int32_t{2}));
  p->UpdatePartitionStats(100, 2);
  EXPECT_EQ(p->GetTotalByteCount(), 104857600);  // the estimate is still larger
  // Brings the copied bytes to 100 + 104857600 = 104857700, past the estimate by 100, which is
  // what forces the total up.
  p->UpdatePartitionStats(104857600, 1);
  EXPECT_EQ(p->GetCopiedByteCount(), 104857700);
  EXPECT_EQ(p->GetTotalByteCount(), 104857700);  // raised to what was read
  p->ResetPartitionStats();
  EXPECT_EQ(p->GetCopiedByteCount(), 0);
  EXPECT_EQ(p->GetCopiedDocCount(), 0);
  EXPECT_EQ(p->GetTotalByteCount(), 104857700);  // kept by a reset
  p->UpdatePartitionStats(10, 1);
  // After the reset only 10 bytes have been copied, so the total drops from 104857700 to 10.
  // UpdatePartitionStats alone would have left it, since it only ever raises the total.
  p->ReconcilePartitionStats();
  EXPECT_EQ(p->GetTotalByteCount(), 10);  // and lowered when done
}

// Collects log output in memory. Both entry points end in WriteLevel, so the text is captured
// whether or not the logger passes a level.
class CaptureWriter final : public eventlog::LevelWriter {
 public:
  eventlog::WriteResult Write(std::span<const char> p) override {
    return WriteLevel(eventlog::NoLevel, p);
  }
  eventlog::WriteResult WriteLevel(eventlog::Level, std::span<const char> p) override {
    out.append(p.data(), p.size());
    // Reports the full length and no error, so the logger sees a complete write.
    return {p.size(), nullptr};
  }
  // Appended to and never cleared, which is why LogForm makes a new writer for each event.
  std::string out;
};

// Returns the partition's log fields as parsed JSON. The order matters: the fields are added to
// the event first, and the writer holds the finished line only after Send.
Json LogForm(const Partition& p) {
  auto w = std::make_shared<CaptureWriter>();
  eventlog::Event e = eventlog::Event::New(w, eventlog::InfoLevel);
  p.MarshalEventObject(e);
  e.Send();
  return Json::parse(w->out);
}

// Pins both renderings in full, so renaming or adding a field in either one shows up here.
TEST(Partition, TextAndLogForms) {
  // Decoded from a stored document because Make cannot give a partition without a finish time or
  // with counters already above zero.
  const Bytes stored =
      HandDoc()
          .Doc("_id", HandDoc()
                          .Bin("srcUUID", UUIDBytes(), 4)
                          .Str("id", "inst-a")
                          .I32("lowerBound", 5)
                          .Build())
          .Doc("namespace", HandDoc().Str("db", "shop").Str("coll", "orders").Build())
          .Str("partitionPhase", "in progress")
          .Str("upperBound", "x")
          .Bool("isCapped", false)
          .Bool("copyInNaturalOrder", true)
          .Ts("startedAtTs", 1700000000, 3)
          .Null("finishedAtTs")
          .I64("copiedByteCount", 12)
          .I64("totalByteCount", 40)
          .I64("docCount", 2)
          .Build();
  auto p = DecodePartition(stored);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  // The text form prints bounds as quoted extended JSON and an absent finish time as the zero
  // timestamp {0 0}, so here it looks the same as a real zero. It includes totalByteCount but not
  // the natural-order flag.
  EXPECT_EQ((*p)->String(),
            "{ 'db': 'shop', 'coll': 'orders', 'collUUID': '0f4e3c2a-9b1d-4e2f-8a3b-1c2d3e4f5a6b', "
            "'tandryID': 'inst-a', 'lower': '{\"$numberInt\":\"5\"}', 'upper': '\"x\"', "
            "'phase': 'in progress', 'isCapped': false, 'startedAtTs': {1700000000 3}, "
            "'finishedAtTs': {0 0}, 'copiedByteCount': 12, 'copiedDocCount': 2, "
            "'totalByteCount': 40 }");
  // The log form differs: bounds are nested JSON, an absent finish time is "<None>", the
  // natural-order flag is present and totalByteCount is not.
  EXPECT_EQ(LogForm(**p).dump(),
            Json::parse(R"({"partition":{"db":"shop","coll":"orders",)"
                        R"("collUUID":"0f4e3c2a-9b1d-4e2f-8a3b-1c2d3e4f5a6b"},)"
                        R"("CopyInNaturalOrder":true,"lower":{"$numberInt":"5"},"upper":"x",)"
                        R"("phase":"in progress","isCapped":false,"tandryID":"inst-a",)"
                        R"("startedAtTs":{"T":1700000000,"I":3},"finishedAtTs":"<None>",)"
                        R"("byteCount":12,"docCount":2})")
                .dump());

  // A long bound is cut in the log form; one that cannot be rendered is reported instead.
  const std::string long_text(2000, 'z');
  // A string value whose length field says 255 with no bytes behind it, so rendering it has to
  // fail.
  const RawValue broken(bson::Type(0x02), bson::SharedBytes(Bytes{0xFF, 0, 0, 0}));
  Json log = LogForm(*Make(RawOf(long_text), broken));
  // The rendered bound is 2002 characters, 2000 letters and two quotes. The first 1024 are kept,
  // the opening quote and 1023 letters, and "..." follows. The cut text is no longer valid JSON,
  // so it is logged as a string under `truncated`.
  EXPECT_EQ(log["lower"], Json({{"truncated", "\"" + std::string(1023, 'z') + "..."}}));
  // The error key replaces `upper`, and the rest of the event is still logged, as the checks on
  // `lower` and `finishedAtTs` show.
  EXPECT_FALSE(log.contains("upper"));
  EXPECT_TRUE(log.contains("upperMarshalErr")) << log.dump();
  EXPECT_EQ(log["finishedAtTs"], Json({{"T", 1700000000}, {"I", 3}}));
}

}  // namespace partition_test
}  // namespace tandry::partitions
