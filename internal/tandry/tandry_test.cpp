// The coordinator object in process: construction and its logger, the replication generations
// and their cancellation, the cancellation classification, the fatal path and the progress
// document before and after initialization.

#include "internal/tandry/tandry.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/panic_for_test.h"
#include "base/token_bucket.h"
#include "internal/routinestate/routinestate.h"
#include "internal/tandry/resumedata/resume_data.h"
#include "internal/tandry/tdroutinegroup/group.h"
#include "internal/tandry/telemetry_client.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "quarro-go/sharederrors/caught_signal_error.h"
#include "shared/labelederror/builder.h"
#include "shared/tderror/tderror.h"
#include "testcluster/cluster.h"

namespace tandry {
namespace tandry_test {

using shared::labelederror::LabeledError;
using testing::HasSubstr;
using testing::Not;

// Lines written to memory.
class captureWriter final : public eventlog::Writer {
 public:
  eventlog::WriteResult Write(std::span<const char> p) override {
    std::lock_guard lock(mu_);
    text_.append(p.data(), p.size());
    return {.n = p.size(), .err = nullptr};
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Records what the fatal path did with the telemetry client, in order.
class recordingTelemetry final : public TelemetryClient {
 public:
  explicit recordingTelemetry(std::vector<std::string>* events) : events_(events) {}
  void UpdateMigrationProperties(const std::string&, const std::string&,
                                 const std::string&) override {}
  base::Error Close() override {
    events_->push_back("close");
    return nullptr;
  }

 private:
  std::vector<std::string>* events_;
};

class TandryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tandry_test_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override {
    WaitForTasks();
    // The log files' rotation may still be compressing a file there; try again briefly.
    std::error_code ec;
    for (int i = 0; i < 100; ++i) {
      std::filesystem::remove_all(dir_, ec);
      if (!ec) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  tdoptions::Options DefaultOptions() const {
    tdoptions::Options o;
    o.Cluster0 = "quarrodb://127.0.0.1:1/";
    o.Cluster1 = "quarrodb://127.0.0.1:2/";
    o.Verbosity = "DEBUG";
    o.LogPath = dir_.string();
    o.Port = 27182;
    o.DisableTelemetry = true;
    return o;
  }

  tdcontext::C Bootstrap(std::shared_ptr<const hiddenflags::HiddenFlagValues> hidden = nullptr) {
    if (!hidden) hidden = std::make_shared<const hiddenflags::HiddenFlagValues>();
    return tdcontext::New(
        base::Context::Background(), {},
        shared::logger::NewLogger(std::make_shared<captureWriter>(), eventlog::DebugLevel), hidden);
  }

  // A coordinator logging to dir_/tandry.log; exits of the fatal path are recorded in exits_.
  std::pair<std::unique_ptr<Tandry>, tdcontext::C> Make(tdoptions::Options options) {
    auto [td, ctx, err] = NewTandry(Bootstrap(), std::move(options));
    EXPECT_FALSE(err) << err.Message();
    if (td) {
      td->exitForFatalPath = [this](int status, std::string_view) { exits_.push_back(status); };
    }
    return {std::move(td), ctx};
  }

  std::string Log() const {
    std::ifstream in(dir_ / "tandry.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::filesystem::path dir_;
  std::vector<int> exits_;
};

TEST_F(TandryTest, NewTandryWritesTheStartUpLinesWithTheInstanceID) {
  tdoptions::Options options = DefaultOptions();
  options.ID = "shard-a";
  options.Cluster0 = "quarrodb://ada:secretPw@127.0.0.1:1/";
  auto [td, ctx] = Make(options);
  ASSERT_NE(td, nullptr);
  EXPECT_EQ(td->ProcessUUID, quarrogo::uuid::UUID());  // telemetry is off
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("\"tandryID\":\"shard-a\""));
  EXPECT_THAT(log, HasSubstr("\"version\":\"1.22.0\""));
  EXPECT_THAT(log, HasSubstr("\"message\":\"Version info\""));
  EXPECT_THAT(log, HasSubstr("\"message\":\"Tandry Options\""));
  EXPECT_THAT(log, HasSubstr("\"message\":\"Tandry HiddenFlags\""));
  EXPECT_THAT(log, HasSubstr("Telemetry will not be tracked"));
  EXPECT_THAT(log, Not(HasSubstr("secretPw")));
  EXPECT_EQ(td->MainRoutineState().GetState(), routinestate::kUnstarted);
}

TEST_F(TandryTest, VerbosityInAnyCaseAndRefusedLevels) {
  for (std::string v : {"info", "INFO", "Info"}) {
    SCOPED_TRACE(v);
    tdoptions::Options options = DefaultOptions();
    options.Verbosity = v;
    auto [td, ctx] = Make(options);
    EXPECT_EQ(ctx.GetLogger().GetLevel(), eventlog::InfoLevel);
  }
  for (std::string v : {"bogus", "disabled", "1"}) {
    SCOPED_TRACE(v);
    tdoptions::Options options = DefaultOptions();
    options.Verbosity = v;
    std::optional<base::FatalCallForTest> call =
        base::CatchFatalForTest([&] { (void)NewTandry(Bootstrap(), options); });
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->status(), 1);
    EXPECT_THAT(call->message(),
                HasSubstr(v + " is not in the allowed verbosity levels: {TRACE, DEBUG, INFO, WARN, "
                              "ERROR, FATAL, PANIC}"));
  }
}

TEST_F(TandryTest, AnInvalidLoadLevelFailsConstruction) {
  auto hidden = std::make_shared<hiddenflags::HiddenFlagValues>();
  hidden->LoadLevel = 7;
  auto [td, ctx, err] = NewTandry(Bootstrap(hidden), DefaultOptions());
  EXPECT_EQ(td, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "loadLevel must be an integer between 1 and 4 (inclusive)");
}

TEST_F(TandryTest, LowMemoryWarningBelowTenGiB) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  struct Case {
    uint64_t bytes;
    std::string want;  // empty: no line
  };
  for (const Case& c :
       {Case{10 * kGiB, ""}, Case{64 * kGiB, ""}, Case{10 * kGiB - 1, "\"totalRAMGB\":10"},
        Case{4 * kGiB + kGiB / 3, "\"totalRAMGB\":4"}}) {
    SCOPED_TRACE(c.bytes);
    auto w = std::make_shared<captureWriter>();
    warnAboutLowMemoryWithTotal(shared::logger::NewLogger(w, eventlog::DebugLevel), c.bytes);
    if (c.want.empty()) {
      EXPECT_EQ(w->Text(), "");
    } else {
      EXPECT_THAT(w->Text(), HasSubstr(c.want));
      EXPECT_THAT(w->Text(), HasSubstr("At least 10 GB of RAM should be available to run tandry."));
    }
  }
}

TEST_F(TandryTest, CancelerOverTwoGenerations) {
  auto [td, ctx] = Make(DefaultOptions());
  const base::Error cause1 = base::New("first cause");
  const base::Error cause2 = base::New("second cause");
  std::vector<std::string> cancelled;  // "<generation>: <cause text>"
  auto fn = [&](std::string gen) {
    return
        [&cancelled, gen](base::Error cause) { cancelled.push_back(gen + ": " + cause.Message()); };
  };

  // Before any launch nothing happens.
  td->CancelAllRoutines(ctx, cause1);
  EXPECT_TRUE(cancelled.empty());

  const CancelerID id1 = td->SetCancelFunc(ctx, fn("g1"));
  struct Step {
    std::string name;
    base::Error cause;
    std::optional<CancelerID> id;
    std::vector<std::string> want_cancelled;
  };
  const std::vector<Step> gen1 = {
      {"another generation's id is skipped", cause1, CancelerID::New(), {}},
      {"its own id cancels",
       cause1,
       id1,
       {"g1: aborting tandry with id `coordinator`: first cause"}},
      {"a second cancellation changes nothing",
       cause2,
       std::nullopt,
       {"g1: aborting tandry with id `coordinator`: first cause"}},
  };
  for (const Step& s : gen1) {
    SCOPED_TRACE(s.name);
    td->CancelAllRoutines(ctx, s.cause, s.id);
    EXPECT_EQ(cancelled, s.want_cancelled);
  }
  EXPECT_EQ(td->MainRoutineState().GetState(), routinestate::kCanceled);
  EXPECT_EQ(td->VerifierRoutineState().GetState(), routinestate::kCanceled);

  const CancelerID id2 = td->SetCancelFunc(ctx, fn("g2"));
  EXPECT_NE(id1, id2);
  cancelled.clear();
  td->CancelAllRoutines(ctx, cause1, id1);  // a task of the first generation ends late
  EXPECT_TRUE(cancelled.empty());
  td->CancelAllRoutines(ctx, cause2);  // a pause cancels whatever generation is current
  EXPECT_EQ(cancelled,
            std::vector<std::string>{"g2: aborting tandry with id `coordinator`: second cause"});

  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("\"givenCancelID\":\"" + id1.String() + "\",\"tandryCancelID\":\"" +
                             id2.String() + "\""));
  EXPECT_THAT(log, HasSubstr("\"priorCause\""));

  std::optional<base::FatalCallForTest> call =
      base::CatchFatalForTest([&] { (void)td->SetCancelFunc(ctx, nullptr); });
  ASSERT_TRUE(call.has_value());
  EXPECT_THAT(Log(), HasSubstr("The cancelFunc passed to SetCancelFunc cannot be nil"));
}

TEST_F(TandryTest, ReplicationTasksOfTwoGenerations) {
  auto [td, ctx] = Make(DefaultOptions());
  // A generation that runs until it is cancelled, as the phase walk does while it waits.
  Tandry* raw = td.get();
  td->ReplicateForTest = [raw](const tdcontext::C& c) -> LabeledError {
    if (LabeledError err = raw->MainRoutineState().TransitionToRunning(c)) return err;
    c.Wait();
    raw->MainRoutineState().TransitionToDone(c);
    return shared::labelederror::NewFromError(c.Err());
  };
  auto wait_running = [&] {
    for (int i = 0; i < 2000 && td->MainRoutineState().GetState() != routinestate::kRunning; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return td->MainRoutineState().GetState() == routinestate::kRunning;
  };

  td->launchReplicationRoutines(ctx);
  ASSERT_TRUE(wait_running());
  td->CancelAllRoutines(ctx, base::MakeError<tandryPausedError>(std::string("trace-1")));
  WaitForTasks();

  td->launchReplicationRoutines(ctx);
  ASSERT_TRUE(wait_running());
  td->CancelAllRoutines(ctx, quarrogo::sharederrors::NewCaughtSignalError(SIGTERM));
  WaitForTasks();

  EXPECT_TRUE(exits_.empty());  // neither cancellation is fatal
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("pause was called (API trace ID: trace-1)"));
  EXPECT_THAT(log, HasSubstr("Tandry is exiting after a nonfatal error."));
  EXPECT_THAT(log, HasSubstr("Exiting replication after error."));
}

TEST_F(TandryTest, IsFatalCtxCancellation) {
  auto [td, ctx] = Make(DefaultOptions());
  auto cancelled_with = [&](base::Error cause) {
    tdcontext::CancelableC c = ctx.WithCancel();
    c.cancel(cause);
    return std::pair{c.ctx, shared::labelederror::NewFromError(c.ctx.Err())};
  };
  struct Case {
    std::string name;
    base::Error cause;  // null: the error itself is given, on a live context
    LabeledError err;
    bool fatal;
  };
  const std::vector<Case> cases = {
      {"no error", nullptr, nullptr, false},
      {"a plain failure", nullptr, shared::labelederror::Newf("boom"), true},
      {"a pause", base::MakeError<tandryPausedError>(std::nullopt), nullptr, false},
      {"a stop signal", quarrogo::sharederrors::NewCaughtSignalError(SIGINT), nullptr, false},
      {"a test stop", shared::tderror::ErrTestExited(), nullptr, false},
      {"a normal exit", errExitingReplicationNormally(), nullptr, false},
      {"all routines succeeded",
       base::MakeError<tdroutinegroup::AllRoutinesSucceededError>(std::string("group")), nullptr,
       false},
      {"another cancellation", base::New("something else"), nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.cause) {
      auto [cctx, err] = cancelled_with(c.cause);
      EXPECT_EQ(td->isFatalCtxCancellation(cctx, err, "spared"), c.fatal);
    } else {
      EXPECT_EQ(td->isFatalCtxCancellation(ctx, c.err, "spared"), c.fatal);
    }
  }
  // An expired deadline is fatal, even though the context ended.
  tdcontext::CancelableC d = ctx.WithTimeout(std::chrono::milliseconds(1), base::New("too slow"));
  d.ctx.Wait();
  EXPECT_TRUE(
      td->isFatalCtxCancellation(d.ctx, shared::labelederror::NewFromError(d.ctx.Err()), "spared"));
  EXPECT_THAT(Log(), HasSubstr("\"message\":\"spared\""));
}

TEST_F(TandryTest, FatalPathExitCodesAfterTheTelemetryClientClosed) {
  struct Case {
    std::string name;
    LabeledError err;
    int want;
  };
  const std::vector<Case> cases = {
      {"verifier mismatch",
       shared::labelederror::LabeledErrorBuilder("documents differ")
           .WithLabels(shared::labelederror::kVerifierMismatch)
           .Build(),
       2},
      {"any other error", shared::labelederror::Newf("replication broke"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [td, ctx] = Make(DefaultOptions());
    std::vector<std::string> events;
    td->SetTelemetryForTest(std::make_shared<recordingTelemetry>(&events));
    td->exitForFatalPath = [&](int status, std::string_view) {
      events.push_back("exit " + std::to_string(status));
    };
    td->logFatal(ctx, c.err, "replication");
    EXPECT_EQ(events, (std::vector<std::string>{"close", "exit " + std::to_string(c.want)}));
    std::string log = Log();
    EXPECT_THAT(log, HasSubstr("\"level\":\"fatal\""));
    EXPECT_THAT(log, HasSubstr("\"operation\":\"replication\""));
    EXPECT_THAT(log, HasSubstr("Got a fatal error running Tandry."));
    EXPECT_THAT(log, Not(HasSubstr("\"serverErrorCodes\"")));
    std::filesystem::remove_all(dir_);
  }
}

TEST_F(TandryTest, SkipFatalErrKeepsTheError) {
  auto [td, ctx] = Make(DefaultOptions());
  td->SkipFatalErr = true;
  LabeledError err = shared::labelederror::Newf("kept");
  td->logFatal(ctx, err, "pausing");
  EXPECT_TRUE(exits_.empty());
  EXPECT_EQ(td->GetFinalError(), base::Error(err));
  EXPECT_THAT(Log(),
              HasSubstr("Got a fatal error running Tandry, but we will skip it for testing."));
}

TEST_F(TandryTest, ProgressBeforeAndAfterInitialization) {
  // Initialization reads both clusters, which hold no sync yet.
  std::vector<std::unique_ptr<testcluster::Cluster>> clusters;
  tdoptions::Options options = DefaultOptions();
  for (std::string* uri : {&options.Cluster0, &options.Cluster1}) {
    testcluster::ClusterOptions o;
    o.repl_set = "rs";
    o.members.resize(1);
    auto c = testcluster::Cluster::Start(std::move(o));
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    *uri = "quarrodb://" + (*c)->MemberAddresses()[0] + "/?replicaSet=rs";
    clusters.push_back(std::move(*c));
  }
  auto [td, ctx] = Make(options);
  auto progress = td->GetProgress(ctx);
  ASSERT_TRUE(progress.has_value());
  EXPECT_EQ(
      progress->json,
      "{\"state\":\"INITIALIZING\",\"canCommit\":false,\"canWrite\":false,\"info\":null,"
      "\"lag\":null,\"lagTimeSeconds\":null,\"collectionCopy\":null,\"directionMapping\":null,"
      "\"tandryID\":\"coordinator\",\"source\":null,\"destination\":null}");

  ASSERT_FALSE(td->InitializeAndRun(ctx));
  EXPECT_TRUE(td->IsInitialized());
  progress = td->GetProgress(ctx);
  ASSERT_TRUE(progress.has_value());
  EXPECT_EQ(
      progress->json,
      "{\"state\":\"IDLE\",\"canCommit\":false,\"canWrite\":false,\"info\":null,"
      "\"lag\":null,\"lagTimeSeconds\":null,\"collectionCopy\":null,\"directionMapping\":null,"
      "\"tandryID\":\"coordinator\",\"coordinatorID\":\"\",\"source\":null,"
      "\"destination\":null}");
}

TEST_F(TandryTest, ConnectionStringsFollowTheDirectionMapping) {
  auto [td, ctx] = Make(DefaultOptions());
  struct Case {
    std::string source;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const std::string c0 = "quarrodb://127.0.0.1:1/", c1 = "quarrodb://127.0.0.1:2/";
  for (const Case& c : {Case{"cluster0", std::pair{c0, c1}}, Case{"cluster1", std::pair{c1, c0}},
                        Case{"", std::nullopt}}) {
    SCOPED_TRACE(c.source);
    auto rd = std::make_shared<resumedata::ResumeData>();
    rd->DirectionMapping.Source = c.source;
    td->SetResumeData(rd);
    auto got = td->GetSrcDstConnStrings();
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), "direction mapping did not map to cluster0 or cluster1");
    }
  }
}

TEST_F(TandryTest, NewCtxCopiesTheHiddenFlags) {
  auto [td, ctx] = Make(DefaultOptions());
  auto flags = std::make_shared<hiddenflags::HiddenFlagValues>();
  flags->MaxHotDocCount = 5;
  tdcontext::C c = td->NewCtx(base::Context::Background(), ctx.GetLogger(), flags);
  flags->MaxHotDocCount = 6;
  EXPECT_EQ(c.HiddenFlags()->MaxHotDocCount, 5);
  EXPECT_NE(c.HiddenFlags().get(), flags.get());
}

TEST_F(TandryTest, TheCollectionCopyRateLimiterFromTheHiddenSettings) {
  struct Case {
    std::string name;
    bool set;
    int mb_per_sec;
    int burst_mb;
    double rate_kb;
    int64_t burst_kb;
  };
  const std::vector<Case> cases = {
      {"not set", false, 0, 0, 0, 0},
      {"1 MB/s: five seconds raised to the least burst", true, 1, 0, 1024, 32768},
      {"20 MB/s: five seconds", true, 20, 0, 20480, 102400},
      {"200 MB/s: five seconds cut to the largest burst", true, 200, 0, 204800, 524288},
      {"a burst setting", true, 10, 64, 10240, 65536},
  };
  auto [td, ctx] = Make(DefaultOptions());
  ASSERT_TRUE(td);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    td->SetDstClient(util::dbtypes::NewDestinationClient({}));
    tdcontext::C flagged = ctx.WithUpdatedHiddenFlags([&](hiddenflags::HiddenFlagValues& f) {
      f.EnableCollectionCopyRateLimit = c.set;
      f.CollectionCopyRateLimitMBPerSec = c.mb_per_sec;
      f.CollectionCopyBurstSizeMB = c.burst_mb;
    });
    td->maybeInitCollectionCopyRateLimiter(flagged);
    const std::shared_ptr<base::TokenBucket>& bucket = td->GetDstClient()->LimiterKBPerSec();
    if (!c.set) {
      EXPECT_EQ(bucket, nullptr);
      continue;
    }
    ASSERT_NE(bucket, nullptr);
    EXPECT_EQ(bucket->rate(), c.rate_kb);
    EXPECT_EQ(bucket->burst(), c.burst_kb);
    EXPECT_EQ(bucket->Tokens(), static_cast<double>(c.burst_kb));  // full at the start
    EXPECT_THAT(Log(), HasSubstr(base::Sprintf(
                           "Collection Copy with rate limiter limit %.1f KB/sec, burst %d KB.",
                           c.rate_kb, c.burst_kb)));
  }

  // Each entry into the phase installs a fresh, full bucket.
  tdcontext::C flagged = ctx.WithUpdatedHiddenFlags([](hiddenflags::HiddenFlagValues& f) {
    f.EnableCollectionCopyRateLimit = true;
    f.CollectionCopyRateLimitMBPerSec = 1;
  });
  td->maybeInitCollectionCopyRateLimiter(flagged);
  std::shared_ptr<base::TokenBucket> first = td->GetDstClient()->LimiterKBPerSec();
  ASSERT_TRUE(first->AllowN(32768));
  td->maybeInitCollectionCopyRateLimiter(flagged);
  EXPECT_NE(td->GetDstClient()->LimiterKBPerSec(), first);
  EXPECT_EQ(td->GetDstClient()->LimiterKBPerSec()->Tokens(), 32768);
}

}  // namespace tandry_test
}  // namespace tandry
