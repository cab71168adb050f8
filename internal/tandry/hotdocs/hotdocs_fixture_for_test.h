// Test support for hot documents: a source and a destination test cluster (one-member replica
// sets; the destination optionally behind a router, the source at a chosen version), recorded
// library clients and typed clients over them, a UUID map, a HotDocStates over both, an operation
// context whose log lines a test reads, and raw setup commands. Only the tests include it.

#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/hotdocs/hot_doc_states.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/collection.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "internal/tandry/util/dbtypes/test_support_test.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-go/versions/versions.h"
#include "testcluster/cluster.h"
#include "testcluster/core/value.h"
#include "testcluster/raw_client.h"

namespace tandry::hotdocs::testing {

namespace bson = quarro::bson;
namespace tc = testcluster;
using util::dbtypes::testing::Json;

// Every log line, kept as text.
class AllLines final : public eventlog::Writer {
 public:
  // Copies the bytes, since p is only a view of the caller's buffer, and reports the full length
  // as written. The lock lets several threads log at once.
  eventlog::WriteResult Write(std::span<const char> p) override {
    base::MutexLock lock(mu_);
    lines_.emplace_back(p.data(), p.size());
    return {p.size(), nullptr};
  }
  // Returns a copy taken under the lock, so the searches below parse it without holding up threads
  // that are still logging.
  std::vector<std::string> Lines() const {
    base::MutexLock lock(mu_);
    return lines_;
  }
  // The lines whose message is exactly message.
  std::vector<Json> WithMessage(const std::string& message) const {
    // Each captured line has to be a JSON object. One without a `message` field is treated as
    // having an empty message.
    std::vector<Json> out;
    for (const std::string& l : Lines()) {
      Json j = Json::parse(l);
      if (j.value("message", "") == message) out.push_back(std::move(j));
    }
    return out;
  }
  // The lines whose message begins with prefix.
  std::vector<Json> StartingWith(const std::string& prefix) const {
    std::vector<Json> out;
    for (const std::string& l : Lines()) {
      Json j = Json::parse(l);
      if (j.value("message", "").starts_with(prefix)) out.push_back(std::move(j));
    }
    return out;
  }

 private:
  mutable base::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// Wraps v in a one-field document, encodes it and takes the field back out. The C++ type of the
// argument picks the BSON type: int32_t{1} gives 0x10, int64_t{1} gives 0x12 and 1.0 gives 0x01,
// which the key tests depend on.
inline bson::RawValue RawOf(const bson::Value& v) {
  auto bytes = bson::Marshal(bson::D{{"v", v}});
  EXPECT_TRUE(bytes.has_value());
  return bson::Raw(bson::SharedBytes(*bytes)).Lookup("v");
}

// One cluster and the ways to reach it. Client is declared after cluster, so this reference to it
// is dropped before the cluster is destroyed.
struct Side {
  std::unique_ptr<tc::Cluster> cluster;
  std::string uri;
  uint16_t raw_port = 0;
  std::shared_ptr<quarro::Client> client;
};

// Holds both sides and the objects built over them. Nothing is started on construction: a test
// that needs servers calls Start first, and until then the clients and states_ are null.
class HotDocsFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    // Client is null when a test never called Start or when starting failed early, so each side is
    // checked on its own.
    for (Side* s : {&src_, &dst_}) {
      if (s->client) (void)s->client->Disconnect(base::Context());
    }
  }

  // The ASSERT macros return from this function only, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  void StartSide(Side& s, bool router, const std::string& version) {
    tc::ClusterOptions o;
    o.repl_set = "rs";
    o.members.resize(1);
    o.routers = router ? 1 : 0;
    o.server.version = version;
    // Only a version string beginning with "5." caps the wire version; with the default "8.0.0"
    // the option is left as it is.
    if (version.starts_with("5.")) o.server.max_wire_version = 13;
    auto c = tc::Cluster::Start(std::move(o));
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    s.cluster = std::move(*c);
    const std::string host =
        router ? s.cluster->RouterAddresses()[0] : s.cluster->MemberAddresses()[0];
    // A direct member address names the replica set, which must match o.repl_set above. A router
    // is not a member of a set, so its URI carries no such option.
    s.uri = "quarrodb://" + host + "/" + (router ? "" : "?replicaSet=rs");
    // Points at the same process as the URI, so a fail point set through a raw connection acts on
    // the server that the client talks to.
    s.raw_port = router ? s.cluster->router_port(0) : s.cluster->member_port(0);
    auto co = util::dbtypes::testing::SyncOptions(s.uri, "majority");
    // The monitor has to be in the options before Connect. Both sides report to the same recorder,
    // so its commands are mixed.
    co->SetMonitor(recorder_.monitor());
    auto client = quarro::Client::Connect({co});
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    s.client = std::move(*client);
  }

  // Both clusters, typed clients and a HotDocStates with its collection.
  void Start(bool dst_router = false, const std::string& src_version = "8.0.0") {
    ASSERT_NO_FATAL_FAILURE(StartSide(src_, false, src_version));
    ASSERT_NO_FATAL_FAILURE(StartSide(dst_, dst_router, "8.0.0"));
    // The typed client gets the parsed form of the same version the source cluster was started
    // with, so its per-version flags fit that server.
    auto src_v = quarrogo::versions::ParseAnyServerVersion(src_version);
    ASSERT_TRUE(src_v.has_value());
    const quarrogo::versions::ServerVersion dst_v{8, 0};
    namespace dbt = util::dbtypes;
    src_client_ = dbt::NewSourceClient({src_.client,
                                        dbt::testing::SyncOptions(src_.uri, "majority"),
                                        *src_v,
                                        dbt::CreatePerClientVersionFlags(*src_v),
                                        {}});
    dst_client_ = dbt::NewDestinationClient({dst_.client,
                                             dbt::testing::SyncOptions(dst_.uri, "majority"),
                                             dst_v,
                                             dbt::CreatePerClientVersionFlags(dst_v),
                                             {}});
    states_ = std::make_shared<HotDocStates>(settings_, src_client_, dst_client_);
    // Persisting and reading entries need this collection. An error object tests as true, so
    // ASSERT_FALSE means the call succeeded. This is also the first create a test finds in Sent.
    ASSERT_FALSE(states_->CreateMetadataColl(ctx_));
  }

  // A setup command through a raw connection; fails the test unless the reply has ok 1.
  static tc::Document Run(const Side& s, const std::string& db, const bson::D& cmd,
                          bool want_ok = true) {
    // Opens a new connection for each command and bypasses the monitored client, so setup traffic
    // never shows up in Sent.
    auto raw = tc::RawClient::Connect(s.raw_port);
    EXPECT_TRUE(raw.has_value());
    if (!raw) return {};
    // The driver and the test cluster have separate document types, so the command crosses over as
    // encoded BSON.
    auto doc = tc::ParseDocument(*bson::Marshal(cmd));
    EXPECT_TRUE(doc.has_value());
    auto reply = raw->Command(db, std::move(*doc));
    EXPECT_TRUE(reply.has_value());
    if (!reply) return {};
    // With want_ok false a command error in the reply is accepted, but a failed connection or a
    // missing reply still fails the test.
    if (want_ok) {
      const tc::Value* ok = reply->Get("ok");
      EXPECT_TRUE(ok != nullptr && ok->AsDouble() == 1) << db << " " << cmd.String();
    }
    return std::move(*reply);
  }
  static void Insert(const Side& s, const std::string& db, const std::string& coll,
                     std::vector<bson::D> docs) {
    bson::A arr;
    for (auto& d : docs) arr.push_back(std::move(d));
    Run(s, db, bson::D{{"insert", coll}, {"documents", std::move(arr)}});
  }
  static quarrogo::uuid::UUID UUIDOf(const Side& s, const std::string& db,
                                     const std::string& coll) {
    tc::Document reply =
        Run(s, db, bson::D{{"listCollections", int32_t{1}}, {"filter", bson::D{{"name", coll}}}});
    const tc::Value* batch =
        reply.Get("cursor") ? reply.Get("cursor")->doc.Get("firstBatch") : nullptr;
    EXPECT_TRUE(batch != nullptr && batch->Items().size() == 1) << db << "." << coll;
    // The EXPECT above does not stop the function, so a missing collection ends here with a
    // default UUID instead of an access to an absent item.
    if (batch == nullptr || batch->Items().size() != 1) return {};
    const tc::Value* uuid = batch->Items()[0]->doc.Get("info")->doc.Get("uuid");
    quarrogo::uuid::UUID::Bytes b{};
    // The binary value's payload is the UUID itself, 16 raw bytes, copied in order.
    std::copy(uuid->str.begin(), uuid->str.end(), b.begin());
    return quarrogo::uuid::UUID(b);
  }
  // failCommand on side for command with data's further fields; times 0 means alwaysOn.
  static void FailCommand(const Side& s, const std::string& command, int times, bson::D data) {
    bson::D d{{"failCommands", bson::A{command}}};
    // The extra fields join failCommands in one document: errorCode 2 for "create" gives
    // {failCommands: ["create"], errorCode: 2}.
    for (auto& e : data) d.push_back(std::move(e));
    bson::Value mode =
        times == 0 ? bson::Value("alwaysOn") : bson::Value(bson::D{{"times", int32_t{times}}});
    // The fail point lives in the server and outlasts this connection. With a count it runs out by
    // itself; alwaysOn lasts until FailPointOff.
    Run(s, "admin", bson::D{{"configureFailPoint", "failCommand"}, {"mode", mode}, {"data", d}});
  }
  static void FailPointOff(const Side& s) {
    Run(s, "admin", bson::D{{"configureFailPoint", "failCommand"}, {"mode", "off"}});
  }

  // app.c on both sides (created when absent) mapped in the UUID map; returns the source UUID.
  quarrogo::uuid::UUID MapCollection(const std::string& coll = "c",
                                     globalstate::NewUUIDEntryOpts opts = {}) {
    // Failure is accepted because the collection may already exist; UUIDOf then checks that it is
    // really there.
    Run(src_, "app", bson::D{{"create", coll}}, false);
    Run(dst_, "app", bson::D{{"create", coll}}, false);
    const auto src = UUIDOf(src_, "app", coll);
    const auto dst = UUIDOf(dst_, "app", coll);
    // Each cluster gives its collection its own UUID, so the map entry ties the two together under
    // the same name. Hot document entries are keyed by the source one, which is why that is
    // returned.
    uuid_map_->InsertCachedEntry(
        ctx_, globalstate::NewUUIDEntryWithOpts("app", coll, coll, src, dst, opts));
    return src;
  }

  // Persists one entry (applied false) per id of coll_uuid.
  void PersistEntries(const quarrogo::uuid::UUID& coll_uuid, const std::vector<bson::Value>& ids) {
    std::vector<HotDocEntry> entries;
    for (const bson::Value& id : ids) {
      entries.push_back(HotDocEntry{.Key = {.SrcCollUUID = coll_uuid, .DocID = RawOf(id)}});
    }
    ASSERT_FALSE(states_->PersistHotDocEntries(ctx_, entries));
  }

  // Every document of db.coll on side, in _id order, as JSON.
  std::vector<Json> Docs(const Side& s, const std::string& db, const std::string& coll) {
    // Only the first batch of the reply is used, so this is meant for collections small enough to
    // fit in one.
    tc::Document reply = Run(s, db, bson::D{{"find", coll}, {"sort", bson::D{{"_id", 1}}}});
    std::vector<Json> out;
    const tc::Value* batch =
        reply.Get("cursor") ? reply.Get("cursor")->doc.Get("firstBatch") : nullptr;
    if (batch == nullptr) return out;
    for (const auto& item : batch->Items()) {
      auto bytes = tc::EncodeDocument(item->doc);
      out.push_back(util::dbtypes::testing::ToJson(bytes));
    }
    return out;
  }

  // Commands of this name from both sides since the fixture was built, including those sent by
  // Start.
  std::vector<Json> Sent(const std::string& name) const {
    std::vector<Json> out;
    for (const quarro::testing::Sent& s : recorder_.Named(name)) {
      out.push_back(util::dbtypes::testing::ToJson(s.command));
    }
    return out;
  }

  static retry::Settings QuickSettings() {
    retry::Settings s;
    // Short limits make a test whose error keeps being retried end after seconds.
    s.RetryDurationLimit = std::chrono::seconds(3);
    s.LongRetryDurationLimit = std::chrono::seconds(3);
    s.useQuickRetryingForTest = true;
    return s;
  }

  retry::Settings settings_ = QuickSettings();
  // Declared before the sides, so it is destroyed after the clients they hold, which report to its
  // monitor.
  quarro::testing::Recorder recorder_;
  Side src_;
  Side dst_;
  std::shared_ptr<const util::dbtypes::SourceClient> src_client_;
  std::shared_ptr<const util::dbtypes::DestinationClient> dst_client_;
  // Starts empty; a test that needs a mapped collection calls MapCollection, which adds the entry.
  std::shared_ptr<globalstate::GlobalUUIDMap> uuid_map_ =
      std::make_shared<globalstate::GlobalUUIDMap>(QuickSettings());
  std::shared_ptr<HotDocStates> states_;
  std::shared_ptr<AllLines> log_ = std::make_shared<AllLines>();
  // Trace level keeps the debug lines too, such as the "exiting ..." ones that tests look for.
  // Members are initialised in declaration order, so log_ must stay above logger_, and logger_
  // above ctx_.
  shared::logger::Logger logger_ = shared::logger::NewLogger(log_, eventlog::TraceLevel);
  tdcontext::C ctx_ = tdcontext::New(base::Context(), {}, logger_,
                                     std::make_shared<const tdcontext::HiddenFlagValues>());
};

}  // namespace tandry::hotdocs::testing
