/*
 * Checks the log from configuration to output: the levels, length limit and sink a Logger ends up
 * with, what reaches the sink, and the text and key layouts written. Logger::New reads the
 * environment, so tests on the LoggerEnv fixture set variables before calling it and clear them
 * between cases. A CapturingSink takes the place of a stream where records are inspected; LogPath
 * passes no sink, so that the path variable decides. Tests outside the fixture call the formatting
 * code directly and need no Logger.
 */
#include "quarro-driver/internal/logger/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/manual_clock.h"
#include "quarro-driver/bsoncore/append.h"

namespace quarro::logger {
namespace logger_test {

// New reads these from the process environment. A name left out would let a value from the shell
// or an earlier case change the results.
constexpr const char* kVars[] = {"QUARRODB_LOG_ALL",        "QUARRODB_LOG_COMMAND",
                                 "QUARRODB_LOG_TOPOLOGY",   "QUARRODB_LOG_SERVER_SELECTION",
                                 "QUARRODB_LOG_CONNECTION", "QUARRODB_LOG_MAX_DOCUMENT_LENGTH",
                                 "QUARRODB_LOG_PATH"};

// Clears every variable of the client library's log for the test and afterwards.
class LoggerEnv : public ::testing::Test {
 protected:
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  static void Clear() {
    for (const char* v : kVars) unsetenv(v);
  }
  static void Set(const char* name, const char* value) { setenv(name, value, 1); }
};

// A sink that keeps what it receives.
class CapturingSink final : public options::LogSink {
 public:
  struct Entry {
    // The level as handed over, 0 for info; -1 marks a call to Error, which carries no level.
    int level;
    std::string message;
    KeyValues kv;
  };
  std::vector<Entry> entries;
  void Info(int level, const std::string& message, const KeyValues& kv) override {
    entries.push_back({level, message, kv});
  }
  void Error(const base::Error&, const std::string& message, const KeyValues& kv) override {
    entries.push_back({-1, message, kv});
  }
};

// Takes the even positions, where the keys stand; As is dereferenced unchecked, so each of them
// must hold a std::string.
std::vector<std::string> Keys(const KeyValues& kv) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < kv.size(); i += 2) keys.push_back(*kv[i].As<std::string>());
  return keys;
}

TEST_F(LoggerEnv, ComponentLevelsFromOptionsAndEnvironment) {
  // In component order: all, command, topology, server selection, connection.
  using Levels = std::array<Level, kComponentCount>;
  // An options level beats ALL for its own component only: ALL at info with commands at debug
  // gives debug for commands and info elsewhere. Among the variables a non-empty ALL decides all
  // five levels, so its unknown text "verbose" turns logging off even where the command variable
  // says debug.
  const struct {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    std::optional<std::map<options::LogComponent, options::LogLevel>> opts;
    Levels want;
  } cases[] = {
      {"nothing set", {}, std::nullopt, {LevelOff, LevelOff, LevelOff, LevelOff, LevelOff}},
      {"ALL wins over a component variable",
       {{"QUARRODB_LOG_ALL", "Debug"}, {"QUARRODB_LOG_COMMAND", "off"}},
       std::nullopt,
       {LevelDebug, LevelDebug, LevelDebug, LevelDebug, LevelDebug}},
      {"TRACE for commands only",
       {{"QUARRODB_LOG_COMMAND", "TRACE"}},
       std::nullopt,
       {LevelOff, LevelDebug, LevelOff, LevelOff, LevelOff}},
      {"unknown text is off",
       {{"QUARRODB_LOG_TOPOLOGY", "verbose"}, {"QUARRODB_LOG_CONNECTION", "Notice"}},
       std::nullopt,
       {LevelOff, LevelOff, LevelOff, LevelOff, LevelInfo}},
      {"ALL verbose switches everything off",
       {{"QUARRODB_LOG_ALL", "verbose"}, {"QUARRODB_LOG_COMMAND", "debug"}},
       std::nullopt,
       {LevelOff, LevelOff, LevelOff, LevelOff, LevelOff}},
      {"an options level wins",
       {{"QUARRODB_LOG_ALL", "info"}},
       std::map<options::LogComponent, options::LogLevel>{
           {options::LogComponentCommand, options::LogLevelDebug}},
       {LevelInfo, LevelDebug, LevelInfo, LevelInfo, LevelInfo}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    for (const auto& [k, v] : c.env) Set(k, v);
    auto l = Logger::New(std::make_shared<CapturingSink>(), 0, c.opts);
    ASSERT_TRUE(l) << l.error().Message();
    EXPECT_EQ((*l)->ComponentLevels, c.want);
    // Creation depends on a variable being non-empty, not on its meaning: with ALL set to
    // "verbose" each level is off, yet a logger is still wanted.
    EXPECT_EQ(ShouldCreate(c.opts), !c.env.empty() || c.opts.has_value());
  }
}

TEST_F(LoggerEnv, LevelNames) {
  for (const char* info :
       {"emergency", "ALERT", "Critical", "error", "warning", "notice", "info"}) {
    EXPECT_EQ(ParseLevel(info), LevelInfo) << info;
  }
  EXPECT_EQ(ParseLevel("DeBuG"), LevelDebug);
  EXPECT_EQ(ParseLevel("trace"), LevelDebug);
  EXPECT_EQ(ParseLevel("off"), LevelOff);
  EXPECT_EQ(ParseLevel(""), LevelOff);
  EXPECT_EQ(ParseLevel("info "), LevelOff);
}

TEST_F(LoggerEnv, PrintHandsTheSinkLevelMinusOne) {
  Set("QUARRODB_LOG_COMMAND", "info");
  auto sink = std::make_shared<CapturingSink>();
  auto l = *Logger::New(sink, 0, std::nullopt);
  EXPECT_TRUE(l->LevelComponentEnabled(LevelInfo, ComponentCommand));
  EXPECT_FALSE(l->LevelComponentEnabled(LevelDebug, ComponentCommand));
  EXPECT_FALSE(l->LevelComponentEnabled(LevelOff, ComponentCommand));
  EXPECT_FALSE(l->LevelComponentEnabled(LevelInfo, ComponentTopology));
  l->Print(LevelInfo, ComponentCommand, "hello", {"k", 1});
  // Print applies the level check itself: debug (2) exceeds the command level info (1), and the
  // connection component is off, so neither record arrives.
  l->Print(LevelDebug, ComponentCommand, "dropped", {});
  l->Print(LevelInfo, ComponentConnection, "dropped", {});
  ASSERT_EQ(sink->entries.size(), 1u);
  EXPECT_EQ(sink->entries[0].level, 0);
  EXPECT_EQ(sink->entries[0].message, "hello");
  EXPECT_EQ(Keys(sink->entries[0].kv), (std::vector<std::string>{"k"}));
}

TEST_F(LoggerEnv, MaxDocumentLength) {
  // An option of 0 means absent, while "0" in the variable is a real limit of 0. 4294967296 is
  // 2^32, one past what 32 bits hold, and falls back to 1000 like text that is no number. In the
  // last case the option 7 beats the variable's 5.
  const struct {
    const char* env;
    uint64_t opt;
    uint64_t want;
  } cases[] = {{nullptr, 0, 1000}, {"abc", 0, 1000},        {"", 0, 1000}, {"5", 0, 5},
               {"0", 0, 0},        {"4294967296", 0, 1000}, {"5", 7, 7}};
  for (const auto& c : cases) {
    Clear();
    if (c.env != nullptr) Set("QUARRODB_LOG_MAX_DOCUMENT_LENGTH", c.env);
    auto l = Logger::New(std::make_shared<CapturingSink>(), c.opt, std::nullopt);
    ASSERT_TRUE(l);
    EXPECT_EQ((*l)->MaxDocumentLength, c.want) << (c.env ? c.env : "unset");
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(LoggerEnv, LogPath) {
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char dir_template[] = "/tmp/logger_test_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;

  // A file, created owner-only, appended to.
  const std::string path = dir + "/driver.log";
  Set("QUARRODB_LOG_PATH", path.c_str());
  Set("QUARRODB_LOG_COMMAND", "debug");
  {
    auto l = Logger::New(nullptr, 0, std::nullopt);
    ASSERT_TRUE(l) << l.error().Message();
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    (*l)->Print(LevelDebug, ComponentCommand, "one", {"a", std::string("<b>&")});
    EXPECT_EQ((*l)->Close(), nullptr);
    EXPECT_EQ((*l)->Close(), nullptr);
  }
  const std::string text = ReadFile(path);
  EXPECT_NE(text.find(R"("a":"\u003cb\u003e\u0026","message":"one","timestamp":)"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.back(), '\n');

  // A directory that does not exist.
  const std::string missing = dir + "/no/such/dir/driver.log";
  Set("QUARRODB_LOG_PATH", missing.c_str());
  auto failed = Logger::New(nullptr, 0, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "unable to open log file: open " + missing + ": No such file or directory");

  // StdOut in any case goes to the standard output stream.
  Set("QUARRODB_LOG_PATH", "StdOut");
  // The command level is still debug from above. The logger may exist before the capture starts,
  // since gtest redirects the descriptor itself and the sink writes to it at each print.
  auto out = Logger::New(nullptr, 0, std::nullopt);
  ASSERT_TRUE(out);
  ::testing::internal::CaptureStdout();
  (*out)->Print(LevelDebug, ComponentCommand, "to stdout", {});
  EXPECT_NE(::testing::internal::GetCapturedStdout().find(R"("message":"to stdout")"),
            std::string::npos);

  std::remove(path.c_str());
  rmdir(dir.c_str());
}

TEST(IOSink, OneSortedLine) {
  base::ManualClock clock(base::Time::Unix(1700000000, 5));
  IOSink sink(-1, clock);
  // Keys come unsorted, and two collide: the later "alpha" wins, and the caller's "message"
  // replaces the "m" passed as the message.
  const std::string line = sink.Line(
      "m", {"zeta", 1, "alpha", std::string("x"), "flag", true, "message", std::string("own"),
            "big", int64_t{1} << 40, "alpha", std::string("y"), "n", 0.5});
  EXPECT_EQ(line, R"({"alpha":"y","big":1099511627776,"flag":true,"message":"own","n":0.5,)"
                  R"("timestamp":1700000000000000005,"zeta":1})"
                  "\n");
}

TEST(Texts, FormatString) {
  // The literal is split because a hex escape takes in as many hex digits as follow, and b is one.
  const std::string two_byte_second =
      "a\xc3\xa9"
      "b";  // a, é, b
  // Width 4 on two three-byte characters lands one byte into the second, so the cut moves back to
  // 3. The dots come on top of the width: "abcdef" at 5 gives eight bytes. An empty text at width
  // 0 fits and stays empty.
  const struct {
    std::string text;
    uint64_t width;
    std::string want;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abcdef", 5, "abcde..."},
      {"abc", 0, "..."},
      {"", 0, ""},
      {two_byte_second, 2, "a..."},  // the cut falls inside é
      {two_byte_second, 3, "a..."},  // é ends exactly at the cut: dropped too
      {two_byte_second, 1, "a..."},
      {"\xe2\x82\xac\xe2\x82\xac", 4, "\xe2\x82\xac..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatString(c.text, c.width), c.want) << c.text << " " << c.width;
  }
}

TEST(Texts, FormatDocument) {
  std::vector<uint8_t> doc;
  const int32_t start = bsoncore::AppendDocumentStart(doc);
  bsoncore::AppendStringElement(doc, "insert", "coll");
  ASSERT_EQ(bsoncore::AppendDocumentEnd(doc, start), nullptr);
  std::vector<uint8_t> empty;
  const int32_t e = bsoncore::AppendDocumentStart(empty);
  ASSERT_EQ(bsoncore::AppendDocumentEnd(empty, e), nullptr);

  EXPECT_EQ(FormatDocument(empty, 1000), "{}");
  // Emptiness is decided before the width, so the two characters of {} survive a width of 0.
  EXPECT_EQ(FormatDocument(empty, 0), "{}");
  const std::string whole = FormatDocument(doc, 1000);
  EXPECT_EQ(whole.find("..."), std::string::npos);
  EXPECT_EQ(FormatDocument(doc, 5), whole.substr(0, 5) + "...");
  EXPECT_EQ(FormatDocument(doc, 0), "...");
}

TEST(Layouts, KeysInOrder) {
  Command cmd{.DriverConnectionID = 3,
              .Name = "find",
              .DatabaseName = "db",
              .Message = "Command started",
              .OperationID = 0,
              .RequestID = 9,
              .ServerConnectionID = 44,
              .ServerHost = "h",
              .ServerPort = "27017",
              .ServiceID = ObjectID{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xff}};
  KeyValues kv = SerializeCommand(cmd, {"command", std::string("{}")});
  // The extra pair follows the seven fixed fields and precedes the optional ones.
  EXPECT_EQ(Keys(kv),
            (std::vector<std::string>{"commandName", "databaseName", "driverConnectionId",
                                      "message", "operationId", "requestId", "serverHost",
                                      "command", "serverPort", "serverConnectionId", "serviceId"}));
  // Key n, counted from 0, stands at 2n and its value at 2n + 1: serverPort is key 8, so its value
  // is at 17, and serviceId is key 10, with its value at 21.
  EXPECT_EQ(*kv[17].As<int32_t>(), 27017);
  EXPECT_EQ(*kv[21].As<std::string>(), "000102030405060708090aff");

  // None of these is a whole decimal number within 32 bits, so serverPort is left out; with both
  // optionals reset, the seven fixed keys remain.
  for (const char* port : {"", "sock", "99999999999", "12a"}) {
    cmd.ServerPort = port;
    cmd.ServerConnectionID.reset();
    cmd.ServiceID.reset();
    EXPECT_EQ(Keys(SerializeCommand(cmd)).size(), 7u) << port;
  }

  EXPECT_EQ(
      Keys(SerializeConnection({.Message = "m", .ServerHost = "h", .ServerPort = "1"}, {"x", 1})),
      (std::vector<std::string>{"message", "serverHost", "x", "serverPort"}));
  Server srv{.DriverConnectionID = 1,
             .Message = "m",
             .ServerConnectionID = 2,
             .ServerHost = "h",
             .ServerPort = "27017"};
  // Here the extra pair comes last, after the optional fields, unlike in the command and
  // connection layouts.
  EXPECT_EQ(Keys(SerializeServer(srv, {"x", 1})),
            (std::vector<std::string>{"driverConnectionId", "message", "serverHost", "topologyId",
                                      "serverConnectionId", "serverPort", "x"}));
  // The message gets no key in this layout.
  EXPECT_EQ(Keys(SerializeTopology({.Message = "m"}, {"x", 1})),
            (std::vector<std::string>{"topologyId", "x"}));
}

}  // namespace logger_test
}  // namespace quarro::logger
