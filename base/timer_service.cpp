#include "base/timer_service.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "base/thread_number.h"
#include "base/timer_queue.h"

namespace base {
namespace internal_timer {
namespace {

// Many threads schedule and stop timers at once (nearly every command arms a deadline and stops
// it a moment later), so the service keeps its timers in several queues, each with its own lock. A
// thread always uses the same one, so timers it schedules keep their order among themselves, and
// the service thread runs the earliest of all the queues' timers first.
constexpr size_t kShards = 16;

size_t ThisThreadShard() { return ThreadNumber() % kShards; }

using Rep = MonotonicTime::rep;
constexpr Rep kNoWake = MonotonicTime::max().time_since_epoch().count();

}  // namespace

struct Shard final : TimerQueueOwner {};

struct ServiceState {
  std::array<std::shared_ptr<Shard>, kShards> shards;
  // Numbers timers across the shards, so that keys compare in the order of scheduling.
  std::atomic<uint64_t> next_seq{0};

  Mutex wake_mu;
  std::condition_variable_any cv;
  bool stopping GUARDED_BY(wake_mu) = false;
  bool kicked GUARDED_BY(wake_mu) = false;
  // The deadline the service thread sleeps until: a timer due before it wakes the thread. While
  // the thread looks through the shards it is kNoWake, so every new timer wakes it.
  std::atomic<Rep> wake_at{kNoWake};

  ServiceState() {
    for (auto& s : shards) s = std::make_shared<Shard>();
  }

  void Kick() EXCLUDES(wake_mu) {
    MutexLock lock(wake_mu);
    kicked = true;
    cv.notify_one();
  }

  // The earliest timer of every shard and the shard that holds it.
  std::pair<std::optional<TimerQueue::Key>, Shard*> Earliest() {
    std::optional<TimerQueue::Key> best;
    Shard* from = nullptr;
    for (const auto& s : shards) {
      MutexLock lock(s->mu);
      std::optional<TimerQueue::Key> k = s->queue.EarliestKey();
      if (k && (!best || *k < *best)) {
        best = k;
        from = s.get();
      }
    }
    return {best, from};
  }

  void Run() {
    MutexLock lock(wake_mu);
    while (!stopping) {
      kicked = false;
      wake_at.store(kNoWake);
      lock.unlock();
      auto [best, from] = Earliest();
      const MonotonicTime now = std::chrono::steady_clock::now();
      if (best && best->first <= now) {
        TimerQueue::Node entry;
        {
          MutexLock shard_lock(from->mu);
          entry = from->queue.Extract(*best);  // empty when it was stopped meanwhile
        }
        if (!entry.empty()) entry.mapped()();
        entry = TimerQueue::Node();  // what the callback captured goes away outside the locks
        lock.lock();
        continue;
      }
      lock.lock();
      if (kicked || stopping) continue;
      if (!best) {
        cv.wait(lock, [&]() REQUIRES(wake_mu) { return kicked || stopping; });
        continue;
      }
      // A stopped timer is not looked for: the thread wakes at its deadline anyway and looks
      // again. Waking at least hourly keeps far (saturated) deadlines away from the limits of the
      // platform's timed wait.
      const MonotonicTime until = std::min(best->first, MonotonicAdd(now, std::chrono::hours(1)));
      wake_at.store(until.time_since_epoch().count());
      cv.wait_until(lock, until, [&]() REQUIRES(wake_mu) { return kicked || stopping; });
    }
  }
};

}  // namespace internal_timer

TimerService::TimerService() : state_(std::make_shared<internal_timer::ServiceState>()) {
  thread_ = std::thread([state = state_] { state->Run(); });
}

TimerService::~TimerService() {
  std::vector<internal_timer::TimerQueue::Map> dropped;
  {
    MutexLock lock(state_->wake_mu);
    state_->stopping = true;
  }
  for (const auto& s : state_->shards) {
    MutexLock lock(s->mu);
    dropped.push_back(s->queue.TakeAll());
  }
  state_->cv.notify_all();
  thread_.join();
}

TimerService& TimerService::Default() {
  // Deliberately never destroyed: contexts and tickers may stop their timers during static
  // destruction, and a joined service thread could not serve them.
  static TimerService* service = new TimerService();
  return *service;
}

TimerHandle TimerService::Schedule(MonotonicTime when, std::function<void()> fn) {
  const internal_timer::TimerQueue::Key key{when, state_->next_seq.fetch_add(1)};
  internal_timer::TimerQueue::Node entry = internal_timer::TimerQueue::MakeNode(key, std::move(fn));
  const std::shared_ptr<internal_timer::Shard>& shard =
      state_->shards[internal_timer::ThisThreadShard()];
  {
    MutexLock lock(shard->mu);
    shard->queue.Insert(std::move(entry));
  }
  if (when.time_since_epoch().count() < state_->wake_at.load()) state_->Kick();
  return internal_timer::TimerQueueOwner::Handle(shard, key);
}

size_t TimerService::PendingForTest() const {
  size_t n = 0;
  for (const auto& s : state_->shards) {
    MutexLock lock(s->mu);
    n += s->queue.size();
  }
  return n;
}

}  // namespace base
