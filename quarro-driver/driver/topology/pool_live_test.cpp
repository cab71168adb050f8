// The pool with connections the server treats badly: the test cluster's failCommand fail point
// holding a reply past the read's deadline (the reply is drained before the connection is used
// again) or closing the connection, a raw peer that sends half a reply or a bad length, and
// routers behind a load balancer, each with its own service id.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/thread_annotations.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/driver/topology/pool.h"
#include "quarro-driver/driver/wire_reply.h"
#include "quarro-driver/driver/wire_request.h"
#include "quarro-driver/driver/wiremessage/wiremessage.h"
#include "quarro-driver/internal/driverutil/server_description.h"
#include "testcluster/cluster.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"

namespace quarro::topology {
namespace pool_live_test {

namespace bc = quarro::bsoncore;
namespace wm = driver::wiremessage;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;
using testcluster::Arr;
using testcluster::D;
using testcluster::I;
using testcluster::Obj;
using testcluster::S;

// An OP_MSG of { <name>: 1, <extra...>, $db: "admin" }.
Bytes Msg(std::string_view name, const std::function<void(Bytes&)>& extra = nullptr) {
  Bytes body;
  const int32_t at = bc::AppendDocumentStart(body);
  bc::AppendInt32Element(body, name, 1);
  if (extra) extra(body);
  bc::AppendStringElement(body, "$db", "admin");
  EXPECT_FALSE(bc::AppendDocumentEnd(body, at));
  Bytes m;
  const int32_t h = wm::AppendHeaderStart(m, wm::NextRequestID(), 0, wm::OpCode::OpMsg);
  driver::AppendMsgFlagsAndBody(m, 0, body);
  wm::PatchLength(m, h);
  return m;
}

// Sends a ping on conn and checks the reply answers it.
void Ping(connection& conn) {
  const Bytes ping = Msg("ping");
  ASSERT_FALSE(conn.writeWireMessage(base::Context(), ping));
  auto reply = conn.readWireMessage(base::Context());
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(wm::ReadHeader(ping).value.request_id, wm::ReadHeader(*reply).value.response_to);
  driver::DecodedReply decoded = driver::DecodeReply(std::move(*reply), nullptr);
  ASSERT_FALSE(decoded.error) << decoded.error.Message();
}

// Writes a ping and lets its read time out after `wait`; the connection stays open.
void PingTimesOut(connection& conn, base::Duration wait) {
  ASSERT_FALSE(conn.writeWireMessage(base::Context(), Msg("ping")));
  auto [ctx, cancel] = base::WithTimeout(base::Context(), wait);
  auto r = conn.readWireMessage(ctx);
  cancel();
  ASSERT_FALSE(r);
  ASSERT_TRUE(conn.awaitRemainingBytes().has_value()) << r.error().Message();
}

struct Drain {
  bool failed = false;
  std::vector<std::string> errors;
};

// Records the drains the pools report, for the life of the fixture.
class Drains {
 public:
  Drains() {
    BGReadCallback = [this](const std::string&, base::Time, base::Time, bool failed,
                            const std::vector<base::Error>& errs) {
      Drain d{failed, {}};
      for (const auto& e : errs) d.errors.push_back(e.Message());
      base::MutexLock lock(mu_);
      drains_.push_back(std::move(d));
      cv_.notify_all();
    };
  }
  ~Drains() { BGReadCallback = nullptr; }
  // Waits (in real time, bounded) for the next drain.
  std::optional<Drain> Next() {
    base::MutexLock lock(mu_);
    if (!cv_.wait_for(lock, 10s, [&]() REQUIRES(mu_) { return next_ < drains_.size(); }))
      return std::nullopt;
    return drains_[next_++];
  }

 private:
  base::Mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Drain> drains_ GUARDED_BY(mu_);
  size_t next_ GUARDED_BY(mu_) = 0;
};

struct Closed {
  std::mutex mu;
  std::vector<std::string> reasons;
  std::shared_ptr<event::PoolMonitor> Monitor() {
    auto m = std::make_shared<event::PoolMonitor>();
    m->Event = [this](const event::PoolEvent& e) {
      if (e.Type != event::ConnectionClosed) return;
      std::lock_guard lock(mu);
      reasons.push_back(e.Reason);
    };
    return m;
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return reasons;
  }
};

class PoolFailCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testcluster::Server::Start({});
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    auto admin = testcluster::RawClient::Connect(server_->port());
    ASSERT_TRUE(admin);
    admin_.emplace(std::move(*admin));
    poolConfig c;
    c.Address = address::Address(server_->address());
    c.MaxPoolSize = 1;
    c.MaintainInterval = -1s;
    c.PoolMonitor = closed_.Monitor();
    pool_ = pool::New(c, {});
    ASSERT_FALSE(pool_->ready());
  }
  void TearDown() override {
    if (pool_) pool_->close(base::Context());
    pool::WaitForBackgroundForTest();
  }
  void FailNextPing(testcluster::Document data) {
    data.Append("failCommands", Arr({S("ping")}));
    auto r = admin_->Command("admin", D({{"configureFailPoint", S("failCommand")},
                                         {"mode", Obj({{"times", I(1)}})},
                                         {"data", testcluster::Value::Doc(std::move(data))}}));
    ASSERT_TRUE(r) << r.error().Message();
  }

  Drains drains_;
  Closed closed_;
  std::unique_ptr<testcluster::Server> server_;
  std::optional<testcluster::RawClient> admin_;
  std::shared_ptr<pool> pool_;
};

// The server holds the reply 300 ms; the read gives up after 20 ms. Checked in, the connection
// is drained before anyone gets it: the one waiting checkout receives it once the late reply is
// read, and its next command gets its own reply.
TEST_F(PoolFailCommand, BlockedReplyIsDrainedBeforeReuse) {
  FailNextPing(D({{"blockConnection", testcluster::Value::Bool(true)}, {"blockTimeMS", I(300)}}));
  auto conn = pool_->checkOut(base::Context());
  ASSERT_TRUE(conn);
  PingTimesOut(**conn, 20ms);
  EXPECT_EQ(0, (*conn)->awaitRemainingBytes());
  ASSERT_FALSE(pool_->checkIn(*conn));
  EXPECT_EQ(0u, pool_->availableConnectionCount());  // draining, not idle

  auto again = pool_->checkOut(base::Context());  // waits for the drain (maxPoolSize 1)
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*conn, *again);
  auto drain = drains_.Next();
  ASSERT_TRUE(drain);
  EXPECT_FALSE(drain->failed);
  EXPECT_TRUE(drain->errors.empty());
  EXPECT_FALSE((*again)->awaitRemainingBytes());
  Ping(**again);
  ASSERT_FALSE(pool_->checkIn(*again));
  EXPECT_TRUE(closed_.Get().empty());
}

// Held longer than the drain's 400 ms: the drain fails, the connection is closed and discarded
// with the reason error, and the next checkout gets a new one.
TEST_F(PoolFailCommand, DrainTimeoutClosesTheConnection) {
  FailNextPing(D({{"blockConnection", testcluster::Value::Bool(true)}, {"blockTimeMS", I(3000)}}));
  auto conn = pool_->checkOut(base::Context());
  ASSERT_TRUE(conn);
  PingTimesOut(**conn, 20ms);
  ASSERT_FALSE(pool_->checkIn(*conn));
  auto drain = drains_.Next();
  ASSERT_TRUE(drain);
  EXPECT_TRUE(drain->failed);
  ASSERT_FALSE(drain->errors.empty());
  EXPECT_TRUE(drain->errors[0].starts_with("error reading the message size: ")) << drain->errors[0];
  EXPECT_NE(std::string::npos, drain->errors[0].find("i/o timeout")) << drain->errors[0];
  EXPECT_EQ(1u, drain->errors.size());
  EXPECT_EQ(std::vector<std::string>{"error"}, closed_.Get());

  auto fresh = pool_->checkOut(base::Context());
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_NE(*conn, *fresh);
  Ping(**fresh);
  ASSERT_FALSE(pool_->checkIn(*fresh));
}

// The server drops the connection instead of answering: it perished, and its check-in removes it.
TEST_F(PoolFailCommand, ClosedConnectionIsDiscardedAtCheckIn) {
  FailNextPing(D({{"closeConnection", testcluster::Value::Bool(true)}}));
  auto conn = pool_->checkOut(base::Context());
  ASSERT_TRUE(conn);
  ASSERT_FALSE((*conn)->writeWireMessage(base::Context(), Msg("ping")));
  auto r = (*conn)->readWireMessage(base::Context());
  ASSERT_FALSE(r);
  EXPECT_FALSE((*conn)->alive());
  EXPECT_FALSE((*conn)->awaitRemainingBytes());
  ASSERT_FALSE(pool_->checkIn(*conn));
  EXPECT_EQ(std::vector<std::string>{"error"}, closed_.Get());
  EXPECT_EQ(0u, pool_->totalConnectionCount());
  auto fresh = pool_->checkOut(base::Context());
  ASSERT_TRUE(fresh) << fresh.error().Message();
  Ping(**fresh);
  ASSERT_FALSE(pool_->checkIn(*fresh));
}

// A TCP listener on 127.0.0.1 whose one accepted connection the test writes to by hand.
class Peer {
 public:
  Peer() {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a));
    EXPECT_EQ(0, listen(listen_, 4));
    socklen_t len = sizeof a;
    EXPECT_EQ(0, getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len));
    port_ = ntohs(a.sin_port);
  }
  ~Peer() {
    if (client_ >= 0) ::close(client_);
    ::close(listen_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  void Accept() { client_ = accept(listen_, nullptr, nullptr); }
  void Send(const Bytes& b) {
    if (!b.empty()) {
      EXPECT_EQ(static_cast<ssize_t>(b.size()), write(client_, b.data(), b.size()));
    }
  }

 private:
  int listen_ = -1;
  int client_ = -1;
  uint16_t port_ = 0;
};

Bytes Length(int32_t n, size_t total) {
  Bytes b(total, 1);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(static_cast<uint32_t>(n) >> (8 * i));
  return b;
}

// What the drain reads after the read timed out, and how it ends.
TEST(PoolDrain, PeerRepliesTable) {
  struct Case {
    const char* name;
    Bytes before;  // sent before the read times out
    Bytes after;   // sent once the connection is checked in
    int32_t awaited;
    std::string error;  // empty: drained and kept
  } cases[] = {
      {"the rest of the body", Length(100, 14), Bytes(86, 2), 86, ""},
      {"the whole late reply", {}, Length(40, 40), 0, ""},
      {"the body stops short", Length(100, 14), Bytes(10, 2), 86,
       "error discarding 86 byte message: "},
      {"nothing comes", {}, {}, 0, "error reading the message size: "},
      {"a length below 4", {}, Length(2, 4), 0, "malformed message length: 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drains drains;
    Closed closed;
    Peer peer;
    poolConfig cfg;
    cfg.Address = address::Address(peer.address());
    cfg.MaintainInterval = -1s;
    cfg.PoolMonitor = closed.Monitor();
    auto p = pool::New(cfg, {});
    ASSERT_FALSE(p->ready());
    std::thread accept([&] { peer.Accept(); });
    auto conn = p->checkOut(base::Context());
    accept.join();
    ASSERT_TRUE(conn) << conn.error().Message();
    ASSERT_FALSE((*conn)->writeWireMessage(base::Context(), Msg("ping")));
    peer.Send(c.before);
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 50ms);
    auto r = (*conn)->readWireMessage(ctx);
    cancel();
    ASSERT_FALSE(r);
    ASSERT_EQ(c.awaited, (*conn)->awaitRemainingBytes());
    peer.Send(c.after);
    ASSERT_FALSE(p->checkIn(*conn));
    auto drain = drains.Next();
    ASSERT_TRUE(drain);
    EXPECT_EQ(!c.error.empty(), drain->failed);
    if (c.error.empty()) {
      EXPECT_TRUE(drain->errors.empty());
      EXPECT_EQ(1u, p->availableConnectionCount());
      EXPECT_TRUE(closed.Get().empty());
    } else {
      ASSERT_EQ(1u, drain->errors.size());
      EXPECT_TRUE(drain->errors[0].starts_with(c.error)) << drain->errors[0];
      EXPECT_EQ(std::vector<std::string>{"error"}, closed.Get());
      EXPECT_EQ(0u, p->totalConnectionCount());
    }
    p->close(base::Context());
    pool::WaitForBackgroundForTest();
  }
}

// The hello of a load-balanced connection, its reply parsed into the connection's description.
class LoadBalancedHello final : public driver::Handshaker {
 public:
  base::Result<driver::HandshakeInformation> GetHandshakeInformation(
      const base::Context& ctx, const address::Address& addr, qnet::Connection& conn) override {
    const Bytes hello =
        Msg("hello", [](Bytes& b) { bc::AppendBooleanElement(b, "loadBalanced", true); });
    if (base::Error err = conn.Write(ctx, hello)) return base::Unexpected(err);
    auto reply = conn.Read(ctx);
    if (!reply) return base::Unexpected(reply.error());
    driver::DecodedReply decoded = driver::DecodeReply(std::move(*reply), nullptr);
    if (decoded.error) return base::Unexpected(decoded.error);
    driver::HandshakeInformation info;
    info.Description = driverutil::NewServerDescription(addr, decoded.document());
    return info;
  }
  base::Error FinishHandshake(const base::Context&, qnet::Connection&) override { return nullptr; }
};

// The load balancer: sends each new connection to the next router in turn.
class RoundRobinDialer final : public Dialer {
 public:
  explicit RoundRobinDialer(std::vector<std::string> routers) : routers_(std::move(routers)) {}
  base::Result<std::unique_ptr<NetConn>> DialContext(const base::Context& ctx,
                                                     std::string_view network,
                                                     std::string_view) override {
    const std::string& to = routers_[next_.fetch_add(1) % routers_.size()];
    return DefaultDialer()->DialContext(ctx, network, to);
  }

 private:
  std::vector<std::string> routers_;
  std::atomic<size_t> next_{0};
};

// Two routers behind a load balancer: one service id each. Pinned connections show in a wait
// queue timeout, and a clear of one service id discards only that service's connections and
// leaves the pool ready.
TEST(PoolLoadBalanced, PinnedCountsAndServiceGenerations) {
  testcluster::ClusterOptions co;
  co.routers = 2;
  co.load_balanced = true;
  auto cluster = testcluster::Cluster::Start(co);
  ASSERT_TRUE(cluster) << cluster.error().Message();
  auto dialer = std::make_shared<RoundRobinDialer>((*cluster)->RouterAddresses());
  auto hello = std::make_shared<LoadBalancedHello>();
  std::vector<event::PoolEvent> cleared;
  std::mutex mu;
  auto monitor = std::make_shared<event::PoolMonitor>();
  monitor->Event = [&](const event::PoolEvent& e) {
    std::lock_guard lock(mu);
    if (e.Type == event::ConnectionPoolCleared) cleared.push_back(e);
  };
  poolConfig c;
  c.Address = address::Address((*cluster)->RouterAddresses()[0]);
  c.MaxPoolSize = 3;
  c.MaintainInterval = -1s;
  c.LoadBalanced = true;
  c.PoolMonitor = monitor;
  auto p =
      pool::New(c, {WithDialer([dialer](std::shared_ptr<Dialer>) { return dialer; }),
                    WithHandshaker([hello](std::shared_ptr<driver::Handshaker>) { return hello; }),
                    WithConnectionLoadBalanced([](bool) { return true; })});
  ASSERT_FALSE(p->ready());

  std::vector<std::shared_ptr<Connection>> handles;
  for (int i = 0; i < 3; ++i) {
    auto conn = p->checkOut(base::Context());
    ASSERT_TRUE(conn) << conn.error().Message();
    handles.push_back(std::make_shared<Connection>(*conn));
  }
  // Router 0, router 1, router 0 again.
  const auto service_a = (*handles[0]).Description().ServiceID;
  const auto service_b = (*handles[1]).Description().ServiceID;
  ASSERT_TRUE(service_a && service_b);
  EXPECT_NE(*service_a, *service_b);
  EXPECT_EQ(service_a, handles[2]->Description().ServiceID);

  ASSERT_FALSE(handles[0]->PinToCursor());
  ASSERT_FALSE(handles[0]->PinToCursor());  // a second pin of one handle counts once
  ASSERT_FALSE(handles[1]->PinToTransaction());
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 30ms);
  auto waited = p->checkOut(ctx);
  cancel();
  ASSERT_FALSE(waited);
  ASSERT_NE(nullptr, base::As<WaitQueueTimeoutError>(waited.error()));
  EXPECT_NE(std::string::npos,
            waited.error().Message().find(
                "; total connections: 3, maxPoolSize: 3, connections in use by cursors: 1, "
                "connections in use by transactions: 1, connections in use by other "
                "operations: 1, idle connections: 0, wait duration: "))
      << waited.error().Message();

  // Service a is cleared: its connections are stale, service b's are not, the pool stays ready.
  p->clear(base::New("service a failed"), service_a);
  EXPECT_EQ(pool::poolReady, p->getState());
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(1u, cleared.size());
    EXPECT_EQ(service_a, cleared[0].ServiceID);
  }
  EXPECT_TRUE(handles[0]->Stale());
  EXPECT_FALSE(handles[1]->Stale());
  EXPECT_TRUE(handles[2]->Stale());
  ASSERT_FALSE(handles[0]->UnpinFromCursor());
  ASSERT_FALSE(handles[0]->UnpinFromCursor());
  ASSERT_FALSE(handles[1]->UnpinFromTransaction());
  for (auto& h : handles) ASSERT_FALSE(h->Close());
  EXPECT_EQ(0u, p->pinnedCursorConnections());
  EXPECT_EQ(0u, p->pinnedTransactionConnections());
  EXPECT_EQ(1u, p->totalConnectionCount());  // service b's, idle
  EXPECT_EQ(1u, p->availableConnectionCount());
  auto again = p->checkOut(base::Context());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(service_b, (*again)->serviceID());
  ASSERT_FALSE(p->checkIn(*again));
  p->close(base::Context());
  pool::WaitForBackgroundForTest();
}

}  // namespace pool_live_test
}  // namespace quarro::topology
