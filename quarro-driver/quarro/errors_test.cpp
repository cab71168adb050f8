/*
 * Checks the texts of the public error records and the answers of the predicates that classify
 * them. Records are built by hand, turned into base::Error values with base::MakeError and, where
 * the chain matters, nested with base::Wrap or set side by side with base::Join. The table tests
 * run each row under its own trace name, so a failure tells which rule broke. Several rows hold a
 * near miss that differs from a passing row in one respect, which pins down the exact condition.
 */
#include "quarro-driver/quarro/errors.h"

#include <gtest/gtest.h>

#include "base/context.h"

namespace quarro {
namespace errors_test {

// Leaves index, details and raw at their defaults; with empty details, Message() is just the
// message.
WriteError MakeWriteError(int64_t code, std::string message) {
  WriteError we;
  we.code = code;
  we.message = std::move(message);
  return we;
}

// An empty name drops the "(Name) " prefix from the text.
WriteConcernError MakeWriteConcernError(int64_t code, std::string name, std::string message) {
  WriteConcernError wce;
  wce.code = code;
  wce.name = std::move(name);
  wce.message = std::move(message);
  return wce;
}

// A socket error whose timeout answer is chosen by the test, so both outcomes of the socket check
// in IsTimeout can be reached.
class FakeSocketError final : public base::ErrorImpl, public driver::SocketError {
 public:
  explicit FakeSocketError(bool timeout) : timeout_(timeout) {}
  std::string Message() const override { return "socket failure"; }
  std::string_view TypeName() const override { return "FakeSocketError"; }
  bool Timeout() const override { return timeout_; }

 private:
  bool timeout_;
};

TEST(CommandError, TextPieces) {
  struct Case {
    const char* name;
    const char* code_name;
    const char* message;
    base::Error wrapped;
    bool wrapped_msg_only;
    const char* want;
  };
  const base::Error inner = base::New("inner");
  // The rows add one piece at a time. The last repeats "all pieces" with only the flag changed,
  // showing that the flag alone hides name and message.
  const Case cases[] = {
      {"message only", "", "boom", nullptr, false, " boom"},
      {"name only", "Unauthorized", "", nullptr, false, "(Unauthorized)"},
      {"all pieces", "Unauthorized", "boom", inner, false, "(Unauthorized) boom: inner"},
      {"nothing", "", "", nullptr, false, ""},
      {"wrapped text only", "Unauthorized", "boom", inner, true, "inner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandError ce;
    ce.name = c.code_name;
    ce.message = c.message;
    ce.wrapped = c.wrapped;
    ce.wrapped_msg_only = c.wrapped_msg_only;
    EXPECT_EQ(ce.Message(), c.want);
  }
}

TEST(WriteException, TextsAndQueries) {
  WriteException only_wce;
  // The only 11000 sits in the write concern error, so the duplicate-key answer below proves that
  // its code is searched as well.
  only_wce.write_concern_error = MakeWriteConcernError(11000, "", "dup on wce");
  EXPECT_EQ(only_wce.Message(), "write exception: write concern error: dup on wce");
  EXPECT_TRUE(IsDuplicateKeyError(base::MakeError<WriteException>(only_wce)));

  WriteException both;
  both.write_concern_error = MakeWriteConcernError(64, "WriteConcernFailed", "waiting");
  // Two entries with different codes and texts, needed for the mismatched pair asked for further
  // down.
  both.write_errors.errors = {MakeWriteError(2, "bad value"), MakeWriteError(11000, "dup key")};
  both.labels = {"RetryableWriteError"};
  EXPECT_EQ(both.Message(),
            "write exception: write concern error: (WriteConcernFailed) waiting, write errors: "
            "[bad value, dup key]");
  // The write concern code 64 comes last here, although its text comes first in the message above.
  EXPECT_EQ(both.ErrorCodes(), (std::vector<int64_t>{2, 11000, 64}));
  EXPECT_TRUE(both.HasErrorCode(64));
  EXPECT_TRUE(both.HasErrorLabel("RetryableWriteError"));
  // Matches inside "waiting", the write concern message; neither write error contains it.
  EXPECT_TRUE(both.HasErrorMessage("wait"));
  EXPECT_TRUE(both.HasErrorCodeWithMessage(2, "bad"));
  // Code 2 and "dup" both occur, but in different entries, so the pair does not match.
  EXPECT_FALSE(both.HasErrorCodeWithMessage(2, "dup"));

  EXPECT_EQ(WriteException().Message(), "write exception: no causes");
  EXPECT_EQ(BulkWriteException().Message(), "bulk write exception: no causes");
  // The client-level exception uses the same prefix as the collection one, so the two empty texts
  // are equal.
  EXPECT_EQ(ClientBulkWriteException().Message(), "bulk write exception: no causes");

  BulkWriteException bulk;
  BulkWriteError bwe;
  // The code is set on the inner write error, so finding it through bulk shows that BulkWriteError
  // passes the question on.
  bwe.write_error = MakeWriteError(11000, "dup key");
  bulk.write_errors = {bwe};
  EXPECT_EQ(bulk.Message(), "bulk write exception: write errors: [dup key]");
  EXPECT_TRUE(bulk.HasErrorCode(11000));
}

TEST(JoinBatchErrors, ListsThenCountsTheRest) {
  std::vector<WriteError> three = {MakeWriteError(1, "a"), MakeWriteError(1, "b"),
                                   MakeWriteError(1, "c")};
  EXPECT_EQ(JoinBatchErrors(std::span<const WriteError>(three)), "[a, b, c]");
  EXPECT_EQ(JoinBatchErrors(std::span<const WriteError>()), "[]");

  // Each text is 1000 bytes: after two of them and a separator the text passes 2000 bytes, so the
  // third separator is followed by the count of the three errors not listed.
  std::vector<WriteError> many(5, MakeWriteError(1, std::string(1000, 'x')));
  // The length is checked before each entry is added: 1 + 1000 + 2 = 1003 before the second, then
  // 1003 + 1000 + 2 = 2005 before the third, which is over 2000. The count is 5 - 2 = 3.
  std::string joined = JoinBatchErrors(std::span<const WriteError>(many));
  EXPECT_EQ(joined,
            "[" + std::string(1000, 'x') + ", " + std::string(1000, 'x') + ", +3 more errors...]");
}

TEST(IsDuplicateKeyError, Codes) {
  struct Case {
    const char* name;
    base::Error err;
    bool want;
  };
  auto command = [](int32_t code, std::string message) {
    CommandError ce;
    ce.code = code;
    ce.message = std::move(message);
    return base::MakeError<CommandError>(ce);
  };
  // Carries a duplicate-key code on purpose, so the false expected for it can only come from its
  // not being a ServerError.
  ClientBulkWriteException client_bulk;
  client_bulk.write_error = MakeWriteError(11000, "dup");
  const Case cases[] = {
      {"11000", command(11000, "x"), true},
      {"11001", command(11001, "x"), true},
      {"12582", command(12582, "x"), true},
      {"16460 with blanks", command(16460, "err E11000 dup"), true},
      {"16460 without blanks", command(16460, "errE11000 dup"), false},
      {"wrapped", base::Wrap(command(11000, "x"), "inserting"), true},
      {"other code", command(2, "x"), false},
      {"client bulk write is no server error",
       base::MakeError<ClientBulkWriteException>(client_bulk), false},
      {"no server error", base::New("x"), false},
      {"null", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsDuplicateKeyError(c.err), c.want);
  }
}

TEST(IsTimeout, Rules) {
  // Only the name is set and the code stays 0; the next record does the reverse, so each sign is
  // tested alone.
  CommandError max_time;
  max_time.name = "MaxTimeMSExpired";
  CommandError code_fifty;
  code_fifty.code = 50;
  // Code 2 is no time limit, so the label is the only thing that can make this a timeout.
  CommandError other;
  other.code = 2;
  other.labels = {"NetworkTimeoutError"};
  WriteException wce_timeout;
  wce_timeout.write_concern_error = MakeWriteConcernError(50, "", "timed out");
  // Has no wrapped error, so being a TimeoutError must be enough by itself.
  TimeoutError txn_timeout;
  base::Error labeled_timeout = base::MakeError<CommandError>(other);
  // The labeled part counts as a timeout in its own row. Joined with a socket error that answers
  // false, the whole must give false, because IsTimeout asks the socket error before any label.
  base::Error socket_no_timeout =
      base::Join({base::MakeError<FakeSocketError>(false), labeled_timeout});

  struct Case {
    const char* name;
    base::Error err;
    bool want;
  };
  const Case cases[] = {
      {"deadline", base::Wrap(base::ErrDeadlineExceeded, "reading"), true},
      {"would exceed", driver::ErrDeadlineWouldBeExceeded, true},
      {"transaction timeout", base::MakeError<TimeoutError>(txn_timeout), true},
      {"max time name", base::MakeError<CommandError>(max_time), true},
      {"code 50", base::MakeError<CommandError>(code_fifty), true},
      {"write concern 50", base::MakeError<WriteException>(wce_timeout), true},
      {"socket timeout", base::MakeError<FakeSocketError>(true), true},
      {"socket says no, ending the test", socket_no_timeout, false},
      {"labeled network timeout", labeled_timeout, true},
      {"plain", base::New("x"), false},
      {"null", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsTimeout(c.err), c.want);
  }
}

TEST(ErrorHasLabel, AsksOnlyTheFirstLabeledError) {
  CommandError front;
  front.labels = {"A"};
  CommandError behind;
  behind.labels = {"B"};
  // The order in the join decides which error is asked: "B" is in the chain, but only behind the
  // first labeled error.
  base::Error chain =
      base::Join({base::MakeError<CommandError>(front), base::MakeError<CommandError>(behind)});
  EXPECT_TRUE(ErrorHasLabel(chain, "A"));
  EXPECT_FALSE(ErrorHasLabel(chain, "B"));
  EXPECT_FALSE(ErrorHasLabel(base::New("x"), "A"));

  TimeoutError timeout;
  // TimeoutError has no labels of its own, so "B" can only be found by passing the question to the
  // wrapped error.
  timeout.wrapped = base::MakeError<CommandError>(behind);
  EXPECT_TRUE(ErrorHasLabel(base::MakeError<TimeoutError>(timeout), "B"));
  EXPECT_EQ(TimeoutError().Message(), "operation timed out");
  TimeoutError with_cause;
  with_cause.wrapped = base::New("retry budget spent");
  EXPECT_EQ(with_cause.Message(), "operation timed out: retry budget spent");
}

TEST(ErrorValues, InvalidArgumentsAreBothValueAndKind) {
  // The added context checks that both the fixed value and its kind are found below the top of the
  // chain.
  base::Error err = base::Wrap(ErrEmptySlice, "inserting");
  EXPECT_TRUE(base::Is(err, ErrEmptySlice));
  EXPECT_NE(base::As<InvalidArgumentError>(err), nullptr);
  EXPECT_EQ(ErrEmptySlice.Message(), "must provide at least one element in input slice");
  // ErrNoDocuments is a plain error, so not every fixed value is an invalid argument.
  EXPECT_EQ(base::As<InvalidArgumentError>(ErrNoDocuments), nullptr);

  ErrMapForOrderedArgument map_arg;
  map_arg.param_name = "sort";
  EXPECT_EQ(map_arg.Message(), "multi-key map passed in for ordered parameter sort");

  // wrapped_msg_only stays false here and for crypt below, so the full texts are checked and not
  // the translated form that wrapErrors produces.
  MarshalError marshal;
  marshal.value_type = "int";
  marshal.err = base::New("no encoder");
  EXPECT_EQ(marshal.Message(), "cannot marshal type int to a BSON Document: no encoder");
  QuarrocryptError crypt;
  crypt.code = 3;
  crypt.message = "bad key";
  EXPECT_EQ(crypt.Message(), "quarrocrypt error 3: bad key");
}

}  // namespace errors_test
}  // namespace quarro
