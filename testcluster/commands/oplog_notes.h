// No-op notes in a replica set's history: appendOplogNote writes one, and a shard's periodic
// writer writes one whenever the shard's newest entry is older than its interval, so that the
// routers' merged change streams, which wait until every shard has been read past an event's
// time, are not held back for long by a shard nobody writes to.
//
// Thread-safety: safe for concurrent use.

#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"
#include "testcluster/core/value.h"

namespace testcluster {

struct ClusterData;

// Takes the next cluster time under the store's lock (so no write of an earlier time is still
// to be stamped) and notes it in the store's history; returns it.
Value WriteOplogNote(ClusterData& data);

// One thread noting, for each replica set, when its newest entry's cluster time is at least
// `interval_seconds` older than the wall clock (`wall_seconds`, Unix seconds; null: the
// system's). The sets outlive the writer.
class NoopWriter {
 public:
  NoopWriter(std::vector<ClusterData*> sets, uint32_t interval_seconds,
             std::function<uint32_t()> wall_seconds);
  NoopWriter(const NoopWriter&) = delete;
  NoopWriter& operator=(const NoopWriter&) = delete;
  ~NoopWriter();

  // Stops and joins the thread; idempotent.
  void Stop() EXCLUDES(mu_);

 private:
  void Run() EXCLUDES(mu_);

  const std::vector<ClusterData*> sets_;
  const uint32_t interval_seconds_;
  const std::function<uint32_t()> wall_seconds_;
  base::Mutex mu_;
  std::condition_variable_any wake_;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace testcluster
