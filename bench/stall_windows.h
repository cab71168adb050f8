// Tells the slow operations of a latency benchmark that waited from those the scheduler held up.
//
// A thread times each operation and hands the time to Record. Every `window` operations it reads
// its own context-switch counts and CPU time (getrusage(RUSAGE_THREAD) and the thread's CPU clock,
// two system calls a window, so the timed loop keeps its pace) and the monotonic clock, and files
// the window's longest operation under one of four headings:
//   quiet      no context switch, and the thread had the CPU for the whole window: the
//              operation's time is its own;
//   stolen     no context switch, yet the window lasted at least kStolenNs longer than the
//              thread's CPU time: the virtual machine's host held the virtual CPU (a guest with
//              steal-time accounting does not count that time as the thread's), which no code in
//              the guest can prevent;
//   preempted  only involuntary switches, and the kernel kept the thread waiting for its CPU (its
//              run delay, /proc/thread-self/schedstat) longer than the host took it: the kernel
//              gave the CPU to another thread meanwhile;
//   slept      at least one voluntary switch: something in the window blocked (a lock, a
//              condition, a futex), which is what a "never waits" claim must rule out.
// Without steal-time accounting a stolen window files as quiet; the plain reference of each
// benchmark shows how much the host's stalls weigh there. A window with involuntary switches only
// whose run delay stayed under kStolenNs while the host took at least that much files as stolen:
// the kernel switched the thread out briefly, but the time the window lost was the host's. The
// run delay is read only in windows with a switch (without one it cannot grow), so the loop keeps
// its pace; where the file cannot be read, every such window files as preempted.
//
// One StallWindows per thread, made where the timed loop starts (so the first window holds no wait
// that comes before it); Merge folds a thread's figures into the shared totals after its loop. Not
// thread-safe otherwise.

#ifndef TANDRY_BENCH_STALL_WINDOWS_H_
#define TANDRY_BENCH_STALL_WINDOWS_H_

#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace tandry_bench {

struct StallTotals {
  std::atomic<int64_t> longest_ns{0};            // every operation, whatever its window
  std::atomic<int64_t> longest_quiet_ns{0};      // windows without a context switch or steal
  std::atomic<int64_t> longest_stolen_ns{0};     // windows the host took the virtual CPU in
  std::atomic<int64_t> longest_steal_ns{0};      // the most a host took of one window
  std::atomic<int64_t> longest_preempted_ns{0};  // windows with involuntary switches only
  std::atomic<int64_t> longest_delay_ns{0};      // the most the kernel held a preempted window
  std::atomic<int64_t> longest_slept_ns{0};      // windows with a voluntary switch
  std::atomic<int64_t> windows{0};
  std::atomic<int64_t> stolen_windows{0};
  std::atomic<int64_t> preempted_windows{0};
  std::atomic<int64_t> slept_windows{0};

  // "NAME: longest N us (quiet windows Q us; stolen by the host T us in H windows, at most X us of
  // a window; preempted P us in K of W windows, held by the kernel at most D us of a window; slept
  // S us in J windows)".
  void Print(const char* name) const {
    std::printf(
        "%s: longest %lld us (quiet windows %lld us; stolen by the host %lld us in %lld windows, "
        "at most %lld us of a window; preempted %lld us in %lld of %lld windows, held by the "
        "kernel at most %lld us of a window; slept %lld us in %lld windows)\n",
        name, static_cast<long long>(longest_ns.load() / 1000),
        static_cast<long long>(longest_quiet_ns.load() / 1000),
        static_cast<long long>(longest_stolen_ns.load() / 1000),
        static_cast<long long>(stolen_windows.load()),
        static_cast<long long>(longest_steal_ns.load() / 1000),
        static_cast<long long>(longest_preempted_ns.load() / 1000),
        static_cast<long long>(preempted_windows.load()), static_cast<long long>(windows.load()),
        static_cast<long long>(longest_delay_ns.load() / 1000),
        static_cast<long long>(longest_slept_ns.load() / 1000),
        static_cast<long long>(slept_windows.load()));
  }
};

class StallWindows {
 public:
  // A window counts as stolen once the host took at least this much of it.
  static constexpr int64_t kStolenNs = 100'000;

  explicit StallWindows(int window)
      : window_(window), schedstat_(open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {
    Sample(voluntary_, involuntary_, cpu_ns_);
    run_delay_ns_ = RunDelayNs();
    wall_ns_ = NowNs();
  }
  ~StallWindows() {
    if (schedstat_ >= 0) close(schedstat_);
  }
  StallWindows(const StallWindows&) = delete;
  StallWindows& operator=(const StallWindows&) = delete;

  void Record(int64_t ns) {
    window_max_ = std::max(window_max_, ns);
    if (++in_window_ == window_) Close();
  }

  // Ends the open window without filing it under a heading: its operations still count in the
  // longest of all, but the window's switches are not theirs to answer for. For a loop whose end
  // waits before the thread can call this (a benchmark loop's closing barrier).
  void DropOpenWindow() {
    longest_ = std::max(longest_, window_max_);
    window_max_ = 0;
    in_window_ = 0;
  }

  // Closes the last, partial window and folds everything into totals.
  void Merge(StallTotals& totals) {
    if (in_window_ > 0) Close();
    RaiseTo(totals.longest_ns, longest_);
    RaiseTo(totals.longest_quiet_ns, quiet_);
    RaiseTo(totals.longest_stolen_ns, stolen_);
    RaiseTo(totals.longest_steal_ns, steal_);
    totals.stolen_windows += stolen_windows_;
    RaiseTo(totals.longest_preempted_ns, preempted_);
    RaiseTo(totals.longest_delay_ns, delay_);
    RaiseTo(totals.longest_slept_ns, slept_);
    totals.windows += windows_;
    totals.preempted_windows += preempted_windows_;
    totals.slept_windows += slept_windows_;
  }

 private:
  static void Sample(long& voluntary, long& involuntary, int64_t& cpu_ns) {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    voluntary = u.ru_nvcsw;
    involuntary = u.ru_nivcsw;
    // getrusage's times of a running thread lag by up to a scheduler tick; this clock does not.
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    cpu_ns = static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  }

  // The nanoseconds this thread has waited for a CPU while runnable, the second figure of its
  // schedstat line; -1 when the file cannot be read.
  int64_t RunDelayNs() const {
    if (schedstat_ < 0) return -1;
    char line[96];
    const ssize_t n = pread(schedstat_, line, sizeof line - 1, 0);
    if (n <= 0) return -1;
    line[n] = '\0';
    char* rest = nullptr;
    std::strtoll(line, &rest, 10);
    if (rest == line) return -1;
    char* end = nullptr;
    const long long delay = std::strtoll(rest, &end, 10);
    return end == rest ? -1 : static_cast<int64_t>(delay);
  }

  static int64_t NowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  }

  static void RaiseTo(std::atomic<int64_t>& max, int64_t v) {
    int64_t cur = max.load(std::memory_order_relaxed);
    while (v > cur && !max.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
  }

  void Close() {
    long voluntary = 0;
    long involuntary = 0;
    int64_t cpu_ns = 0;
    Sample(voluntary, involuntary, cpu_ns);
    const int64_t wall_ns = NowNs();
    const int64_t off_cpu_ns = (wall_ns - wall_ns_) - (cpu_ns - cpu_ns_);
    const bool switched = voluntary != voluntary_ || involuntary != involuntary_;
    const int64_t run_delay_ns = switched ? RunDelayNs() : run_delay_ns_;
    const int64_t delay_ns =
        run_delay_ns >= 0 && run_delay_ns_ >= 0 ? run_delay_ns - run_delay_ns_ : -1;
    const bool host_took_it =
        delay_ns >= 0 && delay_ns < kStolenNs && off_cpu_ns - delay_ns >= kStolenNs;
    longest_ = std::max(longest_, window_max_);
    if (voluntary != voluntary_) {
      slept_ = std::max(slept_, window_max_);
      ++slept_windows_;
    } else if (involuntary != involuntary_ && !host_took_it) {
      preempted_ = std::max(preempted_, window_max_);
      delay_ = std::max(delay_, delay_ns);
      ++preempted_windows_;
    } else if (off_cpu_ns >= kStolenNs) {
      stolen_ = std::max(stolen_, window_max_);
      steal_ = std::max(steal_, off_cpu_ns - std::max<int64_t>(delay_ns, 0));
      ++stolen_windows_;
    } else {
      quiet_ = std::max(quiet_, window_max_);
    }
    ++windows_;
    voluntary_ = voluntary;
    involuntary_ = involuntary;
    cpu_ns_ = cpu_ns;
    run_delay_ns_ = run_delay_ns;
    wall_ns_ = wall_ns;
    window_max_ = 0;
    in_window_ = 0;
  }

  const int window_;
  const int schedstat_;  // /proc/thread-self/schedstat of the thread that made this, or -1
  int in_window_ = 0;
  int64_t window_max_ = 0;
  long voluntary_ = 0;
  long involuntary_ = 0;
  int64_t cpu_ns_ = 0;
  int64_t wall_ns_ = 0;
  int64_t longest_ = 0;
  int64_t quiet_ = 0;
  int64_t stolen_ = 0;
  int64_t steal_ = 0;
  int64_t preempted_ = 0;
  int64_t delay_ = 0;
  int64_t run_delay_ns_ = -1;
  int64_t slept_ = 0;
  int64_t windows_ = 0;
  int64_t stolen_windows_ = 0;
  int64_t preempted_windows_ = 0;
  int64_t slept_windows_ = 0;
};

}  // namespace tandry_bench

#endif  // TANDRY_BENCH_STALL_WINDOWS_H_
