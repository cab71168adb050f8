// The command monitor's lines from constructed events: the fields of a started command (the
// command text under the user-data switch, lsid only as a document, the server's identifiers when
// known) and of a failure, and the failures it leaves out.

#include "verifier/clientutil/monitor.h"

#include <gtest/gtest.h>

#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/marshal.h"
#include "shared/logger/user_data.h"
#include "verifier/clientutil/cluster_for_test.h"

namespace verifier::clientutil {
namespace monitor_test {

namespace bson = quarro::bson;
using fortest::LogLines;

// Encodes d as the raw bytes an event carries. It uses EXPECT because ASSERT needs a function
// returning void; on failure it returns no bytes, which the monitor renders as "{}".
std::vector<uint8_t> Bytes(const bson::D& d) {
  auto b = bson::Marshal(d);
  EXPECT_TRUE(b.has_value());
  return b ? *b : std::vector<uint8_t>{};
}

// Calls the handlers directly with hand-made events, so no cluster or client is needed. The
// monitor is built from lines_, which must therefore be declared first.
class CommandMonitor : public ::testing::Test {
 protected:
  void TearDown() override { shared::logger::SetCanLogUserDataForTest(false); }

  std::shared_ptr<LogLines> lines_ = std::make_shared<LogLines>();
  std::shared_ptr<quarro::event::CommandMonitor> monitor_ =
      NewCommandMonitor(fortest::TraceLogger(lines_));
};

// Sends one started event per row and checks which fields the line has, their order and their
// values.
TEST_F(CommandMonitor, StartedLines) {
  struct Case {
    const char* name;
    bson::D command;
    bool user_data;
    bool server_ids;
    std::vector<std::string> keys;  // after the identity fields, before message
    std::string command_text;
  };
  // The filter holds a value that must stay out of the log when user data is hidden, while the
  // lsid is expected in both cases.
  const bson::D with_lsid{
      {"find", "c"}, {"filter", bson::D{{"k", "secret"}}}, {"lsid", bson::D{{"id", int32_t{7}}}}};
  const Case cases[] = {
      {"user data hidden",
       with_lsid,
       false,
       false,
       {"isDriverLog", "command", "database", "driverCommand", "connectionID", "requestID", "lsid"},
       "{}"},
      {"user data allowed, server ids known",
       with_lsid,
       true,
       true,
       {"isDriverLog", "command", "database", "driverCommand", "connectionID", "requestID", "lsid",
        "serverConnectionID", "serviceID"},
       R"({"find": "c","filter": {"k": "secret"},"lsid": {"id": {"$numberInt":"7"}}})"},
      {"no lsid",
       bson::D{{"ping", int32_t{1}}},
       false,
       false,
       {"isDriverLog", "command", "database", "driverCommand", "connectionID", "requestID"},
       "{}"},
      {"an lsid that is no document",
       bson::D{{"ping", int32_t{1}}, {"lsid", "x"}},
       false,
       false,
       {"isDriverLog", "command", "database", "driverCommand", "connectionID", "requestID"},
       "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_->Clear();
    // Has to come before the event, since the handler reads the switch while it writes the line.
    shared::logger::SetCanLogUserDataForTest(c.user_data);
    quarro::event::CommandStartedEvent e;
    e.Command = Bytes(c.command);
    e.DatabaseName = "db";
    e.CommandName = c.command.front().Key;
    e.RequestID = 42;
    e.ConnectionID = "127.0.0.1:1[-3]";
    // Rows without server ids leave both optionals unset, and their key lists expect the two
    // fields to be missing, not empty.
    if (c.server_ids) {
      e.ServerConnectionID = 9;
      e.ServiceID = quarro::event::ObjectID{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xff};
    }
    monitor_->Started(base::Context(), e);
    auto got = lines_->WithMessage("Command started.");
    ASSERT_EQ(got.size(), 1u);
    const auto& line = got[0];
    EXPECT_EQ(line["level"], "trace");
    std::vector<std::string> keys;
    bool in_fields = false;
    // Collects the keys from isDriverLog up to message. The lines are parsed as ordered_json,
    // which keeps the order of writing, so the comparison below also fails when fields are
    // swapped. Keys outside that range, such as level, are left out.
    for (auto it = line.begin(); it != line.end(); ++it) {
      if (it.key() == "isDriverLog") in_fields = true;
      if (it.key() == "message") break;
      if (in_fields) keys.push_back(it.key());
    }
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(line["isDriverLog"], true);
    EXPECT_EQ(line["command"], c.command_text);
    EXPECT_EQ(line["database"], "db");
    EXPECT_EQ(line["driverCommand"], e.CommandName);
    EXPECT_EQ(line["connectionID"], "127.0.0.1:1[-3]");
    EXPECT_EQ(line["requestID"], 42);
    // The lsid reads the same whether user data is allowed or hidden; an int32 7 is written in the
    // typed form with "$numberInt".
    if (line.contains("lsid")) {
      EXPECT_EQ(line["lsid"], R"({"id": {"$numberInt":"7"}})");
    }
    if (c.server_ids) {
      EXPECT_EQ(line["serverConnectionID"], 9);
      // Twelve bytes give 24 digits: 10 becomes "0a" and the last byte "ff".
      EXPECT_EQ(line["serviceID"], "000102030405060708090aff");
    }
  }
}

// Sends the same event under two command names: the note must leave no line, the find exactly one.
TEST_F(CommandMonitor, FailedLinesLeaveOutOplogNotes) {
  quarro::event::CommandFailedEvent e;
  e.CommandName = "appendOplogNote";
  e.ConnectionID = "c1";
  e.RequestID = 5;
  // 1500 milliseconds must be printed as "1.5s" below.
  e.Duration = std::chrono::milliseconds(1500);
  e.Failure = base::New("note refused");
  monitor_->Failed(base::Context(), e);
  EXPECT_TRUE(lines_->WithMessage("Command failed.").empty());

  // The event is reused, so connection, request number, duration and error are still those set for
  // the note.
  e.CommandName = "find";
  e.ServerConnectionID = 3;
  monitor_->Failed(base::Context(), e);
  auto got = lines_->WithMessage("Command failed.");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["level"], "trace");
  EXPECT_EQ(got[0]["isDriverLog"], true);
  EXPECT_EQ(got[0]["driverCommand"], "find");
  EXPECT_EQ(got[0]["connectionID"], "c1");
  EXPECT_EQ(got[0]["duration"], "1.5s");
  EXPECT_EQ(got[0]["requestID"], 5);
  // Searches the whole line for the error text, so the test does not depend on how the logger lays
  // out the failure field.
  EXPECT_NE(got[0].dump().find("note refused"), std::string::npos) << got[0].dump();
  EXPECT_EQ(got[0]["serverConnectionID"], 3);
  EXPECT_FALSE(got[0].contains("serviceID"));
  EXPECT_FALSE(got[0].contains("command"));
}

}  // namespace monitor_test
}  // namespace verifier::clientutil
