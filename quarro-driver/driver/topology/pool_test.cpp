// The pool against the test cluster (connections dial a real server; no handshake unless a test
// asks for one), its generation map and checkout requests on their own, and the checked-out
// handle. Time-driven behaviour (maintenance rounds, idle expiry, close's wait) runs on a
// ManualClock.

#include "quarro-driver/driver/topology/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/manual_clock.h"
#include "base/panic_for_test.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/internal/logger/logger.h"
#include "quarro-driver/quarro/options/client_records.h"
#include "testcluster/server.h"

namespace quarro::topology {
namespace pool_test {

using namespace std::chrono_literals;

ObjectID SID(uint8_t b) {
  // Differs only in the last byte, so distinct values of b give distinct service ids.
  ObjectID id{};
  id[11] = b;
  return id;
}

TEST(GenerationMap, CountsClearsAndStaleness) {
  poolGenerationMap m;
  m.start();
  // A clear before the first connection raises the absent service id's entry to 1.
  m.clear(std::nullopt);
  // Both connections get 1: start made the entry at 0 and the clear raised it, and adding a
  // connection does not change the generation.
  EXPECT_EQ(1u, m.addConnection(std::nullopt));
  EXPECT_EQ(1u, m.addConnection(std::nullopt));
  m.clear(std::nullopt);
  // The second clear moved the entry to 2, and 1 is below it.
  EXPECT_TRUE(m.stale(std::nullopt, 1));
  m.removeConnection(std::nullopt);
  m.removeConnection(std::nullopt);
  // The entry went with its last connection: generation 0 is current again and counts anew.
  EXPECT_FALSE(m.getGeneration(std::nullopt).second);
  EXPECT_FALSE(m.stale(std::nullopt, 0));
  EXPECT_EQ(0u, m.addConnection(std::nullopt));

  // Service ids: a clear of one without an entry changes nothing; clears are per service id.
  m.clear(SID(1));
  // The clear just before found no entry to raise, so the id begins at 0 as if nothing had
  // happened.
  EXPECT_EQ(0u, m.addConnection(SID(1)));
  EXPECT_EQ(0u, m.addConnection(SID(2)));
  m.clear(SID(1));
  EXPECT_TRUE(m.stale(SID(1), 0));
  EXPECT_FALSE(m.stale(SID(2), 0));
  // The entry is still there because its one connection was never removed; the clear took it from
  // 0 to 1.
  EXPECT_EQ((std::pair<uint64_t, bool>{1, true}), m.getGeneration(SID(1)));

  m.state.store(poolGenerationMap::generationDisconnected);
  EXPECT_TRUE(m.stale(SID(2), 0));
  // Even a generation far above the current one is stale, because the disconnected state is tested
  // before any number is compared.
  EXPECT_TRUE(m.stale(std::nullopt, 99));
}

TEST(WantConnQueue, CleanFrontAndLenAcrossHeadAndTail) {
  wantConnQueue q;
  std::vector<std::shared_ptr<wantConn>> ws;
  for (int i = 0; i < 4; ++i) ws.push_back(std::make_shared<wantConn>());
  q.pushBack(ws[0]);
  q.pushBack(ws[1]);
  EXPECT_EQ(ws[0], q.popFront());  // tail moved to head; one left there
  q.pushBack(ws[2]);
  q.pushBack(ws[3]);
  // One request is left in the head and two are in the tail, so the length has to add both parts.
  EXPECT_EQ(3u, q.len());
  // Settles the last request of the head and the first of the tail, which makes cleanFront cross
  // from one to the other before it stops at ws[3].
  ASSERT_TRUE(ws[1]->tryDeliver(nullptr, base::New("a")));
  ASSERT_TRUE(ws[2]->tryDeliver(nullptr, base::New("b")));
  q.cleanFront();
  EXPECT_EQ(1u, q.len());
  EXPECT_EQ(ws[3], q.peekFront());
  EXPECT_EQ(ws[3], q.popFront());
  EXPECT_EQ(nullptr, q.popFront());
  EXPECT_EQ(0u, q.len());
}

TEST(WantConn, SettlesOnceAndRefusesMisuse) {
  wantConn w;
  EXPECT_TRUE(w.waiting());
  const base::Error first = base::New("first");
  EXPECT_TRUE(w.tryDeliver(nullptr, first));
  EXPECT_FALSE(w.waiting());
  EXPECT_FALSE(w.tryDeliver(nullptr, base::New("second")));
  EXPECT_EQ(first, w.result().second);
  // The request is already settled, yet the misuse still panics: the arguments are checked before
  // the settled flag.
  EXPECT_EQ("x/quarro/driver/topology: internal error: misuse of tryDeliver",
            base::PanicMessageForTest([&] { (void)w.tryDeliver(nullptr, nullptr); }));
}

// A request the maintainer settles through its delivery hook keeps no connection, yet it is
// settled: a second delivery is refused, so its connection stays with the caller that offered it.
TEST(WantConn, ADeliveryThroughTheHookSettlesTheRequest) {
  wantConn w;
  std::vector<std::shared_ptr<connection>> handed;
  // The hook only stores what it is handed, so the test can tell a connection passed on from one
  // kept in the request.
  w.setOnDelivered([&](std::shared_ptr<connection> c) { handed.push_back(std::move(c)); });
  auto first = connection::New(address::Address("127.0.0.1:1"), {});
  auto second = connection::New(address::Address("127.0.0.1:1"), {});
  EXPECT_TRUE(w.tryDeliver(first, nullptr));
  EXPECT_FALSE(w.waiting());
  EXPECT_FALSE(w.tryDeliver(second, nullptr));
  EXPECT_FALSE(w.tryDeliver(nullptr, base::New("late")));
  ASSERT_EQ(1u, handed.size());
  EXPECT_EQ(first, handed[0]);
  // Neither half of the result is set after a hook delivery, so a null pair must not be read as
  // still waiting.
  EXPECT_EQ(nullptr, w.result().first);
  EXPECT_EQ(nullptr, w.result().second);
}

// Dials through the default dialer once released; until then blocks (or fails with the context).
class GateDialer final : public Dialer {
 public:
  base::Result<std::unique_ptr<NetConn>> DialContext(const base::Context& ctx,
                                                     std::string_view network,
                                                     std::string_view address) override {
    {
      std::unique_lock lock(mu);
      // Counted before the wait begins, and announced, so WaitForDial returns once a dial has
      // reached the gate.
      ++waiting;
      cv.notify_all();
      cv.wait(lock, ctx.StopToken(), [&] { return open; });
      --waiting;
      // The wait also ends when the context does; a gate still shut then means the dial failed
      // with the context's error.
      if (!open) return base::Unexpected(ctx.Err());
    }
    return DefaultDialer()->DialContext(ctx, network, address);
  }
  // The gate stays open from here on, so later dials pass straight through.
  void Release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  // Returns false after ten seconds without a dial, which fails the test instead of hanging it.
  bool WaitForDial() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return waiting > 0; });
  }
  // Guards waiting and open. The condition variable is the _any kind because the plain one has no
  // wait that takes a stop token.
  std::mutex mu;
  std::condition_variable_any cv;
  int waiting = 0;
  bool open = false;
};

// Records the pool's events and its log lines.
struct Recorder {
  // Guards both vectors, since events and log lines can arrive from other threads than the test's.
  // The callbacks hold a bare pointer to the recorder, so it must outlive their last call.
  std::mutex mu;
  std::vector<event::PoolEvent> events;
  std::vector<std::string> lines;

  std::shared_ptr<event::PoolMonitor> Monitor() {
    auto m = std::make_shared<event::PoolMonitor>();
    m->Event = [this](const event::PoolEvent& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
    };
    return m;
  }
  int Count(std::string_view type, std::string_view reason = "") {
    std::lock_guard lock(mu);
    int n = 0;
    // An empty reason counts events of the type whatever their reason; otherwise both must match.
    for (const auto& e : events) n += e.Type == type && (reason.empty() || e.Reason == reason);
    return n;
  }
  int Lines(std::string_view message) {
    std::lock_guard lock(mu);
    // Matches the whole message, not a part of it.
    return static_cast<int>(std::count(lines.begin(), lines.end(), message));
  }
};

class Sink final : public options::LogSink {
 public:
  explicit Sink(Recorder& r) : r_(r) {}
  void Info(int, const std::string& message, const std::vector<options::AnyValue>&) override {
    std::lock_guard lock(r_.mu);
    r_.lines.push_back(message);
  }
  void Error(const base::Error&, const std::string& message,
             const std::vector<options::AnyValue>& kv) override {
    // Errors land in the same list as ordinary lines; the error value itself is dropped.
    Info(0, message, kv);
  }

 private:
  Recorder& r_;
};

// Polls (in real time, bounded) until cond holds.
template <class F>
bool Eventually(F cond) {
  // At most 2000 sleeps of 5 ms, about ten seconds, with one last look after the final sleep.
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// Gives each test its own server and recorder, and keeps the pools made through Make so that
// TearDown can close them.
class Pool : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testcluster::Server::Start({});
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
  }
  void TearDown() override {
    // A pool the test has closed itself is closed a second time here. The wait that follows
    // matters because rec_ is declared last and so destroyed first: background work must be over
    // before the recorder goes.
    for (auto& p : pools_) p->close(base::Context::Background());
    pool::WaitForBackgroundForTest();
  }

  poolConfig Config() {
    poolConfig c;
    c.Address = address::Address("127.0.0.1:" + std::to_string(server_->port()));
    c.PoolMonitor = rec_.Monitor();
    // Negative rather than zero, because zero turns into the ten-second default, as
    // SizesAsConfiguredAndEffective checks. Tests that want maintenance rounds set their own
    // interval.
    c.MaintainInterval = -1s;
    return c;
  }
  // The pool comes back paused, so a checkout fails until ready is called; Ready below does both.
  std::shared_ptr<pool> Make(poolConfig c, std::vector<ConnectionOption> opts = {}) {
    auto p = pool::New(std::move(c), std::move(opts));
    pools_.push_back(p);
    return p;
  }
  std::shared_ptr<pool> Ready(poolConfig c, std::vector<ConnectionOption> opts = {}) {
    auto p = Make(std::move(c), std::move(opts));
    EXPECT_FALSE(p->ready());
    return p;
  }

  std::unique_ptr<testcluster::Server> server_;
  std::vector<std::shared_ptr<pool>> pools_;
  Recorder rec_;
};

TEST_F(Pool, StatesReadyClosedAndThePausedError) {
  poolConfig c = Config();
  // Debug level for the connection component lets the pool's lines through to the recorder.
  auto logger = logger::Logger::New(std::make_shared<Sink>(rec_), 0,
                                    std::map<options::LogComponent, options::LogLevel>{
                                        {options::LogComponentConnection, options::LogLevelDebug}});
  ASSERT_TRUE(logger);
  c.Logger = std::shared_ptr<const logger::Logger>(std::move(*logger));
  auto p = Make(c);

  // A fresh pool is paused: the labelled command error, whose cause is the pool-cleared error.
  auto out = p->checkOut(base::Context::Background());
  ASSERT_FALSE(out);
  // The outer error carries the label and As follows the chain, so the same error also yields the
  // pool-cleared cause checked further down.
  const auto* cmd = base::As<driver::Error>(out.error());
  ASSERT_NE(nullptr, cmd) << out.error().Message();
  EXPECT_EQ(std::vector<std::string>{"TransientTransactionError"}, cmd->labels);
  const std::string cleared_text =
      "connection pool for " + c.Address.String() +
      " was cleared because another operation failed with: " + kNoClearCause;
  ASSERT_NE(nullptr, base::As<poolClearedError>(out.error()));
  EXPECT_EQ(cleared_text, base::As<poolClearedError>(out.error())->Message());
  EXPECT_EQ(1, rec_.Count(event::ConnectionCheckOutFailed, event::ReasonConnectionErrored));

  EXPECT_FALSE(p->ready());
  // Calling ready on a ready pool succeeds and changes nothing, which is why only one event is
  // counted.
  EXPECT_FALSE(p->ready());
  EXPECT_EQ(1, rec_.Count(event::ConnectionPoolReady));

  // Two clears in a row: one event, two lines.
  p->clear(base::New("boom"), std::nullopt);
  // The second clear finds the pool already paused. It raises no event, but it still logs and its
  // error replaces the first one as the cause later checkouts report.
  p->clear(base::New("boom again"), std::nullopt);
  EXPECT_EQ(1, rec_.Count(event::ConnectionPoolCleared));
  EXPECT_EQ(2, rec_.Lines("Connection pool cleared"));
  out = p->checkOut(base::Context::Background());
  ASSERT_FALSE(out);
  EXPECT_NE(std::string::npos, out.error().Message().find("failed with: boom again"));

  p->close(base::Context::Background());
  out = p->checkOut(base::Context::Background());
  ASSERT_FALSE(out);
  EXPECT_EQ(ErrPoolClosed, out.error());
  // A closed pool cannot be reopened: ready accepts a paused pool only.
  EXPECT_EQ(ErrPoolNotPaused, p->ready());
  EXPECT_EQ(1, rec_.Count(event::ConnectionCheckOutFailed, event::ReasonPoolClosed));
  EXPECT_EQ(1, rec_.Count(event::ConnectionPoolClosed));
  EXPECT_EQ(1, rec_.Lines("Connection pool created"));
}

TEST_F(Pool, SizesAsConfiguredAndEffective) {
  poolConfig c = Config();
  // Values that need adjusting: a minimum of 10 above the maximum of 5 is cut to 5, zero
  // maxConnecting becomes 2 and a zero interval becomes 10 s.
  c.MinPoolSize = 10;
  c.MaxPoolSize = 5;
  c.MaxConnecting = 0;
  c.MaintainInterval = 0s;
  auto p = Make(c);
  EXPECT_EQ(5u, p->minSize());
  EXPECT_EQ(2u, p->maxConnecting());
  EXPECT_EQ(base::Duration(10s), p->maintainInterval());
  // The events are read directly here rather than through Count, so the lock has to be taken by
  // hand.
  std::lock_guard lock(rec_.mu);
  ASSERT_FALSE(rec_.events.empty());
  EXPECT_EQ(event::ConnectionPoolCreated, rec_.events[0].Type);
  ASSERT_TRUE(rec_.events[0].PoolOptions);
  // The event reports the minimum as configured, 10, although the pool works with 5.
  EXPECT_EQ(10u, rec_.events[0].PoolOptions->MinPoolSize);
  EXPECT_EQ(5u, rec_.events[0].PoolOptions->MaxPoolSize);
}

TEST_F(Pool, CheckOutCheckInReusesLastInFirstOut) {
  auto p = Ready(Config());
  const base::Context ctx;
  auto a = p->checkOut(ctx);
  auto b = p->checkOut(ctx);
  ASSERT_TRUE(a && b);
  // With nothing idle the second checkout has to make a connection of its own.
  EXPECT_NE((*a)->driverConnectionID, (*b)->driverConnectionID);
  EXPECT_EQ(2u, p->totalConnectionCount());
  EXPECT_FALSE(p->checkIn(*a));
  EXPECT_FALSE(p->checkIn(*b));
  EXPECT_EQ(2u, p->availableConnectionCount());
  auto again = p->checkOut(ctx);
  ASSERT_TRUE(again);
  EXPECT_EQ(*b, *again);  // the last checked in comes out first
  EXPECT_EQ(2, rec_.Count(event::ConnectionCheckedIn));
  // Two connections but three checkouts, because the reused one counts again.
  EXPECT_EQ(3, rec_.Count(event::ConnectionCheckedOut));

  // A duplicate check-in is refused and leaves the idle list as it was.
  EXPECT_FALSE(p->checkIn(*again));
  // The refusal matters for more than the count: a connection listed twice could be handed to two
  // callers at once.
  base::Error dup = p->checkIn(*again);
  ASSERT_TRUE(dup);
  EXPECT_EQ("duplicate idle conn " + (*again)->id() + " in idle connections stack", dup.Message());
  EXPECT_EQ(2u, p->availableConnectionCount());

  // Another pool's connection is refused everywhere.
  auto other = Ready(Config());
  // The other pool has the same address, so ownership goes by the pool and not by the server.
  EXPECT_EQ(ErrWrongPool, other->checkIn(*a));
  EXPECT_EQ(ErrWrongPool, other->removeConnection(*a, {"x", "y"}, nullptr));
  EXPECT_EQ(ErrWrongPool, other->closeConnection(*a));
}

// The idle checkout that skips the request: only for a pool nobody observes, only while it is
// ready, and never with a connection a clear made stale; the counts stay those of checkOut.
TEST_F(Pool, IdleCheckoutFollowsTheStateAndTheCounts) {
  const base::Context ctx;
  auto watched = Ready(Config());
  auto w = watched->checkOut(ctx);
  ASSERT_TRUE(w);
  ASSERT_FALSE(watched->checkIn(*w));
  EXPECT_EQ(nullptr, watched->tryCheckOutIdle());  // a monitor sees every checkout

  poolConfig c = Config();
  // Without a monitor there is nobody to miss a checkout event, so the shortcut is open to this
  // pool.
  c.PoolMonitor = nullptr;
  auto p = Make(c);
  EXPECT_EQ(nullptr, p->tryCheckOutIdle());  // paused
  ASSERT_FALSE(p->ready());
  EXPECT_EQ(nullptr, p->tryCheckOutIdle());  // nothing idle yet
  auto a = p->checkOut(ctx);
  ASSERT_TRUE(a);
  ASSERT_FALSE(p->checkIn(*a));
  std::shared_ptr<connection> again = p->tryCheckOutIdle();
  EXPECT_EQ(*a, again);
  // The same connection moved from idle to in use: the total stays 1 while the available count
  // drops to 0.
  EXPECT_EQ(1u, p->totalConnectionCount());
  EXPECT_EQ(0u, p->availableConnectionCount());
  ASSERT_FALSE(p->checkIn(again));
  EXPECT_EQ(1u, p->availableConnectionCount());

  p->clear(base::New("boom"), std::nullopt);
  EXPECT_EQ(pool::poolPaused, p->getState());
  EXPECT_EQ(nullptr, p->tryCheckOutIdle());
  ASSERT_FALSE(p->ready());
  EXPECT_EQ(nullptr, p->tryCheckOutIdle());  // the stale connection went with the clear
  EXPECT_EQ(0u, p->totalConnectionCount());

  auto b = p->checkOut(ctx);
  ASSERT_TRUE(b);
  ASSERT_FALSE(p->checkIn(*b));
  p->close(ctx);
  EXPECT_EQ(pool::poolClosed, p->getState());
  EXPECT_EQ(nullptr, p->tryCheckOutIdle());
  // Close took the idle connection with it, so there is neither an idle nor a checked-out one
  // left.
  EXPECT_EQ(0u, p->totalConnectionCount());
}

// A monitor that names the types it takes gets those alone, from the slow checkout too, and one
// that takes neither checkout event leaves the idle checkout open.
TEST_F(Pool, MonitorTakesOnlyTheTypesItNames) {
  // The flag is false exactly for the cases that name a checkout started or checked out event;
  // naming check-ins does not shut the shortcut.
  const struct {
    const char* name;
    std::vector<std::string_view> types;
    bool idle_checkout;
  } cases[] = {
      {"lifecycle only",
       {event::ConnectionPoolCreated, event::ConnectionPoolReady, event::ConnectionCreated,
        event::ConnectionClosed, event::ConnectionPoolClosed},
       true},
      {"check-ins", {event::ConnectionCheckedIn}, true},
      {"checkout started", {event::ConnectionCheckOutStarted}, false},
      {"checked out", {event::ConnectionCheckedOut, event::ConnectionCheckedIn}, false},
  };
  // The types checked for each case. Pool cleared and checkout failed are not listed, since
  // nothing in this test brings them about.
  const std::string_view all[] = {
      event::ConnectionPoolCreated, event::ConnectionPoolReady,       event::ConnectionCreated,
      event::ConnectionReady,       event::ConnectionCheckOutStarted, event::ConnectionCheckedOut,
      event::ConnectionCheckedIn,   event::ConnectionClosed,          event::ConnectionPoolClosed};
  const base::Context ctx;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A recorder for each case, so the counts below start from zero.
    Recorder rec;
    auto monitor = rec.Monitor();
    const std::vector<std::string_view> types = tc.types;
    // The filter holds its own copy of the list and is asked again below, so the expectations use
    // the same answer as the pool.
    monitor->Takes = [types](std::string_view type) {
      return std::find(types.begin(), types.end(), type) != types.end();
    };
    poolConfig c = Config();
    c.PoolMonitor = monitor;
    auto p = Ready(c);
    auto a = p->checkOut(ctx);
    ASSERT_TRUE(a);
    ASSERT_FALSE(p->checkIn(*a));
    std::shared_ptr<connection> again = p->tryCheckOutIdle();
    EXPECT_EQ(tc.idle_checkout, again != nullptr);
    // Where the shortcut is shut, the second checkout takes the ordinary way, so each case ends
    // with two checkouts and two check-ins.
    if (!again) {
      auto slow = p->checkOut(ctx);
      ASSERT_TRUE(slow);
      again = *slow;
    }
    EXPECT_EQ(*a, again);
    ASSERT_FALSE(p->checkIn(again));
    p->close(ctx);

    for (std::string_view type : all) {
      SCOPED_TRACE(std::string(type));
      const bool takes = monitor->Takes(type);
      if (!takes) {
        EXPECT_EQ(0, rec.Count(type));
      } else if (type == event::ConnectionCheckOutStarted || type == event::ConnectionCheckedOut) {
        // Two is right only because a case that takes either type also has the shortcut shut; an
        // idle checkout raises neither event.
        EXPECT_EQ(2, rec.Count(type));  // both checkouts went through checkOut
      } else if (type == event::ConnectionCheckedIn) {
        EXPECT_EQ(2, rec.Count(type));
      } else if (type != event::ConnectionReady) {
        // One pool and one connection reused throughout, so creation, closing and the pool's own
        // events come once each.
        EXPECT_EQ(1, rec.Count(type));
      }
    }
  }
}

TEST_F(Pool, WaitQueueTimeoutNamesTheCounts) {
  poolConfig c = Config();
  // With room for one connection and that one held, the next checkout can only wait until its
  // context ends.
  c.MaxPoolSize = 1;
  auto p = Ready(c);
  auto held = p->checkOut(base::Context());
  ASSERT_TRUE(held);

  auto [ctx, cancel] = base::WithTimeout(base::Context(), 50ms);
  auto out = p->checkOut(ctx);
  cancel();
  ASSERT_FALSE(out);
  const auto* wq = base::As<WaitQueueTimeoutError>(out.error());
  ASSERT_NE(nullptr, wq);
  const std::string text = out.error().Message();
  EXPECT_TRUE(text.starts_with(
      "timed out while checking out a connection from connection pool: context deadline "
      "exceeded; total connections: 1, maxPoolSize: 1, idle connections: 0, wait duration: "))
      << text;
  // The context's error stays reachable behind the pool's, so callers can test for a deadline
  // without reading the text.
  EXPECT_TRUE(base::Is(out.error(), base::ErrDeadlineExceeded));
  EXPECT_EQ(1, rec_.Count(event::ConnectionCheckOutFailed, event::ReasonTimedOut));

  // Cancelled rather than timed out; the pinned counts show only for a load-balanced pool.
  auto [cctx, ccancel] = base::WithCancel(base::Context());
  ccancel();
  // The context is already cancelled on entry, and the text begins with canceled instead of timed
  // out.
  out = p->checkOut(cctx);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Message().starts_with(
      "canceled while checking out a connection from connection pool: context canceled; "));

  // Built by hand to check the text alone. No cause is set, so the semicolon follows the word pool
  // directly; 5 connections less 2 pinned by cursors and 1 by a transaction leave 2 for other
  // operations.
  WaitQueueTimeoutError lb;
  lb.maxPoolSize = 8;
  lb.totalConnections = 5;
  lb.availableConnections = 1;
  lb.pinned = pinnedConnections{2, 1};
  lb.waitDuration = 1500ms;
  EXPECT_EQ(
      "timed out while checking out a connection from connection pool; total connections: 5, "
      "maxPoolSize: 8, connections in use by cursors: 2, connections in use by transactions: 1, "
      "connections in use by other operations: 2, idle connections: 1, wait duration: 1.5s",
      lb.Message());
  EXPECT_FALSE(p->checkIn(*held));
}

TEST_F(Pool, ClearFailsAQueuedCheckoutAndItsConnectionEndsStale) {
  auto dialer = std::make_shared<GateDialer>();
  auto p = Ready(Config(), {WithDialer([dialer](std::shared_ptr<Dialer>) { return dialer; })});
  // A placeholder the thread overwrites; it is read only after the join, so it needs no lock.
  base::Result<std::shared_ptr<connection>> out = base::Unexpected(base::New("unset"));
  std::thread t([&] { out = p->checkOut(base::Context()); });
  // Without this wait the clear could come before the checkout, which would then meet a paused
  // pool and fail with the labelled error instead.
  ASSERT_TRUE(dialer->WaitForDial());
  p->clear(base::New("network down"), std::nullopt);
  // The gate is still shut at this point, so the join returns only because the clear settled the
  // waiting checkout.
  t.join();
  ASSERT_FALSE(out);
  const auto* cleared = base::As<poolClearedError>(out.error());
  ASSERT_NE(nullptr, cleared) << out.error().Message();
  EXPECT_EQ(nullptr, base::As<driver::Error>(out.error()));  // the plain error, not labelled
  EXPECT_TRUE(cleared->Retryable());

  dialer->Release();
  // The dial now succeeds with nobody waiting for it, and its connection is older than the clear,
  // so it is closed as stale instead of becoming idle.
  EXPECT_TRUE(Eventually([&] { return rec_.Count(event::ConnectionClosed, "stale") == 1; }));
  EXPECT_EQ(0u, p->totalConnectionCount());
}

TEST_F(Pool, ConnectErrorReachesTheCheckoutAndTheServer) {
  poolConfig c = Config();
  // Called by the creator after it failed the checkout: it may outlive this frame.
  auto handshake_errors = std::make_shared<std::atomic<int>>(0);
  // The counter is captured by value as a shared pointer, which keeps it alive for a call that
  // comes after the test has returned.
  c.handshakeErrFn = [handshake_errors](const base::Error&, uint64_t,
                                        const std::optional<ObjectID>&) { ++*handshake_errors; };
  c.Address = address::Address("127.0.0.1:1");  // nothing listens there
  auto p = Ready(c);
  auto out = p->checkOut(base::Context());
  ASSERT_FALSE(out);
  EXPECT_NE(nullptr, base::As<ConnectionError>(out.error()));
  // The checkout can return before the creator has finished cleaning up, hence the polling. The
  // handshake count is then read at once, so the callback has to run before the closed event.
  EXPECT_TRUE(Eventually([&] { return rec_.Count(event::ConnectionClosed, "error") == 1; }));
  EXPECT_EQ(1, handshake_errors->load());
  EXPECT_EQ(0u, p->totalConnectionCount());
}

TEST_F(Pool, MaintainerRoundsOfTenUpToMinSize) {
  base::ManualClock clock;
  poolConfig c = Config();
  c.Clock = &clock;
  // Thirty connections at ten a round take three rounds: one from ready and one from each of the
  // next two advances.
  c.MinPoolSize = 30;
  c.MaintainInterval = 10s;
  auto p = Make(c);
  ASSERT_TRUE(clock.WaitForTimers(1));  // the maintainer's ticker
  EXPECT_FALSE(p->ready());             // wakes the maintainer at once
  // The count rests at 10 because the next round waits for the manual clock, however long the
  // polling takes.
  ASSERT_TRUE(Eventually([&] { return p->availableConnectionCount() == 10; }));
  EXPECT_EQ(10u, p->totalConnectionCount());
  clock.Advance(10s);
  ASSERT_TRUE(Eventually([&] { return p->availableConnectionCount() == 20; }));
  clock.Advance(10s);
  ASSERT_TRUE(Eventually([&] { return p->availableConnectionCount() == 30; }));
  // Two more rounds at the minimum size must add nothing.
  clock.Advance(10s);
  clock.Advance(10s);
  // Lets any connection still being made finish first, so that a surplus one would show in the
  // total.
  pool::WaitForBackgroundForTest();
  EXPECT_EQ(30u, p->totalConnectionCount());
  EXPECT_EQ(0, rec_.Count(event::ConnectionCheckedIn));  // maintained connections raise none
  p->close(base::Context());                             // before the clock goes
}

TEST_F(Pool, IdleConnectionsExpireOnThePoolClock) {
  base::ManualClock clock;
  poolConfig c = Config();
  c.Clock = &clock;
  c.MaxIdleTime = 1s;
  auto p = Ready(c);
  auto a = p->checkOut(base::Context());
  ASSERT_TRUE(a);
  ASSERT_FALSE(p->checkIn(*a));
  // Half the allowed idle time, so the same connection is handed out again.
  clock.Advance(500ms);
  auto b = p->checkOut(base::Context());
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  ASSERT_FALSE(p->checkIn(*b));
  // 1500 ms since the last check-in is over the 1 s limit, so the checkout closes the connection
  // as idle and makes a new one.
  clock.Advance(1500ms);
  auto fresh = p->checkOut(base::Context());
  ASSERT_TRUE(fresh);
  EXPECT_NE(*a, *fresh);
  EXPECT_EQ(1, rec_.Count(event::ConnectionClosed, "idle"));
  ASSERT_FALSE(p->checkIn(*fresh));
  p->close(base::Context());  // before the clock goes
}

TEST_F(Pool, CloseWaitsForInUseConnectionsOnlyUntilItsDeadline) {
  base::ManualClock clock;
  auto p = Ready(Config());
  auto in_use = p->checkOut(base::Context());
  ASSERT_TRUE(in_use);
  // Only the context carries the manual clock, not the pool's config; close times its wait by the
  // context it is given.
  const base::Context base_ctx = base::WithClock(base::Context(), clock);
  auto [ctx, cancel] = base::WithTimeout(base_ctx, 1s);
  std::atomic<bool> closed{false};
  std::thread t([&, ctx = ctx] {
    p->close(ctx);
    closed = true;
  });
  // Advancing before both timers are registered could move the clock past a timer not yet set, and
  // the close would then wait for an advance that never comes.
  ASSERT_TRUE(clock.WaitForTimers(2));  // the deadline and the 100 ms ticker
  clock.Advance(500ms);
  // Half the deadline is gone and the connection is still out, so close must be waiting and the
  // closed event not yet raised.
  EXPECT_FALSE(closed.load());
  EXPECT_EQ(0, rec_.Count(event::ConnectionPoolClosed));
  // 500 ms and 500 ms make up the 1 s deadline: close stops waiting and removes the connection
  // although it is still checked out.
  clock.Advance(500ms);
  t.join();
  cancel();
  EXPECT_EQ(1, rec_.Count(event::ConnectionClosed, "poolClosed"));
  EXPECT_EQ(0u, p->totalConnectionCount());
  // Checked in after the close: discarded as stale, without a second removal event.
  EXPECT_FALSE(p->checkIn(*in_use));
  // Counted without a reason, so a second closing under any other name would show as well.
  EXPECT_EQ(1, rec_.Count(event::ConnectionClosed));

  // Without a deadline the close does not wait.
  auto q = Ready(Config());
  auto held = q->checkOut(base::Context());
  ASSERT_TRUE(held);
  q->close(base::Context());
  // Both pools report to the same recorder: one closing from the first pool and one from this.
  EXPECT_EQ(2, rec_.Count(event::ConnectionClosed, "poolClosed"));
}

TEST_F(Pool, HandlePinsCloseAndExpire) {
  auto p = Ready(Config());
  auto conn = p->checkOut(base::Context());
  ASSERT_TRUE(conn);
  auto h = std::make_shared<Connection>(*conn);
  EXPECT_FALSE(h->Compresses());  // nothing agreed in the handshake
  EXPECT_FALSE(h->SupportsStreaming());
  // While the handle still has its connection an unpin without a pin is an error; once it has been
  // given back the same call returns none, as checked further down.
  EXPECT_EQ(
      "attempted to unpin a connection from a cursor, but the connection is not pinned by "
      "any resources",
      h->UnpinFromCursor().Message());
  ASSERT_FALSE(h->PinToCursor());
  // The second pin is accepted but not counted under transactions: the first pin decides which
  // counter the connection stands in.
  ASSERT_FALSE(h->PinToTransaction());
  EXPECT_EQ(1u, p->pinnedCursorConnections());
  EXPECT_EQ(0u, p->pinnedTransactionConnections());
  // Close returns no error for a pinned handle but does nothing, so the owner of the pin can go on
  // using the connection.
  EXPECT_FALSE(h->Close());  // pinned: kept
  EXPECT_TRUE(h->Alive());
  EXPECT_EQ(0u, p->availableConnectionCount());
  // One unpin for each of the two pins, and only then does Close hand the connection back.
  ASSERT_FALSE(h->UnpinFromTransaction());
  ASSERT_FALSE(h->UnpinFromCursor());
  EXPECT_FALSE(h->Close());
  EXPECT_FALSE(h->Alive());
  EXPECT_EQ(0u, p->pinnedCursorConnections());
  EXPECT_EQ(1u, p->availableConnectionCount());
  // After giving the connection back.
  EXPECT_EQ("<closed>", h->ID());
  EXPECT_EQ("0.0.0.0", h->Address());
  EXPECT_TRUE(h->Stale());
  EXPECT_FALSE(h->UnpinFromCursor());
  EXPECT_EQ(
      "attempted to pin a connection for a transaction, but the connection has already "
      "been returned to the pool",
      h->PinToTransaction().Message());
  // The argument is empty on purpose: the closed handle is reported before anything would be sent.
  EXPECT_EQ(ErrConnectionClosed, h->Write(base::Context(), {}));
  // A closed handle answers as one that compresses, so that compressing reports the closing.
  EXPECT_TRUE(h->Compresses());
  std::vector<uint8_t> compressed;
  EXPECT_EQ(ErrConnectionClosed, h->CompressWireMessage({}, compressed));
  EXPECT_FALSE(h->SupportsStreaming());
  // Closing twice is harmless, and the connection is not checked in again.
  EXPECT_FALSE(h->Close());

  // Expire closes the connection, so the pool discards it, pinned or not.
  auto again = p->checkOut(base::Context());
  ASSERT_TRUE(again);
  auto e = std::make_shared<Connection>(*again);
  ASSERT_FALSE(e->PinToCursor());
  // The handle is still pinned, and the pool's cursor count has to drop with it, or it would stay
  // at 1 for a connection that no longer exists.
  EXPECT_FALSE(e->Expire());
  EXPECT_EQ(1, rec_.Count(event::ConnectionClosed, "error"));
  EXPECT_EQ(0u, p->totalConnectionCount());
  EXPECT_EQ(0u, p->pinnedCursorConnections());

  // A connection outside any pool cannot be pinned.
  auto loose = std::make_shared<Connection>(connection::New(address::Address("127.0.0.1:1"), {}));
  EXPECT_EQ(
      "attempted to pin a connection for a cursor, but the connection is not associated "
      "with a pool",
      loose->PinToCursor().Message());
}

// 64 threads check out and in over 8 connections while the pool is cleared and made ready again,
// then closed: every checkout settles and no connection is left.
TEST_F(Pool, StressWithClearsAndClose) {
  poolConfig c = Config();
  // Far fewer connections than threads, so checkouts keep queueing and the clears and the close
  // find requests waiting.
  c.MaxPoolSize = 8;
  auto p = Ready(c);
  std::atomic<bool> stop{false};
  std::atomic<int> settled{0};
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 64; ++i) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        ++started;
        // Bounds each wait, so a checkout nobody serves ends with an error and its thread can see
        // the stop flag.
        auto [ctx, cancel] = base::WithTimeout(base::Context(), 2s);
        auto conn = p->checkOut(ctx);
        cancel();
        ++settled;
        if (conn) {
          // The handle checks the connection in whatever state the pool has reached meanwhile,
          // which is how stale and late check-ins get exercised.
          auto h = std::make_shared<Connection>(*conn);
          (void)h->Close();
        }
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    std::this_thread::sleep_for(2ms);
    // Even rounds clear and odd rounds make the pool ready, ten of each, with 2 ms between them
    // for checkouts to get under way.
    if (round % 2 == 0) {
      p->clear(base::New("stress"), std::nullopt);
    } else {
      (void)p->ready();
    }
  }
  (void)p->ready();
  std::this_thread::sleep_for(5ms);
  // The pool is closed while the threads still run and stop is set only afterwards, so some
  // checkouts can meet the closed pool.
  p->close(base::Context());
  stop = true;
  // A checkout that never settled would hang here, before the counts are compared.
  for (auto& t : threads) t.join();
  EXPECT_EQ(started.load(), settled.load());
  // Connections still being made when the pool closed are disposed of in the background, so the
  // totals are final only after this.
  pool::WaitForBackgroundForTest();
  EXPECT_EQ(0u, p->totalConnectionCount());
  EXPECT_EQ(0u, p->availableConnectionCount());
  // Each connection created must be reported closed once, whether a clear, a check-in or the close
  // removed it; a leak or a double removal would upset the balance.
  EXPECT_EQ(rec_.Count(event::ConnectionCreated), rec_.Count(event::ConnectionClosed));
}

}  // namespace pool_test
}  // namespace quarro::topology
