// The host load parsers over /proc texts and the readers over files the test writes.

#include "internal/tandry/util/hostload/hostload.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

namespace tandry::util::hostload {
namespace hostload_test {

TEST(HostLoadCPU, ParsesTheAggregateLineAndComputesTheBusyShare) {
  const char* kStat =
      "cpu  100 10 40 800 50 0 0 0 20 0\n"
      "cpu0 50 5 20 400 25 0 0 0 10 0\n"
      "intr 12345\n";
  base::Result<CPUTimes> t = ParseProcStat(kStat);
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  // Guest time (20) is inside user already; idle and iowait are not busy.
  EXPECT_EQ(t->Total, 1000u);
  EXPECT_EQ(t->Busy, 150u);

  const CPUTimes later{t->Busy + 30, t->Total + 120};
  EXPECT_DOUBLE_EQ(CPUPercentBetween(*t, later), 25.0);
  EXPECT_EQ(CPUPercentBetween(*t, *t), 0.0);
  // A counter that went backwards (a reading from another boot) is no negative use.
  EXPECT_EQ(CPUPercentBetween(later, *t), 0.0);
}

TEST(HostLoadCPU, MissingOrMalformedLinesAreErrors) {
  for (const char* text : {"", "cpu0 1 2 3 4 5\n", "cpu 1 2 x 4 5\n", "cpu 1 2\n"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseProcStat(text).has_value());
  }
}

TEST(HostLoadMemory, AvailableMemoryOrItsOlderEstimate) {
  base::Result<VirtualMemory> m = ParseMeminfo(
      "MemTotal:       1000 kB\nMemFree:         100 kB\nMemAvailable:    250 kB\n"
      "Buffers:          50 kB\nCached:          300 kB\n");
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->Total, 1024000u);
  EXPECT_EQ(m->Available, 256000u);
  EXPECT_EQ(m->Used, 768000u);
  EXPECT_DOUBLE_EQ(m->UsedPercent, 75.0);

  // Without MemAvailable: free + buffers + cached.
  m = ParseMeminfo("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 50 kB\n");
  ASSERT_TRUE(m.has_value());
  EXPECT_DOUBLE_EQ(m->UsedPercent, 80.0);

  EXPECT_FALSE(ParseMeminfo("MemFree: 100 kB\n").has_value());
  EXPECT_FALSE(ParseMeminfo("MemTotal: 0 kB\n").has_value());
  EXPECT_FALSE(ParseMeminfo("MemTotal: lots kB\n").has_value());
}

TEST(HostLoadReaders, ReadTheGivenFilesAndFailOnMissingOnes) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("hostload_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string stat = (dir / "stat").string();
  const std::string meminfo = (dir / "meminfo").string();
  std::ofstream(stat) << "cpu  10 0 10 80 0 0 0 0\n";
  std::ofstream(meminfo) << "MemTotal: 200 kB\nMemAvailable: 50 kB\n";

  base::Result<std::vector<double>> cpu = CPUPercent(std::chrono::milliseconds(1), stat);
  ASSERT_TRUE(cpu.has_value()) << cpu.error().Message();
  ASSERT_EQ(cpu->size(), 1u);
  EXPECT_EQ((*cpu)[0], 0.0);  // the file did not change between the samples
  base::Result<VirtualMemory> mem = ReadVirtualMemory(meminfo);
  ASSERT_TRUE(mem.has_value());
  EXPECT_DOUBLE_EQ(mem->UsedPercent, 75.0);

  EXPECT_FALSE(CPUPercent(std::chrono::milliseconds(1), (dir / "none").string()).has_value());
  EXPECT_FALSE(ReadVirtualMemory((dir / "none").string()).has_value());
  std::filesystem::remove_all(dir);

  // This host's own files parse.
  base::Result<VirtualMemory> host = ReadVirtualMemory();
  ASSERT_TRUE(host.has_value()) << host.error().Message();
  EXPECT_GT(host->Total, 0u);
  EXPECT_GE(host->UsedPercent, 0.0);
  EXPECT_LE(host->UsedPercent, 100.0);
}

}  // namespace hostload_test
}  // namespace tandry::util::hostload
