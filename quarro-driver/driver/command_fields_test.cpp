// The command body the client assembles, as canonical Extended JSON, for a table of operations,
// sessions and server descriptions.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "base/manual_clock.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/driver/docs_for_test.h"
#include "quarro-driver/driver/operation.h"
#include "quarro-driver/driver/session/cluster_clock.h"
#include "quarro-driver/driver/session/session.h"
#include "quarro-driver/internal/csot/csot.h"

namespace quarro::driver {
namespace command_fields_test {

using namespace std::chrono_literals;
using description::ServerKind;
using description::TopologyKind;

// The defaults describe a server with wire version 21 and session support, so a table row names
// only what it varies. Passing sessions = false leaves SessionTimeoutMinutes unset, which is what
// the row for an explicit session without session support relies on.
description::SelectedServer Desc(ServerKind kind, TopologyKind topo, int32_t max_wire = 21,
                                 bool sessions = true) {
  description::SelectedServer d;
  // Two members are called Kind. The qualified name reaches the one in the Server base, which
  // holds the server kind, while plain d.Kind below is the topology kind.
  d.description::Server::Kind = kind;
  d.Kind = topo;
  d.WireVersion = description::VersionRange{0, max_wire};
  if (sessions) d.SessionTimeoutMinutes = 30;
  return d;
}

// The callback appends the find element and nothing else, so any other field in an expected body
// was put there by the Operation.
CommandFunc Find() {
  return [](std::vector<uint8_t>& dst, const description::SelectedServer&) {
    bsoncore::AppendStringElement(dst, "find", "c");
    return base::Error();
  };
}

std::shared_ptr<const readconcern::ReadConcern> RC(std::string level) {
  return std::make_shared<const readconcern::ReadConcern>(
      readconcern::ReadConcern{std::move(level)});
}
// Leaving j out keeps Journal unset, which is different from false: with no w, an unset Journal
// yields no writeConcern field, while false yields {"j":false}.
std::shared_ptr<const writeconcern::WriteConcern> WC(writeconcern::WValue w,
                                                     std::optional<bool> j = std::nullopt) {
  return std::make_shared<const writeconcern::WriteConcern>(
      writeconcern::WriteConcern{.W = std::move(w), .Journal = j});
}

// The pool is constructed from the clock, and members are initialised in declaration order, so
// clock has to stay above pool.
struct World {
  base::ManualClock clock;
  session::Pool pool{nullptr, clock};
  // Causal consistency is on by default because the afterClusterTime rows need it. The snapshot
  // rows pass (false, true), turning it off and asking for a snapshot session instead.
  std::shared_ptr<session::Client> Session(bool consistent = true, bool snapshot = false) {
    session::ClientOptions o{.CausalConsistency = consistent, .Snapshot = snapshot};
    return *session::NewClientSession(&pool, {}, {&o});
  }
};

// The lsid of a session as canonical text, for expectations.
std::string Lsid(const session::Client& s) { return testing::Text(s.Server->SessionID); }

// Each row runs with its own World and Operation: setup fills the operation, buildCommandBody
// builds the body for the row's server, and the result is compared as text. Comparing the whole
// text pins the field order and the number types as well as the values.
TEST(CommandBody, Table) {
  const struct Case {
    const char* name;
    std::function<void(Operation&, World&)> setup;
    description::SelectedServer desc;
    // This is a function rather than a string because the lsid exists only once setup has created
    // the session, so the expectation must be computed from the finished operation.
    std::function<std::string(const Operation&)> want;  // expected body, or "error: <text>"
    // This comes last and has a default so that rows can leave it out. It is passed straight to
    // buildCommandBody as its last argument.
    bool retryable_write = false;
  } cases[] = {
      {"read concern with afterClusterTime",
       [](Operation& op, World& w) {
         op.ReadConcern = RC("majority");
         op.Client = w.Session();
         // This gives the session an operation time of {5,1}, which the expected body repeats as
         // afterClusterTime next to the level. ASSERT_EQ returns only from this lambda, so the
         // loop below has to check for a fatal failure itself.
         ASSERT_EQ(op.Client->AdvanceOperationTime({5, 1}), nullptr);
       },
       Desc(ServerKind::RSPrimary, TopologyKind::ReplicaSetWithPrimary),
       [](const Operation& op) {
         return R"({"find":"c","readConcern":{"level":"majority","afterClusterTime":{"$timestamp":{"t":5,"i":1}}},"lsid":)" +
                Lsid(*op.Client) + R"(,"$db":"db"})";
       }},
      {"read concern without an operation time",
       [](Operation& op, World& w) {
         // The session is causally consistent as in the row above but has seen no operation time,
         // so the read concern holds the level alone.
         op.ReadConcern = RC("majority");
         op.Client = w.Session();
       },
       Desc(ServerKind::RSPrimary, TopologyKind::ReplicaSetWithPrimary),
       [](const Operation& op) {
         return R"({"find":"c","readConcern":{"level":"majority"},"lsid":)" + Lsid(*op.Client) +
                R"(,"$db":"db"})";
       }},
      {"no read concern at all", [](Operation& op, World& w) { op.Client = w.Session(); },
       Desc(ServerKind::RSPrimary, TopologyKind::ReplicaSetWithPrimary),
       [](const Operation& op) {
         return R"({"find":"c","lsid":)" + Lsid(*op.Client) + R"(,"$db":"db"})";
       }},
      {"first command of a transaction",
       [](Operation& op, World& w) {
         op.Client = w.Session();
         // No ReadConcern is set on the operation here, yet the session's operation time is enough
         // to produce a readConcern field, one with afterClusterTime and no level.
         ASSERT_EQ(op.Client->AdvanceOperationTime({5, 1}), nullptr);
         ASSERT_EQ(op.Client->StartTransaction(nullptr), nullptr);
       },
       Desc(ServerKind::RSPrimary, TopologyKind::ReplicaSetWithPrimary),
       [](const Operation& op) {
         // The transaction number is sent although retryable_write is false for this row. It is 1
         // because this is the first transaction of a new session. startTransaction and autocommit
         // follow it, ahead of $db.
         return R"({"find":"c","readConcern":{"afterClusterTime":{"$timestamp":{"t":5,"i":1}}},"lsid":)" +
                Lsid(*op.Client) +
                R"(,"txnNumber":{"$numberLong":"1"},"startTransaction":true,"autocommit":false,"$db":"db"})";
       }},
      {"snapshot read on wire version 12",
       [](Operation& op, World& w) { op.Client = w.Session(false, true); },
       Desc(ServerKind::RSPrimary, TopologyKind::ReplicaSetWithPrimary, 12),
       [](const Operation&) {
         // Wire version 12 is the highest that is refused; the next row uses 13 and gets a body,
         // so the two together fix the boundary.
         return std::string("error: snapshot reads require QuarroDB 5.0 or later");
       }},
      {"snapshot read with its time",
       [](Operation& op, World& w) {
         op.Client = w.Session(false, true);
         op.Client->SnapshotTime = {7, 3};
         // The time is assigned directly, so the flag has to be set by hand along with it.
         op.Client->SnapshotTimeSet = true;
         // The operation asks for majority, but the expected level is snapshot: the session's
         // snapshot mode takes precedence over the operation's own level.
         op.ReadConcern = RC("majority");
       },
       Desc(ServerKind::RSPrimary, TopologyKind::ReplicaSetWithPrimary, 13),
       [](const Operation& op) {
         return R"({"find":"c","readConcern":{"level":"snapshot","atClusterTime":{"$timestamp":{"t":7,"i":3}}},"lsid":)" +
                Lsid(*op.Client) + R"(,"$db":"db"})";
       }},
      {"wtimeout from the session without a deadline",
       [](Operation& op, World& w) {
         op.Type = Type::Write;
         op.WriteConcern = WC(std::string("majority"));
         op.Client = w.Session();
         // The session's 10 s becomes a wtimeout of 10000 milliseconds, written as a 64-bit
         // integer, because neither the operation nor the context limits the time.
         op.Client->CurrentWTimeout = 10s;
       },
       Desc(ServerKind::RSPrimary, TopologyKind::ReplicaSetWithPrimary),
       [](const Operation& op) {
         return R"({"find":"c","writeConcern":{"w":"majority","wtimeout":{"$numberLong":"10000"}},"lsid":)" +
                Lsid(*op.Client) + R"(,"$db":"db"})";
       }},
      {"no wtimeout with an operation timeout",
       [](Operation& op, World& w) {
         op.Type = Type::Write;
         op.WriteConcern = WC(std::string("majority"));
         op.Client = w.Session();
         op.Client->CurrentWTimeout = 10s;
         // The setup matches the previous row except for this line. A timeout of zero still counts
         // as set, so wtimeout disappears from the write concern even though zero imposes no
         // deadline.
         op.Timeout = base::Duration(0);
       },
       Desc(ServerKind::RSPrimary, TopologyKind::ReplicaSetWithPrimary),
       [](const Operation& op) {
         return R"({"find":"c","writeConcern":{"w":"majority"},"lsid":)" + Lsid(*op.Client) +
                R"(,"$db":"db"})";
       }},
      {"w 0 with j", [](Operation& op, World&) { op.WriteConcern = WC(int64_t{0}, true); },
       Desc(ServerKind::RSPrimary, TopologyKind::ReplicaSetWithPrimary),
       [](const Operation&) { return "error: " + ErrInconsistent.Message(); }},
      {"negative w", [](Operation& op, World&) { op.WriteConcern = WC(int64_t{-1}); },
       Desc(ServerKind::RSPrimary, TopologyKind::ReplicaSetWithPrimary),
       [](const Operation&) { return "error: " + ErrNegativeW.Message(); }},
      {"w overflows", [](Operation& op, World&) { op.WriteConcern = WC(int64_t{2147483648}); },
       Desc(ServerKind::RSPrimary, TopologyKind::ReplicaSetWithPrimary),
       [](const Operation&) {
         // 2147483648 is 2^31, one more than the largest int32 value, 2147483647. It is the
         // smallest w that must be refused instead of being narrowed.
         return std::string("error: WriteConcern.W overflows int32: 2147483648");
       }},
      {"j false alone",
       [](Operation& op, World&) { op.WriteConcern = WC(std::monostate{}, false); },
       Desc(ServerKind::RSPrimary, TopologyKind::ReplicaSetWithPrimary),
       [](const Operation&) {
         // The monostate means that no w was given, so the document has no w field, but an
         // explicit false for j is still sent.
         return std::string(R"({"find":"c","writeConcern":{"j":false},"$db":"db"})");
       }},
      {"empty write concern adds nothing",
       [](Operation& op, World&) { op.WriteConcern = WC(std::monostate{}); },
       Desc(ServerKind::RSPrimary, TopologyKind::ReplicaSetWithPrimary),
       [](const Operation&) { return std::string(R"({"find":"c","$db":"db"})"); }},
      {"retryable write sends txnNumber",
       [](Operation& op, World& w) {
         op.Type = Type::Write;
         op.Client = w.Session();
         // A new session's number goes from 0 to 1 here, and the body carries that 1. Together
         // with the true at the end of the row, this covers a retryable write outside a
         // transaction, so neither startTransaction nor autocommit appears.
         op.Client->IncrementTxnNumber();
       },
       Desc(ServerKind::RSPrimary, TopologyKind::ReplicaSetWithPrimary),
       [](const Operation& op) {
         return R"({"find":"c","lsid":)" + Lsid(*op.Client) +
                R"(,"txnNumber":{"$numberLong":"1"},"$db":"db"})";
       },
       true},
      {"a read in the same session sends lsid only",
       [](Operation& op, World& w) {
         // This row also passes true for retryable_write, but the operation is a read, and the
         // body must contain no txnNumber. The session is a new one from this row's own World.
         op.Type = Type::Read;
         op.Client = w.Session();
       },
       Desc(ServerKind::RSPrimary, TopologyKind::ReplicaSetWithPrimary),
       [](const Operation& op) {
         return R"({"find":"c","lsid":)" + Lsid(*op.Client) + R"(,"$db":"db"})";
       },
       true},
      {"explicit session without session support",
       [](Operation& op, World& w) { op.Client = w.Session(); },
       Desc(ServerKind::RSPrimary, TopologyKind::ReplicaSetWithPrimary, 21, false),
       [](const Operation&) {
         return std::string("error: current topology does not support sessions");
       }},
      {"ended session",
       [](Operation& op, World& w) {
         op.Client = w.Session();
         // The flag is set directly, so the session is refused because of its state alone while
         // the server description still supports sessions.
         op.Client->Terminated = true;
       },
       Desc(ServerKind::RSPrimary, TopologyKind::ReplicaSetWithPrimary),
       [](const Operation&) { return "error: " + session::ErrSessionEnded.Message(); }},
      {"direct connection to a secondary", [](Operation&, World&) {},
       Desc(ServerKind::RSSecondary, TopologyKind::Single),
       [](const Operation&) {
         // The setup is empty, so this preference comes from the description alone: with a direct
         // connection to a secondary, primaryPreferred is sent so that the server may answer
         // although it is not the primary. The standalone row below has the same topology kind and
         // gets no such field.
         return std::string(
             R"({"find":"c","$db":"db","$readPreference":{"mode":"primaryPreferred"}})");
       }},
      {"replica set read with primary mode",
       [](Operation& op, World&) { op.ReadPreference = readpref::Primary(); },
       Desc(ServerKind::RSPrimary, TopologyKind::ReplicaSetWithPrimary),
       [](const Operation&) { return std::string(R"({"find":"c","$db":"db"})"); }},
      {"secondary with tags and staleness",
       [](Operation& op, World&) {
         // The staleness is sent in whole seconds with the fraction dropped, so 90700 ms becomes
         // 90. The empty tag set must survive as {}, since in a list of tag sets it is the
         // fallback that matches any server.
         op.ReadPreference =
             *readpref::New(readpref::SecondaryMode,
                            {readpref::WithTagSets({tag::Set{{"dc", "ny"}}, tag::Set{}}),
                             readpref::WithMaxStaleness(std::chrono::milliseconds(90700))});
       },
       Desc(ServerKind::RSSecondary, TopologyKind::ReplicaSetNoPrimary),
       [](const Operation&) {
         return std::string(
             R"({"find":"c","$db":"db","$readPreference":{"mode":"secondary","tags":[{"dc":"ny"},{}],"maxStalenessSeconds":{"$numberInt":"90"}}})");
       }},
      {"standalone never gets a read preference",
       [](Operation& op, World&) { op.ReadPreference = *readpref::New(readpref::NearestMode); },
       Desc(ServerKind::Standalone, TopologyKind::Single),
       [](const Operation&) { return std::string(R"({"find":"c","$db":"db"})"); }},
      {"in-progress transaction with a secondary read preference",
       [](Operation& op, World& w) {
         op.Client = w.Session();
         // The secondary preference is given to the transaction and not to the operation, which
         // shows that the check also looks at the preference held by the session's transaction.
         session::TransactionOptions t{.ReadPreference = *readpref::New(readpref::SecondaryMode)};
         ASSERT_EQ(op.Client->StartTransaction(&t), nullptr);
         ASSERT_EQ(op.Client->ApplyCommand({}), nullptr);
       },
       Desc(ServerKind::RSPrimary, TopologyKind::ReplicaSetWithPrimary),
       [](const Operation&) { return "error: " + ErrNonPrimaryReadPref.Message(); }},
      {"cluster time, server API and the order of every field",
       [](Operation& op, World& w) {
         op.Clock = std::make_shared<session::ClusterClock>();
         // The clock takes the document with its outer $clusterTime key. The session has no
         // cluster time of its own here, so the one in the body must come from the operation's
         // clock.
         std::vector<uint8_t> ct = testing::Doc(
             R"({"$clusterTime": {"clusterTime": {"$timestamp": {"t": 9, "i": 1}}, "signature": 1}})");
         op.Clock->AdvanceClusterTime(ct);
         op.Client = w.Session();
         op.ReadConcern = RC("local");
         op.WriteConcern = WC(int64_t{1});
         op.ServerAPI = std::make_shared<const ServerAPIOptions>(
             ServerAPIOptions{.ServerAPIVersion = "1"}.SetStrict(true));
         op.ReadPreference = *readpref::New(readpref::NearestMode);
       },
       Desc(ServerKind::Quarros, TopologyKind::Sharded),
       [](const Operation& op) {
         // This row fixes the order: the command's own fields, readConcern, writeConcern, lsid,
         // $clusterTime, the API fields, maxTimeMS, $db and finally $readPreference. The w of 1 is
         // given as int64_t but sent as a 32-bit integer, while maxTimeMS stays 64-bit.
         return R"({"find":"c","readConcern":{"level":"local"},"writeConcern":{"w":{"$numberInt":"1"}},"lsid":)" +
                Lsid(*op.Client) +
                R"(,"$clusterTime":{"clusterTime":{"$timestamp":{"t":9,"i":1}},"signature":{"$numberInt":"1"}},"apiVersion":"1","apiStrict":true,"maxTimeMS":{"$numberLong":"250"},"$db":"db","$readPreference":{"mode":"nearest"}})";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The World is declared before the operation so that it is destroyed after it; the operation
    // holds a session that was created from the World's pool.
    World w;
    Operation op;
    op.CommandFn = Find();
    op.Database = "db";
    c.setup(op, w);
    // A failed ASSERT inside setup leaves only the lambda, so without this check the row would go
    // on with a half-prepared operation.
    if (::testing::Test::HasFatalFailure()) return;
    // The last row is picked out by the start of its name, and its expected maxTimeMS of 250 comes
    // from here. Renaming that row, or starting another name with the same words, changes what is
    // passed. For the other rows 0 means that no maxTimeMS field is written.
    const int64_t max_time = std::string_view(c.name).starts_with("cluster time") ? 250 : 0;
    auto body =
        op.buildCommandBody(base::Context::Background(), c.desc, max_time, c.retryable_write);
    const std::string want = c.want(op);
    if (want.starts_with("error: ")) {
      // The streamed text is evaluated only if the assertion fails, so the body is dereferenced
      // only when there is one. The check for success further down reads the error under the same
      // rule.
      ASSERT_FALSE(body) << testing::Text(*body);
      EXPECT_EQ("error: " + body.error().Message(), want);
      continue;
    }
    ASSERT_TRUE(body) << body.error().Message();
    EXPECT_EQ(testing::Text(*body), want);
  }
}

// This complements the table row with an operation timeout. Here op.Timeout is left unset and the
// deadline comes from the context, which must suppress the session's 10 s wtimeout just the same.
TEST(CommandBody, WtimeoutLeftOutUnderADeadline) {
  World w;
  Operation op;
  op.CommandFn = Find();
  op.Database = "db";
  op.WriteConcern = WC(std::string("majority"));
  op.Client = w.Session();
  op.Client->CurrentWTimeout = 10s;
  auto ctx = base::WithTimeout(base::Context::Background(), 5s);
  std::vector<uint8_t> body;
  // addWriteConcern appends a bare element, so the test wraps it in a document of its own to make
  // it readable as text. The returned start tells AppendDocumentEnd which document to close.
  const int32_t start = bsoncore::AppendDocumentStart(body);
  ASSERT_EQ(op.addWriteConcern(ctx.ctx, body,
                               Desc(ServerKind::RSPrimary, TopologyKind::ReplicaSetWithPrimary)),
            nullptr);
  ASSERT_EQ(bsoncore::AppendDocumentEnd(body, start), nullptr);
  EXPECT_EQ(testing::Text(body), R"({"writeConcern":{"w":"majority"}})");
  ctx.cancel();
}

TEST(CommandBody, LaterTransactionCommandsSendNoReadConcern) {
  World w;
  Operation op;
  op.CommandFn = Find();
  op.Database = "db";
  op.Client = w.Session();
  ASSERT_EQ(op.Client->AdvanceOperationTime({5, 1}), nullptr);
  ASSERT_EQ(op.Client->StartTransaction(nullptr), nullptr);
  const auto desc = Desc(ServerKind::RSPrimary, TopologyKind::ReplicaSetWithPrimary);
  // Building the first body is itself what moves the session from a starting transaction to one in
  // progress, as the next line checks. Without this call, the second body would be that of a first
  // command.
  ASSERT_TRUE(op.buildCommandBody(base::Context::Background(), desc, 0, false));
  EXPECT_TRUE(op.Client->TransactionInProgress());
  auto second = op.buildCommandBody(base::Context::Background(), desc, 0, false);
  ASSERT_TRUE(second);
  // The session still has its operation time, yet the read concern belongs to the first command
  // alone. autocommit must be repeated, while startTransaction must not. Searching for field names
  // avoids having to spell out the lsid.
  EXPECT_EQ(testing::Text(*second).find("readConcern"), std::string::npos);
  EXPECT_NE(testing::Text(*second).find(R"("autocommit":false)"), std::string::npos);
  EXPECT_EQ(testing::Text(*second).find("startTransaction"), std::string::npos);
}

TEST(CommandBody, MaxTimeMS) {
  base::ManualClock clock;
  // The contexts below derive from this root and take their time from the manual clock. Nothing
  // advances it, so the remaining times are exact and the expected values do not depend on how
  // fast the test runs.
  const base::Context root = base::WithClock(base::Context::Background(), clock);
  Operation op;

  // Timeout 0 without a deadline: a timeout context, but no maxTimeMS.
  auto zero = csot::WithTimeout(root, base::Duration(0));
  EXPECT_TRUE(csot::IsTimeoutContext(zero.ctx));
  EXPECT_EQ(op.calculateMaxTimeMS(zero.ctx, base::Duration(0), ""), 0);

  // An operation timeout of 5 s under a caller deadline 1 s away follows the 1 s.
  auto caller = base::WithTimeout(root, 1s);
  auto marked = csot::WithTimeout(caller.ctx, base::Duration(5s));
  EXPECT_EQ(op.calculateMaxTimeMS(marked.ctx, base::Duration(0), ""), 1000);

  // 300 µs away with no round trip: 1 ms.
  auto near = base::WithTimeout(root, std::chrono::microseconds(300));
  // The 0.3 ms is rounded up. Rounding down would give 0, which elsewhere in this test means that
  // no maxTimeMS is sent, and so would turn the tightest limit into none.
  EXPECT_EQ(op.calculateMaxTimeMS(near.ctx, base::Duration(0), ""), 1);

  // Too near: the error carries the statistics and wraps ErrDeadlineWouldBeExceeded.
  auto too_near = op.calculateMaxTimeMS(near.ctx, std::chrono::milliseconds(5), "rtt stats");
  ASSERT_FALSE(too_near);
  EXPECT_TRUE(base::Is(too_near.error(), ErrDeadlineWouldBeExceeded));
  EXPECT_TRUE(base::Is(too_near.error(), base::ErrDeadlineExceeded));
  EXPECT_EQ(too_near.error().Message(),
            "calculated server-side timeout (0 ms) is less than or equal to 0 (rtt stats): " +
                ErrDeadlineWouldBeExceeded.Message());

  // The next call uses the same deadline and round trip that have just failed. With the flag set
  // it returns 0 without an error, so leaving the field out also skips the check for remaining
  // time.
  op.OmitMaxTimeMS = true;
  EXPECT_EQ(op.calculateMaxTimeMS(near.ctx, std::chrono::milliseconds(5), ""), 0);
  near.cancel();
  caller.cancel();
}

TEST(ReplyUpdates, ClusterAndOperationTimes) {
  World w;
  Operation op;
  op.Clock = std::make_shared<session::ClusterClock>();
  op.Client = w.Session();
  op.updateClusterTimes(testing::Doc(
      R"({"ok": 1, "$clusterTime": {"clusterTime": {"$timestamp": {"t": 4, "i": 2}}},
          "operationTime": {"$timestamp": {"t": 4, "i": 1}}})"));
  // The stored value keeps the outer $clusterTime key but none of the reply's other fields, and
  // the clock and the session must both hold exactly these bytes.
  const std::vector<uint8_t> want =
      testing::Doc(R"({"$clusterTime": {"clusterTime": {"$timestamp": {"t": 4, "i": 2}}}})");
  EXPECT_EQ(op.Clock->GetClusterTime(), want);
  EXPECT_EQ(op.Client->ClusterTime, want);

  op.updateOperationTime(testing::Doc(R"({"operationTime": {"$timestamp": {"t": 4, "i": 1}}})"));
  EXPECT_EQ(op.Client->OperationTime, (session::Timestamp{4, 1}));
  // The seconds are compared before the increment, so {3,9} is older than {4,1} despite its larger
  // i, and the session's time must not move back.
  op.updateOperationTime(testing::Doc(R"({"operationTime": {"$timestamp": {"t": 3, "i": 9}}})"));
  EXPECT_EQ(op.Client->OperationTime, (session::Timestamp{4, 1}));
  // Not a timestamp: unchanged.
  op.updateOperationTime(testing::Doc(R"({"operationTime": 99})"));
  EXPECT_EQ(op.Client->OperationTime, (session::Timestamp{4, 1}));
}

// Every variant of a document: each byte set to a few values, and each truncation.
std::vector<std::vector<uint8_t>> Variants(const std::vector<uint8_t>& doc) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i < doc.size(); ++i) {
    // The values are computed as int and then cut to a byte, so 0xff plus one wraps to 0x00 and
    // 0x00 minus one to 0xff. Some variants repeat, and some equal the original, for instance when
    // a byte that is already zero is set to zero; the well-formed document is therefore covered
    // too.
    for (int v : {0x00, 0x01, 0x7f, 0xff, doc[i] + 1, doc[i] - 1}) {
      out.push_back(doc);
      out.back()[i] = static_cast<uint8_t>(v);
    }
  }
  // The prefixes run from the empty document to one byte short of the full length. With six
  // changed copies per byte, a document of n bytes gives 7n variants.
  for (size_t n = 0; n < doc.size(); ++n) out.emplace_back(doc.begin(), doc.begin() + n);
  return out;
}

// The session's cluster time is copied into the body in place for the usual layout; whatever its
// bytes, the body must get what the lookup of "$clusterTime" finds.
TEST(CommandBody, ClusterTimeAsTheLookupFindsIt) {
  World w;
  // The ok field after $clusterTime lets the variants also damage what follows the value, and not
  // just the value and its key.
  const std::vector<uint8_t> base = testing::Doc(
      R"({"$clusterTime": {"clusterTime": {"$timestamp": {"t": 9, "i": 1}}, "signature": 1},
          "ok": 1})");
  const description::SelectedServer desc =
      Desc(ServerKind::RSPrimary, TopologyKind::ReplicaSetWithPrimary);
  for (const std::vector<uint8_t>& ct : Variants(base)) {
    Operation op;
    op.Client = w.Session();
    op.Client->ClusterTime = ct;
    std::vector<uint8_t> got;
    ASSERT_EQ(op.addClusterTime(got, desc), nullptr);
    std::vector<uint8_t> want;
    // The operation has no clock, so the session's document is compared with an empty one, as it
    // is here. Applying the same choice first keeps the expectation right for variants that
    // MaxClusterTime turns down.
    const std::vector<uint8_t> chosen = session::MaxClusterTime({}, ct);
    if (auto v = bsoncore::Document(chosen).LookupErr("$clusterTime"); v && !chosen.empty()) {
      // The expected element is the type found, the key and the raw value bytes. If a variant
      // changes the type byte, the changed type is expected in the body. If the lookup finds
      // nothing, want stays empty: the field is left out and addClusterTime still reports no
      // error.
      bsoncore::AppendHeader(want, v->type, "$clusterTime");
      want.insert(want.end(), v->data.begin(), v->data.end());
    }
    ASSERT_EQ(got, want) << ::testing::PrintToString(ct);
  }
}

// One walk over a reply updates the clock and the session as the three lookups do, whatever the
// reply's bytes.
TEST(ReplyUpdates, OneWalkAgreesWithTheLookups) {
  World w;
  const std::vector<uint8_t> base = testing::Doc(
      R"({"ok": 1, "$clusterTime": {"clusterTime": {"$timestamp": {"t": 4, "i": 2}}},
          "operationTime": {"$timestamp": {"t": 4, "i": 1}}, "recoveryToken": {"a": 1}})");
  // Each call gives an operation with a new clock and a new session, so both ways start from the
  // same empty state and nothing carries over from an earlier variant.
  auto fresh = [&] {
    Operation op;
    op.Clock = std::make_shared<session::ClusterClock>();
    op.Client = w.Session();
    return op;
  };
  for (const std::vector<uint8_t>& reply : Variants(base)) {
    Operation walked = fresh();
    // updateFromReply has to match the combined effect of the three separate calls below,
    // including for replies that are cut short or damaged, where each lookup may succeed or fail
    // on its own.
    walked.updateFromReply(reply);
    Operation looked_up = fresh();
    looked_up.updateClusterTimes(reply);
    looked_up.updateOperationTime(reply);
    looked_up.Client->UpdateRecoveryToken(reply);
    SCOPED_TRACE(::testing::PrintToString(reply));
    // Only the state taken from the reply is compared. The sessions are separate objects, so
    // comparing them whole would also compare their identities.
    ASSERT_EQ(walked.Clock->GetClusterTime(), looked_up.Clock->GetClusterTime());
    ASSERT_EQ(walked.Client->ClusterTime, looked_up.Client->ClusterTime);
    ASSERT_EQ(walked.Client->OperationTime, looked_up.Client->OperationTime);
    ASSERT_EQ(walked.Client->RecoveryToken, looked_up.Client->RecoveryToken);
  }
}

}  // namespace command_fields_test
}  // namespace quarro::driver
