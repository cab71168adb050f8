// Test support for the CRUD applier: a source and a destination test cluster (one-member replica
// sets), a command recorder per side, typed clients, a UUID map, a CRUD applier over them, change
// events and write ops built by hand, an operation context whose log lines a test reads, and raw
// setup commands. Only the tests include it.

#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/tandry/cea/crud_event_applier.h"
#include "internal/tandry/cea/processor.h"
#include "internal/tandry/cea/stats/crud_stats.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "internal/tandry/util/dbtypes/test_support_test.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-go/versions/versions.h"
#include "testcluster/cluster.h"
#include "testcluster/core/value.h"
#include "testcluster/raw_client.h"

namespace tandry::cea::testing {

namespace bson = quarro::bson;
namespace tc = testcluster;
using quarrogo::uuid::UUID;
using util::dbtypes::testing::Json;
using util::dbtypes::testing::LinesWriter;
using util::dbtypes::testing::ToJson;

// A function that returns a value cannot use ASSERT, so a failed marshal is recorded as a test
// failure and the caller gets a Raw over no bytes instead of a dereferenced error.
inline bson::Raw RawDoc(const bson::D& d) {
  auto bytes = bson::Marshal(d);
  EXPECT_TRUE(bytes.has_value());
  return bson::Raw(bson::SharedBytes(bytes ? *bytes : std::vector<uint8_t>{}));
}

// A CRUD event of db.coll with the given key; full_doc and diff are left out when empty.
inline std::shared_ptr<types::ParsedEvent> CRUDEvent(const std::string& op_type,
                                                     const std::string& db, const std::string& coll,
                                                     const UUID& uuid, const bson::D& doc_key,
                                                     const std::optional<bson::D>& full_doc,
                                                     const std::optional<bson::D>& diff,
                                                     bson::Timestamp ts = {100, 1}) {
  auto ev = std::make_shared<types::ParsedEvent>();
  // Every event built here has the same resume token. Tests tell events apart by key, operation
  // and cluster time, not by ID.
  ev->ID = RawDoc(bson::D{{"_data", "8200000064"}});
  ev->OpType = op_type;
  ev->ClusterTime = ts;
  // The namespace carries names only; the collection's UUID travels in CollUUID below.
  ev->Ns = collmetadata::Namespace{
      .DB = db, .Coll = coll, .SourceUUID = nullptr, .DestinationUUID = nullptr};
  ev->CollUUID = uuid;
  ev->DocKey = RawDoc(doc_key);
  // An absent document leaves the field as ParsedEvent initialises it, which is not the same as
  // setting an empty document.
  if (full_doc) ev->FullDoc = RawDoc(*full_doc);
  if (diff) ev->RawUpdateDesc = RawDoc(*diff);
  ev->ForCappedColl = false;
  return ev;
}

// One cluster with two ways in. The client is monitored, so its commands land in the recorder;
// raw_port serves setup commands, which go around it. Sent() therefore shows what the client did
// and none of the test's own setup. Being declared first, the cluster is destroyed last.
struct CRUDSide {
  std::unique_ptr<tc::Cluster> cluster;
  std::string uri;
  uint16_t raw_port = 0;
  std::shared_ptr<quarro::Client> client;
  quarro::testing::Recorder recorder;
};

// Until Start() runs, the typed clients and applier_ are null, while the settings, UUID map, stats
// guard, logger and context already exist. A derived class that overrides TearDown() must call
// this one, or the clients stay connected.
class CRUDApplierFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    // Start() may have stopped halfway, leaving one or both clients null. Disconnecting here
    // happens while the recorders and clusters are still alive.
    for (CRUDSide* s : {&src_, &dst_}) {
      if (s->client) (void)s->client->Disconnect(base::Context());
    }
  }

  static void StartSide(CRUDSide& s) {
    tc::ClusterOptions o;
    o.repl_set = "rs";
    // The address and port taken below at index 0 depend on there being a member.
    o.members.resize(1);
    // Has to agree with the version Start() gives the typed clients, since their per-client flags
    // are derived from that value and not asked of the server.
    o.server.version = "8.0.0";
    o.server.max_wire_version = 25;
    auto c = tc::Cluster::Start(std::move(o));
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    s.cluster = std::move(*c);
    s.uri = "quarrodb://" + s.cluster->MemberAddresses()[0] + "/?replicaSet=rs";
    s.raw_port = s.cluster->member_port(0);
    auto co = util::dbtypes::testing::SyncOptions(s.uri, "majority");
    // Must come before Connect, which takes the options; otherwise the recorder would miss the
    // client's commands.
    co->SetMonitor(s.recorder.monitor());
    auto client = quarro::Client::Connect({co});
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    s.client = std::move(*client);
  }

  // Both clusters, the typed clients and an applier of thread 0 in group 2.
  void Start() {
    ASSERT_NO_FATAL_FAILURE(StartSide(src_));
    ASSERT_NO_FATAL_FAILURE(StartSide(dst_));
    const quarrogo::versions::ServerVersion v{8, 0};
    namespace dbt = util::dbtypes;
    src_client_ = dbt::NewSourceClient({src_.client,
                                        dbt::testing::SyncOptions(src_.uri, "majority"),
                                        v,
                                        dbt::CreatePerClientVersionFlags(v),
                                        {}});
    dst_client_ = dbt::NewDestinationClient({dst_.client,
                                             dbt::testing::SyncOptions(dst_.uri, "majority"),
                                             v,
                                             dbt::CreatePerClientVersionFlags(v),
                                             {}});
    // Comes last because Opts() copies the client pointers as they are at the time of the call.
    applier_ = NewCRUDEventApplier(ctx_, Opts());
  }

  // Each call returns a new struct, but its pointers are shared, so all appliers built from it in
  // one test use the same clients, UUID map and stats guard. The group number goes into both
  // GroupID and the metric attribute: group 2 yields cea_group_id=crud_2. The default lifetime of
  // 60 gives a 45 s budget.
  Options Opts(int thread = 0, int group = 2, int64_t lifetime = 60) {
    return Options{.ThreadNum = thread,
                   .GroupID = group,
                   .SrcClient = src_client_,
                   .DstClient = dst_client_,
                   .Stats = nullptr,
                   .UuidMap = uuid_map_,
                   .TransactionLifetimeLimitSeconds = lifetime,
                   .RetrySettings = settings_,
                   .HotDocStates = nullptr,
                   .CRUDStatsGuard = guard_,
                   .HandleCappedCollections = false,
                   .CEAGroupIDAttr = CreateCEAGroupIDAttribute("crud", group)};
  }

  // A setup command through a raw connection; fails the test unless the reply has ok 1 (when
  // want_ok).
  static tc::Document Run(const CRUDSide& s, const std::string& db, const bson::D& cmd,
                          bool want_ok = true) {
    // Every call opens its own connection. On a failure the helper records it and returns an empty
    // document, so callers must cope with missing fields.
    auto raw = tc::RawClient::Connect(s.raw_port);
    EXPECT_TRUE(raw.has_value());
    if (!raw) return {};
    auto doc = tc::ParseDocument(*bson::Marshal(cmd));
    EXPECT_TRUE(doc.has_value());
    auto reply = raw->Command(db, std::move(*doc));
    EXPECT_TRUE(reply.has_value());
    if (!reply) return {};
    // With want_ok false, a test can examine an error reply without failing.
    if (want_ok) {
      const tc::Value* ok = reply->Get("ok");
      EXPECT_TRUE(ok != nullptr && ok->AsDouble() == 1) << db << " " << cmd.String();
    }
    return std::move(*reply);
  }
  static void Insert(const CRUDSide& s, const std::string& db, const std::string& coll,
                     std::vector<bson::D> docs) {
    bson::A arr;
    for (auto& d : docs) arr.push_back(std::move(d));
    Run(s, db, bson::D{{"insert", coll}, {"documents", std::move(arr)}});
  }
  static UUID UUIDOf(const CRUDSide& s, const std::string& db, const std::string& coll) {
    tc::Document reply =
        Run(s, db, bson::D{{"listCollections", int32_t{1}}, {"filter", bson::D{{"name", coll}}}});
    const tc::Value* batch =
        reply.Get("cursor") ? reply.Get("cursor")->doc.Get("firstBatch") : nullptr;
    EXPECT_TRUE(batch != nullptr && batch->Items().size() == 1) << db << "." << coll;
    // A missing collection has already failed the expectation above; returning here avoids
    // indexing an empty batch.
    if (batch == nullptr || batch->Items().size() != 1) return {};
    const tc::Value* uuid = batch->Items()[0]->doc.Get("info")->doc.Get("uuid");
    UUID::Bytes b{};
    // The reply holds the UUID as raw bytes in str, not as text, so they are copied across
    // unchanged.
    std::copy(uuid->str.begin(), uuid->str.end(), b.begin());
    return UUID(b);
  }
  // failCommand on side for command with data's further fields; times 0 means alwaysOn.
  static void FailCommand(const CRUDSide& s, const std::string& command, int times, bson::D data) {
    bson::D d{{"failCommands", bson::A{command}}};
    for (auto& e : data) d.push_back(std::move(e));
    // A times of 1 sends {times: 1}, which fails one matching command and then stops; 0 sends
    // "alwaysOn". The fail point lives in this test's own cluster, so it cannot reach another
    // test.
    bson::Value mode =
        times == 0 ? bson::Value("alwaysOn") : bson::Value(bson::D{{"times", int32_t{times}}});
    // Fail points can only be configured through the admin database.
    Run(s, "admin", bson::D{{"configureFailPoint", "failCommand"}, {"mode", mode}, {"data", d}});
  }

  // Every document of db.coll on side, in _id order, as JSON.
  static std::vector<Json> Docs(const CRUDSide& s, const std::string& db, const std::string& coll) {
    // Sorting makes the result comparable element by element. Only the first batch is read, with
    // no getMore, so the collection has to fit into one batch.
    tc::Document reply = Run(s, db, bson::D{{"find", coll}, {"sort", bson::D{{"_id", 1}}}});
    std::vector<Json> out;
    const tc::Value* batch =
        reply.Get("cursor") ? reply.Get("cursor")->doc.Get("firstBatch") : nullptr;
    if (batch == nullptr) return out;
    for (const auto& item : batch->Items()) out.push_back(ToJson(tc::EncodeDocument(item->doc)));
    return out;
  }

  // The commands named name that side's client sent, as JSON.
  static std::vector<Json> Sent(const CRUDSide& s, const std::string& name) {
    // Commands pile up from the moment the client connects. Clear the recorder first to look at a
    // single step.
    std::vector<Json> out;
    for (const quarro::testing::Sent& c : s.recorder.Named(name)) out.push_back(ToJson(c.command));
    return out;
  }

  util::dbtypes::DestinationDatabase DstDB(const std::string& db = "app") const {
    return dst_client_->Database(db);
  }

  // Short limits make an operation that keeps failing give up after seconds. The function is
  // static and returns a fresh value because the member initialisers below call it.
  static retry::Settings QuickSettings() {
    retry::Settings s;
    s.RetryDurationLimit = std::chrono::seconds(3);
    s.LongRetryDurationLimit = std::chrono::seconds(3);
    s.useQuickRetryingForTest = true;
    return s;
  }

  retry::Settings settings_ = QuickSettings();
  CRUDSide src_;
  CRUDSide dst_;
  std::shared_ptr<const util::dbtypes::SourceClient> src_client_;
  std::shared_ptr<const util::dbtypes::DestinationClient> dst_client_;
  // Built from QuickSettings() and not from settings_, so a test that alters settings_ before
  // calling Opts() changes the applier's retries but not the map's.
  std::shared_ptr<globalstate::GlobalUUIDMap> uuid_map_ =
      std::make_shared<globalstate::GlobalUUIDMap>(QuickSettings());
  std::shared_ptr<GroupCRUDStatsGuard> guard_ =
      std::make_shared<GroupCRUDStatsGuard>(stats::PerGroupCRUDStats(1));
  std::shared_ptr<CRUDEventApplier> applier_;
  // The order of these three members matters: members are initialised as declared, the logger
  // takes log_, and the context takes the logger. Trace level lets the applier's trace and debug
  // lines reach the test.
  std::shared_ptr<LinesWriter> log_ = std::make_shared<LinesWriter>();
  shared::logger::Logger logger_ = shared::logger::NewLogger(log_, eventlog::TraceLevel);
  tdcontext::C ctx_ = tdcontext::New(base::Context(), {}, logger_,
                                     std::make_shared<const tdcontext::HiddenFlagValues>());
};

}  // namespace tandry::cea::testing
