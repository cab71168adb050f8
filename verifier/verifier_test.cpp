// The verifier facade between two in-process test clusters with the real auditors, readers and
// metadata checker: the settings made from the options, what New builds (filters, loggers) and
// what a New that fails at each step leaves behind, Run and its first failure, progress and
// commit readiness through a whole run, the phase gauge as a metrics reader sees it, and the
// reverse swap with its refusals and a reversed run.

#include "verifier/verifier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/tandry/hiddenflags/hiddenflags.h"
#include "internal/tandry/metricsdk/meter_provider.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/quarro/client.h"
#include "shared/appendoplognote/appendoplognote.h"
#include "shared/collectionnames/collectionnames.h"
#include "verifier/clientutil/cluster_for_test.h"

namespace verifier {
namespace verifier_test {

namespace bson = quarro::bson;
namespace fortest = clientutil::fortest;
namespace metricsdk = tandry::metricsdk;
using bson::D;
using bson::Value;
using tandry::webserver::api::NamespaceFilterEntry;

NamespaceFilterEntry Entry(std::string db, std::optional<std::vector<std::string>> colls = {}) {
  NamespaceFilterEntry e;
  e.Database = std::move(db);
  e.Collections = std::move(colls);
  return e;
}

std::string Json(const D& d) {
  auto bytes = bson::Marshal(d);
  EXPECT_TRUE(bytes);
  return bson::Raw(bson::SharedBytes(*bytes)).String();
}

// The process's thread count.
int Threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Polls (for at most a minute) until pred holds.
bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 6000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

TEST(VerifierSettings, FromOptions) {
  Options zero;
  const vsettings::Settings d = SettingsFromOptions(zero);
  EXPECT_EQ(d.WriteBatchSize, 100);
  EXPECT_EQ(d.RetryDurationLimit, std::chrono::seconds(600));
  EXPECT_EQ(d.LongRetryDurationLimit, vsettings::kDefaultLongRetryDurationLimit);
  EXPECT_EQ(d.MaxNumInitialHashers, vsettings::kDefaultMaxNumInitialHashers);
  EXPECT_EQ(d.MaxNumParallelWriters, vsettings::kDefaultMaxNumParallelWriters);
  EXPECT_EQ(d.NumWritersPerCollection, vsettings::kDefaultNumWritersPerCollection);
  EXPECT_EQ(d.PeriodicCheckpointInterval, vsettings::kDefaultPeriodicCheckpointInterval);
  EXPECT_NE(d.Failpoints, nullptr);
  EXPECT_FALSE(d.ShardingEntrySpecs.has_value());

  Options o;
  o.MaxNumInitialHashers = 3;
  o.MaxNumParallelWriters = 7;
  o.NumWritersPerCollection = 5;
  o.WriteBatchSize = 9;
  o.RetryDurationLimit = std::chrono::seconds(11);
  o.LongRetryDurationLimit = std::chrono::seconds(13);
  o.PeriodicCheckpointInterval = std::chrono::seconds(17);
  o.IncludeNamespaces = {Entry("in")};
  o.ExcludeNamespaces = {Entry("out")};
  o.SkipIndexChecks = o.IgnorePreExistingData = o.EnableTTLIndexVerification = true;
  o.Failpoints = quarrogo::failpoints::New(eventlog::Logger());
  o.Telemetry = std::make_shared<shared::telemetry::NoOperationTelemetry>();
  auto entry = [](std::string coll, std::vector<D> key) {
    tandry::globalstate::ShardingEntry e;
    e.Database = "db";
    e.Collection = std::move(coll);
    e.ShardCollection.Key = std::move(key);
    return e;
  };
  const auto a = entry("a", {D{{"x", Value(1)}}, D{{"y", Value("hashed")}}, D{{"z", Value(-1)}}});
  const auto b_first = entry("b", {D{{"old", Value(1)}}});
  const auto b_later = entry("b", {D{{"new", Value(1)}}});
  const auto empty = entry("e", {});
  o.ShardingEntries = {a, b_first, empty, b_later};

  const vsettings::Settings s = SettingsFromOptions(o);
  EXPECT_EQ(s.MaxNumInitialHashers, 3);
  EXPECT_EQ(s.MaxNumParallelWriters, 7);
  EXPECT_EQ(s.NumWritersPerCollection, 5);
  EXPECT_EQ(s.WriteBatchSize, 9);
  EXPECT_EQ(s.RetryDurationLimit, std::chrono::seconds(11));
  EXPECT_EQ(s.LongRetryDurationLimit, std::chrono::seconds(13));
  EXPECT_EQ(s.PeriodicCheckpointInterval, std::chrono::seconds(17));
  ASSERT_EQ(s.IncludeNamespaces.size(), 1u);
  EXPECT_EQ(s.IncludeNamespaces[0].Database, "in");
  ASSERT_EQ(s.ExcludeNamespaces.size(), 1u);
  EXPECT_EQ(s.ExcludeNamespaces[0].Database, "out");
  EXPECT_TRUE(s.SkipIndexChecks && s.IgnorePreExistingData && s.EnableTTLIndexVerification);
  EXPECT_FALSE(s.FailOnTTLIndex || s.EnablePersistence || s.CheckRsToScIndexes);
  EXPECT_EQ(s.Failpoints, o.Failpoints);
  EXPECT_EQ(s.Telemetry, o.Telemetry);
  ASSERT_TRUE(s.ShardingEntrySpecs.has_value());
  const auto& specs = *s.ShardingEntrySpecs;
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(Json(specs.at({"db", "a"})),
            Json(D{{"x", Value(1)}, {"y", Value("hashed")}, {"z", Value(-1)}}));
  EXPECT_EQ(Json(specs.at({"db", "b"})), Json(D{{"new", Value(1)}}));
  EXPECT_TRUE(specs.at({"db", "e"}).empty());

  // The coordinator's options carry the same values across.
  tandry::VerifierOptions c;
  c.WriteBatchSize = 9;
  c.IncludeNamespaces = std::vector<NamespaceFilterEntry>{Entry("in")};
  c.IgnorePreExistingData = true;
  c.LogLevel = eventlog::WarnLevel;
  const Options back = FromCoordinatorOptions(c);
  EXPECT_EQ(back.WriteBatchSize, 9);
  ASSERT_EQ(back.IncludeNamespaces.size(), 1u);
  EXPECT_TRUE(back.ExcludeNamespaces.empty());
  EXPECT_TRUE(back.IgnorePreExistingData);
  EXPECT_EQ(back.LogLevel, eventlog::WarnLevel);
}

// Two one-member replica sets with a few collections each, as source and destination.
class VerifierFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (fortest::StartedCluster** c : {&src_, &dst_}) {
      if (*c != nullptr) continue;
      auto started = fortest::Start();
      ASSERT_TRUE(started) << started.error().Message();
      *c = new fortest::StartedCluster(std::move(*started));
    }
  }
  static void TearDownTestSuite() {
    delete src_;
    delete dst_;
    src_ = dst_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(src_, nullptr);
    ASSERT_NE(dst_, nullptr);
    failpoints_ = quarrogo::failpoints::New(eventlog::Logger());
  }
  void TearDown() override {
    failpoints_->DisableAllFailpoints();
    StopRun();
    verifier_.reset();
    for (fortest::StartedCluster* c : {src_, dst_}) {
      (void)fortest::Raw(c->port, "admin",
                         fortest::tc::D({{"configureFailPoint", fortest::tc::S("failCommand")},
                                         {"mode", fortest::tc::S("off")}}));
    }
  }

  Options Opts() {
    Options o;
    o.Logger = fortest::TraceLogger(lines_).FatalFunc(
        [this](std::string_view m) { fatals_.emplace_back(m); });
    o.SrcClusterURI = src_->uri;
    o.DstClusterURI = dst_->uri;
    o.RetryDurationLimit = o.LongRetryDurationLimit = std::chrono::seconds(2);
    o.MaxNumInitialHashers = 2;
    o.Failpoints = failpoints_;
    return o;
  }
  Verifier& Make(Options o) {
    auto v = New(base::Context(), std::move(o));
    EXPECT_TRUE(v) << v.error().Message();
    if (!v) std::abort();
    verifier_ = std::move(*v);
    return *verifier_;
  }
  tandry::tdcontext::C TCtx(const base::Context& ctx) {
    return tandry::tdcontext::New(ctx, {}, fortest::TraceLogger(lines_),
                                  std::make_shared<tandry::hiddenflags::HiddenFlagValues>());
  }
  // Runs the verifier on a thread of its own until StopRun or its end.
  void StartRun() {
    auto [c, cancel] = base::WithCancelCause(base::Context());
    cancel_ = cancel;
    run_result_ = std::async(std::launch::async, [this, c = c] { return verifier_->Run(TCtx(c)); });
  }
  shared::labelederror::LabeledError RunResult() {
    EXPECT_EQ(run_result_.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    return run_result_.get();
  }
  void StopRun() {
    if (!run_result_.valid()) return;
    cancel_(base::New("test over"));
    (void)RunResult();
  }
  bool WaitForReady() {
    return Eventually([this] { return !verifier_->IsReadyForTandryCommit(); });
  }
  void Insert(fortest::StartedCluster& c, const std::string& db, const std::string& coll, int n) {
    auto opts = quarro::options::Client();
    opts->ApplyURI(c.uri);
    // Set-up, not under test: a machine busy with other tests may take more than the URI's five
    // seconds to answer a new client's first hello.
    opts->SetServerSelectionTimeout(std::chrono::seconds(60));
    auto client = quarro::Client::Connect({opts});
    ASSERT_TRUE(client) << client.error().Message();
    std::vector<D> docs;
    for (int32_t i = 0; i < n; ++i) docs.push_back(D{{"_id", Value(i)}, {"v", Value(i)}});
    auto res = (*client)->Database(db).Collection(coll).InsertMany(base::Context(), docs);
    EXPECT_FALSE(res.err) << res.err.Message();
    (void)(*client)->Disconnect(base::Context());
  }
  // The verifier_phase points as the reader collects them: clientType -> phase.
  std::map<std::string, std::string> PhaseGauge() {
    metricsdk::ResourceMetrics rm;
    EXPECT_FALSE(reader_->Collect(&rm));
    std::map<std::string, std::string> out;
    for (const auto& scope : rm.scopes) {
      for (const auto& m : scope.metrics) {
        if (m.name != "verifier_phase") continue;
        for (const auto& p : m.points) {
          EXPECT_EQ(std::get<int64_t>(p.value), 1);
          const metricsdk::Value* type = p.attributes.Find("clientType");
          const metricsdk::Value* ph = p.attributes.Find("phase");
          EXPECT_NE(p.attributes.Find("tandry.session_uuid"), nullptr);
          if (type == nullptr || ph == nullptr) {
            ADD_FAILURE() << p.attributes.ToString();
            continue;
          }
          out[type->AsString()] = ph->AsString();
        }
      }
    }
    return out;
  }

  static inline fortest::StartedCluster* src_ = nullptr;
  static inline fortest::StartedCluster* dst_ = nullptr;
  static inline std::shared_ptr<metricsdk::Reader> reader_ =
      metricsdk::GlobalMeterProvider().NewReader();
  std::shared_ptr<fortest::LogLines> lines_ = std::make_shared<fortest::LogLines>();
  std::vector<std::string> fatals_;
  std::shared_ptr<quarrogo::failpoints::Manager> failpoints_;
  std::shared_ptr<Verifier> verifier_;
  base::CancelFunc cancel_;
  std::future<shared::labelederror::LabeledError> run_result_;
};

class VerifierFacade : public VerifierFixture {};
class VerifierReverse : public VerifierFixture {};

TEST_F(VerifierFacade, NewBuildsBothSidesWithTheirFilters) {
  for (bool ignore_pre_existing : {false, true}) {
    SCOPED_TRACE(ignore_pre_existing ? "ignoring pre-existing data" : "all data");
    Options o = Opts();
    o.LogLevel = eventlog::InfoLevel;
    o.IncludeNamespaces = {Entry("shop", std::vector<std::string>{"orders"})};
    o.ExcludeNamespaces = {Entry("tmp")};
    o.IgnorePreExistingData = ignore_pre_existing;
    Verifier& v = Make(o);
    EXPECT_EQ(v.Logger().GetLevel(), eventlog::InfoLevel);
    EXPECT_EQ(std::vector<std::string>(v.Logger().GetComponents().begin(),
                                       v.Logger().GetComponents().end()),
              std::vector<std::string>{"verifier"});
    const auto sides = v.CurrentSides();
    EXPECT_EQ(sides->src->ClientType(), quarrogo::clienttype::Source);
    EXPECT_EQ(sides->dst->ClientType(), quarrogo::clienttype::Destination);
    EXPECT_EQ(sides->srcVersion.String(), quarrogo::versions::ServerVersion(7, 0).String());
    EXPECT_EQ(sides->dstVersion.String(), quarrogo::versions::ServerVersion(7, 0).String());
    EXPECT_TRUE(sides->src->HasNamespaceFilter());
    const namespacefilter::Filter& src_filter = sides->src->MainForTest().nsFilter;
    ASSERT_EQ(src_filter.Include().size(), 1u);
    ASSERT_EQ(src_filter.Exclude().size(), 1u);
    const namespacefilter::Filter& dst_filter = sides->dst->MainForTest().nsFilter;
    if (!ignore_pre_existing) {
      EXPECT_FALSE(sides->dst->HasNamespaceFilter());
    } else {
      // The source's include entry, with the temporary collections of its database before it.
      const namespacefilter::Filter want = src_filter.WithIncludedTempCollections();
      ASSERT_EQ(dst_filter.Include().size(), 2u);
      EXPECT_EQ(*dst_filter.MarshalBSON(), *want.MarshalBSON());
      EXPECT_EQ(dst_filter.Include()[0].Database, "shop");
      EXPECT_TRUE(dst_filter.Include()[0].CollectionsRegex.has_value());
      ASSERT_EQ(dst_filter.Exclude().size(), 1u);
      EXPECT_EQ(dst_filter.Exclude()[0].Database, "tmp");
    }
    // The checker reads the source filter and both clients; the comparer the same clients.
    const auto& checker = *sides->metadataChecker;
    EXPECT_EQ(*checker.srcNamespaceFilter().MarshalBSON(), *src_filter.MarshalBSON());
    EXPECT_EQ(checker.srcWatcher().RawClient(), v.FieldOrderComparer().SrcClient().RawClient());
    EXPECT_EQ(checker.dstWatcher().RawClient(), v.FieldOrderComparer().DstClient().RawClient());
    EXPECT_EQ(checker.srcWatcher().ClientType(), quarrogo::clienttype::Source);
    EXPECT_TRUE(v.FieldOrderComparer().MismatchedIDs().empty());
    EXPECT_FALSE(v.GetRunGroup().has_value());
    verifier_.reset();
  }
}

TEST_F(VerifierFacade, AFailingNewLeavesNoClientBehind) {
  auto old_source = fortest::Start(0, "4.4.0");
  ASSERT_TRUE(old_source) << old_source.error().Message();
  auto old_destination = fortest::Start(0, "6.0.0");
  ASSERT_TRUE(old_destination) << old_destination.error().Message();
  const std::string nowhere = "quarrodb://127.0.0.1:1/?serverSelectionTimeoutMS=200";
  // The servers run in this process: a connection thread of theirs that holds a monitor's
  // streamed hello ends only when its next reply finds the client gone, so the monitors here ask
  // for a reply every half second rather than every ten.
  auto quick = [](const std::string& uri) { return uri + "&heartbeatFrequencyMS=500"; };
  struct Case {
    const char* name;
    std::string src, dst;
    std::string prefix;    // the error starts with it
    std::string contains;  // and holds it
  };
  const std::vector<Case> cases = {
      {"source unreachable", nowhere, quick(dst_->uri),
       "failed to connect to source cluster: ", ""},
      {"source auditor refuses", quick(old_source->uri), quick(dst_->uri), "",
       "the embedded verifier does not support the provided QuarroDB server version"},
      {"destination unreachable", quick(src_->uri), nowhere,
       "failed to connect to destination cluster: ", ""},
      {"destination auditor refuses", quick(src_->uri), quick(old_destination->uri), "",
       "the embedded verifier does not support the provided QuarroDB server version"},
  };
  // A first verifier starts the process-wide services (timers, metrics) that outlive it; the
  // count of threads settles once its clients are gone.
  Make(Opts());
  verifier_.reset();
  int settled = Threads();
  for (int stable = 0, i = 0; stable < 20 && i < 600; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int now = Threads();
    stable = now == settled ? stable + 1 : 0;
    settled = now;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = settled;
    Options o = Opts();
    o.SrcClusterURI = c.src;
    o.DstClusterURI = c.dst;
    o.RetryDurationLimit = o.LongRetryDurationLimit = std::chrono::milliseconds(500);
    auto v = New(base::Context(), o);
    ASSERT_FALSE(v);
    const std::string msg = v.error().Message();
    EXPECT_EQ(msg.rfind(c.prefix, 0), 0u) << msg;
    EXPECT_NE(msg.find(c.contains), std::string::npos) << msg;
    if (c.prefix.empty()) {
      EXPECT_EQ(msg.find("failed to connect to"), std::string::npos) << msg;
    }
    // Every monitor and connection thread of the clients New connected has ended.
    EXPECT_TRUE(Eventually([&] { return Threads() <= before; }))
        << Threads() << " threads, " << before << " before";
  }
}

TEST_F(VerifierFacade, RunEndsWithTheSourceAuditorsFailure) {
  Make(Opts());
  // A BadValue (never retried) for the source's catalog listing.
  ASSERT_TRUE(fortest::FailCommand(src_->port, {"aggregate", "listDatabases"}, 1000, 2));
  StartRun();
  const shared::labelederror::LabeledError err = RunResult();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("srcAuditor.Run: source cluster auditor failed: ", 0), 0u)
      << err.Message();

  // The failpoint before the run stops it before either auditor starts.
  failpoints_->EnableFailpoint("BeforeRun", nullptr, false, base::New("not now"));
  const shared::labelederror::LabeledError before = verifier_->Run(TCtx(base::Context()));
  ASSERT_TRUE(before);
  EXPECT_EQ(before.Message(), "not now");
}

TEST_F(VerifierFacade, ProgressReadinessAndThePhaseGaugeThroughARun) {
  Insert(*src_, "progress", "a", 30);
  Insert(*src_, "progress", "b", 5);
  Insert(*dst_, "progress", "a", 30);
  Insert(*dst_, "progress", "b", 5);
  Verifier& v = Make(Opts());

  // Neither auditor has started: the source is named, and the error is not fatal.
  shared::labelederror::LabeledError not_ready = v.IsReadyForTandryCommit();
  ASSERT_TRUE(not_ready);
  const auto* kind = base::As<tandry::NotReadyForCommitError>(not_ready.ToError());
  ASSERT_NE(kind, nullptr);
  EXPECT_EQ(kind->Auditor, "source");
  EXPECT_FALSE(kind->Fatal());
  EXPECT_EQ(not_ready.Message(), "the source auditor has not reached the stream hashing phase");
  tandry::VerifierProgress before = v.Progress();
  EXPECT_EQ(before.Src.Phase, "not started");
  EXPECT_FALSE(before.Src.TotalCollectionCount.has_value());
  EXPECT_FALSE(before.Analysis.has_value());

  StartRun();
  ASSERT_TRUE(WaitForReady());
  const tandry::VerifierProgress p = v.Progress();
  for (const tandry::VerifierClusterProgress* side : {&p.Src, &p.Dst}) {
    EXPECT_EQ(side->Phase, "stream hashing");
    ASSERT_TRUE(side->TotalCollectionCount.has_value());
    EXPECT_GE(*side->TotalCollectionCount, 2);
    EXPECT_EQ(side->ScannedCollectionCount, side->TotalCollectionCount);
    EXPECT_TRUE(side->HashedDocumentCount.has_value());
  }
  EXPECT_FALSE(p.Analysis.has_value());
  EXPECT_EQ(PhaseGauge(), (std::map<std::string, std::string>{{"source", "stream hashing"},
                                                              {"destination", "stream hashing"}}));
  ASSERT_TRUE(v.GetRunGroup().has_value());

  // A forced phase holds on both sides, in progress and gauge alike.
  v.ForceVerifierPhase(phase::GeneratingResult);
  const tandry::VerifierProgress forced = v.Progress();
  EXPECT_EQ(forced.Src.Phase, "generating result");
  EXPECT_EQ(forced.Dst.Phase, "generating result");
  EXPECT_EQ(PhaseGauge(),
            (std::map<std::string, std::string>{{"source", "generating result"},
                                                {"destination", "generating result"}}));

  // Once an analysis started its counters are part of every progress, also after it ended.
  v.AnalysisCounters().isActive = true;
  v.AnalysisCounters().collsToScan = 2;
  v.AnalysisCounters().collsScanned = 2;
  ASSERT_TRUE(v.Progress().Analysis.has_value());
  EXPECT_EQ(v.Progress().Analysis->CollectionsScanned, 2);

  StopRun();
  verifier_.reset();
  // The gauge's callback goes with the verifier.
  EXPECT_TRUE(PhaseGauge().empty());
}

// The cluster's time now, as an oplog note written through the given cluster's client.
quarro::bson::Timestamp FacadeClusterNow(const fortest::StartedCluster& c) {
  auto opts = quarro::options::Client();
  opts->ApplyURI(c.uri);
  auto client = quarro::Client::Connect({opts});
  EXPECT_TRUE(client) << client.error().Message();
  if (!client) return {};
  auto [ts, err] = shared::appendoplognote::RunCommand(
      base::Context(), (*client)->Database("admin"), std::nullopt, D{{"test", Value("now")}});
  EXPECT_FALSE(err) << err.ToError().Message();
  (void)(*client)->Disconnect(base::Context());
  return ts;
}

// The commit road as the coordinator drives it, through its interface alone: both comparisons at
// the two clusters' present times, the final result, and the analysis of a failed one.
TEST_F(VerifierFacade, ComparesAtCommitThroughTheCoordinatorsInterface) {
  Insert(*src_, "atcommit", "same", 20);
  Insert(*dst_, "atcommit", "same", 20);
  Insert(*src_, "atcommit", "differs", 10);
  Insert(*dst_, "atcommit", "differs", 9);
  Verifier& v = Make(Opts());
  tandry::Verifier& coordinators_view = v;
  StartRun();
  ASSERT_TRUE(WaitForReady());

  const tandry::tdcontext::C ctx = TCtx(base::Context());
  const quarro::bson::Timestamp src_ts = FacadeClusterNow(*src_);
  const quarro::bson::Timestamp dst_ts = FacadeClusterNow(*dst_);
  auto [docs, derr] = coordinators_view.CompareDocuments(ctx, src_ts, dst_ts);
  ASSERT_FALSE(derr) << derr.Message();
  auto [meta, merr] = coordinators_view.CompareMetadata(ctx, src_ts, dst_ts);
  ASSERT_FALSE(merr) << merr.Message();
  const tandry::VerifierFinalResult r = coordinators_view.FinalizeResult(docs, meta);
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.CollectionsWithDocumentMismatches, std::vector<std::string>{"atcommit.differs"});
  EXPECT_GE(r.SrcDocCount, 30);
  EXPECT_EQ(r.SrcDocCount - r.DstDocCount, 1);
  ASSERT_FALSE(r.MismatchReasons.empty());

  // A handle this verifier did not make reads as an empty comparison, never as a foreign type.
  const tandry::VerifierFinalResult foreign = coordinators_view.FinalizeResult(nullptr, nullptr);
  EXPECT_TRUE(foreign.CollectionsWithDocumentMismatches.empty());

  EXPECT_FALSE(coordinators_view.Progress().Analysis.has_value());
  const shared::labelederror::LabeledError aerr =
      coordinators_view.AnalyzeDocumentMismatches(ctx, r);
  EXPECT_FALSE(aerr) << aerr.Message();
  const auto analysis = coordinators_view.Progress().Analysis;
  ASSERT_TRUE(analysis.has_value());
  EXPECT_EQ(analysis->CollectionsScanned, 1);
  EXPECT_EQ(analysis->CollectionsToScan, 1);
  StopRun();
}

// A scan that fails on a timeout while the run lives is scanned again, and the commit then goes
// through: nothing holds the collection in initial hashing. The test has clusters of its own, so
// the verdict covers only its collection.
TEST_F(VerifierFacade, ScanThatTimedOutIsScannedAgainAndTheCommitGoesThrough) {
  auto src = fortest::Start();
  ASSERT_TRUE(src) << src.error().Message();
  auto dst = fortest::Start();
  ASSERT_TRUE(dst) << dst.error().Message();
  // The run and the verifier end before the clusters do, whatever the outcome.
  struct EndFirst {
    std::function<void()> end;
    ~EndFirst() { end(); }
  } end_first{[this] {
    StopRun();
    verifier_.reset();
  }};
  Insert(*src, "timedout", "a", 25);
  Insert(*dst, "timedout", "a", 25);
  Options o = Opts();
  o.SrcClusterURI = src->uri;
  o.DstClusterURI = dst->uri;
  Verifier& v = Make(std::move(o));
  // The source's next two finds end on the server's time limit (code 50), which the client reads
  // as a deadline exceeded: more than the scan's two-second retry budget takes, so the scan fails.
  ASSERT_TRUE(fortest::FailCommand(src->port, {"find"}, 2, 50));
  StartRun();
  ASSERT_TRUE(WaitForReady()) << v.IsReadyForTandryCommit().Message();
  EXPECT_EQ(
      lines_->WithMessage("Sleeping for 2s before sending ExitWithRetry initial hasher message.")
          .size(),
      1u);

  const tandry::tdcontext::C ctx = TCtx(base::Context());
  const quarro::bson::Timestamp src_ts = FacadeClusterNow(*src);
  const quarro::bson::Timestamp dst_ts = FacadeClusterNow(*dst);
  auto [docs, derr] = v.CompareDocuments(ctx, src_ts, dst_ts);
  ASSERT_FALSE(derr) << derr.Message();
  auto [meta, merr] = v.CompareMetadata(ctx, src_ts, dst_ts);
  ASSERT_FALSE(merr) << merr.Message();
  const tandry::VerifierFinalResult r = v.FinalizeResult(docs, meta);
  EXPECT_TRUE(r.Success);
  EXPECT_TRUE(r.MismatchReasons.empty());
  EXPECT_EQ(r.SrcDocCount, 25);
  EXPECT_EQ(r.DstDocCount, 25);
}

TEST_F(VerifierReverse, RefusesFilteredOrPersistedVerifiers) {
  struct Case {
    const char* name;
    std::function<void(Options&)> set;
    std::string fatal;
  };
  const std::vector<Case> cases = {
      {"include list", [](Options& o) { o.IncludeNamespaces = {Entry("db")}; },
       "reverse is not supported with namespace filtering"},
      {"exclude list", [](Options& o) { o.ExcludeNamespaces = {Entry("db")}; },
       "reverse is not supported with namespace filtering"},
      {"persistence", [](Options& o) { o.EnablePersistence = true; },
       "reverse is not supported with persistence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fatals_.clear();
    Options o = Opts();
    c.set(o);
    Verifier& v = Make(o);
    const auto before = v.CurrentSides();
    v.PrepareForReverse();
    ASSERT_EQ(fatals_.size(), 1u);
    EXPECT_EQ(fatals_[0], c.fatal);
    EXPECT_EQ(v.CurrentSides(), before);
    verifier_.reset();
  }
}

TEST_F(VerifierReverse, SwapsTheSidesAfterACompletedRunAndRunsReversed) {
  Insert(*src_, "reverse", "c", 20);
  Insert(*dst_, "reverse", "c", 20);
  Verifier& v = Make(Opts());
  StartRun();
  ASSERT_TRUE(WaitForReady());
  const auto before = v.CurrentSides();
  const auto group = v.GetRunGroup();
  ASSERT_TRUE(group.has_value());
  // What the commit does to end the run: each auditor finishes at its reader's last time.
  for (const auto& a : {before->src, before->dst}) {
    ASSERT_TRUE(
        Eventually([&] { return !a->SharedForTest().streamReader->LastOpTime().IsZero(); }));
    const bson::Timestamp at = a->SharedForTest().streamReader->LastOpTime();
    ASSERT_FALSE(a->FinishHashing(base::Context(), at));
  }
  ASSERT_FALSE(RunResult());

  v.PrepareForReverse();
  EXPECT_TRUE(fatals_.empty());
  const auto after = v.CurrentSides();
  ASSERT_NE(after, before);
  EXPECT_EQ(after->src->ClientType(), quarrogo::clienttype::Source);
  EXPECT_EQ(after->dst->ClientType(), quarrogo::clienttype::Destination);
  // The old destination's client now serves the source, and the versions moved with them.
  const watcher::Client& old_src_client = before->metadataChecker->srcWatcher();
  const watcher::Client& old_dst_client = before->metadataChecker->dstWatcher();
  EXPECT_EQ(after->src->SharedForTest().wclient.RawClient(), old_dst_client.RawClient());
  EXPECT_EQ(after->dst->SharedForTest().wclient.RawClient(), old_src_client.RawClient());
  EXPECT_TRUE(after->srcVersion.Equals(before->dstVersion));
  EXPECT_TRUE(after->dstVersion.Equals(before->srcVersion));
  ASSERT_NE(after->metadataChecker, before->metadataChecker);
  EXPECT_EQ(after->metadataChecker->srcWatcher().RawClient(), old_dst_client.RawClient());
  EXPECT_EQ(after->metadataChecker->dstWatcher().RawClient(), old_src_client.RawClient());
  EXPECT_TRUE(after->metadataChecker->srcNamespaceFilter().IsEmpty());
  // The comparer, the run group and the settings stay.
  EXPECT_EQ(v.FieldOrderComparer().SrcClient().RawClient(), old_src_client.RawClient());
  ASSERT_TRUE(v.GetRunGroup().has_value());
  EXPECT_EQ(v.GetRunGroup()->group, group->group);

  // The reversed pair runs from where the first run finished and is soon ready again.
  StartRun();
  ASSERT_TRUE(WaitForReady());
  EXPECT_EQ(v.Progress().Src.Phase, "stream hashing");
  EXPECT_EQ(PhaseGauge(), (std::map<std::string, std::string>{{"source", "stream hashing"},
                                                              {"destination", "stream hashing"}}));
  StopRun();
}

}  // namespace verifier_test
}  // namespace verifier
