// Test support for the client API: a test cluster, a connected client whose command monitor
// records every command sent, and commands run through the engine in a given session.

#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/driver/operation/command.h"
#include "quarro-driver/driver/session/session.h"
#include "quarro-driver/event/monitoring.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/session.h"
#include "testcluster/cluster.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/raw_client.h"

namespace quarro::testing {

using Bytes = std::vector<uint8_t>;
namespace tc = testcluster;

// Copies of what one started event carried, held by value so that a test can inspect them after
// the command has finished.
struct Sent {
  std::string name;
  std::string db;
  Bytes command;
  std::string connection;  // "host:port[-n]"
};

// Records the commands a client sends, in order.
class Recorder {
 public:
  // The callback captures this, so a Recorder must stay at one address and outlive the clients
  // that hold its monitor. The lock is needed because commands can start on several threads at
  // once.
  Recorder() : monitor_(std::make_shared<event::CommandMonitor>()) {
    monitor_->Started = [this](const base::Context&, const event::CommandStartedEvent& e) {
      base::MutexLock lock(mu_);
      sent_.push_back({e.CommandName, e.DatabaseName, e.Command, e.ConnectionID});
    };
  }
  std::shared_ptr<event::CommandMonitor> monitor() const { return monitor_; }
  // The commands named `name` sent so far.
  std::vector<Sent> Named(const std::string& name) const {
    // The matches are copied out under the lock, so the caller can walk the result while the
    // client goes on sending.
    base::MutexLock lock(mu_);
    std::vector<Sent> out;
    for (const Sent& s : sent_) {
      if (s.name == name) out.push_back(s);
    }
    return out;
  }
  void Clear() {
    base::MutexLock lock(mu_);
    sent_.clear();
  }

 private:
  std::shared_ptr<event::CommandMonitor> monitor_;
  mutable base::Mutex mu_;
  std::vector<Sent> sent_ GUARDED_BY(mu_);
};

// AppendDocumentStart reserves the length field and returns its position; AppendDocumentEnd can
// fill it in only after body has appended the elements. An error there fails the test but the
// bytes are still returned.
inline Bytes Doc(const std::function<void(Bytes&)>& body) {
  Bytes b;
  const int32_t at = bsoncore::AppendDocumentStart(b);
  body(b);
  EXPECT_FALSE(bsoncore::AppendDocumentEnd(b, at));
  return b;
}

// A cluster and a client connected to it.
class ClientFixture : public ::testing::Test {
 protected:
  // repl_set empty: a standalone.
  void Start(const std::string& repl_set, size_t members = 1,
             std::shared_ptr<options::ClientOptions> extra = nullptr) {
    tc::ClusterOptions o;
    o.repl_set = repl_set;
    o.members.resize(members);
    auto c = tc::Cluster::Start(std::move(o));
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    cluster_ = std::move(*c);
    std::string uri = "quarrodb://" + cluster_->MemberAddresses()[0] + "/";
    if (!repl_set.empty()) uri += "?replicaSet=" + repl_set;
    auto co = options::Client();
    co->ApplyURI(uri);
    co->SetMonitor(recorder_.monitor());
    co->SetHeartbeatInterval(std::chrono::milliseconds(500));
    // extra follows the fixture's own options in the list and is null for a plain Start("").
    auto client = Client::Connect({co, extra});
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    client_ = std::move(*client);
  }
  void TearDown() override {
    // The result is dropped because a test may have disconnected already, which makes this second
    // call report an error. client_ is null when Start failed early or the test reset it.
    if (client_) (void)client_->Disconnect(base::Context());
  }

  // A raw connection to member i, for setup outside the client.
  std::unique_ptr<tc::RawClient> Raw(size_t i = 0) {
    auto r = tc::RawClient::Connect(cluster_->member_port(i));
    EXPECT_TRUE(r.has_value());
    if (!r) return nullptr;
    return std::make_unique<tc::RawClient>(std::move(*r));
  }
  void Admin(tc::Document cmd) {
    auto raw = Raw();
    ASSERT_TRUE(raw);
    auto r = raw->Command("admin", std::move(cmd));
    ASSERT_TRUE(r) << r.error().Message();
  }

  // Runs a command document through the engine in session s (may be null).
  base::Error Run(const base::Context& ctx, const std::string& db, Bytes cmd,
                  std::shared_ptr<session::Client> s) {
    operation::Command op(std::move(cmd));
    // Using the client's own deployment, clock and monitor makes these commands appear in
    // recorder_ beside those the client sends itself.
    op.Database(db)
        .Deployment(client_->deployment())
        .ClusterClock(client_->clock())
        .CommandMonitor(client_->monitor())
        .Session(std::move(s));
    return op.Execute(ctx);
  }
  base::Error Insert(const base::Context& ctx, std::shared_ptr<session::Client> s, int32_t id) {
    // Builds {insert: "c", documents: [{_id: id}]}. A BSON array is a document keyed by index,
    // hence the "0", and the inner document must be ended before the array around it.
    return Run(ctx, "db", Doc([&](Bytes& b) {
                 bsoncore::AppendStringElement(b, "insert", "c");
                 const int32_t arr = bsoncore::AppendArrayElementStart(b, "documents");
                 const int32_t d = bsoncore::AppendDocumentElementStart(b, "0");
                 bsoncore::AppendInt32Element(b, "_id", id);
                 EXPECT_FALSE(bsoncore::AppendDocumentEnd(b, d));
                 EXPECT_FALSE(bsoncore::AppendArrayEnd(b, arr));
               }),
               std::move(s));
  }

  // Declared first and so destroyed last: the client goes before the cluster it talks to, and both
  // go before the recorder that the monitor callback points into.
  Recorder recorder_;
  std::unique_ptr<tc::Cluster> cluster_;
  std::shared_ptr<Client> client_;
};

}  // namespace quarro::testing
