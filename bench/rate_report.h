// A console reporter for benchmarks that measure a throughput beside a reference throughput from
// the same run (a parser beside another parser, a validation beside a plain memory read). It
// prints the usual table, then one summary line per named pair: both rates in MB/s or GB/s and
// their ratio (the medians when the run repeats). Used by one benchmark main at a time, on the
// benchmark library's reporting thread.

#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tandry_bench {

// One summary line: the measured benchmark's rate as a share of the reference benchmark's.
// Names are full run names as printed ("BM_Validate", "BM_Parse/canonical").
struct RateComparison {
  std::string measured;
  std::string reference;
};

enum class RateUnit { kMBPerSecond, kGBPerSecond };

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
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates_[run.run_name.str()] = it->second.value;
    }
    benchmark::ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    benchmark::ConsoleReporter::Finalize();
    const double scale = unit_ == RateUnit::kGBPerSecond ? 1e9 : 1e6;
    const char* unit = unit_ == RateUnit::kGBPerSecond ? "GB/s" : "MB/s";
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

}  // namespace tandry_bench
