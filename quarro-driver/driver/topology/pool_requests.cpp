// The pool's generation map (per service id, which connections a clear made stale) and its
// checkout requests with their queue: the settlement every party that may hand a request a
// connection or an error races for.

#include "quarro-driver/driver/topology/pool.h"

#include <utility>

#include "base/panic.h"

namespace quarro::topology {

// ---- poolGenerationMap ----

uint64_t poolGenerationMap::addConnection(const std::optional<ObjectID>& service_id) {
  base::MutexLock lock(mu_);
  // Connections without a service id share the NilObjectID entry. An existing entry keeps its
  // generation, so a connection added after one clear is counted in at 1, the number stale later
  // compares.
  auto [it, inserted] =
      generationMap_.try_emplace(service_id.value_or(NilObjectID), generationStats{0, 0});
  ++it->second.numConns;
  syncNilLocked();
  return it->second.generation;
}

// Mirrors the nil entry's generation into an atomic, -1 for no entry, so that stale can answer for
// connections without a service id and skip the mutex. Call it with mu_ held after changing the
// map.
void poolGenerationMap::syncNilLocked() {
  auto it = generationMap_.find(NilObjectID);
  nilGeneration_.store(it == generationMap_.end() ? -1
                                                  : static_cast<int64_t>(it->second.generation));
}

void poolGenerationMap::removeConnection(const std::optional<ObjectID>& service_id) {
  base::MutexLock lock(mu_);
  auto it = generationMap_.find(service_id.value_or(NilObjectID));
  if (it == generationMap_.end()) return;
  // The last connection takes the entry along, so the id starts again at generation 0. The entry
  // start makes has a count of 0, hence <= rather than ==.
  if (it->second.numConns <= 1) {
    generationMap_.erase(it);
  } else {
    --it->second.numConns;
  }
  syncNilLocked();
}

void poolGenerationMap::clear(const std::optional<ObjectID>& service_id) {
  base::MutexLock lock(mu_);
  auto it = generationMap_.find(service_id.value_or(NilObjectID));
  // Only the number moves: a connection added at 0 turns stale once the entry reads 1. An id
  // without an entry is left without one.
  if (it != generationMap_.end()) ++it->second.generation;
  syncNilLocked();
}

bool poolGenerationMap::stale(const std::optional<ObjectID>& service_id,
                              uint64_t generation) const {
  if (state.load() == generationDisconnected) return true;
  if (!service_id || *service_id == NilObjectID) {
    const int64_t nil = nilGeneration_.load();
    // The sign is tested before the cast, since -1 as unsigned would exceed every real generation
    // and make all of them stale.
    return nil >= 0 && generation < static_cast<uint64_t>(nil);
  }
  base::MutexLock lock(mu_);
  auto it = generationMap_.find(service_id.value_or(NilObjectID));
  return it != generationMap_.end() && generation < it->second.generation;
}

std::pair<uint64_t, bool> poolGenerationMap::getGeneration(
    const std::optional<ObjectID>& service_id) const {
  base::MutexLock lock(mu_);
  auto it = generationMap_.find(service_id.value_or(NilObjectID));
  // The flag tells a missing entry from one at generation 0.
  if (it == generationMap_.end()) return {0, false};
  return {it->second.generation, true};
}

void poolGenerationMap::start() {
  {
    base::MutexLock lock(mu_);
    // An entry already there keeps its generation, so starting again does not make stale
    // connections current.
    generationMap_.try_emplace(NilObjectID, generationStats{0, 0});
    syncNilLocked();
  }
  state.store(generationConnected);
}

// ---- wantConn ----

bool wantConn::tryDeliver(std::shared_ptr<connection> conn, base::Error err) {
  if (!conn && !err) {
    base::Panic("x/quarro/driver/topology: internal error: misuse of tryDeliver");
  }
  std::function<void(std::shared_ptr<connection>)> hook;
  {
    base::MutexLock lock(mu_);
    // Settled is what `ready_closed_` says: a connection handed to the delivery hook leaves
    // neither a connection nor an error behind.
    if (ready_closed_) return false;
    err_ = std::move(err);
    if (conn && on_delivered_) {
      // The hook is moved out and called after the unlock, so it may use this request without
      // deadlocking on mu_.
      hook = std::move(on_delivered_);
      on_delivered_ = nullptr;
    } else {
      conn_ = conn;
    }
    ready_closed_ = true;
  }
  cv_.notify_all();
  if (hook) hook(std::move(conn));
  return true;
}

void wantConn::cancel(pool& p, base::Error err) {
  if (!err) base::Panic("x/quarro/driver/topology: internal error: misuse of cancel");
  std::shared_ptr<connection> conn;
  {
    base::MutexLock lock(mu_);
    // Unlike tryDeliver, cancel also overrides a settled request: its error replaces the result,
    // and a connection delivered but not collected goes back to the pool.
    if (!ready_closed_) ready_closed_ = true;
    conn = std::move(conn_);
    conn_ = nullptr;
    err_ = std::move(err);
    on_delivered_ = nullptr;
  }
  cv_.notify_all();
  if (conn) (void)p.checkInNoEvent(conn);
}

bool wantConn::waiting() const {
  base::MutexLock lock(mu_);
  return !ready_closed_;
}

bool wantConn::wait(const base::Context& ctx) {
  base::MutexLock lock(mu_);
  // False means the context ended with the request still unsettled; the caller then has to cancel
  // it.
  return cv_.wait(lock, ctx.StopToken(), [&]() REQUIRES(mu_) { return ready_closed_; });
}

std::pair<std::shared_ptr<connection>, base::Error> wantConn::result() const {
  base::MutexLock lock(mu_);
  // This copies and leaves conn_ in place, so a later cancel would still check the connection in.
  return {conn_, err_};
}

void wantConn::setOnDelivered(std::function<void(std::shared_ptr<connection>)> fn) {
  base::MutexLock lock(mu_);
  // Set this before the request can settle; a hook stored afterwards is not called.
  on_delivered_ = std::move(fn);
}

// ---- wantConnQueue ----

std::shared_ptr<wantConn> wantConnQueue::popFront() {
  if (headPos_ >= head_.size()) {
    if (tail_.empty()) return nullptr;
    head_.clear();
    std::swap(head_, tail_);  // the emptied head's storage serves as the next tail
    headPos_ = 0;
  }
  std::shared_ptr<wantConn> w = std::move(head_[headPos_]);
  head_[headPos_] = nullptr;
  ++headPos_;
  return w;
}

std::shared_ptr<wantConn> wantConnQueue::peekFront() const {
  if (headPos_ < head_.size()) return head_[headPos_];
  if (!tail_.empty()) return tail_.front();
  return nullptr;
}

void wantConnQueue::cleanFront() {
  for (;;) {
    std::shared_ptr<wantConn> w = peekFront();
    // Stops at the first request still waiting; settled ones behind it stay queued until they
    // reach the front.
    if (!w || w->waiting()) return;
    (void)popFront();
  }
}

}  // namespace quarro::topology
