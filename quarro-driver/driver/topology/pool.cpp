/*
 * Runs a connection pool: a checkout takes an idle connection or waits for one, while background
 * threads open, replenish and discard connections. checkOut takes the newest connection on the
 * idle stack, or puts a wantConn in both the idle queue and the new-connection queue, where the
 * first delivery to succeed settles it. checkInNoEvent serves the first queue, the
 * createConnections threads the second, and maintain asks for connections up to the minimum size.
 * Clearing raises a generation, so older connections become stale and are discarded when next met.
 * Locks nest in the order stateMu_, idleMu_, createMu_, and slow closes go to a shared Executor.
 */
#include "quarro-driver/driver/topology/pool.h"

#include <algorithm>
#include <deque>

#include "base/bytes.h"
#include "base/format.h"
#include "base/ticker.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/driver/topology/topology_internal.h"
#include "quarro-driver/internal/binaryutil/binaryutil.h"
#include "quarro-driver/internal/logger/logger.h"
#include "quarro-driver/quarro/address/hostport.h"

namespace quarro::topology {

// When set, bgRead calls this last, with the address, the start and end times, whether the read
// failed, and the errors from reading, closing and checking in.
std::function<void(const std::string&, base::Time, base::Time, bool,
                   const std::vector<base::Error>&)>
    BGReadCallback;

namespace {

constexpr reason kReasonError{"An error occurred while using the connection", "error"};
constexpr reason kReasonIdle{
    "Connection has been available but unused for longer than the configured max idle time",
    "idle"};
constexpr reason kReasonStale{"Connection became stale because the pool was cleared", "stale"};
constexpr reason kReasonPoolClosed{"Connection pool was closed", "poolClosed"};

constexpr const char* kLogConnectionError =
    "An error occurred while trying to establish a new connection";
constexpr const char* kLogTimeout =
    "Wait queue timeout elapsed without a connection becoming available";

// The executor of the pools' short background work: closing discarded connections, draining
// replies whose read timed out, and checking in connections the maintainer asked for. A few
// worker threads, started as work arrives and kept for the life of the process.
class Executor {
 public:
  static Executor& Get() {
    static Executor* const executor = new Executor();  // never destroyed: workers outlive exit
    return *executor;
  }

  void Post(std::function<void()> task) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    queue_.push_back(std::move(task));
    // A thread is added only when no worker is waiting and fewer than kMaxWorkers exist; otherwise
    // the task stays queued until a worker takes it. Workers do not exit, so workers_ never falls.
    if (idle_ == 0 && workers_ < kMaxWorkers) {
      ++workers_;
      std::thread([this] { Run(); }).detach();
    }
    cv_.notify_one();
  }

  void WaitIdle() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    // Both tests are needed: the queue is already empty while the last task still runs, and that
    // task may post another.
    idle_cv_.wait(lock, [&]() REQUIRES(mu_) { return queue_.empty() && running_ == 0; });
  }

 private:
  static constexpr int kMaxWorkers = 4;

  void Run() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&]() REQUIRES(mu_) { return !queue_.empty(); });
      --idle_;
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      // Tasks run unlocked because they may call Post themselves, as bgRead does through
      // checkInNoEvent; holding mu_ here would deadlock them.
      lock.unlock();
      task();
      // Destroys the captures before the lock is retaken and before running_ drops. A capture may
      // be the last reference to a pool, whose destructor calls close and may Post, and WaitIdle
      // must not return until that is over.
      task = nullptr;
      lock.lock();
      --running_;
      if (queue_.empty() && running_ == 0) idle_cv_.notify_all();
    }
  }

  base::Mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable_any idle_cv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  int workers_ GUARDED_BY(mu_) = 0;
  // Workers blocked in Run waiting for a task; Post reads it to decide whether to start a thread.
  int idle_ GUARDED_BY(mu_) = 0;
  // Tasks taken off the queue and not yet finished, captures included.
  int running_ GUARDED_BY(mu_) = 0;
};

// Closing a connection: stop a connect in progress and wait for it, then close the stream.
base::Error CloseConn(connection& conn) {
  if (conn.state() == connection::connConnected) {
    conn.closeConnectContext();
    conn.wait();
  }
  if (base::Error err = conn.close()) {
    return NewConnectionError(conn.id(), err, false, "failed to close net.Conn");
  }
  return nullptr;
}

template <class F>
event::PoolEvent MakeEvent(F&& fill) {
  event::PoolEvent e;
  fill(e);
  return e;
}

// The cast truncates towards zero, so 1.9 ms is logged as 1.
int64_t WholeMS(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

// ---- Errors ----

std::string poolClearedError::Message() const {
  return base::Sprintf(
      "connection pool for %v was cleared because another operation failed with: %v",
      address.String(), err ? err.Message() : std::string(kNoClearCause));
}

std::vector<base::Error> poolClearedError::Unwrap() const {
  // Without a cause the list is empty; otherwise the cause is exposed, so a search of the error
  // chain can find it.
  if (!err) return {};
  return {err};
}

std::string WaitQueueTimeoutError::Message() const {
  std::string first = "timed out while checking out a connection from connection pool";
  if (Wrapped) {
    // Tells a caller that gave up from one whose time ran out; any wrapped error other than
    // ErrCanceled is worded as a timeout.
    const char* what = base::Is(Wrapped, base::ErrCanceled)
                           ? "canceled while checking out a connection from connection pool"
                           : "timed out while checking out a connection from connection pool";
    first = base::Sprintf("%s: %s", what, Wrapped.Message());
  }
  std::string text = base::Sprintf("%s; total connections: %d, maxPoolSize: %d, ", first,
                                   totalConnections, maxPoolSize);
  // checkOut fills pinned in load-balanced mode only. The last figure is what remains of the
  // total: 10 connections with 3 held by cursors and 2 by transactions leave 5 for other
  // operations.
  if (pinned) {
    const uint64_t total = static_cast<uint64_t>(totalConnections);
    text += base::Sprintf(
        "connections in use by cursors: %d, connections in use by transactions: %d, connections "
        "in use by other operations: %d, ",
        pinned->cursorConnections, pinned->transactionConnections,
        total - pinned->cursorConnections - pinned->transactionConnections);
  }
  text += base::Sprintf("idle connections: %d, wait duration: %s", availableConnections,
                        base::FormatDuration(waitDuration));
  return text;
}

std::vector<base::Error> WaitQueueTimeoutError::Unwrap() const {
  if (!Wrapped) return {};
  return {Wrapped};
}

// ---- pool ----

pool::pool(poolConfig config, std::vector<ConnectionOption> opts)
    : address_(config.Address), config_(config), connOpts_(std::move(opts)) {}

std::shared_ptr<pool> pool::New(poolConfig config, std::vector<ConnectionOption> opts) {
  // A zero MaxIdleTime adds no option; otherwise the option ignores the duration it is passed and
  // returns the configured one.
  if (config.MaxIdleTime != base::Duration(0)) {
    const base::Duration idle = config.MaxIdleTime;
    opts.push_back(WithIdleTimeout([idle](base::Duration) { return idle; }));
  }
  // start runs after the shared_ptr owns the pool, because maintain calls weak_from_this, which
  // gives an empty pointer on an object no shared_ptr owns yet.
  auto p = std::shared_ptr<pool>(new pool(config, std::move(opts)));
  p->start();
  return p;
}

void pool::start() {
  const poolConfig& c = config_;
  clock_ = c.Clock != nullptr ? c.Clock : &base::RealClock();
  minSize_ = c.MinPoolSize;
  maxSize_ = c.MaxPoolSize;
  // Zero selects the default of 2. The number is also the count of createConnections threads, and
  // so the limit on connects in progress at once.
  maxConnecting_ = c.MaxConnecting == 0 ? 2 : c.MaxConnecting;
  maintainInterval_ = c.MaintainInterval == base::Duration(0)
                          ? base::Duration(std::chrono::seconds(10))
                          : c.MaintainInterval;
  // A maximum of 0 means no limit, so it leaves the minimum alone. Otherwise the minimum is
  // capped: a minimum of 20 with a maximum of 10 becomes 10.
  if (maxSize_ != 0 && maxSize_ < minSize_) minSize_ = maxSize_;
  loadBalanced_ = c.LoadBalanced;
  monitor_ = c.PoolMonitor;
  // The monitor's answers for the checkout and checkin events are asked once here and kept, so
  // those paths test a flag instead of building an event nobody takes.
  if (monitor_) {
    checkOutStartedEvents_ = monitor_->TakesType(event::ConnectionCheckOutStarted);
    checkedOutEvents_ = monitor_->TakesType(event::ConnectionCheckedOut);
    checkedInEvents_ = monitor_->TakesType(event::ConnectionCheckedIn);
  }
  logger_ = c.Logger;
  connectTimeout_ = c.ConnectTimeout;
  {
    base::MutexLock lock(idleMu_);  // no other thread sees the pool yet
    // The reservation is capped at 1024 so that a huge maximum does not allocate up front; an
    // unlimited pool (0) reserves nothing and grows as needed.
    idleConns_.reserve(static_cast<size_t>(std::min<uint64_t>(maxSize_, 1024)));
  }
  generation_.start();
  // This must be in connOpts_ before the threads below start, since createConnections reads the
  // options for each new connection. The function holds a bare pointer to the pool.
  connOpts_.push_back(withGenerationNumberFn(
      [this](const std::optional<ObjectID>& sid) { return getGenerationForNewConnection(sid); }));

  // The connects' context runs on the real clock: its deadline becomes socket deadlines.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  backgroundCtx_ = ctx;
  cancelBackgroundCtx_ = cancel;
  for (uint64_t i = 0; i < maxConnecting_; ++i) {
    background_.emplace_back([this] { createConnections(); });
  }
  // A zero interval was replaced by 10 seconds above, so only a negative one gets here without
  // starting the thread; such a pool is not filled up to its minimum size.
  if (maintainInterval_ > base::Duration(0)) background_.emplace_back([this] { maintain(); });

  if (logEnabled()) {
    logPoolMessage("Connection pool created",
                   {"maxIdleTimeMS", WholeMS(c.MaxIdleTime), "minPoolSize", c.MinPoolSize,
                    "maxPoolSize", c.MaxPoolSize, "maxConnecting", c.MaxConnecting});
  }
  event::PoolEvent e;
  e.Type = event::ConnectionPoolCreated;
  // Reports the sizes as configured, so a minimum lowered to the maximum above still appears here
  // with its original value.
  e.PoolOptions = event::MonitorPoolOptions{
      .MaxPoolSize = c.MaxPoolSize, .MinPoolSize = c.MinPoolSize, .WaitQueueTimeoutMS = 0};
  raise(std::move(e));
}

pool::~pool() {
  // The background context has no deadline, so close does not wait for connections in use to come
  // back. It does end the background threads, which hold a bare pointer to the pool.
  if (getState() != poolClosed) close(base::Context::Background());
}

void pool::WaitForBackgroundForTest() { Executor::Get().WaitIdle(); }

bool pool::logEnabled() const {
  return logger_ && logger_->LevelComponentEnabled(logger::LevelDebug, logger::ComponentConnection);
}

void pool::logPoolMessage(const std::string& message,
                          const std::vector<options::AnyValue>& kv) const {
  if (!logEnabled()) return;
  logger::Connection rec;
  rec.Message = message;
  const std::string text = address_.String();
  // An address that does not split into host and port is logged whole as the host.
  if (auto hp = address::SplitHostPort(text)) {
    rec.ServerHost = hp->host;
    rec.ServerPort = hp->port;
  } else {
    rec.ServerHost = text;
  }
  logger_->Print(logger::LevelDebug, logger::ComponentConnection, message,
                 logger::SerializeConnection(rec, kv));
}

void pool::raise(event::PoolEvent e) const {
  if (!monitor_ || !monitor_->TakesType(e.Type)) return;
  if (e.Address.empty()) e.Address = address_.String();
  monitor_->Event(e);
}

// Reads the atomic copy of state_ without stateMu_. The answer may be out of date by the time it
// is used, so a caller that needs the state to hold must take the lock and read state_.
pool::State pool::getState() const { return static_cast<State>(stateView_.load()); }

// Counts connections from the moment createConnections registers them until removeConnection:
// those still connecting, the idle ones and those in use.
size_t pool::totalConnectionCount() const {
  base::MutexLock lock(createMu_);
  return conns_.size();
}

size_t pool::availableConnectionCount() const {
  base::MutexLock lock(idleMu_);
  return idleConns_.size();
}

// A null connection counts as stale.
bool pool::stale(const connection* conn) const {
  return conn == nullptr || generation_.stale(conn->serviceID(), conn->generation.load());
}

base::Error pool::ready() {
  {
    base::WriterLock lock(stateMu_);
    // Only a paused pool changes state. A ready one returns success without a second event, and a
    // closed one cannot be reopened.
    switch (state_) {
      case poolReady:
        return nullptr;
      case poolClosed:
        return ErrPoolNotPaused;
      case poolPaused:
        lastClearErr_ = nullptr;
        state_ = poolReady;
        stateView_.store(poolReady);
        break;
    }
  }
  // The lock is released before the monitor is called, so a handler may call back into the pool.
  // The send that follows wakes maintain, which then fills the pool without waiting for its next
  // tick.
  logPoolMessage("Connection pool ready", {});
  raise(MakeEvent([&](event::PoolEvent& e) { e.Type = event::ConnectionPoolReady; }));
  (void)maintainReady_.TrySend(true);
  return nullptr;
}

// The log and the event carry different reason texts. log_error adds err to the log alone; the
// event carries err except when the pool is closed.
void pool::checkOutFailed(base::MonotonicTime start, const char* log_reason,
                          const char* event_reason, const base::Error& err, bool log_error) const {
  const base::Duration d = now() - start;
  if (logEnabled()) {
    std::vector<options::AnyValue> kv = {"durationMS", WholeMS(d), "reason",
                                         std::string(log_reason)};
    if (log_error && err) {
      kv.emplace_back("error");
      kv.emplace_back(err.Message());
    }
    logPoolMessage("Connection checkout failed", kv);
  }
  event::PoolEvent e;
  e.Type = event::ConnectionCheckOutFailed;
  e.Duration = d;
  e.Reason = event_reason;
  if (std::string_view(event_reason) != event::ReasonPoolClosed) e.Error = err;
  raise(std::move(e));
}

// Null is not a failure: it also means that a monitor or the log wants the checkout's events, that
// the pool is not ready, or that no live connection is idle.
std::shared_ptr<connection> pool::tryCheckOutIdle() {
  // A monitor that takes the checkout's events sees them from checkOut.
  if (checkOutStartedEvents_ || checkedOutEvents_ || logEnabled()) return nullptr;
  // The state as last stored: a clear or close that comes after the test finds the connection
  // taken, as one that waited for this checkout would; one that raised the generation before it
  // leaves the connection stale, and the loop below discards it.
  if (getState() != poolReady) return nullptr;
  base::MutexLock lock(idleMu_);
  return popLiveIdleLocked();
}

// Takes from the back, where checkInNoEvent puts connections, so the most recently used go out
// first and surplus ones age at the front until they expire. The caller holds idleMu_, and
// removeConnection takes createMu_ inside it, so no code may take idleMu_ while holding createMu_.
std::shared_ptr<connection> pool::popLiveIdleLocked() {
  while (!idleConns_.empty()) {
    std::shared_ptr<connection> conn = std::move(idleConns_.back());
    idleConns_.pop_back();
    if (std::optional<reason> r = connectionPerished(*conn)) {
      (void)removeConnection(conn, *r, nullptr);
      // Closing can block, so it is left to the executor while idleMu_ is held.
      closeInBackground(conn);
      continue;
    }
    return conn;
  }
  return nullptr;
}

// Returns a connection, or ErrPoolClosed, the clear's error, the connect's error or a
// WaitQueueTimeoutError. Failures are reported through checkOutFailed after the state lock is
// released.
base::Result<std::shared_ptr<connection>> pool::checkOut(const base::Context& ctx) {
  if (logEnabled()) logPoolMessage("Connection checkout started", {});
  // Events are built only for a monitor that takes them (the address string costs an allocation).
  if (checkOutStartedEvents_) {
    raise(MakeEvent([&](event::PoolEvent& e) { e.Type = event::ConnectionCheckOutStarted; }));
  }
  const base::MonotonicTime start = now();

  auto checked_out = [&](const std::shared_ptr<connection>& conn) {
    const base::Duration d = now() - start;
    if (logEnabled()) {
      logPoolMessage("Connection checked out",
                     {"driverConnectionId", conn->driverConnectionID, "durationMS", WholeMS(d)});
    }
    if (!checkedOutEvents_) return;
    raise(MakeEvent([&](event::PoolEvent& e) {
      e.Type = event::ConnectionCheckedOut;
      e.ConnectionID = conn->driverConnectionID;
      e.Duration = d;
    }));
  };

  // The state lock is held shared until the request is settled from the idle list or queued.
  enum class Outcome { kClosed, kPaused, kIdle, kQueued };
  Outcome outcome = Outcome::kQueued;
  base::Error paused_err;
  auto w = std::make_shared<wantConn>();
  {
    // close and clearImpl change the state under the exclusive lock and drain both queues
    // afterwards. Holding it shared across the test and the queueing means a request either sees
    // the new state or is queued in time to be drained; without it, a request could wait in a
    // queue already emptied.
    base::ReaderLock state(stateMu_);
    if (state_ == poolClosed) {
      outcome = Outcome::kClosed;
    } else if (state_ == poolPaused) {
      auto cleared = std::make_shared<poolClearedError>(lastClearErr_, address_);
      // The clear error is wrapped in a driver::Error so that it carries the
      // TransientTransactionError label; the original cause stays reachable through the chain.
      auto e = std::make_shared<driver::Error>();
      e->message = cleared->Message();
      e->labels = {std::string(driver::TransientTransactionError)};
      e->wrapped = base::Error(std::move(cleared));
      paused_err = base::Error(std::move(e));
      outcome = Outcome::kPaused;
    } else if (getOrQueueForIdleConn(w)) {
      outcome = Outcome::kIdle;
    } else {
      queueForNewConn(w);
    }
  }
  if (outcome == Outcome::kClosed) {
    checkOutFailed(start, kReasonPoolClosed.loggerConn, event::ReasonPoolClosed, nullptr, false);
    return base::Unexpected(ErrPoolClosed);
  }
  if (outcome == Outcome::kPaused) {
    checkOutFailed(start, kLogConnectionError, event::ReasonConnectionErrored, paused_err, false);
    return base::Unexpected(paused_err);
  }
  if (outcome == Outcome::kIdle) {
    auto [conn, err] = w->result();
    if (conn) {
      checked_out(conn);
      return conn;
    }
    if (!err) err = ErrPoolClosed;  // not reached: a fresh request is settled with one or other
    w->cancel(*this, err);
    checkOutFailed(start, kLogConnectionError, event::ReasonConnectionErrored, err, true);
    return base::Unexpected(err);
  }

  // Measures the wait alone, for the timeout error's text; start covers the whole checkout and
  // feeds the events and logs.
  const base::MonotonicTime wait_start = now();
  if (w->wait(ctx)) {
    auto [conn, err] = w->result();
    if (conn) {
      checked_out(conn);
      return conn;
    }
    w->cancel(*this, err);
    checkOutFailed(start, kLogConnectionError, event::ReasonConnectionErrored, err, true);
    return base::Unexpected(err);
  }

  // The wait ended because of ctx. The request is cancelled before the failure is reported, so
  // that it stops competing for connections.
  base::Error ctx_err = ctx.Err();
  w->cancel(*this, ctx_err);
  checkOutFailed(start, kLogTimeout, event::ReasonTimedOut, ctx_err, false);
  auto timeout = std::make_shared<WaitQueueTimeoutError>();
  timeout->Wrapped = ctx_err;
  timeout->maxPoolSize = maxSize_;
  // The two counts are taken under separate locks, so they may describe slightly different
  // moments.
  timeout->totalConnections = static_cast<int64_t>(totalConnectionCount());
  timeout->availableConnections = static_cast<int64_t>(availableConnectionCount());
  timeout->waitDuration = now() - wait_start;
  if (loadBalanced_) {
    timeout->pinned = pinnedConnections{pinnedCursorConnections(), pinnedTransactionConnections()};
  }
  return base::Unexpected(base::Error(std::move(timeout)));
}

// True means the request is settled, false that it now waits. The search and the queueing share
// one hold of idleMu_; otherwise a connection checked in between them would go idle while this
// request waited.
bool pool::getOrQueueForIdleConn(const std::shared_ptr<wantConn>& w) {
  base::MutexLock lock(idleMu_);
  if (std::shared_ptr<connection> conn = popLiveIdleLocked()) {
    // A request already settled refuses the connection, which goes back on top of the stack.
    if (!w->tryDeliver(conn, nullptr)) idleConns_.push_back(std::move(conn));
    return true;
  }
  idleConnWait_.cleanFront();
  idleConnWait_.pushBack(w);
  return false;
}

void pool::queueForNewConn(std::shared_ptr<wantConn> w) {
  {
    base::MutexLock lock(createMu_);
    newConnWait_.cleanFront();
    newConnWait_.pushBack(std::move(w));
  }
  createCond_.notify_one();
}

// The order decides the reason reported: a connection both past its idle limit and stale is
// reported as idle. A zero idle timeout means it does not expire.
std::optional<reason> pool::connectionPerished(const connection& conn) const {
  if (conn.closed()) return kReasonError;
  if (conn.idleTimeout() != base::Duration(0) && conn.idleTimeoutExpired(now())) return kReasonIdle;
  if (stale(&conn)) return kReasonStale;
  return std::nullopt;
}

void pool::createConnections() {
  for (;;) {
    base::MutexLock lock(createMu_);
    // A request alone is not enough: there must also be room under the maximum. removeConnection
    // notifies this condition when it frees a slot.
    createCond_.wait(lock, [&]() REQUIRES(createMu_) {
      return backgroundCancelled_ ||
             (newConnWait_.len() > 0 && (maxSize_ == 0 || conns_.size() < maxSize_));
    });
    if (backgroundCancelled_) return;
    newConnWait_.cleanFront();
    std::shared_ptr<wantConn> w = newConnWait_.popFront();
    // cleanFront can leave the queue empty even though the wait saw an entry.
    if (!w) continue;
    std::shared_ptr<connection> conn = connection::New(address_, connOpts_);
    conn->pool = this;
    conn->driverConnectionID = nextID_.fetch_add(1) + 1;
    // The slot is taken before connecting, under the same lock as the size test, so threads cannot
    // overshoot the maximum: with 4 of 5 slots used and two requests waiting, one thread takes the
    // fifth and the other waits.
    conns_[conn->driverConnectionID] = conn;
    // Connecting may take long, and holding createMu_ would stall the other creators and each
    // checkout that queues.
    lock.unlock();

    if (logEnabled()) {
      logPoolMessage("Connection created", {"driverConnectionId", conn->driverConnectionID});
    }
    raise(MakeEvent([&](event::PoolEvent& e) {
      e.Type = event::ConnectionCreated;
      e.ConnectionID = conn->driverConnectionID;
    }));
    const base::MonotonicTime start = now();

    base::Error err;
    // With no connect timeout, the connect is bounded by the pool's context alone, which close
    // cancels.
    if (connectTimeout_ != base::Duration(0)) {
      auto [ctx, cancel] = base::WithTimeout(backgroundCtx_, connectTimeout_);
      err = conn->connect(ctx);
      cancel();
    } else {
      err = conn->connect(backgroundCtx_);
    }
    if (err) {
      (void)w->tryDeliver(nullptr, err);
      // The request got its error first, because it may still be in the idle queue: if this
      // callback clears the pool, clearImpl would otherwise settle it with a poolClearedError and
      // hide the real cause.
      if (config_.handshakeErrFn) {
        config_.handshakeErrFn(err, conn->generation.load(), conn->serviceID());
      }
      (void)removeConnection(conn, kReasonError, err);
      (void)closeConnection(conn);
      continue;
    }
    const base::Duration d = now() - start;
    if (logEnabled()) {
      logPoolMessage("Connection ready",
                     {"driverConnectionId", conn->driverConnectionID, "durationMS", WholeMS(d)});
    }
    raise(MakeEvent([&](event::PoolEvent& e) {
      e.Type = event::ConnectionReady;
      e.ConnectionID = conn->driverConnectionID;
      e.Duration = d;
    }));
    // The request may have been settled by a returned connection or given up meanwhile. The new
    // connection then goes to another waiter or the idle stack, without a checked-in event since
    // it was not checked out.
    if (!w->tryDeliver(conn, nullptr)) (void)checkInNoEvent(conn);
  }
}

void pool::maintain() {
  std::vector<std::shared_ptr<wantConn>> wantConns;
  wantConns.reserve(static_cast<size_t>(std::min<uint64_t>(minSize_, 1024)));
  // The delivery callback may run after the pool is gone, and a weak reference does not keep the
  // pool alive.
  std::weak_ptr<pool> self = weak_from_this();
  base::Ticker ticker(*clock_, maintainInterval_);
  for (;;) {
    auto got = base::SelectRecv(backgroundCtx_, ticker.C(), maintainReady_);
    if (!got) break;
    // Held for the whole round, so a clear cannot pause the pool between the state test and the
    // queueing of new requests.
    base::ReaderLock state(stateMu_);
    if (state_ != poolReady) continue;
    removePerishedConns();
    std::erase_if(wantConns, [](const std::shared_ptr<wantConn>& w) { return !w->waiting(); });
    // Requests still waiting count as connections to come: a minimum of 5 with 2 connections and 1
    // request waiting asks for 2 more. A request whose connection is already being made counts
    // twice, so a round may ask for fewer than are missing; a later round asks for the rest.
    int64_t n = static_cast<int64_t>(minSize_) - static_cast<int64_t>(totalConnectionCount()) -
                static_cast<int64_t>(wantConns.size());
    // Spreads the filling out: an empty pool with a minimum of 50 asks for 10 per round. A
    // negative n, when the pool is above its minimum, queues nothing.
    n = std::min<int64_t>(n, 10);
    for (int64_t i = 0; i < n; ++i) {
      auto w = std::make_shared<wantConn>();
      // The connection goes idle; the wait for it takes no thread.
      w->setOnDelivered([self](std::shared_ptr<connection> conn) {
        Executor::Get().Post([self, conn = std::move(conn)] {
          if (auto p = self.lock()) {
            (void)p->checkInNoEvent(conn);
          } else {
            (void)CloseConn(*conn);
          }
        });
      });
      queueForNewConn(w);
      wantConns.push_back(std::move(w));
    }
  }
  // Settles the requests this thread still has outstanding once the context is cancelled.
  for (const auto& w : wantConns) w->cancel(*this, ErrPoolClosed);
}

// Rebuilds the list in its old order, since popLiveIdleLocked relies on the newest connection
// being last.
void pool::removePerishedConns() {
  base::MutexLock lock(idleMu_);
  std::vector<std::shared_ptr<connection>> keep;
  keep.reserve(idleConns_.size());
  for (auto& conn : idleConns_) {
    if (std::optional<reason> r = connectionPerished(*conn)) {
      (void)removeConnection(conn, *r, nullptr);
      closeInBackground(conn);
    } else {
      keep.push_back(std::move(conn));
    }
  }
  idleConns_ = std::move(keep);
}

base::Error pool::checkIn(const std::shared_ptr<connection>& conn) {
  if (!conn) return nullptr;
  if (conn->pool != this) return ErrWrongPool;
  if (logEnabled()) {
    logPoolMessage("Connection checked in", {"driverConnectionId", conn->driverConnectionID});
  }
  // The event comes before the connection becomes available; afterwards another thread could take
  // it and raise its checked-out event first.
  if (checkedInEvents_) {
    raise(MakeEvent([&](event::PoolEvent& e) {
      e.Type = event::ConnectionCheckedIn;
      e.Address = conn->addr().String();
      e.ConnectionID = conn->driverConnectionID;
    }));
  }
  return checkInNoEvent(conn);
}

// Shared by checkIn, new connections nobody took and drained connections. A usable connection goes
// to the first waiter that accepts it, else onto the idle stack; an unusable one is removed and
// closed in the background.
base::Error pool::checkInNoEvent(const std::shared_ptr<connection>& conn) {
  if (!conn) return nullptr;
  if (conn->pool != this) return ErrWrongPool;
  // An earlier reply is still unread, and the next user would take its bytes for its own reply.
  // The mark is cleared first so that bgRead's own check-in passes this test, and the task holds
  // the pool alive until it is done.
  if (std::optional<int32_t> due = conn->awaitRemainingBytes()) {
    conn->clearAwaitRemainingBytes();
    Executor::Get().Post([self = shared_from_this(), conn, n = *due] { self->bgRead(conn, n); });
    return nullptr;
  }
  // The idle time starts at check-in, before the test below, so that time spent in use does not
  // count against the limit.
  if (conn->idleTimeout() > base::Duration(0)) conn->bumpIdleStart(now());
  std::optional<reason> r = connectionPerished(*conn);
  if (!r && getState() == poolClosed) r = kReasonPoolClosed;
  if (r) {
    (void)removeConnection(conn, *r, nullptr);
    closeInBackground(conn);
    return nullptr;
  }
  base::MutexLock lock(idleMu_);
  // A close may have emptied the idle list since the test above; it disconnects the generation
  // map before it does, so a connection arriving now would stay idle in a closed pool for ever.
  if (generation_.state.load() == poolGenerationMap::generationDisconnected) {
    (void)removeConnection(conn, kReasonStale, nullptr);
    closeInBackground(conn);
    return nullptr;
  }
  // Waiters come before the idle stack. One that refuses was already settled by another route, so
  // the next is tried.
  while (std::shared_ptr<wantConn> w = idleConnWait_.popFront()) {
    if (w->tryDeliver(conn, nullptr)) return nullptr;
  }
  // The same connection listed twice would be handed to two checkouts at once.
  if (std::find(idleConns_.begin(), idleConns_.end(), conn) != idleConns_.end()) {
    return base::Errorf("duplicate idle conn %s in idle connections stack", conn->id());
  }
  idleConns_.push_back(conn);
  return nullptr;
}

// Reads off what is left of a reply so that the stream is at a message boundary again, then checks
// the connection in. A size of 0 means that even the length header is unread. One deadline, on the
// real clock, covers header and body.
void pool::bgRead(std::shared_ptr<connection> conn, int32_t size) {
  const base::Time start = base::Time::Now();
  base::Error err;
  std::shared_ptr<NetConn> nc = conn->netConn();
  if (!nc) {
    err = ErrConnectionClosed;
  } else if (base::Error e = nc->SetReadDeadline(base::Time::Now().Add(BGReadTimeout))) {
    err = base::Errorf("error setting a read deadline: %w", e);
  }
  if (!err && size == 0) {
    uint8_t size_bytes[4];
    if (auto [got, e] = internal_topology::ReadFull(*nc, size_bytes); e) {
      err = base::Errorf("error reading the message size: %w", e);
    } else {
      const int32_t length = binaryutil::ReadI32(size_bytes).value;
      // The length includes its own 4 bytes, so a header of 100 leaves 96 to discard; anything
      // below 4 would make the remainder negative.
      if (length < 4) {
        err = base::Errorf("malformed message length: %d", length);
      } else if (MessageTooLarge(length, conn->desc().MaxMessageSize)) {
        err = errResponseTooLarge;
      } else {
        size = length - 4;
      }
    }
  }
  if (!err) {
    // The buffer is at most 64 KiB whatever the reply's size: 150000 bytes are read as 65536,
    // 65536 and 18928.
    std::vector<uint8_t> buf(static_cast<size_t>(std::min<int32_t>(size, 64 * 1024)));
    int32_t left = size;
    while (left > 0 && !err) {
      const size_t chunk = std::min<size_t>(static_cast<size_t>(left), buf.size());
      auto [got, e] = internal_topology::ReadFull(*nc, std::span(buf).first(chunk));
      if (e) err = base::Errorf("error discarding %d byte message: %w", size, e);
      left -= static_cast<int32_t>(got);
    }
  }
  std::vector<base::Error> errs;
  if (err) {
    errs.push_back(err);
    // A half-read stream cannot be reused. Closing it here makes the check-in below find it
    // perished and remove it from the pool.
    if (base::Error e = conn->close()) {
      errs.push_back(base::Errorf("error closing conn after reading: %w", e));
    }
  }
  if (base::Error e = checkInNoEvent(conn)) {
    errs.push_back(base::Errorf("error checking in: %w", e));
  }
  if (BGReadCallback) {
    BGReadCallback(conn->addr().String(), start, base::Time::Now(), err != nullptr, errs);
  }
}

void pool::closeInBackground(std::shared_ptr<connection> conn) {
  Executor::Get().Post([conn = std::move(conn)] { (void)CloseConn(*conn); });
}

// With a service_id, only that service's generation is raised: the pool stays ready and its
// waiters keep waiting. Without one, the pool is paused and its waiters are failed.
void pool::clearImpl(base::Error err, std::optional<ObjectID> service_id, bool interrupt) {
  if (getState() == poolClosed) return;
  // Raised before the pause, because tryCheckOutIdle tests the state without the lock: a
  // connection it takes after this is already seen as stale.
  generation_.clear(service_id);
  bool send_event = true;
  if (!service_id) {
    base::WriterLock lock(stateMu_);
    // A clear of a paused pool raises no second event, but its error still replaces the one later
    // checkouts report.
    if (state_ == poolPaused) send_event = false;
    if (state_ == poolReady) state_ = poolPaused;
    stateView_.store(state_);
    lastClearErr_ = err;
  }
  if (logEnabled()) {
    options::AnyValue sid;
    if (service_id) sid = base::HexEncode(*service_id);
    logPoolMessage("Connection pool cleared", {"serviceId", sid});
  }
  if (send_event) {
    raise(MakeEvent([&](event::PoolEvent& e) {
      e.Type = event::ConnectionPoolCleared;
      e.ServiceID = service_id;
      e.Interruption = interrupt;
      e.Error = err;
    }));
  }
  removePerishedConns();
  if (interrupt) {
    std::vector<std::shared_ptr<connection>> in_use;
    {
      // Both locks are held so that a connection cannot move between idle and in use during the
      // scan. The stale ones are only collected here, because removeConnection takes createMu_
      // itself.
      base::MutexLock idle(idleMu_);
      base::MutexLock create(createMu_);
      for (const auto& [id, conn] : conns_) {
        if (std::find(idleConns_.begin(), idleConns_.end(), conn) != idleConns_.end()) continue;
        if (stale(conn.get())) in_use.push_back(conn);
      }
    }
    interruptConnections(in_use);
  }
  if (service_id) return;

  base::Error cleared(std::make_shared<poolClearedError>(err, address_));
  {
    // A request usually sits in both queues. Whichever delivery comes first settles it, and the
    // second is refused and ignored.
    base::MutexLock lock(idleMu_);
    while (std::shared_ptr<wantConn> w = idleConnWait_.popFront())
      (void)w->tryDeliver(nullptr, cleared);
  }
  base::MutexLock lock(createMu_);
  while (std::shared_ptr<wantConn> w = newConnWait_.popFront())
    (void)w->tryDeliver(nullptr, cleared);
}

void pool::interruptConnections(const std::vector<std::shared_ptr<connection>>& conns) {
  for (const auto& conn : conns) {
    (void)removeConnection(conn, kReasonStale, nullptr);
    closeInBackground(conn);
  }
}

// Takes the connection out of the pool's count and reports it closed, but does not close its
// stream; callers do that separately.
base::Error pool::removeConnection(const std::shared_ptr<connection>& conn, reason r,
                                   base::Error err) {
  if (!conn) return nullptr;
  if (conn->pool != this) return ErrWrongPool;
  {
    base::MutexLock lock(createMu_);
    // The erase picks one winner: when several threads remove the same connection, only the first
    // adjusts the generation count and raises the event.
    if (conns_.erase(conn->driverConnectionID) == 0) return nullptr;
  }
  createCond_.notify_one();
  // A connect that failed before a generation number was assigned has no count to give back.
  if (conn->hasGenerationNumber()) generation_.removeConnection(conn->serviceID());
  if (logEnabled()) {
    std::vector<options::AnyValue> kv = {"driverConnectionId", conn->driverConnectionID, "reason",
                                         std::string(r.loggerConn)};
    if (err) {
      kv.emplace_back("error");
      kv.emplace_back(err.Message());
    }
    logPoolMessage("Connection closed", kv);
  }
  raise(MakeEvent([&](event::PoolEvent& e) {
    e.Type = event::ConnectionClosed;
    e.ConnectionID = conn->driverConnectionID;
    e.Reason = r.event;
    e.Error = err;
  }));
  return nullptr;
}

base::Error pool::closeConnection(const std::shared_ptr<connection>& conn) {
  if (conn->pool != this) return ErrWrongPool;
  return CloseConn(*conn);
}

// The order matters: bar new checkouts, stop the background threads, disconnect the generation,
// wait for connections in use if ctx has a deadline, then empty the lists. A second call returns
// at once, without waiting for the first.
void pool::close(const base::Context& ctx) {
  {
    base::WriterLock lock(stateMu_);
    if (state_ == poolClosed) return;
    state_ = poolClosed;
    stateView_.store(poolClosed);
  }
  {
    base::MutexLock lock(createMu_);
    cancelBackgroundCtx_();
    // Set under createMu_ so that a creator between testing its condition and going to sleep
    // cannot miss the notification below.
    backgroundCancelled_ = true;
  }
  createCond_.notify_all();
  for (std::thread& t : background_) {
    // close may run on one of these threads, for example from handshakeErrFn; a thread cannot join
    // itself.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
  background_.clear();

  // Stored before the idle list is emptied: checkInNoEvent tests it under idleMu_, so a late
  // arrival is either in the list to be drained or turned away.
  generation_.state.store(poolGenerationMap::generationDisconnected);

  if (ctx.Deadline()) {
    base::Ticker ticker(ctx.clock(), std::chrono::milliseconds(100));
    // Equal counts mean that no connection is in use. Those returned now are removed, as the pool
    // is closed, which brings the total down. The check repeats every 100 ms until ctx ends.
    while (totalConnectionCount() != availableConnectionCount()) {
      auto tick = ticker.C().Recv(ctx);
      if (!tick || !*tick) break;
    }
  }

  {
    base::MutexLock lock(idleMu_);
    for (const auto& conn : idleConns_) {
      (void)removeConnection(conn, kReasonPoolClosed, nullptr);
      closeInBackground(conn);
    }
    idleConns_.clear();
    while (std::shared_ptr<wantConn> w = idleConnWait_.popFront()) {
      (void)w->tryDeliver(nullptr, ErrPoolClosed);
    }
  }
  std::vector<std::shared_ptr<connection>> left;
  {
    base::MutexLock lock(createMu_);
    left.reserve(conns_.size());
    // Copied because removeConnection takes createMu_ and erases from conns_, which would deadlock
    // and upset this iteration.
    for (const auto& [id, conn] : conns_) left.push_back(conn);
    while (std::shared_ptr<wantConn> w = newConnWait_.popFront()) {
      (void)w->tryDeliver(nullptr, ErrPoolClosed);
    }
  }
  logPoolMessage("Connection pool closed", {});
  raise(MakeEvent([&](event::PoolEvent& e) { e.Type = event::ConnectionPoolClosed; }));
  // These are the connections still in use. They are removed and closed under their users, and a
  // later check-in finds them already gone from conns_.
  for (const auto& conn : left) {
    (void)removeConnection(conn, kReasonPoolClosed, nullptr);
    closeInBackground(conn);
  }
}

}  // namespace quarro::topology
