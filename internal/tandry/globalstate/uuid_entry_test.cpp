/*
 * Pins down the stored document, the text and log forms, the copies and the capped-options reader
 * of UUIDEntry. The encoding tests build an entry with NewUUIDEntryWithOpts, marshal it, inspect
 * the keys and values through bsoncore, and decode it again. The decoding tests go the other way
 * and feed documents assembled by hand, which lets them hold number types, key orders and broken
 * bytes that MarshalUUIDEntry does not write. Two fixed UUIDs are shared by the tests, so expected
 * texts can be spelled out in full.
 */
#include "internal/tandry/globalstate/uuid_entry.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "eventlog/event.h"
#include "eventlog/logger.h"
#include "eventlog/writer.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"

// Cases name only the options they set; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tandry::globalstate {
namespace uuid_entry_test {

namespace bc = quarro::bsoncore;
using quarrogo::option::Some;

// The two values hold the same bytes in opposite order, so a mix-up of source and destination
// shows in a comparison.
const UUID kSrc = *UUID::Parse("00112233-4455-6677-8899-aabbccddeeff");
const UUID kDst = *UUID::Parse("ffeeddcc-bbaa-9988-7766-554433221100");

// Returns the top-level keys in document order, so comparing the result with a list checks the
// order as well as the presence of the keys.
std::vector<std::string> Keys(std::span<const uint8_t> doc) {
  std::vector<std::string> keys;
  std::vector<bc::Element> elements;
  EXPECT_FALSE(bc::Document(doc).Elements(elements));
  for (const bc::Element& e : elements) keys.push_back(e.Key());
  return keys;
}

// A document built by hand from (key, appender) steps.
template <class Fn>
std::vector<uint8_t> Doc(Fn&& fill) {
  // fill runs between the start and the end of the document and must only append whole elements to
  // out; AppendDocumentEnd then completes the length.
  std::vector<uint8_t> out;
  int32_t start = bc::AppendDocumentStart(out);
  fill(out);
  EXPECT_FALSE(bc::AppendDocumentEnd(out, start));
  return out;
}

// Each case lists just the optional keys it expects. The loop checks the key list, the fixed
// values, and that decoding loses nothing.
TEST(UUIDEntry, EncodeDecodeTable) {
  struct Case {
    const char* name;
    NewUUIDEntryOpts opts;
    std::vector<std::string> keys;
  };
  const std::vector<std::string> always_tail = {"dbName", "srcCollName", "dstCollName",
                                                "isDstUUIDUpdatedInCCPhase"};
  // Puts the optional keys between the fixed head and tail: with({"cappedSpec"}) gives _id,
  // dstUUID, cappedSpec, dbName, srcCollName, dstCollName, isDstUUIDUpdatedInCCPhase.
  auto with = [&](std::vector<std::string> middle) {
    std::vector<std::string> k = {"_id", "dstUUID"};
    k.insert(k.end(), middle.begin(), middle.end());
    k.insert(k.end(), always_tail.begin(), always_tail.end());
    return k;
  };
  const Case cases[] = {
      {"no options", {}, with({})},
      {"capped with size only",
       {.CappedSpec = Some(CappedSpec{.Size = 4096})},
       with({"cappedSpec"})},
      {"empty collation and false flags are left out",
       {.Collation = Some(quarro::bson::D{}),
        .Clustered = Some(false),
        .Sharded = Some(false),
        .ValidationLevel = Some(std::string())},
       with({})},
      {"every option",
       {.Collation = Some(quarro::bson::D{{"locale", "fr"}, {"strength", int32_t{2}}}),
        .CappedSpec = Some(CappedSpec{.Size = 1 << 20, .Max = 100}),
        .Clustered = Some(true),
        .HasUniqueIndex = Some(true),
        .HasTTLIndex = Some(true),
        .Sharded = Some(true),
        .ValidationLevel = Some(std::string("moderate")),
        .PrepareConstraintValidationLevel = Some(true)},
       with({"collation", "cappedSpec", "clustered", "hasUniqueIndex", "hasTTLIndex", "sharded",
             "validationLevel", "prepareConstraintValidationLevel"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<UUIDEntry> e = NewUUIDEntryWithOpts("db", "src", "dst", kSrc, kDst, c.opts);
    auto doc = MarshalUUIDEntry(*e);
    ASSERT_TRUE(doc.has_value()) << doc.error().Message();
    EXPECT_EQ(Keys(*doc), c.keys);
    bc::Document d(*doc);
    auto id = d.Lookup("_id").BinaryOK();
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->subtype, 4);
    // No case can set this flag through the options, yet the key has to be present: false is
    // written out here, unlike the other flags.
    EXPECT_FALSE(*d.Lookup("isDstUUIDUpdatedInCCPhase").BooleanOK());
    auto back = UnmarshalUUIDEntry(*doc);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    // Encoding the decoded entry again must give identical bytes, which covers key order and
    // number types that a comparison of entries would not see.
    EXPECT_EQ(*MarshalUUIDEntry(**back), *doc);
    // An empty collation is not written, so it comes back absent; everything else comes back.
    if (e->Collation != nullptr && e->Collation->empty()) {
      EXPECT_EQ((*back)->Collation, nullptr);
      (*back)->Collation = e->Collation;
    }
    // Compares by value, which works for the empty-collation case only because the original
    // pointer was put back above; a null collation does not equal an empty one.
    EXPECT_EQ(**back, *e);
  }
}

TEST(UUIDEntry, DocumentValues) {
  std::shared_ptr<UUIDEntry> e = NewUUIDEntryWithOpts(
      "db", "", "", kSrc, kDst, {.CappedSpec = Some(CappedSpec{.Size = 4096})});
  // NewUUIDEntryOpts has no member for this flag or the next, so the test sets both directly on
  // the entry.
  e->HasDummyShardKeyIndex = true;
  e->IsDstUUIDUpdatedInCCPhase = true;
  auto doc = MarshalUUIDEntry(*e);
  ASSERT_TRUE(doc.has_value());
  bc::Document d(*doc);
  // The capped spec holds the size alone, as an int64.
  EXPECT_EQ(Keys(d.Lookup("cappedSpec").DocumentOK()->bytes()), std::vector<std::string>{"size"});
  EXPECT_EQ(d.Lookup("cappedSpec", "size").type, bc::TypeInt64);
  EXPECT_EQ(*d.Lookup("cappedSpec", "size").Int64OK(), 4096);
  // Empty names are still written.
  EXPECT_EQ(*d.Lookup("srcCollName").StringValueOK(), "");
  EXPECT_EQ(*d.Lookup("dstCollName").StringValueOK(), "");
  EXPECT_TRUE(*d.Lookup("hasDummyShardKeyIndex").BooleanOK());
  EXPECT_TRUE(*d.Lookup("isDstUUIDUpdatedInCCPhase").BooleanOK());
  auto back = UnmarshalUUIDEntry(*doc);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(**back, *e);
  EXPECT_TRUE((*back)->IsDroppedOnSource());
}

TEST(UUIDEntry, DecodeAcceptsOtherNumberFormsAndRefusesWrongTypes) {
  // The keys deliberately stand in another order than the persisted one, with _id last, and one of
  // them is unknown. The fields that are missing here must simply keep their defaults.
  auto good = UnmarshalUUIDEntry(Doc([](std::vector<uint8_t>& d) {
    bc::AppendStringElement(d, "dbName", "db");
    bc::AppendStringElement(d, "unknownKey", "ignored");
    int32_t c = bc::AppendDocumentElementStart(d, "cappedSpec");
    // Neither number has the int64 type that MarshalUUIDEntry writes: the int32 10 and the whole
    // double 5.0 must read back as 10 and 5.
    bc::AppendInt32Element(d, "size", 10);
    bc::AppendDoubleElement(d, "max", 5.0);
    EXPECT_FALSE(bc::AppendDocumentEnd(d, c));
    bc::AppendNullElement(d, "collation");
    bc::AppendBinaryElement(d, "_id", 4, kSrc.bytes());
  }));
  ASSERT_TRUE(good.has_value()) << good.error().Message();
  EXPECT_EQ((*good)->SrcUUID, kSrc);
  EXPECT_EQ((*good)->DbName, "db");
  EXPECT_EQ((*good)->CappedSpec->String(), "{size: 10, max: 5}");
  EXPECT_EQ((*good)->Collation, nullptr);

  struct Case {
    const char* name;
    std::vector<uint8_t> doc;
  };
  // Each document has a single defect, so a case that decodes points to the one check that let it
  // pass. The fractional size fails because 1.5 cast to an integer gives 1, and the truncated one
  // has three bytes, fewer than the four of a BSON length.
  const Case bad[] = {
      {"string flag", Doc([](auto& d) { bc::AppendStringElement(d, "sharded", "yes"); })},
      {"UUID of subtype 3",
       Doc([](auto& d) { bc::AppendBinaryElement(d, "_id", 3, kSrc.bytes()); })},
      {"fractional size", Doc([](auto& d) {
         int32_t c = bc::AppendDocumentElementStart(d, "cappedSpec");
         bc::AppendDoubleElement(d, "size", 1.5);
         EXPECT_FALSE(bc::AppendDocumentEnd(d, c));
       })},
      {"number name", Doc([](auto& d) { bc::AppendInt32Element(d, "dbName", 1); })},
      {"truncated", {5, 0, 0}},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(UnmarshalUUIDEntry(c.doc).has_value());
  }
}

// Fixes the exact text for an entry without options, including {} for the absent collation, nil
// for the absent spec and nothing after validationLevel. A second entry is checked only in the
// parts its options change.
TEST(UUIDEntry, TextForm) {
  std::shared_ptr<UUIDEntry> plain = NewUUIDEntryWithOpts("db", "a", "b", kSrc, kDst, {});
  EXPECT_EQ(plain->String(),
            "{srcUUID: 00112233-4455-6677-8899-aabbccddeeff, "
            "dstUUID: ffeeddcc-bbaa-9988-7766-554433221100, collation: {}, cappedSpec: nil, "
            "clustered: false, hasUniqueIndex: false, hasTTLIndex: false, sharded: false, "
            "dbName: db, srcCollName: a, dstCollName: b, hasDummyShardKeyIndex: false, "
            "isDstUUIDUpdatedInCCPhase: false, validationLevel: , "
            "prepareConstraintValidationLevel: false}");
  std::shared_ptr<UUIDEntry> full =
      NewUUIDEntryWithOpts("db", "a", "b", kSrc, kDst,
                           {.Collation = Some(quarro::bson::D{{"locale", "<fr>"}}),
                            .CappedSpec = Some(CappedSpec{.Size = 4096}),
                            .Sharded = Some(true),
                            .ValidationLevel = Some(std::string("strict"))});
  // The angle brackets in the locale must come out as they are, not as Unicode escapes.
  const std::string text = full->String();
  EXPECT_NE(text.find(", collation: {\"locale\":\"<fr>\"}, cappedSpec: {size: 4096, max: nil}, "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(", sharded: true, "), std::string::npos);
  EXPECT_NE(text.find(", validationLevel: strict, "), std::string::npos);
}

// Keeps only the most recent write, since assign replaces the earlier content. The bytes are
// copied, so last stays readable after the logger's buffer is gone.
class CaptureWriter final : public eventlog::Writer {
 public:
  eventlog::WriteResult Write(std::span<const char> p) override {
    last.assign(p.data(), p.size());
    return {p.size(), nullptr};
  }
  std::string last;
};

TEST(UUIDEntry, LogForm) {
  auto writer = std::make_shared<CaptureWriter>();
  eventlog::Logger logger = eventlog::New(writer);
  std::shared_ptr<UUIDEntry> e =
      NewUUIDEntryWithOpts("db", "a", "b", kSrc, kDst, {.CappedSpec = Some(CappedSpec{.Max = 3})});
  // EmbedObject reaches MarshalEventObject, which adds the single UUIDEntry object to the line;
  // Info and Msg add their own fields beside it.
  logger.Info().EmbedObject(*e).Msg("m");
  // ordered_json keeps the keys as they stood in the line. The plain json type would sort them,
  // and the order check below would no longer test the log form.
  auto line = nlohmann::ordered_json::parse(writer->last);
  const nlohmann::ordered_json& obj = line["UUIDEntry"];
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "sourceCollectionUUID", "destinationCollectionUUID", "collation",
                      "cappedSpec", "clustered", "hasUniqueIndex", "hasTTLIndex", "sharded",
                      "database", "sourceCollection", "destinationCollection",
                      "hasDummyShardKeyIndex", "isDstUUIDUpdatedInCCPhase", "validationLevel",
                      "prepareConstraintValidationLevel"}));
  EXPECT_EQ(obj["sourceCollectionUUID"], kSrc.String());
  EXPECT_EQ(obj["collation"], "");  // no collation: the failed rendering gives the empty text
  EXPECT_EQ(obj["cappedSpec"], "{size: nil, max: 3}");
  EXPECT_EQ(obj["sharded"], false);
  EXPECT_EQ(obj["destinationCollection"], "b");
}

// Covers who shares what: getters hand out copies, shallowCopy shares the two pointed-to values,
// and DeepCopy shares neither.
TEST(UUIDEntry, CopiesAndGetters) {
  std::shared_ptr<UUIDEntry> e =
      NewUUIDEntryWithOpts("db", "a", "b", kSrc, kDst,
                           {.Collation = Some(quarro::bson::D{{"locale", "fr"}}),
                            .CappedSpec = Some(CappedSpec{.Size = 10, .Max = 2})});
  e->IsDstUUIDUpdatedInCCPhase = true;

  std::optional<quarro::bson::D> collation = e->GetCollation();
  ASSERT_TRUE(collation.has_value());
  // Adding to the returned document must not reach the entry, whose collation still has one
  // element. The changed Size below makes the same check for the capped spec, which must stay at
  // 10.
  collation->push_back({"strength", int32_t{1}});
  EXPECT_EQ(e->Collation->size(), 1u);
  std::optional<CappedSpec> spec = e->GetCappedSpec();
  spec->Size = 99;
  EXPECT_EQ(*e->CappedSpec->Size, 10);

  std::shared_ptr<UUIDEntry> copy = e->shallowCopy();
  EXPECT_FALSE(copy->IsDstUUIDUpdatedInCCPhase);
  EXPECT_EQ(copy->Collation, e->Collation);  // shared
  EXPECT_EQ(copy->CappedSpec, e->CappedSpec);
  // The flag is the only field shallowCopy changes, so setting it back must make the copy equal to
  // the original.
  copy->IsDstUUIDUpdatedInCCPhase = true;
  EXPECT_EQ(*copy, *e);

  std::shared_ptr<UUIDEntry> deep = e->DeepCopy();
  EXPECT_TRUE(deep->IsDstUUIDUpdatedInCCPhase);
  // The pointers differ while the entries compare equal, which shows both that the document was
  // cloned and that operator== looks behind the pointers.
  EXPECT_NE(deep->Collation, e->Collation);
  EXPECT_EQ(*deep, *e);

  // Without options both getters must return an absent value and not an empty one. The empty
  // source name alone marks the drop, and on the source side only.
  std::shared_ptr<UUIDEntry> bare = NewUUIDEntryWithOpts("db", "", "b", kSrc, kDst, {});
  EXPECT_FALSE(bare->GetCollation().has_value());
  EXPECT_FALSE(bare->GetCappedSpec().has_value());
  EXPECT_TRUE(bare->IsDroppedOnSource());
  EXPECT_FALSE(bare->IsDroppedOnDestination());
}

// The match is exact: a capital C, another level or an empty one must all give false.
TEST(UUIDEntry, ConstraintValidationLevel) {
  const std::pair<std::string, bool> cases[] = {
      {"constraint", true}, {"Constraint", false}, {"strict", false}, {"", false}};
  for (const auto& [level, want] : cases) {
    SCOPED_TRACE(level);
    auto e = NewUUIDEntryWithOpts("db", "a", "b", kSrc, kDst,
                                  {.ValidationLevel = Some(std::string(level))});
    EXPECT_EQ(e->IsConstraintValidationLevel(), want);
  }
}

TEST(UUIDEntry, GetCappedCollectionOptions) {
  struct Case {
    const char* name;
    std::vector<uint8_t> options;
    std::optional<CappedSpec> want;
    bool fails = false;
  };
  // Besides the plain cases, these fix which key decides. A max of 10 without a size gives no spec
  // and no error, whereas a boolean max fails though there is no size. The malformed document
  // announces nine bytes but has five.
  const Case cases[] = {
      {"capped, size and max", Doc([](auto& d) {
         bc::AppendBooleanElement(d, "capped", true);
         bc::AppendInt64Element(d, "size", 4096);
         bc::AppendInt32Element(d, "max", 10);
         bc::AppendStringElement(d, "validationLevel", "strict");
       }),
       CappedSpec{.Size = 4096, .Max = 10}},
      {"size alone", Doc([](auto& d) { bc::AppendDoubleElement(d, "size", 8192); }),
       CappedSpec{.Size = 8192}},
      {"max without size", Doc([](auto& d) { bc::AppendInt32Element(d, "max", 10); }),
       std::nullopt},
      {"neither", Doc([](auto& d) { bc::AppendBooleanElement(d, "capped", false); }), std::nullopt},
      {"size of the wrong type", Doc([](auto& d) { bc::AppendStringElement(d, "size", "1"); }),
       std::nullopt, true},
      {"max of the wrong type without size",
       Doc([](auto& d) { bc::AppendBooleanElement(d, "max", true); }), std::nullopt, true},
      {"malformed", {9, 0, 0, 0, 0}, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [spec, err] = GetCappedCollectionOptions(c.options, "coll");
    // Checked for failing cases too: their want is absent, so an error must never come with a
    // half-read spec.
    EXPECT_EQ(spec, c.want);
    if (c.fails) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), "failed to unmarshal capped collection options");
      EXPECT_EQ(err.Collection(), "coll");
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
  }
}

}  // namespace uuid_entry_test
}  // namespace tandry::globalstate
