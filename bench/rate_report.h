// A console reporter for benchmarks that measure a throughput beside a reference throughput from
// the same run (a parser beside another parser, a validation beside a plain memory read). It
// prints the usual table, then one summary line per named pair: both rates (MB/s, GB/s, or
// thousands of items per second, "k/s") and their ratio (the medians when the run repeats). Used
// by one benchmark main at a time, on the benchmark library's reporting thread.
//
// RunWithRoundReport measures pairs more steadily: after the table it runs each pair's case and
// reference in alternating order, round after round, timing each on the thread's CPU clock, and
// prints the median of the per-round ratios with their spread. Both sides of a ratio then share
// the machine's state of the moment (another process's load, the clock speed), so one run gives a
// ratio that a second run repeats.

#pragma once

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tandry_bench {

// One summary line: the measured benchmark's rate as a share of the reference benchmark's.
// Names are full run names as printed ("BM_Validate", "BM_Parse/canonical").
struct RateComparison {
  std::string measured;
  std::string reference;
};

// kItemsPerSecond reads the items counter (SetItemsProcessed): round trips, operations.
enum class RateUnit { kMBPerSecond, kGBPerSecond, kItemsPerSecond };

inline double RateScale(RateUnit u) {
  switch (u) {
    case RateUnit::kGBPerSecond:
      return 1e9;
    case RateUnit::kItemsPerSecond:
      return 1e3;
    default:
      return 1e6;
  }
}
inline const char* RateUnitName(RateUnit u) {
  switch (u) {
    case RateUnit::kGBPerSecond:
      return "GB/s";
    case RateUnit::kItemsPerSecond:
      return "k/s";
    default:
      return "MB/s";
  }
}

class RateReporter : public benchmark::ConsoleReporter {
 public:
  RateReporter(std::vector<RateComparison> comparisons, RateUnit unit)
      : benchmark::ConsoleReporter(OO_Tabular), comparisons_(std::move(comparisons)), unit_(unit) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions the median stands for the benchmark; otherwise its one run.
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      auto it = run.counters.find(unit_ == RateUnit::kItemsPerSecond ? "items_per_second"
                                                                     : "bytes_per_second");
      // A wall-clock or manually timed case is named "<name>/real_time" or "<name>/manual_time"
      // by the library; it is paired by <name>.
      std::string name = run.run_name.str();
      for (std::string_view suffix : {"/real_time", "/manual_time"}) {
        if (name.ends_with(suffix)) name.resize(name.size() - suffix.size());
      }
      if (it != run.counters.end()) rates_[name] = it->second.value;
    }
    benchmark::ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    benchmark::ConsoleReporter::Finalize();
    const double scale = RateScale(unit_);
    const char* unit = RateUnitName(unit_);
    std::printf("\nsummary (decimal units, same run):\n");
    for (const RateComparison& c : comparisons_) {
      auto m = rates_.find(c.measured);
      auto r = rates_.find(c.reference);
      if (m == rates_.end() || r == rates_.end() || r->second <= 0) continue;
      std::printf("  %-40s %9.3f %s   reference %-32s %9.3f %s   ratio %6.1f%%\n",
                  c.measured.c_str(), m->second / scale, unit, c.reference.c_str(),
                  r->second / scale, unit, 100.0 * m->second / r->second);
    }
    std::fflush(stdout);
  }

 private:
  std::vector<RateComparison> comparisons_;
  RateUnit unit_;
  std::map<std::string, double> rates_;
};

// The body of a benchmark main that reports through a RateReporter.
inline int RunWithRateReport(int argc, char** argv, std::vector<RateComparison> comparisons,
                             RateUnit unit) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter(std::move(comparisons), unit);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

// One case of a round report: a pass over its input and the bytes one pass handles (the unit of
// its rate). A pass must leave nothing behind that changes the next one.
struct RoundCase {
  std::string name;
  std::function<void()> pass;
  double bytes = 0;  // or, with RateUnit::kItemsPerSecond, the items one pass handles
};

// What a round is timed on: this thread's CPU time (work done on this thread), or the wall
// clock (round trips whose other end works on other threads).
enum class RoundClock { kThreadCpu, kWall };

// The time on `clock`, in seconds.
inline double ClockSeconds(RoundClock clock = RoundClock::kThreadCpu) {
  timespec ts{};
  clock_gettime(clock == RoundClock::kWall ? CLOCK_MONOTONIC : CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
inline double ThreadCpuSeconds() { return ClockSeconds(RoundClock::kThreadCpu); }

// Runs case c n times and gives the seconds it took on `clock`.
inline double TimePasses(const RoundCase& c, int n, RoundClock clock = RoundClock::kThreadCpu) {
  const double start = ClockSeconds(clock);
  for (int i = 0; i < n; ++i) c.pass();
  return ClockSeconds(clock) - start;
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t mid = v.size() / 2;
  return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

struct RoundOptions {
  int rounds = 15;       // --rounds=N; 0 skips the round summary
  double seconds = 0.1;  // --round_seconds=S: each case's least CPU time per round
  bool table = true;     // --rounds_only leaves out the benchmark library's table
};

// Takes this program's own flags out of argv (before the benchmark library sees them); what they
// leave unsaid stays as in `o`.
inline RoundOptions TakeRoundOptions(int& argc, char** argv, RoundOptions o = {}) {
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--rounds=")) {
      o.rounds = std::atoi(argv[i] + std::strlen("--rounds="));
    } else if (a.starts_with("--round_seconds=")) {
      o.seconds = std::atof(argv[i] + std::strlen("--round_seconds="));
    } else if (a == "--rounds_only") {
      o.table = false;
    } else {
      argv[out++] = argv[i];
    }
  }
  argc = out;
  return o;
}

// Prints, for each pair, the median rates of both sides and the median and range of the per-round
// ratios. In each round the two sides run back to back, their order swapped every other round so
// a drift of the machine's speed within a round favours neither.
inline void PrintRoundSummary(const std::vector<RoundCase>& cases,
                              const std::vector<RateComparison>& pairs, RateUnit unit,
                              const RoundOptions& o, RoundClock clock = RoundClock::kThreadCpu) {
  auto find = [&](const std::string& name) -> const RoundCase* {
    for (const RoundCase& c : cases) {
      if (c.name == name) return &c;
    }
    return nullptr;
  };
  const double scale = RateScale(unit);
  const char* unit_name = RateUnitName(unit);
  std::printf("\nround summary (%d interleaved rounds, %s, medians, decimal units):\n", o.rounds,
              clock == RoundClock::kWall ? "wall clock" : "thread CPU time");
  for (const RateComparison& p : pairs) {
    const RoundCase* m = find(p.measured);
    const RoundCase* r = find(p.reference);
    if (m == nullptr || r == nullptr) continue;
    // Warm both up, then size each side's share of a round to the least time asked for.
    auto passes_for = [&](const RoundCase& c) {
      const double t = std::max(TimePasses(c, 1, clock), 1e-6);
      return std::max(1, static_cast<int>(std::ceil(o.seconds / t)));
    };
    const int nm = passes_for(*m);
    const int nr = passes_for(*r);
    std::vector<double> rate_m, rate_r, ratio;
    for (int round = 0; round < o.rounds; ++round) {
      double tm = 0;
      double tr = 0;
      if (round % 2 == 0) {
        tm = TimePasses(*m, nm, clock);
        tr = TimePasses(*r, nr, clock);
      } else {
        tr = TimePasses(*r, nr, clock);
        tm = TimePasses(*m, nm, clock);
      }
      const double a = m->bytes * nm / std::max(tm, 1e-9);
      const double b = r->bytes * nr / std::max(tr, 1e-9);
      rate_m.push_back(a);
      rate_r.push_back(b);
      ratio.push_back(a / b);
    }
    const auto [lo, hi] = std::minmax_element(ratio.begin(), ratio.end());
    std::printf("  %-36s %9.3f %s   reference %-30s %9.3f %s   ratio %7.1f%% (%.1f..%.1f%%)\n",
                p.measured.c_str(), Median(rate_m) / scale, unit_name, p.reference.c_str(),
                Median(rate_r) / scale, unit_name, 100.0 * Median(ratio), 100.0 * *lo, 100.0 * *hi);
    std::fflush(stdout);
  }
}

// Rounds of a client pass and its raw reference back to back, for cases whose passes take the
// wall clock in seconds (a load or a scan of `bytes` document bytes): each side the best of three
// passes, their order swapped every other pass; prints each round and the median of the per-round
// ratios client / raw under `title`.
inline void PrintBestOfThreeRounds(const char* title, const char* client_name, const char* raw_name,
                                   int rounds, double bytes,
                                   const std::function<double()>& client_pass,
                                   const std::function<double()>& raw_pass) {
  if (rounds <= 0) return;
  std::printf("\n%s rounds (wall time, best of 3 passes per side):\n", title);
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    double raw = 1e9;
    double client = 1e9;
    for (int pass = 0; pass < 3; ++pass) {
      if ((r + pass) % 2 == 0) {
        raw = std::min(raw, raw_pass());
        client = std::min(client, client_pass());
      } else {
        client = std::min(client, client_pass());
        raw = std::min(raw, raw_pass());
      }
    }
    const double mb = bytes / 1e6;
    ratios.push_back(raw / client);
    std::printf("  round %d: client %8.1f MB/s   raw %8.1f MB/s   ratio %6.1f%%\n", r + 1,
                mb / client, mb / raw, 100.0 * raw / client);
  }
  std::printf("  median ratio %s / %s: %.1f%%\n", client_name, raw_name, 100.0 * Median(ratios));
  std::fflush(stdout);
}

// The wall-clock seconds one pass takes.
inline double WallSeconds(const std::function<void()>& pass) {
  const auto start = std::chrono::steady_clock::now();
  pass();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A pass timed on the wall clock, under its benchmark name.
struct WallPass {
  const char* name;
  std::function<void()> pass;
};

// Registers each pass with the benchmark library under its name, in milliseconds of real time,
// with `bytes` bytes a pass. The passes must outlive the benchmark run.
inline void RegisterWallPasses(std::span<const WallPass> passes, double bytes) {
  for (const WallPass& p : passes) {
    benchmark::RegisterBenchmark(p.name,
                                 [&p, bytes](benchmark::State& state) {
                                   for (auto _ : state) p.pass();
                                   state.SetBytesProcessed(static_cast<int64_t>(
                                       static_cast<double>(state.iterations()) * bytes));
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
}

// A stream reader beside a raw scan of the same stream, each pass reading `bytes` bytes of events
// on the wall clock: both are registered and run (the table, then the rate line reader / raw in
// MB/s), then PrintBestOfThreeRounds runs `rounds` rounds of them under `title`. Called between
// benchmark::Initialize and benchmark::Shutdown.
inline void RunReaderBesideRawScan(const char* title, const WallPass& reader, const WallPass& raw,
                                   int rounds, double bytes) {
  const WallPass passes[] = {reader, raw};
  RegisterWallPasses(passes, bytes);
  RateReporter reporter({{reader.name, raw.name}}, RateUnit::kMBPerSecond);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintBestOfThreeRounds(
      title, reader.name, raw.name, rounds, bytes, [&] { return WallSeconds(reader.pass); },
      [&] { return WallSeconds(raw.pass); });
}

// The body of a benchmark main whose cases are RoundCases: each is also registered with the
// benchmark library under its name, so the table shows it and --benchmark_filter selects it (the
// round summary ignores the filter). Flags: --rounds=N, --round_seconds=S, --rounds_only, and the
// benchmark library's own.
inline int RunWithRoundReport(int argc, char** argv, std::vector<RoundCase> cases,
                              std::vector<RateComparison> pairs, RateUnit unit,
                              RoundClock clock = RoundClock::kThreadCpu) {
  const RoundOptions o = TakeRoundOptions(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (o.table) {
    for (const RoundCase& c : cases) {
      auto* b = benchmark::RegisterBenchmark(c.name.c_str(), [&c, unit](benchmark::State& state) {
        for (auto _ : state) c.pass();
        const auto n = static_cast<int64_t>(static_cast<double>(state.iterations()) * c.bytes);
        if (unit == RateUnit::kItemsPerSecond) {
          state.SetItemsProcessed(n);
        } else {
          state.SetBytesProcessed(n);
        }
      });
      b->Unit(unit == RateUnit::kItemsPerSecond ? benchmark::kMicrosecond
                                                : benchmark::kMillisecond);
      if (clock == RoundClock::kWall) b->UseRealTime();
    }
    RateReporter reporter(pairs, unit);
    benchmark::RunSpecifiedBenchmarks(&reporter);
  }
  if (o.rounds > 0) PrintRoundSummary(cases, pairs, unit, o, clock);
  benchmark::Shutdown();
  return 0;
}

}  // namespace tandry_bench
