// Test support for the DDL applier: a source and a destination test cluster (replica sets, or
// routers over them), typed clients with the destination's commands recorded, a UUID map, change
// events built by hand and fed through ApplyEvent, and reads of the destination's catalog and
// index-correction entries. Test-only.

#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/tandry/cea/ddl_event_applier.h"
#include "internal/tandry/cea/processor.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/globalstate/uuid_map_store.h"
#include "internal/tandry/indexcatalog/index_correction.h"
#include "internal/tandry/metricsdk/meter_provider.h"
#include "internal/tandry/statistics/stats.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "internal/tandry/util/dbtypes/test_support_test.h"
#include "internal/tandry/util/namespaceset/namespace_set.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-go/versions/versions.h"
#include "testcluster/cluster.h"
#include "testcluster/core/value.h"
#include "testcluster/raw_client.h"

namespace tandry::cea::testing {

namespace ddlt {
namespace bson = quarro::bson;
namespace tc = testcluster;
namespace dbt = util::dbtypes;
using quarrogo::uuid::UUID;
using Json = dbt::testing::Json;
}  // namespace ddlt

// One cluster of the pair.
struct DDLSide {
  // Each side owns its cluster. Members are destroyed in reverse order of declaration, so this
  // side's handle on the driver client goes before the cluster it talks to.
  std::unique_ptr<ddlt::tc::Cluster> cluster;
  std::shared_ptr<quarro::Client> client;
  // Port of the same node or router that uri names. Run opens its raw connections here, apart from
  // the driver client.
  uint16_t port = 0;
  std::string uri;
};

// Drives one applier scenario end to end: StartClusters brings up both sides, Track sets up a
// mapped collection, Event builds a change event, and Apply hands it to an applier. The outcome is
// then read back from the destination catalog, the cached map, the recorded commands, the log
// lines or the metrics. StartClusters must run first, because the clients and the map stay null
// until then.
class DDLFixture : public ::testing::Test {
 protected:
  using D = quarro::bson::D;
  using A = quarro::bson::A;

  // Both clusters at version; with routers both are sharded.
  void StartClusters(bool router = false, const std::string& src_version = "8.0.0") {
    // src_version changes only the source; the destination is 8.0.0 in every case. Only the
    // destination is started with recording on, so Sent has nothing from the source.
    StartSide(src_, router, src_version, false);
    StartSide(dst_, router, "8.0.0", true);
    auto sv = quarrogo::versions::ParseAnyServerVersion(src_version);
    auto dv = quarrogo::versions::ParseAnyServerVersion("8.0.0");
    ASSERT_TRUE(sv.has_value() && dv.has_value());
    // Built after the version check because both the options and the per-client flags dereference
    // the parsed version.
    srcClient_ = ddlt::dbt::NewSourceClient({src_.client,
                                             ddlt::dbt::testing::SyncOptions(src_.uri, "majority"),
                                             *sv,
                                             ddlt::dbt::CreatePerClientVersionFlags(*sv),
                                             {}});
    dstClient_ =
        ddlt::dbt::NewDestinationClient({dst_.client,
                                         ddlt::dbt::testing::SyncOptions(dst_.uri, "majority"),
                                         *dv,
                                         ddlt::dbt::CreatePerClientVersionFlags(*dv),
                                         {}});
    map_ = std::make_shared<globalstate::GlobalUUIDMap>(settings_);
  }
  void TearDown() override {
    for (DDLSide* s : {&src_, &dst_}) {
      // The client is still null when its side failed to start, and TearDown runs even then. The
      // result of the disconnect is dropped so that it cannot fail a test.
      if (s->client) (void)s->client->Disconnect(base::Context());
    }
  }

  struct ApplierOptions {
    std::optional<constants::BuildIndexesEnum> buildIndexes = std::nullopt;
    bool ignorePreExisting = false;
    bool handleCapped = true;
    std::shared_ptr<const util::namespaceset::NamespaceSet> searchIndexNamespaces = nullptr;
  };
  // Each call builds a new applier, but all of them share the fixture's map, stats, context and
  // group number. Two appliers in one test therefore add to the same CounterTotal and
  // HistogramCount.
  std::shared_ptr<DDLEventApplier> Applier(ApplierOptions o) {
    return NewDDLEventApplier(ctx_, settings_, srcClient_, dstClient_, stats_, map_, o.buildIndexes,
                              o.ignorePreExisting, o.handleCapped,
                              CreateCEAGroupIDAttribute("ddl", groupID_), o.searchIndexNamespaces);
  }
  std::shared_ptr<DDLEventApplier> Applier() { return Applier(ApplierOptions{}); }

  // A change event of type op on db.coll with the given description and extra fields.
  quarro::bson::Raw Event(const std::string& op, const std::string& db, const std::string& coll,
                          const D& desc = {}, const D& extra = {}) {
    // Braced initializers are evaluated left to right, so the increment here has taken effect when
    // clusterTime reads seq_. The first event gets _data "001" and time {500, 1}, the second "002"
    // and {500, 2}.
    D ev{{"_id", D{{"_data", "00" + std::to_string(++seq_)}}},
         {"operationType", op},
         {"clusterTime", quarro::bson::Timestamp{.T = 500, .I = static_cast<uint32_t>(seq_)}},
         {"ns", D{{"db", db}, {"coll", coll}}}};
    // The description is left out only for a dropDatabase with an empty one. Any other operation
    // carries the field even when it is an empty document.
    if (!desc.empty() || op != "dropDatabase") ev.push_back({"operationDescription", desc});
    // Extra fields are appended, not merged: a name already present, such as ns, would appear
    // twice instead of being replaced.
    for (const auto& e : extra) ev.push_back(e);
    auto bytes = quarro::bson::Marshal(ev);
    EXPECT_TRUE(bytes.has_value());
    return quarro::bson::Raw(quarro::bson::SharedBytes(*bytes));
  }
  shared::labelederror::LabeledError Apply(DDLEventApplier& applier, const quarro::bson::Raw& ev,
                                           std::optional<ddlt::UUID> uuid) {
    // No uuid becomes a null pointer in the payload, which lets a test apply an event that has no
    // collection UUID.
    auto apply = std::make_shared<const payload::ApplyEvent>(
        ev, uuid ? std::make_shared<const ddlt::UUID>(*uuid) : nullptr, 0);
    return applier.ApplyEvent(ctx_, apply);
  }
  // The cluster time the fixture gave the last event.
  quarro::bson::Timestamp LastEventTime() const {
    // Matches the most recent Event call, so read it before building another event. Before the
    // first event it is {500, 0}.
    return quarro::bson::Timestamp{.T = 500, .I = static_cast<uint32_t>(seq_)};
  }

  // A raw command on one side; fails the test unless the reply has ok 1 (when want_ok).
  ddlt::tc::Document Run(DDLSide& side, const std::string& db, const D& cmd, bool want_ok = true) {
    // A fresh raw connection for each command, which bypasses the driver client and its monitor.
    // Setup and catalog reads made through Run on the destination therefore do not show up in
    // Sent.
    auto raw = ddlt::tc::RawClient::Connect(side.port);
    EXPECT_TRUE(raw.has_value());
    // EXPECT does not leave the function, so this return is what keeps the code from using a
    // failed connection. Callers get an empty document and find no cursor in it.
    if (!raw) return {};
    auto bytes = quarro::bson::Marshal(cmd);
    EXPECT_TRUE(bytes.has_value());
    auto doc = ddlt::tc::ParseDocument(*bytes);
    EXPECT_TRUE(doc.has_value());
    auto reply = raw->Command(db, std::move(*doc));
    EXPECT_TRUE(reply.has_value());
    if (!reply) return {};
    // With want_ok false the reply comes back unchecked, so a test can look at a command that is
    // expected to fail.
    if (want_ok) {
      const ddlt::tc::Value* ok = reply->Get("ok");
      EXPECT_TRUE(ok != nullptr && ok->AsDouble() == 1) << db << " " << cmd.String();
    }
    return std::move(*reply);
  }
  // The UUID of db.coll on one side, or none.
  std::optional<ddlt::UUID> UUIDOf(DDLSide& side, const std::string& db, const std::string& coll) {
    ddlt::tc::Document reply =
        Run(side, db, D{{"listCollections", int32_t{1}}, {"filter", D{{"name", coll}}}});
    // An empty reply from a failed Run has no cursor, which ends up as none here instead of a null
    // dereference.
    const ddlt::tc::Value* batch =
        reply.Get("cursor") ? reply.Get("cursor")->doc.Get("firstBatch") : nullptr;
    // The filter is on the exact name, so a missing collection gives zero items and an existing
    // one gives one.
    if (batch == nullptr || batch->Items().size() != 1) return std::nullopt;
    const ddlt::tc::Value* info = batch->Items()[0]->doc.Get("info");
    if (info == nullptr || info->doc.Get("uuid") == nullptr) return std::nullopt;
    const ddlt::tc::Value* uuid = info->doc.Get("uuid");
    ddlt::UUID::Bytes b{};
    // The binary payload is held in str. The copy is as long as str, so it relies on the payload
    // being exactly the UUID's 16 bytes.
    std::copy(uuid->str.begin(), uuid->str.end(), b.begin());
    return ddlt::UUID(b);
  }
  // The names of db's collections and views on one side, sorted.
  std::set<std::string> Names(DDLSide& side, const std::string& db) {
    ddlt::tc::Document reply =
        Run(side, db, D{{"listCollections", int32_t{1}}, {"nameOnly", true}});
    std::set<std::string> out;
    const ddlt::tc::Value* batch =
        reply.Get("cursor") ? reply.Get("cursor")->doc.Get("firstBatch") : nullptr;
    // A reply without a cursor gives the empty set, the same result as a database with no
    // collections.
    if (batch == nullptr) return out;
    for (const auto& item : batch->Items()) out.insert(item->doc.Get("name")->str);
    return out;
  }
  void Create(DDLSide& side, const std::string& db, const std::string& coll, D options = {}) {
    // The command name has to be the first field of the document, so the options are appended
    // after it.
    D cmd{{"create", coll}};
    for (auto& e : options) cmd.push_back(std::move(e));
    Run(side, db, cmd);
  }

  // db.coll created on both sides and entered in the UUID map (cached and persisted), as the
  // initialization leaves a migrated collection. Returns the source UUID.
  ddlt::UUID Track(const std::string& db, const std::string& coll, D options = {},
                   globalstate::NewUUIDEntryOpts opts = {}) {
    Create(src_, db, coll, options);
    // The options go to the source only. Tracking with capped options, for example, leaves a plain
    // collection on the destination under the same name.
    Create(dst_, db, coll);
    std::optional<ddlt::UUID> src = UUIDOf(src_, db, coll);
    std::optional<ddlt::UUID> dst = UUIDOf(dst_, db, coll);
    EXPECT_TRUE(src && dst);
    auto entry = globalstate::NewUUIDEntryWithOpts(db, coll, coll, *src, *dst, opts);
    // The store writes through the monitored driver client, unlike Run, so the commands it sends
    // are among those that Sent searches.
    globalstate::QuarroUUIDMapStore store(dst_.client);
    auto [inserted, err] = map_->InsertPersistedEntry(ctx_, store, *entry);
    EXPECT_FALSE(err) << (err ? err.Message() : "");
    // Persisting and caching are separate steps. Without this one Entry, which looks only in the
    // cache, would not find the collection.
    EXPECT_TRUE(map_->InsertCachedEntry(ctx_, entry));
    return *src;
  }
  // Looks up by source UUID in the cache only; the persisted copy is not read. The pointer is not
  // the caller's to free.
  const globalstate::UUIDEntry* Entry(const ddlt::UUID& src) { return map_->GetCachedEntry(src); }

  // The index-correction entry of db/src/name on the destination, or none.
  std::optional<indexcatalog::IndexCorrectionEntry> Correction(const std::string& db,
                                                               const ddlt::UUID& src,
                                                               const std::string& name) {
    indexcatalog::IndexCorrection idc{.Client = dstClient_, .RetrySettings = settings_};
    auto [entry, err] = idc.GetIndexCorrectionEntry(
        ctx_,
        indexcatalog::IndexCorrectionKey{.SrcDBName = db, .CollUUID = src, .IndexName = name});
    EXPECT_FALSE(err) << (err ? err.Message() : "");
    return entry;
  }

  // The destination commands named name, as JSON.
  std::vector<ddlt::Json> Sent(const std::string& name) {
    // Covers everything recorded since the destination client connected, not just the last Apply.
    // Compare the results before and after when earlier steps send the same command.
    std::vector<ddlt::Json> out;
    for (const auto& s : recorder_.Named(name)) {
      out.push_back(ddlt::dbt::testing::ToJson(s.command));
    }
    return out;
  }
  // Finds log lines by message among those written through logger_, which ctx_ carries into the
  // applier.
  std::vector<ddlt::Json> Lines(const std::string& message) {
    return writer_->WithMessage(message);
  }

  // The applier's counter total and histogram count for this fixture's group.
  int64_t CounterTotal(const metricsdk::ResourceMetrics& rm) const {
    int64_t n = 0;
    for (const auto& scope : rm.scopes) {
      for (const auto& m : scope.metrics) {
        if (m.name != kTotalDDLEventsAppliedCounterName) continue;
        for (const auto& p : m.points) {
          // The instruments are shared by the whole process, so points of other fixtures are
          // skipped by group. The rest are summed over their attribute sets: points of 2 and 3
          // give 5.
          if (p.attributes.ToString().find(GroupAttr()) != std::string::npos) {
            n += std::get<int64_t>(p.value);
          }
        }
      }
    }
    return n;
  }
  // Counts the observations whose attributes contain both the group and part. An empty part
  // matches every point of the group.
  uint64_t HistogramCount(const metricsdk::ResourceMetrics& rm, const std::string& part) const {
    uint64_t n = 0;
    for (const auto& scope : rm.scopes) {
      for (const auto& m : scope.metrics) {
        if (m.name != kDDLEventDurationHistogramName) continue;
        for (const auto& p : m.histogram_points) {
          const std::string attrs = p.attributes.ToString();
          if (attrs.find(GroupAttr()) != std::string::npos &&
              attrs.find(part) != std::string::npos) {
            n += p.count;
          }
        }
      }
    }
    return n;
  }
  // Must equal the text form of the attribute that Applier builds from "ddl" and groupID_;
  // otherwise both metric readers return 0.
  std::string GroupAttr() const { return "cea_group_id=ddl_" + std::to_string(groupID_); }

  // Short limits make an operation that keeps failing give up after about five seconds instead of
  // holding up the test.
  static retry::Settings QuickSettings() {
    retry::Settings s;
    s.RetryDurationLimit = std::chrono::seconds(5);
    s.LongRetryDurationLimit = std::chrono::seconds(5);
    s.useQuickRetryingForTest = true;
    return s;
  }

  retry::Settings settings_ = QuickSettings();
  // Declared ahead of the typed clients and the map, so both sides are destroyed after them.
  DDLSide src_;
  DDLSide dst_;
  quarro::testing::Recorder recorder_;  // the destination's commands
  std::shared_ptr<const util::dbtypes::SourceClient> srcClient_;
  std::shared_ptr<const util::dbtypes::DestinationClient> dstClient_;
  std::shared_ptr<globalstate::GlobalUUIDMap> map_;
  std::shared_ptr<statistics::Stats> stats_ = statistics::NewStats(retry::Settings{});
  // A group number of the fixture's own, so the process-wide instruments' points stay apart.
  int groupID_ = NextGroupID();
  std::shared_ptr<ddlt::dbt::testing::LinesWriter> writer_ =
      std::make_shared<ddlt::dbt::testing::LinesWriter>();
  // Members are initialized in declaration order: the logger needs writer_, and ctx_ below needs
  // the logger. Keep the three in this order.
  shared::logger::Logger logger_ = shared::logger::NewLogger(writer_, eventlog::TraceLevel);
  tdcontext::C ctx_ = tdcontext::New(base::Context(), {}, logger_,
                                     std::make_shared<const tdcontext::HiddenFlagValues>());

 private:
  static int NextGroupID() {
    // One counter for the process: the first fixture gets 100, the next 101. The metric readers
    // match by substring, and numbers of equal length cannot be prefixes of one another, as 1
    // would be of 10.
    static std::atomic<int> next{100};
    return next++;
  }
  void StartSide(DDLSide& side, bool router, const std::string& version, bool recorded) {
    ddlt::tc::ClusterOptions o;
    // The same set name is used in the replicaSet parameter of the uri below; change both
    // together.
    o.repl_set = "rs";
    o.members.resize(1);
    o.routers = router ? 1 : 0;
    o.server.version = version;
    auto c = ddlt::tc::Cluster::Start(std::move(o));
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    side.cluster = std::move(*c);
    // Index 0 exists because exactly one member, and one router when asked for, was requested
    // above.
    const std::string host =
        router ? side.cluster->RouterAddresses()[0] : side.cluster->MemberAddresses()[0];
    side.uri = "quarrodb://" + host + "/";
    // Only for a direct connection to the replica set. Through a router the client talks to the
    // router, not to a member of the set.
    if (!router) side.uri += "?replicaSet=rs";
    auto co = quarro::options::Client();
    co->ApplyURI(side.uri);
    // The monitor is part of the connect options, so it has to be set before Connect.
    if (recorded) co->SetMonitor(recorder_.monitor());
    auto client = quarro::Client::Connect({co});
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    side.client = std::move(*client);
    side.port = router ? side.cluster->router_port(0) : side.cluster->member_port(0);
  }

  // Number of events built so far. Event raises it before use, so the first event is 1.
  int64_t seq_ = 0;
};

// Both sides replica sets.
class DDLEventApplierFixture : public DDLFixture {
 protected:
  // Takes the defaults: no routers and 8.0.0 on both sides. Tests that need routers or another
  // source version derive from DDLFixture and call StartClusters themselves.
  void SetUp() override { StartClusters(); }
};

}  // namespace tandry::cea::testing
