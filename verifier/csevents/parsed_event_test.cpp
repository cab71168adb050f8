// Raw change events, written byte by byte, through Parse and both conversions: the CRUD table
// under the empty and a sharded pattern (events in order, keys, hashes, didConvert, trace lines),
// (and which delete may follow a key change), the DDL table, the synthetic drop of a rename, and
// the errors for what a server event lacks.

#include "verifier/csevents/parsed_event.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/panic_for_test.h"
#include "base/thread_annotations.h"
#include "eventlog/writer.h"
#include "shared/logger/user_data.h"
#include "verifier/csevents/event_bytes_for_test.h"
#include "verifier/hashcomp/hash.h"

namespace verifier::csevents {
namespace parsed_event_test {

using fortest::Doc;
using fortest::EventHead;
using quarrogo::shardkeys::Pattern;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Keeps every log line as JSON.
class Lines final : public eventlog::Writer {
 public:
  // Parses the whole buffer as one JSON value, so one call must carry one complete log line;
  // nlohmann's parse throws on anything less. Reporting the full size and no error tells the
  // logger that the line was written.
  eventlog::WriteResult Write(std::span<const char> p) override {
    base::MutexLock lock(mu_);
    lines_.push_back(nlohmann::ordered_json::parse(std::string(p.data(), p.size())));
    return {p.size(), nullptr};
  }
  // Hands the collected lines over and leaves the list empty, so a case that takes its lines at
  // the end doesn't pass them on to the next one.
  std::vector<nlohmann::ordered_json> Take() {
    base::MutexLock lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  // Guards lines_ because Write is called through the logger while Take is called from the test
  // body.
  base::Mutex mu_;
  std::vector<nlohmann::ordered_json> lines_ GUARDED_BY(mu_);
};

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros work only in functions returning
// void. On a failed parse the test is marked failed and goes on with a default event; the error
// text is evaluated only in that case.
ParsedEvent MustParse(const Doc& d) {
  auto ev = Parse(d.Raw());
  EXPECT_TRUE(ev) << ev.error().Message();
  return ev ? *std::move(ev) : ParsedEvent();
}

// Builds a pattern from the bytes of a key document such as {a: 1}. A failure is recorded and
// gives the empty pattern, which in these tests stands for an unsharded collection.
Pattern MustPattern(const Doc& d) {
  auto p = quarrogo::shardkeys::NewPattern(d.bytes());
  EXPECT_TRUE(p) << p.error().Message();
  return p ? *std::move(p) : Pattern();
}

// The cast gives null for an event of another type and for a null pointer, and a reference can't
// express that, hence the panic. The result refers into the bundle's event, so the bundle must
// outlive it.
const CRUDEvent& AsCRUD(const std::shared_ptr<const Event>& ev) {
  const auto* crud = dynamic_cast<const CRUDEvent*>(ev.get());
  if (crud == nullptr) base::Panic("not a CRUD event");
  return *crud;
}

// The event built here adds no _id, clusterTime or ns of its own; those come from EventHead, with
// time {5, 1} and namespace db.c as the checks expect. The operationType appended last repeats a
// key EventHead has already written, which tests that the first of two equal keys counts.
TEST(Parse, ReadsTheEventsKeysInPlaceAndIgnoresTheRest) {
  const Doc d = EventHead("rename")
                    .UUID("collectionUUID", 0xab)
                    .Sub("documentKey", Doc().I32("_id", 7))
                    .Str("unknownKey", "ignored")
                    .Sub("fullDocument", Doc().I32("_id", 7).Str("x", "y"))
                    .Sub("to", Doc().Str("db", "db").Str("coll", "d"))
                    .Sub("operationDescription", Doc().Str("k", "v"))
                    .Str("operationType", "second of two is ignored");
  // Kept in a local so that the buffer and the address range of the input can be compared with
  // those of the decoded parts.
  const quarro::bson::Raw raw = d.Raw();
  auto ev = Parse(raw);
  ASSERT_TRUE(ev) << ev.error().Message();
  EXPECT_EQ(ev->OpType, "rename");
  EXPECT_EQ(ev->ClusterTime, (quarro::bson::Timestamp{5, 1}));
  EXPECT_EQ(ev->Ns, (shared::ns::Namespace{"db", "c"}));
  ASSERT_TRUE(ev->ToNs);
  EXPECT_EQ(*ev->ToNs, (shared::ns::Namespace{"db", "d"}));
  ASSERT_TRUE(ev->CollUUID);
  // The UUID helper fills the value with one repeated byte: 0xab gives
  // abababab-abab-abab-abab-abababababab.
  EXPECT_EQ(ev->CollUUID->String(), "abababab-abab-abab-abab-abababababab");
  EXPECT_TRUE(ev->ResumeToken.IsEmpty());
  // Views of the event's own buffer, not copies.
  for (const quarro::bson::Raw* part : {&ev->ID, &ev->DocKey, &ev->FullDoc, &ev->OpDesc}) {
    // An absent part is an empty Raw, which would prove nothing about sharing, so presence is
    // required first. The same buffer() shows the shared owner; the two bounds then show that the
    // part's first and last bytes lie inside the event.
    ASSERT_FALSE(part->empty());
    EXPECT_EQ(part->buffer(), raw.buffer());
    EXPECT_GE(part->bytes().data(), raw.bytes().data());
    EXPECT_LE(part->bytes().data() + part->bytes().size(), raw.bytes().data() + raw.size());
  }
  auto id = ev->DocumentID();
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(id->Int32(), 7);
}

// Messages are compared as prefixes. The one for collectionUUID stops after the key, and the one
// for the truncated event is empty and so matches any text: there the refusal is tested, not its
// wording.
TEST(Parse, ReturnsTheDecodersErrorUnchanged) {
  struct Case {
    const char* name;
    fortest::Bytes bytes;
    const char* message;
  };
  // A BSON document starts with its own length, so cutting three bytes off the end leaves a length
  // that promises more than the buffer holds.
  fortest::Bytes truncated = EventHead("insert").bytes();
  truncated.resize(truncated.size() - 3);
  const Case cases[] = {
      {"operationType not a string", Doc().I32("operationType", 1).bytes(),
       "error decoding key operationType: cannot decode BSON 32-bit integer into a string"},
      {"ns not a document", Doc().Str("ns", "db.c").bytes(),
       "error decoding key ns: cannot decode BSON string into a namespace document"},
      {"ns.coll not a string", Doc().Sub("ns", Doc().I32("coll", 1)).bytes(),
       "error decoding key ns.coll: cannot decode BSON 32-bit integer into a string"},
      {"clusterTime not a timestamp", Doc().I64("clusterTime", 5).bytes(),
       "error decoding key clusterTime: cannot decode BSON 64-bit integer into a timestamp"},
      {"collectionUUID not a UUID", Doc().Str("collectionUUID", "u").bytes(),
       "error decoding key collectionUUID: "},
      {"documentKey not a document", Doc().I32("documentKey", 1).bytes(),
       "error decoding key documentKey: cannot decode BSON 32-bit integer into a document"},
      {"truncated", truncated, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Wraps the bytes directly instead of going through a Doc, since the truncated case is no
    // longer a document a Doc could describe.
    auto ev = Parse(quarro::bson::Raw(quarro::bson::SharedBytes(c.bytes)));
    ASSERT_FALSE(ev);
    EXPECT_THAT(ev.error().Message(), StartsWith(c.message));
  }
}

TEST(ParsedEvent, IsCRUDForTheFourDocumentOperationsOnly) {
  for (const char* op : {"insert", "update", "replace", "delete"}) {
    EXPECT_TRUE(MustParse(EventHead(op)).IsCRUD()) << op;
  }
  // IsDDL is the plain negation of IsCRUD, so an unknown or empty type counts as DDL too. Such an
  // event gets as far as ToDDLEvent, which answers an unknown type with an error.
  for (const char* op : {"drop", "rename", "invalidate", "somethingNew", ""}) {
    EXPECT_TRUE(MustParse(EventHead(op)).IsDDL()) << op;
  }
}

// --- CRUD conversions ---------------------------------------------------------------------------

struct Expected {
  CRUDType type;
  bool key_from_doc;  // the insert's key (built from the document), else the documentKey bytes
};

// Runs the eight rows of the table under both patterns, 16 conversions in all. The expected key
// and hash come from calling the hasher directly, once per pattern, and the events of a bundle are
// compared with them in order.
TEST(ToCRUDBundleWithPotentialConversion, FollowsTheConversionTable) {
  // The switch lives outside the test, so the tests whose texts depend on redaction set it
  // themselves first instead of relying on what ran before.
  shared::logger::SetCanLogUserDataForTest(true);
  // _id is not first: the insert's hash must be that of the document with _id moved first.
  const Doc full = Doc().I32("a", 3).Str("x", "y").I32("_id", 7);
  // Input for the expected hash. Moving _id by hand keeps the conversion's own reordering out of
  // the value it is compared with.
  const Doc id_first = Doc().I32("_id", 7).I32("a", 3).Str("x", "y");
  struct PatternCase {
    const char* name;
    Pattern pattern;
    Doc doc_key;  // the server's documentKey under that pattern: shard-key fields, then _id
  };
  // With the document {a: 3, x: "y", _id: 7}, the empty pattern gives the key {_id: 7} and the
  // pattern {a: 1} gives {a: 3, _id: 7}. The 1 in the pattern is the kind of index, not a value;
  // the 3 comes from the document.
  const PatternCase patterns[] = {
      {"unsharded", Pattern(), Doc().I32("_id", 7)},
      {"sharded on a", MustPattern(Doc().I32("a", 1)), Doc().I32("a", 3).I32("_id", 7)},
  };
  struct Case {
    const char* op;
    bool full_doc;
    // In bundle order, compared position by position, so an insert placed before its delete fails
    // the test.
    std::vector<CRUDType> events;
    bool did_convert;
    const char* trace;  // the trace line's message, or "" for none
  };
  // A trace text is given in exactly the rows where did_convert is true. A delete ignores a full
  // document that comes with it, and an insert with its document passes through unchanged, so
  // those rows expect silence.
  const Case cases[] = {
      {"delete", false, {CRUDType::Delete}, false, ""},
      {"delete", true, {CRUDType::Delete}, false, ""},
      {"insert",
       false,
       {CRUDType::Delete},
       true,
       "Converting insert event to a delete event because there is no full document."},
      {"insert", true, {CRUDType::Insert}, false, ""},
      {"update",
       false,
       {CRUDType::Delete},
       true,
       "Converting update event to a delete event because there is no full document."},
      {"update",
       true,
       {CRUDType::Delete, CRUDType::Insert},
       true,
       "Converting update event to a delete and an insert event using the full document."},
      {"replace",
       false,
       {CRUDType::Delete},
       true,
       "Converting replace event to a delete event because there is no full document."},
      {"replace",
       true,
       {CRUDType::Delete, CRUDType::Insert},
       true,
       "Converting replace event to a delete and an insert event using the full document."},
  };
  auto lines = std::make_shared<Lines>();
  // The level must be trace: the conversion's messages are trace lines, and a logger set to a
  // higher level would drop what the checks below look for.
  const shared::logger::Logger logger = shared::logger::NewLogger(lines, eventlog::TraceLevel);
  for (const PatternCase& p : patterns) {
    auto want_hash = hashcomp::HashDocument(p.pattern, id_first.Raw().Core());
    ASSERT_TRUE(want_hash) << want_hash.error().Message();
    // The document key bytes as the server sends them are the key the hasher builds: the old
    // version's delete and the new version's insert are filed under one key.
    ASSERT_EQ(want_hash->key.Bytes().size(), p.doc_key.bytes().size());
    EXPECT_TRUE(std::equal(want_hash->key.Bytes().begin(), want_hash->key.Bytes().end(),
                           p.doc_key.bytes().begin()));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(p.name) + " " + c.op + (c.full_doc ? " with" : " without") +
                   " full document");
      // The UUID meets the precondition of the conversion, and the documentKey is given in all
      // rows because a delete takes its key from there, also when an insert is turned into one.
      Doc d = EventHead(c.op).UUID("collectionUUID", 0x11).Sub("documentKey", p.doc_key);
      if (c.full_doc) d.Sub("fullDocument", full);
      ParsedEvent ev = MustParse(d);
      // Parse leaves ResumeToken empty, so the test sets it as the reader would. The check on the
      // bundle then has a real token to find.
      ev.ResumeToken = quarrogo::resumetoken::ResumeToken(fortest::Token(6).Raw());
      auto got = ev.ToCRUDBundleWithPotentialConversion(logger, p.pattern);
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->didConvert, c.did_convert);
      EXPECT_TRUE(got->bundle.ResumeToken.Equals(ev.ResumeToken));
      // Stops here on a wrong count, since the loop below indexes the bundle by the length of the
      // expected list.
      ASSERT_EQ(got->bundle.Events.size(), c.events.size());
      for (size_t i = 0; i < c.events.size(); ++i) {
        const CRUDEvent& e = AsCRUD(got->bundle.Events[i]);
        EXPECT_EQ(e.Type, c.events[i]) << i;
        // One expected key serves both kinds of event, although the delete copies the documentKey
        // bytes and the insert has its key built from the document.
        EXPECT_EQ(e.Key, want_hash->key) << i;
        // A delete has no document to hash and carries a sum of zero; only the insert has the sum
        // of the document.
        EXPECT_EQ(e.Hash, e.Type == CRUDType::Insert ? want_hash->sum : hashcomp::Sum(0)) << i;
        EXPECT_EQ(e.CollUUID, *ev.CollUUID);
        EXPECT_EQ(e.Ns, ev.Ns);
        EXPECT_EQ(e.OpTime, ev.ClusterTime);
        // Only the delete of an update or a replace names the document by a key that may not be
        // the one it was filed under.
        const bool changed =
            std::string_view(c.op) == "update" || std::string_view(c.op) == "replace";
        // An insert turned into a delete expects false here although didConvert is true: the two
        // flags answer different questions.
        EXPECT_EQ(e.MayFollowKeyChange, changed && e.Type == CRUDType::Delete) << i;
      }
      // Taken for silent rows as well, both to prove the silence and to start the next row with an
      // empty list.
      std::vector<nlohmann::ordered_json> logged = lines->Take();
      if (*c.trace == '\0') {
        EXPECT_TRUE(logged.empty());
      } else {
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0]["level"], "trace");
        EXPECT_EQ(logged[0]["message"], c.trace);
        EXPECT_EQ(logged[0]["event"]["operationType"], c.op);
        // The log form of the time {5, 1} is "{5 1}"; error texts and String() write the same time
        // as "{T:5 I:1}".
        EXPECT_EQ(logged[0]["event"]["clusterTime"], "{5 1}");
      }
    }
  }
  shared::logger::SetCanLogUserDataForTest(false);
}

TEST(ToCRUDBundleWithPotentialConversion, RefusesWhatItCannotTurnIntoDocumentEvents) {
  // With user data off, ids and tokens show as "<redacted>", which makes the expected messages
  // fixed texts.
  shared::logger::SetCanLogUserDataForTest(false);
  const shared::logger::Logger logger;
  const std::string where =
      " (operationType: %s, clusterTime: {T:5 I:1}, resume token: <redacted>)";
  // Fills the operation type into the shared suffix by replacing the two characters "%s".
  // context("delete") gives " (operationType: delete, clusterTime: {T:5 I:1}, resume token:
  // <redacted>)".
  auto context = [&](const std::string& op) {
    std::string s = where;
    s.replace(s.find("%s"), 2, op);
    return s;
  };
  struct Case {
    const char* name;
    Doc event;
    std::string message;  // a prefix
  };
  // A documentKey can fail in two ways with different messages: absent altogether, or present
  // without an _id. In the last case the documentKey has its _id and the full document doesn't, so
  // the error comes from hashing, and the whole conversion fails instead of giving the delete
  // alone.
  const Case cases[] = {
      {"not a CRUD type", EventHead("drop"), "unknown CRUD event type drop"},
      {"delete without documentKey", EventHead("delete"),
       "CRUD event has no documentKey" + context("delete")},
      {"update without documentKey or document", EventHead("update"),
       "CRUD event has no documentKey" + context("update")},
      {"documentKey without _id", EventHead("delete").Sub("documentKey", Doc().I32("a", 1)),
       "failed to look up _id in parsed event" + context("delete") + ": "},
      {"update whose document has no _id",
       EventHead("update")
           .Sub("documentKey", Doc().I32("_id", 7))
           .Sub("fullDocument", Doc().I32("a", 1)),
       "failed to hash inserted document for id <redacted>: failed to get document _id: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = MustParse(c.event).ToCRUDBundleWithPotentialConversion(logger, Pattern());
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), StartsWith(c.message));
  }

  // With user data allowed, the id and the token are named.
  shared::logger::SetCanLogUserDataForTest(true);
  // The id in this message is that of the documentKey, as the document has none. It is printed as
  // extended JSON, where the 32-bit integer 7 becomes {"$numberInt":"7"}.
  auto got = MustParse(EventHead("insert")
                           .Sub("documentKey", Doc().I32("_id", 7))
                           .Sub("fullDocument", Doc().I32("a", 1)))
                 .ToCRUDBundleWithPotentialConversion(logger, Pattern());
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(),
              StartsWith(R"(failed to hash inserted document for id {"$numberInt":"7"}: )"));
  // ResumeToken is not set on this event, so the token named in the error comes from the event's
  // own _id. That lets an error be traced even before the reader has filled the field.
  auto no_key = MustParse(EventHead("delete")).ToCRUDBundleWithPotentialConversion(logger, {});
  ASSERT_FALSE(no_key);
  EXPECT_THAT(no_key.error().Message(), HasSubstr("resume token: `8200000005000000012B"));
  shared::logger::SetCanLogUserDataForTest(false);
}

// --- DDL events ---------------------------------------------------------------------------------

TEST(ToDDLEvent, BuildsEachTypeOfTheTable) {
  // Used both as the description's shardKey and as the expected pattern, so the comparison at the
  // end is between the same bytes before and after decoding.
  const Doc hashed_key = Doc().Str("a", "hashed");
  struct Case {
    const char* op;
    Doc desc;  // operationDescription; an empty Doc() stands for none
    bool with_desc;
    std::optional<DDLType> type;  // nullopt: no event
    // No value means that the event carries no index information at all, which is checked
    // separately from the list itself.
    std::optional<IndexOps> indexes;
    std::optional<Doc> shard_key;
  };
  // Index changes of a modify come in three shapes: an array under indexes, an array nested in an
  // indexes document, and a single index document. All end up as the same list of IndexOps, and a
  // 64-bit expireAfterSeconds of 5 becomes a plain 5. A modify about something else still gives an
  // event, but without Indexes. Unneeded description keys are skipped, even when their type is
  // odd, like the string in unique.
  const Case cases[] = {
      {"create", Doc(), false, DDLType::CollectionCreated, {}, {}},
      {"drop", Doc(), false, DDLType::CollectionDropped, {}, {}},
      {"modify",
       Doc().Arr("indexes", {Doc().Str("name", "a_1").I32("expireAfterSeconds", 60),
                             Doc().Str("name", "b_1")}),
       true,
       DDLType::CollectionModified,
       IndexOps{IndexOp("a_1", 60), IndexOp("b_1", std::nullopt)},
       {}},
      {"modify",
       Doc().Sub("indexes", Doc().Arr("indexes", {Doc().Str("name", "r_1")})),
       true,
       DDLType::CollectionModified,
       IndexOps{IndexOp("r_1", std::nullopt)},
       {}},
      {"modify",
       Doc().Sub("index", Doc().Str("name", "x_1").I64("expireAfterSeconds", 5)),
       true,
       DDLType::CollectionModified,
       IndexOps{IndexOp("x_1", 5)},
       {}},
      {"modify", Doc().Str("validationLevel", "off"), true, DDLType::CollectionModified, {}, {}},
      {"dropDatabase", Doc(), false, std::nullopt, {}, {}},
      {"dropIndexes", Doc().Arr("indexes", {Doc().Str("name", "a_1")}), true, std::nullopt, {}, {}},
      {"createIndexes",
       Doc().Arr("indexes", {Doc().Str("name", "c_1").Str("extra", "ignored")}),
       true,
       DDLType::IndexCreated,
       IndexOps{IndexOp("c_1", std::nullopt)},
       {}},
      {"refineCollectionShardKey", Doc(), false, DDLType::RefineCollectionShardKey, {}, {}},
      {"reshardCollection", Doc(), false, DDLType::ReshardCollection, {}, {}},
      {"shardCollection",
       Doc().Sub("shardKey", hashed_key).Str("unique", "no"),
       true,
       DDLType::ShardCollection,
       {},
       hashed_key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    Doc d = EventHead(c.op).UUID("collectionUUID", 0x22);
    if (c.with_desc) d.Sub("operationDescription", c.desc);
    const ParsedEvent parsed = MustParse(d);
    auto got = parsed.ToDDLEvent();
    ASSERT_TRUE(got) << got.error().Message();
    // Two layers are checked: the Result must hold a value, and the optional inside it may still
    // be empty. dropDatabase and dropIndexes succeed with an empty one, and the loop must then
    // skip the double dereference below.
    ASSERT_EQ(got->has_value(), c.type.has_value());
    if (!c.type) continue;
    const DDLEvent& ev = **got;
    EXPECT_EQ(ev.Type, *c.type);
    EXPECT_EQ(ev.CollUUID, *parsed.CollUUID);
    EXPECT_FALSE(ev.IsNonstandardCollection());
    EXPECT_EQ(ev.Ns, parsed.Ns);
    EXPECT_FALSE(ev.ToNs);
    EXPECT_EQ(ev.OpTime, parsed.ClusterTime);
    // Compares addresses, not contents: the DDL event's description must be the view the parsed
    // event holds, not a copy.
    EXPECT_EQ(ev.OpDesc.bytes().data(), parsed.OpDesc.bytes().data());
    ASSERT_EQ(ev.Indexes.has_value(), c.indexes.has_value());
    if (c.indexes) {
      EXPECT_EQ(ev.Indexes->Ops, *c.indexes);
    }
    ASSERT_EQ(ev.ShardKey.has_value(), c.shard_key.has_value());
    if (c.shard_key) {
      const auto want = c.shard_key->bytes();
      // The form with four iterators also compares the lengths, so no size check is needed
      // beforehand.
      EXPECT_TRUE(std::equal(want.begin(), want.end(), ev.ShardKey->Raw().begin(),
                             ev.ShardKey->Raw().end()));
    }
  }
}

TEST(ToDDLEvent, RefusesCRUDAndUnknownTypesAndMalformedDescriptions) {
  shared::logger::SetCanLogUserDataForTest(false);
  const std::string where =
      " (operationType: %s, clusterTime: {T:5 I:1}, resume token: <redacted>)";
  auto context = [&](const std::string& op) {
    std::string s = where;
    s.replace(s.find("%s"), 2, op);
    return s;
  };
  struct Case {
    const char* name;
    Doc event;
    std::string message;  // a prefix
  };
  // A shardCollection fails differently for a missing shardKey (the lookup) and for one that is no
  // document (building the pattern). The overflow case uses 1 << 40 = 1099511627776, far above the
  // int32 maximum of 2147483647, and must be refused rather than cut to 32 bits.
  const Case cases[] = {
      {"CRUD", EventHead("insert"),
       "tried to create a DDLEvent from non-DDL event: {_id: <redacted>, operationType: insert, "},
      {"unknown", EventHead("fooBar"), "got unknown DDL type in event: fooBar"},
      {"rename without to", EventHead("rename"),
       "rename event has no target namespace (to)" + context("rename")},
      {"shardCollection without shardKey",
       EventHead("shardCollection").Sub("operationDescription", Doc()),
       "failed to look up shardKey from shardCollection event: "},
      {"shardCollection whose shardKey is no document",
       EventHead("shardCollection").Sub("operationDescription", Doc().Str("shardKey", "a")),
       "could not create shard key Pattern from shardCollection event: shardKey is a BSON string, "
       "not a document"},
      {"modify with a malformed index",
       EventHead("modify").Sub("operationDescription", Doc().Sub("index", Doc().I32("name", 1))),
       "failed to decode modify event: error decoding key name: cannot decode BSON 32-bit integer "
       "into a string"},
      {"modify whose expireAfterSeconds overflows",
       EventHead("modify").Sub("operationDescription",
                               Doc().Sub("index", Doc().I64("expireAfterSeconds", 1LL << 40))),
       "failed to decode modify event: error decoding key expireAfterSeconds: 1099511627776 "
       "overflows int32"},
      {"createIndexes whose indexes is no array",
       EventHead("createIndexes").Sub("operationDescription", Doc().Str("indexes", "x")),
       "failed to decode createIndexes event: error decoding key indexes: cannot decode BSON "
       "string into an array of indexes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = MustParse(c.event).ToDDLEvent();
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), StartsWith(c.message));
  }
}

// Unlike a CRUD conversion, which requires a collection UUID, a DDL event accepts its absence:
// CollUUID stays empty, and that is what marks the collection as nonstandard.
TEST(ToDDLEvent, AnEventWithoutUUIDIsAboutANonstandardCollection) {
  auto got = MustParse(EventHead("create")).ToDDLEvent();
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE((*got)->CollUUID.IsEmpty());
  EXPECT_TRUE((*got)->IsNonstandardCollection());
}

TEST(GetDropTargetFromRename, GivesTheDropOfTheReplacedCollection) {
  const Doc to = Doc().Str("db", "db").Str("coll", "d");
  // Takes the rename through Parse and ToDDLEvent as a real one would go, instead of filling a
  // DDLEvent by hand, so OpDesc holds what the decoder delivers.
  auto rename_of = [&](const Doc& desc) {
    auto ev = MustParse(EventHead("rename")
                            .UUID("collectionUUID", 0x33)
                            .Sub("to", to)
                            .Sub("operationDescription", desc))
                  .ToDDLEvent();
    EXPECT_TRUE(ev && *ev);
    return ev && *ev ? **ev : DDLEvent();
  };

  // A description without dropTarget means that nothing was replaced: success with an empty
  // optional, not an error.
  const DDLEvent plain = rename_of(Doc().Sub("to", to));
  EXPECT_EQ(plain.Type, DDLType::CollectionRenamed);
  ASSERT_TRUE(plain.ToNs);
  EXPECT_EQ(*plain.ToNs, (shared::ns::Namespace{"db", "d"}));
  auto none = GetDropTargetFromRename(plain);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(*none);

  const DDLEvent replacing = rename_of(Doc().Sub("to", to).UUID("dropTarget", 0x44));
  auto drop = GetDropTargetFromRename(replacing);
  ASSERT_TRUE(drop) << drop.error().Message();
  ASSERT_TRUE(*drop);
  EXPECT_EQ((*drop)->Type, DDLType::CollectionDropped);
  // The UUID must be the dropTarget (0x44), not that of the renamed collection (0x33). The
  // namespace is the rename's target db.d, because that is the name the replaced collection had.
  EXPECT_EQ((*drop)->CollUUID.String(), "44444444-4444-4444-4444-444444444444");
  EXPECT_EQ((*drop)->Ns, (shared::ns::Namespace{"db", "d"}));
  EXPECT_EQ((*drop)->OpTime, replacing.OpTime);
  EXPECT_FALSE((*drop)->ToNs);
  // The synthetic drop takes over neither the description nor the target namespace of the rename,
  // so it can't be mistaken for one.
  EXPECT_TRUE((*drop)->OpDesc.empty());
  EXPECT_FALSE((*drop)->Indexes);
  EXPECT_FALSE((*drop)->ShardKey);

  // ToDDLEvent accepts this rename, as rename_of expects; the malformed dropTarget comes to light
  // only when the drop is asked for.
  auto bad = GetDropTargetFromRename(rename_of(Doc().Str("dropTarget", "x")));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(),
              StartsWith("failed to decode rename operationDescription: error decoding key "
                         "dropTarget: "));

  DDLEvent not_rename;
  not_rename.Type = DDLType::CollectionDropped;
  // A wrong type breaks the function's precondition and therefore panics instead of returning an
  // error. The cast to void discards the nodiscard result.
  EXPECT_THAT(base::PanicMessageForTest([&] { (void)GetDropTargetFromRename(not_rename); }),
              ::testing::Optional(std::string("must be called with a rename event")));
}

}  // namespace parsed_event_test
}  // namespace verifier::csevents
