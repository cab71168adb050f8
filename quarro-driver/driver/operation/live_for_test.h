// The fixture of the builders' end-to-end tests: an in-process test server holding db.c with
// documents {_id: i, a: i % 2} for i < 5, one handshaken connection to it as the deployment, and
// a command monitor that keeps the name and body of every command started.

#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/driver/deployment.h"
#include "quarro-driver/driver/operation/builders_for_test.h"
#include "quarro-driver/driver/operation/hello.h"
#include "quarro-driver/driver/topology/connection.h"
#include "quarro-driver/event/monitoring.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"

namespace quarro::operation::testing_support {

inline int Docs(std::span<const uint8_t> batch) {
  auto v = bc::Array(batch).Values();
  return v ? static_cast<int>(v->size()) : 0;
}

// One handshaken connection to `server` as a single-connection deployment (null, with a test
// failure, when it cannot connect); the connection is added to `conns` for the caller to close.
inline std::shared_ptr<driver::Deployment> DialForTest(
    const testcluster::Server& server, std::vector<std::shared_ptr<topology::connection>>& conns) {
  auto hello = std::make_shared<Hello>();
  auto conn = topology::connection::New(
      address::Address(server.address()),
      {topology::WithHandshaker([hello](std::shared_ptr<topology::Handshaker>) { return hello; })});
  if (base::Error err = conn->connect(base::Context())) {
    ADD_FAILURE() << err.Message();
    return nullptr;
  }
  conns.push_back(conn);
  auto handle = qnet::NewConnection(std::static_pointer_cast<qnet::ReadWriteCloser>(
      std::make_shared<topology::initConnection>(conn)));
  return std::make_shared<driver::SingleConnectionDeployment>(handle);
}

class BuilderLive : public testing::Test {
 protected:
  virtual testcluster::ServerOptions Options() { return {}; }

  void SetUp() override {
    auto server = testcluster::Server::Start(Options());
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    auto admin = testcluster::RawClient::Connect(server_->port());
    ASSERT_TRUE(admin);
    admin_.emplace(std::move(*admin));
    // One insert per document, within any write batch limit.
    for (int i = 0; i < 5; ++i) {
      auto r = Admin("db", testcluster::D({{"insert", testcluster::S("c")},
                                           {"documents", testcluster::Arr({testcluster::Obj(
                                                             {{"_id", testcluster::I(i)},
                                                              {"a", testcluster::I(i % 2)}})})}}));
      ASSERT_TRUE(r) << r.error().Message();
    }

    deployment_ = Dial(*server_);
    ASSERT_TRUE(deployment_);
    monitor_ = std::make_shared<event::CommandMonitor>();
    monitor_->Started = [this](const base::Context&, const event::CommandStartedEvent& e) {
      names_.push_back(e.CommandName);
      bodies_.push_back(e.Command);
    };
  }
  void TearDown() override {
    for (const auto& conn : conns_) (void)conn->close();
  }

  // One handshaken connection to `server` as a deployment (null when it cannot connect); closed
  // at the end of the test.
  std::shared_ptr<driver::Deployment> Dial(const testcluster::Server& server) {
    return DialForTest(server, conns_);
  }

  base::Result<testcluster::Document> Admin(std::string_view db, testcluster::Document cmd) {
    return admin_->Command(db, std::move(cmd));
  }
  // Makes the server fail the named command with `code` until switched off.
  void FailWith(std::string_view command, int32_t code) {
    auto r = Admin(
        "admin",
        testcluster::D({{"configureFailPoint", testcluster::S("failCommand")},
                        {"mode", testcluster::S("alwaysOn")},
                        {"data", testcluster::Obj({
                                     {"failCommands", testcluster::Arr({testcluster::S(command)})},
                                     {"errorCode", testcluster::I(code)},
                                 })}}));
    ASSERT_TRUE(r) << r.error().Message();
  }

  std::unique_ptr<testcluster::Server> server_;
  std::optional<testcluster::RawClient> admin_;
  std::vector<std::shared_ptr<topology::connection>> conns_;
  std::shared_ptr<driver::Deployment> deployment_;
  std::shared_ptr<event::CommandMonitor> monitor_;
  std::vector<std::string> names_;
  std::vector<Bytes> bodies_;
};

}  // namespace quarro::operation::testing_support
