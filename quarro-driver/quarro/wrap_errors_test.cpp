// The error boundary: lower-layer failures turned into the public family, and write outcomes
// turned into result modes.

#include <gtest/gtest.h>

#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/driver/quarrocrypt/errors.h"
#include "quarro-driver/driver/topology/pool.h"
#include "quarro-driver/driver/topology/topology.h"
#include "quarro-driver/internal/codecutil/codecutil.h"
#include "quarro-driver/quarro/errors.h"

namespace quarro {
namespace wrap_errors_test {

namespace bc = bsoncore;

// Builds a driver error with every field the tests compare filled in. The raw bytes {5, 0, 0, 0,
// 0} are the smallest BSON document: a little-endian int32 length of 5, which counts itself, and
// the zero terminator.
base::Error ServerError(int32_t code, std::string name, std::string message) {
  auto e = std::make_shared<driver::Error>();
  e->code = code;
  e->name = std::move(name);
  e->message = std::move(message);
  e->labels = {"TransientTransactionError"};
  e->raw = {5, 0, 0, 0, 0};
  return base::Error(std::move(e));
}

// Frames the elements appended by `body` as one BSON document. The start call returns the offset
// of the length field, and the end call needs that offset to fill the length in once the elements
// are there. EXPECT_FALSE is not fatal, so after a framing error the bytes are still returned.
std::vector<uint8_t> Reply(const std::function<void(std::vector<uint8_t>&)>& body) {
  std::vector<uint8_t> b;
  const int32_t at = bc::AppendDocumentStart(b);
  body(b);
  EXPECT_FALSE(bc::AppendDocumentEnd(b, at));
  return b;
}

// The order of the rules inside wrapErrors decides the outcome, not the order of the errors inside
// a joined error.
TEST(WrapErrors, FirstRuleWins) {
  const base::Error server = ServerError(11600, "InterruptedAtShutdown", "shutting down");
  struct Case {
    const char* name;
    base::Error in;
    // Null here means that wrapErrors itself must return null. Otherwise the result must contain
    // this sentinel.
    base::Error want_identity;  // null: compare by kind below
  };
  // In the joined case the server error is listed first, yet ErrClientDisconnected is expected:
  // the closed-topology rule has to run before the server rule. Swapping those rules would turn
  // this input into a CommandError.
  const Case cases[] = {
      {"unacknowledged marker, wrapped", base::Wrap(driver::ErrUnacknowledgedWrite, "insert"),
       nullptr},
      {"closed topology before the server error",
       base::NewWrapped("both", {server, topology::ErrTopologyClosed}), ErrClientDisconnected},
      {"closed topology alone", topology::ErrTopologyClosed, ErrClientDisconnected},
      {"codec nil value", base::Wrap(codecutil::ErrNilValue, "filter"), ErrNilValue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error got = wrapErrors(c.in);
    // The unacknowledged marker is not a failure, so it disappears even when wrapped in more text.
    if (!c.want_identity) {
      EXPECT_FALSE(got);
    } else {
      EXPECT_TRUE(base::Is(got, c.want_identity)) << (got ? got.Message() : "null");
    }
  }
  // Null stays null, so callers can pass a result through without testing it first.
  EXPECT_FALSE(wrapErrors(nullptr));
  const base::Error plain = base::New("something else");
  // An error that matches no rule must still be found by identity in what comes back.
  EXPECT_TRUE(base::Is(wrapErrors(plain), plain));
}

// The command error keeps the whole error given, prints exactly its text, and copies the server
// error's fields.
TEST(WrapErrors, ServerErrorBecomesCommandErrorWithTheWholeText) {
  // The "outer" wrapper makes the two texts differ: the whole error's text includes it, while the
  // server's own message is just "shutting down".
  const base::Error in =
      base::Wrap(ServerError(11600, "InterruptedAtShutdown", "shutting down"), "outer");
  base::Error got = wrapErrors(in);
  const CommandError* ce = base::As<CommandError>(got);
  ASSERT_NE(nullptr, ce);
  EXPECT_EQ(in.Message(), got.Message());
  // The identity is checked against the outer error, so keeping just the inner server error would
  // fail here.
  EXPECT_TRUE(base::Is(ce->wrapped, in));
  EXPECT_EQ(11600, ce->code);
  EXPECT_EQ("InterruptedAtShutdown", ce->name);
  EXPECT_EQ("shutting down", ce->message);
  EXPECT_TRUE(ce->HasErrorLabel("TransientTransactionError"));
  EXPECT_EQ((std::vector<uint8_t>{5, 0, 0, 0, 0}), ce->raw);
}

// A legacy failure carries its details in the reply document, and they count only with the exact
// type: `$err` as a string and `code` as an int32. Another type is no error; the field falls back
// to "" or 0.
TEST(WrapErrors, LegacyQueryFailure) {
  struct Case {
    const char* name;
    std::vector<uint8_t> reply;
    int32_t code;
    std::string message;
  };
  const Case cases[] = {
      {"string $err and int32 code", Reply([](auto& b) {
         bc::AppendStringElement(b, "$err", "bad query");
         bc::AppendInt32Element(b, "code", 17);
       }),
       17, "bad query"},
      {"int64 code and no string $err", Reply([](auto& b) {
         // Both elements are present but of the wrong type, so 17 stored as an int64 gives code 0
         // and the int32 `$err` gives an empty message.
         bc::AppendInt32Element(b, "$err", 3);
         bc::AppendInt64Element(b, "code", 17);
       }),
       0, ""},
      {"double code", Reply([](auto& b) { bc::AppendDoubleElement(b, "code", 17.0); }), 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto qf = std::make_shared<driver::QueryFailureError>();
    qf->message = "query failure";
    qf->response = c.reply;
    const base::Error in(qf);
    base::Error got = wrapErrors(in);
    const CommandError* ce = base::As<CommandError>(got);
    ASSERT_NE(nullptr, ce);
    // The name comes from the driver error's message, while the server's text goes to `message`;
    // the two are easy to swap.
    EXPECT_EQ("query failure", ce->name);
    EXPECT_EQ(c.code, ce->code);
    EXPECT_EQ(c.message, ce->message);
    EXPECT_EQ(c.reply, ce->raw);
    EXPECT_TRUE(base::Is(ce->wrapped, in));
  }
}

// An encryption-layer error becomes a QuarrocryptError printing exactly the text given; it sits
// after the server rules and before the codec rules.
TEST(WrapErrors, CryptError) {
  const base::Error crypt = base::MakeError<quarrocrypt::Error>(51, "key vault unreachable");
  const base::Error server = ServerError(11600, "InterruptedAtShutdown", "shutting down");
  struct Case {
    const char* name;
    base::Error in;
    bool want_crypt;  // false: a CommandError
  };
  // Both kinds of neighbour are covered with the list order against the rule order: the codec
  // errors stand before the crypt error and still lose, and the crypt error stands before the
  // server error and still loses.
  const Case cases[] = {
      {"alone, wrapped", base::Wrap(crypt, "encrypting insert"), true},
      {"before the codec nil value", base::NewWrapped("both", {codecutil::ErrNilValue, crypt}),
       true},
      {"before the codec encoding error",
       base::NewWrapped(
           "both", {base::MakeError<codecutil::MarshalError>("Widget", base::New("x")), crypt}),
       true},
      {"after a server error", base::NewWrapped("both", {crypt, server}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error got = wrapErrors(c.in);
    const QuarrocryptError* qe = base::As<QuarrocryptError>(got);
    if (!c.want_crypt) {
      EXPECT_EQ(nullptr, qe);
      EXPECT_NE(nullptr, base::As<CommandError>(got));
      // The checks below dereference `qe`, which is null for the server case.
      continue;
    }
    ASSERT_NE(nullptr, qe);
    EXPECT_EQ(51, qe->code);
    EXPECT_EQ("key vault unreachable", qe->message);
    EXPECT_TRUE(base::Is(qe->wrapped, c.in));
    EXPECT_EQ(c.in.Message(), got.Message());
    // The original crypt error stays reachable through the result, below the text that wraps it.
    EXPECT_TRUE(base::Is(got, crypt));
  }
  // The layer error prints a fixed text and not its stored message. So `qe->message` must be read
  // from the field, while the result's text has to follow `c.in.Message()`.
  EXPECT_EQ("client-side encryption not enabled. add the cse build tag to support",
            crypt.Message());
}

TEST(WrapErrors, MarshalErrorKeepsTheTextGiven) {
  const base::Error in =
      base::MakeError<codecutil::MarshalError>("Widget", base::New("no encoder"));
  base::Error got = wrapErrors(in);
  const MarshalError* me = base::As<MarshalError>(got);
  ASSERT_NE(nullptr, me);
  EXPECT_EQ("Widget", me->value_type);
  EXPECT_EQ(in.Message(), got.Message());
}

// The modes are bit flags: rrAll is 2 + 4 = 6, and rrAllUnacknowledged adds 8 to make 14.
TEST(WrapErrors, ResultModes) {
  EXPECT_EQ(1u, rrNone);
  EXPECT_EQ(2u, rrOne);
  EXPECT_EQ(4u, rrMany);
  EXPECT_EQ(8u, rrUnacknowledged);
  EXPECT_EQ(6u, rrAll);
  EXPECT_EQ(14u, rrAllUnacknowledged);

  WriteOutcome ok = processWriteError(nullptr);
  EXPECT_EQ(rrAll, ok.mode);
  EXPECT_FALSE(ok.err);
  EXPECT_TRUE(isAcknowledged(ok.mode));

  // The marker is taken out of the error and kept as the rrUnacknowledged bit, so the caller sees
  // success but can still tell that nothing was confirmed.
  WriteOutcome unack = processWriteError(base::Wrap(driver::ErrUnacknowledgedWrite, "w0"));
  EXPECT_EQ(rrAllUnacknowledged, unack.mode);
  EXPECT_FALSE(unack.err);
  EXPECT_FALSE(isAcknowledged(unack.mode));

  // Errors without a mode of their own give rrNone and go through the same mapping as wrapErrors.
  WriteOutcome other = processWriteError(topology::ErrTopologyClosed);
  EXPECT_EQ(rrNone, other.mode);
  EXPECT_TRUE(base::Is(other.err, ErrClientDisconnected));
}

TEST(WrapErrors, WriteCommandErrorBecomesWriteException) {
  auto wce = std::make_shared<driver::WriteCommandError>();
  wce->labels = {"RetryableWriteError"};
  wce->raw = {5, 0, 0, 0, 0};
  driver::WriteError we;
  we.index = 3;
  we.code = 11000;
  we.message = "dup";
  wce->write_errors.errors.push_back(we);
  // push_back stores a copy, so `we` can be refilled for the second entry without changing the
  // first.
  we.index = 4;
  we.code = 121;
  we.message = "invalid";
  wce->write_errors.errors.push_back(we);
  WriteOutcome out = processWriteError(base::Error(wce));
  // Unlike the closed topology above, a write command error comes with a mode other than rrNone:
  // rrMany is set beside the exception.
  EXPECT_EQ(rrMany, out.mode);
  const WriteException* ex = base::As<WriteException>(out.err);
  ASSERT_NE(nullptr, ex);
  ASSERT_EQ(2u, ex->write_errors.errors.size());
  EXPECT_EQ(3, ex->write_errors.errors[0].index);
  EXPECT_EQ(121, ex->write_errors.errors[1].code);
  EXPECT_FALSE(ex->write_concern_error);
  EXPECT_EQ(wce->labels, ex->labels);
  EXPECT_EQ(wce->raw, ex->raw);
  // One entry with code 11000 is enough; the second entry's 121 does not hide it.
  EXPECT_TRUE(IsDuplicateKeyError(out.err));

  // Only a write concern error: an empty write-error list, and its labels are not copied.
  auto only_wc = std::make_shared<driver::WriteCommandError>();
  driver::WriteConcernError dwc;
  dwc.name = "WriteConcernTimeout";
  dwc.code = 64;
  dwc.message = "waiting for replication timed out";
  dwc.labels = {"x"};
  only_wc->write_concern_error = dwc;
  out = processWriteError(base::Error(only_wc));
  // `ex` pointed into the error that `out` held before the assignment, so it has to be looked up
  // again.
  ex = base::As<WriteException>(out.err);
  ASSERT_NE(nullptr, ex);
  EXPECT_TRUE(ex->write_errors.errors.empty());
  EXPECT_EQ(
      "write exception: write concern error: (WriteConcernTimeout) waiting for replication timed "
      "out",
      out.err.Message());
}

TEST(WrapErrors, WaitQueueTimeoutIsATimeout) {
  auto wq = std::make_shared<topology::WaitQueueTimeoutError>();
  // The cause is a plain error, so the timeout verdict must come from the wait-queue error itself,
  // found through the outer wrapper.
  wq->Wrapped = base::New("pool busy");
  EXPECT_TRUE(IsTimeout(base::Wrap(base::Error(wq), "checkout")));
}

}  // namespace wrap_errors_test
}  // namespace quarro
