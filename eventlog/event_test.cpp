/*
 * Checks the exact text an Event produces and what runs when it is finished. A test starts an
 * event on a CaptureWriter, adds fields, finishes it with Send or Msg, and compares the captured
 * line; the Line helper does this for table cases, with a new writer per case. Other tests look at
 * absent, discarded and failing events, where the side effects matter more than the text. Error
 * marshaling, time format and the write error handler are shared settings, so a test takes a
 * Restore on a setting before it assigns it.
 */
#include "eventlog/event.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "eventlog/array.h"
#include "eventlog/restore_for_test.h"
#include "eventlog/settings.h"

namespace eventlog {
namespace event_test {

// Keeps every line it is given, with its level; can be told to fail.
class CaptureWriter final : public LevelWriter {
 public:
  // Goes through WriteLevel so that both entry points record in one place; a line arriving here
  // shows up as NoLevel in levels, which lets a test tell the two paths apart.
  WriteResult Write(std::span<const char> p) override { return WriteLevel(NoLevel, p); }
  WriteResult WriteLevel(Level level, std::span<const char> p) override {
    out.append(p.data(), p.size());
    levels.push_back(level);
    ++writes;
    // The text, level and count are recorded before this check, so a failing write still leaves
    // its trace; just the result changes, to zero bytes and the error.
    if (fail) return {0, fail};
    return {p.size(), nullptr};
  }
  std::string out;
  std::vector<Level> levels;
  int writes = 0;
  // Null means writes succeed. A test sets it before finishing the event, since it is read during
  // the write.
  base::Error fail;
};

// Two fields rather than one, so that expected lines also show the comma inside a nested object.
class Point final : public LogObjectMarshaler {
 public:
  void MarshalEventObject(Event& e) const override { e.Int("x", 1).Int("y", 2); }
};

// Writes no fields at all, to show that embedding such an object leaves no stray comma behind.
class Nothing final : public LogObjectMarshaler {
 public:
  void MarshalEventObject(Event&) const override {}
};

// An error kind that also writes itself as an object.
class ObjectError final : public base::ErrorImpl, public LogObjectMarshaler {
 public:
  std::string Message() const override { return "object error"; }
  std::string_view TypeName() const override { return "eventlog::ObjectError"; }
  void MarshalEventObject(Event& e) const override { e.Str("kind", "object"); }
};

// Its error text reappears inside the expected line, because a failed encoding is written as the
// field's value instead of being dropped.
struct FailingJSON {
  base::Result<std::string> MarshalJSON() const { return base::Unexpected(base::New("no way")); }
};

struct Celsius {
  std::string String() const { return "21C"; }
};

// The line an event on a fresh writer gives for fill.
std::string Line(const std::function<void(Event&)>& fill) {
  // The writer is shared with the event but kept here as well, so its captured text can be read
  // after Send.
  auto w = std::make_shared<CaptureWriter>();
  Event e = Event::New(w, InfoLevel);
  fill(e);
  // Send finishes without a message, so the line holds what fill wrote between the braces and then
  // a newline. An empty fill gives "{}\n".
  e.Send();
  return w->out;
}

TEST(Event, FinishedLineShape) {
  EXPECT_EQ("{}\n", Line([](Event&) {}));
  auto w = std::make_shared<CaptureWriter>();
  // An empty message adds no "message" field, yet the line is still written.
  Event::New(w, InfoLevel).Msg("");
  Event::New(w, WarnLevel).Str("a", "b").Msg("done");
  EXPECT_EQ("{}\n{\"a\":\"b\",\"message\":\"done\"}\n", w->out);
  // These levels prove that the event writes through WriteLevel with its own level; a plain Write
  // would have recorded NoLevel.
  EXPECT_THAT(w->levels, testing::ElementsAre(InfoLevel, WarnLevel));
}

TEST(Event, TypedFields) {
  const base::Time t0 = base::Time::Unix(100, 0);
  const std::vector<uint8_t> hex = {1, 171};
  const Celsius temp;
  // A typed null pointer: Stringer must write null for it without calling String.
  const Celsius* no_temp = nullptr;
  struct Case {
    const char* name;
    std::function<void(Event&)> fill;
    // Given without the trailing newline, which the loop below adds.
    std::string want;
  };
  const Case cases[] = {
      {"str escapes key and value", [](Event& e) { e.Str("k\"", "a\tb"); }, R"({"k\"":"a\tb"})"},
      {"same key twice", [](Event& e) { e.Str("a", "1").Str("a", "2"); }, R"({"a":"1","a":"2"})"},
      {"strs",
       [](Event& e) {
         e.Strs("s", std::vector<std::string>{"x", "y"});
       },
       R"({"s":["x","y"]})"},
      {"stringer", [&](Event& e) { e.Stringer("t", temp).Stringer("n", no_temp); },
       R"({"t":"21C","n":null})"},
      {"bytes",
       [](Event& e) {
         e.Bytes("b", std::vector<uint8_t>{'h', 'i', 0x01});
       },
       R"({"b":"hi\u0001"})"},
      {"hex", [&](Event& e) { e.Hex("h", hex).Hex("e", {}); }, R"({"h":"01ab","e":""})"},
      {"raw json", [](Event& e) { e.RawJSON("r", R"({"a":[1]})"); }, R"({"r":{"a":[1]}})"},
      {"raw cbor",
       [](Event& e) {
         // Empty input leaves the bare data prefix. Bytes 1, 2, 3 are 24 bits, which base64 splits
         // into four groups of six with values 0, 16, 8 and 3: "AQID".
         e.RawCBOR("c", {}).RawCBOR("d", std::vector<uint8_t>{1, 2, 3});
       },
       R"({"c":"data:application/cbor;base64,","d":"data:application/cbor;base64,AQID"})"},
      {"numbers",
       [](Event& e) {
         // The Uint64 value is the largest 64-bit unsigned number; passing through a signed type
         // on the way would turn it into -1.
         e.Bool("b", true).Int8("i8", -8).Int("i", -1).Uint64("u", 18446744073709551615u);
       },
       R"({"b":true,"i8":-8,"i":-1,"u":18446744073709551615})"},
      {"number lists",
       [](Event& e) {
         e.Ints32("i", std::vector<int32_t>{1, -2}).Uints8("u", std::vector<uint8_t>{7});
       },
       R"({"i":[1,-2],"u":[7]})"},
      {"floats",
       [](Event& e) { e.Float32("f", 0.1f).Float64("n", std::nan("")).Float64("g", 1e21); },
       R"({"f":0.1,"n":"NaN","g":1e+21})"},
      {"time in the configured format", [&](Event& e) { e.Time("t", t0); },
       R"({"t":"1970-01-01T00:01:40Z"})"},
      {"duration in milliseconds", [](Event& e) { e.Dur("d", std::chrono::microseconds(2500)); },
       R"({"d":2.5})"},
      {"time diff",
       [&](Event& e) {
         // The first time minus the second, in milliseconds: one second later gives 1000. The
         // third call would be -1000 and is written as 0, so a negative difference never reaches
         // the line.
         e.TimeDiff("later", t0.Add(std::chrono::seconds(1)), t0)
             .TimeDiff("same", t0, t0)
             .TimeDiff("earlier", t0, t0.Add(std::chrono::seconds(1)));
       },
       R"({"later":1000,"same":0,"earlier":0})"},
      {"type",
       [&](Event& e) {
         // A null pointer and a null base::Error both count as "<nil>". The name expected for the
         // real error is asked from an equal kind of error, so this case does not pin its
         // spelling. The vector behind &hex is const, but the name leaves that out.
         e.Type("a", 5)
             .Type("b", nullptr)
             .Type("c", base::New("x"))
             .Type("d", base::Error())
             .Type("e", &hex)
             .Type("f", Point());
       },
       R"({"a":"int32_t","b":"<nil>","c":")" + std::string(base::New("x").TypeName()) +
           R"(","d":"<nil>","e":"std::vector<uint8_t>*",)"
           R"("f":"eventlog::event_test::Point"})"},
      {"ip",
       [](Event& e) {
         e.IPAddr("ip", std::vector<uint8_t>{127, 0, 0, 1});
       },
       R"({"ip":"127.0.0.1"})"},
      {"mac",
       [](Event& e) {
         // Two bytes are enough: the address is written pair by pair, whatever its length.
         e.MACAddr("m", std::vector<uint8_t>{0xde, 0xad});
       },
       R"({"m":"de:ad"})"},
      {"dict", [](Event& e) { e.Dict("d", Dict().Str("a", "b")).Dict("empty", Dict()); },
       R"({"d":{"a":"b"},"empty":{}})"},
      {"object, nested first field has no comma",
       [](Event& e) { e.Str("a", "b").Object("p", Point()).Object("none", nullptr); },
       R"({"a":"b","p":{"x":1,"y":2},"none":null})"},
      {"embed object",
       [](Event& e) {
         // The null and the empty object add neither a field nor a comma, so "z" follows "y"
         // directly. An empty string value, unlike an empty message, is still written.
         e.EmbedObject(Point()).EmbedObject(nullptr).EmbedObject(Nothing()).Str("z", "");
       },
       R"({"x":1,"y":2,"z":""})"},
      {"array",
       [](Event& e) { e.Array("a", Arr().Str("s").Int(1).Object(Point())).Array("empty", Arr()); },
       R"({"a":["s",1,{"x":1,"y":2}],"empty":[]})"},
      {"interface of an object is the object",
       [](Event& e) { e.Interface("p", Point()).Object("q", Point()); },
       R"({"p":{"x":1,"y":2},"q":{"x":1,"y":2}})"},
      {"interface general encoding",
       [](Event& e) {
         // The map is listed as b, a and expected as a, b, since std::map iterates in key order.
         e.Interface("l", std::vector<std::string>{"ix_1", "ix_2"})
             .Interface("m", std::map<std::string, int>{{"b", 1}, {"a", 2}})
             .Any("n", nullptr);
       },
       R"({"l":["ix_1","ix_2"],"m":{"a":2,"b":1},"n":null})"},
      {"interface failures are written in place",
       [](Event& e) { e.Interface("f", FailingJSON()).Interface("nan", std::nan("")); },
       R"({"f":"marshaling error: json: error calling MarshalJSON for type )"
       R"(eventlog::event_test::FailingJSON: no way",)"
       R"("nan":"marshaling error: json: unsupported value: NaN"})"},
  };
  // The trace names the failing case, as the expectation itself is the same statement for the
  // whole table.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want + "\n", Line(c.fill));
  }
}

TEST(Event, AbsentEventDoesNothing) {
  // A default-constructed event is absent. Field calls on it must hand back the same object, so
  // that a chain keeps working without a check at each step.
  Event e;
  bool called = false;
  EXPECT_TRUE(e.IsAbsent());
  EXPECT_FALSE(e.Enabled());
  Event& same =
      e.Str("a", "b").Int("n", 1).Object("p", Point()).Func([&](Event&) { called = true; });
  EXPECT_EQ(&e, &same);
  // The callback that builds the message must not run either, so a costly message costs nothing on
  // an absent event.
  e.MsgFunc([&] {
    called = true;
    return std::string("x");
  });
  e.Msgf("{}", 1);
  EXPECT_FALSE(called);
}

// Discard suppresses the write but not the finishing steps: a fatal event must still reach its
// done callback, and hooks still see it.
TEST(Event, DiscardRunsHooksAndDoneButWritesNothing) {
  auto w = std::make_shared<CaptureWriter>();
  int hook_runs = 0;
  // Starts as a text that Msg never passes, so a callback that did not run cannot look like one
  // that ran.
  std::string fatal_message = "unset";
  Event e = Event::New(w, InfoLevel);
  e.SetHooks(std::make_shared<HookList>(
      HookList{MakeHookFunc([&](Event&, Level, std::string_view) { ++hook_runs; })}));
  e.SetDone(Event::Done::kFatal, [&](std::string_view m) { fatal_message = m; });
  // What Discard returns is absent, so calls chained onto it have no effect. Finishing e itself
  // still runs the hook and the done callback, which is why Msg below is called on e and not on
  // rest.
  Event& rest = e.Discard();
  EXPECT_TRUE(rest.IsAbsent());
  EXPECT_FALSE(e.Enabled());
  bool called = false;
  // Func depends on the event being enabled, unlike the hook, which runs when Msg is called.
  e.Func([&](Event&) { called = true; });
  e.Msg("gone");
  EXPECT_FALSE(called);
  EXPECT_EQ(1, hook_runs);
  EXPECT_EQ("gone", fatal_message);
  EXPECT_EQ(0, w->writes);
}

TEST(Event, FailedWriteIsReportedAndDoneStillRuns) {
  auto w = std::make_shared<CaptureWriter>();
  w->fail = base::New("pipe broken");
  bool done = false;
  {
    // The handler assigned further down captures a local of this block by reference, so it must
    // not stay installed once the block ends.
    Restore<decltype(ErrorHandler)> restore(ErrorHandler);
    // With no handler set, a failed write is reported on stderr. Capturing has to begin before
    // Msg, because the write happens inside that call.
    ErrorHandler = nullptr;
    testing::internal::CaptureStderr();
    Event e = Event::New(w, InfoLevel);
    e.SetDone(Event::Done::kFatal, [&](std::string_view) { done = true; });
    e.Msg("x");
    EXPECT_EQ("jotwell: could not write event: pipe broken\n",
              testing::internal::GetCapturedStderr());
    // A failed write must not keep a fatal event from finishing.
    EXPECT_TRUE(done);

    base::Error handled;
    ErrorHandler = [&](const base::Error& err) { handled = err; };
    testing::internal::CaptureStderr();
    // With a handler set, the error goes there and stderr stays empty: one report per failure, not
    // two.
    Event::New(w, InfoLevel).Msg("y");
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_EQ(w->fail, handled);
  }
}

TEST(Event, ErrorsByMarshaledKind) {
  Restore<decltype(ErrorMarshalFunc)> restore(ErrorMarshalFunc);
  const base::Error err = base::New("boom");
  struct Case {
    const char* name;
    std::function<Value(const base::Error&)> marshal;
    std::string want;
  };
  // The kind of Value the marshal function returns decides the form of the field. An absent value
  // and a null error both leave the field out, key included, so the line stays "{}".
  const Case cases[] = {
      {"default: the message", DefaultErrorMarshal, R"({"error":"boom"})"},
      {"absent result: no field", [](const base::Error&) { return Value(); }, "{}"},
      {"text", [](const base::Error&) { return Value("as text"); }, R"({"error":"as text"})"},
      {"object", [](const base::Error&) { return Value(std::make_shared<Point>()); },
       R"({"error":{"x":1,"y":2}})"},
      {"null error: no field", [](const base::Error&) { return Value(base::Error()); }, "{}"},
      {"anything else: general encoding", [](const base::Error&) { return Value(7); },
       R"({"error":7})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must be set before Line runs, since the event consults the setting while Err is executing.
    ErrorMarshalFunc = c.marshal;
    EXPECT_EQ(c.want + "\n", Line([&](Event& e) { e.Err(err); }));
  }
  // Undoes the last table case, so that the two checks below run with the default marshal
  // function. A null error then gives no field, and an error that is also an object marshaler
  // gives its fields instead of its message.
  ErrorMarshalFunc = DefaultErrorMarshal;
  EXPECT_EQ("{}\n", Line([](Event& e) { e.AnErr("e", nullptr); }));
  EXPECT_EQ(R"({"e":{"kind":"object"}})"
            "\n",
            Line([](Event& e) { e.AnErr("e", base::MakeError<ObjectError>()); }));
}

TEST(Event, ErrWritesStackFirstOnlyWhenAsked) {
  Restore<decltype(ErrorStackMarshaler)> restore(ErrorStackMarshaler);
  const base::Error err = base::New("boom");
  // Stack asks for a stack field, but without a marshaler there is nothing to write and the error
  // appears alone.
  ErrorStackMarshaler = nullptr;
  EXPECT_EQ(R"({"error":"boom"})"
            "\n",
            Line([&](Event& e) { e.Stack().Err(err); }));
  // On an event the stack comes before the error, whereas in a field list it follows the error
  // value.
  ErrorStackMarshaler = [](const base::Error&) { return Value(std::vector<std::string>{"f:1"}); };
  EXPECT_EQ(R"({"stack":["f:1"],"error":"boom"})"
            "\n",
            Line([&](Event& e) { e.Stack().Err(err); }));
  EXPECT_EQ(R"({"error":"boom"})"
            "\n",
            Line([&](Event& e) { e.Err(err); }));
  // An absent stack value must drop the key too; the extra "n" shows that the fields after it are
  // still separated correctly.
  ErrorStackMarshaler = [](const base::Error&) { return Value(); };
  EXPECT_EQ(R"({"error":"boom","n":1})"
            "\n",
            Line([&](Event& e) { e.Stack().Err(err).Int("n", 1); }));
}

TEST(Event, Errs) {
  // A null element is written as null, so the others keep their positions. AnErr with a null error
  // leaves the field out instead.
  const std::vector<base::Error> errs = {base::New("a"), nullptr, base::New("c")};
  EXPECT_EQ(R"({"errs":["a",null,"c"],"none":[]})"
            "\n",
            Line([&](Event& e) { e.Errs("errs", errs).Errs("none", {}); }));
}

TEST(Event, TimestampUsesTheClockAndFormat) {
  Restore<decltype(TimestampFunc)> r1(TimestampFunc);
  Restore<std::string> r2(TimeFieldFormat);
  // One second plus 500,000,000 nanoseconds is 1.5 seconds, which the millisecond format writes as
  // the bare number 1500.
  TimestampFunc = [] { return base::Time::Unix(1, 500'000'000); };
  TimeFieldFormat = std::string(json::kTimeFormatUnixMs);
  EXPECT_EQ(R"({"time":1500})"
            "\n",
            Line([](Event& e) { e.Timestamp(); }));
}

TEST(Event, CallerIsTheCallingCode) {
  // Refers to the next line, so the Caller call must stay directly below this one.
  const int line = __LINE__ + 1;
  std::string got = Line([](Event& e) { e.Caller(); });
  // The path is the one the compiler was given, mapped to the source root where the build can.
  EXPECT_THAT(got, testing::MatchesRegex("\\{\"caller\":\"([^\"]*/)?eventlog/event_test\\.cpp:" +
                                         std::to_string(line) + "\"\\}\n"));
  // Levels further up cannot be named; nothing is written for them.
  EXPECT_EQ("{}\n", Line([](Event& e) { e.Caller(1); }));
  // Skipping one frame first asks for the same level as Caller(1), so again no field appears.
  EXPECT_EQ("{}\n", Line([](Event& e) { e.CallerSkipFrame(1).Caller(); }));
}

}  // namespace event_test
}  // namespace eventlog
