// ExtractErrorFromServerResponse on hand-written replies and on the replies the test cluster
// really sends when a fail point is armed.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quarro-driver/driver/docs_for_test.h"
#include "quarro-driver/driver/errors.h"
#include "testcluster/core/value.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"

namespace quarro::driver {
namespace extract_error_test {

using testing::Doc;

// Sweeps the spellings of the ok flag. The number 1 as an int32, a double or an int64 and the
// boolean true count as success. The string "1", other numbers such as 2 or 1.5, a missing flag
// and a key in another case count as failure.
TEST(ExtractErrorFromServerResponse, OkSpellings) {
  const struct {
    const char* reply;
    bool success;
  } cases[] = {
      {R"({"ok": 1})", true},
      {R"({"ok": 1.0})", true},
      {R"({"ok": true})", true},
      {R"({"ok": {"$numberLong": "1"}})", true},
      {R"({"ok": "1"})", false},
      {R"({"ok": 0})", false},
      {R"({"ok": 2})", false},
      {R"({"ok": 1.5})", false},
      {R"({"ok": false})", false},
      {R"({})", false},
      // A repeated key is read twice; the flag is the OR of the occurrences.
      {R"({"ok": 1, "ok": 0})", true},
      {R"({"ok": 0, "ok": 1})", true},
      {R"({"Ok": 1})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    base::Error err = ExtractErrorFromServerResponse(Doc(c.reply));
    if (c.success) {
      EXPECT_EQ(err, nullptr);
      continue;
    }
    const Error* e = base::As<Error>(err);
    // The error is tested before its text is asked for, so a case that wrongly gives no error at
    // all prints words of its own instead.
    ASSERT_NE(e, nullptr) << (err ? err.Message() : "no error");
    EXPECT_EQ(e->code, 0);
    EXPECT_EQ(e->message, "command failed");
    // The rendered text is the name in parentheses, a space and then the message. Without a
    // codeName the parentheses disappear but the space stays, hence the leading blank.
    EXPECT_EQ(err.Message(), " command failed");
  }
}

// Reads each field of a failed command's reply from one document that also holds the awkward
// inputs: an empty errmsg, a label that is not a string, and errorLabels given twice.
TEST(ExtractErrorFromServerResponse, CommandErrorFields) {
  const std::vector<uint8_t> reply = Doc(R"({
      "ok": 0, "errmsg": "", "code": 11600, "codeName": "InterruptedAtShutdown",
      "errorLabels": ["A", 5, "B"], "errorLabels": ["C"],
      "topologyVersion": {"processId": {"$oid": "0102030405060708090a0b0c"},
                          "counter": {"$numberLong": "7"}}})");
  base::Error err = ExtractErrorFromServerResponse(reply);
  const Error* e = base::As<Error>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 11600);
  // An empty errmsg is treated like a missing one, so the default text takes its place.
  EXPECT_EQ(e->message, "command failed");
  EXPECT_EQ(e->name, "InterruptedAtShutdown");
  // Labels of repeated errorLabels arrays accumulate in reply order and elements that are not
  // strings are dropped: ["A", 5, "B"] followed by ["C"] gives A, B, C.
  EXPECT_EQ(e->labels, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_TRUE(e->NodeIsRecovering());
  EXPECT_TRUE(e->NodeIsShuttingDown());
  EXPECT_TRUE(e->RetryableRead());
  ASSERT_TRUE(e->topology_version.has_value());
  EXPECT_EQ(e->topology_version->Counter, 7);
  // The process id has 12 bytes, so index 11 is its last one, and checking it shows that the whole
  // id was copied.
  EXPECT_EQ(e->topology_version->ProcessID[11], 0x0c);
  // The error keeps the complete reply byte for byte, not just the fields it understood.
  EXPECT_EQ(e->raw, reply);
  // Code 11600 has no underlying error to wrap, unlike code 50, which the deadline test below
  // covers.
  EXPECT_EQ(e->wrapped, nullptr);
  EXPECT_EQ(err.Message(), "(InterruptedAtShutdown) command failed");
}

// Pins down how the code's BSON type matters. An int64 or a double 10107 is ignored and leaves
// code 0, and the message text then decides NotPrimary: "not master" makes it true, "x" does not.
// With a nonzero code the text is not consulted, so code 1 with "not master" is false. A string
// after a valid code leaves the earlier value, which is why 13435 survives "1".
TEST(ExtractErrorFromServerResponse, CodeIsReadOnlyAsInt32) {
  const struct {
    const char* reply;
    int32_t code;
    bool not_primary;
  } cases[] = {
      {R"({"ok": 0, "code": {"$numberLong": "10107"}, "errmsg": "not master"})", 0, true},
      {R"({"ok": 0, "code": 10107.0, "errmsg": "x"})", 0, false},
      {R"({"ok": 0, "code": 10107, "errmsg": "x"})", 10107, true},
      {R"({"ok": 0, "code": 1, "errmsg": "not master"})", 1, false},
      // The last scalar wins.
      {R"({"ok": 0, "code": 1, "code": 13435})", 13435, true},
      {R"({"ok": 0, "code": 13435, "code": "1"})", 13435, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    base::Error err = ExtractErrorFromServerResponse(Doc(c.reply));
    const Error* e = base::As<Error>(err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, c.code);
    EXPECT_EQ(e->NotPrimary(), c.not_primary);
  }
}

// Code 50 is the server's own time limit. The error wraps the deadline error, so callers can test
// for a timeout with base::Is whether the client or the server ran out of time, and the wrapped
// text is appended after a colon.
TEST(ExtractErrorFromServerResponse, MaxTimeExpiredWrapsTheDeadlineError) {
  base::Error err = ExtractErrorFromServerResponse(
      Doc(R"({"ok": 0, "code": 50, "codeName": "MaxTimeMSExpired", "errmsg": "time limit"})"));
  EXPECT_EQ(err.Message(), "(MaxTimeMSExpired) time limit: context deadline exceeded");
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded));
}

// The ok flag is decided before the write sections count: with ok 0 the result is a plain Error
// even though writeErrors and writeConcernError are both present.
TEST(ExtractErrorFromServerResponse, FailedReplyNeverGivesWriteErrors) {
  base::Error err = ExtractErrorFromServerResponse(
      Doc(R"({"ok": 0, "writeErrors": [{"index": 0, "code": 11000, "errmsg": "dup"}],
              "writeConcernError": {"code": 64}})"));
  EXPECT_NE(base::As<Error>(err), nullptr);
  EXPECT_EQ(base::As<WriteCommandError>(err), nullptr);
}

// A reply with ok 1 can still report failed writes. The array mixes one complete entry with
// damaged ones to show that bad fields fall back to defaults without losing the entry.
TEST(ExtractErrorFromServerResponse, WriteErrors) {
  const std::vector<uint8_t> reply = Doc(R"({
      "ok": 1, "n": 1, "errorLabels": ["L"],
      "writeErrors": [
        {"index": 3, "code": 11000, "errmsg": "dup key", "errInfo": {"k": 1}},
        5,
        {"code": 2.0, "errmsg": 7},
        {"index": {"$numberLong": "9"}, "code": "x"}
      ]})");
  base::Error err = ExtractErrorFromServerResponse(reply);
  EXPECT_EQ(base::As<Error>(err), nullptr);
  const WriteCommandError* wce = base::As<WriteCommandError>(err);
  ASSERT_NE(wce, nullptr);
  // Four array elements give three errors, because the bare 5 is not a document and is skipped.
  ASSERT_EQ(wce->write_errors.errors.size(), 3u);
  const WriteError& first = wce->write_errors.errors[0];
  EXPECT_EQ(first.index, 3);
  EXPECT_EQ(first.code, 11000);
  EXPECT_EQ(first.message, "dup key");
  EXPECT_EQ(first.details, Doc(R"({"k": 1})"));
  // Each write error also keeps its own subdocument as raw bytes, separate from the raw bytes of
  // the whole reply checked further down.
  EXPECT_EQ(first.raw,
            Doc(R"({"index": 3, "code": 11000, "errmsg": "dup key", "errInfo": {"k": 1}})"));
  EXPECT_EQ(wce->write_errors.errors[1].index, 0);
  // Inside writeErrors the code may be a double, so 2.0 becomes 2, whereas a top-level code must
  // be an int32. The missing index and the numeric errmsg of this entry become 0 and an empty
  // string.
  EXPECT_EQ(wce->write_errors.errors[1].code, 2);
  EXPECT_EQ(wce->write_errors.errors[1].message, "");
  // An int64 index is accepted as 9, while the string code "x" is ignored and leaves 0.
  EXPECT_EQ(wce->write_errors.errors[2].index, 9);
  EXPECT_EQ(wce->write_errors.errors[2].code, 0);
  EXPECT_FALSE(wce->write_concern_error.has_value());
  EXPECT_EQ(wce->labels, (std::vector<std::string>{"L"}));
  EXPECT_EQ(wce->raw, reply);
  // Entries without a message still show as empty braces, and an absent write concern error prints
  // as <nil>.
  EXPECT_EQ(err.Message(), "write command error: [{write errors: [{dup key}, {}, {}]}, {<nil>}]");
}

// With writeConcernError given twice the later one, code 91, is the one kept. Its errorLabels move
// to the enclosing WriteCommandError, where HasErrorLabel looks, and the topologyVersion at the
// top of the reply is attached to the write concern error.
TEST(ExtractErrorFromServerResponse, WriteConcernErrorLabelsGoToTheOuterError) {
  base::Error err = ExtractErrorFromServerResponse(Doc(R"({
      "ok": 1,
      "writeConcernError": {"code": 1, "errmsg": "first"},
      "writeConcernError": {"code": 91, "codeName": "ShutdownInProgress", "errmsg": "going away",
                            "errInfo": {"wtimeout": true}, "errorLabels": ["RetryableWriteError"]},
      "topologyVersion": {"processId": {"$oid": "0102030405060708090a0b0c"},
                          "counter": {"$numberLong": "2"}}})"));
  const WriteCommandError* wce = base::As<WriteCommandError>(err);
  ASSERT_NE(wce, nullptr);
  EXPECT_TRUE(wce->write_errors.errors.empty());
  ASSERT_TRUE(wce->write_concern_error.has_value());
  const WriteConcernError& w = *wce->write_concern_error;
  EXPECT_EQ(w.code, 91);
  EXPECT_EQ(w.name, "ShutdownInProgress");
  EXPECT_EQ(w.message, "going away");
  EXPECT_EQ(w.details, Doc(R"({"wtimeout": true})"));
  EXPECT_TRUE(w.labels.empty());
  ASSERT_TRUE(w.topology_version.has_value());
  EXPECT_EQ(w.topology_version->Counter, 2);
  EXPECT_EQ(wce->labels, (std::vector<std::string>{"RetryableWriteError"}));
  EXPECT_TRUE(wce->HasErrorLabel("RetryableWriteError"));
  // With the RetryableWriteError label present the answer is the same for each of these wire
  // versions, even when the server is a router.
  for (int32_t wire : {6, 8, 9, 21}) {
    EXPECT_TRUE(wce->Retryable(kRouterServerKind, wire)) << wire;
  }
  EXPECT_EQ(err.Message(),
            "write command error: [{write errors: []}, {(ShutdownInProgress) going away}]");
}

// Without a label, code 91 alone decides, and just for older servers: wire version 8 is retryable
// and 9 is not. For a router the code does not count even at version 8.
TEST(ExtractErrorFromServerResponse, WriteConcernRetryabilityWithoutLabel) {
  base::Error err = ExtractErrorFromServerResponse(
      Doc(R"({"ok": 1, "writeConcernError": {"code": 91, "errmsg": "x"}})"));
  const WriteCommandError* wce = base::As<WriteCommandError>(err);
  ASSERT_NE(wce, nullptr);
  const uint32_t member = 2;
  EXPECT_FALSE(wce->Retryable(member, 9));
  EXPECT_TRUE(wce->Retryable(member, 8));
  EXPECT_FALSE(wce->Retryable(kRouterServerKind, 8));
}

TEST(ExtractErrorFromServerResponse, MalformedReplies) {
  // The third reply declares 12 bytes and has 12, but a document holding one int32 named ok needs
  // 13: 4 for the length, 1 for the type, 3 for the key, 4 for the value and 1 for the closing
  // NUL.
  const std::vector<std::vector<uint8_t>> replies = {
      {}, {5, 0, 0}, {12, 0, 0, 0, 0x10, 'o', 'k', 0, 1, 0, 0, 0},  // no closing NUL
  };
  for (const auto& reply : replies) {
    base::Error err = ExtractErrorFromServerResponse(reply);
    ASSERT_NE(err, nullptr);
    // A reply that cannot be read gives an error of neither server type, so it is not mistaken for
    // something the server reported.
    EXPECT_EQ(base::As<Error>(err), nullptr) << err.Message();
    EXPECT_EQ(base::As<WriteCommandError>(err), nullptr);
  }
  // A topologyVersion that does not parse leaves the earlier one.
  base::Error with_versions = ExtractErrorFromServerResponse(Doc(R"({
      "ok": 0,
      "topologyVersion": {"processId": {"$oid": "0102030405060708090a0b0c"},
                          "counter": {"$numberLong": "4"}},
      "topologyVersion": {"processId": "nope", "counter": 1}})"));
  const Error* e = base::As<Error>(with_versions);
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(e->topology_version.has_value());
  EXPECT_EQ(e->topology_version->Counter, 4);
}

// The test cluster's replies under an armed failCommand fail point.
class LiveReplies : public ::testing::Test {
 protected:
  // The server must be running before the client connects, since the port is taken from it. A
  // failed ASSERT here makes gtest skip the test body, so tests can use client_ without checking
  // it.
  void SetUp() override {
    testcluster::ServerOptions options;
    options.repl_set = "rs0";
    auto server = testcluster::Server::Start(options);
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    auto client = testcluster::RawClient::Connect(server_->port());
    ASSERT_TRUE(client) << client.error().Message();
    client_ = std::make_unique<testcluster::RawClient>(std::move(*client));
  }

  // Sends one command and returns its reply as BSON bytes, the form the extractor takes. It uses
  // EXPECT because ASSERT needs a void function. On failure it returns no bytes, which the
  // extractor reports as an error and not as success.
  std::vector<uint8_t> Run(std::string_view db, std::string_view extjson) {
    auto cmd = testcluster::ParseDocument(Doc(extjson));
    EXPECT_TRUE(cmd) << cmd.error().Message();
    if (!cmd) return {};
    auto reply = client_->Command(db, std::move(*cmd));
    EXPECT_TRUE(reply) << reply.error().Message();
    if (!reply) return {};
    return testcluster::EncodeDocument(*reply);
  }

  // The data argument is pasted into the command text, so it must be a complete JSON object. With
  // times set to 1 the fail point is used up by one matching command.
  void Arm(std::string_view data) {
    const std::string cmd =
        R"({"configureFailPoint": "failCommand", "mode": {"times": 1}, "data": )" +
        std::string(data) + "}";
    EXPECT_EQ(ExtractErrorFromServerResponse(Run("admin", cmd)), nullptr);
  }

  // Members are destroyed in reverse order, so the client goes before the server it is connected
  // to.
  std::unique_ptr<testcluster::Server> server_;
  std::unique_ptr<testcluster::RawClient> client_;
};

TEST_F(LiveReplies, SuccessIsNoError) {
  EXPECT_EQ(ExtractErrorFromServerResponse(Run("admin", R"({"ping": 1})")), nullptr);
}

TEST_F(LiveReplies, ErrorCodeAndLabels) {
  Arm(R"({"failCommands": ["insert"], "errorCode": 91, "errorLabels": ["TransientTransactionError"]})");
  base::Error err =
      ExtractErrorFromServerResponse(Run("db", R"({"insert": "c", "documents": [{"_id": 1}]})"));
  const Error* e = base::As<Error>(err);
  ASSERT_NE(e, nullptr) << (err ? err.Message() : "no error");
  EXPECT_EQ(e->code, 91);
  EXPECT_EQ(e->labels, (std::vector<std::string>{"TransientTransactionError"}));
  EXPECT_TRUE(e->NodeIsShuttingDown());
  // The wording belongs to the server, so the test asks only that there is some.
  EXPECT_FALSE(e->message.empty());
}

TEST_F(LiveReplies, NotPrimaryCarriesTheTopologyVersion) {
  Arm(R"({"failCommands": ["find"], "errorCode": 10107})");
  base::Error err = ExtractErrorFromServerResponse(Run("db", R"({"find": "c"})"));
  const Error* e = base::As<Error>(err);
  ASSERT_NE(e, nullptr) << (err ? err.Message() : "no error");
  EXPECT_EQ(e->code, 10107);
  EXPECT_TRUE(e->NotPrimary());
  EXPECT_TRUE(e->topology_version.has_value());
}

// The injected write concern error arrives in a successful reply, so the result is a
// WriteCommandError, with the label lifted to it as in the hand-written case.
TEST_F(LiveReplies, WriteConcernError) {
  Arm(R"({"failCommands": ["insert"],
          "writeConcernError": {"code": 91, "errmsg": "shutting down",
                                "errorLabels": ["RetryableWriteError"]}})");
  base::Error err =
      ExtractErrorFromServerResponse(Run("db", R"({"insert": "c", "documents": [{"_id": 2}]})"));
  const WriteCommandError* wce = base::As<WriteCommandError>(err);
  ASSERT_NE(wce, nullptr) << (err ? err.Message() : "no error");
  ASSERT_TRUE(wce->write_concern_error.has_value());
  EXPECT_EQ(wce->write_concern_error->code, 91);
  EXPECT_TRUE(wce->write_concern_error->labels.empty());
  EXPECT_TRUE(wce->HasErrorLabel("RetryableWriteError"));
}

TEST_F(LiveReplies, DuplicateKeyWriteError) {
  const char* insert = R"({"insert": "c", "documents": [{"_id": 3}]})";
  // The first insert must succeed for the second to collide on _id 3. The fixture starts a new
  // server for each test, so no earlier document interferes.
  EXPECT_EQ(ExtractErrorFromServerResponse(Run("db", insert)), nullptr);
  base::Error err = ExtractErrorFromServerResponse(Run("db", insert));
  const WriteCommandError* wce = base::As<WriteCommandError>(err);
  ASSERT_NE(wce, nullptr) << (err ? err.Message() : "no error");
  ASSERT_EQ(wce->write_errors.errors.size(), 1u);
  EXPECT_EQ(wce->write_errors.errors[0].code, 11000);
  EXPECT_EQ(wce->write_errors.errors[0].index, 0);
}

}  // namespace extract_error_test
}  // namespace quarro::driver
