// A server's connection pool: the connections to one server that operations check out and back
// in. Idle connections are reused last in, first out; `maxConnecting` creator threads open new
// ones for queued checkouts (a connection counts against `maxSize` from its creation); a
// maintainer keeps `minSize` connections alive; connections that perished (closed, idle too long,
// or of an older generation) are discarded when the pool next looks at them. A clear raises the
// generation, pauses the pool until `ready` and fails every queued checkout.
//
//   auto p = pool::New(cfg, {WithHandshaker(...)});   // paused
//   (void)p->ready();
//   auto conn = p->checkOut(ctx);  ...  (void)p->checkIn(*conn);
//   p->close(ctx);
//
// The generation map (poolGenerationMap) stamps every connection with the generation of its
// service id; a checkout request (wantConn) is settled exactly once, by whichever of a creator, a
// check-in, a clear or a close gets there first, and waits in FIFO queues (wantConnQueue).
//
// Lock order: state lock, idle lock, creation lock, generation map, a request's mutex last; the
// idle lock is never taken under the creation lock. Background closes, drains and the
// maintainer's check-ins run on a small shared executor, never on a thread of their own.
//
// Thread-safety: every pool operation may be called from any thread at once. A pool is held by
// shared pointer (background work keeps it alive) and must be closed before it is dropped.

#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "quarro-driver/driver/deployment.h"
#include "quarro-driver/driver/description/server.h"
#include "quarro-driver/driver/topology/connection.h"
#include "quarro-driver/event/monitoring.h"

namespace quarro::logger {
class Logger;
}
namespace quarro::options {
class AnyValue;
}

namespace quarro::topology {

using description::ObjectID;
inline constexpr ObjectID NilObjectID{};

// ---- Generations ----

struct generationStats {
  uint64_t generation = 0;
  uint64_t numConns = 0;
};

class poolGenerationMap {
 public:
  enum : int64_t { generationDisconnected = 0, generationConnected = 1 };

  std::atomic<int64_t> state{generationDisconnected};

  // The generation to stamp a new connection with; counts it.
  uint64_t addConnection(const std::optional<ObjectID>& service_id) EXCLUDES(mu_);
  // Uncounts a connection; the entry goes when its last connection does.
  void removeConnection(const std::optional<ObjectID>& service_id) EXCLUDES(mu_);
  // Raises the generation of an existing entry.
  void clear(const std::optional<ObjectID>& service_id) EXCLUDES(mu_);
  // Always true while disconnected.
  bool stale(const std::optional<ObjectID>& service_id, uint64_t generation) const EXCLUDES(mu_);
  std::pair<uint64_t, bool> getGeneration(const std::optional<ObjectID>& service_id) const
      EXCLUDES(mu_);
  // The entry of the absent service id with no connections, and the state connected.
  void start() EXCLUDES(mu_);

 private:
  // Stores the generation of the absent service id's entry in nilGeneration_ (-1: none).
  void syncNilLocked() REQUIRES(mu_);

  mutable base::Mutex mu_;
  std::map<ObjectID, generationStats> generationMap_ GUARDED_BY(mu_);
  // The absent service id's generation as the map holds it, written under mu_ after every change
  // so that stale() of a connection without a service id takes no lock.
  std::atomic<int64_t> nilGeneration_{-1};
};

// ---- Checkout requests ----

class pool;

class wantConn {
 public:
  // Settles the request unless it is settled; false (and nothing changed) when it was.
  // REQUIRES: conn or err (else the process stops: misuse of tryDeliver).
  bool tryDeliver(std::shared_ptr<connection> conn, base::Error err) EXCLUDES(mu_);
  // Settles with err, giving a delivered connection back to p without a check-in event.
  // REQUIRES: err.
  void cancel(pool& p, base::Error err) EXCLUDES(mu_);
  bool waiting() const EXCLUDES(mu_);
  // Blocks until settled or ctx ends (true: settled).
  bool wait(const base::Context& ctx) EXCLUDES(mu_);
  std::pair<std::shared_ptr<connection>, base::Error> result() const EXCLUDES(mu_);
  // Called once, after settlement, with a delivered connection (which the request then no longer
  // holds). Runs on the settling thread, possibly under pool locks: it must only hand work off.
  void setOnDelivered(std::function<void(std::shared_ptr<connection>)> fn) EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  std::condition_variable_any cv_;
  bool ready_closed_ GUARDED_BY(mu_) = false;
  std::shared_ptr<connection> conn_ GUARDED_BY(mu_);
  base::Error err_ GUARDED_BY(mu_);
  std::function<void(std::shared_ptr<connection>)> on_delivered_ GUARDED_BY(mu_);
};

// FIFO of requests; guarded by the pool lock that owns it.
class wantConnQueue {
 public:
  size_t len() const { return head_.size() - headPos_ + tail_.size(); }
  void pushBack(std::shared_ptr<wantConn> w) { tail_.push_back(std::move(w)); }
  std::shared_ptr<wantConn> popFront();
  std::shared_ptr<wantConn> peekFront() const;
  // Pops settled requests off the front.
  void cleanFront();

 private:
  std::vector<std::shared_ptr<wantConn>> head_;
  size_t headPos_ = 0;
  std::vector<std::shared_ptr<wantConn>> tail_;
};

// ---- Errors ----

inline const base::Error& ErrPoolClosed =
    base::Sentinel(base::New("attempted to check out a connection from closed connection pool"));
inline const base::Error& ErrWrongPool =
    base::Sentinel(base::New("connection does not belong to this pool"));
inline const base::Error& ErrPoolNotPaused =
    base::Sentinel(base::New("only a paused pool can be marked ready"));

// The text that stands for a clear without a recorded cause.
inline constexpr const char* kNoClearCause = "no error recorded";

class poolClearedError final : public base::ErrorImpl, public driver::RetryablePoolError {
 public:
  poolClearedError(base::Error err, address::Address address)
      : err(std::move(err)), address(std::move(address)) {}
  base::Error err;
  address::Address address;

  // "connection pool for <address> was cleared because another operation failed with: <err>"
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
  std::string_view TypeName() const override { return "quarro::topology::poolClearedError"; }
  bool Retryable() const override { return true; }
};

struct pinnedConnections {
  uint64_t cursorConnections = 0;
  uint64_t transactionConnections = 0;
};

class WaitQueueTimeoutError final : public base::ErrorImpl {
 public:
  base::Error Wrapped;
  std::optional<pinnedConnections> pinned;  // load-balanced pools only
  uint64_t maxPoolSize = 0;
  int64_t totalConnections = 0;
  int64_t availableConnections = 0;
  base::Duration waitDuration{0};

  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
  std::string_view TypeName() const override { return "quarro::topology::WaitQueueTimeoutError"; }
};

// Called, when set, after each drain of a reply whose read timed out: the connection's address,
// start and end of the drain, whether it failed, and its errors. Set it before pools exist.
extern std::function<void(const std::string& address, base::Time start, base::Time end, bool failed,
                          const std::vector<base::Error>& errs)>
    BGReadCallback;
inline constexpr base::Duration BGReadTimeout = std::chrono::milliseconds(400);

// ---- The pool ----

struct poolConfig {
  address::Address Address;
  uint64_t MinPoolSize = 0;
  uint64_t MaxPoolSize = 0;    // 0: unlimited
  uint64_t MaxConnecting = 0;  // 0: 2
  base::Duration MaxIdleTime{0};
  base::Duration MaintainInterval{0};  // 0: 10 s; negative: no maintainer
  bool LoadBalanced = false;
  std::shared_ptr<const event::PoolMonitor> PoolMonitor;
  std::shared_ptr<const logger::Logger> Logger;
  std::function<void(const base::Error&, uint64_t, const std::optional<ObjectID>&)> handshakeErrFn;
  base::Duration ConnectTimeout{0};
  // The clock of the maintainer's ticks, idle times and event durations; the real clock when null.
  // It must outlive the pool's close.
  base::Clock* Clock = nullptr;
};

// Why a connection is closed: the log's text and the event's.
struct reason {
  const char* loggerConn;
  const char* event;
};

class pool : public std::enable_shared_from_this<pool> {
 public:
  enum State : int { poolPaused = 0, poolReady = 1, poolClosed = 2 };

  // Paused, with its creators (and maintainer) running.
  static std::shared_ptr<pool> New(poolConfig config, std::vector<ConnectionOption> opts);
  ~pool();
  pool(const pool&) = delete;
  pool& operator=(const pool&) = delete;

  [[nodiscard]] base::Error ready() EXCLUDES(stateMu_);
  // Waits for in-use connections (checking every 100 ms) only while ctx has a deadline.
  void close(const base::Context& ctx) EXCLUDES(stateMu_, idleMu_, createMu_);
  void clear(base::Error err, std::optional<ObjectID> service_id) {
    clearImpl(std::move(err), service_id, false);
  }
  // Also closes stale connections that are in use.
  void clearAll(base::Error err, std::optional<ObjectID> service_id) {
    clearImpl(std::move(err), service_id, true);
  }

  [[nodiscard]] base::Result<std::shared_ptr<connection>> checkOut(const base::Context& ctx)
      EXCLUDES(stateMu_);
  // What checkOut would return from the idle list of a ready pool, when nothing observes the
  // checkout (no monitor that takes its events, no connection log); null otherwise, or when
  // checkOut would have to wait. Idle connections found perished are removed as checkOut would
  // remove them.
  [[nodiscard]] std::shared_ptr<connection> tryCheckOutIdle() EXCLUDES(stateMu_, idleMu_);
  [[nodiscard]] base::Error checkIn(const std::shared_ptr<connection>& conn);
  [[nodiscard]] base::Error checkInNoEvent(const std::shared_ptr<connection>& conn)
      EXCLUDES(idleMu_);

  State getState() const EXCLUDES(stateMu_);
  size_t totalConnectionCount() const EXCLUDES(createMu_);
  size_t availableConnectionCount() const EXCLUDES(idleMu_);
  uint64_t getGenerationForNewConnection(const std::optional<ObjectID>& service_id) {
    return generation_.addConnection(service_id);
  }
  bool stale(const connection* conn) const;
  [[nodiscard]] base::Error closeConnection(const std::shared_ptr<connection>& conn);
  [[nodiscard]] base::Error removeConnection(const std::shared_ptr<connection>& conn, reason r,
                                             base::Error err) EXCLUDES(createMu_);

  void pinConnectionToCursor() { pinnedCursorConnections_.fetch_add(1); }
  void unpinConnectionFromCursor() { pinnedCursorConnections_.fetch_sub(1); }
  void pinConnectionToTransaction() { pinnedTransactionConnections_.fetch_add(1); }
  void unpinConnectionFromTransaction() { pinnedTransactionConnections_.fetch_sub(1); }
  uint64_t pinnedCursorConnections() const { return pinnedCursorConnections_.load(); }
  uint64_t pinnedTransactionConnections() const { return pinnedTransactionConnections_.load(); }

  const address::Address& address() const { return address_; }
  uint64_t minSize() const { return minSize_; }
  uint64_t maxConnecting() const { return maxConnecting_; }
  base::Duration maintainInterval() const { return maintainInterval_; }
  const poolGenerationMap& generation() const { return generation_; }
  poolGenerationMap& generation() { return generation_; }

  // Blocks until the shared executor has run every task handed to it so far (tests).
  static void WaitForBackgroundForTest();

 private:
  pool(poolConfig config, std::vector<ConnectionOption> opts);
  void start();

  bool getOrQueueForIdleConn(const std::shared_ptr<wantConn>& w) EXCLUDES(idleMu_);
  void queueForNewConn(std::shared_ptr<wantConn> w) EXCLUDES(createMu_);
  std::optional<reason> connectionPerished(const connection& conn) const;
  // The newest idle connection that has not perished, taken off the idle list; perished ones met
  // on the way are removed and closed. Null when none is left.
  std::shared_ptr<connection> popLiveIdleLocked() REQUIRES(idleMu_);
  void createConnections() EXCLUDES(createMu_);
  void maintain() EXCLUDES(stateMu_);
  void removePerishedConns() EXCLUDES(idleMu_);
  void clearImpl(base::Error err, std::optional<ObjectID> service_id, bool interrupt)
      EXCLUDES(stateMu_, idleMu_, createMu_);
  void interruptConnections(const std::vector<std::shared_ptr<connection>>& conns);
  void bgRead(std::shared_ptr<connection> conn, int32_t size);
  // Closes conn on the shared executor.
  void closeInBackground(std::shared_ptr<connection> conn);

  base::MonotonicTime now() const { return clock_->Monotonic(); }
  bool logEnabled() const;
  void logPoolMessage(const std::string& message, const std::vector<options::AnyValue>& kv) const;
  void raise(event::PoolEvent e) const;
  void checkOutFailed(base::MonotonicTime start, const char* log_reason, const char* event_reason,
                      const base::Error& err, bool log_error) const;

  std::atomic<int64_t> nextID_{0};
  std::atomic<uint64_t> pinnedCursorConnections_{0};
  std::atomic<uint64_t> pinnedTransactionConnections_{0};

  const address::Address address_;
  const poolConfig config_;  // as configured: what events and logs show
  uint64_t minSize_ = 0;
  uint64_t maxSize_ = 0;
  uint64_t maxConnecting_ = 2;
  bool loadBalanced_ = false;
  std::shared_ptr<const event::PoolMonitor> monitor_;
  // Whether the monitor takes the events every checkout raises, asked once at construction.
  bool checkOutStartedEvents_ = false;
  bool checkedOutEvents_ = false;
  bool checkedInEvents_ = false;
  std::shared_ptr<const logger::Logger> logger_;
  std::vector<ConnectionOption> connOpts_;
  poolGenerationMap generation_;
  base::Duration maintainInterval_{0};
  base::Clock* clock_ = nullptr;
  base::Channel<bool> maintainReady_{1};
  std::vector<std::thread> background_;  // creators and maintainer

  // The lock order of the header comment: stateMu_, idleMu_, createMu_, then the generation map's
  // and a request's mutexes.
  mutable base::SharedMutex stateMu_ ACQUIRED_BEFORE(idleMu_);  // the state lock
  State state_ GUARDED_BY(stateMu_) = poolPaused;
  // state_ as last stored (under stateMu_), for the readers that need no lock: getState, the
  // check-in, and the idle checkout.
  std::atomic<int> stateView_{poolPaused};
  base::Error lastClearErr_ GUARDED_BY(stateMu_);

  mutable base::Mutex createMu_;  // the creation lock
  std::condition_variable_any createCond_;
  bool backgroundCancelled_ GUARDED_BY(createMu_) = false;
  base::Context backgroundCtx_;
  base::CancelFunc cancelBackgroundCtx_;
  std::unordered_map<int64_t, std::shared_ptr<connection>> conns_ GUARDED_BY(createMu_);
  wantConnQueue newConnWait_ GUARDED_BY(createMu_);

  mutable base::Mutex idleMu_ ACQUIRED_BEFORE(createMu_);  // the idle lock
  std::vector<std::shared_ptr<connection>> idleConns_ GUARDED_BY(idleMu_);
  wantConnQueue idleConnWait_ GUARDED_BY(idleMu_);

  base::Duration connectTimeout_{0};
};

// The checked-out handle: forwards to the pooled connection, gives it back on Close unless a
// cursor or transaction pinned it, and closes it first on Expire. After it gave the connection
// back every operation answers as for a closed connection.
class Connection final : public qnet::ReadWriteCloser,
                         public qnet::Describer,
                         public qnet::Compressor,
                         public qnet::Pinner,
                         public qnet::Streamer,
                         public qnet::PartsWriter {
 public:
  // cleanup_server, when set, is the cleanup of the server that handed the connection out; it
  // runs once when the connection is given back.
  explicit Connection(std::shared_ptr<connection> conn,
                      std::function<void()> cleanup_server = nullptr);

  base::Result<std::vector<uint8_t>> Read(const base::Context& ctx) override;
  base::Error Write(const base::Context& ctx, std::span<const uint8_t> message) override;
  bool GathersWrites() const override;
  base::Error WriteParts(const base::Context& ctx,
                         std::span<const std::span<const uint8_t>> parts) override;
  base::Error CompressWireMessage(std::span<const uint8_t> src, std::vector<uint8_t>& dst) override;
  bool Compresses() const override;
  base::Error Close() override;
  // Closes the connection, then gives it back (pinned or not).
  base::Error Expire();
  bool Alive() const;

  std::string Address() const override;
  std::string LocalAddress() const;
  description::Server Description() const override;
  void CopyDescription(description::Server& out) const override;
  int64_t DriverConnectionID() const override;
  std::string ID() const override;
  uint64_t OIDCTokenGenID() const override { return oidcTokenGenID_.load(); }
  std::optional<int64_t> ServerConnectionID() const override;
  void SetOIDCTokenGenID(uint64_t id) override { oidcTokenGenID_.store(id); }
  bool Stale() const override;

  bool CurrentlyStreaming() const override;
  void SetStreaming(bool streaming) override;
  bool SupportsStreaming() const override;

  base::Error PinToCursor() override { return pin("cursor", true); }
  base::Error PinToTransaction() override { return pin("transaction", false); }
  base::Error UnpinFromCursor() override { return unpin("cursor"); }
  base::Error UnpinFromTransaction() override { return unpin("transaction"); }

 private:
  base::Error pin(const char* reason, bool cursor);
  base::Error unpin(const char* reason);
  base::Error cleanupReferences() REQUIRES(mu_);

  mutable base::SharedMutex mu_;
  std::shared_ptr<connection> connection_ GUARDED_BY(mu_);
  int refCount_ GUARDED_BY(mu_) = 0;
  std::function<void()> cleanupPoolFn_ GUARDED_BY(mu_);
  std::atomic<uint64_t> oidcTokenGenID_{0};
  std::function<void()> cleanupServerFn_ GUARDED_BY(mu_);
  std::shared_ptr<pool> pool_;  // keeps the owning pool alive while the connection is out
  // What a command asks of every handle, answered without the lock: whether connection_ is still
  // held (cleared under mu_ with it), and what the connection agreed on in its handshake, which
  // is over before it is checked out.
  std::atomic<bool> open_{false};
  bool compresses_ = false;
  bool canStream_ = false;
};

}  // namespace quarro::topology
