// HelperThreads: a few long-lived threads that run one short task beside a caller's own work, so
// that a caller who needs two things done at once, batch after batch, starts no thread of its own
// each time. RunBeside hands the side task to an idle helper (starting a helper only when none is
// idle, so there are never more helpers than side tasks that ran at once), runs the caller's part
// on the calling thread, and returns once both have finished. A helper left idle for the idle
// timeout ends.
//
//   HelperThreads::Process().RunBeside([&] { keys = TranslateIDs(); }, [&] { ReadEntries(); });
//
// Thread-safety: any number of threads may call RunBeside on one instance at once.

#pragma once

#include <condition_variable>
#include <functional>
#include <vector>

#include "base/duration.h"
#include "base/thread_annotations.h"

namespace tandry::cea {

class HelperThreads {
 public:
  explicit HelperThreads(base::Duration idle_timeout);
  // Waits for every helper to end. REQUIRES: no RunBeside is running.
  ~HelperThreads();
  HelperThreads(const HelperThreads&) = delete;
  HelperThreads& operator=(const HelperThreads&) = delete;

  // The process's helpers (idle for a minute at most), made on first use and never destroyed.
  static HelperThreads& Process();

  // Runs side on a helper and here on the calling thread; returns when both have returned, so
  // both may use the caller's locals by reference.
  void RunBeside(std::function<void()> side, const std::function<void()>& here);

  // Test support: the helpers alive now.
  int ThreadsForTest() const;

 private:
  struct Task;
  struct Idle;
  // Runs first, then each task handed to it, until it stays idle for the idle timeout.
  void Loop(Task* first);

  const base::Duration idleTimeout_;

  mutable base::Mutex mu_;
  std::condition_variable_any gone_;         // a helper ended
  std::vector<Idle*> idle_ GUARDED_BY(mu_);  // helpers waiting, each for a task of its own
  int threads_ GUARDED_BY(mu_) = 0;          // helpers alive
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace tandry::cea
