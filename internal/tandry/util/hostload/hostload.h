// Host load readings from /proc: the whole host's CPU use over a sampling interval (from the
// aggregate "cpu" line of /proc/stat) and its memory use (from /proc/meminfo). The parsers are
// pure; the readers take the file paths so that tests can hand them files of their own.
//
//   base::Result<std::vector<double>> cpu = CPUPercent(std::chrono::seconds(1));  // one value
//   base::Result<VirtualMemory> mem = ReadVirtualMemory();
//   double used = mem->UsedPercent;
//
// Thread-safety: every function may be called from any thread; none keeps state.

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace tandry::util::hostload {

inline constexpr char kProcStatPath[] = "/proc/stat";
inline constexpr char kProcMeminfoPath[] = "/proc/meminfo";

// The host's CPU time counters summed over every processor, in clock ticks.
struct CPUTimes {
  uint64_t Busy = 0;
  uint64_t Total = 0;
};

// The aggregate "cpu" line of a /proc/stat text. Idle and iowait count as idle; guest time is
// already inside user and nice and is not counted twice. An error when the line is missing or
// malformed.
base::Result<CPUTimes> ParseProcStat(std::string_view text);

// The busy share of the time between two readings, in percent (0 to 100); 0 when no time passed.
double CPUPercentBetween(const CPUTimes& before, const CPUTimes& after);

// Samples path twice, interval apart (the calling thread sleeps), and gives the whole host's CPU
// use in percent as a one-element list.
base::Result<std::vector<double>> CPUPercent(base::Duration interval,
                                             const std::string& path = kProcStatPath);

// The host's memory, in bytes.
struct VirtualMemory {
  uint64_t Total = 0;
  uint64_t Available = 0;
  uint64_t Used = 0;
  // Used as a percentage of Total.
  double UsedPercent = 0;
};

// The memory of a /proc/meminfo text. Available is MemAvailable, or (on kernels without it)
// MemFree + Buffers + Cached; Used is Total - Available. An error without MemTotal (or a zero
// MemTotal) or with a malformed value.
base::Result<VirtualMemory> ParseMeminfo(std::string_view text);

base::Result<VirtualMemory> ReadVirtualMemory(const std::string& path = kProcMeminfoPath);

}  // namespace tandry::util::hostload
