// Golden texts and log objects of the verifier's change events, with the user-data switch off and
// on, and the cut of long document texts at 1024 bytes.

#include "verifier/csevents/events.h"

#include <gtest/gtest.h>

#include <string>

#include "eventlog/event.h"
#include "shared/logger/user_data.h"
#include "verifier/csevents/event_bytes_for_test.h"
#include "verifier/csevents/parsed_event.h"

namespace verifier::csevents {
namespace events_test {

using fortest::Doc;
using fortest::EventHead;

// Checks the text and the log object of change events, CRUD events, DDL events and bundles against
// literal strings. Events are either filled in field by field or encoded as BSON by the test
// helpers and run through Parse. Each is then rendered by String() and by ObjectJSON, which
// marshals the object into a fresh Dict and takes its closed buffer. Document contents in that
// output depend on a switch kept outside the objects, so tests that render them hold a UserData
// guard while they do.
std::string ObjectJSON(const eventlog::LogObjectMarshaler& obj) {
  eventlog::Event e = eventlog::Dict();
  obj.MarshalEventObject(e);
  return e.TakeClosedBuffer();
}

// Sets the user-data switch for one scope.
class UserData {
 public:
  explicit UserData(bool allowed) { shared::logger::SetCanLogUserDataForTest(allowed); }
  // The switch goes back to false, not to its earlier value, so guards must not be nested: the end
  // of an inner one would also end an outer UserData(true). The tests therefore use sibling
  // scopes, or one guard for the rest of the body.
  ~UserData() { shared::logger::SetCanLogUserDataForTest(false); }
};

// The text form of the sixteen 0xab bytes that FullRename and Insert give as collection UUID.
const char kUUID[] = "abababab-abab-abab-abab-abababababab";

// EventHead supplies the _id token, clusterTime {5 1} and ns db.c that the golden strings rely on;
// the calls here add the optional parts.
ParsedEvent FullRename() {
  auto ev = Parse(EventHead("rename")
                      .UUID("collectionUUID", 0xab)
                      .Sub("documentKey", Doc().I32("_id", 7))
                      .Sub("to", Doc().Str("db", "db").Str("coll", "d"))
                      .Sub("operationDescription", Doc().Str("k", "v"))
                      .Raw());
  // An ASSERT needs a function returning void, so a failed parse is recorded here and an empty
  // event returned instead of dereferencing the error.
  EXPECT_TRUE(ev);
  return ev ? *ev : ParsedEvent();
}

CRUDEvent Insert() {
  CRUDEvent ev;
  // The key is the whole encoded document {_id: 7}, not just the value 7.
  ev.Key = hashcomp::Key(Doc().I32("_id", 7).bytes());
  ev.CollUUID = quarrogo::uuid::UUID(quarrogo::uuid::UUID::Bytes{0xab, 0xab, 0xab, 0xab, 0xab, 0xab,
                                                                 0xab, 0xab, 0xab, 0xab, 0xab, 0xab,
                                                                 0xab, 0xab, 0xab, 0xab});
  ev.Ns = {"db", "c"};
  ev.Type = CRUDType::Insert;
  ev.Hash = hashcomp::Sum(0x1f);
  ev.OpTime = {5, 1};
  return ev;
}

TEST(EventTypes, NameEveryValueAndNumberTheRest) {
  EXPECT_EQ(String(CRUDType::Insert), "insert");
  EXPECT_EQ(String(CRUDType::Delete), "delete");
  // 2 lies past the two named values and falls back to the number form.
  EXPECT_EQ(String(static_cast<CRUDType>(2)), "CRUDType(2)");
  const char* names[] = {"unknown",
                         "CollectionCreated",
                         "CollectionDropped",
                         "CollectionModified",
                         "CollectionRenamed",
                         "DropDatabase",
                         "DropIndexes",
                         "IndexCreated",
                         "RefineCollectionShardKey",
                         "ReshardCollection",
                         "ShardCollection"};
  // The position in names is the numeric value of the type, so reordering the enum fails here.
  for (int i = 0; i <= 10; ++i) EXPECT_EQ(String(static_cast<DDLType>(i)), names[i]);
  EXPECT_EQ(String(static_cast<DDLType>(11)), "DDLType(11)");
  EXPECT_EQ(DDLTypeForOpType("createIndexes"), DDLType::IndexCreated);
  // An operation type of a CRUD event has no DDL type, which shows as an empty optional.
  EXPECT_FALSE(DDLTypeForOpType("insert"));
  EXPECT_EQ(TimestampValueText({5, 1}), "{5 1}");
}

TEST(ParsedEventText, PrintsThePartsInOrderAndHidesDocumentContents) {
  const ParsedEvent ev = FullRename();
  const std::string token = R"({"_data": "8200000005000000012B022C0100296E5A1004"})";
  // The part of the text that is the same with the switch on or off.
  const std::string tail = std::string(
                               ", operationType: rename, clusterTime: {T:5 I:1}, ns: {db: "
                               "db, coll: c}, to: {db: db, coll: d}, collectionUUID: ") +
                           kUUID;
  {
    // Only the token and the document key are hidden; operationDescription is printed in full
    // either way.
    UserData off(false);
    EXPECT_EQ(ev.String(), "{_id: <redacted>" + tail +
                               R"(, documentKey: <redacted>, operationDescription: {"k":"v"}})");
    EXPECT_EQ(ObjectJSON(ev), std::string(R"({"_id":"<redacted>","operationType":"rename",)") +
                                  R"("clusterTime":"{5 1}","ns":{"db":"db","coll":"c"},)" +
                                  R"("to":{"db":"db","coll":"d"},"collectionUUID":")" + kUUID +
                                  R"(","documentKey":"<redacted>","operationDescription":)" +
                                  R"("{\"k\":\"v\"}"})");
  }
  {
    UserData on(true);
    EXPECT_EQ(ev.String(), "{_id: " + token + tail +
                               R"(, documentKey: {"_id": {"$numberInt":"7"}}, )" +
                               R"(operationDescription: {"k":"v"}})");
    const std::string json = ObjectJSON(ev);
    // The document text is a string value inside the log object, so its quotes come out escaped.
    EXPECT_NE(json.find(R"("_id":"{\"_data\": \"8200000005000000012B022C0100296E5A1004\"}")"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find(R"("documentKey":"{\"_id\": {\"$numberInt\":\"7\"}}")"), std::string::npos)
        << json;
  }
  // Only the parts an event has.
  auto bare = Parse(EventHead("drop").Raw());
  ASSERT_TRUE(bare);
  UserData off(false);
  EXPECT_EQ(
      bare->String(),
      "{_id: <redacted>, operationType: drop, clusterTime: {T:5 I:1}, ns: {db: db, coll: c}}");
}

TEST(ParsedEventText, CutsALongIDAt1024Bytes) {
  UserData on(true);
  // The event has nothing but an _id. The other fields stay at their defaults, since Parse
  // requires none of them.
  auto ev = Parse(Doc().Sub("_id", Doc().Str("_data", std::string(2048, 'a'))).Raw());
  ASSERT_TRUE(ev);
  // The limit counts the text before the value as well: {"_data": " takes 11 bytes, so 1013
  // letters fit before the cut at 1024. The three dots come on top of the limit.
  const std::string cut = std::string(R"({"_data": ")") + std::string(1024 - 11, 'a') + "...";
  EXPECT_TRUE(ev->String().starts_with("{_id: " + cut + ", operationType: ")) << ev->String();
  eventlog::Event e = eventlog::Dict();
  ev->MarshalEventObject(e);
  const std::string json = e.TakeClosedBuffer();
  const std::string cut_json =
      std::string(R"("_id":"{\"_data\": \")") + std::string(1024 - 11, 'a') + R"(...")";
  EXPECT_NE(json.find(cut_json), std::string::npos) << json.substr(0, 80);
}

TEST(CRUDEventText, GoldenTextAndLogFields) {
  const CRUDEvent ev = Insert();
  EXPECT_EQ(ev.CollectionUUID().String(), kUUID);
  {
    UserData off(false);
    EXPECT_EQ(ev.String(), std::string("type: insert, ns: db.c, uuid: ") + kUUID +
                               ", key: <redacted>, hash: 0x1f, optime: {5 1}");
    EXPECT_EQ(ObjectJSON(ev), std::string(R"({"type":"insert","ns":"db.c","uuid":")") + kUUID +
                                  R"(","key":"<redacted>","hash":"0x1f","opTime":"{5 1}"})");
  }
  UserData on(true);
  // The key prints as the hexadecimal form of its BSON bytes: {_id: 7} takes 14 bytes, hence 28
  // digits.
  EXPECT_EQ(ev.String(), std::string("type: insert, ns: db.c, uuid: ") + kUUID +
                             ", key: 0e000000105f6964000700000000, hash: 0x1f, optime: {5 1}");
  EXPECT_EQ(ObjectJSON(ev), std::string(R"({"type":"insert","ns":"db.c","uuid":")") + kUUID +
                                R"(","key":"0e000000105f6964000700000000","hash":"0x1f",)" +
                                R"("opTime":"{5 1}"})");
  // A 2 KiB _id: the key's log text stops after 1024 hexadecimal digits.
  CRUDEvent big = ev;
  // Two digits per byte, so the 1024 digits that are kept cover the first 512 bytes of the key.
  big.Key = hashcomp::Key(Doc().Str("_id", std::string(2048, 'z')).bytes());
  const std::string json = ObjectJSON(big);
  const size_t at = json.find(R"("key":")");
  ASSERT_NE(at, std::string::npos);
  // 7 is the length of "key":" with its quotes. Hexadecimal digits and dots contain no quote, so
  // the next one closes the value.
  const size_t end = json.find('"', at + 7);
  EXPECT_EQ(end - (at + 7), 1024u + 3u);
  EXPECT_EQ(json.substr(end - 3, 3), "...");
}

TEST(DDLEventText, GoldenTextAndLogFields) {
  DDLEvent rename;
  rename.Type = DDLType::CollectionRenamed;
  rename.Ns = {"db", "a"};
  rename.ToNs = shared::ns::Namespace{"db", "b"};
  rename.OpTime = {7, 2};
  // An event without a UUID prints the all-zero one instead of leaving the part out. The target
  // namespace comes second in the text but last in the log object.
  EXPECT_EQ(rename.String(),
            "type: CollectionRenamed, ns: db.a, to: db.b, uuid: "
            "00000000-0000-0000-0000-000000000000, optime: {7 2}");
  EXPECT_EQ(ObjectJSON(rename),
            R"({"type":"CollectionRenamed","ns":"db.a","uuid":"00000000-0000-0000-0000-)"
            R"(000000000000","opTime":"{7 2}","toNs":"db.b"})");

  DDLEvent created;
  created.Type = DDLType::IndexCreated;
  created.Ns = {"db", "a"};
  created.OpTime = {7, 2};
  created.Indexes = Indexes{{IndexOp("a_1", 60), IndexOp("b_1", std::nullopt)}};
  auto pattern = quarrogo::shardkeys::NewPattern(Doc().Str("a", "hashed").bytes());
  ASSERT_TRUE(pattern);
  created.ShardKey = *pattern;
  // The text leaves out the index list and the shard key; just the log object carries them.
  EXPECT_EQ(created.String(),
            "type: IndexCreated, ns: db.a, uuid: 00000000-0000-0000-0000-000000000000, optime: "
            "{7 2}");
  // An index without an expiry has no expireAfterSeconds field, so it can't be mistaken for one
  // that expires after 0 seconds.
  EXPECT_EQ(ObjectJSON(created),
            R"({"type":"IndexCreated","ns":"db.a","uuid":"00000000-0000-0000-0000-000000000000",)"
            R"("opTime":"{7 2}","indexOps":[{"indexName":"a_1","expireAfterSeconds":60},)"
            R"({"indexName":"b_1"}],"shardKey":{"a": "hashed"}})");

  // No index list, no indexOps field.
  DDLEvent modified;
  modified.Type = DDLType::CollectionModified;
  EXPECT_EQ(ObjectJSON(modified).find("indexOps"), std::string::npos);
}

TEST(BundleLog, HoldsEachEventsObjectAndTheToken) {
  UserData off(false);
  auto drop = std::make_shared<DDLEvent>();
  drop->Type = DDLType::CollectionDropped;
  drop->Ns = {"db", "c"};
  const Bundle b({std::make_shared<const CRUDEvent>(Insert()), drop},
                 quarrogo::resumetoken::ResumeToken(fortest::Token(9).Raw()));
  const std::string json = ObjectJSON(b);
  EXPECT_TRUE(json.starts_with(R"({"events":[{"type":"insert","ns":"db.c",)")) << json;
  // The closing brace, comma and opening brace in the pattern show that the drop directly follows
  // the insert, in the order given to the bundle.
  EXPECT_NE(json.find(R"(},{"type":"CollectionDropped","ns":"db.c",)"), std::string::npos) << json;
  eventlog::Event token = eventlog::Dict();
  // The expected token is marshaled from the bundle itself, so this checks where it is placed, not
  // how it is written.
  b.ResumeToken.MarshalEventObject(token);
  EXPECT_NE(json.find(R"(],"resumeToken":)" + token.TakeClosedBuffer() + "}"), std::string::npos)
      << json;

  // A no-op bundle.
  EXPECT_TRUE(ObjectJSON(Bundle()).starts_with(R"({"events":[],"resumeToken":)"));
}

}  // namespace events_test
}  // namespace verifier::csevents
