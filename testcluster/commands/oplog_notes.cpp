/*
 * Adds no-op entries to a set's history, either on a direct call or from a background thread that
 * compares each set's newest entry with the wall clock. The thread sleeps on a condition variable
 * between rounds, so Stop can wake it early.
 */
#include "testcluster/commands/oplog_notes.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "testcluster/commands/commands.h"

namespace testcluster {

Value WriteOplogNote(ClusterData& data) {
  base::MutexLock lock(data.store.mu);
  Value ts = data.clock.Tick();
  data.store.changes().Note(ts);
  return ts;
}

NoopWriter::NoopWriter(std::vector<ClusterData*> sets, uint32_t interval_seconds,
                       std::function<uint32_t()> wall_seconds)
    : sets_(std::move(sets)),
      interval_seconds_(interval_seconds),
      wall_seconds_(wall_seconds != nullptr ? std::move(wall_seconds) : [] {
        return static_cast<uint32_t>(std::time(nullptr));
      }) {
  // With an interval of 0 no thread starts, and Stop finds nothing to join.
  if (interval_seconds_ > 0) thread_ = std::thread([this] { Run(); });
}

NoopWriter::~NoopWriter() { Stop(); }

void NoopWriter::Stop() {
  {
    // Setting the flag under the mutex keeps the wake-up from falling between the thread's test of
    // it and its sleep.
    base::MutexLock lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void NoopWriter::Run() {
  // The wall's seconds may come from a test's source: look every second, and compare the
  // entries' cluster times with it, not with the steady clock.
  auto period = std::chrono::seconds(std::min<uint32_t>(interval_seconds_, 1));
  for (;;) {
    {
      base::MutexLock lock(mu_);
      if (wake_.wait_for(lock, period, [&]() REQUIRES(mu_) { return stop_; })) return;
    }
    for (ClusterData* data : sets_) {
      uint64_t now = wall_seconds_();
      uint64_t newest = data->store.changes().NewestPoint().ts_bits >> 32;
      // The upper 32 bits are seconds: with interval 10 and a newest entry at 100, a note is
      // written from 110 on.
      if (now >= newest + interval_seconds_) WriteOplogNote(*data);
    }
  }
}

}  // namespace testcluster
