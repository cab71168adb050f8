// Test support for the commit-time suites: two in-process clusters (the source, and the
// destination that also holds the verifier's metadata), real auditors over them run in a run
// group as the verifier runs them, the final times taken as oplog notes, and a telemetry client
// that keeps every event it is handed. Not for production code.

#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/tandry/invariant/invariant.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/index_view.h"
#include "quarro-driver/quarro/options/index_options.h"
#include "shared/appendoplognote/appendoplognote.h"
#include "shared/telemetry/client.h"
#include "verifier/auditor/auditor.h"
#include "verifier/clientutil/cluster_for_test.h"
#include "verifier/comparison.h"
#include "verifier/persistence/persistence_for_test.h"
#include "verifier/result/checksum_mismatch.h"
#include "verifier/telemetry/events.h"

namespace commit_fortest {

namespace va = verifier::auditor;
namespace pfortest = verifier::persistence::fortest;
namespace cfortest = verifier::clientutil::fortest;
namespace vcontext = verifier::vcontext;
namespace vsettings = verifier::vsettings;
using quarro::bson::D;
using quarro::bson::Timestamp;
using quarro::bson::Value;
using shared::ns::Namespace;

// Keeps every summary event it is handed; fail makes Track fail.
class RecordingTelemetry final : public shared::telemetry::Client {
 public:
  base::Error Close() override { return nullptr; }
  base::Error Connect() override { return nullptr; }
  bool IsNoOp() const override { return false; }
  // Events of other types are not stored but get the same return value. The event is copied, since
  // the pointer may lead to a local of the caller, as it does in FinalizeResult.
  base::Error Track(const shared::telemetry::Event* event) override {
    base::MutexLock lock(mu);
    if (const auto* s = dynamic_cast<const verifier::telemetry::VerificationSummaryEvent*>(event)) {
      summaries.push_back(*s);
    }
    // The event is stored before this check, so a test that sets fail can still see what was
    // handed over.
    if (fail) return base::New("telemetry endpoint unreachable");
    return nullptr;
  }
  void UpdateMigrationProperties(const quarrogo::uuid::UUID&, const std::string&,
                                 const std::string&) override {}
  std::vector<verifier::telemetry::VerificationSummaryEvent> Summaries() {
    base::MutexLock lock(mu);
    return summaries;
  }

  base::Mutex mu;
  std::vector<verifier::telemetry::VerificationSummaryEvent> summaries GUARDED_BY(mu);
  bool fail = false;
};

// Records the messages of failed invariant checks while alive.
class Fatals {
 public:
  // The hook captures this, so the object must stay in place while the hook is installed, and the
  // destructor takes it out before got is destroyed.
  Fatals() {
    tandry::invariant::SetFatalFuncForTest([this](std::string_view m) { got.emplace_back(m); });
  }
  ~Fatals() { tandry::invariant::SetFatalFuncForTest(nullptr); }
  std::vector<std::string> got;
};

// Keeps one pair of clusters per suite and gives each test its own settings and cancelable
// context. A test fills the clusters with Insert, Set, Delete or TTLIndex, calls StartAuditors and
// then CompareNow, or hands Parts to the operations itself. Changes to settings_ belong before
// MakeAuditors, because the auditors are built from the settings of that moment.
class CommitFixture : public ::testing::Test {
 protected:
  // The pointers are static, so fixtures derived from this one share them, and the null checks
  // start only what is not there yet. A failed start leaves its pointer null, which SetUp then
  // reports in each test.
  static void SetUpTestSuite() {
    if (src_ == nullptr) {
      auto s = pfortest::StartMetadata(0, "7.0.0", "source");
      ASSERT_TRUE(s) << s.error().Message();
      src_ = s->release();
    }
    if (dst_ == nullptr) {
      auto d = pfortest::StartMetadata(0, "7.0.0", "destination");
      ASSERT_TRUE(d) << d.error().Message();
      dst_ = d->release();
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
    // The clusters outlive a single test, so whatever an earlier one left behind is dropped here.
    // The three skipped databases belong to the server itself.
    for (pfortest::Metadata* m : {src_, dst_}) {
      auto names = m->raw->ListDatabaseNames(base::Context(), base::reflect::Value::OfConst(D{}));
      ASSERT_TRUE(names) << names.error().Message();
      for (const std::string& n : *names) {
        if (n == "admin" || n == "local" || n == "config") continue;
        ASSERT_FALSE(m->raw->Database(n).Drop(base::Context()));
      }
    }
    failpoints_ = quarrogo::failpoints::New(eventlog::Logger());
    settings_.Failpoints = failpoints_;
    settings_.RetryDurationLimit = settings_.LongRetryDurationLimit = std::chrono::seconds(5);
    settings_.PeriodicCheckpointInterval = std::chrono::milliseconds(300);
    settings_.Telemetry = telemetry_;
    // New gets the settings already filled in, and its result replaces them; what a test changes
    // in settings_ later does not pass through New again.
    settings_ = vsettings::New(settings_);
    auto [c, cancel] = base::WithCancelCause(base::Context());
    base_ctx_ = c;
    cancel_ = cancel;
  }
  // The order matters. The cancellation reaches the run group through Ctx, which wraps base_ctx_;
  // runner_ is joined while the auditors still exist; and the group goes before the auditors,
  // since its routines call Run on them.
  void TearDown() override {
    failpoints_->DisableAllFailpoints();
    cancel_(base::New("test over"));
    if (runner_.joinable()) runner_.join();
    run_group_.reset();
    src_auditor_.reset();
    dst_auditor_.reset();
  }

  // Wraps anew on each call, so the context carries settings_ as they are at that moment, yet
  // still ends when TearDown calls cancel_.
  vcontext::Context Ctx() const { return vcontext::Wrap(base_ctx_).WithSettings(settings_); }
  shared::logger::Logger Logger() const { return cfortest::TraceLogger(lines_); }

  static verifier::watcher::Client Watcher(const pfortest::Metadata& m,
                                           quarrogo::clienttype::ClientType side) {
    auto opts = quarro::options::Client();
    opts->ApplyURI(m.started.uri);
    return verifier::watcher::Client(m.raw, opts, quarrogo::versions::ServerVersion(7, 0), side);
  }

  // Documents {_id: i, v: i} for i in [from, to) into db "cdb".
  static void Insert(const pfortest::Metadata& m, const std::string& coll, int from, int to) {
    std::vector<D> docs;
    // With from 2 and to 5 this makes the documents with _id 2, 3 and 4; a following call should
    // start at 5, since a repeated _id collides.
    for (int32_t i = from; i < to; ++i) docs.push_back(D{{"_id", Value(i)}, {"v", Value(i)}});
    ASSERT_FALSE(m.raw->Database("cdb").Collection(coll).InsertMany(base::Context(), docs).err);
  }
  static void Set(const pfortest::Metadata& m, const std::string& coll, int32_t id, int32_t v) {
    const D filter{{"_id", Value(id)}};
    const D update{{"$set", Value(D{{"v", Value(v)}})}};
    ASSERT_FALSE(m.raw->Database("cdb")
                     .Collection(coll)
                     .UpdateOne(base::Context(), base::reflect::Value::OfConst(filter),
                                base::reflect::Value::OfConst(update))
                     .err);
  }
  static void Delete(const pfortest::Metadata& m, const std::string& coll, int32_t id) {
    const D filter{{"_id", Value(id)}};
    ASSERT_FALSE(m.raw->Database("cdb")
                     .Collection(coll)
                     .DeleteOne(base::Context(), base::reflect::Value::OfConst(filter))
                     .err);
  }
  static void TTLIndex(const pfortest::Metadata& m, const std::string& coll) {
    // 360000 seconds are 100 hours, and Insert does not write the indexed field, so the collection
    // counts as a TTL collection without losing test documents during a run.
    auto opts = quarro::options::Index().SetExpireAfterSeconds(int32_t{360000});
    auto made = m.raw->Database("cdb").Collection(coll).Indexes().CreateOne(
        base::Context(), {.Keys = D{{"at", Value(int32_t{1})}}, .Options = &opts});
    ASSERT_TRUE(made) << made.error().Message();
  }

  // The cluster's time now, as an oplog note.
  static Timestamp Now(const pfortest::Metadata& m) {
    auto [ts, err] = shared::appendoplognote::RunCommand(base::Context(), m.raw->Database("admin"),
                                                         std::nullopt, D{{"test", Value("final")}});
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void. After a failure
    // the test is marked as failed but goes on with the ts it got.
    EXPECT_FALSE(err) << err.ToError().Message();
    return ts;
  }

  // Both auditors, not yet running. Their metadata lives on the destination cluster.
  void MakeAuditors() {
    for (bool source : {true, false}) {
      const auto side = source ? quarrogo::clienttype::Source : quarrogo::clienttype::Destination;
      // Both auditors share limiter_, so its 100 is one budget for the two. The metadata client is
      // the destination's for either side, and null when persistence is off.
      auto a = va::ClusterAuditor::New(
          Ctx(), {.Logger = Logger(),
                  .WatcherClient = Watcher(source ? *src_ : *dst_, side),
                  .ClientType = side,
                  .Settings = settings_,
                  .BatchLimiter = limiter_,
                  .mockClient = settings_.EnablePersistence ? dst_->raw : nullptr,
                  .version = quarrogo::versions::ServerVersion(7, 0)});
      ASSERT_TRUE(a) << a.error().Message();
      (source ? src_auditor_ : dst_auditor_) = std::move(*a);
    }
  }

  // Runs both auditors in the run group, as the verifier does, and waits until both allow a
  // commit.
  void StartAuditors() {
    MakeAuditors();
    // The group's context descends from Ctx(), which is how the cancellation in TearDown reaches
    // both Run calls.
    auto made = vcontext::NewErrgroup(Ctx(), Logger().CoreLogger());
    run_group_ = std::move(made.group);
    const vcontext::Context gctx = made.ctx;
    run_group_->Go("srcAuditor.Run", [this, gctx] { return src_auditor_->Run(gctx); });
    run_group_->Go("dstAuditor.Run", [this, gctx] { return dst_auditor_->Run(gctx); });
    // At most 1200 sleeps of 50 ms, so about 60 seconds, ending early once both agree. The check
    // after the loop tells a timeout from success.
    for (int i = 0; i < 1200 && !(src_auditor_->CanCommit() && dst_auditor_->CanCommit()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(src_auditor_->CanCommit() && dst_auditor_->CanCommit());
  }

  // The fixture keeps ownership, so the parts are good only until TearDown. The checker is built
  // on the first call and then reused, even if settings_ changes in between, while .Settings is
  // copied anew each time. RunGroup is null until StartAuditors has run.
  verifier::CommitParts Parts() {
    if (!checker_) {
      checker_ = std::make_unique<verifier::metadatachecks::Checker>(
          settings_, Logger(), Watcher(*src_, quarrogo::clienttype::Source),
          Watcher(*dst_, quarrogo::clienttype::Destination), verifier::namespacefilter::Filter());
    }
    return {.Src = src_auditor_.get(),
            .Dst = dst_auditor_.get(),
            .MetadataChecker = checker_.get(),
            .Settings = settings_,
            .Logger = Logger(),
            .RunGroup = run_group_.get()};
  }

  // CompareDocuments at both clusters' current times.
  std::pair<verifier::result::Builder, base::Error> CompareNow() {
    // Writes made after these notes lie past the final times, so a test that wants a write
    // compared must make it before this call.
    const Timestamp s = Now(*src_), d = Now(*dst_);
    return verifier::CompareDocuments(Ctx(), Parts(), s, d);
  }

  static inline pfortest::Metadata* src_ = nullptr;
  static inline pfortest::Metadata* dst_ = nullptr;
  std::shared_ptr<cfortest::LogLines> lines_ = std::make_shared<cfortest::LogLines>();
  std::shared_ptr<RecordingTelemetry> telemetry_ = std::make_shared<RecordingTelemetry>();
  std::shared_ptr<quarrogo::failpoints::Manager> failpoints_;
  vsettings::Settings settings_;
  std::shared_ptr<quarrogo::qsync::Limiter> limiter_ =
      std::make_shared<quarrogo::qsync::Limiter>(100);
  base::Context base_ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<va::ClusterAuditor> src_auditor_;
  std::unique_ptr<va::ClusterAuditor> dst_auditor_;
  std::unique_ptr<quarrogo::errgroup::Group> run_group_;
  std::unique_ptr<verifier::metadatachecks::Checker> checker_;
  std::thread runner_;
};

}  // namespace commit_fortest
