// Tells the slow operations of a latency benchmark that waited from those the scheduler held up.
//
// A thread times each operation and hands the time to Record. Every `window` operations it reads
// its own context-switch counts (getrusage(RUSAGE_THREAD), one system call a window, so the timed
// loop keeps its pace) and files the window's longest operation under one of three headings:
//   quiet      no context switch at all in the window: the operation's time is its own;
//   preempted  only involuntary switches: the kernel gave the CPU to another thread meanwhile;
//   slept      at least one voluntary switch: something in the window blocked (a lock, a
//              condition, a futex), which is what a "never waits" claim must rule out.
// A preemption of the whole virtual machine by its host shows as none of these, so it can still
// lengthen a quiet window; the plain reference of each benchmark shows how much.
//
// One StallWindows per thread; Merge folds a thread's figures into the shared totals after its
// loop. Not thread-safe otherwise.

#ifndef TANDRY_BENCH_STALL_WINDOWS_H_
#define TANDRY_BENCH_STALL_WINDOWS_H_

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>

namespace tandry_bench {

struct StallTotals {
  std::atomic<int64_t> longest_ns{0};            // every operation, whatever its window
  std::atomic<int64_t> longest_quiet_ns{0};      // windows without a context switch
  std::atomic<int64_t> longest_preempted_ns{0};  // windows with involuntary switches only
  std::atomic<int64_t> longest_slept_ns{0};      // windows with a voluntary switch
  std::atomic<int64_t> windows{0};
  std::atomic<int64_t> preempted_windows{0};
  std::atomic<int64_t> slept_windows{0};

  // "NAME: longest N us (no context switch in its window: Q us; preempted: P us in K of W
  // windows; slept: S us in J windows)".
  void Print(const char* name) const {
    std::printf(
        "%s: longest %lld us (windows without a context switch %lld us; preempted %lld us in "
        "%lld of %lld windows; slept %lld us in %lld windows)\n",
        name, static_cast<long long>(longest_ns.load() / 1000),
        static_cast<long long>(longest_quiet_ns.load() / 1000),
        static_cast<long long>(longest_preempted_ns.load() / 1000),
        static_cast<long long>(preempted_windows.load()), static_cast<long long>(windows.load()),
        static_cast<long long>(longest_slept_ns.load() / 1000),
        static_cast<long long>(slept_windows.load()));
  }
};

class StallWindows {
 public:
  explicit StallWindows(int window) : window_(window) { Switches(voluntary_, involuntary_); }

  void Record(int64_t ns) {
    window_max_ = std::max(window_max_, ns);
    if (++in_window_ == window_) Close();
  }

  // Closes the last, partial window and folds everything into totals.
  void Merge(StallTotals& totals) {
    if (in_window_ > 0) Close();
    RaiseTo(totals.longest_ns, longest_);
    RaiseTo(totals.longest_quiet_ns, quiet_);
    RaiseTo(totals.longest_preempted_ns, preempted_);
    RaiseTo(totals.longest_slept_ns, slept_);
    totals.windows += windows_;
    totals.preempted_windows += preempted_windows_;
    totals.slept_windows += slept_windows_;
  }

 private:
  static void Switches(long& voluntary, long& involuntary) {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    voluntary = u.ru_nvcsw;
    involuntary = u.ru_nivcsw;
  }

  static void RaiseTo(std::atomic<int64_t>& max, int64_t v) {
    int64_t cur = max.load(std::memory_order_relaxed);
    while (v > cur && !max.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
  }

  void Close() {
    long voluntary = 0;
    long involuntary = 0;
    Switches(voluntary, involuntary);
    longest_ = std::max(longest_, window_max_);
    if (voluntary != voluntary_) {
      slept_ = std::max(slept_, window_max_);
      ++slept_windows_;
    } else if (involuntary != involuntary_) {
      preempted_ = std::max(preempted_, window_max_);
      ++preempted_windows_;
    } else {
      quiet_ = std::max(quiet_, window_max_);
    }
    ++windows_;
    voluntary_ = voluntary;
    involuntary_ = involuntary;
    window_max_ = 0;
    in_window_ = 0;
  }

  const int window_;
  int in_window_ = 0;
  int64_t window_max_ = 0;
  long voluntary_ = 0;
  long involuntary_ = 0;
  int64_t longest_ = 0;
  int64_t quiet_ = 0;
  int64_t preempted_ = 0;
  int64_t slept_ = 0;
  int64_t windows_ = 0;
  int64_t preempted_windows_ = 0;
  int64_t slept_windows_ = 0;
};

}  // namespace tandry_bench

#endif  // TANDRY_BENCH_STALL_WINDOWS_H_
