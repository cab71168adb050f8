// The pool of large reply buffers: what it keeps, what a Get gives back, and how much it holds.

#include <gtest/gtest.h>

#include <algorithm>

#include "quarro-driver/driver/wire_request.h"

namespace quarro::driver {
namespace reply_buffer_pool_test {

constexpr size_t kBig = ReplyBufferPool::kMinBytes;

TEST(ReplyBufferPool, ReusesLargeBuffersOnly) {
  ReplyBufferPool pool;
  // Small requests are fresh zeroed buffers, and small buffers are not kept.
  std::vector<uint8_t> small = pool.Get(100);
  EXPECT_EQ(100u, small.size());
  EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](uint8_t b) { return b == 0; }));
  pool.Put(std::move(small));

  std::vector<uint8_t> big = pool.Get(kBig + 10);
  ASSERT_EQ(kBig + 10, big.size());
  const uint8_t* kept = big.data();
  pool.Put(std::move(big));
  // A smaller large request takes the kept buffer, cut to the size asked for.
  std::vector<uint8_t> again = pool.Get(kBig);
  EXPECT_EQ(kBig, again.size());
  EXPECT_EQ(kept, again.data());
  // A larger one than any kept buffer gets a new one.
  std::vector<uint8_t> larger = pool.Get(2 * kBig);
  EXPECT_EQ(2 * kBig, larger.size());
  EXPECT_NE(kept, larger.data());
}

TEST(ReplyBufferPool, KeepsAtMostTwoAndPrefersTheSmallestThatFits) {
  ReplyBufferPool pool;
  std::vector<uint8_t> a = pool.Get(3 * kBig);
  std::vector<uint8_t> b = pool.Get(kBig);
  std::vector<uint8_t> c = pool.Get(2 * kBig);
  const uint8_t* pa = a.data();
  const uint8_t* pb = b.data();
  pool.Put(std::move(a));
  pool.Put(std::move(b));
  pool.Put(std::move(c));  // no room
  EXPECT_EQ(pb, pool.Get(kBig).data());
  EXPECT_EQ(pa, pool.Get(kBig).data());
  EXPECT_EQ(kBig, pool.Get(kBig).size());  // the pool is empty again: a new buffer
}

}  // namespace reply_buffer_pool_test
}  // namespace quarro::driver
