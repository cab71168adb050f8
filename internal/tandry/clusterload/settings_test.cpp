/*
 * Checks how load settings are derived, throttled, refused and logged. The main table drives a
 * fresh Settings per row through SetIgnorePreExistingData and, where the row asks for it,
 * MaybeSetCCPhaseWritesThrottle, then compares either the four counts or the exact error text.
 * Separate tests cover what a single pass cannot show: a second throttle decision on the same
 * object, and counts left alone by a bad level. The log tests send one event through a capturing
 * writer and compare the whole line.
 */
#include "internal/tandry/clusterload/settings.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "eventlog/event.h"
#include "eventlog/writer.h"

namespace tandry::clusterload {
namespace settings_test {

constexpr int64_t kGiB = bytesPerGiB;

// The field order is what the table's braces rely on: {8, 512, 64, 128} reads as 8 partitions, 512
// inserters in all, 64 per partition and 128 appliers.
struct Counts {
  int64_t partitions, total, per_partition, appliers;
  friend bool operator==(const Counts&, const Counts&) = default;
};

Counts Of(const Settings& s) {
  return {s.NumParallelPartitions, s.NumTotalInserters, s.NumInsertersPerPartition,
          s.NumEventApplierThreads};
}

// Joins the counts into one string such as "4,16,4,128", so that a failed comparison shows all
// four at once.
std::string Text(const Counts& c) {
  return std::to_string(c.partitions) + "," + std::to_string(c.total) + "," +
         std::to_string(c.per_partition) + "," + std::to_string(c.appliers);
}

struct Throttle {
  int64_t size;
  int32_t cpus;
};

// One table row. An empty throttle means that the throttle step is not called at all, which
// differs from calling it with a size of 0.
struct Case {
  const char* name;
  CLILoadArgs args;
  bool pre_existing = false;
  std::optional<Throttle> throttle = {};
  // Either the counts or the error.
  Counts want = {};
  // Non-null selects the error branch, and want is then ignored.
  const char* error = nullptr;
};

// Rows sit on both sides of each limit. 512 inserters over 8 partitions pass because the cap is
// inclusive, and 512 / 8 gives 64 each. The last two rows use limits whose byte counts exceed 64
// bits: both saturate to the maximum, so even sizes at or just below it are not greater and the
// throttle applies.
TEST(Settings, DerivationTable) {
  const Case cases[] = {
      {"defaults", {}, false, {}, {4, 16, 4, 128}},
      {"pre-existing data lowers the default level", {}, true, {}, {2, 4, 2, 48}},
      {"level 1", {.LoadLevel = 1}, false, {}, {1, 1, 1, 8}},
      {"level 2", {.LoadLevel = 2}, false, {}, {2, 4, 2, 48}},
      {"an explicit level wins over pre-existing data",
       {.LoadLevel = 4},
       true,
       {},
       {8, 64, 8, 256}},
      {"level 5",
       {.LoadLevel = 5},
       false,
       {},
       {},
       "loadLevel must be an integer between 1 and 4 (inclusive)"},
      {"level -1",
       {.LoadLevel = -1},
       false,
       {},
       {},
       "loadLevel must be an integer between 1 and 4 (inclusive)"},
      {"level 1 with 3 inserters",
       {.LoadLevel = 1, .NumTotalInserters = 3},
       false,
       {},
       {1, 3, 3, 8}},
      {"inserters not a multiple",
       {.LoadLevel = 3, .NumTotalInserters = 10},
       false,
       {},
       {},
       "options for load level 3 are not valid: numTotalInserters (10) must be a multiple of "
       "numParallelPartitions (4)"},
      {"too many inserters",
       {.NumTotalInserters = 600},
       false,
       {},
       {},
       "options for load level 3 are not valid: numTotalInserters (600) cannot be greater than "
       "512"},
      // Checks run in order: the cap is reported before the multiple.
      {"too many inserters and not a multiple",
       {.NumTotalInserters = 601},
       false,
       {},
       {},
       "options for load level 3 are not valid: numTotalInserters (601) cannot be greater than "
       "512"},
      {"512 inserters over 8 partitions",
       {.NumParallelPartitions = 8, .NumTotalInserters = 512},
       false,
       {},
       {8, 512, 64, 128}},
      {"fewer inserters than partitions",
       {.LoadLevel = 3, .NumParallelPartitions = 32},
       false,
       {},
       {},
       "options for load level 3 are not valid: numTotalInserters (16) cannot be less than "
       "numParallelPartitions (32)"},
      {"applier override", {.NumEventApplierThreads = 7}, false, {}, {4, 16, 4, 7}},
      // The throttle.
      {"2 cores, 50 GiB",
       {.NumEventApplierThreads = 9},
       false,
       Throttle{50 * kGiB, 2},
       {1, 1, 1, 9}},
      {"2 cores, exactly 64 GiB", {}, false, Throttle{64 * kGiB, 2}, {1, 1, 1, 128}},
      {"2 cores, 64 GiB and a byte", {}, false, Throttle{64 * kGiB + 1, 2}, {4, 16, 4, 128}},
      {"1 core, no data", {}, false, Throttle{0, 1}, {1, 1, 1, 128}},
      {"4 cores, 1 TiB", {}, false, Throttle{1024 * kGiB, 4}, {2, 4, 2, 128}},
      {"4 cores, 1 TiB and a byte", {}, false, Throttle{1024 * kGiB + 1, 4}, {4, 16, 4, 128}},
      {"8 cores", {}, false, Throttle{0, 8}, {4, 16, 4, 128}},
      {"a CPU count of 0", {}, false, Throttle{0, 0}, {4, 16, 4, 128}},
      {"an explicit level is never throttled",
       {.LoadLevel = 3},
       false,
       Throttle{1, 2},
       {4, 16, 4, 128}},
      {"the throttle wins over the overrides",
       {.NumParallelPartitions = 2, .NumTotalInserters = 8},
       false,
       Throttle{1, 2},
       {1, 1, 1, 128}},
      {"a huge limit saturates instead of wrapping",
       {.MaxSizeGiBForCCPhaseWritesThrottle1To3Cores = std::numeric_limits<int64_t>::max() / 2},
       false,
       Throttle{std::numeric_limits<int64_t>::max(), 3},
       {1, 1, 1, 128}},
      {"a limit just past the representable bytes",
       {.MaxSizeGiBForCCPhaseWritesThrottle4Cores = (int64_t{1} << 33)},
       false,
       Throttle{std::numeric_limits<int64_t>::max() - 1, 4},
       {2, 4, 2, 128}},
  };
  for (const Case& c : cases) {
    // Adds the row's name to failure messages, which otherwise point at the same lines for each
    // row.
    SCOPED_TRACE(c.name);
    Settings s = NewSettings(c.args);
    // Called for false as well, because this call performs the first derivation; without it the
    // counts would still be zero in rows with no throttle.
    LabeledError err = s.SetIgnorePreExistingData(c.pre_existing);
    // Skipped after an error, so the message compared below is that of the first failing step.
    if (!err && c.throttle)
      err = s.MaybeSetCCPhaseWritesThrottle(c.throttle->size, c.throttle->cpus);
    if (c.error != nullptr) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.error);
      // The errors made by the derivation and its checks carry no labels.
      EXPECT_TRUE(err.Labels().Empty());
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(Text(Of(s)), Text(c.want));
  }
}

// The same object is throttled for 2 cores and then asked again for 16. The second call clears the
// stored 1 and 1 before deriving, so the level 3 row returns; values left over would keep the copy
// at one inserter.
TEST(Settings, ALaterThrottleDecisionLiftsAnEarlierOne) {
  Settings s = NewSettings({});
  ASSERT_FALSE(s.updateAndValidateLoadValues());
  ASSERT_FALSE(s.MaybeSetCCPhaseWritesThrottle(kGiB, 2));
  EXPECT_EQ(Text(Of(s)), Text({1, 1, 1, 128}));
  ASSERT_FALSE(s.MaybeSetCCPhaseWritesThrottle(kGiB, 16));
  EXPECT_EQ(Text(Of(s)), Text({4, 16, 4, 128}));
}

// Level 9 is refused before any count is assigned, so the initial zeros remain.
TEST(Settings, ALevelErrorLeavesTheCountsAsTheyWere) {
  Settings s = NewSettings({.LoadLevel = 9});
  EXPECT_TRUE(s.updateAndValidateLoadValues());
  EXPECT_EQ(Text(Of(s)), Text({0, 0, 0, 0}));
  // The throttle step derives first and returns that error, so the size and core count are not
  // looked at.
  EXPECT_TRUE(s.MaybeSetCCPhaseWritesThrottle(0, 2));
}

// Collects output from both entry points in one string. Write passes on to WriteLevel, so a line
// is kept whichever of the two the event uses. There is no lock, as each instance serves a single
// event.
class CaptureWriter final : public eventlog::LevelWriter {
 public:
  eventlog::WriteResult Write(std::span<const char> p) override {
    return WriteLevel(eventlog::NoLevel, p);
  }
  eventlog::WriteResult WriteLevel(eventlog::Level, std::span<const char> p) override {
    out.append(p.data(), p.size());
    return {p.size(), nullptr};
  }
  std::string out;
};

// Renders the settings as the body of one event and returns the finished line. The function keeps
// its own pointer to the writer so that the text can be read after Send, and the result includes
// the closing newline.
std::string LogLine(const Settings& s) {
  auto w = std::make_shared<CaptureWriter>();
  eventlog::Event e = eventlog::Event::New(w, eventlog::InfoLevel);
  s.MarshalEventObject(e);
  e.Send();
  return w->out;
}

TEST(Settings, LogFormHoldsThreeObjects) {
  // A level of 0 counts as not given, even when written out: the line shows wasProvided false
  // together with the derived level, 2 because pre-existing data is declared.
  Settings given_zero = NewSettings({.LoadLevel = 0});
  ASSERT_FALSE(given_zero.SetIgnorePreExistingData(true));
  EXPECT_EQ(LogLine(given_zero),
            "{\"loadLevel\":{\"wasProvided\":false,\"loadLevel\":2},"
            "\"collectionCopy\":{\"numParallelPartitions\":2,\"numInsertersPerPartition\":2},"
            "\"cea\":{\"numEventApplierThreads\":48}}\n");
  // Level 4 has 8 partitions, and the override of 80 inserters replaces its 64, so each partition
  // gets 80 / 8 = 10. The total itself is not part of the line.
  Settings given = NewSettings({.LoadLevel = 4, .NumTotalInserters = 80});
  ASSERT_FALSE(given.updateAndValidateLoadValues());
  EXPECT_EQ(LogLine(given),
            "{\"loadLevel\":{\"wasProvided\":true,\"loadLevel\":4},"
            "\"collectionCopy\":{\"numParallelPartitions\":8,\"numInsertersPerPartition\":10},"
            "\"cea\":{\"numEventApplierThreads\":256}}\n");
}

}  // namespace settings_test
}  // namespace tandry::clusterload
