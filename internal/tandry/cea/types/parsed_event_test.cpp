/*
 * Checks how a raw BSON change event becomes a ParsedEvent and what that event then reports: its
 * fields, document identifiers, missing parts, text form and log form. Events are built with
 * DocBuilder and decoded either by ParseEvent, from the bytes alone, or by
 * ParsedEventFromApplyEvent, which takes the collection UUID from the payload and refuses
 * operation types outside a given set. The log form depends on two process-wide settings, the user
 * data switch and the logger's error rendering, so the test that compares it sets both through
 * scope objects that put the old values back.
 */
#include "internal/tandry/cea/types/parsed_event.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "eventlog/event.h"
#include "eventlog/settings.h"
#include "internal/tandry/cea/types/event_builder_test.h"
#include "shared/labelederror/label.h"
#include "shared/logger/user_data.h"

namespace tandry::cea::types {
namespace parsed_event_test {

namespace le = shared::labelederror;
using testing::DocBuilder;
using testing::FixedUUID;
using testing::Token;

// Sets the process-wide user data switch for one block. The destructor restores the old value even
// when a failed ASSERT returns early, so later tests in the same process do not inherit the
// change.
class UserDataScope {
 public:
  // The member initialiser reads the old value before the body overwrites it.
  explicit UserDataScope(bool allowed) : saved_(shared::logger::CanLogUserData()) {
    shared::logger::SetCanLogUserDataForTest(allowed);
  }
  ~UserDataScope() { shared::logger::SetCanLogUserDataForTest(saved_); }

 private:
  bool saved_;
};

// Renders the log form alone: Dict opens an object, the marshaler adds its fields and
// TakeClosedBuffer ends it, so the result compares with a complete JSON object.
std::string ObjectText(const eventlog::LogObjectMarshaler& obj) {
  eventlog::Event e = eventlog::Dict();
  obj.MarshalEventObject(e);
  return e.TakeClosedBuffer();
}

// Without a uuid argument the payload carries a null pointer, which stands for an event whose
// collection UUID is not known.
payload::ApplyEvent Apply(quarro::bson::Raw event,
                          std::shared_ptr<const quarrogo::uuid::UUID> uuid = nullptr) {
  return payload::ApplyEvent(std::move(event), std::move(uuid), 0);
}

// An insert as the reader's pipeline leaves it, with a collectionUUID the payload overrides.
quarro::bson::Raw InsertEvent(const std::vector<uint8_t>& doc_key) {
  // Differs from FixedUUID, so a test can tell which of the two UUIDs the parser kept.
  quarrogo::uuid::UUID other;  // the zero UUID
  return DocBuilder()
      .Doc("_id", Token("8200000001"))
      .Str("operationType", "insert")
      .Ts("clusterTime", 1, 2)
      .UUID("collectionUUID", other)
      .Doc("fullDocument", DocBuilder().I32("_id", 7).Str("a", "x").Bytes())
      .Doc("ns", DocBuilder().Str("db", "shop").Str("coll", "orders").Bytes())
      .Doc("documentKey", doc_key)
      .Str("unknownField", "ignored")
      .I64("_msh", -5)
      .Raw();
}

TEST(ParsedEventFromApplyEvent, DecodesTheFieldsAsViewsOfTheEvent) {
  // The payload gets a copy of raw, so the buffer comparisons below pass only if copying and
  // decoding both share the bytes.
  const quarro::bson::Raw raw = InsertEvent(DocBuilder().I32("_id", 7).Bytes());
  auto uuid = std::make_shared<const quarrogo::uuid::UUID>(FixedUUID());
  auto [ev, err] = ParsedEventFromApplyEvent(Apply(raw, uuid), CRUDApplierEvents);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ev.OpType, "insert");
  EXPECT_EQ(ev.ClusterTime, (quarro::bson::Timestamp{1, 2}));
  ASSERT_TRUE(ev.Ns);
  EXPECT_EQ(ev.Ns->DB, "shop");
  EXPECT_EQ(ev.Ns->Coll, "orders");
  // Fields the event lacks stay unset or empty without an error, and unknownField is passed over.
  EXPECT_FALSE(ev.ToNs);
  EXPECT_EQ(ev.CollUUID, FixedUUID());  // the payload's, not the event's
  // Read from the event's _msh field; a negative value is kept as it is.
  EXPECT_EQ(ev.DispatcherKey, -5);
  EXPECT_FALSE(ev.NsType);
  EXPECT_TRUE(ev.RawUpdateDesc.empty());
  EXPECT_TRUE(ev.OpDesc.empty());
  // Views share the event's buffer.
  EXPECT_EQ(ev.ID.buffer(), raw.buffer());
  EXPECT_EQ(ev.FullDoc.buffer(), raw.buffer());
  EXPECT_EQ(ev.ID.String(), R"({"_data":"8200000001"})");
  EXPECT_EQ(ev.FullDoc.String(), R"({"_id":{"$numberInt":"7"},"a":"x"})");
  // The identifier is the bare value inside documentKey, not the key document: {_id: 7} gives 7,
  // still a view of the event's buffer.
  EXPECT_EQ(ev.GetDocumentID().String(), R"({"$numberInt":"7"})");
  EXPECT_EQ(ev.GetDocumentID().buffer(), raw.buffer());

  // Without a payload UUID the parsed event has none, whatever the event held.
  auto [no_uuid, err2] = ParsedEventFromApplyEvent(Apply(raw), CRUDApplierEvents);
  ASSERT_FALSE(err2);
  EXPECT_FALSE(no_uuid.CollUUID);
}

// The accepted set comes from the caller: create is in both applier sets, while drop passes for
// DDL and is refused for CRUD.
TEST(ParsedEventFromApplyEvent, OperationTypeMustBeAccepted) {
  auto event = [](std::string_view op) {
    return DocBuilder()
        .Doc("_id", Token("82"))
        .Str("operationType", op)
        .Ts("clusterTime", 3, 4)
        .Doc("ns", DocBuilder().Str("db", "d").Str("coll", "c").Bytes())
        .Raw();
  };
  EXPECT_FALSE(ParsedEventFromApplyEvent(Apply(event("create")), CRUDApplierEvents).second);
  EXPECT_FALSE(ParsedEventFromApplyEvent(Apply(event("create")), DDLApplierEvents).second);
  EXPECT_FALSE(ParsedEventFromApplyEvent(Apply(event("drop")), DDLApplierEvents).second);

  // The refusal comes after decoding, so the error can carry the parsed event along with the set
  // it was checked against, and the message prints both.
  auto [ev, err] = ParsedEventFromApplyEvent(Apply(event("drop")), CRUDApplierEvents);
  ASSERT_TRUE(err);
  const auto* unexpected = base::As<UnexpectedEventOpTypeError>(err);
  ASSERT_NE(unexpected, nullptr);
  EXPECT_EQ(unexpected->Event.OpType, "drop");
  EXPECT_EQ(unexpected->ExpectedOptypes, CRUDApplierEvents);
  EXPECT_EQ(err.Message(),
            "received an unexpected event: {_id: {\"_data\": \"82\"}, operationType: drop, "
            "clusterTime: {T:3 I:4}, ns: {db: d, coll: c}}; expected one of the following "
            "events: [create delete insert replace update]");
}

// Each event in the table holds a single field of the wrong type, so the message must name exactly
// that key. A nested key is named by its dotted path, as in ns.coll.
TEST(ParseEvent, FieldsOfTheWrongTypeAreErrors) {
  struct Case {
    const char* name;
    quarro::bson::Raw event;
    std::string message;
  } cases[] = {
      {"_id not a document", DocBuilder().Str("_id", "x").Raw(),
       "failed to decode change event: error decoding key _id: cannot decode BSON string "
       "into a document"},
      {"operationType not a string", DocBuilder().I32("operationType", 1).Raw(),
       "failed to decode change event: error decoding key operationType: cannot decode BSON "
       "32-bit integer into a string"},
      {"clusterTime not a timestamp", DocBuilder().Str("clusterTime", "now").Raw(),
       "failed to decode change event: error decoding key clusterTime: cannot decode BSON "
       "string into a timestamp"},
      {"ns.coll not a string", DocBuilder().Doc("ns", DocBuilder().I32("coll", 1).Bytes()).Raw(),
       "failed to decode change event: error decoding key ns.coll: cannot decode BSON 32-bit "
       "integer into a string"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ev, err] = ParseEvent(c.event);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.message);
    // The label lets a caller recognise a decoding failure without reading the message.
    EXPECT_TRUE(err.Labels().Contains(le::kFailedBSONOperationError));
  }
  // Bytes that are no document are refused, not read past.
  auto [ev, err] =
      ParseEvent(quarro::bson::Raw(quarro::bson::SharedBytes(std::vector<uint8_t>{40, 0, 0, 0})));
  // The four bytes are a little-endian length of 40 with nothing behind it, so the announced size
  // exceeds the 4 bytes present.
  EXPECT_TRUE(err);
  // Null in an optional field is absence.
  auto [nulls, nerr] = ParseEvent(DocBuilder().Null("ns").Null("fullDocument").Raw());
  // This event also lacks _id, operationType and clusterTime and still decodes: ParseEvent does
  // not insist on their presence.
  ASSERT_FALSE(nerr) << nerr.Message();
  EXPECT_FALSE(nulls.Ns);
  EXPECT_TRUE(nulls.FullDoc.empty());
}

TEST(ParsedEvent, DocumentIdentifiers) {
  // Parses an insert with the given documentKey. Its fullDocument keeps _id 7, so an identifier of
  // 1 below must have come from the key.
  auto parse = [](std::vector<uint8_t> key) {
    auto [ev, err] = ParseEvent(InsertEvent(key));
    // EXPECT rather than ASSERT, because ASSERT returns without a value and would not compile in a
    // lambda that returns the event.
    EXPECT_FALSE(err);
    return ev;
  };
  ParsedEvent one = parse(DocBuilder().I32("_id", 1).Bytes());
  // With x placed first, finding _id has to go by name and not by position.
  ParsedEvent two = parse(DocBuilder().I32("x", 1).I32("_id", 1).Bytes());
  EXPECT_EQ(one.HasMultiFieldDocKey(), (std::pair<bool, LabeledError>{false, nullptr}));
  EXPECT_EQ(two.HasMultiFieldDocKey(), (std::pair<bool, LabeledError>{true, nullptr}));
  EXPECT_EQ(two.GetDocumentID().String(), R"({"$numberInt":"1"})");
  // The filter keeps _id alone and drops x.
  EXPECT_EQ(two.GetDocumentIDFilter().String(), R"({"_id":{"$numberInt":"1"}})");

  // The collated identifier defaults to the identifier and is kept once set.
  EXPECT_TRUE(one.GetCollatedDocumentID().Equal(one.GetDocumentID()));
  one.SetCollatedDocumentID(two.GetDocumentIDFilter().Lookup("_id"));
  EXPECT_EQ(one.GetCollatedDocumentID().String(), R"({"$numberInt":"1"})");

  // A default event has no documentKey: the identifier is the zero value and the multi-field check
  // answers false without an error.
  ParsedEvent none;
  EXPECT_TRUE(none.GetDocumentID().IsZero());
  EXPECT_EQ(none.HasMultiFieldDocKey(), (std::pair<bool, LabeledError>{false, nullptr}));

  // The length prefix says 99 but only 5 bytes exist, so the key's fields cannot be counted; the
  // flag stays false and the error tells this case from a single-field key.
  ParsedEvent broken;
  broken.DocKey =
      quarro::bson::Raw(quarro::bson::SharedBytes(std::vector<uint8_t>{99, 0, 0, 0, 0}));
  auto [multi, err] = broken.HasMultiFieldDocKey();
  EXPECT_FALSE(multi);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Labels().Contains(le::kFailedBSONOperationError));

  ParsedEvent long_id = parse(DocBuilder().Str("_id", std::string(2000, 'k')).Bytes());
  // As JSON the identifier is 2002 characters, quotes included. The first 1024 are kept, that is
  // the opening quote and 1023 letters, and the dots replace the rest, closing quote included.
  EXPECT_EQ(long_id.GetTruncatedDocIDForLogging(), "\"" + std::string(1023, 'k') + "...");
}

// The critical field depends on the operation type: fullDocument for insert and replace,
// rawUpdateDescription for update, none for delete and create. The replace case and the first
// update case carry only the other field, which does not make up for the missing one.
TEST(ParsedEvent, HasCriticalDocFieldMissing) {
  const std::vector<uint8_t> doc = DocBuilder().I32("a", 1).Bytes();
  struct Case {
    const char* op;
    bool full_doc;
    bool update_desc;
    bool missing;
  } cases[] = {
      {"insert", true, false, false},  {"insert", false, false, true},
      {"replace", false, true, true},  {"update", true, false, true},
      {"update", false, true, false},  {"delete", false, false, false},
      {"create", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + (c.full_doc ? " fullDocument" : "") +
                 (c.update_desc ? " rawUpdateDescription" : ""));
    DocBuilder b;
    b.Str("operationType", c.op);
    // A field whose flag is off is left out altogether. Parsing still succeeds, so the lack shows
    // only through HasCriticalDocFieldMissing.
    if (c.full_doc) b.Doc("fullDocument", doc);
    if (c.update_desc) b.Doc("rawUpdateDescription", doc);
    auto [ev, err] = ParseEvent(b.Raw());
    ASSERT_FALSE(err);
    EXPECT_EQ(ev.HasCriticalDocFieldMissing(), c.missing);
  }
}

// A rename fills to and operationDescription, which the insert above leaves unset. ParseEvent has
// no payload to consult, so the collectionUUID printed here is the event's own.
TEST(ParsedEvent, TextForm) {
  auto [ev, err] =
      ParseEvent(DocBuilder()
                     .Doc("_id", Token("8200000001"))
                     .Str("operationType", "rename")
                     .Ts("clusterTime", 1, 2)
                     .Doc("ns", DocBuilder().Str("db", "a").Str("coll", "b").Bytes())
                     .Doc("to", DocBuilder().Str("db", "a").Str("coll", "c").Bytes())
                     .UUID("collectionUUID", FixedUUID())
                     .Doc("operationDescription", DocBuilder().Bool("dropTarget", false).Bytes())
                     .Raw());
  ASSERT_FALSE(err);
  EXPECT_EQ(ev.String(),
            "{_id: {\"_data\": \"8200000001\"}, operationType: rename, clusterTime: {T:1 I:2}, ns: "
            "{db: a, coll: b}, to: {db: a, coll: c}, collectionUUID: "
            "00010203-0405-0607-0809-0a0b0c0d0e0f, operationDescription: {\"dropTarget\":false}}");
}

// Pins the event logger's own error rendering (an error as its message) for a scope: the logger's
// process set-up replaces it process-wide whenever its object is linked into the binary.
class PlainErrorRendering {
 public:
  PlainErrorRendering() : saved_(eventlog::ErrorMarshalFunc) {
    eventlog::ErrorMarshalFunc = eventlog::DefaultErrorMarshal;
  }
  ~PlainErrorRendering() { eventlog::ErrorMarshalFunc = saved_; }
  // A copy would put the saved function back a second time, perhaps after another scope had
  // changed it.
  PlainErrorRendering(const PlainErrorRendering&) = delete;
  PlainErrorRendering& operator=(const PlainErrorRendering&) = delete;

 private:
  decltype(eventlog::ErrorMarshalFunc) saved_;
};

TEST(ParsedEvent, LogFormShowsDocumentsOnlyWithUserData) {
  // The update case below expects an error field rendered as its plain message.
  PlainErrorRendering plain;
  auto event = [](std::string_view op, bool full_doc) {
    DocBuilder b;
    b.Doc("_id", Token("82"))
        .Str("operationType", op)
        .Ts("clusterTime", 5, 6)
        .Doc("ns", DocBuilder().Str("db", "d").Str("coll", "c").Bytes())
        .Doc("documentKey", DocBuilder().I32("_id", 1).Bytes())
        .Str("nsType", "collection");
    if (full_doc) b.Doc("fullDocument", DocBuilder().I32("_id", 1).Bytes());
    auto [ev, err] = ParseEvent(b.Raw());
    EXPECT_FALSE(err);
    return ev;
  };
  // head stops inside the type value and tail starts at namespace, so each expectation supplies
  // the rest of the type, the cluster time and the document part between them.
  const std::string head = R"({"_id":{"_data": "82"},"type":")";
  const std::string tail = R"("namespace":{"database":"d","collection":"c"},)"
                           R"("documentKey":{"_id": {"$numberInt":"1"}},"nsType":"collection"})";
  {
    UserDataScope allowed(true);
    EXPECT_EQ(ObjectText(event("insert", true)),
              head +
                  R"(insert","clusterTime":"{T:5 I:6}","document":{"_id": {"$numberInt":"1"}},)" +
                  tail);
    // A delete shows no document even with user data allowed.
    EXPECT_EQ(ObjectText(event("delete", true)),
              head + R"(delete","clusterTime":"{T:5 I:6}",)" + tail);
    // An update without fullDocument gets an error field in the document's place, and the fields
    // after it are still written.
    EXPECT_EQ(
        ObjectText(event("update", false)),
        head +
            R"(update","clusterTime":"{T:5 I:6}","handledDocumentMarshalErr":"no document was found in event",)" +
            tail);
  }
  // With user data denied, document and documentKey both disappear, while _id, type, cluster time,
  // namespace and nsType stay.
  UserDataScope denied(false);
  EXPECT_EQ(
      ObjectText(event("insert", true)),
      head +
          R"(insert","clusterTime":"{T:5 I:6}","namespace":{"database":"d","collection":"c"},"nsType":"collection"})");
}

}  // namespace parsed_event_test
}  // namespace tandry::cea::types
