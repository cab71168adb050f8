// The verifier's last-op service against the in-process test cluster, its timer on a manual clock
// and every note recorded by a command monitor: the first note at once, later ones a second
// apart carrying the stored time, the 209 answer after other writes, failing notes, the refusals
// of Run, Shutdown and cancellation, and the post-batch token of an idle stream moving on.

#include "verifier/lastop/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/manual_clock.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/extjson.h"
#include "quarro-driver/quarro/change_stream.h"
#include "quarro-driver/quarro/client_for_test.h"
#include "quarro-go/resumetoken/resumetoken.h"
#include "verifier/clientutil/cluster_for_test.h"

namespace verifier::lastop {
namespace service_test {

namespace bson = quarro::bson;
namespace fortest = clientutil::fortest;
namespace tc = testcluster;
using Json = nlohmann::ordered_json;

constexpr char kName[] = "Verifier Last Op Fetching Service";

// Waits (bounded, in real time) until cond holds.
bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

class LastOpServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fortest::Start();
    ASSERT_TRUE(started) << started.error().Message();
    cluster_ = std::move(*started);
    auto opts = quarro::options::Client();
    opts->ApplyURI(cluster_.uri);
    opts->SetMonitor(recorder_.monitor());
    auto client = quarro::Client::Connect({opts});
    ASSERT_TRUE(client) << client.error().Message();
    client_ = std::move(*client);
    vsettings::Settings s;
    s.RetryDurationLimit = s.LongRetryDurationLimit = std::chrono::seconds(2);
    settings_ = vsettings::New(s);
    svc_ = std::make_unique<Service>(
        settings_, fortest::TraceLogger(lines_),
        watcher::Client(client_, opts, quarrogo::versions::ServerVersion(7, 0),
                        quarrogo::clienttype::Source));
    auto [ctx, cancel] = vcontext::WithCancelCause(
        vcontext::Wrap(base::WithClock(base::Context(), clock_)).WithSettings(settings_));
    ctx_.emplace(ctx);
    cancel_ = cancel;
  }
  void TearDown() override {
    cancel_(base::New("test ended"));
    if (runner_.joinable()) runner_.join();
    if (client_) (void)client_->Disconnect(base::Context());
  }

  void StartRun() {
    runner_ = std::thread([this] { run_result_ = svc_->Run(*ctx_); });
    ASSERT_TRUE(Eventually([&] { return !svc_->IsShutdown(); }));
  }
  base::Error JoinRun() {
    runner_.join();
    return run_result_;
  }

  std::vector<Json> Notes() {
    std::vector<Json> out;
    for (const quarro::testing::Sent& s : recorder_.Named("appendOplogNote")) {
      auto text = bson::MarshalExtJSON(bson::Raw(bson::SharedBytes(s.command)), false, false);
      out.push_back(text ? Json::parse(*text) : Json());
    }
    return out;
  }
  // The loop waits for its timer after `attempts` notes (successful or not) have ended.
  bool Waiting(size_t attempts) {
    return Eventually([&] {
      const size_t ended =
          lines_->WithMessage("Retrieved the last operation time from the cluster.").size() +
          Warnings().size();
      return ended == attempts && clock_.PendingTimers() >= 1;
    });
  }
  std::vector<Json> Warnings() {
    return lines_->WithMessage(
        std::string(kName) + " failed to retrieve the last operation time. Will try again in 1s.");
  }
  bson::Timestamp LastOpTime() {
    auto [ts, ok] = svc_->LastOpTime().Get();
    EXPECT_TRUE(ok);
    return ts;
  }
  static Json TimeJSON(bson::Timestamp ts) { return Json{{"t", ts.T}, {"i", ts.I}}; }

  fortest::StartedCluster cluster_;
  quarro::testing::Recorder recorder_;
  std::shared_ptr<quarro::Client> client_;
  std::shared_ptr<fortest::LogLines> lines_ = std::make_shared<fortest::LogLines>();
  vsettings::Settings settings_;
  base::ManualClock clock_;
  std::optional<vcontext::Context> ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<Service> svc_;
  std::thread runner_;
  base::Error run_result_;
};

TEST_F(LastOpServiceTest, NotesAtOnceThenEverySecondWithTheStoredTimeUntilShutdown) {
  EXPECT_EQ(svc_->String(), kName);
  EXPECT_TRUE(svc_->IsShutdown());
  EXPECT_TRUE(svc_->LastOpTime().IsNone());
  ASSERT_NO_FATAL_FAILURE(StartRun());
  ASSERT_TRUE(Waiting(1));
  std::vector<Json> notes = Notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["data"], Json::parse(R"({"verifier":"last op service"})"));
  EXPECT_FALSE(notes[0].contains("maxClusterTime"));
  const bson::Timestamp first = LastOpTime();
  ASSERT_FALSE(first.IsZero());
  EXPECT_EQ(lines_->WithMessage(std::string(kName) + " is starting.").size(), 1u);
  EXPECT_EQ(lines_
                ->WithMessage(std::string(kName) +
                              " will retrieve the last operation time from the cluster every 1s.")
                .size(),
            1u);
  auto retrieved = lines_->WithMessage("Retrieved the last operation time from the cluster.");
  EXPECT_EQ(retrieved[0]["level"], "trace");
  EXPECT_EQ(retrieved[0]["lastOpTime"],
            "{" + std::to_string(first.T) + " " + std::to_string(first.I) + "}");

  // Nothing more until a second has passed since the note ended.
  clock_.Advance(std::chrono::milliseconds(999));
  EXPECT_EQ(Notes().size(), 1u);
  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(Waiting(2));
  notes = Notes();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1]["maxClusterTime"]["$timestamp"], TimeJSON(first));
  const bson::Timestamp second = LastOpTime();
  EXPECT_TRUE(first.Before(second));
  EXPECT_FALSE(svc_->IsShutdown());

  // Two threads at once: done is closed once, and Run ends without an error.
  std::thread a([&] { svc_->Shutdown(); });
  std::thread b([&] { svc_->Shutdown(); });
  a.join();
  b.join();
  EXPECT_FALSE(JoinRun());
  svc_->Shutdown();
  EXPECT_TRUE(svc_->IsShutdown());
  auto stopped = lines_->WithMessage(std::string(kName) +
                                     " was stopped with the given last stored operation time.");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["lastOpTime"],
            "{" + std::to_string(second.T) + " " + std::to_string(second.I) + "}");
  // The time outlives the loop.
  EXPECT_TRUE(LastOpTime().Equal(second));
}

TEST_F(LastOpServiceTest, AfterOtherWritesTheStaleAnswerCountsAsSuccess) {
  ASSERT_NO_FATAL_FAILURE(StartRun());
  ASSERT_TRUE(Waiting(1));
  const bson::Timestamp first = LastOpTime();
  // Another write moves the cluster's time past the stored one: the note is refused with 209,
  // whose reply still tells the newest time.
  auto inserted = fortest::Raw(
      cluster_.port, "db",
      tc::D({{"insert", tc::S("c")}, {"documents", tc::Arr({tc::Obj({{"_id", tc::I(1)}})})}}));
  ASSERT_TRUE(inserted) << inserted.error().Message();
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(Waiting(2));
  EXPECT_EQ(Notes()[1]["maxClusterTime"]["$timestamp"], TimeJSON(first));
  EXPECT_TRUE(first.Before(LastOpTime()));
  EXPECT_TRUE(Warnings().empty());
}

TEST_F(LastOpServiceTest, AFailingNoteWarnsOnEachAttemptAndKeepsTheTime) {
  ASSERT_NO_FATAL_FAILURE(StartRun());
  ASSERT_TRUE(Waiting(1));
  const bson::Timestamp first = LastOpTime();
  // 8000 is neither transient nor one of the note's retried codes: each attempt gives up at once.
  ASSERT_TRUE(fortest::FailCommand(cluster_.port, {"appendOplogNote"}, 2, 8000));
  for (size_t attempt = 2; attempt <= 3; ++attempt) {
    clock_.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(Waiting(attempt));
    ASSERT_EQ(Warnings().size(), attempt - 1);
    EXPECT_EQ(Warnings().back()["level"], "warn");
    EXPECT_NE(Warnings().back()["error"].dump().find("failed to run appendOplogNote command"),
              std::string::npos)
        << Warnings().back().dump();
    EXPECT_TRUE(LastOpTime().Equal(first));
  }
  // A failed note keeps the stored time as the next note's maximum.
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(Waiting(4));
  EXPECT_EQ(Notes().back()["maxClusterTime"]["$timestamp"], TimeJSON(first));
  EXPECT_TRUE(first.Before(LastOpTime()));
}

TEST_F(LastOpServiceTest, RefusesAnEndedContextAndASecondRun) {
  auto [ended, end] = vcontext::WithCancelCause(*ctx_);
  end(base::New("gone"));
  base::Error refused = svc_->Run(ended);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused.Message().starts_with(std::string(kName) +
                                            " cannot be run with an invalid context: "))
      << refused.Message();
  EXPECT_TRUE(base::Is(refused, base::ErrCanceled));
  EXPECT_TRUE(svc_->IsShutdown());
  EXPECT_TRUE(Notes().empty());

  ASSERT_NO_FATAL_FAILURE(StartRun());
  base::Error twice = svc_->Run(*ctx_);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice.Message(), std::string("cannot run a ") + kName + " which is already running");
  EXPECT_FALSE(svc_->IsShutdown());
}

TEST_F(LastOpServiceTest, CancellationEndsRunWithTheContextsErrorAndCause) {
  // The first note fails, so the service stops without a time.
  ASSERT_TRUE(fortest::FailCommand(cluster_.port, {"appendOplogNote"}, 1, 8000));
  ASSERT_NO_FATAL_FAILURE(StartRun());
  ASSERT_TRUE(Waiting(1));
  cancel_(base::New("auditor finished"));
  base::Error err = JoinRun();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "context canceled: auditor finished");
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
  EXPECT_TRUE(svc_->IsShutdown());
  EXPECT_TRUE(svc_->LastOpTime().IsNone());
  EXPECT_EQ(lines_
                ->WithMessage(std::string(kName) +
                              " was stopped but an operation time was never retrieved.")
                .size(),
            1u);
}

TEST_F(LastOpServiceTest, NotesMoveAnIdleStreamsPostBatchToken) {
  auto stream = client_->Watch(*ctx_, base::reflect::Value::OfConst(bson::A{}));
  ASSERT_TRUE(stream) << stream.error().Message();
  EXPECT_FALSE((*stream)->TryNext(*ctx_));
  auto [before, err] = quarrogo::resumetoken::ResumeToken((*stream)->ResumeToken()).Timestamp();
  ASSERT_FALSE(err) << err.Message();

  ASSERT_NO_FATAL_FAILURE(StartRun());
  ASSERT_TRUE(Waiting(1));
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(Waiting(2));
  const bson::Timestamp noted = LastOpTime();
  // Notes change no document, so the stream has no event; its token still reaches the note.
  EXPECT_FALSE((*stream)->TryNext(*ctx_));
  EXPECT_TRUE((*stream)->Current.empty());
  auto [after, err2] = quarrogo::resumetoken::ResumeToken((*stream)->ResumeToken()).Timestamp();
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_TRUE(before.Before(after));
  EXPECT_FALSE(after.Before(noted));
  (void)(*stream)->Close(*ctx_);
}

}  // namespace service_test
}  // namespace verifier::lastop
