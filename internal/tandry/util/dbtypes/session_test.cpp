// The typed sessions: the identifier log field, cluster and operation times, the destination's
// snapshot transactions, and the transaction runner's log levels and its one extra run.

#include "internal/tandry/util/dbtypes/session.h"

#include <gtest/gtest.h>

#include "base/manual_clock.h"
#include "internal/tandry/util/dbtypes/collection.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "internal/tandry/util/dbtypes/test_support_test.h"
#include "quarro-driver/quarro/errors.h"

namespace tandry::util::dbtypes {
namespace session_test {

using quarro::bson::D;
using quarro::session::Timestamp;
using testing::Json;
using V = base::reflect::Value;
namespace tc = testcluster;

// Builds a document whose "id" is a binary of n bytes counting up from 0xa0, so 16 bytes end in
// 0xaf and 15 in 0xae. The expected strings in the table follow from this.
std::vector<uint8_t> IDDoc(uint8_t subtype, size_t n) {
  return quarro::testing::Doc([&](std::vector<uint8_t>& b) {
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(0xa0 + i);
    quarro::bsoncore::AppendBinaryElement(b, "id", subtype, data);
  });
}

TEST(JsonifyQuarroSessionID, Table) {
  struct Case {
    std::string name;
    std::vector<uint8_t> doc;
    std::string want;
  };
  // The UUID form has a blank after each colon and the Extended JSON form has none, so an exact
  // match also shows which branch ran. Sixteen bytes leave one over after five groups of three,
  // hence the "==" padding; fifteen divide evenly and need none.
  const Case cases[] = {
      {"a UUID", IDDoc(4, 16), R"({"id": {"$uuid": "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf"}})"},
      {"another subtype", IDDoc(3, 16),
       R"({"id":{"$binary":{"base64":"oKGio6SlpqeoqaqrrK2urw==","subType":"03"}}})"},
      {"fifteen bytes", IDDoc(4, 15),
       R"({"id":{"$binary":{"base64":"oKGio6SlpqeoqaqrrK2u","subType":"04"}}})"},
      {"not binary",
       quarro::testing::Doc([](auto& b) { quarro::bsoncore::AppendInt32Element(b, "id", 7); }),
       R"({"id":{"$numberInt":"7"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jsonifyQuarroSessionID(c.doc), c.want);
  }
}

// GoogleTest builds a new fixture and runs SetUp for each test, so StartHandles runs again before
// every test body.
class Sessions : public testing::HandlesFixture {
 protected:
  void SetUp() override { StartHandles("rs"); }
};

TEST_F(Sessions, AdvanceOperationTime) {
  auto [s, err] = src_->StartSession("ops");
  ASSERT_FALSE(err);
  struct Step {
    Timestamp given;
    Timestamp want;
  };
  // The steps run on one session and build on each other, so their order matters. {9, 100} loses
  // to {10, 6} because T is compared before I. As a signed 32-bit number 0x80000000 would be
  // negative and lose to 10.
  const Step steps[] = {
      {{10, 5}, {10, 5}},                    // absent: taken
      {{10, 5}, {10, 5}},                    // equal: unchanged
      {{10, 6}, {10, 6}},                    // same T, greater I: advances
      {{9, 100}, {10, 6}},                   // earlier: unchanged
      {{0x80000000u, 0}, {0x80000000u, 0}},  // compared unsigned
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.given.T);
    // An earlier or equal time is ignored without an error, so this holds for the unchanged steps
    // too.
    EXPECT_FALSE(s->AdvanceOperationTime(st.given));
    ASSERT_TRUE(s->OperationTime().has_value());
    EXPECT_EQ(*s->OperationTime(), st.want);
  }
  s->EndSession(ctx_);
}

TEST_F(Sessions, AnEndedSessionRefusesToAdvance) {
  auto [s, err] = dst_->StartSession("ApplyHotDoc");
  ASSERT_FALSE(err);
  s->EndSession(ctx_);
  const std::vector<uint8_t> ct = quarro::testing::Doc([](auto&) {});
  // Both calls are made while the list is built, before the loop body checks either error.
  for (auto [name, e] :
       {std::pair<std::string, LabeledError>{"AdvanceClusterTime", s->AdvanceClusterTime(ct)},
        {"AdvanceOperationTime", s->AdvanceOperationTime({1, 1})}}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(e);
    // The library's sentinel error must still be found through the label wrapped around it.
    EXPECT_TRUE(base::Is(e, quarro::session::ErrSessionEnded));
    EXPECT_NE(e.Message().find("ended session was used"), std::string::npos);
    EXPECT_EQ(e.FailedCommand(), name);
    EXPECT_EQ(e.TransactionIdentifier(), "ApplyHotDoc");
    EXPECT_EQ(e.ClientType(), "destination");
  }
}

// Runs the same find under a destination and a source session with the same options. The source
// pass is the control: it shows that "local" does reach the server when nothing replaces it.
TEST_F(Sessions, DestinationTransactionsReadAtSnapshot) {
  // The caller's default transaction options ask for a read concern and a read preference; the
  // destination replaces them with snapshot alone.
  auto txn = std::make_shared<quarro::options::TransactionOptionsBuilder>();
  txn->SetReadConcern(std::make_shared<const quarro::readconcern::ReadConcern>(
      quarro::readconcern::ReadConcern{.Level = "local"}));
  txn->SetReadPreference(quarro::readpref::Primary());
  auto so = quarro::options::Session();
  so.SetDefaultTransactionOptions(txn);
  for (bool destination : {true, false}) {
    SCOPED_TRACE(destination ? "destination" : "source");
    // Drops the previous pass's commands, so the find read below belongs to this pass.
    recorder_.Clear();
    // WithTransaction and EndSession live in the shared base, so one base pointer serves both
    // kinds of session.
    std::shared_ptr<sessionHandle> s;
    if (destination) {
      auto [ds, err] = dst_->StartSession("t", {&so});
      ASSERT_FALSE(err);
      s = ds;
    } else {
      auto [ss, err] = src_->StartSession("t", {&so});
      ASSERT_FALSE(err);
      s = ss;
    }
    auto [v, err] = s->WithTransaction(ctx_, [&](const C& tctx) -> quarro::TransactionResult {
      // The find goes through dst_ in both passes, so a different read concern can only come from
      // the session that tctx carries.
      auto [cur, ferr] = dst_->Database("d").Collection("c").Find(tctx, V::OfConst(D{}));
      return {std::any(), ferr.ToError()};
    });
    EXPECT_FALSE(err) << (err ? err.Message() : "");
    Json sent = LastSent("find");
    EXPECT_EQ(sent["readConcern"]["level"], destination ? "snapshot" : "local");
    s->EndSession(ctx_);
  }
}

// Drives five callback calls and checks the level of each log line against the failure before it.
// Call 1 has none and logs at trace; calls 2 and 3 follow code 112 and log at debug; call 4
// follows 24 and drops to trace; call 5 follows 112 and returns to debug.
TEST_F(Sessions, CallbackLinesByPreviousError) {
  auto [s, err] = dst_->StartSession("persistSyncedMetadata");
  ASSERT_FALSE(err);
  const std::vector<int> codes = {112, 112, 24, 112};  // each call's failure, then success
  int calls = 0;
  auto [v, terr] = s->WithTransaction(ctx_, [&](const C& tctx) -> quarro::TransactionResult {
    // Calls 1 to 4 each set up their own failure just before the insert. On the fifth, calls is 4
    // and no failure is set, so the insert succeeds and the transaction can commit.
    if (static_cast<size_t>(calls) < codes.size()) {
      // The transient label is what makes the library run the callback again; the code only
      // affects the log level.
      FailCommand("insert", 1,
                  tc::D({{"errorCode", tc::I(codes[calls])},
                         {"errorLabels", tc::Arr({tc::S("TransientTransactionError")})}}));
    }
    // Incremented before the insert, so the value returned is the one-based call number, 5 for the
    // call that succeeds.
    ++calls;
    auto [r, ierr] =
        dst_->Database("d").Collection("c").InsertOne(tctx, V::OfConst(D{{"n", calls}}));
    return {std::any(calls), ierr.ToError()};
  });
  ASSERT_FALSE(terr) << terr.Message();
  EXPECT_EQ(std::any_cast<int>(v), 5);
  std::vector<Json> lines = writer_->WithMessage("Calling transaction callback.");
  ASSERT_EQ(lines.size(), 5u);
  // First call trace; after a write conflict debug; after a lock time-out trace again.
  const std::vector<std::string> levels = {"trace", "debug", "debug", "trace", "debug"};
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i]["level"], levels[i]);
    EXPECT_EQ(lines[i]["timesCalled"], static_cast<int>(i + 1));
    EXPECT_EQ(lines[i]["transactionIdentifier"], "persistSyncedMetadata");
    ASSERT_TRUE(lines[i]["sessionID"].is_object());
    EXPECT_TRUE(lines[i]["sessionID"]["id"].contains("$uuid"));
    // The first line has no earlier call whose error it could carry.
    if (i > 0) {
      EXPECT_FALSE(lines[i]["errorFromPreviousTransactionFunctionCall"].is_null());
    }
  }
  s->EndSession(ctx_);
}

// Builds an error that isTransientTxnError accepts: a server error carrying the label. The code
// and message play no part in that decision.
base::Error Transient() {
  auto e = std::make_shared<quarro::CommandError>();
  e->code = 112;
  e->message = "write conflict";
  e->labels = {"TransientTransactionError"};
  return base::Error(e);
}

// The library run ends at its time limit, which the callback reaches on a manual clock.
TEST_F(Sessions, OneExtraRunOnlyWhenTheContextEndedOnATransientError) {
  struct Case {
    std::string name;
    bool cancel;     // the callback ends the context on its first call
    bool transient;  // the callback's error carries the label
    int want_calls;
  };
  // The second run needs both conditions, so two cases each withhold one of them and the middle
  // case meets both.
  const Case cases[] = {
      {"live context: returned after one run", false, true, 1},
      {"ended context: one more run", true, true, 2},
      {"ended context, other error: returned at once", true, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    // Each case gets its own clock and root context, so time advanced or a cancel in one case does
    // not reach the next.
    C root = tdcontext::New(base::WithClock(base::Context(), clock), {}, logger_,
                            std::make_shared<const tdcontext::HiddenFlagValues>());
    auto [ctx, cancel] = root.WithCancel();
    auto [s, err] = src_->StartSession("ApplyEventsBatch");
    ASSERT_FALSE(err);
    // The writer keeps lines from earlier cases, so the check below compares the growth in the
    // count, not the total.
    const size_t retries_before =
        writer_->WithMessage("Retrying function in transaction after transient error.").size();
    int calls = 0;
    auto [v, terr] = s->WithTransaction(ctx, [&](const C&) -> quarro::TransactionResult {
      ++calls;
      // Cancelling inside the callback means the context is live when the first run starts and
      // ended when WithTransaction tests it afterwards.
      if (c.cancel && calls == 1) cancel(base::New("shutting down"));
      // Moves past the library's time limit, so a transient error ends the run instead of
      // repeating the callback. Each run thus makes one call, and calls counts the runs.
      clock.Advance(quarro::withTransactionTimeout + std::chrono::seconds(1));
      return {std::any(), c.transient ? Transient() : base::New("not transient")};
    });
    ASSERT_TRUE(terr);
    EXPECT_EQ(terr.FailedCommand(), "WithTransaction");
    EXPECT_EQ(terr.TransactionIdentifier(), "ApplyEventsBatch");
    EXPECT_EQ(calls, c.want_calls);
    // The message is logged once per extra run: two calls mean one message, one call means none.
    EXPECT_EQ(
        writer_->WithMessage("Retrying function in transaction after transient error.").size() -
            retries_before,
        static_cast<size_t>(c.want_calls - 1));
    // Uses root because ctx has already ended in the cancelling cases.
    s->EndSession(root);
    cancel(nullptr);
  }
}

}  // namespace session_test
}  // namespace tandry::util::dbtypes
