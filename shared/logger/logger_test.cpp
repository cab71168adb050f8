/*
 * Checks the logger by writing events into an in-memory writer and reading the resulting lines
 * back as JSON. The fixture builds a trace-level logger over a LinesWriter for each test; a test
 * derives loggers or adds fields, ends the event with Send, Msg or Msgf, and then inspects what
 * arrived through Line() or Raw(). Both helpers expect exactly one stored line, so a test that
 * writes several times clears the writer in between. Parsing keeps key order, because the order of
 * the fields is part of what is checked.
 */
#include "shared/logger/logger.h"

#include <unistd.h>

#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "eventlog/array.h"
#include "eventlog/hook.h"
#include "eventlog/settings.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-go/clienttype/client_type.h"
#include "quarro-go/sharederrors/message_error.h"
#include "quarro-go/truncate/truncate.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/logger/user_data.h"

namespace shared::logger {
namespace logger_test {

using Json = nlohmann::ordered_json;
using quarrogo::option::Option;
using quarrogo::option::Some;

// Whether text matches pattern, where '9' stands for any decimal digit and 'h' for any lower-case
// hexadecimal digit; every other byte stands for itself.
bool Matches(std::string_view text, std::string_view pattern) {
  // Equal lengths are required first, so the loop can index both views with the same i.
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char t = text[i];
    const bool digit = t >= '0' && t <= '9';
    // The pattern byte picks the rule: "hhhhhhhh" accepts "00ff12ab" but refuses "00FF12AB", since
    // upper-case digits lie outside 'a' to 'f'. A literal such as 'T' or '-' must be equal.
    if (pattern[i] == '9'   ? !digit
        : pattern[i] == 'h' ? !(digit || (t >= 'a' && t <= 'f'))
                            : t != pattern[i]) {
      return false;
    }
  }
  return true;
}

// Keeps every line handed to it.
class LinesWriter final : public eventlog::Writer {
 public:
  // The bytes are copied into a string because the span only refers to the caller's memory.
  // Returning the full size with a null error reports a complete write.
  eventlog::WriteResult Write(std::span<const char> p) override {
    lines.emplace_back(p.data(), p.size());
    return {p.size(), nullptr};
  }
  std::vector<std::string> lines;
};

// The keys come out in the order they were written only because Json is the ordered variant; the
// plain nlohmann::json type would sort them.
std::vector<std::string> Keys(const Json& line) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : line.items()) keys.push_back(key);
  return keys;
}

class LoggerTest : public ::testing::Test {
 protected:
  // The fixture keeps its own reference to the writer it hands to the logger, so a test can
  // inspect and clear the lines while the logger goes on using it. The trace level lets the Debug
  // events of the tests through.
  void SetUp() override {
    SetupEventLogger();
    out_ = std::make_shared<LinesWriter>();
    log_ = NewLogger(out_, eventlog::TraceLevel);
  }

  // The only line written so far, parsed with its key order kept.
  Json Line() {
    // EXPECT is used because the fatal ASSERT macros return without a value and so cannot stand in
    // a function that returns one. The empty check below then keeps back() from being called on an
    // empty vector.
    EXPECT_EQ(out_->lines.size(), 1u);
    if (out_->lines.empty()) return Json();
    const std::string& raw = out_->lines.back();
    EXPECT_TRUE(raw.ends_with("}\n")) << raw;
    return Json::parse(raw);
  }
  // The raw text of the only line written so far.
  std::string Raw() {
    EXPECT_EQ(out_->lines.size(), 1u);
    return out_->lines.empty() ? std::string() : out_->lines.back();
  }

  std::shared_ptr<LinesWriter> out_;
  Logger log_;
};

TEST_F(LoggerTest, KeyOrderOfALine) {
  // The configured logger's composition: tandryID first, a later context field, components, a
  // hook on the core logger, then the event's own fields.
  Logger configured =
      log_.WithSubLogger([](const eventlog::Logger& c) {
            // The empty value matters here: the key must still be written, in its place, even when
            // there is no ID to show.
            return c.With()
                .Str("tandryID", "")
                .Logger()
                .Hook({eventlog::MakeHookFunc([](eventlog::Event& e, eventlog::Level,
                                                 std::string_view) { e.Str("hooked", "yes"); })});
          })
          .WithSubLogger(
              [](const eventlog::Logger& c) { return c.With().Str("APITraceID", "t1").Logger(); })
          .WithComponent("outer")
          .WithComponent("inner");
  // The hook runs when the event is finished, so its "hooked" field is expected after the event's
  // own "database" and "n" and just before "message".
  configured.Info().Database("db1").Int("n", 3).Msg("Copied.");

  const Json line = Line();
  const std::vector<std::string> want_with_host = {
      "time",       "level",          "serverID", "pid", "hostname", "tandryID",
      "APITraceID", "componentNames", "database", "n",   "hooked",   "message"};
  std::vector<std::string> want = want_with_host;
  // The host name is optional in a line, so it is dropped from the expected keys when the line
  // lacks it. IdentityFields checks whether its absence is right.
  if (!line.contains("hostname")) std::erase(want, "hostname");
  EXPECT_EQ(Keys(line), want);
  EXPECT_EQ(line["level"], "info");
  EXPECT_EQ(line["tandryID"], "");
  EXPECT_EQ(line["componentNames"], Json::parse(R"(["outer","inner"])"));
  EXPECT_EQ(line["message"], "Copied.");
  // UTC with exactly six fractional digits.
  EXPECT_TRUE(Matches(line["time"].get<std::string>(), "9999-99-99T99:99:99.999999Z"))
      << line["time"];
}

TEST_F(LoggerTest, IdentityFields) {
  log_.Info().Send();
  const Json first = Line();
  out_->lines.clear();

  const std::string server_id = first["serverID"];
  EXPECT_TRUE(Matches(server_id, "hhhhhhhh")) << server_id;
  EXPECT_EQ(first["pid"], static_cast<int64_t>(getpid()));
  EXPECT_FALSE(first.contains("tandryID"));  // only the configured logger adds it
  // The zero-filled array has one byte more than the size passed to gethostname, so the name stays
  // terminated even if it is cut to fit.
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof(host) - 1) == 0 && host[0] != '\0') {
    EXPECT_EQ(first["hostname"], std::string(host));
  } else {
    EXPECT_FALSE(first.contains("hostname"));
  }

  // Derived loggers keep the identity; a newly constructed one draws a new serverID.
  log_.WithComponent("c").WithLoggerLevel(eventlog::InfoLevel).Warn().Send();
  // The ID survives both a component and a level change, which shows that derivation copies the
  // context and does not build a new one.
  EXPECT_EQ(Line()["serverID"], server_id);
  out_->lines.clear();
  Logger other = NewLogger(out_, eventlog::TraceLevel);
  other
      .WithSubLogger(
          [](const eventlog::Logger& c) { return c.With().Str("tandryID", "abc").Logger(); })
      .Info()
      .Send();
  const Json configured = Line();
  EXPECT_NE(configured["serverID"], server_id);
  EXPECT_EQ(configured["tandryID"], "abc");
}

TEST_F(LoggerTest, ComponentNames) {
  log_.Info().Send();
  EXPECT_FALSE(Line().contains("componentNames"));
  out_->lines.clear();

  // Two children are derived from the same parent to show that they do not share a growing list:
  // if they did, adding "c" could change what a or ab writes.
  const Logger a = log_.WithComponent("a");
  const Logger ab = a.WithComponent("b");
  const Logger ac = a.WithComponent("c");
  EXPECT_EQ(std::vector<std::string>(a.GetComponents().begin(), a.GetComponents().end()),
            std::vector<std::string>{"a"});
  struct Case {
    const char* name;
    // The cases refer to the loggers above and do not copy them, so a, ab and ac must outlive the
    // array.
    const Logger& logger;
    const char* want;
  } cases[] = {
      {"parent", a, R"(["a"])"}, {"child", ab, R"(["a","b"])"}, {"sibling", ac, R"(["a","c"])"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_->lines.clear();
    c.logger.Debug().Msg("x");
    EXPECT_EQ(Line()["componentNames"], Json::parse(c.want));
  }
}

TEST_F(LoggerTest, EmptyMessageWritesNoMessageKey) {
  log_.Info().Str("last", "field").Send();
  EXPECT_EQ(Keys(Line()).back(), "last");
  out_->lines.clear();
  log_.Info().Str("last", "field").Msg("");
  EXPECT_EQ(Keys(Line()).back(), "last");
  out_->lines.clear();
  log_.Info().Msgf("{} of {}", 1, 2);
  EXPECT_EQ(Line()["message"], "1 of 2");
}

TEST_F(LoggerTest, FilteredLevelsWriteNothing) {
  const Logger info = log_.WithLoggerLevel(eventlog::InfoLevel).WithComponent("a");
  EXPECT_EQ(info.GetLevel(), eventlog::InfoLevel);
  // Debug lies below the Info limit, so the event is disabled. The chained calls that follow must
  // still be callable on it and leave no trace in the writer.
  Event e = info.Debug();
  EXPECT_FALSE(e.Enabled());
  e.Database("db").Timestamp("ts", {1, 2}).Msg("dropped");
  // Disabled works as an event level too: such an event is dropped although the logger itself
  // still accepts Info and above.
  info.WithLevel(eventlog::Disabled).Msg("dropped");
  EXPECT_TRUE(out_->lines.empty());
  info.WithLevel(eventlog::ErrorLevel).Msg("kept");
  EXPECT_EQ(Line()["level"], "error");
}

// An object written through MarshalEventObject.
class Part final : public eventlog::LogObjectMarshaler {
 public:
  void MarshalEventObject(eventlog::Event& e) const override { e.Int("lower", 1).Int("upper", 9); }
};

// An array written through MarshalEventArray.
class Keys2 final : public eventlog::LogArrayMarshaler {
 public:
  void MarshalEventArray(eventlog::Array& a) const override { a.Int(1).Str("k"); }
};

TEST_F(LoggerTest, TypedFields) {
  // The case lambdas capture uuid, part and names by reference, so these are declared before the
  // table and live until the loop has run.
  const quarrogo::uuid::UUID uuid = quarrogo::uuid::UUID::New();
  const Part part;
  const std::vector<std::string> names = {"a_1", "b_1"};
  struct Case {
    const char* name;
    std::function<void(Event&)> add;
    std::string want;  // the fields between the context fields and the end of the line
  } cases[] = {
      {"client type", [](Event& e) { e.ClientType(quarrogo::clienttype::Destination); },
       R"("clientType":"destination")"},
      {"namespace", [](Event& e) { e.Database("d").Collection("c").IndexName("i"); },
       R"("database":"d","collection":"c","indexName":"i")"},
      {"collection uuid", [&](Event& e) { e.CollectionUUID(uuid); },
       R"("collectionUUID":")" + uuid.String() + "\""},
      {"index names", [&](Event& e) { e.IndexNames(names); }, R"("indexNames":["a_1","b_1"])"},
      {"partition", [&](Event& e) { e.Partition(part); }, R"("partition":{"lower":1,"upper":9})"},
      {"embedded entry", [&](Event& e) { e.UUIDEntry(part).EmbedObject(nullptr); },
       R"("lower":1,"upper":9)"},
      {"duplicate keys", [](Event& e) { e.IgnoredDuplicateKeys(Keys2()); },
       R"("ignoredDuplicateKeys":[1,"k"])"},
      {"driver log", [](Event& e) { e.IsDriverLog(); }, R"("isDriverLog":true)"},
      {"timestamp",
       [](Event& e) {
         // The largest unsigned 32-bit value shows that the seconds are written unsigned; read as
         // a signed number it would come out as -1.
         e.Timestamp("ts", {4294967295u, 7});
       },
       R"("ts":{"T":4294967295,"I":7})"},
      {"timestamp opt",
       [](Event& e) {
         // An empty option keeps its key and writes the text "<None>", so a reader can tell an
         // unset value from a field that was never added.
         e.TimestampOpt("a", Option<quarro::bson::Timestamp>())
             .TimestampOpt("b", Some(quarro::bson::Timestamp{1, 2}));
       },
       R"("a":"<None>","b":{"T":1,"I":2})"},
      {"uint32 opt",
       [](Event& e) { e.Uint32Opt("a", Option<uint32_t>()).Uint32Opt("b", Some(5u)); },
       R"("a":"<None>","b":5)"},
      {"not a number", [](Event& e) { e.Float64("f", std::nan("")).Float64("g", -INFINITY); },
       R"("f":"NaN","g":"-Inf")"},
      {"absent errors", [](Event& e) { e.Err(nullptr).HandledError(nullptr).AnErr("k", nullptr); },
       R"("error":{},"handledError":{},"k":{})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_->lines.clear();
    // The event is a named variable because the callbacks take it by non-const reference, which a
    // temporary cannot bind to.
    Event e = log_.Info();
    c.add(e);
    e.Send();
    const std::string raw = Raw();
    // Only the tail is compared, since time, serverID and pid differ from run to run. The leading
    // comma proves that nothing unexpected stands between the context fields and the wanted ones:
    // the "uint32 opt" line must end with a comma, then "a":"<None>","b":5 and the closing brace.
    EXPECT_TRUE(raw.ends_with("," + c.want + "}\n")) << raw;
  }
}

TEST_F(LoggerTest, HandledErrorIsAnObject) {
  log_.Warn().HandledError(labelederror::Newf("boom")).Send();
  const Json line = Line();
  ASSERT_TRUE(line["handledError"].is_object()) << line;
  // The error is created without naming a label, and the object form is still expected to list
  // "unclassifiedError".
  EXPECT_EQ(line["handledError"]["tdErrorLabels"], Json::parse(R"(["unclassifiedError"])"));
}

// A document {"c": "<n bytes>"} in BSON.
std::vector<uint8_t> CommandWithText(size_t n) {
  // The value returned by AppendDocumentStart must be passed to AppendDocumentEnd, which completes
  // the document begun there. With n = 0 the string is empty but the element is still present.
  std::vector<uint8_t> doc;
  const int32_t start = quarro::bsoncore::AppendDocumentStart(doc);
  quarro::bsoncore::AppendStringElement(doc, "c", std::string(n, 'x'));
  EXPECT_EQ(quarro::bsoncore::AppendDocumentEnd(doc, start), nullptr);
  return doc;
}

TEST_F(LoggerTest, TruncatedCommand) {
  // The switch is shared by the whole process, so its present value is kept for the last statement
  // to put back.
  const bool saved = CanLogUserData();
  SetCanLogUserDataForTest(true);
  // The size of the rendered text apart from the string's own bytes.
  const std::vector<uint8_t> empty = CommandWithText(0);
  const std::string empty_text =
      quarrogo::truncate::TruncateBSONRaw(quarro::bsoncore::Document(empty));
  ASSERT_TRUE(empty_text.ends_with("\"\"}")) << empty_text;
  const size_t overhead = empty_text.size();
  // This keeps 1024 - overhead above zero; the sizes are unsigned, so a larger overhead would wrap
  // round to a huge string length.
  ASSERT_LT(overhead, 1024u);
  // The whole text of the command with n bytes in its string.
  auto full_text = [&](size_t n) {
    // Cutting two bytes removes the closing quote and brace but leaves the opening quote, after
    // which the n letters and a new ending are added. The text therefore has overhead + n bytes.
    return empty_text.substr(0, overhead - 2) + std::string(n, 'x') + "\"}";
  };

  // The string is sized so that the rendered text has exactly 1024 bytes, the longest that is kept
  // whole.
  const std::vector<uint8_t> whole = CommandWithText(1024 - overhead);
  log_.Debug().TruncatedCommand(quarro::bsoncore::Document(whole)).Send();
  const std::string kept = Line()["truncatedCommand"];
  EXPECT_EQ(kept, full_text(1024 - overhead));

  out_->lines.clear();
  // One byte more crosses the limit: 1025 bytes are cut to 1024 and "..." is appended, which makes
  // the 1027 expected below.
  const std::vector<uint8_t> longer = CommandWithText(1025 - overhead);
  log_.Debug().TruncatedCommand(quarro::bsoncore::Document(longer)).Send();
  const std::string cut = Line()["truncatedCommand"];
  EXPECT_EQ(cut.size(), 1027u);
  EXPECT_EQ(cut, full_text(1025 - overhead).substr(0, 1024) + "...");

  // Ordered documents are written as their canonical Extended JSON, and cut the same way.
  out_->lines.clear();
  log_.Debug().TruncatedCommand(quarro::bson::D{{"n", int32_t{1}}}).Send();
  EXPECT_EQ(Line()["truncatedCommand"], R"({"n":{"$numberInt":"1"}})");
  out_->lines.clear();
  // The opening of the text takes 6 bytes, so 1018 of the 1100 letters remain before the dots.
  log_.Debug().TruncatedCommand(quarro::bson::D{{"c", std::string(1100, 'y')}}).Send();
  EXPECT_EQ(Line()["truncatedCommand"],
            (R"({"c":")" + std::string(1100, 'y')).substr(0, 1024) + "...");

  // Without permission to log document contents the field is left out.
  SetCanLogUserDataForTest(false);
  out_->lines.clear();
  // The same document that was written in full above is used again, so only the switch can account
  // for the missing key.
  log_.Debug().TruncatedCommand(quarro::bsoncore::Document(whole)).Str("after", "1").Send();
  EXPECT_FALSE(Line().contains("truncatedCommand"));
  SetCanLogUserDataForTest(saved);
}

TEST_F(LoggerTest, StackComesBeforeTheError) {
  const base::Error err = quarrogo::sharederrors::NewMessageError("boom");
  // Stack() is called before Err() because it only marks the event; the stack is taken from the
  // error that follows.
  log_.Info().Stack().Err(err).Send();
  std::vector<std::string> keys = Keys(Line());
  ASSERT_GE(keys.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(keys.end() - 2, keys.end()),
            (std::vector<std::string>{"stack", "error"}));
}

TEST_F(LoggerTest, FatalRunsTheFatalFunction) {
  std::vector<std::string> calls;
  // The replacement action records the message and returns, so the test can carry on after
  // Fatal().
  const Logger fatal = log_.FatalFunc([&](std::string_view m) { calls.emplace_back(m); });
  fatal.Fatal().Msg("giving up");
  EXPECT_EQ(Line()["level"], "fatal");
  EXPECT_EQ(calls, std::vector<std::string>{"giving up"});

  // A filtered Fatal writes nothing and still runs the fatal action.
  out_->lines.clear();
  // PanicLevel lies above fatal, so the event is filtered. The action still runs but receives an
  // empty message, which is why "" and not "unseen" is expected.
  fatal.WithLoggerLevel(eventlog::PanicLevel).Fatal().Msg("unseen");
  EXPECT_TRUE(out_->lines.empty());
  EXPECT_EQ(calls, (std::vector<std::string>{"giving up", ""}));

  // WithLevel at the fatal level only writes.
  fatal.WithLevel(eventlog::FatalLevel).Msg("noted");
  EXPECT_EQ(Line()["level"], "fatal");
  EXPECT_EQ(calls.size(), 2u);
}

TEST(NewLoggerWithAdditionalFatalWriters, FatalLinesAlsoGoToFatalWriters) {
  auto main = std::make_shared<LinesWriter>();
  auto fatal1 = std::make_shared<LinesWriter>();
  auto fatal2 = std::make_shared<LinesWriter>();
  const Logger log =
      NewLoggerWithAdditionalFatalWriters(main, {fatal1, fatal2}, eventlog::InfoLevel);
  EXPECT_EQ(log.GetWriter(), main);
  log.Info().Msg("a");
  log.WithLevel(eventlog::ErrorLevel).Msg("b");
  // WithLevel writes at the fatal level without running the fatal action, so the test process
  // continues.
  log.WithLevel(eventlog::FatalLevel).Msg("c");
  // The loop below reads index 2, the fatal line, so a wrong count must end the test here.
  ASSERT_EQ(main->lines.size(), 3u);
  for (const auto& w : {fatal1, fatal2}) {
    ASSERT_EQ(w->lines.size(), 1u);
    EXPECT_EQ(w->lines[0], main->lines[2]);
  }
}

TEST_F(LoggerTest, WithWriterRedirectsAndKeepsTheRest) {
  auto other = std::make_shared<LinesWriter>();
  const Logger moved = log_.WithComponent("a").WithWriter(other);
  EXPECT_EQ(moved.GetWriter(), other);
  EXPECT_EQ(log_.GetWriter(), out_);
  // Redirecting the output must not split the wait group, or closing the logs would miss work
  // counted through the other logger.
  EXPECT_EQ(moved.ExitWaitGroup(), log_.ExitWaitGroup());
  moved.Info().Msg("x");
  EXPECT_TRUE(out_->lines.empty());
  ASSERT_EQ(other->lines.size(), 1u);
  const Json line = Json::parse(other->lines[0]);
  EXPECT_TRUE(line.contains("serverID"));
  EXPECT_EQ(line["componentNames"], Json::parse(R"(["a"])"));
}

TEST(Logger, DefaultLoggerWritesNothing) {
  // Without a writer or level set up, events are disabled from the start.
  const Logger nop;
  EXPECT_FALSE(nop.Info().Enabled());
  EXPECT_TRUE(nop.GetComponents().empty());
}

}  // namespace logger_test
}  // namespace shared::logger
