/*
 * Exercises the rotating file writer, the functions that build the main, fatal and metrics logs,
 * closing a logger and rotation on SIGUSR1, against real files in a temporary directory for each
 * test that needs one. Expected results are read back from disk, from backup names, file modes and
 * contents, rather than from the writer's own state. Time is steered where it matters: a fixed
 * rotation time makes backup names predictable, and a manual clock moved from a second thread ends
 * the sleep inside Close. Log lines about the operations themselves are caught by an in-memory
 * writer.
 */
#include "shared/logger/log_files.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/manual_clock.h"
#include "base/thread_annotations.h"
#include "shared/logger/pipe.h"

namespace shared::logger {
namespace log_files_test {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

constexpr int64_t kMiB = 1024 * 1024;

// A fresh directory below the system's temporary directory, removed with the fixture.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable string
    // rather than a literal.
    std::string tmpl = (fs::temp_directory_path() / "log_files_test.XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // Owner access is added back first because remove_all could not list or empty a directory
    // without it. The error_code overloads keep a failed cleanup from throwing out of the
    // destructor.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  std::string Path(std::string_view name = "") const {
    // Joining an empty name with the path operator would leave a trailing separator, so the bare
    // directory is returned instead.
    return name.empty() ? path_ : (fs::path(path_) / name).string();
  }

 private:
  std::string path_;
};

// A file that cannot be opened reads as an empty string, so a comparison with "" does not by
// itself show that the file exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, std::string_view text) {
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // the caller goes on. Existing content is replaced.
  std::ofstream(path, std::ios::binary) << text;
}

std::string Gunzip(const std::string& path) {
  gzFile gz = ::gzopen(path.c_str(), "rb");
  if (gz == nullptr) return "<cannot open>";
  std::string out;
  char buf[4096];
  // gzread gives 0 at the end and -1 on an error. Both stop the loop, so a damaged file yields
  // only the text decoded before the damage.
  int n;
  while ((n = ::gzread(gz, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  ::gzclose(gz);
  return out;
}

// Directory order is unspecified, so callers compare without order or look only at the count.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

unsigned Mode(const std::string& path) {
  struct stat st;
  // Only the nine permission bits are kept. A file that cannot be examined gives 0.
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0u;
}

// The same instant on each call, so two rotations want the same backup name. Its microseconds,
// .012345, appear in names as the milliseconds .012.
base::Time FixedTime() { return *base::Time::ParseRFC3339("2024-05-06T07:08:09.012345Z"); }

eventlog::WriteResult WriteText(eventlog::Writer& w, std::string_view s) {
  return w.Write(std::span<const char>(s.data(), s.size()));
}

TEST(RotatingFileWriter, OpensLazilyAppendsAndRotatesBySize) {
  TempDir dir;
  const std::string path = dir.Path("tandry.log");
  WriteFile(path, "old\n");
  RotatingFileWriter w(path, 1, false, FixedTime);
  EXPECT_EQ(w.max_size(), kMiB);
  EXPECT_THAT(Names(dir.Path()), ElementsAre("tandry.log"));

  // Fits: appended to the existing file.
  ASSERT_FALSE(WriteText(w, "a\n").err);
  EXPECT_EQ(ReadFile(path), "old\na\n");

  // Does not fit any more: the file becomes a backup named with the rotation time.
  const std::string big(kMiB - 2, 'x');
  // The file holds 4 + 2 = 6 bytes, and 6 + 1048574 = 1048580 is past the limit of 1048576, so the
  // rotation comes before this write and the whole text lands in the new file.
  auto r = WriteText(w, big);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.n, big.size());
  EXPECT_THAT(Names(dir.Path()),
              UnorderedElementsAre("tandry.log", "tandry-2024-05-06T07-08-09.012.log"));
  EXPECT_EQ(ReadFile(dir.Path("tandry-2024-05-06T07-08-09.012.log")), "old\na\n");
  EXPECT_EQ(ReadFile(path), big);

  // Exactly at the limit still fits; one byte more rotates, and a backup name already taken
  // within the same millisecond is not renamed over.
  ASSERT_FALSE(WriteText(w, "yy").err);
  // The file now holds 1048574 + 2 = 1048576 bytes, so this single byte rotates it. The clock
  // still says .012, which is taken, so the backup gets .013.
  ASSERT_FALSE(WriteText(w, "z").err);
  EXPECT_THAT(Names(dir.Path()),
              UnorderedElementsAre("tandry.log", "tandry-2024-05-06T07-08-09.012.log",
                                   "tandry-2024-05-06T07-08-09.013.log"));
  EXPECT_EQ(ReadFile(dir.Path("tandry-2024-05-06T07-08-09.013.log")).size(),
            static_cast<size_t>(kMiB));
  EXPECT_EQ(ReadFile(path), "z");
}

TEST(RotatingFileWriter, RefusesALineLargerThanTheLimit) {
  TempDir dir;
  const std::string path = dir.Path("f.log");
  RotatingFileWriter w(path, 1, false);
  const std::string huge(kMiB + 1, 'x');
  auto r = WriteText(w, huge);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.Message(),
            fmt::format("write length {} exceeds maximum file size {}", kMiB + 1, kMiB));
  // The refusal leaves no file behind: even an empty file could not hold 1048577 bytes, so neither
  // opening nor rotating would help.
  EXPECT_FALSE(fs::exists(path));
  // The writer goes on with the next line.
  ASSERT_FALSE(WriteText(w, "next\n").err);
  EXPECT_EQ(ReadFile(path), "next\n");
}

TEST(RotatingFileWriter, NewFilesKeepTheModeOfTheFileTheyReplace) {
  TempDir dir;
  // The mask belongs to the whole process, so it is put back at the end. 022 clears only write
  // bits for group and others, which neither 0600 nor 0640 has, so the modes can be compared
  // exactly.
  const mode_t old_mask = ::umask(022);
  {
    RotatingFileWriter fresh(dir.Path("a.log"), 0, false);
    ASSERT_FALSE(WriteText(fresh, "x").err);
    EXPECT_EQ(Mode(dir.Path("a.log")), 0600u);

    WriteFile(dir.Path("b.log"), "old");
    ::chmod(dir.Path("b.log").c_str(), 0640);
    RotatingFileWriter replacing(dir.Path("b.log"), 0, false);
    // Rotating before any write still picks up the file already on disk, whose mode the new empty
    // file takes over.
    ASSERT_FALSE(replacing.Rotate());
    EXPECT_EQ(Mode(dir.Path("b.log")), 0640u);
    EXPECT_EQ(ReadFile(dir.Path("b.log")), "");
  }
  ::umask(old_mask);
}

TEST(RotatingFileWriter, CompressesBackupsInTheBackground) {
  TempDir dir;
  const std::string path = dir.Path("tandry.log");
  RotatingFileWriter w(path, 0, true, FixedTime);
  ASSERT_FALSE(WriteText(w, "first run\n").err);
  ASSERT_FALSE(w.Rotate());
  ASSERT_FALSE(WriteText(w, "second run\n").err);
  // Until the background pass ends the directory may still hold the uncompressed backup, so names
  // are checked only after this wait.
  w.WaitForCompressionForTest();
  EXPECT_THAT(Names(dir.Path()),
              UnorderedElementsAre("tandry.log", "tandry-2024-05-06T07-08-09.012.log.gz"));
  EXPECT_EQ(Gunzip(dir.Path("tandry-2024-05-06T07-08-09.012.log.gz")), "first run\n");
  EXPECT_EQ(ReadFile(path), "second run\n");
}

TEST(LogFiles, JoinPathCleans) {
  const struct {
    std::string dir, name, want;
  } cases[] = {
      {"logs", "tandry.log", "logs/tandry.log"},
      {"logs//", "tandry.log", "logs/tandry.log"},
      {"./a/./b/../logs", "tandry.log", "a/logs/tandry.log"},
      {"/var/log/", "tandry.log", "/var/log/tandry.log"},
  };
  // The third case drops both dot elements and lets ".." cancel "b", leaving a/logs. None of these
  // directories needs to exist, as the cleaning works on the text alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(JoinPath(c.dir, c.name), c.want);
  }
}

TEST(LogFiles, NewRotatingWriterCreatesTheDirectoryWithParents) {
  TempDir dir;
  const mode_t old_mask = ::umask(022);
  const std::string logs = dir.Path("a/b/logs");
  auto w = NewRotatingWriter(logs);
  ::umask(old_mask);
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(Mode(logs), 0740u);
  EXPECT_EQ((*w)->path(), logs + "/tandry.log");
  EXPECT_FALSE(fs::exists((*w)->path()));  // created by the first rotation or write
  // With no file on disk there is nothing to rename, so this rotation only creates the empty log.
  // It reaches the writer through the logger's main writer.
  Rotate(NewLogger(*w, eventlog::InfoLevel));
  EXPECT_TRUE(fs::exists((*w)->path()));

  // A directory that cannot be made: the creation's error, unwrapped.
  WriteFile(dir.Path("file"), "");
  // A regular file stands where a parent directory is needed, so creation fails whatever rights
  // the test runs with.
  auto bad = NewRotatingWriter(dir.Path("file/logs"));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("mkdir"));
}

TEST(LogFiles, FatalLogHoldsOnlyFatalLinesOfThisRun) {
  TempDir dir;
  WriteFile(dir.Path("tandry_fatal.log"), "previous run\n");
  auto fatal = NewFatalLogWriter(dir.Path());
  ASSERT_TRUE(fatal) << fatal.error().Message();
  EXPECT_FALSE(fs::exists(dir.Path("tandry_fatal.log")));

  auto main = NewRotatingWriter(dir.Path());
  ASSERT_TRUE(main);
  std::vector<std::string> fatal_calls;
  // The replaced fatal function records the message instead of ending the process, which lets the
  // test go on to read both files.
  const Logger log = NewLoggerWithAdditionalFatalWriters(*main, {*fatal}, eventlog::InfoLevel)
                         .FatalFunc([&](std::string_view m) { fatal_calls.emplace_back(m); });
  // Only the main writer is rotated. The fatal writer stays unopened, and the warning below is
  // filtered out before it, so its file is still absent afterwards.
  Rotate(log);
  log.Warn().Msg("just a warning");
  EXPECT_FALSE(fs::exists(dir.Path("tandry_fatal.log")));
  log.Fatal().Msg("the end");
  EXPECT_THAT(fatal_calls, ElementsAre("the end"));

  const std::string main_text = ReadFile(dir.Path("tandry.log"));
  const std::string fatal_text = ReadFile(dir.Path("tandry_fatal.log"));
  EXPECT_THAT(main_text, HasSubstr("just a warning"));
  EXPECT_THAT(main_text, HasSubstr("the end"));
  EXPECT_THAT(fatal_text, Not(HasSubstr("just a warning")));
  EXPECT_THAT(fatal_text, HasSubstr("the end"));

  // A fatal directory that cannot be made: wrapped with the directory.
  WriteFile(dir.Path("file"), "");
  auto bad = NewFatalLogWriter(dir.Path("file/x"));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(),
              testing::StartsWith("failed to create directory: " + dir.Path("file/x") + ": "));
}

// Keeps every line handed to it.
class LinesWriter final : public eventlog::Writer {
 public:
  // Reporting the full length and no error makes each write count as complete. There is no lock,
  // so the writer suits only tests that log from one thread at a time.
  eventlog::WriteResult Write(std::span<const char> p) override {
    lines.emplace_back(p.data(), p.size());
    return {p.size(), nullptr};
  }
  std::vector<std::string> lines;
};

TEST(LogFiles, MetricsFileOfThePreviousRunIsRotatedAway) {
  TempDir dir;
  WriteFile(dir.Path("tandry_metrics.log"), "previous\n");
  auto out = std::make_shared<LinesWriter>();
  // The trace level lets a debug line about a failed rotation through, so the empty list at the
  // end shows that the rotation succeeded.
  auto w = NewMetricsWriter(NewLogger(out, eventlog::TraceLevel), dir.Path(), 200);
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)->max_size(), 200 * kMiB);
  EXPECT_EQ(ReadFile(dir.Path("tandry_metrics.log")), "");
  (*w)->WaitForCompressionForTest();
  const auto names = Names(dir.Path());
  ASSERT_EQ(names.size(), 2u);
  // The two names come in no fixed order, so the backup is whichever one is not the active file.
  const std::string backup = names[0] == "tandry_metrics.log" ? names[1] : names[0];
  EXPECT_THAT(backup, testing::MatchesRegex("tandry_metrics-[-0-9T.]+\\.log\\.gz"));
  EXPECT_EQ(Gunzip(dir.Path(backup)), "previous\n");
  EXPECT_TRUE(out->lines.empty());
}

TEST(LogFiles, MetricsLoggerFallsBackToTheDefaultDirectory) {
  TempDir dir;
  // "./metrics" is relative to the working directory: work in the temporary one, and go back
  // however the test ends.
  struct Chdir {
    // Saved when the object is built. It is declared after the temporary directory and so
    // destroyed before it, which moves the process out of that directory before it is deleted.
    fs::path saved = fs::current_path();
    ~Chdir() { fs::current_path(saved); }
  } restore;
  fs::current_path(dir.Path());
  WriteFile(dir.Path("file"), "");
  auto out = std::make_shared<LinesWriter>();
  const Logger log = NewLogger(out, eventlog::TraceLevel);

  auto metrics = CreateMetricsLogger(log, std::string("file/metrics"));
  ASSERT_TRUE(metrics) << metrics.error().Message();
  // One warning for the directory that could not be made, then one info line for the default that
  // worked.
  ASSERT_EQ(out->lines.size(), 2u);
  EXPECT_THAT(out->lines[0], HasSubstr(R"("level":"warn")"));
  EXPECT_THAT(out->lines[0], HasSubstr(R"("error":)"));
  EXPECT_THAT(out->lines[0],
              HasSubstr("Failed to create metrics writer writing to file(s) in `file/metrics` "
                        "directory; falling back to default path instead.\"}"));
  EXPECT_THAT(out->lines[1],
              HasSubstr("Successfully initialized metrics logger writing to file(s) at directory "
                        "`./metrics`.\"}"));
  metrics->Info().Msg("dump");
  EXPECT_THAT(ReadFile(dir.Path("metrics/tandry_metrics.log")), HasSubstr("\"message\":\"dump\""));
  EXPECT_THAT(ReadFile(dir.Path("metrics/tandry_metrics.log")), Not(HasSubstr("tandryID")));

  // Both directories fail: one warning without the fallback note per attempt, and the error.
  out->lines.clear();
  // Putting a regular file in place of the default directory makes the second attempt fail too.
  fs::remove_all(dir.Path("metrics"));
  WriteFile(dir.Path("metrics"), "");
  auto failed = CreateMetricsLogger(log, std::string("file/\"q`"));
  EXPECT_FALSE(failed);
  ASSERT_EQ(out->lines.size(), 2u);
  // The name holds a backtick, so it is shown in double quotes with its own quote escaped, and
  // JSON then escapes that text again: \" becomes \\\". This warning carries the fallback note,
  // while the next one, for the default directory, ends without it.
  EXPECT_THAT(out->lines[0], HasSubstr(R"(in \"file/\\\"q`\" directory; falling back)"));
  EXPECT_THAT(out->lines[1], EndsWith("in `./metrics` directory\"}\n"));
}

TEST(LogFiles, RotateIgnoresOtherWriters) {
  auto out = std::make_shared<LinesWriter>();
  Rotate(NewLogger(out, eventlog::InfoLevel));
  // A default logger has a null main writer, which Rotate has to tolerate.
  Rotate(Logger());
  EXPECT_TRUE(out->lines.empty());
}

// A ManualClock that notes, at each Schedule, what `note` returns and how far ahead the timer is.
class NotingClock final : public base::Clock {
 public:
  explicit NotingClock(std::function<bool()> note) : note_(std::move(note)) {}
  base::Time Now() const override { return inner.Now(); }
  base::MonotonicTime Monotonic() const override { return inner.Monotonic(); }
  base::TimerHandle Schedule(base::MonotonicTime when, std::function<void()> fn) override {
    base::MutexLock lock(mu_);
    // The note and the delay are stored before the timer reaches the inner clock, so a thread
    // woken by that timer finds both recorded. The callback runs with mu_ held.
    notes_.push_back(note_());
    // The deadline is absolute, so the current monotonic time is subtracted to get the length of
    // the sleep.
    delays_.push_back(when - inner.Monotonic());
    return inner.Schedule(when, std::move(fn));
  }
  std::vector<bool> Notes() {
    base::MutexLock lock(mu_);
    return notes_;
  }
  std::vector<base::Duration> Delays() {
    base::MutexLock lock(mu_);
    return delays_;
  }

  // Public so that tests can wait for a timer and advance the time directly.
  base::ManualClock inner;

 private:
  const std::function<bool()> note_;
  base::Mutex mu_;
  std::vector<bool> notes_ GUARDED_BY(mu_);
  std::vector<base::Duration> delays_ GUARDED_BY(mu_);
};

TEST(LogFiles, CloseRefusesOtherWritersAndSleepsOnlyAfterTheWaitGroup) {
  auto out = std::make_shared<LinesWriter>();
  const Logger log = NewLogger(out, eventlog::InfoLevel).WithComponent("c");
  std::atomic<bool> released = false;
  NotingClock clock([&] { return released.load(); });
  // Added before the thread starts, so Close cannot find the group empty by chance.
  log.ExitWaitGroup()->Add(1);
  std::jthread holder([&] {
    // The pause only gives a Close that skipped the wait the chance to show it; a correct Close
    // passes however the threads are scheduled.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Set before Done, so a sleep begun after the wait notes true and one begun too early notes
    // false.
    released = true;
    log.ExitWaitGroup()->Done();
    // Time may move only once Close has set its timer. Advancing earlier would put the deadline a
    // second past the new time, and Close would never wake.
    ASSERT_TRUE(clock.inner.WaitForTimers(1));
    clock.inner.Advance(std::chrono::seconds(1));
  });

  base::Error err = Close(log, clock);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Message(), "the log writer cannot be closed");
  EXPECT_TRUE(base::Is(err, ErrLogWriterCannotBeClosed));
  EXPECT_THAT(clock.Notes(), ElementsAre(true));  // the sleep started after the wait group emptied
  EXPECT_THAT(clock.Delays(), ElementsAre(base::Duration(std::chrono::seconds(1))));
  EXPECT_TRUE(out->lines.empty());
}

TEST(LogFiles, CloseEndsAPipeAfterItsLastLine) {
  auto [reader, writer] = NewPipe();
  const Logger log = NewLogger(writer, eventlog::InfoLevel);
  std::string got;
  base::Error end;
  std::jthread reading([&, reader = reader] {
    char buf[16];  // smaller than a line: one write is read in pieces
    for (;;) {
      PipeReadResult r = reader->Read(buf);
      // Bytes are kept before the error is looked at, so data delivered together with the end is
      // not lost.
      got.append(buf, r.n);
      if (r.err) {
        end = r.err;
        return;
      }
    }
  });
  log.Info().Msg("last line");

  NotingClock clock([] { return true; });
  // Close blocks the test's own thread on the manual clock, so another thread has to move the
  // time.
  std::jthread sleeper_waker([&] {
    ASSERT_TRUE(clock.inner.WaitForTimers(1));
    clock.inner.Advance(std::chrono::seconds(1));
  });
  EXPECT_EQ(Close(log, clock), nullptr);
  // The reading loop ends only on an error, so this join returns because Close ended the pipe. It
  // also makes got and end readable here without a lock.
  reading.join();
  EXPECT_THAT(got, HasSubstr(R"("message":"last line"})"));
  EXPECT_TRUE(base::Is(end, ErrPipeEOF));
  EXPECT_EQ(WriteText(*writer, "late\n").err, ErrClosedPipe);
}

// Waits up to five seconds for pred.
template <class Pred>
bool Eventually(Pred pred) {
  // 500 tries with 10 ms between them make the five seconds, and the check after the loop covers
  // the last pause.
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

TEST(LogFiles, Sigusr1RotatesUntilTheContextEnds) {
  TempDir dir;
  auto w = std::make_shared<RotatingFileWriter>(dir.Path("tandry.log"), 0, false);
  const Logger log = NewLogger(w, eventlog::InfoLevel);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  RunLogRotator(ctx, log);
  log.Info().Msg("before");

  // The default action of SIGUSR1 ends the process, so this relies on the handler being installed
  // by the time RunLogRotator returns.
  ASSERT_EQ(::raise(SIGUSR1), 0);
  // Rotation runs on another thread, hence the polling. The rename alone leaves one name, so two
  // names mean that the new file is open and the next line will go there.
  ASSERT_TRUE(Eventually([&] { return Names(dir.Path()).size() == 2; }));
  log.Info().Msg("after");
  EXPECT_THAT(ReadFile(dir.Path("tandry.log")), HasSubstr("after"));
  EXPECT_THAT(ReadFile(dir.Path("tandry.log")), Not(HasSubstr("before")));

  // A burst of signals makes at most one rotation for each one it finds pending (here: few), and
  // after the context ends signals are caught and ignored.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(::raise(SIGUSR1), 0);
  cancel();
  // Gives a rotation already under way time to finish before the files are counted. Merged signals
  // and the cancellation leave the number open, from no further backup up to 20.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const size_t after_burst = Names(dir.Path()).size();
  EXPECT_GE(after_burst, 2u);
  EXPECT_LE(after_burst, 2u + 20u);
  // The count must stay the same, and the process must survive, which shows the handler outlives
  // the task.
  ASSERT_EQ(::raise(SIGUSR1), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Names(dir.Path()).size(), after_burst);
}

}  // namespace log_files_test
}  // namespace shared::logger
