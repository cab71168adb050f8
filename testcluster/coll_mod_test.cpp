// collMod: index properties (with the unique conversion), validation settings, pre- and
// post-images, view definitions and capped limits, each reported as a modify change.

#include <gtest/gtest.h>

#include "testcluster/core/values_for_test.h"
#include "testcluster/log_for_test.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"

namespace testcluster {
namespace coll_mod_test {

// Sends collMod to a server started afresh for each test and checks what comes back. Three views
// of one change are compared: the command's reply, the modify event read from a change stream, and
// the state that listIndexes and listCollections report afterwards. Run carries the commands,
// refused ones included, and Code and WriteErrorCode pull the error number out of the replies.
// Within a test the steps build on each other, since the collections and indexes keep what earlier
// commands did.
Value True() { return Value::Bool(true); }
Value False() { return Value::Bool(false); }

class CollModTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so the tests can use client_ without
  // checking it. The server has to start first, because the client connects to the port it
  // reports.
  void SetUp() override {
    ServerOptions o;
    o.log = log_.log();
    // Change streams need a replica set, and the first test reads its modify events from one.
    o.repl_set = "rs";
    auto server = Server::Start(o);
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    auto client = RawClient::Connect(server_->port());
    ASSERT_TRUE(client) << client.error().Message();
    client_.emplace(std::move(*client));
  }

  // Fails the test when the exchange itself gives no document. A command the server refuses still
  // comes back as an ordinary reply with a code field, which is what lets the error tests go
  // through here.
  Document Run(Document cmd, std::string_view db = "db") {
    base::Result<Document> r = client_->Command(db, std::move(cmd));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Document();
  }

  // The index's listed spec, or {} when it is not listed.
  Document Spec(std::string_view coll, std::string_view name) {
    Document r = Run(D({{"listIndexes", S(coll)}}));
    for (const Value* spec : r.Get("cursor")->doc.Get("firstBatch")->Items()) {
      if (spec->doc.Get("name")->str == name) return spec->doc;
    }
    return {};
  }

  // Views are listed along with collections, so this serves for "v" as well as "c". The filter on
  // the name leaves at most one entry, and an unlisted name gives an empty document.
  Document Options(std::string_view coll) {
    Document r = Run(D({{"listCollections", I(1)}, {"filter", Obj({{"name", S(coll)}})}}));
    std::vector<const Value*> batch = r.Get("cursor")->doc.Get("firstBatch")->Items();
    return batch.empty() ? Document() : batch[0]->doc.Get("options")->doc;
  }

  // Members are destroyed in reverse order, so the client goes first, then the server, and last
  // the log the server was given. Keep this order.
  CapturedLog log_;
  std::unique_ptr<Server> server_;
  std::optional<RawClient> client_;
};

// Gives 0 when the reply has no code field, as when the command succeeded.
int64_t Code(const Document& r) {
  const Value* code = r.Get("code");
  return code != nullptr ? code->num : 0;
}

// A write refused for a duplicate key is reported inside writeErrors and not as a top-level code,
// so Code would miss it. This reads the first entry, and an absent or empty array gives 0.
int64_t WriteErrorCode(const Document& r) {
  const Value* errors = r.Get("writeErrors");
  if (errors == nullptr || errors->doc.empty()) return 0;
  return errors->doc.fields()[0].value.doc.Get("code")->num;
}

TEST_F(CollModTest, EachFormChangesTheCollectionAndIsReportedAsAModifyEvent) {
  Run(D({{"create", S("c")}}));
  Run(D({{"create", S("capped")}, {"capped", True()}, {"size", I(100000)}, {"max", I(10)}}));
  Run(D({{"create", S("v")}, {"viewOn", S("c")}, {"pipeline", Arr({})}}));
  Run(D({{"createIndexes", S("c")},
         {"indexes", Arr({Obj({{"key", Obj({{"a", I(1)}})}, {"name", S("a_1")}}),
                          Obj({{"key", Obj({{"t", I(1)}})},
                               {"name", S("t_1")},
                               {"expireAfterSeconds", I(60)}})})}}));
  // Opened after the setup commands, so their creates and index builds don't appear in the stream.
  // Aggregating on 1 watches the whole database, which covers "c", "v" and "capped" with one
  // cursor, and modify events are sent only with showExpandedEvents.
  Document watch =
      Run(D({{"aggregate", I(1)},
             {"pipeline", Arr({Obj({{"$changeStream", Obj({{"showExpandedEvents", True()}})}})})},
             {"cursor", Obj({})}}));
  int64_t cursor = watch.Get("cursor")->doc.Get("id")->num;
  // An id of 0 would mean the cursor is already closed, leaving nothing for the getMore calls
  // below.
  ASSERT_NE(cursor, 0) << ToDebugString(watch);

  struct Case {
    const char* name;
    std::string coll;
    Document mod;
    std::string reply;        // the reply's fields beside ok and the clock
    std::string description;  // the modify event's operationDescription
  };
  Value validator = Obj({{"a", Obj({{"$gte", I(0)}})}});
  // The order matters: the second case expects hidden_old true because the first one hid the
  // index. It also names the index by key pattern, yet its event is expected to give the name a_1.
  // The checks after the loop read the state that all the cases leave together.
  const Case cases[] = {
      {"hide an index by name", "c", D({{"index", Obj({{"name", S("a_1")}, {"hidden", True()}})}}),
       "{ hidden_old: false, hidden_new: true }", "{ index: { name: \"a_1\", hidden: true } }"},
      {"by key pattern", "c",
       D({{"index", Obj({{"keyPattern", Obj({{"a", I(1)}})}, {"hidden", False()}})}}),
       "{ hidden_old: true, hidden_new: false }", "{ index: { name: \"a_1\", hidden: false } }"},
      {"expiry", "c",
       D({{"index", Obj({{"name", S("t_1")}, {"expireAfterSeconds", I(2147483647)}})}}),
       "{ expireAfterSeconds_old: 60, expireAfterSeconds_new: 2147483647 }",
       "{ index: { name: \"t_1\", expireAfterSeconds: 2147483647 } }"},
      {"validation", "c",
       D({{"validator", validator},
          {"validationLevel", S("constraint")},
          {"validationAction", S("warn")}}),
       "{}",
       "{ validator: { a: { $gte: 0 } }, validationLevel: \"constraint\", validationAction: "
       "\"warn\" }"},
      {"images", "c", D({{"changeStreamPreAndPostImages", Obj({{"enabled", True()}})}}), "{}",
       "{ changeStreamPreAndPostImages: { enabled: true } }"},
      {"view", "v",
       D({{"viewOn", S("c")}, {"pipeline", Arr({Obj({{"$match", Obj({{"a", I(1)}})}})})}}), "{}",
       "{ viewOn: \"c\", pipeline: [ { $match: { a: 1 } } ] }"},
      {"capped limits", "capped", D({{"cappedSize", I(4096)}, {"cappedMax", I(2)}}), "{}",
       "{ cappedSize: 4096, cappedMax: 2 }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The command's name must be the first field, so collMod goes in before the case's own fields
    // are appended.
    Document cmd = D({{"collMod", S(c.coll)}});
    for (const Field& f : c.mod.fields()) cmd.Append(f.key, f.value);
    Document r = Run(std::move(cmd));
    ASSERT_EQ(r.Get("ok")->AsDouble(), 1) << ToDebugString(r);
    Document fields;
    for (const Field& f : r.fields()) {
      if (f.key != "ok" && f.key != "$clusterTime" && f.key != "operationTime") {
        fields.Append(f.key, f.value);
      }
    }
    EXPECT_EQ(ToDebugString(fields), c.reply);
    // Waits up to five seconds for the event of the collMod just sent. Exactly one is expected, so
    // a change reported twice or not at all stops the test before a later case can read the wrong
    // event.
    Document more = Run(D({{"getMore", Value::Int64(cursor)},
                           {"collection", S("$cmd.aggregate")},
                           {"maxTimeMS", I(5000)}}));
    std::vector<const Value*> events = more.Get("cursor")->doc.Get("nextBatch")->Items();
    ASSERT_EQ(events.size(), 1u) << ToDebugString(more);
    EXPECT_EQ(events[0]->doc.Get("operationType")->str, "modify");
    EXPECT_EQ(events[0]->doc.Get("ns")->doc.Get("coll")->str, c.coll);
    EXPECT_EQ(ToDebugString(*events[0]->doc.Get("operationDescription")), c.description);
  }
  // Unhiding removes the field from the listed spec; it isn't kept as false.
  EXPECT_EQ(Spec("c", "a_1").Get("hidden"), nullptr);
  EXPECT_EQ(Spec("c", "t_1").Get("expireAfterSeconds")->num, 2147483647);
  Document opts = Options("c");
  EXPECT_EQ(opts.Get("validationLevel")->str, "constraint");
  EXPECT_EQ(opts.Get("validationAction")->str, "warn");
  EXPECT_EQ(ToDebugString(*Options("v").Get("pipeline")), "[ { $match: { a: 1 } } ]");
  EXPECT_EQ(Options("capped").Get("max")->num, 2);
}

// Documents 1 and 2 share a: 1 while document 3 has a: 3, so the index starts with one duplicated
// key and one single key. The steps then prepare, fail to convert, remove the duplicate, convert
// and undo.
TEST_F(CollModTest, UniqueConversionNeedsPrepareUniqueAndNoDuplicates) {
  Run(D({{"insert", S("u")},
         {"documents", Arr({Obj({{"_id", I(1)}, {"a", I(1)}}), Obj({{"_id", I(2)}, {"a", I(1)}}),
                            Obj({{"_id", I(3)}, {"a", I(3)}})})}}));
  Run(D({{"createIndexes", S("u")},
         {"indexes", Arr({Obj({{"key", Obj({{"a", I(1)}})}, {"name", S("a_1")}})})}}));
  auto mod = [&](Value index) {
    return Run(D({{"collMod", S("u")}, {"index", std::move(index)}}));
  };
  // Without prepareUnique first the conversion is refused.
  EXPECT_EQ(Code(mod(Obj({{"name", S("a_1")}, {"unique", True()}}))), 72);
  Document r = mod(Obj({{"name", S("a_1")}, {"prepareUnique", True()}}));
  EXPECT_EQ(ToDebugString(*r.Get("prepareUnique_new")), "true") << ToDebugString(r);
  EXPECT_EQ(ToDebugString(*Spec("u", "a_1").Get("prepareUnique")), "true");
  // A prepared index refuses a new duplicate, though the old ones stay.
  r = Run(D({{"insert", S("u")}, {"documents", Arr({Obj({{"_id", I(4)}, {"a", I(3)}})})}}));
  EXPECT_EQ(WriteErrorCode(r), 11000) << ToDebugString(r);
  // Updates are held to the prepared index too: moving document 3 from a: 3 to a: 1 would add a
  // third holder of that key.
  r = Run(
      D({{"update", S("u")},
         {"updates",
          Arr({Obj({{"q", Obj({{"_id", I(3)}})}, {"u", Obj({{"$set", Obj({{"a", I(1)}})}})}})})}}));
  EXPECT_EQ(WriteErrorCode(r), 11000) << ToDebugString(r);
  // Duplicates keep it from being converted, and say which documents share a key.
  r = mod(Obj({{"name", S("a_1")}, {"unique", True()}}));
  EXPECT_EQ(Code(r), 359) << ToDebugString(r);
  // Document 3 isn't listed, since its key has one holder. Had the insert of document 4 or the
  // update got through, this list would differ.
  EXPECT_EQ(ToDebugString(*r.Get("violations")), "[ { ids: [ 1, 2 ] } ]");
  // The refused conversion leaves the index as it was.
  EXPECT_EQ(Spec("u", "a_1").Get("unique"), nullptr);
  // With document 2 gone, a: 1 is held by document 1 alone. The index is still prepared from
  // before, so the same conversion can now go through.
  Run(D({{"delete", S("u")},
         {"deletes", Arr({Obj({{"q", Obj({{"_id", I(2)}})}, {"limit", I(1)}})})}}));
  r = mod(Obj({{"name", S("a_1")}, {"unique", True()}}));
  EXPECT_EQ(ToDebugString(*r.Get("unique_new")), "true") << ToDebugString(r);
  EXPECT_EQ(ToDebugString(*Spec("u", "a_1").Get("unique")), "true");
  r = Run(D({{"insert", S("u")}, {"documents", Arr({Obj({{"_id", I(5)}, {"a", I(1)}})})}}));
  EXPECT_EQ(WriteErrorCode(r), 11000) << ToDebugString(r);
  // forceNonUnique undoes it.
  mod(Obj({{"name", S("a_1")}, {"forceNonUnique", True()}}));
  EXPECT_EQ(Spec("u", "a_1").Get("unique"), nullptr);
  // This is the document refused above, with the same _id. Its success shows both that the
  // constraint is gone and that the refused insert stored nothing.
  r = Run(D({{"insert", S("u")}, {"documents", Arr({Obj({{"_id", I(5)}, {"a", I(1)}})})}}));
  EXPECT_EQ(r.Get("n")->num, 1) << ToDebugString(r);
}

TEST_F(CollModTest, PreparingTheConstraintLevelWritesTheStrictDefaults) {
  Run(D({{"create", S("p")}, {"validationAction", S("warn")}}));
  Run(D({{"collMod", S("p")}, {"prepareConstraintValidationLevel", True()}}));
  // Neither command gave a validationLevel, yet "strict" is now written out, while the "warn" set
  // at creation survives. The whole document is compared as text, so the field order counts too.
  EXPECT_EQ(ToDebugString(Options("p")),
            "{ validationAction: \"warn\", prepareConstraintValidationLevel: true, "
            "validationLevel: \"strict\" }");
}

TEST_F(CollModTest, Errors) {
  Run(D({{"create", S("c")}}));
  Run(D({{"create", S("other")}}));
  Run(D({{"createIndexes", S("c")},
         {"indexes", Arr({Obj({{"key", Obj({{"a", I(1)}})}, {"name", S("a_1")}})})}}));
  Document listed = Run(D({{"listCollections", I(1)}, {"filter", Obj({{"name", S("other")}})}}));
  // A real uuid that belongs to another collection, so the case tests a mismatch and not a
  // malformed value.
  Value other_uuid =
      *listed.Get("cursor")->doc.Get("firstBatch")->Items()[0]->doc.Get("info")->doc.Get("uuid");
  struct Case {
    const char* name;
    Document cmd;
    int64_t code;
  };
  // The index a_1 exists without an expiry, so that case gets past the index lookup and fails with
  // 72, where the unknown name x gives 27.
  const Case cases[] = {
      {"missing collection", D({{"collMod", S("nope")}, {"validationLevel", S("strict")}}), 26},
      {"another collection's uuid", D({{"collMod", S("c")}, {"collectionUUID", other_uuid}}), 361},
      {"unknown index",
       D({{"collMod", S("c")}, {"index", Obj({{"name", S("x")}, {"hidden", True()}})}}), 27},
      {"unknown level", D({{"collMod", S("c")}, {"validationLevel", S("loose")}}), 2},
      {"capped limits of an uncapped collection", D({{"collMod", S("c")}, {"cappedSize", I(10)}}),
       72},
      {"a view's definition on a collection", D({{"collMod", S("c")}, {"viewOn", S("x")}}), 72},
      {"unique false",
       D({{"collMod", S("c")}, {"index", Obj({{"name", S("a_1")}, {"unique", False()}})}}), 2},
      {"expiry of an index without one",
       D({{"collMod", S("c")}, {"index", Obj({{"name", S("a_1")}, {"expireAfterSeconds", I(5)}})}}),
       72},
      {"not built", D({{"collMod", S("c")}, {"dryRun", True()}}), 238},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The streamed message is evaluated only on failure, and then sends the command a second time
    // to show its reply. Run takes its document by value, so the case's copy stays intact.
    EXPECT_EQ(Code(Run(c.cmd)), c.code) << ToDebugString(Run(c.cmd));
  }
}

}  // namespace coll_mod_test
}  // namespace testcluster
