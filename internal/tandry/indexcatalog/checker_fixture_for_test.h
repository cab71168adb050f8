// Test support for the index checker service and its creation tracker: a source and a destination
// test cluster (one-member replica sets), typed clients over both with each side's commands
// recorded, a UUID map, the index correction catalog on the destination, index-correction entries
// and migrated collections made by hand, and a service built over all of it. Test-only.

#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/manual_clock.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/globalstate/uuid_map_store.h"
#include "internal/tandry/indexcatalog/index_checker_service.h"
#include "internal/tandry/indexcatalog/index_correction.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/test_support_test.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-go/versions/versions.h"
#include "shared/logger/user_data.h"
#include "testcluster/cluster.h"
#include "testcluster/core/value.h"
#include "testcluster/raw_client.h"

namespace tandry::indexcatalog::testing {

namespace tc = testcluster;
using quarro::bson::A;
using quarro::bson::D;
using quarrogo::uuid::UUID;
using util::dbtypes::testing::Json;
using util::dbtypes::testing::LinesWriter;
using util::dbtypes::testing::ToJson;

// The commands one client sends, by name; an optional hook sees each one as it starts.
class CommandLog {
 public:
  // The callback holds this, so the log must stay at one address and must outlive the client's use
  // of the monitor.
  CommandLog() : monitor_(std::make_shared<quarro::event::CommandMonitor>()) {
    monitor_->Started = [this](const base::Context&, const quarro::event::CommandStartedEvent& e) {
      {
        // The lock covers only the append and is released before the hook runs, so a hook may call
        // Named or Clear without blocking on itself.
        base::MutexLock lock(mu_);
        sent_.emplace_back(e.CommandName, ToJson(e.Command));
      }
      if (hook) hook(e.CommandName);
    };
  }
  std::shared_ptr<quarro::event::CommandMonitor> monitor() const { return monitor_; }
  // Returns copies in the order sent, so the caller can keep them while further commands come in.
  // Names must match exactly.
  std::vector<Json> Named(const std::string& name) const {
    base::MutexLock lock(mu_);
    std::vector<Json> out;
    for (const auto& [n, cmd] : sent_) {
      if (n == name) out.push_back(cmd);
    }
    return out;
  }
  void Clear() {
    base::MutexLock lock(mu_);
    sent_.clear();
  }
  // Set before the client sends anything concurrently.
  std::function<void(const std::string& command)> hook;

 private:
  std::shared_ptr<quarro::event::CommandMonitor> monitor_;
  mutable base::Mutex mu_;
  std::vector<std::pair<std::string, Json>> sent_ GUARDED_BY(mu_);
};

// One cluster with the means to reach it: the driver client whose commands go to log, and the port
// for raw commands. log is declared last and so destroyed first; the client has to be disconnected
// before that, as TearDown does.
struct CheckerSide {
  std::unique_ptr<tc::Cluster> cluster;
  std::shared_ptr<quarro::Client> client;
  uint16_t port = 0;
  std::string uri;
  CommandLog log;

  // A raw command; fails the test unless the reply has ok 1 (when want_ok).
  tc::Document Run(const std::string& db, const D& cmd, bool want_ok = true) {
    // Opens a raw connection of its own for each command, so what the tests send this way bypasses
    // the driver's monitor and does not show up in log.
    auto raw = tc::RawClient::Connect(port);
    EXPECT_TRUE(raw.has_value());
    // An EXPECT does not stop the test, so a missing connection gives an empty document here
    // before raw is dereferenced.
    if (!raw) return {};
    auto bytes = quarro::bson::Marshal(cmd);
    EXPECT_TRUE(bytes.has_value());
    auto doc = tc::ParseDocument(*bytes);
    EXPECT_TRUE(doc.has_value());
    auto reply = raw->Command(db, std::move(*doc));
    EXPECT_TRUE(reply.has_value());
    if (!reply) return {};
    if (want_ok) {
      const tc::Value* ok = reply->Get("ok");
      EXPECT_TRUE(ok != nullptr && ok->AsDouble() == 1) << db << " " << cmd.String();
    }
    return std::move(*reply);
  }
  void CreateIndexes(const std::string& db, const std::string& coll, A specs) {
    Run(db, D{{"createIndexes", coll}, {"indexes", std::move(specs)}});
  }
  // failCommand for commands, `times` times (always when absent), with data's further fields.
  void FailCommands(A commands, std::optional<int32_t> times, D extra) {
    // The extra fields follow failCommands in one document: createIndexes with errorCode 2 gives
    // data {failCommands: [createIndexes], errorCode: 2}.
    D data{{"failCommands", std::move(commands)}};
    for (auto& e : extra) data.push_back(std::move(e));
    D cmd{{"configureFailPoint", "failCommand"}};
    // With times the fail point wears off by itself after that many matching commands; without it
    // the failures go on until FailCommandsOff.
    if (times) {
      cmd.push_back({"mode", D{{"times", *times}}});
    } else {
      cmd.push_back({"mode", "alwaysOn"});
    }
    cmd.push_back({"data", std::move(data)});
    Run("admin", cmd);
  }
  void FailCommandsOff() {
    Run("admin", D{{"configureFailPoint", "failCommand"}, {"mode", "off"}});
  }
  // The names of db.coll's indexes, in catalog order.
  std::vector<std::string> IndexNames(const std::string& db, const std::string& coll) {
    // Passes false for want_ok, so asking about a collection that does not exist gives an empty
    // list and not a test failure.
    tc::Document reply = Run(db, D{{"listIndexes", coll}}, false);
    std::vector<std::string> out;
    const tc::Value* c = reply.Get("cursor");
    if (c == nullptr || c->doc.Get("firstBatch") == nullptr) return out;
    for (const auto& item : c->doc.Get("firstBatch")->Items()) {
      out.push_back(item->doc.Get("name")->str);
    }
    return out;
  }
  std::optional<UUID> UUIDOf(const std::string& db, const std::string& coll) {
    tc::Document reply = Run(db, D{{"listCollections", int32_t{1}}, {"filter", D{{"name", coll}}}});
    const tc::Value* batch =
        reply.Get("cursor") ? reply.Get("cursor")->doc.Get("firstBatch") : nullptr;
    // The filter is an exact name, so one match is expected; none, as after a drop, gives nullopt.
    if (batch == nullptr || batch->Items().size() != 1) return std::nullopt;
    const tc::Value* uuid = batch->Items()[0]->doc.Get("info")->doc.Get("uuid");
    UUID::Bytes b{};
    // The UUID comes as raw binary bytes and not as text, so they are copied one to one.
    std::copy(uuid->str.begin(), uuid->str.end(), b.begin());
    return UUID(b);
  }
};

// Gives each test its own pair of clusters and everything the service needs. The usual order is
// Migrated, index creation on the source, ToCheck, then Service(Params()) and one or more calls of
// Pass.
class CheckerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    shared::logger::SetCanLogUserDataForTest(true);
    // Both sides have to be up first: the typed clients below are built from their driver clients
    // and URIs.
    StartSide(src_);
    StartSide(dst_);
    auto v = quarrogo::versions::ParseAnyServerVersion("8.0.0");
    ASSERT_TRUE(v.has_value());
    namespace dbt = util::dbtypes;
    srcClient_ = dbt::NewSourceClient({src_.client,
                                       dbt::testing::SyncOptions(src_.uri, "majority"),
                                       *v,
                                       dbt::CreatePerClientVersionFlags(*v),
                                       {}});
    dstClient_ = dbt::NewDestinationClient({dst_.client,
                                            dbt::testing::SyncOptions(dst_.uri, "majority"),
                                            *v,
                                            dbt::CreatePerClientVersionFlags(*v),
                                            {}});
    map_ = std::make_shared<globalstate::GlobalUUIDMap>(settings_);
    // The catalog lives on the destination, and its collection is made here, before ToCheck writes
    // entries.
    catalog_ = IndexCorrection{.Client = dstClient_, .RetrySettings = settings_};
    ASSERT_FALSE(catalog_.CreateIndexCorrectionCollection(ctx_, *dstClient_));
  }
  void TearDown() override {
    for (CheckerSide* s : {&src_, &dst_}) {
      // client is still null when StartSide stopped early on a failed check.
      if (s->client) (void)s->client->Disconnect(base::Context());
    }
  }

  // db.coll on both sides (each with a document, so indexes are built over data), in the UUID map
  // cached and persisted as a migrated collection. Returns the source UUID.
  UUID Migrated(const std::string& db, const std::string& coll,
                globalstate::NewUUIDEntryOpts opts = {}) {
    // The insert creates the collection as a side effect, and each cluster assigns its own UUID,
    // which is why the entry below carries two.
    for (CheckerSide* s : {&src_, &dst_}) {
      s->Run(db, D{{"insert", coll}, {"documents", A{D{{"x", int32_t{1}}}}}});
    }
    std::optional<UUID> src = src_.UUIDOf(db, coll);
    std::optional<UUID> dst = dst_.UUIDOf(db, coll);
    EXPECT_TRUE(src && dst);
    // Leaves before the optionals are dereferenced; the failed EXPECT above has already marked the
    // test.
    if (!src || !dst) return {};
    auto entry = globalstate::NewUUIDEntryWithOpts(db, coll, coll, *src, *dst, opts);
    globalstate::QuarroUUIDMapStore store(dst_.client);
    EXPECT_FALSE(map_->InsertPersistedEntry(ctx_, store, *entry).second);
    EXPECT_TRUE(map_->InsertCachedEntry(ctx_, entry));
    return *src;
  }
  // An entry to check for index name of src_uuid's collection (counter should 1, last 0).
  void ToCheck(const std::string& db, const UUID& src_uuid, const std::string& name,
               int64_t should = 1) {
    // An entry is open while its two counters differ, so 1 against 0 makes the next pass look at
    // the index, and 1 against 1 would be done.
    ASSERT_FALSE(
        catalog_.SetIndexCorrectionEntry(ctx_, IndexCorrectionEntry{.ID = Key(db, src_uuid, name),
                                                                    .ShouldCorrectCounter = should,
                                                                    .LastCorrectedCounter = 0}));
  }
  static IndexCorrectionKey Key(const std::string& db, const UUID& src_uuid,
                                const std::string& name) {
    return IndexCorrectionKey{.SrcDBName = db, .CollUUID = src_uuid, .IndexName = name};
  }
  IndexCorrectionEntry Entry(const std::string& db, const UUID& src_uuid, const std::string& name) {
    auto [entry, err] = catalog_.GetIndexCorrectionEntry(ctx_, Key(db, src_uuid, name));
    EXPECT_FALSE(err) << (err ? err.Message() : "");
    EXPECT_TRUE(entry.has_value()) << name;
    return entry.value_or(IndexCorrectionEntry{});
  }
  bool StillToCheck(const std::string& db, const UUID& src_uuid, const std::string& name) {
    const IndexCorrectionEntry e = Entry(db, src_uuid, name);
    return e.ShouldCorrectCounter != e.LastCorrectedCounter;
  }

  // A working baseline that tests copy and change. The batch size of 2 lets five indexes show two
  // full batches and a short one. The service gets a pointer to building_, so it must not outlive
  // the fixture.
  IndexCheckerServiceParameters Params() {
    return IndexCheckerServiceParameters{.RetrySettings = settings_,
                                         .SrcClient = srcClient_,
                                         .DstClient = dstClient_,
                                         .UuidMap = map_,
                                         .IndexCorrection = catalog_,
                                         .IsDuringCommit = false,
                                         .BuildingIndexes = &building_,
                                         .CreateBatchSize = 2,
                                         .CollSizes = nullptr,
                                         .CreateIndexesDegreeOfParallelism = 4,
                                         .CreationTrackerOpt = nullptr};
  }
  std::unique_ptr<IndexCheckerService> Service(IndexCheckerServiceParameters p) {
    return NewIndexCheckerService(ctx_, std::move(p));
  }
  // One pass that must succeed; whether it left nothing to check.
  bool Pass(IndexCheckerService& svc, const tdcontext::C* ctx = nullptr) {
    // A null ctx means the fixture's own context; tests that need a manual clock pass theirs.
    auto [nothing_left, err] = svc.CheckIndexesForCollections(ctx ? *ctx : ctx_);
    EXPECT_FALSE(err) << (err ? err.Message() : "");
    return nothing_left;
  }

  std::vector<Json> Lines(const std::string& message) { return writer_->WithMessage(message); }

  // Limits of 5 seconds keep a command that goes on failing from holding up a test.
  static retry::Settings QuickSettings() {
    retry::Settings s;
    s.RetryDurationLimit = std::chrono::seconds(5);
    s.LongRetryDurationLimit = std::chrono::seconds(5);
    s.useQuickRetryingForTest = true;
    return s;
  }

  // A context on a manual clock, sharing the fixture's logger.
  tdcontext::C ManualCtx(base::ManualClock& clock) {
    // The context shares the clock with the caller, so a later Advance moves its time, and the
    // clock must outlive it. The shared logger keeps its lines visible to Lines and
    // LoggedSomewhere.
    return tdcontext::New(base::WithClock(base::Context(), clock), {}, logger_,
                          std::make_shared<const tdcontext::HiddenFlagValues>());
  }

  retry::Settings settings_ = QuickSettings();
  CheckerSide src_;
  CheckerSide dst_;
  std::shared_ptr<const util::dbtypes::SourceClient> srcClient_;
  std::shared_ptr<const util::dbtypes::DestinationClient> dstClient_;
  std::shared_ptr<globalstate::GlobalUUIDMap> map_;
  IndexCorrection catalog_;
  std::atomic<bool> building_{false};
  // Members are initialized in the order declared: writer_ before logger_, which takes it, and
  // logger_ before ctx_. Changing the order would hand an unset member to the next.
  std::shared_ptr<LinesWriter> writer_ = std::make_shared<LinesWriter>();
  shared::logger::Logger logger_ = shared::logger::NewLogger(writer_, eventlog::TraceLevel);
  tdcontext::C ctx_ = tdcontext::New(base::Context(), {}, logger_,
                                     std::make_shared<const tdcontext::HiddenFlagValues>());

 private:
  // Fills side in place and returns void, as ASSERT_TRUE needs; a failed check ends this function,
  // not its caller.
  static void StartSide(CheckerSide& side) {
    tc::ClusterOptions o;
    o.repl_set = "rs";
    // A one-member set lets "majority" be reached with a single server.
    o.members.resize(1);
    o.server.version = "8.0.0";
    auto c = tc::Cluster::Start(std::move(o));
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    side.cluster = std::move(*c);
    side.uri = "quarrodb://" + side.cluster->MemberAddresses()[0] + "/?replicaSet=rs";
    auto co = quarro::options::Client();
    co->ApplyURI(side.uri);
    // Set before Connect, so log sees the client's commands from the first one on.
    co->SetMonitor(side.log.monitor());
    auto client = quarro::Client::Connect({co});
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    side.client = std::move(*client);
    side.port = side.cluster->member_port(0);
  }
};

}  // namespace tandry::indexcatalog::testing
