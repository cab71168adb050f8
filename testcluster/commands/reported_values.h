// Values the statistics commands report that a test sets while the server runs
// (testClusterSetReported): serverStatus fields, dbStats disk sizes, $collStats sizes and index
// format versions, kept as one document that each setting merges into. Safe for concurrent use.

#pragma once

#include <atomic>
#include <cstdint>

#include "base/thread_annotations.h"
#include "testcluster/core/value.h"

namespace testcluster {

class ReportedValues {
 public:
  // Merges values in: a document merges into the document it meets, anything else replaces
  // what is there, and null removes it.
  void Merge(const Document& values);
  Document Get() const;

 private:
  mutable base::Mutex mu_;
  Document values_ GUARDED_BY(mu_);
};

// A router's balancer: on or off, and the rounds it has finished (a round passes on every tick,
// whether the balancer is on or off, as a real router's balancer thread wakes either way).
class Balancer {
 public:
  void SetEnabled(bool on) { enabled_.store(on); }
  bool enabled() const { return enabled_.load(); }
  void Tick() { rounds_.fetch_add(1); }
  int64_t rounds() const { return rounds_.load(); }

 private:
  std::atomic<bool> enabled_{true};
  std::atomic<int64_t> rounds_{0};
};

}  // namespace testcluster
