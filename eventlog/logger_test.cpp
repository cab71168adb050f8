/*
 * Exercises Logger through the lines it produces. Most tests derive loggers from a fixture whose
 * writer collects bytes in memory, then compare the exact output, so key order and newlines count.
 * Fatal and panic endings are caught and inspected as values, and the concurrency test sends lines
 * through a real pipe. Several tests change process-wide settings, which have to be put back
 * before other tests run.
 */
#include "eventlog/logger.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "base/panic_for_test.h"
#include "eventlog/context.h"
#include "eventlog/restore_for_test.h"
#include "eventlog/settings.h"

namespace eventlog {
namespace logger_test {

// Implements Closer so that a fatal event finds something to close.
class CaptureWriter final : public LevelWriter, public Closer {
 public:
  WriteResult Write(std::span<const char> p) override { return WriteLevel(NoLevel, p); }
  WriteResult WriteLevel(Level, std::span<const char> p) override {
    out.append(p.data(), p.size());
    return {p.size(), nullptr};
  }
  base::Error Close() override {
    // Counts closes without refusing later writes; the fatal test goes on logging through the same
    // writer after two closes.
    ++closes;
    return nullptr;
  }
  std::string out;
  int closes = 0;
};

std::shared_ptr<Hook> FieldHook(std::string key, int value) {
  return MakeHookFunc([key, value](Event& e, Level, std::string_view) { e.Int(key, value); });
}

class LoggerTest : public ::testing::Test {
 protected:
  // Declared before log_, whose initializer uses it; members are initialized in declaration order.
  std::shared_ptr<CaptureWriter> w_ = std::make_shared<CaptureWriter>();
  Logger log_ = New(w_);
  std::string Out() {
    std::string out = std::move(w_->out);
    // A moved-from string has an unspecified value, so clearing it makes sure the next call
    // returns new lines alone.
    w_->out.clear();
    return out;
  }
};

TEST_F(LoggerTest, KeyOrder) {
  Logger l = log_.With()
                 .Str("ctx", "c")
                 .Logger()
                 .Prehook(FieldHook("pre", 1))
                 .Hook({FieldHook("post", 2), FieldHook("post2", 3)});
  l.Info().Str("f", "v").Msg("m");
  // Without a level or fields of its own, this event still gets the prehook, context and hook
  // fields.
  l.Log().Send();
  EXPECT_EQ(R"({"pre":1,"level":"info","ctx":"c","f":"v","post":2,"post2":3,"message":"m"})"
            "\n"
            R"({"pre":1,"ctx":"c","post":2,"post2":3})"
            "\n",
            Out());
}

TEST_F(LoggerTest, LevelField) {
  log_.Log().Str("a", "b").Send();
  log_.WithLevel(NoLevel).Send();
  log_.WithLevel(static_cast<Level>(42)).Send();
  log_.Warn().Send();
  {
    Restore<std::string> restore(LevelFieldName);
    // An empty field name drops the level from the line, so the error event comes out as {}.
    LevelFieldName = "";
    log_.Error().Send();
  }
  // A level without a name is written as a JSON string, "42", not as a number.
  EXPECT_EQ("{\"a\":\"b\"}\n{}\n{\"level\":\"42\"}\n{\"level\":\"warn\"}\n{}\n", Out());
  EXPECT_TRUE(log_.WithLevel(Disabled).IsAbsent());
}

TEST_F(LoggerTest, WhichEventsAreWritten) {
  struct Case {
    Level logger;
    Level event;
    bool written;
  };
  // Levels compare as plain numbers. With the logger at NoLevel (6), an error event (3) is refused
  // while 42 passes; with the logger at trace (-1), -2 is refused.
  const Case cases[] = {
      {TraceLevel, TraceLevel, true},
      {InfoLevel, DebugLevel, false},
      {InfoLevel, WarnLevel, true},
      {TraceLevel, static_cast<Level>(-2), false},
      {NoLevel, ErrorLevel, false},
      {NoLevel, NoLevel, true},
      {NoLevel, static_cast<Level>(42), true},
      {Disabled, PanicLevel, false},
      {Disabled, NoLevel, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.logger) + " " + std::to_string(c.event));
    Event e = log_.Level(c.logger).WithLevel(c.event);
    // Refusal shows up when the event is started, before Send, and again as missing output.
    EXPECT_EQ(c.written, !e.IsAbsent());
    e.Send();
    EXPECT_EQ(c.written, !Out().empty());
  }
  EXPECT_FALSE(Nop().Should(PanicLevel));
  // A default-constructed logger has no writer, so even the panic level is refused.
  EXPECT_FALSE(Logger().Should(PanicLevel));
}

TEST_F(LoggerTest, GlobalLevelIsComparedAfterTheLoggersOwn) {
  SetGlobalLevel(WarnLevel);
  log_.Info().Send();
  log_.Warn().Send();
  // Puts the start-up value back; the global level belongs to the process, and later tests log
  // below warn.
  SetGlobalLevel(TraceLevel);
  EXPECT_EQ("{\"level\":\"warn\"}\n", Out());
}

class RefuseAll final : public Sampler {
 public:
  bool Sample(Level) override { return false; }
};

TEST_F(LoggerTest, SamplerDecidesUnlessSamplingIsDisabled) {
  Logger sampled = log_.Sample(std::make_shared<RefuseAll>());
  EXPECT_TRUE(sampled.Info().IsAbsent());
  Restore<bool> restore(SamplingDisabled);
  // With sampling disabled the sampler is not consulted, so the level checks alone decide and the
  // event starts.
  SamplingDisabled = true;
  EXPECT_FALSE(sampled.Info().IsAbsent());
}

TEST_F(LoggerTest, FatalWritesClosesThenCallsTheFatalFunction) {
  std::string got = "unset";
  // Filled in by the fatal function, so it records how many closes had happened by the time that
  // function ran.
  int closes_seen = -1;
  Logger l = log_.FatalFunc([&](std::string_view m) {
    closes_seen = w_->closes;
    got = m;
  });
  l.Fatal().Str("k", "v").Msg("bye");
  EXPECT_EQ(R"({"level":"fatal","k":"v","message":"bye"})"
            "\n",
            Out());
  EXPECT_EQ("bye", got);
  EXPECT_EQ(1, closes_seen);  // closed before the fatal function ran

  // Refused: no line, but the writer is still closed and the fatal function still runs.
  got = "unset";
  // The close and the fatal function run inside Fatal() itself, before Msg is reached. That is why
  // the function receives "" and not "quiet".
  l.Level(Disabled).Fatal().Msg("quiet");
  EXPECT_EQ("", Out());
  EXPECT_EQ("", got);
  EXPECT_EQ(2, w_->closes);

  // At the fatal level through WithLevel: a line, and nothing else.
  got = "unset";
  // WithLevel attaches no action, whatever the level, so the close count stays at 2.
  l.WithLevel(FatalLevel).Msg("not fatal");
  EXPECT_EQ(R"({"level":"fatal","message":"not fatal"})"
            "\n",
            Out());
  EXPECT_EQ("unset", got);
  EXPECT_EQ(2, w_->closes);
}

TEST(LoggerFatal, DefaultFatalExitsWithStatusOneAndPanicPanics) {
  struct Case {
    const char* name;
    std::function<void()> log;
    int status;
  };
  // The second case uses a disabled logger: its event is refused, yet the exit status is still 1.
  const Case cases[] = {
      {"fatal", [] { New(std::make_shared<DiscardWriter>()).Fatal().Msg("x"); }, 1},
      {"filtered fatal", [] { Nop().Fatal().Msg("x"); }, 1},
      {"panic", [] { New(std::make_shared<DiscardWriter>()).Panic().Msg("pan1c"); },
       base::kPanicStatus},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The ending comes back as a value, so one process can run the whole table.
    std::optional<base::FatalCallForTest> call = base::CatchFatalForTest(c.log);
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->status(), c.status);
  }
  // The filtered level runs the action with an empty message.
  EXPECT_EQ(base::CatchFatalForTest([] { Nop().Fatal().Msg("x"); })->message(), "");
  EXPECT_EQ(base::CatchFatalForTest([] {
              New(std::make_shared<DiscardWriter>()).Panic().Msg("pan1c");
            })->message(),
            "pan1c");
}

TEST_F(LoggerTest, ErrOfAbsentErrorIsInfo) {
  log_.Err(nullptr).Msg("ok");
  log_.Err(base::New("bad")).Msg("failed");
  EXPECT_EQ(R"({"level":"info","message":"ok"})"
            "\n"
            R"({"level":"error","error":"bad","message":"failed"})"
            "\n",
            Out());
}

TEST_F(LoggerTest, WriteLogsOneLineWithoutLevel) {
  WriteResult r = log_.Write(std::span<const char>("abc\n", 4));
  EXPECT_EQ(4u, r.n);
  EXPECT_FALSE(r.err);
  // Empty input still produces a line, an event with no message field.
  r = log_.Write({});
  EXPECT_EQ(0u, r.n);
  EXPECT_EQ("{\"message\":\"abc\"}\n{}\n", Out());
  // The full length is reported even though the disabled logger writes nothing.
  EXPECT_EQ(3u, Nop().Write(std::span<const char>("abc", 3)).n);
  LoggerWriter as_writer(log_);
  // One of the two newlines is dropped; the other stays in the message and appears escaped.
  EXPECT_EQ(3u, as_writer.Write(std::span<const char>("x\n\n", 3)).n);
  EXPECT_EQ("{\"message\":\"x\\n\"}\n", Out());
}

TEST_F(LoggerTest, PrintStyle) {
  // A blank goes in just where neither neighbour is a text: "a" and 1 join directly, 1 and 2 are
  // separated, and "b" touches both 2 and true. The result is "a1 2btrue".
  log_.Print("a", 1, 2, "b", true);
  // The closing newline is part of the message, so it shows up as \n inside the JSON string.
  log_.Println("x", 1);
  log_.Printf("{}-{}", 1, "two");
  EXPECT_EQ(R"({"level":"debug","message":"a1 2btrue"})"
            "\n"
            R"({"level":"debug","message":"x 1\n"})"
            "\n"
            R"({"level":"debug","message":"1-two"})"
            "\n",
            Out());
}

TEST_F(LoggerTest, DerivedLoggersDoNotShareHooks) {
  Logger parent = log_.Hook({FieldHook("p", 0)});
  // Both children derive from the same parent. If Hook appended to the shared list, the lines of b
  // and of the parent would also contain "a":1.
  Logger a = parent.Hook({FieldHook("a", 1)});
  Logger b = parent.Hook({FieldHook("b", 2)});
  a.Info().Send();
  b.Info().Send();
  parent.Info().Send();
  EXPECT_EQ(R"({"level":"info","p":0,"a":1})"
            "\n"
            R"({"level":"info","p":0,"b":2})"
            "\n"
            R"({"level":"info","p":0})"
            "\n",
            Out());
  EXPECT_TRUE(parent.Hook({}).IsEqualToLogger(parent));
}

TEST_F(LoggerTest, OutputKeepsContextAndLeavesTheSourceAlone) {
  Logger src = log_.With().Str("k", "v").Logger().Level(InfoLevel);
  auto other = std::make_shared<CaptureWriter>();
  Logger moved = src.Output(other);
  moved.Info().Send();
  // Refused because Output took over the info level, so the new writer receives one line.
  moved.Debug().Send();
  src.Info().Send();
  EXPECT_EQ(R"({"level":"info","k":"v"})"
            "\n",
            other->out);
  EXPECT_EQ(R"({"level":"info","k":"v"})"
            "\n",
            Out());
}

// Two functions of the same type, so the type comparison cannot tell them apart and the pointer
// comparison must.
void FatalA(std::string_view) {}
void FatalB(std::string_view) {}

TEST_F(LoggerTest, IsEqualToLogger) {
  Logger base = log_.With().Str("k", "v").Logger();
  Logger copy = base;
  EXPECT_TRUE(base.IsEqualToLogger(copy));
  EXPECT_TRUE(base.FatalFunc(FatalA).IsEqualToLogger(base.FatalFunc(FatalA)));
  EXPECT_FALSE(base.FatalFunc(FatalA).IsEqualToLogger(base.FatalFunc(FatalB)));
  // The base logger carries DefaultFatalFunc, which is also stored as a function pointer but a
  // different one.
  EXPECT_FALSE(base.IsEqualToLogger(base.FatalFunc(FatalA)));
  EXPECT_FALSE(base.IsEqualToLogger(base.Level(WarnLevel)));
  EXPECT_FALSE(base.IsEqualToLogger(base.With().Str("x", "y").Logger()));
  // An absent context differs from an empty one.
  EXPECT_FALSE(log_.IsEqualToLogger(log_.With().Logger()));
}

TEST_F(LoggerTest, UpdateContextWorksInPlaceAndKeepsOnlyFields) {
  Logger l = log_;
  l.UpdateContext([](Context c) {
    // Str adds bytes to the context and is kept. No "time" key appears below, because whatever
    // else the builder changes is discarded with it.
    c.Str("added", "yes").Timestamp();
    return c;
  });
  l.Info().Send();
  EXPECT_EQ(R"({"level":"info","added":"yes"})"
            "\n",
            Out());
  // The update replaced the context pointer of l alone, so the logger it was copied from still has
  // no fields.
  log_.Info().Send();
  EXPECT_EQ(R"({"level":"info"})"
            "\n",
            Out());

  DisabledLogger().UpdateContext([](Context c) {
    c.Str("never", "x");
    return c;
  });
  // The update function is not called for this logger, so its context remains null.
  EXPECT_EQ(nullptr, DisabledLogger().context());
}

TEST_F(LoggerTest, OperationContextCarriesTheLogger) {
  base::Context ctx = log_.With().Str("k", "v").Logger().WithContext(base::Context::Background());
  const Logger* carried = LoggerFromContext(ctx);
  ASSERT_NE(nullptr, carried);
  carried->Info().Send();
  EXPECT_EQ(R"({"level":"info","k":"v"})"
            "\n",
            Out());
  // The background context carries no logger to hide, so the disabled one is not stored.
  EXPECT_EQ(nullptr, LoggerFromContext(Nop().WithContext(base::Context::Background())));

  Logger with_ctx = log_.With().Ctx(ctx).Logger();
  Event e = with_ctx.Info();
  // The logger hands its operation context to the events it starts, so code holding the event can
  // find the carried logger.
  EXPECT_NE(nullptr, LoggerFromContext(e.GetCtx()));
  EXPECT_EQ(nullptr, LoggerFromContext(log_.Info().GetCtx()));
}

TEST(LoggerConcurrency, LinesFromManyThreadsArriveWhole) {
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  std::string read_back;
  // Has to drain the pipe while the writers run. They send 800 lines of over 100 bytes, more than
  // the 65536 bytes a Linux pipe usually holds, and would block without a reader.
  std::thread reader([&] {
    char buf[4096];
    // A read of 0 bytes means the write end is closed, and that ends the loop.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) read_back.append(buf, n);
  });
  auto sink = std::make_shared<FdWriter>(fds[1]);
  const Logger log = New(sink).With().Str("shared", "context").Logger();
  constexpr int kThreads = 4, kLines = 200;
  {
    // A jthread joins in its destructor, so leaving this block waits for all writers.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      // The index is captured by value because it changes while the threads run; the logger
      // outlives them and is shared by reference.
      writers.emplace_back([&log, t] {
        for (int i = 0; i < kLines; ++i) {
          log.Info().Int("thread", t).Int("i", i).Str("pad", std::string(100, 'x')).Msg("line");
        }
      });
    }
  }
  // Must come after the writers finish and before the join: the reader sees the end of the stream
  // once the write end closes, and joining first would wait forever.
  ASSERT_FALSE(sink->Close());
  reader.join();
  ::close(fds[0]);
  int lines = 0;
  size_t start = 0;
  for (size_t nl; (nl = read_back.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string_view line(read_back.data() + start, nl - start);
    // Checking both the start and the end of the line catches lines that were mixed together.
    EXPECT_TRUE(line.starts_with(R"({"level":"info","shared":"context","thread":)")) << line;
    EXPECT_TRUE(line.ends_with(R"(,"message":"line"})")) << line;
    ++lines;
  }
  EXPECT_EQ(kThreads * kLines, lines);
  // After the loop, start is one past the last newline, so equality means no partial line is left
  // over.
  EXPECT_EQ(read_back.size(), start);
}

}  // namespace logger_test
}  // namespace eventlog
