#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/manual_clock.h"
#include "base/thread_annotations.h"
#include "internal/erroranalysis/analysis.h"
#include "internal/tandry/coordinator_fixture_for_test.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/resumedata/resume_data.h"
#include "internal/tandry/start_options.h"
#include "internal/tandry/statistics/stats.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/tdroutinegroup/group.h"
#include "internal/tandry/telemetry/events.h"
#include "internal/tandry/telemetry_client.h"
#include "internal/tandry/telemetry_events.h"
#include "shared/telemetry/client.h"
#include "shared/telemetry/properties_json.h"

namespace tandry {
namespace telemetry_events_test {

namespace bson = quarro::bson;
using Json = nlohmann::json;
using coordinator_fixture::CoordinatorTest;
using coordinator_fixture::QuickRetries;
using LogLine = coordinator_fixture::Json;
using telemetry::EventWithCommonDataType;

// The analytics service on loopback: keeps each event's name and properties.
class RecordingEndpoint {
 public:
  struct Event {
    std::string name;
    Json properties;
  };

  RecordingEndpoint() {
    server_.Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      Json body = Json::parse(req.body, nullptr, false);
      base::MutexLock lock(mu_);
      if (body.is_object() && body.contains("batch")) {
        for (const Json& m : body["batch"]) events_.push_back({m["event"], m["properties"]});
      }
      cv_.notify_all();
      res.set_content("{}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~RecordingEndpoint() {
    server_.stop();
    thread_.join();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The events so far once n have arrived (or after a bounded wait).
  std::vector<Event> WaitFor(size_t n) {
    base::MutexLock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30),
                 [&]() REQUIRES(mu_) { return events_.size() >= n; });
    return events_;
  }
  std::vector<Event> Events() {
    base::MutexLock lock(mu_);
    return events_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  base::Mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Event> events_ GUARDED_BY(mu_);
};

// Keeps the name of every event tracked through it.
class trackRecorder final : public shared::telemetry::Client {
 public:
  base::Error Close() override { return nullptr; }
  base::Error Connect() override {
    ++connects;
    return nullptr;
  }
  bool IsNoOp() const override { return false; }
  base::Error Track(const shared::telemetry::Event* event) override {
    base::MutexLock lock(mu_);
    names_.push_back(event->Name());
    return nullptr;
  }
  void UpdateMigrationProperties(const quarrogo::uuid::UUID&, const std::string&,
                                 const std::string&) override {}
  std::vector<std::string> Names() {
    base::MutexLock lock(mu_);
    return names_;
  }
  std::atomic<int> connects{0};

 private:
  base::Mutex mu_;
  std::vector<std::string> names_ GUARDED_BY(mu_);
};

const std::vector<std::string> kCommonKeys = {
    "td_coordinator_id",
    "src_is_vantor",
    "dst_is_vantor",
    "src_estimated_num_writes",
    "dst_num_writes",
    "num_total_events_applied",
    "num_total_events_received",
    "num_total_events_received_per_optype",
    "num_total_events_received_per_collattr_and_optype",
    "reversal_count",
    "src_storage_type",
    "dst_storage_type",
    "verification_mode",
    "srcEstimatedDocumentCount",
    "dstEstimatedDocumentCount",
    "srcHashedDocumentCount",
    "dstHashedDocumentCount",
};

class TelemetryEventsTest : public coordinator_fixture::PersistedSyncTest {
 protected:
  void TearDown() override {
    if (segment_) (void)segment_->Close();
    PersistedSyncTest::TearDown();
  }

  // Telemetry on, towards endpoint_.
  void UseEndpoint() {
    unsetenv("TANDRY_TELEMETRY_URL");
    segment_ = std::make_shared<shared::telemetry::SegmentTelemetry>(
        "write-key", quarrogo::uuid::UUID::New(), ctx_.GetLogger(),
        shared::telemetry::MigrationProperties{.TdID = "td1"},
        shared::telemetry::SegmentTelemetry::Settings{.DefaultEndpoint = endpoint_.URL()});
    ASSERT_FALSE(segment_->Connect());
    td_->SetTelemetryForTest(NewTelemetryClient(segment_));
  }

  // Delivers what is queued; nothing more is sent afterwards.
  std::vector<RecordingEndpoint::Event> Flushed() {
    EXPECT_FALSE(segment_->Close());
    return endpoint_.Events();
  }

  // A running sync in memory: the global state and this instance's resume data.
  void SyncInMemory(const std::function<void(resumedata::ResumeData&)>& edit_rd = {},
                    const std::function<void(globalstate::GlobalState&)>& edit_gs = {}) {
    globalstate::Options o;
    o.Coordinator = "coordinator";
    o.VerificationMode = "v1";
    globalstate::GlobalState gs = globalstate::New(o);
    if (edit_gs) edit_gs(gs);
    td_->GetSyncedMetaData()->ReplaceGlobalState(std::make_shared<globalstate::GlobalState>(gs));
    auto rd = std::make_shared<resumedata::ResumeData>(resumedata::NewResumeData("coordinator", 1));
    if (edit_rd) edit_rd(*rd);
    td_->SetResumeData(rd);
  }

  std::vector<LogLine> Lines(const std::string& message) const {
    return lines_->WithMessage(message);
  }
  std::vector<LogLine> SendFailures() const {
    return Lines("Failed to send telemetry event. This will not affect sync functionality.");
  }
  std::vector<LogLine> CollectFailures() const {
    return Lines(
        "Failed to collect value for telemetry event. This will not affect sync functionality.");
  }

  static void FailServerStatus(const coordinator_fixture::Side& s) {
    Run(s, "admin",
        bson::D{{"configureFailPoint", "failCommand"},
                {"mode", "alwaysOn"},
                {"data",
                 bson::D{{"failCommands", bson::A{"serverStatus"}}, {"errorCode", int32_t{2}}}}});
  }

  static std::string ErrText(const base::Error& err) { return err ? err.Message() : "<no error>"; }

  RecordingEndpoint endpoint_;
  std::shared_ptr<shared::telemetry::SegmentTelemetry> segment_;
};

class CoordinatorEventSenders : public TelemetryEventsTest {};
class StartedAndInitializedEvents : public TelemetryEventsTest {};

// --- CoordinatorEventSenders ------------------------------------------------------------------

TEST_F(CoordinatorEventSenders, RefuseWithoutDestinationClient) {
  ASSERT_NO_FATAL_FAILURE(MakeTandry("quarrodb://127.0.0.1:1/", "quarrodb://127.0.0.1:2/"));
  ASSERT_NO_FATAL_FAILURE(UseEndpoint());
  EXPECT_EQ(ErrText(td_->sendSharedEventWithErrMsg(ctx_, EventWithCommonDataType::Paused, nullptr,
                                                   nullptr)),
            "cannot send a telemetry event if the destination client is not set");
  td_->sendPausedEvent(ctx_);
  std::vector<LogLine> failures = SendFailures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0]["level"], "debug");
  EXPECT_EQ(failures[0]["eventName"], "paused");
  EXPECT_THAT(failures[0].dump(),
              testing::HasSubstr("cannot send a telemetry event if the destination client is not "
                                 "set"));
  EXPECT_TRUE(Flushed().empty());
}

TEST_F(CoordinatorEventSenders, DispatchByKind) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_NO_FATAL_FAILURE(UseEndpoint());
  SyncInMemory(
      [](resumedata::ResumeData& rd) {
        rd.CRUDEventsReceivedPerOpType = resumedata::OpTypeCounts{{"insert", 3}, {"update", 2}};
        // A DDL count replaces the CRUD count of the same operation type.
        rd.DDLEventsReceivedPerOpType = resumedata::OpTypeCounts{{"update", 5}, {"create", 1}};
        rd.EventsReceivedPerCollAttrAndOpType =
            resumedata::CollAttrCounts{{"capped", {{"insert", 1}}}};
      },
      {});
  td_->Stats->AddTotalEventsApplied(7);

  // Every kind with a record of its own is sent under its name.
  struct Case {
    EventWithCommonDataType kind;
    std::string name;
    bool progress;  // carries estimated_copied_bytes
  };
  const std::vector<Case> cases = {
      {EventWithCommonDataType::CEACaughtUp, "Change event application caught up", false},
      {EventWithCommonDataType::EnteredCC, "Entered collection copy", true},
      {EventWithCommonDataType::EnteredCEA, "Entered change event application and can commit",
       true},
      {EventWithCommonDataType::FinishedBuildingInitialIndexes,
       "Index checker service finished building initial indexes", false},
      {EventWithCommonDataType::Heartbeat, "Sent heartbeat", true},
      {EventWithCommonDataType::Paused, "Paused", true},
      {EventWithCommonDataType::Resumed, "Resumed", true},
      {EventWithCommonDataType::StartedCommit, "Started committing to destination", false},
      {EventWithCommonDataType::Reversed, "Reversed", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrText(td_->sendSharedEventWithErrMsg(ctx_, c.kind, nullptr, nullptr)), "<no error>")
        << c.name;
  }
  std::vector<RecordingEndpoint::Event> got = endpoint_.WaitFor(cases.size());
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(got[i].name, cases[i].name);
    const Json& p = got[i].properties;
    for (const std::string& k : kCommonKeys) EXPECT_TRUE(p.contains(k)) << k;
    EXPECT_EQ(p.contains("estimated_copied_bytes"), cases[i].progress);
    EXPECT_EQ(p["td_coordinator_id"], "coordinator");
    EXPECT_EQ(p["verification_mode"], "v1");
    EXPECT_EQ(p["num_total_events_received_per_optype"],
              (Json{{"insert", 3}, {"update", 5}, {"create", 1}}));
    EXPECT_EQ(p["num_total_events_received"], 9);
    EXPECT_EQ(p["num_total_events_received_per_collattr_and_optype"],
              (Json{{"capped", {{"insert", 1}}}}));
    EXPECT_EQ(p["num_total_events_applied"], 7);
    EXPECT_EQ(p["reversal_count"], 0);  // never reversed
    EXPECT_TRUE(p["src_estimated_num_writes"].is_null());
    EXPECT_TRUE(p["dst_num_writes"].is_number());
    EXPECT_TRUE(p["srcEstimatedDocumentCount"].is_null());  // no verifier
    EXPECT_EQ(p["src_storage_type"], "core");
    EXPECT_EQ(p["dst_storage_type"], "core");
  }
  // No natural-order filter: no natural-order keys; random-id keys always, zero without
  // detection.
  EXPECT_FALSE(got[2].properties.contains("total_collection_count_copied_in_natural_order"));
  EXPECT_EQ(got[2].properties["total_randomid_colls"], 0);
  EXPECT_EQ(got[3].properties["indexes_built"], 0);  // no tracker

  // Kinds outside 1 to 12, and the kinds whose builders are not plugged in (the coordinator
  // plugs them in when it is made; unplugged here).
  td_->SharedEventBuilders = {};
  EXPECT_EQ(ErrText(td_->sendSharedEventWithErrMsg(ctx_, static_cast<EventWithCommonDataType>(13),
                                                   nullptr, nullptr)),
            "failed to get telemetry shared event type as it is invalid");
  EXPECT_EQ(ErrText(td_->sendSharedEventWithErrMsg(ctx_, static_cast<EventWithCommonDataType>(0),
                                                   nullptr, nullptr)),
            "failed to get telemetry shared event type as it is invalid");
  EXPECT_EQ(ErrText(td_->sendSharedEventWithErrMsg(ctx_, EventWithCommonDataType::Committed,
                                                   nullptr, nullptr)),
            "the Committed event has no builder");
  td_->sendAllowedDstWritesEvent(ctx_);
  std::vector<LogLine> failures = SendFailures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0]["eventName"], "allowed writes on destination");
  EXPECT_EQ(Flushed().size(), cases.size());
}

TEST_F(CoordinatorEventSenders, WithTheDestinationStatusUnreadable) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_NO_FATAL_FAILURE(UseEndpoint());
  SyncInMemory();
  // Reversed once: the count stored is 2.
  td_->GetSyncedMetaData()->CallWithWriteData(
      [](resumedata::ResumeData* rd, globalstate::GlobalState*) {
        rd->ResumeDataReversalCount = 2;
      });
  FailServerStatus(dst_);

  // "Paused": a zero common block, after a line naming the kind.
  td_->sendPausedEvent(ctx_);
  std::vector<RecordingEndpoint::Event> got = endpoint_.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  const Json& p = got[0].properties;
  EXPECT_EQ(got[0].name, "Paused");
  EXPECT_EQ(p["td_coordinator_id"], "");
  EXPECT_EQ(p["verification_mode"], "");
  EXPECT_EQ(p["reversal_count"], 0);
  EXPECT_EQ(p["num_total_events_received_per_optype"], Json::object());
  EXPECT_TRUE(p["dst_num_writes"].is_null());
  EXPECT_EQ(p["src_storage_type"], "");
  std::vector<LogLine> collect = CollectFailures();
  ASSERT_EQ(collect.size(), 1u);
  EXPECT_EQ(collect[0]["valueName"], "Paused");
  EXPECT_THAT(collect[0]["cause"].dump(), testing::HasSubstr("failed to get num writes on dst"));

  // "Exited with error": the block is kept, only the destination's write count is missing; the
  // builder gets the fatal error and the analysis (a stand-in one when none was made).
  std::optional<telemetry::CommonProgressData> seen;
  std::vector<std::string> diagnostics;
  std::string message;
  td_->SharedEventBuilders.ExitedWithError =
      [&](const tdcontext::C&, const telemetry::CommonProgressData& data, const LabeledError& err,
          const erroranalysis::Analysis& analysis)
      -> std::pair<std::shared_ptr<const shared::telemetry::Event>, base::Error> {
    seen = data;
    message = err ? err.Message() : "";
    diagnostics = analysis.Diagnostics();
    auto e = std::make_shared<telemetry::ExitedWithErrorEvent>();
    static_cast<telemetry::CommonProgressData&>(*e) = data;
    return {e, nullptr};
  };
  EXPECT_EQ(
      ErrText(td_->sendSharedEventWithErrMsg(ctx_, EventWithCommonDataType::ExitedWithError,
                                             shared::labelederror::Newf("it broke"), nullptr)),
      "<no error>");
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->TdCoordinatorID, "coordinator");
  EXPECT_EQ(seen->ReversalCount, 1u);
  EXPECT_FALSE(seen->DstNumWrites.has_value());
  EXPECT_EQ(message, "it broke");
  EXPECT_EQ(diagnostics, std::vector<std::string>{"missing-analysis"});
  collect = CollectFailures();
  ASSERT_EQ(collect.size(), 2u);
  EXPECT_EQ(collect[1]["valueName"], "ExitedWithError.MissingAnalysis");
  got = endpoint_.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].name, "Exited with error");
  EXPECT_TRUE(got[1].properties["dst_num_writes"].is_null());
  EXPECT_EQ(got[1].properties["td_coordinator_id"], "coordinator");
}

TEST_F(CoordinatorEventSenders, PauseAndResumeHandlersSendTheirEvents) {
  ASSERT_NO_FATAL_FAILURE(StartClusters());
  ASSERT_NO_FATAL_FAILURE(
      PersistSync(resumedata::StateRunning, resumedata::phase::ChangeEventApplication));
  auto recorder = std::make_shared<trackRecorder>();
  td_->SetTelemetryForTest(NewTelemetryClient(recorder));
  hidden_->SyncStartDelay = base::Duration(0);  // no wait before the sync goes on
  std::atomic<int> generations{0};
  HoldReplicationInChangeEventApplication(&generations);
  auto wait_for = [](const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  };
  // The events of the handlers, in order; the periodic ones are left aside.
  auto handler_events = [&] {
    std::vector<std::string> out;
    for (const std::string& n : recorder->Names()) {
      if (n == "Initialized" || n == "Paused" || n == "Resumed") out.push_back(n);
    }
    return out;
  };

  ASSERT_FALSE(td_->InitializeAndRun(ctx_));
  ASSERT_TRUE(wait_for([&] { return generations.load() == 1; }));
  ASSERT_FALSE(td_->Pause(ctx_));
  ASSERT_FALSE(td_->Resume(ctx_));
  ASSERT_TRUE(wait_for([&] { return generations.load() == 2; }));
  EXPECT_EQ(handler_events(),
            (std::vector<std::string>{"Initialized", "Paused", "Initialized", "Resumed"}));
  EXPECT_EQ(recorder->connects.load(), 2);  // at start-up and again at the resume
}

TEST_F(CoordinatorEventSenders, SlowSamplingsSelection) {
  auto sampling = [](int i, std::optional<int> ms) {
    auto s = std::make_shared<statistics::PartitionSamplingStats>();
    s->CollectionDocCount = i;  // the recording position
    if (ms) s->SamplingExecutionTime = std::chrono::milliseconds(*ms);
    return std::shared_ptr<const statistics::PartitionSamplingStats>(s);
  };
  auto positions = [](const std::vector<telemetry::PartitionSamplingStats>& got) {
    std::vector<int64_t> out;
    for (const auto& s : got) out.push_back(s.CollectionDocCount);
    return out;
  };

  // 150 samplings: the 100 slowest, slowest first; equal times keep their recording order.
  std::vector<std::shared_ptr<const statistics::PartitionSamplingStats>> many;
  for (int i = 0; i < 150; ++i) many.push_back(sampling(i, (i * 37) % 150 / 2));
  std::vector<telemetry::PartitionSamplingStats> got = selectSlowSamplings(many);
  ASSERT_EQ(got.size(), 100u);
  for (size_t i = 1; i < got.size(); ++i) {
    ASSERT_GE(*got[i - 1].SamplingExecutionTime, *got[i].SamplingExecutionTime) << i;
    if (*got[i - 1].SamplingExecutionTime == *got[i].SamplingExecutionTime) {
      EXPECT_LT(got[i - 1].CollectionDocCount, got[i].CollectionDocCount);
    }
  }
  EXPECT_EQ(*got.back().SamplingExecutionTime, std::chrono::milliseconds(25));

  // Those without a time go after all that have one.
  std::vector<std::shared_ptr<const statistics::PartitionSamplingStats>> some_unknown;
  for (int i = 0; i < 101; ++i) {
    some_unknown.push_back(sampling(i, i % 2 == 0 ? std::nullopt : std::optional<int>(i)));
  }
  got = selectSlowSamplings(some_unknown);
  ASSERT_EQ(got.size(), 100u);
  EXPECT_EQ(positions(got).front(), 99);
  EXPECT_EQ(got[49].CollectionDocCount, 1);
  EXPECT_FALSE(got[50].SamplingExecutionTime.has_value());
  EXPECT_EQ(got[50].CollectionDocCount, 0);
  EXPECT_EQ(got[99].CollectionDocCount, 98);

  // 100 or fewer: all of them in recording order.
  std::vector<std::shared_ptr<const statistics::PartitionSamplingStats>> hundred(
      many.begin(), many.begin() + 100);
  std::vector<int64_t> want;
  for (int i = 0; i < 100; ++i) want.push_back(i);
  EXPECT_EQ(positions(selectSlowSamplings(hundred)), want);
}

TEST_F(CoordinatorEventSenders, DurationsAndCoalescing) {
  EXPECT_EQ(sustainedDurationSeconds(std::chrono::milliseconds(59900)), 59);
  EXPECT_EQ(sustainedDurationSeconds(std::chrono::milliseconds(999)), 0);

  struct Case {
    uint64_t input, output;
    uint64_t eliminated;
    double pct;
  };
  for (const Case& c : std::vector<Case>{{0, 0, 0, 0}, {200, 50, 150, 75}, {3, 3, 0, 0}}) {
    telemetry::EventCoalescingFields f = coalescingFields(true, c.input, c.output);
    EXPECT_EQ(f.TotalEventsEliminated, c.eliminated) << c.input;
    EXPECT_DOUBLE_EQ(f.CoalescingReductionPct, c.pct) << c.input;
    EXPECT_TRUE(f.CoalescingEnabled);
  }
}

TEST_F(CoordinatorEventSenders, PlainEvents) {
  ASSERT_NO_FATAL_FAILURE(MakeTandry("quarrodb://127.0.0.1:1/", "quarrodb://127.0.0.1:2/"));
  ASSERT_NO_FATAL_FAILURE(UseEndpoint());
  hidden_->EnableCoalescing = true;
  td_->sendSustainedHighSpreadDisparityEvent(ctx_, std::chrono::milliseconds(59900));
  for (int i = 0; i < 3; ++i) {
    auto s = std::make_shared<statistics::PartitionSamplingStats>();
    s->SamplingType = "indexSampler";
    td_->Stats->AddSlowPartitionSamplingStats(s);
  }
  td_->sendFinishedPartitionSamplingEvent(ctx_);
  std::vector<RecordingEndpoint::Event> got = endpoint_.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "Sustained high spread disparity");
  EXPECT_EQ(got[0].properties["sustained_duration_seconds"], 59);
  EXPECT_EQ(got[0].properties["coalescing_reduction_pct"], 0);
  EXPECT_EQ(got[0].properties["coalescing_enabled"], true);
  EXPECT_FALSE(got[0].properties.contains("td_coordinator_id"));  // no common data
  EXPECT_EQ(got[1].name, "Finished partition sampling");
  EXPECT_EQ(got[1].properties["partition_sampling_stats"].size(), 3u);
}

TEST_F(CoordinatorEventSenders, Heartbeat) {
  // Without a destination client every heartbeat is one failure line, which counts the ticks.
  ASSERT_NO_FATAL_FAILURE(MakeTandry("quarrodb://127.0.0.1:1/", "quarrodb://127.0.0.1:2/"));
  ASSERT_NO_FATAL_FAILURE(UseEndpoint());
  auto heartbeats = [&] {
    size_t n = 0;
    for (const LogLine& l : SendFailures()) n += l["eventName"] == "heartbeat";
    return n;
  };
  struct Case {
    std::string name;
    std::vector<base::Duration> advances;
    size_t want;
  };
  const std::vector<Case> cases = {
      {"ends before the first period", {std::chrono::hours(11) + std::chrono::minutes(59)}, 0},
      {"runs a day", {std::chrono::hours(12), std::chrono::hours(12)}, 2},
  };
  size_t before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    auto [ctx, cancel] =
        tdcontext::New(base::WithClock(base::Context(), clock), {}, ctx_.GetLogger(), hidden_)
            .WithCancel();
    tdroutinegroup::Group group = tdroutinegroup::New(ctx, "test replication");
    td_->startTelemetryHeartbeat(group.Ctx(), group);
    size_t want = before;
    for (base::Duration step : c.advances) {
      ASSERT_TRUE(clock.WaitForTimers(1));
      clock.Advance(step);
      if (step >= HeartbeatInterval) {
        ++want;
        for (int i = 0; i < 4000 && heartbeats() < want; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
    }
    cancel(nullptr);
    EXPECT_FALSE(group.Wait());  // success when the context ends
    EXPECT_EQ(heartbeats() - before, c.want);
    before = heartbeats();
  }
  EXPECT_TRUE(Flushed().empty());
}

// --- StartedAndInitializedEvents ----------------------------------------------------------------

util::auth::Resource NamedResource(std::optional<bool> cluster, std::optional<std::string> db,
                                   std::optional<std::string> coll) {
  util::auth::Resource r;
  r.Cluster = cluster;
  r.Database = std::move(db);
  r.Collection = std::move(coll);
  return r;
}

util::auth::Privilege NamedPrivilege(util::auth::Resource resource,
                                     std::vector<std::string> actions) {
  util::auth::Privilege p;
  p.Resource = std::move(resource);
  p.Actions = std::move(actions);
  return p;
}

TEST_F(StartedAndInitializedEvents, FormattingRights) {
  EXPECT_EQ(formatRoles({util::auth::Role{.RoleName = "readWrite", .DB = "app"}}),
            std::vector<std::string>{"readWrite@app"});
  EXPECT_EQ(formatRoles({}), std::vector<std::string>{});

  struct Case {
    std::string name;
    util::auth::Resource resource;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the cluster", NamedResource(true, {}, {}), "cluster"},
      {"a cluster flag that is false", NamedResource(false, "app", {}), "app"},
      {"a collection", NamedResource({}, "app", "items"), "app.items"},
      {"a database", NamedResource({}, "app", ""), "app"},
      {"a collection in any database", NamedResource({}, "", "items"), "items"},
      {"neither", NamedResource({}, "", ""), "anyResource"},
      {"nothing named", NamedResource({}, {}, {}), "anyResource"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatResource(c.resource), c.want) << c.name;

  EXPECT_EQ(formatPrivileges({NamedPrivilege(NamedResource(true, {}, {}), {"find", "insert"}),
                              NamedPrivilege(NamedResource({}, "app", "items"), {"update"}),
                              NamedPrivilege(NamedResource({}, {}, {}), {"listDatabases"})}),
            (std::vector<std::string>{"cluster:find", "cluster:insert", "app.items:update",
                                      "anyResource:listDatabases"}));
  EXPECT_FALSE(formatPrivileges({}).has_value());
  EXPECT_FALSE(formatPrivileges({NamedPrivilege(NamedResource(true, {}, {}), {})}));

  EXPECT_EQ(formatOplogSize(1073741824), "1024.00MB");
  EXPECT_EQ(formatOplogSize(1572864), "1.50MB");
}

TEST_F(StartedAndInitializedEvents, Initialized) {
  ASSERT_NO_FATAL_FAILURE(
      MakeTandry("quarrodb://user:secret@127.0.0.1:1/", "quarrodb://127.0.0.1:2,127.0.0.1:3/db"));
  ASSERT_NO_FATAL_FAILURE(UseEndpoint());
  auto ids = tdoptions::parseHotDocIDs(
      {R"({"db": "shop", "collection": "carts", "ids": [{"_id": 1}, {"_id": 2}]})"});
  ASSERT_TRUE(ids.has_value());
  td_->Options.HotDocIDs = *ids;
  td_->Cluster0ID = *bson::ObjectIDFromHex("5f00000000000000000000a1");
  SyncInMemory();
  hidden_->NumCRUDChangeStreams = 6;

  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tandry_platform_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "os-release") << "NAME=\"Test Linux\"\nVERSION_ID=\"9.1\"\n";
  struct Case {
    std::string name;
    quarrogo::linuxdetect::ReleaseFiles files;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"release files of the test's own",
       {(dir / "os-release").string(), (dir / "none").string()},
       "Test Linux 9.1"},
      {"no release files",
       {(dir / "none").string(), (dir / "none2").string()},
       "unknown-linux-distro"},
  };
  for (const Case& c : cases) {
    td_->PlatformReleaseFiles = c.files;
    td_->sendInitializedEvent(ctx_);
  }
  std::vector<RecordingEndpoint::Event> got = endpoint_.WaitFor(cases.size());
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(got[i].name, "Initialized");
    const Json& p = got[i].properties;
    EXPECT_EQ(p["td_platform"]["Name"], cases[i].want);
    EXPECT_EQ(p["td_platform"]["Arch"], "amd64");
    EXPECT_EQ(p["td_platform"]["OS"], "linux");
    EXPECT_TRUE(p["td_platform"]["Repos"].is_null());
  }
  EXPECT_EQ(Lines("Could not detect the current platform for inclusion in telemetry events").size(),
            1u);

  const Json& p = got[0].properties;
  const Json& options = p["td_redacted_options"];
  EXPECT_EQ(options["Cluster0"], "<REDACTED>");
  EXPECT_EQ(options["Cluster1"], "<REDACTED>");
  EXPECT_EQ(p.dump().find("secret"), std::string::npos);
  EXPECT_EQ(p.dump().find("carts"), std::string::npos);  // hot documents as counts only
  EXPECT_EQ(options["HotDocIDs"], (Json::array({{{"NumHotDocIDs", 2}}})));
  EXPECT_EQ(options["HiddenFlags"]["NumCRUDChangeStreams"], 6);
  EXPECT_EQ(options["HiddenFlags"]["SyncStartDelay"], 120e9);  // nanoseconds
  EXPECT_TRUE(options["HiddenFlags"]["NumParallelCreateIndexBatches"].is_null());
  EXPECT_EQ(options["HiddenFlags"]["NssToSkipPresplitting"], Json::array());
  EXPECT_TRUE(options["LoadSettings"].contains("CLIArgs"));
  EXPECT_TRUE(options["LogPath"].is_string());
  EXPECT_EQ(p["cluster0_id"], "5f00000000000000000000a1");
  EXPECT_EQ(p["cluster1_id"], "000000000000000000000000");  // not read
  EXPECT_EQ(p["cluster0_hostnames"], "127.0.0.1:1");
  EXPECT_EQ(p["cluster1_hostnames"], "127.0.0.1:2,127.0.0.1:3");
  EXPECT_EQ(p["verification_mode"], "v1");
  EXPECT_GT(p["td_num_cpus"].get<double>(), 0);
  EXPECT_GT(p["td_total_memory"].get<double>(), 0);
  std::filesystem::remove_all(dir);

  EXPECT_EQ(Flushed().size(), cases.size());
}

TEST_F(StartedAndInitializedEvents, Started) {
  ASSERT_NO_FATAL_FAILURE(StartClusters(/*src_router=*/false, /*dst_router=*/true));
  ASSERT_NO_FATAL_FAILURE(AddSyncUser(dst_));
  ASSERT_NO_FATAL_FAILURE(MakeTandry(src_.uri, dst_.uri));
  ASSERT_FALSE(td_->createClientsAndConnectToClusters(ctx_, QuickRetries(), src_.uri, dst_.uri,
                                                      "coordinator"));
  ASSERT_NO_FATAL_FAILURE(UseEndpoint());
  SyncInMemory();
  hidden_->EnableCoalescing = true;

  StartOptions opts;
  opts.srcShards = 0;
  opts.dstShards = 1;
  opts.telemInfo.clients.srcNodeType = "replset";
  opts.telemInfo.clients.dstNodeType = "sharded";
  opts.telemInfo.clients.srcOplogSize = 1073741824;
  auto [dst_auth, auth_err] = td_->FetchAuthInfo(ctx_, td_->GetDstClient());
  ASSERT_FALSE(auth_err) << auth_err.Message();
  opts.telemInfo.dstAuth = dst_auth;
  webserver::api::StartRequest request;
  request.Source = "cluster0";
  request.Destination = "cluster1";
  td_->sendStartedEvent(ctx_, opts, request);

  std::vector<RecordingEndpoint::Event> got = endpoint_.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "Started sync or migration");
  const Json& p = got[0].properties;
  EXPECT_EQ(p["td_coordinator_id"], "coordinator");
  EXPECT_EQ(p["start_request"]["source"], "cluster0");
  EXPECT_EQ(p["src_cluster_id"], td_->SrcClusterID.Hex());
  EXPECT_EQ(p["dst_cluster_id"], td_->DstClusterID.Hex());
  EXPECT_EQ(p["src_rs_num_members_map"], (Json{{"replset", 1}}));
  EXPECT_EQ(p["dst_rs_num_members_map"], (Json{{"shard0", 1}}));
  EXPECT_EQ(p["src_node_type"], "replset");
  EXPECT_EQ(p["dst_num_shards"], 1);
  EXPECT_EQ(p["src_oplog_size"], "1024.00MB");
  EXPECT_TRUE(p["dst_oplog_size"].is_null());
  EXPECT_EQ(p["src_has_authz"], true);  // no users on the source
  EXPECT_EQ(p["dst_has_authz"], false);
  EXPECT_EQ(p["src_user_roles"], Json::array());
  EXPECT_TRUE(p["src_user_privileges"].is_null());
  EXPECT_THAT(p["dst_user_roles"].get<std::vector<std::string>>(),
              testing::Contains("restore@admin"));
  EXPECT_TRUE(p["dst_user_privileges"].is_array());
  EXPECT_FALSE(p["src_version"].get<std::string>().empty());
  EXPECT_FALSE(p["src_fcv"].get<std::string>().empty());
  EXPECT_TRUE(p["src_estimated_num_writes"].is_number());
  EXPECT_GT(p["src_redacted_host_info"]["system"]["numCores"].get<double>(), 0);
  EXPECT_EQ(p["dst_client_options"]["write_concern"]["w"], "majority");
  EXPECT_EQ(p["enable_coalescing"], true);
  EXPECT_TRUE(CollectFailures().empty()) << CollectFailures()[0].dump();

  // A standalone source has no member table; a failed read is a line and the event still goes.
  opts.telemInfo.clients.srcNodeType = "standalone";
  FailServerStatus(src_);
  td_->sendStartedEvent(ctx_, opts, request);
  got = endpoint_.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[1].properties["src_rs_num_members_map"].is_null());
  EXPECT_EQ(got[1].properties["src_estimated_num_writes"], 0);
  std::vector<LogLine> collect = CollectFailures();
  ASSERT_EQ(collect.size(), 1u);
  EXPECT_EQ(collect[0]["valueName"], "srcServerStatus");
}

TEST_F(StartedAndInitializedEvents, ClusterInformationCache) {
  ASSERT_NO_FATAL_FAILURE(StartClusters(/*src_router=*/false, /*dst_router=*/true));
  ASSERT_NO_FATAL_FAILURE(MakeTandry(src_.uri, dst_.uri));
  ASSERT_FALSE(td_->createClientsAndConnectToClusters(ctx_, QuickRetries(), src_.uri, dst_.uri,
                                                      "coordinator"));
  // Telemetry off: connecting does not read the facts.
  EXPECT_FALSE(td_->TelemetryClusterInfo.SrcNodeType.has_value());

  td_->cacheClusterInfoForTelemetry(ctx_, QuickRetries(), td_->GetSrcClient(), td_->GetDstClient());
  const Tandry::ClusterInfoForTelemetry& info = td_->TelemetryClusterInfo;
  EXPECT_EQ(info.SrcNodeType, "replset");
  EXPECT_EQ(info.DstNodeType, "sharded");
  EXPECT_EQ(info.SrcShardCount, 0);
  EXPECT_EQ(info.DstShardCount, 1);
  ASSERT_NE(info.SrcHostInfo, nullptr);
  EXPECT_GT(info.SrcHostInfo->System.NumCores, 0);
  ASSERT_NE(info.DstHostInfo, nullptr);
  EXPECT_TRUE(CollectFailures().empty());

  // A failed read leaves its value absent and names it.
  Run(src_, "admin",
      bson::D{{"configureFailPoint", "failCommand"},
              {"mode", "alwaysOn"},
              {"data", bson::D{{"failCommands", bson::A{"hostInfo"}}, {"errorCode", int32_t{2}}}}});
  td_->cacheClusterInfoForTelemetry(ctx_, QuickRetries(), td_->GetSrcClient(), td_->GetDstClient());
  EXPECT_EQ(td_->TelemetryClusterInfo.SrcHostInfo, nullptr);
  EXPECT_NE(td_->TelemetryClusterInfo.DstHostInfo, nullptr);
  EXPECT_EQ(td_->TelemetryClusterInfo.SrcNodeType, "replset");
  std::vector<LogLine> collect = CollectFailures();
  ASSERT_EQ(collect.size(), 1u);
  EXPECT_EQ(collect[0]["valueName"], "srcRedactedHostInfo");
}

TEST_F(StartedAndInitializedEvents, RebuiltStartRequest) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  struct Case {
    std::string name;
    bool cluster0_is_source;
    std::function<void(globalstate::GlobalState&)> edit;
    Json want;  // the keys checked
  };
  const std::vector<Case> cases = {
      {"a sync from cluster 0, verified from the start",
       true,
       [](globalstate::GlobalState& gs) {
         gs.VerificationMode = "v1";
         gs.Reversible = true;
         gs.DestinationDataHandling = "dropAllNamespaces";
       },
       {{"source", "cluster0"},
        {"destination", "cluster1"},
        {"reversible", true},
        {"destinationDataHandling", "dropAllNamespaces"},
        {"preExistingDestinationData", false},
        {"verification", {{"enabled", true}, {"startAt", nullptr}}}}},
      {"a restart from cluster 1, pre-existing namespaces ignored, verified from CEA",
       false,
       [](globalstate::GlobalState& gs) {
         gs.VerificationMode = "startAtCEA";
         gs.DestinationDataHandling = "ignorePreExistingNamespaces";
         gs.DetectRandomId = true;
       },
       {{"source", "cluster1"},
        {"destination", "cluster0"},
        {"preExistingDestinationData", true},
        {"detectRandomId", true},
        {"verification", {{"enabled", true}, {"startAt", "cea"}}},
        {"skipDiskSpaceCheck", false},
        {"supportOlderVersions", false},
        {"enableUserWriteBlocking", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    td_->Options.Cluster0 = c.cluster0_is_source ? src_.uri : dst_.uri;
    globalstate::Options o;
    o.Coordinator = "coordinator";
    globalstate::GlobalState gs = globalstate::New(o);
    c.edit(gs);
    telemetry::StartedEvent holder;  // encodes the request as an event would
    holder.StartRequest = td_->buildRedactedStartRequestFromGS(gs);
    auto props = shared::telemetry::ConvertEventToSegmentProperties(holder, {});
    ASSERT_TRUE(props.has_value());
    const Json& r = (*props)["start_request"];
    for (const auto& [k, v] : c.want.items()) EXPECT_EQ(r[k], v) << k;
    if (!c.cluster0_is_source) {
      EXPECT_FALSE(r.contains("destinationDataHandling"));
    }
    EXPECT_FALSE(r.contains("sharding"));
  }
}

}  // namespace telemetry_events_test
}  // namespace tandry
