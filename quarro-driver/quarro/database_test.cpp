// The database handle against the test cluster: the command runners (the body sent, server and
// write errors, cursors), Drop, the collection names and the client's Ping.

#include "quarro-driver/quarro/database.h"

#include <gtest/gtest.h>

#include "base/reflect/value.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/quarro/client_for_test.h"
#include "quarro-driver/quarro/errors.h"

namespace quarro {
namespace database_test {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::Doc;
namespace bc = bsoncore;

// Fixture shared by the tests below: it builds commands as raw BSON and reads back what the
// command monitor recorded. Inside it the name Database means the fixture itself, so tests spell
// out quarro::Database for the handle.
class Database : public testing::ClientFixture {
 protected:
  static Bytes Ping() {
    return Doc([](Bytes& b) { bc::AppendInt32Element(b, "ping", 1); });
  }
  // Builds an insert into "c" with one document per id. Array elements are keyed by their decimal
  // position, so {1, 2} becomes documents: {"0": {_id: 1}, "1": {_id: 2}}. Each Start returns an
  // index that the matching End needs, and the inner document must be ended before the array
  // around it.
  static Bytes InsertIDs(std::vector<int32_t> ids) {
    return Doc([&](Bytes& b) {
      bc::AppendStringElement(b, "insert", "c");
      const int32_t arr = bc::AppendArrayElementStart(b, "documents");
      for (size_t i = 0; i < ids.size(); ++i) {
        const int32_t d = bc::AppendDocumentElementStart(b, std::to_string(i));
        bc::AppendInt32Element(b, "_id", ids[i]);
        EXPECT_FALSE(bc::AppendDocumentEnd(b, d));
      }
      EXPECT_FALSE(bc::AppendArrayEnd(b, arr));
    });
  }
  // With batch_size below the number of stored documents, the server has to keep a cursor open for
  // the rest.
  static Bytes FindAll(int32_t batch_size) {
    return Doc([&](Bytes& b) {
      bc::AppendStringElement(b, "find", "c");
      bc::AppendInt32Element(b, "batchSize", batch_size);
    });
  }
  // Gives "" when the command carries no read preference mode and "?" when the mode is not a
  // string, so the two failures look different in a test's output.
  static std::string ReadPrefMode(const testing::Sent& s) {
    auto v = bc::Document(s.command).LookupErr("$readPreference", "mode");
    return v ? v->StringValueOK().value_or("?") : "";
  }
  // True when the command went to member i.
  bool SentTo(const testing::Sent& s, size_t i) {
    // rfind with start position 0 can match only at the front, so this asks whether the
    // connection's name begins with the member's address.
    return s.connection.rfind(cluster_->MemberAddresses()[i], 0) == 0;
  }
  // A command built inline, as in V(Ping()), is a temporary that lives until the end of the full
  // expression, which covers the call it is passed to.
  static auto V(const Bytes& b) { return base::reflect::Value::OfConst(b); }
};

// Without an option the runner reads from the primary, whatever the database's read preference;
// an option's read preference selects and is sent. Every command carries $db and a session.
TEST_F(Database, RunCommandReadPreferenceAndBody) {
  // Two members are needed so that the choice of server shows: the cases expect primary reads at
  // member 0 and secondary reads at member 1.
  Start("rs", 2);
  const auto secondary = *readpref::New(readpref::SecondaryMode);
  auto db_secondary = options::Database().SetReadPreference(secondary);
  auto opt_secondary = options::RunCmd().SetReadPreference(secondary);
  struct Case {
    const char* name;
    bool db_secondary;
    bool opt_secondary;
    // The member index goes to SentTo. An empty mode means the sent read preference is not checked
    // for that case, not that it must be absent.
    size_t member;
    std::string mode;
  };
  const Case cases[] = {
      {"no options: primary", false, false, 0, ""},
      {"database secondary, no option: primary", true, false, 0, ""},
      {"option secondary", false, true, 1, "secondary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous case's ping, so that exactly one is expected below and sent[0] belongs to
    // this case.
    recorder_.Clear();
    // Both arms name the Builders type because a bare braced list cannot stand in a conditional
    // expression. The builders are passed by address, so they are declared outside the loop.
    quarro::Database db =
        client_->Database("app", c.db_secondary ? quarro::Database::Builders{&db_secondary}
                                                : quarro::Database::Builders{});
    SingleResult res =
        db.RunCommand(base::Context(), V(Ping()),
                      c.opt_secondary ? quarro::Database::RunCmdBuilders{&opt_secondary}
                                      : quarro::Database::RunCmdBuilders{});
    ASSERT_FALSE(res.Err()) << res.Err().Message();
    EXPECT_TRUE(res.Acknowledged);
    auto sent = recorder_.Named("ping");
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("app", sent[0].db);
    EXPECT_EQ("app", bc::Document(sent[0].command).Lookup("$db").StringValueOK().value_or(""));
    // No session was passed in, so an lsid here comes from an implicit session.
    EXPECT_TRUE(bc::Document(sent[0].command).LookupErr("lsid"));
    EXPECT_TRUE(SentTo(sent[0], c.member)) << sent[0].connection;
    if (!c.mode.empty()) {
      EXPECT_EQ(c.mode, ReadPrefMode(sent[0]));
    }
  }
  // The implicit sessions of all three runs must have been given back by now.
  EXPECT_EQ(0, client_->NumberSessionsInProgress());
}

// Insert, a duplicate insert (a WriteException with the server's reply), and a find whose reply
// is the whole document.
TEST_F(Database, RunCommandWritesAndReads) {
  Start("");
  quarro::Database db = client_->Database("app");
  SingleResult ok = db.RunCommand(base::Context(), V(InsertIDs({1, 2})));
  ASSERT_FALSE(ok.Err()) << ok.Err().Message();
  auto [reply, err] = ok.Raw();
  ASSERT_FALSE(err);
  EXPECT_EQ(2, bc::Document(reply).Lookup("n").Int32());

  // _id 1 is already stored by the first insert, so the unique _id index rejects this one document
  // and exactly one write error is expected.
  SingleResult dup = db.RunCommand(base::Context(), V(InsertIDs({1})));
  base::Error dup_err = dup.Err();
  const auto* we = base::As<WriteException>(dup_err);
  ASSERT_NE(nullptr, we) << dup_err.Message();
  ASSERT_EQ(1u, we->write_errors.errors.size());
  // Raw() hands back the error and the reply together, so a caller can still read writeErrors from
  // a failed command.
  auto [dup_reply, dup_raw_err] = dup.Raw();
  EXPECT_TRUE(dup_raw_err);
  EXPECT_TRUE(bc::Document(dup_reply).LookupErr("writeErrors"));

  // The rejected duplicate added nothing, so two documents remain. A batch size of 10 is more than
  // enough to put both in firstBatch without a getMore.
  SingleResult found = db.RunCommand(base::Context(), V(FindAll(10)));
  ASSERT_FALSE(found.Err());
  auto [found_reply, found_err] = found.Raw();
  ASSERT_FALSE(found_err);
  auto batch = bc::Document(found_reply).Lookup("cursor", "firstBatch").Array().Values();
  ASSERT_TRUE(batch);
  EXPECT_EQ(2u, batch->size());
}

// A server failure passes through wrapErrors (a CommandError) and keeps the reply beside it.
TEST_F(Database, RunCommandServerErrorKeepsTheReply) {
  Start("");
  // Arms the fail point for a single ping. Had the driver sent the ping again, the second attempt
  // would have succeeded and the checks below would find no error.
  Admin(testing::tc::D(
      {{"configureFailPoint", testing::tc::S("failCommand")},
       {"mode", testing::tc::Obj({{"times", testing::tc::I(1)}})},
       {"data", testing::tc::Obj({{"failCommands", testing::tc::Arr({testing::tc::S("ping")})},
                                  {"errorCode", testing::tc::I(11600)}})}}));
  SingleResult res = client_->Database("app").RunCommand(base::Context(), V(Ping()));
  base::Error err = res.Err();
  const auto* ce = base::As<CommandError>(err);
  // The message is chosen with a test on err first, so a missing error prints "no error" instead
  // of being asked for its text.
  ASSERT_NE(nullptr, ce) << (err ? err.Message() : "no error");
  EXPECT_EQ(11600, ce->code);
  auto [reply, raw_err] = res.Raw();
  EXPECT_TRUE(raw_err);
  EXPECT_EQ(11600, bc::Document(reply).Lookup("code").Int32());
}

// Refusals before anything is sent: a map of two keys, and a secondary read preference inside a
// transaction (primary runs in it).
TEST_F(Database, RunCommandRefusesBeforeSending) {
  Start("rs", 2);
  quarro::Database db = client_->Database("app");
  // The first key of a command names it, and a map with several keys gives no dependable order.
  // The values do not matter here, since the expected refusal is about the number of keys.
  bson::M two;
  two["ping"] = bson::Value();
  two["x"] = bson::Value();
  // Cleared once for the whole test: the empty checks and the final count of one insert all rely
  // on nothing else being recorded from here on.
  recorder_.Clear();
  base::Error err = db.RunCommand(base::Context(), base::reflect::Value::OfConst(two)).Err();
  const auto* m = base::As<ErrMapForOrderedArgument>(err);
  ASSERT_NE(nullptr, m) << (err ? err.Message() : "no error");
  EXPECT_EQ("multi-key map passed in for ordered parameter cmd", err.Message());
  EXPECT_TRUE(recorder_.Named("ping").empty());

  auto s = client_->StartSession();
  ASSERT_TRUE(s);
  ASSERT_FALSE((*s)->StartTransaction());
  // The context carries the session, which is how both inserts below join the transaction.
  const base::Context ctx = NewSessionContext(base::Context(), *s);
  auto secondary = options::RunCmd().SetReadPreference(*readpref::New(readpref::SecondaryMode));
  // The same insert is tried twice. With a secondary read preference it must fail before reaching
  // the monitor; without the option it must go out. That shows the option is the cause and that
  // the refusal leaves the transaction usable.
  err = db.RunCommand(ctx, V(InsertIDs({7})), {&secondary}).Err();
  ASSERT_TRUE(err);
  EXPECT_EQ("read preference in a transaction must be primary", err.Message());
  EXPECT_TRUE(recorder_.Named("insert").empty());
  SingleResult in_txn = db.RunCommand(ctx, V(InsertIDs({7})));
  EXPECT_FALSE(in_txn.Err()) << in_txn.Err().Message();
  auto sent = recorder_.Named("insert");
  ASSERT_EQ(1u, sent.size());
  // The transaction number in the sent command proves that it ran inside the transaction and not
  // beside it.
  EXPECT_TRUE(bc::Document(sent[0].command).LookupErr("txnNumber"));
  // The abort needs the session still open, so it comes before EndSession.
  EXPECT_FALSE((*s)->AbortTransaction(ctx));
  (*s)->EndSession(base::Context());
}

// A find of 5 documents in batches of 2 is walked through getMore; the implicit session ends with
// the cursor. A reply without a cursor is refused and its session ended.
TEST_F(Database, RunCommandCursor) {
  Start("");
  quarro::Database db = client_->Database("app");
  ASSERT_FALSE(db.RunCommand(base::Context(), V(InsertIDs({1, 2, 3, 4, 5}))).Err());
  recorder_.Clear();
  // The first reply brings ids 1 and 2; the single getMore then brings 3, 4 and 5.
  auto cur = db.RunCommandCursor(base::Context(), V(FindAll(2)));
  ASSERT_TRUE(cur) << cur.error().Message();
  std::vector<int32_t> ids;
  while ((*cur)->Next(base::Context())) {
    ids.push_back(bc::Document((*cur)->Current).Lookup("_id").Int32());
  }
  // Next() returns false at the end and on failure alike, so Err() has to be asked before the list
  // of ids can be taken as complete.
  EXPECT_FALSE((*cur)->Err());
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 4, 5}), ids);
  // The getMore asks for no batch size of its own: the rest comes in one batch.
  EXPECT_EQ(1u, recorder_.Named("getMore").size());
  // The cursor has not been closed and is still in scope, so the session must have ended when the
  // cursor ran out.
  EXPECT_EQ(0, client_->NumberSessionsInProgress());

  // The ping itself succeeds on the server; what fails is turning its reply into a cursor. No
  // cursor is returned that could end the session later, so the count must be back to zero at
  // once.
  auto none = db.RunCommandCursor(base::Context(), V(Ping()));
  ASSERT_FALSE(none);
  EXPECT_EQ("database response does not contain a cursor; try using RunCommand instead",
            none.error().Message());
  EXPECT_EQ(0, client_->NumberSessionsInProgress());
}

// Nothing is inserted first, so the database does not exist on the server. The command is still
// expected to go out once, which rules out success by skipping the request.
TEST_F(Database, DropOfAMissingDatabaseSucceeds) {
  Start("");
  EXPECT_FALSE(client_->Database("never_made").Drop(base::Context()));
  auto sent = recorder_.Named("dropDatabase");
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("never_made", sent[0].db);
}

// The caller asks for nameOnly false, yet the command must carry true, as only the names are
// returned.
TEST_F(Database, ListCollectionNamesForcesNameOnly) {
  Start("");
  quarro::Database db = client_->Database("app");
  // Inserting into "c" creates the collection, which gives the listing something to find.
  ASSERT_FALSE(db.RunCommand(base::Context(), V(InsertIDs({1}))).Err());
  auto not_only = options::ListCollections().SetNameOnly(false);
  // An empty filter matches every collection.
  const Bytes empty = Doc([](Bytes&) {});
  auto names = db.ListCollectionNames(base::Context(), V(empty), {&not_only});
  ASSERT_TRUE(names) << names.error().Message();
  EXPECT_EQ((std::vector<std::string>{"c"}), *names);
  auto sent = recorder_.Named("listCollections");
  ASSERT_EQ(1u, sent.size());
  EXPECT_TRUE(bc::Document(sent[0].command).Lookup("nameOnly").Boolean());
}

// A getMore failure in the middle of the listing is the result, not a partial list.
TEST_F(Database, ListCollectionNamesGetMoreFailure) {
  Start("");
  quarro::Database db = client_->Database("app");
  // Three collections, each created by its first insert, so that a listing with a batch size of 1
  // cannot fit in the first reply.
  for (const char* coll : {"a", "b", "c"}) {
    const Bytes ins = Doc([&](Bytes& b) {
      bc::AppendStringElement(b, "insert", coll);
      const int32_t arr = bc::AppendArrayElementStart(b, "documents");
      const int32_t d = bc::AppendDocumentElementStart(b, "0");
      bc::AppendInt32Element(b, "_id", 1);
      EXPECT_FALSE(bc::AppendDocumentEnd(b, d));
      EXPECT_FALSE(bc::AppendArrayEnd(b, arr));
    });
    ASSERT_FALSE(db.RunCommand(base::Context(), V(ins)).Err());
  }
  // Only getMore is made to fail, so the listCollections command succeeds and delivers a first
  // batch before the error arrives.
  Admin(testing::tc::D(
      {{"configureFailPoint", testing::tc::S("failCommand")},
       {"mode", testing::tc::Obj({{"times", testing::tc::I(1)}})},
       {"data", testing::tc::Obj({{"failCommands", testing::tc::Arr({testing::tc::S("getMore")})},
                                  {"errorCode", testing::tc::I(11600)}})}}));
  auto batch = options::ListCollections().SetBatchSize(1);
  const Bytes empty = Doc([](Bytes&) {});
  auto names = db.ListCollectionNames(base::Context(), V(empty), {&batch});
  // One name had already been received, but the caller gets the error alone.
  ASSERT_FALSE(names);
  const auto* ce = base::As<CommandError>(names.error());
  ASSERT_NE(nullptr, ce) << names.error().Message();
  EXPECT_EQ(11600, ce->code);
  // The fail point fires once, so a second getMore would have succeeded. A count of one shows the
  // failed one was not sent again.
  EXPECT_EQ(1u, recorder_.Named("getMore").size());
}

// A view: Type "view", no UUID, and an _id index holding only its namespace.
TEST_F(Database, ListCollectionSpecificationsWithAView) {
  Start("");
  quarro::Database db = client_->Database("app");
  ASSERT_FALSE(db.RunCommand(base::Context(), V(InsertIDs({1}))).Err());
  // The view needs a pipeline field; the array is started and ended at once, leaving it empty, so
  // the view shows "c" unchanged.
  const Bytes create_view = Doc([](Bytes& b) {
    bc::AppendStringElement(b, "create", "v");
    bc::AppendStringElement(b, "viewOn", "c");
    const int32_t arr = bc::AppendArrayElementStart(b, "pipeline");
    EXPECT_FALSE(bc::AppendArrayEnd(b, arr));
  });
  SingleResult made = db.RunCommand(base::Context(), V(create_view));
  ASSERT_FALSE(made.Err()) << made.Err().Message();
  const Bytes empty = Doc([](Bytes&) {});
  auto specs = db.ListCollectionSpecifications(base::Context(), V(empty));
  ASSERT_TRUE(specs) << specs.error().Message();
  ASSERT_EQ(2u, specs->size());
  // The branch goes by name, so the test does not depend on the order in which the server lists
  // the two entries.
  for (const CollectionSpecification& s : *specs) {
    SCOPED_TRACE(s.Name);
    if (s.Name == "v") {
      EXPECT_EQ("view", s.Type);
      EXPECT_FALSE(s.UUID);
      // The namespace is filled in even though a view has no _id index, while the index's name and
      // keys stay empty.
      EXPECT_EQ("app.v", s.IDIndex.Namespace);
      EXPECT_EQ("", s.IDIndex.Name);
      EXPECT_TRUE(s.IDIndex.KeysDocument.empty());
      EXPECT_FALSE(s.Options.empty());
    } else {
      EXPECT_EQ("c", s.Name);
      EXPECT_EQ("collection", s.Type);
      EXPECT_TRUE(s.UUID);
      EXPECT_EQ("_id_", s.IDIndex.Name);
    }
  }
  EXPECT_EQ(0, client_->NumberSessionsInProgress());
}

// The internal "rawData" option reaches listCollections only on servers whose range includes
// wire version 27; a value that is not a bool is not sent.
TEST(DatabaseListCollections, RawDataFromTheInternalOptions) {
  struct Case {
    const char* name;
    int32_t max_wire;
    options::AnyValue raw_data;
    // Three outcomes are told apart: sent as true, sent as false, and nullopt for a command that
    // must not hold the field at all.
    std::optional<bool> sent;
  };
  const Case cases[] = {
      {"true on 27", 27, true, true},
      {"false on 27", 27, false, false},
      {"true on 21: left out", 21, true, std::nullopt},
      {"a text: ignored", 27, std::string("yes"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::tc::ClusterOptions o;
    // The wire version belongs to the cluster, so every case starts its own one-member cluster and
    // client instead of using the fixture.
    o.members.resize(1);
    o.members[0].max_wire_version = c.max_wire;
    auto cluster = testing::tc::Cluster::Start(std::move(o));
    ASSERT_TRUE(cluster) << cluster.error().Message();
    testing::Recorder recorder;
    auto co = options::Client();
    co->ApplyURI("quarrodb://" + (*cluster)->MemberAddresses()[0] + "/");
    co->SetMonitor(recorder.monitor());
    auto client = Client::Connect({co});
    ASSERT_TRUE(client) << client.error().Message();
    auto lc = options::ListCollections();
    // The internal option is written by a setter pushed straight onto the builder's list. It
    // captures c by reference, which outlives lc within the loop turn.
    lc.Opts.push_back([&c](options::ListCollectionsOptions& opts) -> base::Error {
      opts.Internal.Set("rawData", c.raw_data);
      return nullptr;
    });
    const Bytes empty = Doc([](Bytes&) {});
    auto cur = (*client)->Database("app").ListCollections(
        base::Context(), base::reflect::Value::OfConst(empty), {&lc});
    ASSERT_TRUE(cur) << cur.error().Message();
    (void)(*cur)->Close(base::Context());
    auto sent = recorder.Named("listCollections");
    ASSERT_EQ(1u, sent.size());
    auto got = bc::Document(sent[0].command).LookupErr("rawData");
    // Presence is compared first. The assertion stops the test on a mismatch, so got can be
    // dereferenced below whenever c.sent holds a value.
    ASSERT_EQ(c.sent.has_value(), got.has_value());
    if (c.sent) {
      EXPECT_EQ(*c.sent, got->Boolean());
    }
    (void)(*client)->Disconnect(base::Context());
  }
}

// Ping selects by the given read preference, else by the client's; an unreachable server fails.
TEST_F(Database, Ping) {
  // The read preference has to be in the options before Start, since the client is created from
  // them there.
  auto co = options::Client();
  co->SetReadPreference(*readpref::New(readpref::SecondaryPreferredMode));
  Start("rs", 2, co);
  EXPECT_FALSE(client_->Ping(base::Context()));
  auto sent = recorder_.Named("ping");
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("admin", sent[0].db);
  // Only the mode is checked, not the member that answered.
  EXPECT_EQ("secondaryPreferred", ReadPrefMode(sent[0]));
  recorder_.Clear();
  // The explicit primary must win over the client's secondaryPreferred, which is why the ping is
  // now expected at member 0.
  EXPECT_FALSE(client_->Ping(base::Context(), readpref::Primary()));
  sent = recorder_.Named("ping");
  ASSERT_EQ(1u, sent.size());
  EXPECT_TRUE(SentTo(sent[0], 0)) << sent[0].connection;

  auto uo = options::Client();
  uo->ApplyURI("quarrodb://127.0.0.1:1/");
  // Keeps the failing ping short: server selection gives up after 300 ms.
  uo->SetServerSelectionTimeout(300ms);
  auto unreachable = quarro::Client::Connect({uo});
  // Connect succeeds without a reachable server; the failure appears only when Ping has to select
  // one.
  ASSERT_TRUE(unreachable) << unreachable.error().Message();
  EXPECT_TRUE((*unreachable)->Ping(base::Context()));
  (void)(*unreachable)->Disconnect(base::Context());
}

// A command run as given is neither a read nor a write: the client's retryable reads leave it
// alone and only the adaptive retries after overload errors send it again. The collection
// listing is a read: one retry after a retryable error, and the same overload budget.
TEST_F(Database, RetryBudgetOfRunCommandBesideListCollections) {
  namespace tc = testing::tc;
  auto co = options::Client();
  // With two adaptive retries, an overloaded command is sent at most 1 + 2 = 3 times.
  co->SetMaxAdaptiveRetries(2);
  Start("rs", 1, co);
  quarro::Database db = client_->Database("app");
  struct Case {
    const char* name;
    tc::Document fail;
    size_t run_command;  // listCollections commands each road sends
    size_t listing;
  };
  // For the plain retryable error, RunCommand sends once and the listing 1 + 1 = 2 times. For the
  // overload error, marked by its two labels, both send 1 + 2 = 3 times.
  const Case cases[] = {
      {"retryable read error",
       tc::D({{"failCommands", tc::Arr({tc::S("listCollections")})}, {"errorCode", tc::I(91)}}), 1,
       2},
      {"overload",
       tc::D({{"failCommands", tc::Arr({tc::S("listCollections")})},
              {"errorCode", tc::I(189)},
              {"errorLabels", tc::Arr({tc::S("SystemOverloadedError"), tc::S("RetryableError")})}}),
       3, 3},
  };
  // The raw command has the same name as the one ListCollectionNames sends, so one fail point hits
  // both and their counts can be compared.
  const Bytes list = Doc([](Bytes& b) { bc::AppendInt32Element(b, "listCollections", 1); });
  const Bytes empty = Doc([](Bytes&) {});
  // The fail point stays on, so every attempt fails and the number of recorded commands is the
  // whole retry budget.
  auto fail_always = [&](const tc::Document& data) {
    Admin(tc::D({{"configureFailPoint", tc::S("failCommand")},
                 {"mode", tc::S("alwaysOn")},
                 {"data", tc::Value::Doc(data)}}));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fail_always(c.fail);
    recorder_.Clear();
    EXPECT_TRUE(db.RunCommand(base::Context(), V(list)).Err());
    EXPECT_EQ(c.run_command, recorder_.Named("listCollections").size());
    // Separates the listing's attempts from those of RunCommand just above.
    recorder_.Clear();
    auto names = db.ListCollectionNames(base::Context(), V(empty));
    ASSERT_FALSE(names);
    const auto* ce = base::As<CommandError>(names.error());
    ASSERT_NE(nullptr, ce) << names.error().Message();
    // Once the retries are used up, the caller must see the server's own error code.
    EXPECT_EQ(c.fail.Get("errorCode")->num, ce->code);
    EXPECT_EQ(c.listing, recorder_.Named("listCollections").size());
    // Switched off so that the failure does not outlast its case.
    Admin(tc::D({{"configureFailPoint", tc::S("failCommand")}, {"mode", tc::S("off")}}));
  }
}

}  // namespace database_test
}  // namespace quarro
