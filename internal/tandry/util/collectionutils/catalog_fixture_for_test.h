// Test support for the destination collection utilities, the collation translation and the
// catalog listing: a test cluster (a replica set, optionally with a router over the same store,
// at a chosen server version), a recorded library client to the member or the router, typed
// source and destination clients over it, an operation context whose log lines a test can read,
// quick retry settings, and raw setup commands. Only the tests include it.

#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/tandry/retry/retry.h"
#include "internal/tandry/util/dbtypes/test_support_test.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-go/uuid/uuid.h"
#include "quarro-go/versions/versions.h"
#include "testcluster/cluster.h"
#include "testcluster/core/value.h"
#include "testcluster/raw_client.h"

namespace tandry::util::collectionutils::testing {

namespace tc = testcluster;
using dbtypes::testing::Json;
using dbtypes::testing::LinesWriter;

class CatalogFixture : public ::testing::Test {
 protected:
  // A one-member replica set at version (as "8.0.0"); with a router, the client talks to it.
  void StartCluster(const std::string& version = "8.0.0", bool router = false) {
    tc::ClusterOptions o;
    o.repl_set = "rs";
    o.members.resize(1);
    o.routers = router ? 1 : 0;
    o.server.version = version;
    auto c = tc::Cluster::Start(std::move(o));
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    cluster_ = std::move(*c);
    const std::string host =
        router ? cluster_->RouterAddresses()[0] : cluster_->MemberAddresses()[0];
    std::string uri = "quarrodb://" + host + "/";
    if (!router) uri += "?replicaSet=rs";
    auto co = quarro::options::Client();
    co->ApplyURI(uri);
    co->SetMonitor(recorder_.monitor());
    auto client = quarro::Client::Connect({co});
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    client_ = std::move(*client);
    auto parsed = quarrogo::versions::ParseAnyServerVersion(version);
    ASSERT_TRUE(parsed.has_value());
    src_ = dbtypes::NewSourceClient({client_,
                                     dbtypes::testing::SyncOptions(uri, "majority"),
                                     *parsed,
                                     dbtypes::CreatePerClientVersionFlags(*parsed),
                                     {}});
    dst_ = dbtypes::NewDestinationClient({client_,
                                          dbtypes::testing::SyncOptions(uri, "majority"),
                                          *parsed,
                                          dbtypes::CreatePerClientVersionFlags(*parsed),
                                          {}});
    raw_port_ = router ? cluster_->router_port(0) : cluster_->member_port(0);
  }
  void TearDown() override {
    if (client_) (void)client_->Disconnect(base::Context());
  }

  // A setup command through a raw connection; fails the test unless the reply has ok 1.
  tc::Document Run(const std::string& db, const quarro::bson::D& cmd, bool want_ok = true) {
    auto raw = tc::RawClient::Connect(raw_port_);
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
      EXPECT_TRUE(ok != nullptr && ok->AsDouble() == 1) << db << " " << cmd.String();
    }
    return std::move(*reply);
  }
  void Create(const std::string& db, const std::string& coll, quarro::bson::D options = {}) {
    quarro::bson::D cmd{{"create", coll}};
    for (auto& e : options) cmd.push_back(std::move(e));
    Run(db, cmd);
  }
  // The UUID of db.coll as the server lists it.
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
  std::shared_ptr<const dbtypes::DestinationClient> dst_;
  uint16_t raw_port_ = 0;
  std::shared_ptr<LinesWriter> writer_ = std::make_shared<LinesWriter>();
  shared::logger::Logger logger_ = shared::logger::NewLogger(writer_, eventlog::TraceLevel);
  tdcontext::C ctx_ = tdcontext::New(base::Context(), {}, logger_,
                                     std::make_shared<const tdcontext::HiddenFlagValues>());
};

}  // namespace tandry::util::collectionutils::testing
