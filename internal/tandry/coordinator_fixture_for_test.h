// Test support for the coordinator's cluster work: two in-process test clusters (each a one-member
// replica set, with a router in front when asked), a coordinator over them whose clients come from
// the real client creation, an operation context whose log lines a test reads, raw commands sent
// past the client library, and a sync persisted on the destination side. Only the tests include
// it.

#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/hiddenflags/hiddenflags.h"
#include "internal/tandry/redact_conn_string.h"
#include "internal/tandry/resumedata/resume_data.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/util/dbtypes/test_support_test.h"
#include "internal/webserver/api/web_api_error.h"
#include "quarro-driver/bson/marshal.h"
#include "testcluster/cluster.h"
#include "testcluster/core/value.h"
#include "testcluster/raw_client.h"

namespace tandry::coordinator_fixture {

namespace tc = testcluster;
using util::dbtypes::testing::Json;
using util::dbtypes::testing::LinesWriter;

struct Side {
  std::unique_ptr<tc::Cluster> cluster;
  std::string uri;
  uint16_t raw_port = 0;
};

inline retry::Settings QuickRetries() {
  retry::Settings s;
  s.RetryDurationLimit = s.LongRetryDurationLimit = std::chrono::seconds(3);
  s.useQuickRetryingForTest = true;
  return s;
}

class CoordinatorTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (td_) {
      td_->DisconnectSrcClients(ctx_);
      td_->DisconnectDstClients(ctx_);
    }
    td_.reset();
    WaitForTasks();
  }

  static void StartSide(Side& s, bool router, tc::ServerOptions server = {}) {
    tc::ClusterOptions o;
    o.server = std::move(server);
    o.repl_set = "rs";
    o.members.resize(1);
    o.routers = router ? 1 : 0;
    auto c = tc::Cluster::Start(std::move(o));
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    s.cluster = std::move(*c);
    const std::string host =
        router ? s.cluster->RouterAddresses()[0] : s.cluster->MemberAddresses()[0];
    s.uri = "quarrodb://" + host + "/" + (router ? "" : "?replicaSet=rs");
    s.raw_port = router ? s.cluster->router_port(0) : s.cluster->member_port(0);
  }

  void StartClusters(bool src_router = false, bool dst_router = false,
                     tc::ServerOptions dst_server = {}) {
    ASSERT_NO_FATAL_FAILURE(StartSide(src_, src_router));
    ASSERT_NO_FATAL_FAILURE(StartSide(dst_, dst_router, std::move(dst_server)));
  }

  // A coordinator with --cluster0 the source and --cluster1 the destination, no clients yet.
  void MakeTandry(const std::string& cluster0, const std::string& cluster1) {
    tdoptions::Options o;
    o.Cluster0 = cluster0;
    o.Cluster1 = cluster1;
    o.Verbosity = "DEBUG";
    o.LogPath = (std::filesystem::temp_directory_path() / "tandry_coordinator_test").string();
    o.DisableTelemetry = true;
    auto [td, ctx, err] = NewTandry(ctx_, o);
    ASSERT_FALSE(err) << err.Message();
    td_ = std::move(td);
    td_->SetRetrySettings(QuickRetries());
  }

  // Both clusters started, the coordinator made and its clients created.
  void Connect(bool src_router = false, bool dst_router = false) {
    ASSERT_NO_FATAL_FAILURE(StartClusters(src_router, dst_router));
    ASSERT_NO_FATAL_FAILURE(MakeTandry(src_.uri, dst_.uri));
    LabeledError err = td_->createClientsAndConnectToClusters(ctx_, QuickRetries(), src_.uri,
                                                              dst_.uri, "coordinator");
    ASSERT_FALSE(err) << err.Message();
  }

  // Both clusters started and the coordinator made over library clients whose commands are
  // recorded (SetSrcClient and SetDstClient: one client per side for all three flavours).
  void ConnectRecorded(bool src_router = false, bool dst_router = false,
                       tc::ServerOptions dst_server = {},
                       quarrogo::versions::ServerVersion version = {8, 0}) {
    ASSERT_NO_FATAL_FAILURE(StartClusters(src_router, dst_router, std::move(dst_server)));
    ASSERT_NO_FATAL_FAILURE(MakeTandry(src_.uri, dst_.uri));
    auto fields = [&](const Side& s) {
      auto co = util::dbtypes::testing::SyncOptions(s.uri, "majority");
      co->SetMonitor(recorder_.monitor());
      auto client = quarro::Client::Connect({co});
      EXPECT_TRUE(client.has_value()) << client.error().Message();
      return util::dbtypes::ClientFields{client ? *client : nullptr,
                                         co,
                                         version,
                                         util::dbtypes::CreatePerClientVersionFlags(version),
                                         {}};
    };
    td_->SetSrcClient(util::dbtypes::NewSourceClient(fields(src_)));
    td_->SetDstClient(util::dbtypes::NewDestinationClient(fields(dst_)));
  }

  // The commands named name sent by the recorded clients, as JSON.
  std::vector<Json> Sent(const std::string& name) const {
    std::vector<Json> out;
    for (const quarro::testing::Sent& s : recorder_.Named(name)) {
      out.push_back(util::dbtypes::testing::ToJson(s.command));
    }
    return out;
  }

  // Creates the sync's user "tandry" on the side, with the roles that may write through a user
  // write block and hold the write-blocking actions, and logs the side's uri in as that user.
  // Raw commands (Run) still go without a user.
  static void AddSyncUser(Side& s) {
    Run(s, "admin",
        quarro::bson::D{
            {"createUser", "tandry"},
            {"pwd", "pw"},
            {"roles",
             quarro::bson::A{quarro::bson::D{{"role", "restore"}, {"db", "admin"}},
                             quarro::bson::D{{"role", "clusterManager"}, {"db", "admin"}},
                             quarro::bson::D{{"role", "clusterMonitor"}, {"db", "admin"}},
                             quarro::bson::D{{"role", "dbAdminAnyDatabase"}, {"db", "admin"}}}}});
    s.uri.insert(std::string("quarrodb://").size(), "tandry:pw@");
  }

  // The reply of cmd on db, sent straight to the side's first server.
  static tc::Document Run(const Side& s, const std::string& db, const quarro::bson::D& cmd,
                          bool expect_ok = true) {
    auto raw = tc::RawClient::Connect(s.raw_port);
    EXPECT_TRUE(raw.has_value());
    if (!raw) return {};
    auto doc = tc::ParseDocument(*quarro::bson::Marshal(cmd));
    auto reply = raw->Command(db, std::move(*doc));
    EXPECT_TRUE(reply.has_value());
    if (!reply) return {};
    const tc::Value* ok = reply->Get("ok");
    if (expect_ok) {
      EXPECT_TRUE(ok != nullptr && ok->AsDouble() == 1) << db << " " << cmd.String();
    }
    return std::move(*reply);
  }

  static quarrogo::uuid::UUID UUIDOf(const Side& s, const std::string& db,
                                     const std::string& coll) {
    tc::Document reply = Run(s, db,
                             quarro::bson::D{{"listCollections", int32_t{1}},
                                             {"filter", quarro::bson::D{{"name", coll}}}});
    auto items = reply.Get("cursor")->doc.Get("firstBatch")->Items();
    EXPECT_EQ(1u, items.size()) << db << "." << coll;
    if (items.empty()) return {};
    const tc::Value* uuid = items[0]->doc.Get("info")->doc.Get("uuid");
    quarrogo::uuid::UUID::Bytes b{};
    std::copy(uuid->str.begin(), uuid->str.end(), b.begin());
    return quarrogo::uuid::UUID(b);
  }

  // The collection names of db on the side.
  static std::vector<std::string> Names(const Side& s, const std::string& db) {
    tc::Document reply = Run(s, db, quarro::bson::D{{"listCollections", int32_t{1}}});
    std::vector<std::string> out;
    for (const tc::Value* c : reply.Get("cursor")->doc.Get("firstBatch")->Items()) {
      out.push_back(c->doc.Get("name")->str);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  Side src_;
  Side dst_;
  std::shared_ptr<LinesWriter> lines_ = std::make_shared<LinesWriter>();
  std::shared_ptr<hiddenflags::HiddenFlagValues> hidden_ =
      std::make_shared<hiddenflags::HiddenFlagValues>();
  tdcontext::C ctx_ = tdcontext::New(
      base::Context(), {}, shared::logger::NewLogger(lines_, eventlog::TraceLevel), hidden_);
  quarro::testing::Recorder recorder_;
  std::unique_ptr<Tandry> td_;
};

// The name the REST layer answers err with ("" when err has no API kind).
inline std::string KindName(const LabeledError& err) {
  const webserver::api::WebAPIError* kind = base::As<webserver::api::WebAPIError>(err.ToError());
  return kind == nullptr ? "" : webserver::api::WebAPIErrorName(*kind);
}

// A coordinator test whose sync lives on the destination: the documents a coordinator of one
// instance wrote, fresh coordinators over the same clusters, and user writes probed for a block.
class PersistedSyncTest : public CoordinatorTest {
 protected:
  void TearDown() override {
    if (td_) td_->CancelAllRoutines(ctx_, errExitingReplicationNormally());
    WaitForTasks();
    CoordinatorTest::TearDown();
  }

  // A fresh coordinator over both sides (cluster0 = src_, cluster1 = dst_ unless swapped), with
  // no clients; the previous one is disconnected first.
  void Fresh(const std::string& id = "", bool swapped = false) {
    if (td_) {
      td_->CancelAllRoutines(ctx_, errExitingReplicationNormally());
      WaitForTasks();
      td_->DisconnectSrcClients(ctx_);
      td_->DisconnectDstClients(ctx_);
    }
    ASSERT_NO_FATAL_FAILURE(
        MakeTandry(swapped ? dst_.uri : src_.uri, swapped ? src_.uri : dst_.uri));
    td_->Options.ID = id;
    td_->Options.IsMultipleReplicatorConfiguration = !id.empty();
  }

  static void DropMetadata(const Side& s) {
    for (const char* db : {"__qdb_internal_tandry", "__qdb_internal_tandry_verifier_src",
                           "__qdb_internal_tandry_verifier_dst"}) {
      Run(s, db, quarro::bson::D{{"dropDatabase", int32_t{1}}});
    }
  }

  static void InsertRaw(const Side& s, const std::string& db, const std::string& coll,
                        const quarro::bson::D& doc) {
    Run(s, db, quarro::bson::D{{"insert", coll}, {"documents", quarro::bson::A{doc}}});
  }

  // Replication that enters change event application at once and stays there until its
  // generation is cancelled; each generation adds one to *generations, which outlives it.
  void HoldReplicationInChangeEventApplication(std::atomic<int>* generations) {
    td_->PhaseWorkForTest.InitializeHotDocumentStates = [](const tdcontext::C&) {
      return LabeledError();
    };
    td_->PhaseWorkForTest.RunChangeEventApplication =
        [generations](const tdcontext::C& c) -> LabeledError {
      ++*generations;
      c.Wait();
      return shared::labelederror::NewFromError(c.Err());
    };
  }

  // The sync's documents on the destination side as a coordinator of one instance wrote them;
  // ends with a fresh coordinator without clients.
  void PersistSync(const std::string& state, const resumedata::phase::Phase& p,
                   globalstate::Options opts = {}) {
    DropMetadata(src_);
    DropMetadata(dst_);
    Fresh();
    ASSERT_FALSE(td_->createClientsAndConnectToClusters(ctx_, QuickRetries(), src_.uri, dst_.uri,
                                                        "coordinator"));
    if (opts.Coordinator.empty()) opts.Coordinator = "coordinator";
    if (opts.WriteBlockingMode.empty()) opts.WriteBlockingMode = "none";
    if (opts.VerificationMode.empty()) opts.VerificationMode = "disabled";
    opts.Cluster0Hosts = RedactConnString(src_.uri);
    opts.Cluster1Hosts = RedactConnString(dst_.uri);
    globalstate::GlobalState gs = globalstate::New(opts);
    ASSERT_FALSE(gs.Persist(ctx_, td_->GetDstClient(), td_->Retryer(), false));
    resumedata::ResumeData rd = resumedata::NewResumeData("coordinator", 4);
    rd.CurrentState = state;
    rd.SyncPhase = p;
    ASSERT_FALSE(rd.Persist(ctx_, td_->GetDstClient(), td_->Retryer(), false));
    Fresh();
  }

  // Whether a plain user insert on the side is refused as blocked (code 371).
  static bool WritesBlocked(const Side& s) {
    tc::Document reply = Run(
        s, "app",
        quarro::bson::D{{"insert", "c"}, {"documents", quarro::bson::A{quarro::bson::D{{"x", 1}}}}},
        false);
    const tc::Value* code = reply.Get("code");
    if (code != nullptr) return code->AsDouble() == 371;
    const tc::Value* errs = reply.Get("writeErrors");
    return errs != nullptr && !errs->Items().empty() &&
           errs->Items()[0]->doc.Get("code")->AsDouble() == 371;
  }
};

// A holder with resume data for `id` in `phase` and the given global state.
inline std::shared_ptr<syncedmetadata::SyncedMetadata> Holder(
    const std::string& id, const resumedata::phase::Phase& phase,
    std::shared_ptr<globalstate::GlobalState> gs) {
  auto rd = std::make_shared<resumedata::ResumeData>();
  rd->TandryID = id;
  rd->SyncPhase = phase;
  auto smd = std::make_shared<syncedmetadata::SyncedMetadata>();
  smd->ReplaceResumedata(rd);
  smd->ReplaceGlobalState(std::move(gs));
  return smd;
}

}  // namespace tandry::coordinator_fixture
