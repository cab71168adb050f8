// Test support for the collection probes (storage statistics, the identifier sampler, random
// identifier detection): an in-process test cluster (a three-member replica set by default, and
// optionally a router over the same store), a recorded library client to the primary or the
// router, a typed source client over it with the sync's concerns and a chosen storage kind, an
// operation context whose log lines a test can read, quick retry settings, and raw setup
// commands. Only tests include it.

#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "internal/tandry/retry/retry.h"
#include "internal/tandry/util/dbtypes/test_support_test.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-go/uuid/uuid.h"
#include "testcluster/cluster.h"
#include "testcluster/core/value.h"
#include "testcluster/raw_client.h"

namespace tandry::util::collstats::testing {

namespace tc = testcluster;
using dbtypes::testing::Json;
using dbtypes::testing::LinesWriter;

struct ClusterShape {
  size_t members = 3;
  bool router = false;  // the client talks to a router over the members' store
  quarrogo::quarroext::serverstorage::StorageType storage =
      quarrogo::quarroext::serverstorage::AttachedStorage;
};

class ProbeFixture : public ::testing::Test {
 protected:
  void StartCluster(ClusterShape shape = {}) {
    tc::ClusterOptions o;
    o.repl_set = "rs";
    o.members.resize(shape.members);
    o.routers = shape.router ? 1 : 0;
    auto c = tc::Cluster::Start(std::move(o));
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    cluster_ = std::move(*c);
    const std::string host =
        shape.router ? cluster_->RouterAddresses()[0] : cluster_->MemberAddresses()[0];
    std::string uri = "quarrodb://" + host + "/";
    if (!shape.router) uri += "?replicaSet=rs";
    auto co = quarro::options::Client();
    co->ApplyURI(uri);
    co->SetMonitor(recorder_.monitor());
    co->SetHeartbeatInterval(std::chrono::milliseconds(500));
    auto client = quarro::Client::Connect({co});
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    client_ = std::move(*client);
    src_ = dbtypes::NewSourceClient({client_,
                                     dbtypes::testing::SyncOptions(uri, "majority"),
                                     {8, 0},
                                     dbtypes::CreatePerClientVersionFlags({8, 0}),
                                     shape.storage});
    raw_port_ = shape.router ? cluster_->router_port(0) : cluster_->member_port(0);
  }
  void TearDown() override {
    if (client_) (void)client_->Disconnect(base::Context());
  }

  // A setup command through a raw connection to port (0: the client's server); fails the test
  // unless the reply has ok 1 (or want_ok is false).
  tc::Document RunOn(uint16_t port, const std::string& db, const quarro::bson::D& cmd,
                     bool want_ok = true) {
    auto raw = tc::RawClient::Connect(port == 0 ? raw_port_ : port);
    EXPECT_TRUE(raw.has_value());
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
      EXPECT_TRUE(ok != nullptr && ok->IsNumber() && ok->AsDouble() == 1)
          << tc::ToDebugString(tc::Value::Doc(*reply));
    }
    return *reply;
  }
  tc::Document Run(const std::string& db, const quarro::bson::D& cmd, bool want_ok = true) {
    return RunOn(0, db, cmd, want_ok);
  }

  // Inserts docs into db.coll in batches of 1000, in order.
  void Insert(const std::string& db, const std::string& coll,
              const std::vector<quarro::bson::D>& docs) {
    for (size_t at = 0; at < docs.size(); at += 1000) {
      quarro::bson::A batch;
      for (size_t i = at; i < std::min(docs.size(), at + 1000); ++i) batch.push_back(docs[i]);
      Run(db, quarro::bson::D{{"insert", coll}, {"documents", std::move(batch)}});
    }
  }

  // What $collStats reports for db.coll on the server at port (0: every member), merged into
  // what is set already, for example {storageSize: 5} or {formatVersion: {a_1: 12}}.
  void SetReported(uint16_t port, const std::string& ns, const quarro::bson::D& values) {
    const quarro::bson::D cmd{{"testClusterSetReported", int32_t{1}},
                              {"collStats", quarro::bson::D{{ns, values}}}};
    if (port != 0) {
      RunOn(port, "admin", cmd);
      return;
    }
    for (size_t i = 0; i < members(); ++i) RunOn(cluster_->member_port(i), "admin", cmd);
  }

  size_t members() const { return cluster_->MemberAddresses().size(); }

  quarrogo::uuid::UUID UUIDOf(const std::string& db, const std::string& coll) {
    tc::Document reply = Run(db, quarro::bson::D{{"listCollections", int32_t{1}},
                                                 {"filter", quarro::bson::D{{"name", coll}}}});
    const tc::Value* batch =
        reply.Get("cursor") ? reply.Get("cursor")->doc.Get("firstBatch") : nullptr;
    EXPECT_TRUE(batch != nullptr && batch->Items().size() == 1) << db << "." << coll;
    if (batch == nullptr || batch->Items().size() != 1) return {};
    const tc::Value* uuid = batch->Items()[0]->doc.Get("info")->doc.Get("uuid");
    quarrogo::uuid::UUID::Bytes b{};
    std::copy(uuid->str.begin(), uuid->str.end(), b.begin());
    return quarrogo::uuid::UUID(b);
  }

  // failCommand on the client's server for `times` runs of command, with extra's fields in data.
  void FailCommand(const std::string& command, int times, const quarro::bson::D& extra) {
    quarro::bson::D data{{"failCommands", quarro::bson::A{command}}};
    for (const auto& e : extra) data.push_back(e);
    Run("admin", quarro::bson::D{{"configureFailPoint", "failCommand"},
                                 {"mode", quarro::bson::D{{"times", int32_t{times}}}},
                                 {"data", std::move(data)}});
  }

  // The commands named name as sent, without the fields the library adds to every command.
  std::vector<Json> Sent(const std::string& name) const {
    std::vector<Json> out;
    for (const quarro::testing::Sent& s : recorder_.Named(name)) {
      Json j = dbtypes::testing::ToJson(s.command);
      Json kept = Json::object();
      for (auto& [k, v] : j.items()) {
        if (k.starts_with("$") || k == "lsid") continue;
        kept[k] = v;
      }
      out.push_back(std::move(kept));
    }
    return out;
  }

  static retry::Settings QuickSettings() {
    retry::Settings s;
    s.RetryDurationLimit = std::chrono::seconds(5);
    s.LongRetryDurationLimit = std::chrono::seconds(5);
    s.useQuickRetryingForTest = true;
    return s;
  }

  retry::Settings settings_ = QuickSettings();
  quarro::testing::Recorder recorder_;
  std::unique_ptr<tc::Cluster> cluster_;
  std::shared_ptr<quarro::Client> client_;
  std::shared_ptr<const dbtypes::SourceClient> src_;
  uint16_t raw_port_ = 0;
  std::shared_ptr<LinesWriter> writer_ = std::make_shared<LinesWriter>();
  shared::logger::Logger logger_ = shared::logger::NewLogger(writer_, eventlog::TraceLevel);
  tdcontext::C ctx_ = tdcontext::New(base::Context(), {}, logger_,
                                     std::make_shared<const tdcontext::HiddenFlagValues>());
};

}  // namespace tandry::util::collstats::testing
