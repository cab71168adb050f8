// The session-ending, transaction-ending and catalog builders against the test cluster: what
// each one puts on the wire, and how the listDatabases reply is read.

#include "quarro-driver/driver/operation/end_transaction.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/driver/deployment.h"
#include "quarro-driver/driver/operation.h"
#include "quarro-driver/driver/operation/hello.h"
#include "quarro-driver/driver/operation/list_catalog.h"
#include "quarro-driver/driver/operation/live_for_test.h"
#include "quarro-driver/driver/topology/connection.h"
#include "quarro-driver/event/monitoring.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"

namespace quarro::operation {
namespace end_transaction_test {

namespace bc = quarro::bsoncore;
using Bytes = std::vector<uint8_t>;

// Encodes a document whose fields are written by body between the start and end calls. The check
// is EXPECT because gtest's ASSERT macros need a function that returns void.
Bytes Doc(const std::function<void(Bytes&)>& body) {
  Bytes b;
  const int32_t at = bc::AppendDocumentStart(b);
  body(b);
  EXPECT_FALSE(bc::AppendDocumentEnd(b, at));
  return b;
}

// The keys of a document, in order, up to (not including) the first engine field.
std::vector<std::string> OwnKeys(std::span<const uint8_t> doc) {
  std::vector<std::string> out;
  auto elems = bc::Document(doc).Elements();
  // Bytes that do not parse give an empty list, so the caller's comparison with its expected keys
  // fails instead of the helper crashing.
  if (!elems) return out;
  for (const auto& e : *elems) {
    std::string k = e.Key();
    // Stops at the first match instead of skipping it, so {drop, $db, x} yields only {drop}. A
    // builder field written after the engine's fields would therefore show up as missing.
    if (k == "$db" || k == "lsid" || k == "$clusterTime" || k == "txnNumber" || k == "autocommit" ||
        k == "writeConcern" || k == "$readPreference") {
      break;
    }
    out.push_back(std::move(k));
  }
  return out;
}

// Starts a separate server for each test and records the commands started under monitor_. Members
// are destroyed in reverse order, so the deployment and the connections go before the server they
// talk to.
class BuildersLive : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testcluster::Server::Start({});
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    auto admin = testcluster::RawClient::Connect(server_->port());
    ASSERT_TRUE(admin);
    // The raw client creates "db.c" outside the monitor, so this command is not in sent_. The
    // listing tests rely on both names being present.
    auto r = admin->Command("db", testcluster::D({{"create", testcluster::S("c")}}));
    ASSERT_TRUE(r) << r.error().Message();

    deployment_ = testing_support::DialForTest(*server_, conns_);
    ASSERT_TRUE(deployment_);
    monitor_ = std::make_shared<event::CommandMonitor>();
    // Stores each command body for later inspection. Only operations that were given monitor_ are
    // recorded, and the callback writes through this, so it must not outlive the fixture.
    monitor_->Started = [this](const base::Context&, const event::CommandStartedEvent& e) {
      sent_.push_back(e.Command);
    };
  }
  // Runs even when an assertion in SetUp failed; conns_ is then empty or holds just what was
  // dialled, and the loop copes with both.
  void TearDown() override {
    for (const auto& conn : conns_) (void)conn->close();
  }

  std::unique_ptr<testcluster::Server> server_;
  std::vector<std::shared_ptr<topology::connection>> conns_;
  std::shared_ptr<driver::Deployment> deployment_;
  std::shared_ptr<event::CommandMonitor> monitor_;
  std::vector<Bytes> sent_;
};

TEST_F(BuildersLive, CommitAndAbortSendTheTokenOnlyWhenSet) {
  const Bytes token = Doc([](Bytes& b) { bc::AppendStringElement(b, "router", "r1"); });
  struct Case {
    const char* name;
    bool commit;
    Bytes token;
    std::vector<std::string> keys;
  };
  // Crosses both builders with an empty and a non-empty token. The empty one still goes through
  // RecoveryToken, which shows that setting an empty token equals not setting one.
  const Case cases[] = {
      {"commit, no token", true, {}, {"commitTransaction"}},
      {"commit, token", true, token, {"commitTransaction", "recoveryToken"}},
      {"abort, no token", false, {}, {"abortTransaction"}},
      {"abort, token", false, token, {"abortTransaction", "recoveryToken"}},
  };
  const base::Context ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous case's command, so that the count of one and the index 0 below refer to
    // this case.
    sent_.clear();
    // The server refuses the command outside a transaction; only the wire form matters here.
    if (c.commit) {
      CommitTransaction op;
      (void)op.Database("admin")
          .Deployment(deployment_)
          .CommandMonitor(monitor_)
          .RecoveryToken(c.token)
          .Execute(ctx);
    } else {
      AbortTransaction op;
      (void)op.Database("admin")
          .Deployment(deployment_)
          .CommandMonitor(monitor_)
          .RecoveryToken(c.token)
          .Execute(ctx);
    }
    // Fatal on purpose: the next lines index sent_[0]. The command is recorded when it starts, so
    // the server's refusal does not keep it out of the list.
    ASSERT_EQ(1u, sent_.size());
    EXPECT_EQ(c.keys, OwnKeys(sent_[0]));
    bc::Document cmd(sent_[0]);
    EXPECT_EQ(1, cmd.Lookup(c.commit ? "commitTransaction" : "abortTransaction").Int32());
    if (!c.token.empty()) {
      EXPECT_EQ("r1", cmd.Lookup("recoveryToken", "router").StringValue());
    }
  }
}

// The messages carry the builder's name and not the command's. For the two transaction builders
// this also checks the string that each constructor hands to the shared base.
TEST_F(BuildersLive, BuildersWithoutDeploymentSendNothing) {
  const base::Context ctx;
  EXPECT_EQ(
      "the CommitTransaction operation must have a Deployment set before Execute can be "
      "called",
      CommitTransaction().Execute(ctx).Message());
  EXPECT_EQ(
      "the AbortTransaction operation must have a Deployment set before Execute can be "
      "called",
      AbortTransaction().Execute(ctx).Message());
  EXPECT_EQ("the EndSessions operation must have a Deployment set before Execute can be called",
            EndSessions().Execute(ctx).Message());
}

TEST_F(BuildersLive, EndSessionsSendsTheIdsAsGiven) {
  Bytes ids;
  const int32_t at = bc::AppendArrayStart(ids);
  for (int i = 0; i < 3; ++i) {
    // BSON array elements are keyed by their decimal index, here "0", "1" and "2".
    const int32_t d = bc::AppendDocumentElementStart(ids, std::to_string(i));
    // The ids are filled with 3, 2 and 1 in turn. Descending order makes any sorting on the way to
    // the wire visible. Binary subtype 4 is a UUID, which takes 16 bytes.
    const std::vector<uint8_t> uuid(16, static_cast<uint8_t>(3 - i));
    bc::AppendBinaryElement(ids, "id", 4, uuid);
    // Each inner document is closed before the next begins, and the array after them all, since
    // closing writes the length of everything appended since its start.
    ASSERT_FALSE(bc::AppendDocumentEnd(ids, d));
  }
  ASSERT_FALSE(bc::AppendArrayEnd(ids, at));
  const base::Context ctx;
  EXPECT_FALSE(NewEndSessions(ids)
                   .Database("admin")
                   .Deployment(deployment_)
                   .CommandMonitor(monitor_)
                   .Execute(ctx));
  ASSERT_EQ(1u, sent_.size());
  EXPECT_EQ((std::vector<std::string>{"endSessions"}), OwnKeys(sent_[0]));
  auto got = bc::Document(sent_[0]).Lookup("endSessions").Array();
  // The four-iterator form also compares lengths, so a truncated or extended array fails as well
  // as a changed byte.
  EXPECT_TRUE(std::equal(ids.begin(), ids.end(), got.bytes().begin(), got.bytes().end()));
}

TEST_F(BuildersLive, ListCollectionsAlwaysSendsCursor) {
  const base::Context ctx;
  ListCollections plain;
  ASSERT_FALSE(plain.Database("db").Deployment(deployment_).CommandMonitor(monitor_).Execute(ctx));
  // A batch size of 0 is a set value, distinct from none: the plain builder must send an empty
  // cursor document, this one a cursor with batchSize 0.
  ListCollections batched(Doc([](Bytes& b) { bc::AppendStringElement(b, "name", "c"); }));
  ASSERT_FALSE(batched.NameOnly(true)
                   .BatchSize(0)
                   .Database("db")
                   .Deployment(deployment_)
                   .CommandMonitor(monitor_)
                   .Execute(ctx));
  ASSERT_EQ(2u, sent_.size());
  EXPECT_EQ((std::vector<std::string>{"listCollections", "cursor"}), OwnKeys(sent_[0]));
  EXPECT_TRUE(bc::Document(sent_[0]).Lookup("cursor").Document().Elements()->empty());
  EXPECT_EQ((std::vector<std::string>{"listCollections", "filter", "nameOnly", "cursor"}),
            OwnKeys(sent_[1]));
  EXPECT_EQ(0, bc::Document(sent_[1]).Lookup("cursor", "batchSize").Int32());

  auto cursor = batched.Result(driver::CursorOptions{});
  // Two layers are checked: the call may have failed, or succeeded with a null pointer. The
  // message asks for error() only in the first case.
  ASSERT_TRUE(cursor && *cursor) << (cursor ? "" : cursor.error().Message());
  ASSERT_TRUE((*cursor)->Next(ctx));
  auto docs = bc::Array((*cursor)->Batch()).Values();
  ASSERT_TRUE(docs);
  ASSERT_EQ(1u, docs->size());
  EXPECT_EQ("c", (*docs)[0].Document().Lookup("name").StringValue());
}

// The listing's cursor declares the builder's server API on its getMores too.
TEST_F(BuildersLive, ListCollectionsCursorKeepsTheServerAPI) {
  // Adds a second collection beside "c". With a batch size of 1, the first Next takes one of them
  // and the second Next needs a getMore for the other.
  auto admin = testcluster::RawClient::Connect(server_->port());
  ASSERT_TRUE(admin);
  ASSERT_TRUE(admin->Command("db", testcluster::D({{"create", testcluster::S("d")}})));
  auto api = std::make_shared<driver::ServerAPIOptions>();
  api->ServerAPIVersion = "1";
  const base::Context ctx;
  ListCollections op;
  ASSERT_FALSE(op.BatchSize(1)
                   .Database("db")
                   .Deployment(deployment_)
                   .CommandMonitor(monitor_)
                   .ServerAPI(api)
                   .Execute(ctx));
  // The options carry a batch size and a monitor but no server API, so an apiVersion on the
  // getMore can only have come from the builder.
  driver::CursorOptions opts;
  opts.BatchSize = 1;
  opts.CommandMonitor = monitor_;
  auto cursor = op.Result(opts);
  ASSERT_TRUE(cursor && *cursor) << (cursor ? "" : cursor.error().Message());
  ASSERT_TRUE((*cursor)->Next(ctx));
  ASSERT_TRUE((*cursor)->Next(ctx)) << (*cursor)->Err().Message();
  // Counted before Close, which may send a command of its own. The two expected are the listing
  // and one getMore.
  ASSERT_EQ(2u, sent_.size());
  EXPECT_EQ("getMore", bc::Document(sent_[1]).Elements()->front().Key());
  EXPECT_EQ("1", bc::Document(sent_[1]).Lookup("apiVersion").StringValue());
  EXPECT_FALSE((*cursor)->Close(ctx));
}

// rawData comes last, and only for servers whose range includes wire version 27.
TEST(ListCollectionsCommand, RawDataGate) {
  using R = description::VersionRange;
  // An unset raw_data differs from false: false is still sent, as false, when the range allows it.
  // The range must contain 27 itself, so [0,27] passes, while [0,26] ends too early and [28,30]
  // starts too late.
  struct Case {
    const char* name;
    std::optional<bool> raw_data;
    std::optional<R> range;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"true on [0,27]", true, R{0, 27}, {"listCollections", "nameOnly", "cursor", "rawData"}},
      {"false on [27,30]", false, R{27, 30}, {"listCollections", "nameOnly", "cursor", "rawData"}},
      {"true on [0,26]", true, R{0, 26}, {"listCollections", "nameOnly", "cursor"}},
      {"true on [28,30]", true, R{28, 30}, {"listCollections", "nameOnly", "cursor"}},
      {"true, no known range", true, std::nullopt, {"listCollections", "nameOnly", "cursor"}},
      {"unset on [0,27]", std::nullopt, R{0, 27}, {"listCollections", "nameOnly", "cursor"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListCollections op;
    op.NameOnly(true);
    // Left uncalled for the unset case, since calling it with either value would count as setting
    // it.
    if (c.raw_data) op.RawData(*c.raw_data);
    description::SelectedServer server;
    server.WireVersion = c.range;
    Bytes body;
    // command is called directly and appends bare elements, so the test supplies the enclosing
    // document. With no engine involved, OwnKeys here sees the builder's whole output.
    const int32_t at = bc::AppendDocumentStart(body);
    ASSERT_FALSE(op.command(body, server));
    ASSERT_FALSE(bc::AppendDocumentEnd(body, at));
    EXPECT_EQ(c.keys, OwnKeys(body));
    if (c.keys.back() == "rawData") {
      EXPECT_EQ(*c.raw_data, bc::Document(body).Lookup("rawData").Boolean());
    }
  }
}

TEST_F(BuildersLive, ListDatabasesSendsItsOptionsInOrder) {
  const base::Context ctx;
  ListDatabases op(Doc([](Bytes& b) { bc::AppendStringElement(b, "name", "db"); }));
  // The setters are called with authorizedDatabases first, yet nameOnly is expected first on the
  // wire: the encoder fixes the order, not the caller. The false given to nameOnly must be sent
  // too.
  ASSERT_FALSE(op.AuthorizedDatabases(true)
                   .NameOnly(false)
                   .Database("admin")
                   .Deployment(deployment_)
                   .CommandMonitor(monitor_)
                   .Execute(ctx));
  ASSERT_EQ(1u, sent_.size());
  EXPECT_EQ(
      (std::vector<std::string>{"listDatabases", "filter", "nameOnly", "authorizedDatabases"}),
      OwnKeys(sent_[0]));
  // The filter on "db" narrows the answer to one record, whatever other databases the server has.
  ASSERT_EQ(1u, op.Result().Databases.size());
  EXPECT_EQ("db", op.Result().Databases[0].Name);
}

TEST(ListDatabasesReply, ReadsRecordsAndStopsAtTheFirstTypeError) {
  auto db = [](const std::function<void(Bytes&)>& fields) { return Doc(fields); };
  // Builds a reply with the given records under "databases", then lets tail add top-level fields.
  auto reply = [](std::vector<Bytes> dbs, const std::function<void(Bytes&)>& tail) {
    return Doc([&](Bytes& b) {
      const int32_t at = bc::AppendArrayElementStart(b, "databases");
      for (size_t i = 0; i < dbs.size(); ++i) {
        bc::AppendDocumentElement(b, std::to_string(i), dbs[i]);
      }
      EXPECT_FALSE(bc::AppendArrayEnd(b, at));
      // Called after the array is closed; any earlier and its fields would become array elements.
      tail(b);
    });
  };
  // The size is a double that must be read as the integer 4096, and "other" is a key the parser
  // has to pass over without an error.
  const Bytes good = db([](Bytes& b) {
    bc::AppendStringElement(b, "name", "a");
    bc::AppendDoubleElement(b, "sizeOnDisk", 4096.0);
    bc::AppendBooleanElement(b, "empty", true);
    bc::AppendInt32Element(b, "other", 1);
  });
  struct Case {
    const char* name;
    Bytes reply;
    std::string err;
    // Records left in the output even after an error. A document that fails on one of its fields
    // still counts, so a good record followed by a bad "empty" gives 2, while an element that is
    // no document gives 0.
    size_t records;
    // Stays 0 when "totalSize" is absent, not reached or of the wrong type.
    int64_t total;
  };
  const Case cases[] = {
      {"double size, skipped keys",
       reply({good},
             [](Bytes& b) {
               bc::AppendInt64Element(b, "totalSize", 4096);
               bc::AppendDoubleElement(b, "ok", 1);
             }),
       "", 1, 4096},
      {"names only",
       reply({db([](Bytes& b) { bc::AppendStringElement(b, "name", "x"); })}, [](Bytes&) {}), "", 1,
       0},
      {"no databases", Doc([](Bytes& b) { bc::AppendDoubleElement(b, "ok", 1); }), "", 0, 0},
      {"empty as int",
       reply({good, db([](Bytes& b) { bc::AppendInt32Element(b, "empty", 0); })}, [](Bytes&) {}),
       "response field 'empty' is type bool, but received BSON type 32-bit integer", 2, 0},
      {"name not a string",
       reply({db([](Bytes& b) { bc::AppendInt32Element(b, "name", 0); })}, [](Bytes&) {}),
       "response field 'name' is type string, but received BSON type 32-bit integer", 1, 0},
      {"size as string",
       reply({db([](Bytes& b) { bc::AppendStringElement(b, "sizeOnDisk", "1"); })}, [](Bytes&) {}),
       "response field 'sizeOnDisk' is type int64, but received BSON type string", 1, 0},
      {"element not a document", Doc([](Bytes& b) {
         // Written by hand because the reply helper accepts only documents as elements.
         const int32_t at = bc::AppendArrayElementStart(b, "databases");
         bc::AppendInt32Element(b, "0", 1);
         EXPECT_FALSE(bc::AppendArrayEnd(b, at));
       }),
       "'databases' element is type document, but received BSON type 32-bit integer", 0, 0},
      {"databases not an array", Doc([](Bytes& b) { bc::AppendInt32Element(b, "databases", 1); }),
       "response field 'databases' is type array, but received BSON type 32-bit integer", 0, 0},
      {"total as string",
       reply({good}, [](Bytes& b) { bc::AppendStringElement(b, "totalSize", "big"); }),
       "response field 'totalSize' is type int64, but received BSON type string: \"big\"", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh output for each case, so the counts and totals cannot come from an earlier row.
    ListDatabasesResult out;
    base::Error err = buildListDatabasesResult(c.reply, out);
    EXPECT_EQ(c.err, err ? err.Message() : "");
    EXPECT_EQ(c.records, out.Databases.size());
    EXPECT_EQ(c.total, out.TotalSize);
  }
  // Shared by the next two parses on purpose. The first leaves record "a" with size 4096; the
  // second must replace it, since appending would leave that size and a true Empty at index 0. The
  // indexes tie these checks to the first two rows of the table.
  ListDatabasesResult out;
  ASSERT_FALSE(buildListDatabasesResult(cases[0].reply, out));
  EXPECT_EQ("a", out.Databases[0].Name);
  EXPECT_EQ(4096, out.Databases[0].SizeOnDisk);
  EXPECT_TRUE(out.Databases[0].Empty);
  ASSERT_FALSE(buildListDatabasesResult(cases[1].reply, out));
  EXPECT_EQ(0, out.Databases[0].SizeOnDisk);
  EXPECT_FALSE(out.Databases[0].Empty);
}

}  // namespace end_transaction_test
}  // namespace quarro::operation
