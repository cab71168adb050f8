// Test support: puts a process-wide setting back when the test's scope ends, so tests that change
// the event logger's settings leave them as they found them. Not for production code.

#pragma once

namespace eventlog {

// REQUIRES: ref outlives the Restore.
template <class T>
class Restore {
 public:
  explicit Restore(T& ref) : ref_(ref), saved_(ref) {}
  ~Restore() { ref_ = saved_; }
  Restore(const Restore&) = delete;
  Restore& operator=(const Restore&) = delete;

 private:
  T& ref_;
  T saved_;
};

}  // namespace eventlog
