#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include "base/manual_clock.h"
#include "quarro-driver/internal/quarroutil/options_lister.h"
#include "quarro-driver/internal/quarroutil/timeout.h"

namespace quarro::quarroutil {
namespace quarroutil_test {

using std::chrono::seconds;

// A record of optional fields and a builder over it, as the options records are.
struct Rec {
  std::optional<int32_t> BatchSize;
  std::optional<bool> AllowDiskUse;
};
struct RecBuilder : options::Builder<Rec, RecBuilder> {
  RecBuilder& SetBatchSize(int32_t n) {
    return Add<options::kind::Scalar<int32_t>>(&Rec::BatchSize, n);
  }
  RecBuilder& SetAllowDiskUse(bool b) {
    return Add<options::kind::Scalar<bool>>(&Rec::AllowDiskUse, b);
  }
};

// The lister copies the whole record, absent fields included, over what earlier builders set,
// and runs its callback after the copy; a later builder still wins over it.
TEST(OptionsLister, CopiesTheWholeRecordThenRunsTheCallback) {
  RecBuilder before;
  before.SetBatchSize(1).SetAllowDiskUse(true);
  auto held = std::make_shared<const Rec>(Rec{.BatchSize = 5, .AllowDiskUse = std::nullopt});
  std::optional<int32_t> seen;
  auto lister = NewOptionsLister<Rec>(held, [&](Rec& r) -> base::Error {
    seen = r.BatchSize;
    return nullptr;
  });
  ASSERT_EQ(1u, lister.List().size());
  auto got = options::NewOptions<Rec>({&before, &lister});
  ASSERT_TRUE(got);
  EXPECT_EQ(5, got->BatchSize);
  EXPECT_FALSE(got->AllowDiskUse);
  EXPECT_EQ(5, seen);

  RecBuilder after;
  after.SetBatchSize(9);
  got = options::NewOptions<Rec>({&lister, nullptr, &after});
  ASSERT_TRUE(got);
  EXPECT_EQ(9, got->BatchSize);

  // Only a callback: it runs on the record as it stands; its error comes back unchanged.
  const base::Error boom = base::New("boom");
  OptionsLister<Rec> only_cb(
      nullptr, [&](Rec& r) -> base::Error { return r.BatchSize == 1 ? boom : nullptr; });
  RecBuilder one;
  one.SetBatchSize(1);
  auto failed = options::NewOptions<Rec>({&one, &only_cb});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Is(failed.error(), boom));
  OptionsLister<Rec> nothing(nullptr);
  got = options::NewOptions<Rec>({&one, &nothing});
  ASSERT_TRUE(got);
  EXPECT_EQ(1, got->BatchSize);
}

TEST(TimeoutWithinContext, AgainstTheTimeLeft) {
  base::ManualClock clock;
  const base::Context root = base::WithClock(base::Context(), clock);
  EXPECT_TRUE(TimeoutWithinContext(root, seconds(3600)));

  auto [ctx, cancel] = base::WithTimeout(root, seconds(5));
  EXPECT_TRUE(TimeoutWithinContext(ctx, seconds(4)));
  EXPECT_FALSE(TimeoutWithinContext(ctx, seconds(5)));
  EXPECT_FALSE(TimeoutWithinContext(ctx, seconds(6)));
  clock.Advance(seconds(2));  // 3 s left
  EXPECT_FALSE(TimeoutWithinContext(ctx, seconds(4)));
  clock.Advance(seconds(3));  // the deadline has passed
  EXPECT_TRUE(TimeoutWithinContext(ctx, seconds(6)));
  cancel();
}

}  // namespace quarroutil_test
}  // namespace quarro::quarroutil
