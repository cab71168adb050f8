/*
 * Checks what a logger's context puts into the lines of loggers derived from it. Most tests go
 * through LineOf, which derives a logger with a given build function, sends one info event and
 * returns the captured text. Whole lines are compared as strings, so field order, separators and
 * the closing newline are part of what is checked. Tests that replace a global such as
 * TimestampFunc first hand it to a Restore object.
 */
#include "eventlog/context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "eventlog/array.h"
#include "eventlog/restore_for_test.h"
#include "eventlog/settings.h"

namespace eventlog {
namespace context_test {

// Appends the output of successive events to one string, so a test that logs twice must clear it
// or expect both lines. Tests keep their own shared pointer to read the text after the logger has
// used the writer.
class CaptureWriter final : public LevelWriter {
 public:
  WriteResult Write(std::span<const char> p) override { return WriteLevel(NoLevel, p); }
  WriteResult WriteLevel(Level, std::span<const char> p) override {
    out.append(p.data(), p.size());
    return {p.size(), nullptr};
  }
  std::string out;
};

class Point final : public LogObjectMarshaler {
 public:
  void MarshalEventObject(Event& e) const override { e.Int("x", 1); }
};
// Adds no field, which shows whether embedding alone leaves a stray comma or brace.
class Nothing final : public LogObjectMarshaler {
 public:
  void MarshalEventObject(Event&) const override {}
};
struct Name {
  std::string String() const { return "n"; }
};

// The first line a logger derived by build writes for an info event with one field.
std::string LineOf(const std::function<Context&(Context&)>& build, bool stack = false) {
  auto w = std::make_shared<CaptureWriter>();
  Logger base = New(w);
  // A named local gives build the lvalue that its Context& parameter needs.
  Context c = stack ? base.With().Stack() : base.With();
  Logger l = build(c).Logger();
  l.Info().Str("e", "1").Send();
  return w->out;
}

TEST(Context, FieldsComeRightAfterTheLevel) {
  const Name* no_name = nullptr;
  const std::vector<uint8_t> bytes = {0x0a, 0xff};
  struct Case {
    const char* name;
    std::function<Context&(Context&)> build;
    std::string want;
  };
  // The field "e" comes from the event itself, so each wanted line also shows that the event's
  // fields join correctly after the context's.
  const Case cases[] = {
      {"nothing added", [](Context& c) -> Context& { return c; }, R"({"level":"info","e":"1"})"},
      {"escaped text", [](Context& c) -> Context& { return c.Str("q\"", "a\\b\x01"); },
       R"({"level":"info","q\"":"a\\b\u0001","e":"1"})"},
      {"hex", [&](Context& c) -> Context& { return c.Hex("h", bytes); },
       R"({"level":"info","h":"0aff","e":"1"})"},
      {"empty array", [](Context& c) -> Context& { return c.Array("a", Arr()); },
       R"({"level":"info","a":[],"e":"1"})"},
      {"absent stringer and object",
       [&](Context& c) -> Context& { return c.Stringer("s", no_name).Object("o", nullptr); },
       R"({"level":"info","s":null,"o":null,"e":"1"})"},
      {"object", [](Context& c) -> Context& { return c.Object("p", Point()); },
       R"({"level":"info","p":{"x":1},"e":"1"})"},
      {"embedded objects, empty ones change nothing",
       [](Context& c) -> Context& {
         // The empty embeds stand both before the first field and between two fields, the places
         // where a wrong separator would show.
         return c.EmbedObject(nullptr)
             .EmbedObject(Nothing())
             .Int("n", 1)
             .EmbedObject(Nothing())
             .EmbedObject(Point());
       },
       R"({"level":"info","n":1,"x":1,"e":"1"})"},
      {"fields",
       [](Context& c) -> Context& {
         // "b" pairs with 2, while "a" has no value after it and is dropped.
         return c.Fields({"b", 2, "a"});
       },
       R"({"level":"info","b":2,"e":"1"})"},
      {"absent error writes nothing", [](Context& c) -> Context& { return c.AnErr("x", nullptr); },
       R"({"level":"info","e":"1"})"},
      {"errs",
       [](Context& c) -> Context& {
         // A null error inside a list keeps its place as null, and an empty list still writes its
         // key, unlike AnErr with a null error above.
         return c.Errs("errs", std::vector<base::Error>{base::New("a"), nullptr}).Errs("none", {});
       },
       R"({"level":"info","errs":["a",null],"none":[],"e":"1"})"},
      {"reset drops every field",
       [](Context& c) -> Context& {
         return c.Str("gone", "x").Int("n", 2).Reset().Str("kept", "y");
       },
       R"({"level":"info","kept":"y","e":"1"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want + "\n", LineOf(c.build));
  }
}

TEST(Context, ErrWithStackFlagWritesStackThenError) {
  // The guard must be built before the assignment below, while the global still holds its earlier
  // value.
  Restore<decltype(ErrorStackMarshaler)> restore(ErrorStackMarshaler);
  ErrorStackMarshaler = [](const base::Error&) { return Value("frames"); };
  auto build = [](Context& c) -> Context& { return c.Err(base::New("boom")); };
  EXPECT_EQ(R"({"level":"info","stack":"frames","error":"boom","e":"1"})"
            "\n",
            LineOf(build, true));
  // The marshaler is still set here, so the missing "stack" field is due to the flag alone.
  EXPECT_EQ(R"({"level":"info","error":"boom","e":"1"})"
            "\n",
            LineOf(build, false));
}

TEST(Context, TimestampsAsPrehookAndHook) {
  Restore<decltype(TimestampFunc)> restore(TimestampFunc);
  TimestampFunc = [] { return base::Time::Unix(1136214245, 0); };
  EXPECT_EQ(R"({"time":"2006-01-02T15:04:05Z","level":"info","f":"v","e":"1"})"
            "\n",
            LineOf([](Context& c) -> Context& { return c.Pretimestamp().Str("f", "v"); }));
  // The prehook writes ahead of the level and the hook runs when the event finishes, so the same
  // key appears twice; nothing merges the two.
  EXPECT_EQ(
      R"({"time":"2006-01-02T15:04:05Z","level":"info","e":"1","time":"2006-01-02T15:04:05Z"})"
      "\n",
      LineOf([](Context& c) -> Context& { return c.Pretimestamp().Timestamp(); }));
}

TEST(Context, ResetKeepsHooks) {
  auto w = std::make_shared<CaptureWriter>();
  Restore<decltype(TimestampFunc)> restore(TimestampFunc);
  TimestampFunc = [] { return base::Time::Unix(0, 0); };
  // Reset drops the field "a", but the hook added by Timestamp survives and writes its field when
  // the event is sent.
  Logger l = New(w).With().Str("a", "b").Timestamp().Reset().Logger();
  l.Info().Send();
  EXPECT_EQ(R"({"level":"info","time":"1970-01-01T00:00:00Z"})"
            "\n",
            w->out);
}

TEST(Context, ParentIsNotChanged) {
  auto w = std::make_shared<CaptureWriter>();
  Logger parent = New(w).With().Str("p", "1").Logger();
  // Both loggers are derived before anything is logged, so a buffer shared with the parent would
  // show up as "c" or "s" in the wrong line.
  Logger child = parent.With().Str("c", "2").Logger();
  Logger sibling = parent.With().Str("s", "3").Logger();
  parent.Info().Send();
  child.Info().Send();
  sibling.Info().Send();
  EXPECT_EQ(R"({"level":"info","p":"1"})"
            "\n"
            R"({"level":"info","p":"1","c":"2"})"
            "\n"
            R"({"level":"info","p":"1","s":"3"})"
            "\n",
            w->out);
}

TEST(Context, CallerHookNamesTheCodeThatFinishedTheEvent) {
  auto w = std::make_shared<CaptureWriter>();
  Logger l = New(w).With().Caller().Logger();
  // The Msg call must stay on the very next line, since its number is computed from this one.
  const int line = __LINE__ + 1;
  l.Info().Msg("here");
  // The directory prefix is optional because the path in a source location depends on how the
  // compiler was given the file.
  EXPECT_THAT(w->out,
              testing::MatchesRegex(
                  "\\{\"level\":\"info\",\"caller\":\"([^\"]*/)?eventlog/context_test\\.cpp:" +
                  std::to_string(line) + "\",\"message\":\"here\"\\}\n"));
  w->out.clear();
  // A skip count of 3 reaches past the one location that is known, so the caller field is left out
  // while the line is still written.
  New(w).With().CallerWithSkipFrameCount(3).Logger().Info().Send();
  EXPECT_EQ("{\"level\":\"info\"}\n", w->out);
}

}  // namespace context_test
}  // namespace eventlog
