// Command events and log lines: redaction, the shown command, success and failure.

#include <gtest/gtest.h>

#include "quarro-driver/driver/docs_for_test.h"
#include "quarro-driver/driver/operation.h"
#include "quarro-driver/event/monitoring.h"
#include "quarro-driver/internal/logger/logger.h"
#include "quarro-driver/internal/logger/user_data.h"

namespace quarro::driver {
namespace command_monitoring_test {

using testing::Doc;

// Keeps the lines passed to Info in order, so tests can count them and look up their values. Lines
// sent to Error are dropped and do not show up in the counts.
class CapturingSink final : public options::LogSink {
 public:
  struct Entry {
    std::string message;
    logger::KeyValues kv;
    const options::AnyValue* Get(std::string_view key) const {
      // Keys sit at even indexes with their values right after them; i + 1 < size keeps a key
      // without a value from being read past the end. The dereference relies on every key being a
      // string.
      for (std::size_t i = 0; i + 1 < kv.size(); i += 2) {
        if (*kv[i].As<std::string>() == key) return &kv[i + 1];
      }
      return nullptr;
    }
    // Gives "<absent>" both for a missing key and for a value that is not a string, so a
    // comparison fails with readable text instead of a null dereference.
    std::string Text(std::string_view key) const {
      const options::AnyValue* v = Get(key);
      return v != nullptr && v->As<std::string>() ? *v->As<std::string>() : "<absent>";
    }
  };
  std::vector<Entry> entries;
  void Info(int, const std::string& m, const logger::KeyValues& kv) override {
    entries.push_back({m, kv});
  }
  void Error(const base::Error&, const std::string&, const logger::KeyValues&) override {}
};

struct Recorder {
  std::vector<event::CommandStartedEvent> started;
  std::vector<event::CommandSucceededEvent> succeeded;
  std::vector<event::CommandFailedEvent> failed;
  // The handlers capture this, so the Recorder must stay in place and outlive every use of the
  // monitor. ShowsDocuments is left unset, and the tests then expect events to carry their
  // documents.
  std::shared_ptr<event::CommandMonitor> Monitor() {
    auto m = std::make_shared<event::CommandMonitor>();
    m->Started = [this](const base::Context&, const event::CommandStartedEvent& e) {
      started.push_back(e);
    };
    m->Succeeded = [this](const base::Context&, const event::CommandSucceededEvent& e) {
      succeeded.push_back(e);
    };
    m->Failed = [this](const base::Context&, const event::CommandFailedEvent& e) {
      failed.push_back(e);
    };
    return m;
  }
};

class Monitoring : public ::testing::Test {
 protected:
  void SetUp() override {
    // This switch lives outside the fixture, so TearDown sets it back to false and later tests do
    // not inherit it.
    logger::SetCanLogUserDataForTest(true);
    auto l = logger::Logger::New(sink_, 0,
                                 std::map<options::LogComponent, options::LogLevel>{
                                     {options::LogComponentCommand, options::LogLevelDebug}});
    ASSERT_TRUE(l);
    op_.Logger = std::move(*l);
    op_.Database = "db";
    op_.CommandMonitor = rec_.Monitor();
  }
  void TearDown() override { logger::SetCanLogUserDataForTest(false); }

  // The command is held as a view, so the caller's bytes must live until the event has been
  // published.
  StartedInformation Started(std::span<const uint8_t> cmd, std::string name) {
    StartedInformation s;
    s.cmd = cmd;
    s.cmdName = std::move(name);
    // Reads s.cmdName because name has just been moved from. The flag is computed here since
    // publishStartedEvent relies on it and does not call redactCommand itself.
    s.redacted = redactCommand(s.cmdName, cmd);
    s.requestID = 7;
    s.connID = "h:27017[-1]";
    s.driverConnectionID = 1;
    s.serverAddress = address::Address("h:27017");
    return s;
  }

  std::shared_ptr<CapturingSink> sink_ = std::make_shared<CapturingSink>();
  // Declared before op_ and therefore destroyed after it, so the monitor held by op_ does not
  // outlive the recorder its handlers point to.
  Recorder rec_;
  Operation op_;
};

TEST(RedactCommand, Names) {
  const std::vector<uint8_t> plain = Doc(R"({"hello": 1})");
  const std::vector<uint8_t> spec = Doc(R"({"hello": 1, "speculativeAuthenticate": {"db": "x"}})");
  // Paired with different names, this body shows that speculativeAuthenticate matters for
  // handshakes only: "find" with it is not redacted, "hello" is. The mixed-case rows pin which
  // names are compared without regard to case.
  const struct {
    const char* name;
    const std::vector<uint8_t>* cmd;
    bool redacted;
  } cases[] = {
      {"saslStart", &plain, true},
      {"saslContinue", &plain, true},
      {"authenticate", &plain, true},
      {"getnonce", &plain, true},
      {"createUser", &plain, true},
      {"updateUser", &plain, true},
      {"copydbgetnonce", &plain, true},
      {"copydbSaslStart", &plain, true},
      {"copydbsaslstart", &plain, true},
      {"copydb", &plain, true},
      {"SASLSTART", &plain, true},
      {"hello", &plain, false},
      {"hello", &spec, true},
      {"isMaster", &spec, true},
      {"ISMASTER", &spec, true},
      {"Hello", &spec, false},
      {"find", &spec, false},
      {"insert", &plain, false},
  };
  for (const auto& c : cases) EXPECT_EQ(redactCommand(c.name, *c.cmd), c.redacted) << c.name;
}

TEST_F(Monitoring, StartedShowsDocumentSequencesAsArrays) {
  const std::vector<uint8_t> body = Doc(R"({"insert": "c", "$db": "db"})");
  std::vector<uint8_t> docs = Doc(R"({"_id": 1})");
  const std::vector<uint8_t> second = Doc(R"({"_id": 2})");
  // A document sequence is its documents back to back with no separator; two of 14 bytes make 28,
  // and ShownCommand finds the border from the first one's length prefix.
  docs.insert(docs.end(), second.begin(), second.end());
  StartedInformation s = Started(body, "insert");
  s.documentSequences.push_back({"documents", docs});
  op_.publishStartedEvent(base::Context::Background(), s);

  // The folded array comes after the body's own fields, with the documents in the order they were
  // sent.
  const std::string shown =
      R"({"insert":"c","$db":"db","documents":[{"_id":{"$numberInt":"1"}},{"_id":{"$numberInt":"2"}}]})";
  ASSERT_EQ(rec_.started.size(), 1u);
  EXPECT_EQ(testing::Text(rec_.started[0].Command), shown);
  EXPECT_EQ(rec_.started[0].CommandName, "insert");
  EXPECT_EQ(rec_.started[0].DatabaseName, "db");
  EXPECT_EQ(rec_.started[0].RequestID, 7);
  ASSERT_EQ(sink_->entries.size(), 1u);
  EXPECT_EQ(sink_->entries[0].message, "Command started");
  // The log's text puts a space after the colon, unlike the event text compared above, so only the
  // start of the array is searched for.
  EXPECT_NE(sink_->entries[0].Text("command").find(R"("documents": [)"), std::string::npos)
      << sink_->entries[0].Text("command");
  // SplitHostPort yields the port as text, but the serialized log line holds it as a 32-bit
  // integer.
  EXPECT_EQ(*sink_->entries[0].Get("serverPort")->As<int32_t>(), 27017);
  EXPECT_EQ(sink_->entries[0].Text("serverHost"), "h");
}

TEST_F(Monitoring, RedactedCommandsAndReplies) {
  const std::vector<uint8_t> cmd = Doc(R"({"saslStart": 1, "payload": "secret"})");
  const std::vector<uint8_t> reply = Doc(R"({"ok": 1, "payload": "secret"})");
  op_.publishStartedEvent(base::Context::Background(), Started(cmd, "saslStart"));
  // The redacted flag is set by hand because publishFinishedEvent takes it from here and does not
  // work it out from the name. With no cmdErr the command counts as succeeded.
  FinishedInformation f{.cmdName = "saslStart", .response = reply, .redacted = true};
  op_.publishFinishedEvent(base::Context::Background(), f);
  ASSERT_EQ(rec_.started.size(), 1u);
  EXPECT_TRUE(rec_.started[0].Command.empty());
  ASSERT_EQ(rec_.succeeded.size(), 1u);
  EXPECT_TRUE(rec_.succeeded[0].Reply.empty());
  ASSERT_EQ(sink_->entries.size(), 2u);
  // A hidden document is an empty one in the log, "{}", whereas the event has no bytes at all.
  EXPECT_EQ(sink_->entries[0].Text("command"), "{}");
  EXPECT_EQ(sink_->entries[1].Text("reply"), "{}");
}

TEST_F(Monitoring, UserDataSwitchHidesDocumentsInTheLogOnly) {
  // Overrides the true set in SetUp. The command is not redacted, so the switch alone accounts for
  // the "{}" in the log.
  logger::SetCanLogUserDataForTest(false);
  const std::vector<uint8_t> cmd = Doc(R"({"find": "c", "filter": {"ssn": "123"}})");
  op_.publishStartedEvent(base::Context::Background(), Started(cmd, "find"));
  ASSERT_EQ(sink_->entries.size(), 1u);
  EXPECT_EQ(sink_->entries[0].Text("command"), "{}");
  ASSERT_EQ(rec_.started.size(), 1u);
  // Without document sequences the shown command is a plain copy, so it must match the input byte
  // for byte.
  EXPECT_EQ(rec_.started[0].Command, cmd);
}

TEST_F(Monitoring, WriteErrorsSucceedAndCommandErrorsFail) {
  const std::vector<uint8_t> reply =
      Doc(R"({"ok": 1, "writeErrors": [{"index": 0, "code": 11000, "errmsg": "dup"}]})");
  // A reply with ok 1 and writeErrors becomes a WriteCommandError. The assertion below makes sure
  // of that type, since it is what lets publishFinishedEvent report success despite an error.
  base::Error write_err = ExtractErrorFromServerResponse(reply);
  ASSERT_NE(base::As<WriteCommandError>(write_err), nullptr);
  FinishedInformation ok{.cmdName = "insert",
                         .response = reply,
                         .cmdErr = write_err,
                         .duration = std::chrono::microseconds(2500)};
  op_.publishFinishedEvent(base::Context::Background(), ok);

  const std::vector<uint8_t> failed_reply = Doc(R"({"ok": 0, "errmsg": "boom", "code": 2})");
  base::Error cmd_err = ExtractErrorFromServerResponse(failed_reply);
  // The new logger writes to the same sink, so the failed line lands at index 1. Its limit of 3 is
  // there to show the failure text being cut.
  op_.Logger = *logger::Logger::New(sink_, 3,
                                    std::map<options::LogComponent, options::LogLevel>{
                                        {options::LogComponentCommand, options::LogLevelDebug}});
  FinishedInformation bad{.cmdName = "insert", .response = failed_reply, .cmdErr = cmd_err};
  op_.publishFinishedEvent(base::Context::Background(), bad);

  ASSERT_EQ(rec_.succeeded.size(), 1u);
  EXPECT_EQ(rec_.succeeded[0].Reply, reply);
  EXPECT_EQ(rec_.succeeded[0].Duration, std::chrono::microseconds(2500));
  ASSERT_EQ(rec_.failed.size(), 1u);
  EXPECT_EQ(rec_.failed[0].Failure, cmd_err);
  ASSERT_EQ(sink_->entries.size(), 2u);
  EXPECT_EQ(sink_->entries[0].message, "Command succeeded");
  EXPECT_EQ(*sink_->entries[0].Get("durationMS")->As<int64_t>(), 2);
  EXPECT_EQ(sink_->entries[1].message, "Command failed");
  // The message begins with a space, so its first three characters are " bo", and "..." marks the
  // cut.
  EXPECT_EQ(sink_->entries[1].Text("failure"), " bo...");
  EXPECT_EQ(sink_->entries[1].Get("reply"), nullptr);
}

// A monitor that shows the documents of some commands only: the others' events keep their names
// and numbers but carry neither the command nor the reply, while the log still shows both.
TEST_F(Monitoring, EventsCarryDocumentsOnlyForTheCommandsTheMonitorShows) {
  auto m = rec_.Monitor();
  // Replaces the fixture's monitor with one that still records into rec_ but accepts documents for
  // "find" alone.
  m->ShowsDocuments = [](std::string_view name) { return name == "find"; };
  op_.CommandMonitor = m;
  const std::vector<uint8_t> body = Doc(R"({"insert": "c", "$db": "db"})");
  const std::vector<uint8_t> docs = Doc(R"({"_id": 1})");
  const std::vector<uint8_t> find = Doc(R"({"find": "c", "$db": "db"})");
  const std::vector<uint8_t> reply = Doc(R"({"ok": 1, "n": 1})");
  struct Case {
    const char* name;
    std::span<const uint8_t> cmd;
    bool shown;
  } cases[] = {{"insert", body, false}, {"find", find, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied on each round so that the counts and the fixed indexes below refer to the current
    // command only.
    rec_.started.clear();
    rec_.succeeded.clear();
    sink_->entries.clear();
    StartedInformation s = Started(c.cmd, c.name);
    // Both commands get a sequence, so the same search for the "documents" array works on either
    // log line.
    s.documentSequences.push_back({"documents", docs});
    op_.publishStartedEvent(base::Context::Background(), s);
    op_.publishFinishedEvent(base::Context::Background(),
                             FinishedInformation{.cmdName = c.name, .response = reply});
    ASSERT_EQ(rec_.started.size(), 1u);
    EXPECT_EQ(rec_.started[0].CommandName, c.name);
    EXPECT_EQ(rec_.started[0].RequestID, 7);
    // For "insert" the event must be empty even though the log needed the bytes and had them
    // built.
    EXPECT_EQ(rec_.started[0].Command.empty(), !c.shown);
    ASSERT_EQ(rec_.succeeded.size(), 1u);
    EXPECT_EQ(rec_.succeeded[0].CommandName, c.name);
    EXPECT_EQ(rec_.succeeded[0].Reply.empty(), !c.shown);
    ASSERT_EQ(sink_->entries.size(), 2u);
    EXPECT_NE(sink_->entries[0].Text("command").find(R"("documents": [)"), std::string::npos)
        << sink_->entries[0].Text("command");
  }
}

// There are no expectations: the test passes if both calls return early without touching the
// absent monitor and logger.
TEST(MonitoringOff, NoMonitorNoLoggerDoesNothing) {
  Operation op;
  const std::vector<uint8_t> cmd = Doc(R"({"ping": 1})");
  StartedInformation s;
  s.cmd = cmd;
  op.publishStartedEvent(base::Context::Background(), s);
  op.publishFinishedEvent(base::Context::Background(), FinishedInformation{});
}

}  // namespace command_monitoring_test
}  // namespace quarro::driver
