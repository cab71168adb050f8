/*
 * Pins down how the driver's error kinds print themselves and how they answer the questions the
 * execution engine asks. Errors are built by filling their fields directly, without parsing a
 * reply, so a failing check points at the text or the predicate itself. The first group covers
 * message formats and unwrapping; the rest cover node state, missing namespace, storage engine
 * support and retryability. Many expectations come in pairs that differ in one code, letter or
 * wire version, which marks the exact edge of a rule.
 */
#include "quarro-driver/driver/errors.h"

#include <gtest/gtest.h>

namespace quarro::driver {
namespace errors_test {

// The name, the wrapped error and the topology version keep their defaults, so a test that needs
// one sets it on the returned value.
Error CommandFailure(int32_t code, std::string message, std::vector<std::string> labels = {}) {
  Error e;
  e.code = code;
  e.message = std::move(message);
  e.labels = std::move(labels);
  return e;
}

TEST(DriverError, Texts) {
  Error plain = CommandFailure(0, "command failed");
  EXPECT_EQ(plain.Message(), " command failed");

  Error named = CommandFailure(50, "operation exceeded time limit");
  named.name = "MaxTimeMSExpired";
  named.wrapped = base::ErrDeadlineExceeded;
  EXPECT_EQ(named.Message(),
            "(MaxTimeMSExpired) operation exceeded time limit: context deadline exceeded");
  // base::Is works on a base::Error, so the value is boxed first; the match then depends on Unwrap
  // handing out the deadline error.
  base::Error as_error = base::MakeError<Error>(named);
  EXPECT_TRUE(base::Is(as_error, base::ErrDeadlineExceeded));

  WriteCommandError wce;
  wce.write_errors.errors.resize(2);
  wce.write_errors.errors[0].message = "m1";
  wce.write_errors.errors[1].message = "m2";
  EXPECT_EQ(wce.Message(), "write command error: [{write errors: [{m1}, {m2}]}, {<nil>}]");
  wce.write_concern_error.emplace();
  wce.write_concern_error->name = "WriteConcernFailed";
  wce.write_concern_error->message = "waiting";
  EXPECT_EQ(wce.Message(),
            "write command error: [{write errors: [{m1}, {m2}]}, {(WriteConcernFailed) waiting}]");

  ResponseError bare;
  bare.message = "malformed reply";
  EXPECT_EQ(bare.Message(), "malformed reply");
  bare.wrapped = base::New("short read");
  EXPECT_EQ(bare.Message(), "malformed reply: short read");

  InvalidOperationError missing;
  missing.missing_field = "Database";
  EXPECT_EQ(missing.Message(), "the Database field must be set on Operation");

  // A legacy reply shows as its canonical Extended JSON; unreadable bytes as nothing.
  QueryFailureError query;
  query.message = "command failure";
  query.response = {0x0F, 0, 0, 0, 0x10, 'c', 'o', 'd', 'e', 0, 2, 0, 0, 0, 0};
  EXPECT_EQ(query.Message(), R"(command failure: {"code":{"$numberInt":"2"}})");
  // Nine bytes are fewer than the fifteen the length field declares, so the document no longer
  // reads and only the prefix remains.
  query.response.resize(9);
  EXPECT_EQ(query.Message(), "command failure: ");

  EXPECT_EQ(
      ErrDeadlineWouldBeExceeded.Message(),
      "operation not sent to server, as Timeout would be exceeded: context deadline exceeded");
  EXPECT_TRUE(base::Is(ErrDeadlineWouldBeExceeded, base::ErrDeadlineExceeded));
}

TEST(DriverError, NodeStatePredicates) {
  struct Case {
    const char* name;
    int32_t code;
    const char* message;
    bool recovering, shutting_down, not_primary, retryable_read;
  };
  // Codes 10107 and 10058 both mean not primary, yet only 10107 allows a read retry, so the two
  // sets of codes must stay separate.
  const Case cases[] = {
      {"recovering and shutting down code", 11600, "command failed", true, true, false, true},
      {"not primary code, any message", 10107, "anything", false, false, true, true},
      {"not-primary code outside retryable", 10058, "x", false, false, true, false},
      {"message test needs code 0", 0, "not master and more", false, false, true, false},
      {"message ignored with a code", 1, "not master", false, false, false, false},
      {"recovering message", 0, "node is recovering", true, false, false, false},
      {"shutting down message", 0, "node is shutting down", false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = CommandFailure(c.code, c.message);
    EXPECT_EQ(e.NodeIsRecovering(), c.recovering);
    EXPECT_EQ(e.NodeIsShuttingDown(), c.shutting_down);
    EXPECT_EQ(e.NotPrimary(), c.not_primary);
    EXPECT_EQ(e.RetryableRead(), c.retryable_read);

    // The same inputs must give the same node state on a write concern error; it has no
    // RetryableRead, so that column is not checked here.
    WriteConcernError wce;
    wce.code = c.code;
    wce.message = c.message;
    EXPECT_EQ(wce.NodeIsRecovering(), c.recovering);
    EXPECT_EQ(wce.NodeIsShuttingDown(), c.shutting_down);
    EXPECT_EQ(wce.NotPrimary(), c.not_primary);
  }
}

TEST(DriverError, NamespaceAndStorageEngine) {
  EXPECT_TRUE(CommandFailure(26, "whatever").NamespaceNotFound());
  EXPECT_TRUE(CommandFailure(8, "ns not found").NamespaceNotFound());
  // With a code other than 26 the whole message has to match, so a trailing period or another
  // letter case fails.
  EXPECT_FALSE(CommandFailure(8, "ns not found.").NamespaceNotFound());
  EXPECT_FALSE(CommandFailure(8, "NS NOT FOUND").NamespaceNotFound());

  EXPECT_TRUE(
      CommandFailure(20, "Transaction numbers are only allowed").UnsupportedStorageEngine());
  // The message alone is not enough: code 20 is needed too. The text match ignores case and
  // accepts more text after it.
  EXPECT_FALSE(CommandFailure(21, "transaction numbers").UnsupportedStorageEngine());
  WriteCommandError wce;
  wce.write_errors.errors.resize(1);
  wce.write_errors.errors[0].code = 20;
  wce.write_errors.errors[0].message = "TRANSACTION NUMBERS unsupported";
  EXPECT_TRUE(wce.UnsupportedStorageEngine());
}

TEST(DriverError, RetryableWrite) {
  const std::optional<int32_t> unknown;
  EXPECT_TRUE(CommandFailure(0, "x", {"NetworkError"}).RetryableWrite(17));
  EXPECT_TRUE(CommandFailure(0, "x", {"RetryableWriteError"}).RetryableWrite(17));
  // Code 91 counts up to wire version 8 or when the version is unknown; from 9 on only a label
  // does.
  EXPECT_FALSE(CommandFailure(91, "x").RetryableWrite(9));
  EXPECT_TRUE(CommandFailure(91, "x").RetryableWrite(8));
  EXPECT_TRUE(CommandFailure(91, "x").RetryableWrite(unknown));
  EXPECT_FALSE(CommandFailure(2, "x").RetryableWrite(unknown));
}

TEST(WriteCommandError, RetryableByLabelWireVersionAndServerKind) {
  constexpr uint32_t kReplicaSetMember = 4;
  WriteCommandError labeled;
  labeled.labels = {"RetryableWriteError"};
  labeled.write_concern_error.emplace();
  labeled.write_concern_error->code = 91;
  EXPECT_TRUE(labeled.HasErrorLabel("RetryableWriteError"));
  // Labels sit on the outer error, and the inner list stays empty.
  EXPECT_FALSE(labeled.write_concern_error->labels.size());
  EXPECT_TRUE(labeled.Retryable(kReplicaSetMember, 17));

  WriteCommandError unlabeled = labeled;
  unlabeled.labels.clear();
  EXPECT_FALSE(unlabeled.Retryable(kReplicaSetMember, 9));
  EXPECT_TRUE(unlabeled.Retryable(kReplicaSetMember, 8));
  // A router at version 8 is judged by labels alone, while with no known version the code still
  // decides.
  EXPECT_FALSE(unlabeled.Retryable(kRouterServerKind, 8));
  EXPECT_TRUE(unlabeled.Retryable(kRouterServerKind, std::nullopt));

  // With neither a label nor a write concern error there is nothing to retry on.
  WriteCommandError no_wce;
  EXPECT_FALSE(no_wce.Retryable(kReplicaSetMember, 8));
}

TEST(RetryMode, Enabled) {
  EXPECT_FALSE(Enabled(RetryMode::RetryNone));
  EXPECT_TRUE(Enabled(RetryMode::RetryOnce));
  EXPECT_TRUE(Enabled(RetryMode::RetryOncePerCommand));
  EXPECT_TRUE(Enabled(RetryMode::RetryContext));
  // A value outside the enumerators counts as disabled.
  EXPECT_FALSE(Enabled(static_cast<RetryMode>(7)));
}

}  // namespace errors_test
}  // namespace quarro::driver
