// The start operation and the election against two in-process test clusters: the refusals a
// start request meets before the instance becomes RUNNING (each leaving the instance idle and
// without clients), the write-blocking modes a successful start leaves on both clusters, and the
// election between instances of one sync over one destination.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/routinestate/routinestate.h"
#include "internal/tandry/coordinator_errors.h"
#include "internal/tandry/coordinator_fixture_for_test.h"
#include "internal/tandry/fake_verifier_for_test.h"
#include "internal/tandry/start_checks.h"
#include "internal/tandry/verifier.h"
#include "internal/tandry/writeblocking/writeblocking.h"
#include "quarro-go/quarroext/redact.h"
#include "shared/labelederror/label.h"

// Cases name only the fields they set; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tandry {
namespace start_test {

using coordinator_fixture::Side;
namespace api = webserver::api;
namespace bson = quarro::bson;
namespace tc = testcluster;

constexpr std::string_view kMetadataDB = "__qdb_internal_tandry";

// The REST name of err's first named kind, or "" for a plain (fatal) error.
std::string KindName(const LabeledError& err) {
  const api::WebAPIError* kind = base::As<api::WebAPIError>(err.ToError());
  return kind == nullptr ? "" : api::WebAPIErrorName(*kind);
}

api::StartRequest Request() {
  api::StartRequest r;
  r.Source = "cluster0";
  r.Destination = "cluster1";
  return r;
}

std::vector<api::NamespaceFilterEntry> Database(
    const std::string& db, std::optional<std::vector<std::string>> colls = {}) {
  api::NamespaceFilterEntry e;
  e.Database = db;
  e.Collections = std::move(colls);
  return {e};
}

api::ShardingRequest ShardingOn(const std::string& db, const std::string& coll) {
  api::ShardingEntry e;
  e.Database = db;
  e.Collection = coll;
  bson::M key;
  key["_id"] = bson::Value(int32_t{1});
  e.ShardCollection.Key.push_back(key);
  api::ShardingRequest s;
  s.ShardingEntries = std::vector<api::ShardingEntry>{e};
  return s;
}

class StartFixture : public coordinator_fixture::CoordinatorTest {
 protected:
  void TearDown() override {
    for (std::unique_ptr<Tandry>* t : {&td_, &other_}) {
      if (*t) (*t)->CancelAllRoutines(ctx_, errExitingReplicationNormally());
    }
    if (other_) {
      other_->DisconnectSrcClients(ctx_);
      other_->DisconnectDstClients(ctx_);
    }
    WaitForTasks();
    other_.reset();
    CoordinatorTest::TearDown();
  }

  // Both sides started, each with the sync's user: it may write through a user write block and
  // holds the write-blocking actions on the cluster resource. Raw commands of the tests run
  // without a user, so they see the block.
  void StartBoth(bool src_router = false, bool dst_router = false) {
    ASSERT_NO_FATAL_FAILURE(StartSide(src_, src_router));
    ASSERT_NO_FATAL_FAILURE(StartSide(dst_, dst_router));
    AddSyncUser(src_);
    AddSyncUser(dst_);
  }

  // A coordinator over the two sides with --id id (none when empty), initialized and idle.
  std::unique_ptr<Tandry> NewInstance(const std::string& id) {
    tdoptions::Options o;
    o.Cluster0 = src_.uri;
    o.Cluster1 = dst_.uri;
    o.ID = id;
    o.IsMultipleReplicatorConfiguration = !id.empty();
    o.Verbosity = "DEBUG";
    o.LogPath = (std::filesystem::temp_directory_path() / "tandry_start_test").string();
    o.DisableTelemetry = true;
    auto [td, ctx, err] = NewTandry(ctx_, o);
    EXPECT_FALSE(err) << err.Message();
    if (!td) return nullptr;
    td->SetRetrySettings(coordinator_fixture::QuickRetries());
    td->SetInitializedForTest(true);
    // These tests end where replication begins; the phase walk has tests of its own.
    td->ReplicateForTest = [](const tdcontext::C& c) -> LabeledError {
      c.Wait();
      return shared::labelederror::NewFromError(c.Err());
    };
    return std::move(td);
  }

  // Shards besides the router's own "shard0" in the side's config.shards.
  static void AddShards(const Side& s, const std::vector<std::string>& names) {
    Run(s, "admin", bson::D{{"listShards", int32_t{1}}});
    bson::A docs;
    for (const std::string& n : names) docs.push_back(bson::D{{"_id", n}, {"host", n + "/h:1"}});
    Run(s, "config", bson::D{{"insert", "shards"}, {"documents", docs}});
  }

  // The side's answer to one user insert: 0 or the error code.
  static int InsertCode(const Side& s) {
    tc::Document r = Run(
        s, "app", bson::D{{"insert", "probe"}, {"documents", bson::A{bson::D{{"x", int32_t{1}}}}}},
        /*expect_ok=*/false);
    const tc::Value* code = r.Get("code");
    if (code != nullptr) return static_cast<int>(code->AsDouble());
    const tc::Value* errors = r.Get("writeErrors");
    if (errors != nullptr && !errors->Items().empty()) {
      return static_cast<int>(errors->Items()[0]->doc.Get("code")->AsDouble());
    }
    return 0;
  }

  // Documents of db.coll on the side as JSON, by a raw find.
  static std::vector<coordinator_fixture::Json> Docs(const Side& s, std::string_view db,
                                                     const std::string& coll) {
    tc::Document reply = Run(s, std::string(db), bson::D{{"find", coll}});
    std::vector<coordinator_fixture::Json> out;
    for (const tc::Value* d : reply.Get("cursor")->doc.Get("firstBatch")->Items()) {
      out.push_back(util::dbtypes::testing::ToJson(tc::EncodeDocument(d->doc)));
    }
    return out;
  }

  std::unique_ptr<Tandry> other_;
};

// --- Start -------------------------------------------------------------------------------------

class Start : public StartFixture {};

TEST_F(Start, RefusalsBeforeRunningLeaveTheInstanceIdleAndDisconnected) {
  struct Case {
    std::string name;
    bool src_router = false, dst_router = false;
    std::vector<std::string> src_extra_shards, dst_extra_shards;
    std::string id;
    bool initialized = true;
    std::function<void(const Side& src, const Side& dst)> setup;
    std::function<void(api::StartRequest&)> request;
    std::string kind;     // "" for a plain error
    std::string message;  // a prefix of the message
  };
  const std::vector<Case> cases = {
      {.name = "before initialization",
       .initialized = false,
       .kind = "StartWhileInitializing",
       .message = "Tandry is still initializing and is not ready to start."},
      {.name = "an unknown cluster identifier",
       .request = [](api::StartRequest& r) { r.Source = "cluster7"; },
       .kind = "InvalidInput",
       .message = "the identifier 'cluster7' must be one of cluster0 or cluster1"},
      {.name = "a connection string with a password as the identifier",
       .request = [](api::StartRequest& r) { r.Source = "quarrodb://eve:PASSWORD@127.0.0.1:1/"; },
       .kind = "InvalidInput",
       .message = "the identifier 'quarrodb://127.0.0.1:1/' must be one of cluster0 or cluster1"},
      {.name = "reversible between 2 and 3 shards, before the sharding option",
       .src_router = true,
       .dst_router = true,
       .src_extra_shards = {"s1"},
       .dst_extra_shards = {"s1", "s2"},
       .request =
           [](api::StartRequest& r) {
             r.Reversible = true;
             r.Sharding = ShardingOn("app", "c");
           },
       .kind = "InvalidRsToScOptions",
       .message = "Reversible can only be enabled if the source and destination clusters have the "
                  "same number of shards"},
      {.name = "sharded to replica set",
       .src_router = true,
       .kind = "UnsupportedClusterTopologies",
       .message = "Sharded Cluster to Replica Set migration is not supported"},
      {.name = "replica set to sharded without sharding",
       .dst_router = true,
       .kind = "InvalidRsToScOptions",
       .message = "Must provide `sharding` option for Replica Set to Sharded Cluster migration"},
      {.name = "sharding between replica sets",
       .request = [](api::StartRequest& r) { r.Sharding = ShardingOn("app", "c"); },
       .kind = "InvalidRsToScOptions",
       .message = "`sharding` option can only be provided for Replica Set to Sharded Cluster "
                  "migration"},
      {.name = "one user view on the destination",
       .setup =
           [](const Side&, const Side& dst) {
             Run(dst, "app", bson::D{{"create", "v"}, {"viewOn", "c"}, {"pipeline", bson::A{}}});
           },
       .kind = "NonEmptyDestinationCluster",
       .message = "found existing data on the destination cluster; the destination cluster must "
                  "be empty; please drop existing data on the destination and start the "
                  "migration again"},
      {.name = "twelve conflicts",
       .setup =
           [](const Side&, const Side& dst) {
             for (int i = 0; i < 12; ++i) {
               Run(dst, "app", bson::D{{"create", fmt::format("c{:02}", i)}});
             }
           },
       .request =
           [](api::StartRequest& r) {
             r.PreExistingDestinationData = true;
             r.IncludeNamespaces = Database("app");
           },
       .kind = "NamespaceConflict",
       .message = "found namespace conflict(s) with existing data on the destination cluster; "
                  "please refactor your namespace filter to exclude existing collections or drop "
                  "existing data on the destination and start the migration again; conflicting "
                  "namespaces on destination (12): app.c"},
      {.name = "--id with a replica-set source",
       .id = "shard0",
       .kind = "",
       .message = "No shards were found on the source clusters. The --id flag cannot be used if "
                  "the source cluster is a replica set.Please refer to the documentation at "},
      {.name = "--id that names no source shard",
       .src_router = true,
       .dst_router = true,
       .id = "nope",
       .kind = "",
       .message = "No shard found with the specified Tandry id 'nope' on the source cluster.Please "
                  "refer to the documentation at "},
      // An operator's typo in a pattern is refused by the source; it is bad input, not a fault.
      {.name = "a database pattern the source cannot compile",
       .setup =
           [](const Side& src, const Side&) {
             Run(src, "app", bson::D{{"create", "c"}});
           },
       .request =
           [](api::StartRequest& r) {
             api::NamespaceFilterEntry e;
             e.DatabaseRegex = api::RegexSpec{.Pattern = "app(", .Options = std::nullopt};
             r.IncludeNamespaces = std::vector{e};
           },
       .kind = "InvalidInput",
       .message = "the source cluster refused a pattern of the namespace filter: (Location51111)"},
      {.name = "an excluded collection pattern with an unknown option letter",
       .setup =
           [](const Side& src, const Side&) {
             Run(src, "app", bson::D{{"create", "c"}});
           },
       .request =
           [](api::StartRequest& r) {
             api::NamespaceFilterEntry e;
             e.Database = "app";
             e.CollectionsRegex = api::RegexSpec{.Pattern = "^c", .Options = "q"};
             r.ExcludeNamespaces = std::vector{e};
           },
       .kind = "InvalidInput",
       .message = "the source cluster refused a pattern of the namespace filter: (Location51108)"},
      {.name = "a sharding entry for an excluded collection",
       .dst_router = true,
       .setup =
           [](const Side& src, const Side&) {
             Run(src, "app", bson::D{{"create", "c"}});
           },
       .request =
           [](api::StartRequest& r) {
             r.Sharding = ShardingOn("app", "c");
             r.ExcludeNamespaces = Database("app", std::vector<std::string>{"c"});
           },
       .kind = "InvalidRsToScOptions",
       .message =
           "{\"ignoreUnusedShardingEntries\": false} was specified but we found unused "
           "entries: [app.c]. Please fix \"sharding\" or \"includeNamespaces\" in /start and "
           "re-run /start."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(StartBoth(c.src_router, c.dst_router));
    if (!c.src_extra_shards.empty()) AddShards(src_, c.src_extra_shards);
    if (!c.dst_extra_shards.empty()) AddShards(dst_, c.dst_extra_shards);
    if (c.setup) c.setup(src_, dst_);
    td_ = NewInstance(c.id);
    ASSERT_TRUE(td_);
    td_->SetInitializedForTest(c.initialized);
    api::StartRequest request = Request();
    if (c.request) c.request(request);

    for (int attempt = 0; attempt < 2; ++attempt) {
      LabeledError err = td_->Start(ctx_, request);
      ASSERT_TRUE(err);
      EXPECT_EQ(c.kind, KindName(err)) << err.Message();
      EXPECT_TRUE(err.Message().starts_with(c.message)) << err.Message();
      if (c.kind == "NamespaceConflict") {
        EXPECT_TRUE(err.Message().ends_with("..."));
        const std::string list = err.Message().substr(err.Message().find("(12): ") + 6);
        EXPECT_EQ(9, std::count(list.begin(), list.end(), ','));
      }
      // Idle, with nothing connected and nothing elected.
      EXPECT_EQ(nullptr, td_->GetSrcClient());
      EXPECT_EQ(nullptr, td_->GetDstClient());
      EXPECT_EQ(nullptr, td_->GetExtraLongTimeoutDstClient());
      EXPECT_EQ("uninitialized", td_->getCurrentPhaseFromMetadata());
    }
    std::vector<std::string> metadata = Names(dst_, std::string(kMetadataDB));
    EXPECT_EQ(metadata.end(), std::find(metadata.begin(), metadata.end(), "globalState"));
    td_->DisconnectSrcClients(ctx_);
    td_.reset();
    src_ = Side();
    dst_ = Side();
  }
}

// "Start handler called." shows the request as decoded, with no secret in it: a connection string
// given where a cluster identifier belongs (its password written as it is or URL-encoded, or a
// secret option), one in a nested value, and an unknown key named like a secret. The refusal
// that follows shows none either.
TEST_F(Start, TheLoggedRequestShowsNoSecret) {
  ASSERT_NO_FATAL_FAILURE(MakeTandry("quarrodb://127.0.0.1:1/", "quarrodb://127.0.0.1:2/"));
  td_->SetInitializedForTest(true);
  struct Case {
    std::string name;
    std::function<void(api::StartRequest&)> request;
  };
  const std::vector<Case> cases = {
      {"a password",
       [](api::StartRequest& r) { r.Source = "quarrodb://eve:Secret1@127.0.0.1:1/"; }},
      {"a URL-encoded password",
       [](api::StartRequest& r) { r.Destination = "quarrodb://eve:Secret1%2F%40@127.0.0.1:2/"; }},
      {"a secret option",
       [](api::StartRequest& r) {
         r.Source = "quarrodb+srv://c.example.net/?tlsCertificateKeyFilePassword=Secret1";
       }},
      {"nested in the namespace filter",
       [](api::StartRequest& r) {
         r.Source = "cluster7";
         r.IncludeNamespaces = Database("quarrodb://u:Secret1@h/", std::vector<std::string>{"c"});
       }},
      {"an unknown key named like a secret",
       [](api::StartRequest& r) {
         r.Source = "cluster7";
         r.ExtraArgs["dbPassword"] = bson::Value(std::string("Secret1"));
       }},
      {"unknown keys judged by what their names hold",
       [](api::StartRequest& r) {
         r.Source = "cluster7";
         for (const char* key : {"db_pass", "pass", "pw", "passcode", "accessKey", "sasl_pass",
                                 "auth", "session_key"}) {
           r.ExtraArgs[key] = bson::Value(std::string("Secret1"));
         }
       }},
      {"a blank in the password",
       [](api::StartRequest& r) { r.Source = "quarrodb://eve:pre Secret1@127.0.0.1:1/"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api::StartRequest request = Request();
    c.request(request);
    LabeledError err = td_->Start(ctx_, request);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().find("Secret1"), std::string::npos) << err.Message();
    std::vector<coordinator_fixture::Json> called = lines_->WithMessage("Start handler called.");
    ASSERT_FALSE(called.empty());
    const std::string parameters = called.back()["parameters"].dump();
    EXPECT_EQ(parameters.find("Secret1"), std::string::npos) << parameters;
    EXPECT_NE(parameters.find("<REDACTED>"), std::string::npos) << parameters;
  }
  for (const std::string& line : lines_->Lines()) {
    EXPECT_EQ(line.find("Secret1"), std::string::npos) << line;
  }
}

// "Start handler called." shows the request's own keys as they are, a shard key on fields named
// like secrets among them, and a request too long to read on one line is shown cut, with its
// whole length.
TEST_F(Start, TheLoggedRequestShowsItsOwnKeysAndIsBounded) {
  ASSERT_NO_FATAL_FAILURE(MakeTandry("quarrodb://127.0.0.1:1/", "quarrodb://127.0.0.1:2/"));
  td_->SetInitializedForTest(true);
  api::StartRequest keyed = Request();
  keyed.Source = "cluster7";
  keyed.Sharding = ShardingOn("app", "sessions");
  bson::M field;
  field["authToken"] = bson::Value(std::string("hashed"));
  keyed.Sharding->ShardingEntries->at(0).ShardCollection.Key = {field};
  ASSERT_TRUE(td_->Start(ctx_, keyed));
  std::vector<coordinator_fixture::Json> called = lines_->WithMessage("Start handler called.");
  ASSERT_EQ(called.size(), 1u);
  const std::string parameters = called[0]["parameters"].dump();
  EXPECT_NE(parameters.find(R"({"authToken":"hashed"})"), std::string::npos) << parameters;

  api::StartRequest large = Request();
  large.Source = "cluster7";
  std::vector<api::NamespaceFilterEntry> entries;
  for (int i = 0; i < 2000; ++i) {
    entries.push_back(
        Database("db" + std::to_string(i), std::vector<std::string>{std::string(100, 'c')})[0]);
  }
  large.IncludeNamespaces = entries;
  const size_t lines_before = lines_->Lines().size();
  ASSERT_TRUE(td_->Start(ctx_, large));
  called = lines_->WithMessage("Start handler called.");
  ASSERT_EQ(called.size(), 2u);
  ASSERT_TRUE(called[1]["parameters"].is_string()) << called[1].dump().substr(0, 200);
  const std::string cut = called[1]["parameters"];
  EXPECT_LE(cut.size(), quarrogo::quarroext::kMaxLoggedTextBytes + 3);
  EXPECT_TRUE(cut.starts_with(R"({"source":"cluster7")")) << cut.substr(0, 100);
  EXPECT_GT(called[1]["parametersBytes"].get<size_t>(), size_t{200000});
  // No line of that start is long.
  const std::vector<std::string> lines = lines_->Lines();
  for (size_t i = lines_before; i < lines.size(); ++i) {
    EXPECT_LT(lines[i].size(), size_t{16} << 10) << lines[i].substr(0, 200);
  }
}

TEST_F(Start, CoordinatorLeavesTheWriteBlockingModeOnBothClusters) {
  struct Case {
    std::string name;
    std::function<void(const Side& dst)> setup;
    std::function<void(api::StartRequest&)> request;
    std::string mode;
    int src_code, dst_code;
  };
  const Case cases[] = {
      {"no filter: both clusters", nullptr, nullptr, "sourceAndDestination", 0, 371},
      {"a namespace filter: the destination only", nullptr,
       [](api::StartRequest& r) { r.IncludeNamespaces = Database("app"); }, "destinationOnly", 0,
       371},
      {"pre-existing data with only a view: none",
       [](const Side& dst) {
         Run(dst, "other", bson::D{{"create", "v"}, {"viewOn", "c"}, {"pipeline", bson::A{}}});
       },
       [](api::StartRequest& r) {
         r.PreExistingDestinationData = true;
         r.IncludeNamespaces = Database("app");
       },
       "none", 0, 0},
      {"dropAllNamespaces skips the data check",
       [](const Side& dst) {
         Run(dst, "app", bson::D{{"create", "old"}});
       },
       [](api::StartRequest& r) { r.DestinationDataHandling = "dropAllNamespaces"; },
       "sourceAndDestination", 0, 371},
  };
  // dropAllNamespaces is accepted only under this orchestrator.
  hidden_->Orchestrator = "vantorLiveMigrate";
  size_t elected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(StartBoth());
    if (c.setup) c.setup(dst_);
    td_ = NewInstance("");
    api::StartRequest request = Request();
    if (c.request) c.request(request);
    LabeledError err = td_->Start(ctx_, request);
    ASSERT_FALSE(err) << err.Message();

    std::vector<coordinator_fixture::Json> gs = Docs(dst_, kMetadataDB, "globalState");
    ASSERT_EQ(1u, gs.size());
    EXPECT_EQ(c.mode, gs[0].value("writeBlockingMode", std::string()));
    EXPECT_EQ("coordinator", gs[0]["coordinator"]);
    EXPECT_EQ(c.src_code, InsertCode(src_));
    EXPECT_EQ(c.dst_code, InsertCode(dst_));
    EXPECT_EQ(++elected, lines_
                             ->WithMessage("The global state document was successfully "
                                           "created. This tandry is now the coordinator.")
                             .size());

    // A second start meets the state it left.
    LabeledError again = td_->Start(ctx_, request);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again.Message().starts_with("the current state: `RUNNING`")) << again.Message();
    EXPECT_NE(nullptr, td_->GetSrcClient());

    td_->CancelAllRoutines(ctx_, errExitingReplicationNormally());
    WaitForTasks();
    td_->DisconnectSrcClients(ctx_);
    td_->DisconnectDstClients(ctx_);
    td_.reset();
    src_ = Side();
    dst_ = Side();
  }
}

// A pause that arrives right after a start, while the replication task is held at each step of
// the start road (before it has started the last-operation service, then at each phase's
// failpoint until change event application): the generation ends, PAUSED is persisted, and
// nothing ends the process.
TEST_F(Start, APauseRightAfterAStartPausesAtEachStepOfTheStartRoad) {
  const char* const steps[] = {"ReplicateError", "InitializingCollectionsAndIndexes",
                               "CollectionCopy", "WaitingToStartChangeEventApplication",
                               "ChangeEventApplication"};
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    ASSERT_NO_FATAL_FAILURE(StartBoth());
    td_ = NewInstance("");
    ASSERT_TRUE(td_);
    td_->ReplicateForTest = nullptr;
    td_->VerifierBuilderFunc = [](const tdcontext::C&, VerifierOptions) {
      return std::pair<std::shared_ptr<Verifier>, LabeledError>(
          std::make_shared<fake_verifier::FakeVerifier>(), nullptr);
    };
    std::atomic<bool> reached{false};
    Tandry* td = td_.get();
    ctx_.EnableCallbackFailpoint(step, [&, td](quarrogo::failpoints::Failpoint&) {
      reached = true;
      // Goes on only once the pause has cancelled the generation.
      for (int i = 0; i < 500 && td->MainRoutineState().GetState() != routinestate::kCanceled;
           ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    api::StartRequest request = Request();
    request.IncludeNamespaces = Database("app");
    LabeledError err = td_->Start(ctx_, request);
    ASSERT_FALSE(err) << err.Message();
    for (int i = 0; i < 500 && !reached; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(reached);
    LabeledError paused = td_->Pause(ctx_.WithAPITraceID("right-after-start"));
    ctx_.DisableFailpoint(step);
    ASSERT_FALSE(paused) << paused.Message();
    std::vector<coordinator_fixture::Json> rd = Docs(dst_, kMetadataDB, "resumeData");
    ASSERT_EQ(1u, rd.size());
    EXPECT_EQ("PAUSED", rd[0].value("state", std::string()));
    EXPECT_EQ(nullptr, td_->GetVerifier());

    WaitForTasks();
    td_->DisconnectSrcClients(ctx_);
    td_->DisconnectDstClients(ctx_);
    td_.reset();
    src_ = Side();
    dst_ = Side();
  }
}

// --- The election ------------------------------------------------------------------------------

class CoordinatorElection : public StartFixture {
 protected:
  // Sharded source and destination, each with shards shard0 and shard1 and its balancer
  // stopped (a running one would be stopped by the start and waited for).
  void ShardedPair() {
    ASSERT_NO_FATAL_FAILURE(StartBoth(true, true));
    for (const Side* s : {&src_, &dst_}) {
      AddShards(*s, {"shard1"});
      Run(*s, "admin", bson::D{{"balancerStop", int32_t{1}}});
    }
  }
};

TEST_F(CoordinatorElection, TwoInstancesWithIdsElectOneCoordinator) {
  ASSERT_NO_FATAL_FAILURE(ShardedPair());
  td_ = NewInstance("shard0");
  other_ = NewInstance("shard1");
  ASSERT_TRUE(td_ && other_);
  LabeledError a, b;
  {
    std::jthread first([&] { a = td_->Start(ctx_, Request()); });
    std::jthread second([&] { b = other_->Start(ctx_, Request()); });
  }
  ASSERT_FALSE(a) << a.Message();
  ASSERT_FALSE(b) << b.Message();
  EXPECT_EQ(1u, lines_
                    ->WithMessage("The global state document was successfully created. This "
                                  "tandry is now the coordinator.")
                    .size());
  EXPECT_EQ(1u, lines_
                    ->WithMessage("The global state document was already created on the "
                                  "destination cluster. This tandry is now a follower.")
                    .size());
  std::vector<coordinator_fixture::Json> gs = Docs(dst_, kMetadataDB, "globalState");
  ASSERT_EQ(1u, gs.size());
  const std::string coordinator = gs[0]["coordinator"];
  EXPECT_TRUE(coordinator == "shard0" || coordinator == "shard1") << coordinator;
  // Each instance wrote its own resume data, in the first phase of the sync.
  std::vector<coordinator_fixture::Json> rds = Docs(dst_, kMetadataDB, "resumeData");
  ASSERT_EQ(2u, rds.size());
  for (const coordinator_fixture::Json& rd : rds) {
    SCOPED_TRACE(rd.dump());
    EXPECT_EQ("RUNNING", rd["state"]);
    EXPECT_EQ("initializing collections and indexes", rd["syncPhase"]);
    EXPECT_EQ("cluster0", rd["directionMapping"]["source"]);
  }
  EXPECT_EQ(371, InsertCode(dst_));

  // The replicator list belongs to the coordinator alone.
  Tandry& follower = coordinator == "shard0" ? *other_ : *td_;
  LabeledError ferr = follower.UpdateGlobalStateReplicatorListAndMap(ctx_);
  ASSERT_TRUE(ferr);
  EXPECT_EQ("follower cannot update the global state replicator list", ferr.Message());
  EXPECT_EQ(gs, Docs(dst_, kMetadataDB, "globalState"));
}

TEST_F(CoordinatorElection, AnInstanceWithoutIdMeetingAGlobalStateFails) {
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  td_ = NewInstance("");
  ASSERT_FALSE(td_->Start(ctx_, Request()));

  // Through the document found by the preparation.
  other_ = NewInstance("");
  LabeledError err = other_->Start(ctx_, Request());
  ASSERT_TRUE(err);
  EXPECT_EQ(ErrGlobalStateHasUnexpectedCoordinator().Message(), err.Message());
  EXPECT_TRUE(err.Labels().Contains(shared::labelederror::kInvalidMetadataStateError));
  EXPECT_EQ("", KindName(err));  // fatal

  // Through the insert's duplicate key: failed at once, never retried.
  other_->SetResumeData(
      std::make_shared<resumedata::ResumeData>(resumedata::NewResumeData("coordinator", 4)));
  globalstate::Options opts;
  opts.WriteBlockingMode = "none";
  LabeledError dup = other_->InitializeGlobalStateAndResumeData(ctx_, opts);
  ASSERT_TRUE(dup);
  EXPECT_EQ(ErrGlobalStateHasUnexpectedCoordinator().Message(), dup.Message());
  EXPECT_TRUE(lines_
                  ->WithMessage("Failed attempt to create the global state document and persist "
                                "resume data. Will retry document creation if any attempts are "
                                "left.")
                  .empty());
}

TEST_F(CoordinatorElection, FiveFailedAttemptsEndTheElection) {
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  Run(dst_, "admin",
      bson::D{{"configureFailPoint", "failCommand"},
              {"mode", bson::D{{"times", int32_t{5}}}},
              {"data", bson::D{{"failCommands", bson::A{"insert"}}, {"errorCode", int32_t{2}}}}});
  td_ = NewInstance("");
  LabeledError err = td_->Start(ctx_, Request());
  ASSERT_TRUE(err);
  EXPECT_TRUE(
      err.Message().starts_with("failed to create the global state document and persist resume "
                                "data: "))
      << err.Message();
  EXPECT_EQ("", KindName(err));
  std::vector<coordinator_fixture::Json> failed = lines_->WithMessage(
      "Failed attempt to create the global state document and persist resume "
      "data. Will retry document creation if any attempts are left.");
  ASSERT_EQ(5u, failed.size());
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(i + 1, failed[i]["attempt"]);
    EXPECT_EQ(5, failed[i]["maxAttempts"]);
  }
  EXPECT_TRUE(Docs(dst_, kMetadataDB, "globalState").empty());
  EXPECT_TRUE(Docs(dst_, kMetadataDB, "resumeData").empty());
  EXPECT_EQ(0, InsertCode(dst_));
  // Every attempt set the phase again, in memory.
  size_t transitions = 0;
  td_->GetSyncedMetaData()->CallWithReadData(
      [&](const resumedata::ResumeData* rd, const globalstate::GlobalState*) {
        if (rd != nullptr) transitions = rd->PhaseTransitions.size();
      });
  EXPECT_EQ(5u, transitions);
}

TEST_F(CoordinatorElection, AFollowerWithOtherSettingsHearsOfWriteBlockingFirst) {
  ASSERT_NO_FATAL_FAILURE(ShardedPair());
  td_ = NewInstance("shard0");
  ASSERT_FALSE(td_->Start(ctx_, Request()));
  const std::vector<coordinator_fixture::Json> before = Docs(dst_, kMetadataDB, "resumeData");

  other_ = NewInstance("shard1");
  api::StartRequest request = Request();
  request.IncludeNamespaces = Database("app");
  LabeledError err = other_->Start(ctx_, request);
  ASSERT_TRUE(err);
  EXPECT_EQ(
      "this tandry's write blocking mode is destinationOnly while the coordinator's is "
      "sourceAndDestination. Please  drop the __qdb_internal_tandry database on the destination "
      "cluster, and retry",
      err.Message());
  EXPECT_EQ("", KindName(err));
  // Refused before anything of the follower was written.
  EXPECT_EQ(before, Docs(dst_, kMetadataDB, "resumeData"));

  globalstate::GlobalState gs;
  gs.WriteBlockingMode = "destinationOnly";
  gs.Reversible = false;
  LabeledError rev = Tandry::validateUserWriteBlockingAndReversibleParameters(
      gs, true, writeblocking::Mode{"destinationOnly"});
  ASSERT_TRUE(rev);
  EXPECT_EQ(
      "this tandry's reversible setting is true while the coordinator's is false. Please fix the "
      "settings so that they match, drop the __qdb_internal_tandry database on the destination "
      "cluster, and retry",
      rev.Message());
}

TEST_F(CoordinatorElection, AnEarlierFailedStartsCollectionsAreReused) {
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  Run(dst_, std::string(kMetadataDB), bson::D{{"create", "globalState"}});
  Run(dst_, std::string(kMetadataDB), bson::D{{"create", "resumeData"}});
  td_ = NewInstance("");
  LabeledError err = td_->Start(ctx_, Request());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(1u, lines_
                    ->WithMessage("Global state collection already exists, continuing with "
                                  "attempting to insert global state doc")
                    .size());
  EXPECT_EQ(1u, Docs(dst_, kMetadataDB, "globalState").size());

  // The replication run's creates meet existing collections as success too.
  ASSERT_FALSE(td_->CreateResumeDataColl(ctx_));
  ASSERT_FALSE(td_->CreateUUIDMapColl(ctx_));
  ASSERT_FALSE(td_->CreateUUIDMapColl(ctx_));
  ASSERT_FALSE(td_->CreatePartitionColl(ctx_, td_->Retryer()));
  ASSERT_FALSE(td_->CreatePartitionColl(ctx_, td_->Retryer()));
  EXPECT_EQ(1u,
            lines_->WithMessage("Global UUID Map collection already exists, continuing").size());
  EXPECT_EQ(1u, lines_->WithMessage("Partition collection already exists, continuing").size());

  // The coordinator rebuilds the replicator list: itself alone without --id.
  ASSERT_FALSE(td_->UpdateGlobalStateReplicatorListAndMap(ctx_));
  std::vector<coordinator_fixture::Json> gs = Docs(dst_, kMetadataDB, "globalState");
  ASSERT_EQ(1u, gs.size());
  EXPECT_TRUE(gs[0]["tandryIDToShardMap"].contains("coordinator")) << gs[0].dump();
}

}  // namespace start_test
}  // namespace tandry
