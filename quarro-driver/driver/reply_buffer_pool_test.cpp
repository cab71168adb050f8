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

TEST(ReplyBufferPool, PrefersTheSmallestThatFits) {
  ReplyBufferPool pool;
  std::vector<uint8_t> a = pool.Get(3 * kBig);
  std::vector<uint8_t> b = pool.Get(kBig);
  const uint8_t* pa = a.data();
  const uint8_t* pb = b.data();
  pool.Put(std::move(a));
  pool.Put(std::move(b));
  EXPECT_EQ(pb, pool.Get(kBig).data());
  EXPECT_EQ(pa, pool.Get(kBig).data());
  EXPECT_EQ(0u, pool.IdleBytes());
  EXPECT_EQ(kBig, pool.Get(kBig).size());  // the pool is empty again: a new buffer
}

// The replies of one scan differ by a few documents: a reply a little longer than the last still
// lands in the last one's buffer, its bytes up to the earlier length left as they were.
TEST(ReplyBufferPool, ALongerReplyOfTheSameScanReusesTheBuffer) {
  ReplyBufferPool pool;
  const size_t first = 10 * kBig + 1000;
  std::vector<uint8_t> a = pool.Get(first);
  a[first - 1] = 7;
  const uint8_t* pa = a.data();
  pool.Put(std::move(a));
  std::vector<uint8_t> b = pool.Get(first + 5000);
  EXPECT_EQ(pa, b.data());
  ASSERT_EQ(first + 5000, b.size());
  EXPECT_EQ(7, b[first - 1]);
  EXPECT_EQ(0, b[first]);
}

// Whatever is given back, the idle buffers never hold more than the bound, and a buffer that does
// not fit is dropped rather than one already kept.
TEST(ReplyBufferPool, BoundsTheMemoryItKeeps) {
  ReplyBufferPool pool;
  const size_t size = 10 * kBig;
  std::vector<std::vector<uint8_t>> out;
  std::vector<const uint8_t*> given;
  for (size_t held = 0; held <= ReplyBufferPool::kMaxIdleBytes + size; held += size) {
    out.push_back(pool.Get(size));
    given.push_back(out.back().data());
  }
  for (std::vector<uint8_t>& b : out) pool.Put(std::move(b));
  const size_t kept = ReplyBufferPool::kMaxIdleBytes / size;
  EXPECT_EQ(kept * size, pool.IdleBytes());
  EXPECT_LE(pool.IdleBytes(), ReplyBufferPool::kMaxIdleBytes);
  // The first ones given back are the ones kept.
  const auto first_kept = given.begin();
  const auto past_kept = given.begin() + static_cast<std::ptrdiff_t>(kept);
  std::vector<std::vector<uint8_t>> again;
  for (size_t i = 0; i < kept; ++i) {
    again.push_back(pool.Get(size));
    EXPECT_NE(past_kept, std::find(first_kept, past_kept, again.back().data()));
  }
  EXPECT_EQ(0u, pool.IdleBytes());
  // A buffer larger than the bound is never kept.
  std::vector<uint8_t> huge;
  huge.reserve(ReplyBufferPool::kMaxIdleBytes + 1);
  pool.Put(std::move(huge));
  EXPECT_EQ(0u, pool.IdleBytes());
}

// A pool filled with the buffers of short replies (the last batches of many small scans) still
// keeps the full-size buffer of a long scan that comes back after them, dropping the smallest
// short ones to stay within its bound, so the long scan's next reply reuses it.
TEST(ReplyBufferPool, AFullSizeBufferDisplacesSmallerIdleOnes) {
  ReplyBufferPool pool;
  const size_t short_reply = 6 * kBig;
  const size_t full_reply = 10 * kBig;
  std::vector<std::vector<uint8_t>> shorts;
  for (size_t held = 0; held + short_reply <= ReplyBufferPool::kMaxIdleBytes; held += short_reply) {
    shorts.push_back(pool.Get(short_reply));
  }
  for (std::vector<uint8_t>& b : shorts) pool.Put(std::move(b));
  const size_t before = pool.IdleBytes();
  ASSERT_GT(before + full_reply, ReplyBufferPool::kMaxIdleBytes);

  std::vector<uint8_t> full = pool.Get(full_reply);
  const uint8_t* kept = full.data();
  pool.Put(std::move(full));
  EXPECT_LE(pool.IdleBytes(), ReplyBufferPool::kMaxIdleBytes);
  // Only as many short buffers went as the full one needed room for.
  const size_t dropped =
      (before + full_reply - ReplyBufferPool::kMaxIdleBytes + short_reply - 1) / short_reply;
  EXPECT_EQ(before - dropped * short_reply + full_reply, pool.IdleBytes());
  std::vector<uint8_t> next = pool.Get(full_reply - 1000);
  EXPECT_EQ(kept, next.data());

  // A buffer no larger than any idle one displaces none of them: over the bound, it is dropped.
  pool.Put(std::move(next));
  const size_t full_pool = pool.IdleBytes();
  ASSERT_GT(full_pool + short_reply, ReplyBufferPool::kMaxIdleBytes);
  std::vector<uint8_t> one_more;
  one_more.reserve(short_reply);
  pool.Put(std::move(one_more));
  EXPECT_EQ(full_pool, pool.IdleBytes());
}

}  // namespace reply_buffer_pool_test
}  // namespace quarro::driver
