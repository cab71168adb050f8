#include "internal/tandry/util/hostload/cpu_sampler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/manual_clock.h"

namespace tandry::util::hostload {
namespace cpu_sampler_test {

class StatFile {
 public:
  StatFile()
      : path_((std::filesystem::temp_directory_path() /
               ("cpu_sampler_test_" + std::to_string(::getpid())))
                  .string()) {}
  ~StatFile() { std::filesystem::remove(path_); }
  // busy and idle ticks on the aggregate line.
  void Write(int busy, int idle) const {
    std::ofstream(path_) << "cpu  " << busy << " 0 0 " << idle << " 0 0 0 0\ncpu0 1 0 0 1\n";
  }
  void Remove() const { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

double Value(const base::Result<double>& r) {
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r.value_or(-1);
}

TEST(CPUSampler, ReadersTakeTheLastIntervalsSampleWithoutWaiting) {
  StatFile stat;
  stat.Write(0, 0);
  base::ManualClock clock;
  auto sampler = std::make_unique<CPUSampler>(clock, std::chrono::seconds(1), stat.path());
  // Before the first interval ends: the use since the sampler began, read now.
  stat.Write(10, 30);
  EXPECT_DOUBLE_EQ(Value(sampler->Last()), 25.0);

  clock.Advance(std::chrono::seconds(1));  // the first interval ends at 10 busy of 40
  stat.Write(10, 130);                     // idle from here on
  EXPECT_DOUBLE_EQ(Value(sampler->Last()), 25.0);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_DOUBLE_EQ(Value(sampler->Last()), 0.0);
  stat.Write(110, 130);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_DOUBLE_EQ(Value(sampler->Last()), 100.0);

  // A reading that fails is the sample until a full interval is read again.
  stat.Remove();
  clock.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(sampler->Last().has_value());
  stat.Write(120, 130);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(sampler->Last().has_value());
  stat.Write(130, 140);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_DOUBLE_EQ(Value(sampler->Last()), 50.0);

  // Gone: its timer no longer fires.
  sampler.reset();
  clock.Advance(std::chrono::seconds(5));
}

TEST(CPUSampler, AFileThatCannotBeReadIsAnError) {
  base::ManualClock clock;
  CPUSampler sampler(clock, std::chrono::seconds(1), "/nonexistent/stat");
  EXPECT_FALSE(sampler.Last().has_value());
  CPUSampler host(clock, std::chrono::seconds(1));
  base::Result<double> pct = host.Last();
  ASSERT_TRUE(pct.has_value()) << pct.error().Message();
  EXPECT_GE(*pct, 0.0);
  EXPECT_LE(*pct, 100.0);
}

}  // namespace cpu_sampler_test
}  // namespace tandry::util::hostload
