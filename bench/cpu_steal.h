// How much of a set of CPUs the host took away over a window: a virtual machine's CPU is "stolen"
// while it is ready to run and the hypervisor runs something else instead. A benchmark that prints
// the share beside its figures tells a slow machine from a slow program: with a fifth of the CPUs
// stolen, every wake-up waits for the host as well.
//
//   tandry_bench::CpuTicks before = tandry_bench::ReadCpuTicks(cpus);
//   ... the measured window ...
//   double pct = tandry_bench::StealPct(before, tandry_bench::ReadCpuTicks(cpus));
#ifndef TANDRY_BENCH_CPU_STEAL_H_
#define TANDRY_BENCH_CPU_STEAL_H_

#include <sched.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace tandry_bench {

// Clock ticks summed over some CPUs: all of their time, and the part stolen.
struct CpuTicks {
  uint64_t total = 0;
  uint64_t steal = 0;
};

// The ticks of the CPUs in `cpus` from /proc/stat's "cpuN" lines; zero when it cannot be read.
inline CpuTicks ReadCpuTicks(const cpu_set_t& cpus) {
  CpuTicks out;
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    // "cpuN user nice system idle iowait irq softirq steal guest guest_nice": guest time is
    // already inside user and nice, so the first eight fields are the whole.
    if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9') {
      continue;
    }
    char* at = nullptr;
    const long cpu = std::strtol(line.c_str() + 3, &at, 10);
    if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(static_cast<int>(cpu), &cpus)) continue;
    for (int field = 0; field < 8; ++field) {
      const uint64_t v = std::strtoull(at, &at, 10);
      out.total += v;
      if (field == 7) out.steal += v;
    }
  }
  return out;
}

// The stolen share of the CPUs' time between two readings, in percent (0 for an empty window).
inline double StealPct(const CpuTicks& before, const CpuTicks& after) {
  const uint64_t total = after.total - before.total;
  return total == 0
             ? 0.0
             : 100.0 * static_cast<double>(after.steal - before.steal) / static_cast<double>(total);
}

}  // namespace tandry_bench

#endif  // TANDRY_BENCH_CPU_STEAL_H_
