#include "base/thread_annotations.h"

#include <gtest/gtest.h>

#include <thread>

namespace base {
namespace thread_annotations_test {

// What another thread gets from try_lock_shared and try_lock while this one holds mu. (A thread
// must not try a std::shared_mutex it holds itself, so the tries run on their own thread.)
struct Tries {
  bool shared = false;
  bool exclusive = false;
};

Tries TryFromOtherThread(SharedMutex& mu) {
  Tries got;
  std::thread([&] {
    if (mu.try_lock_shared()) {
      got.shared = true;
      mu.unlock_shared();
    }
    if (mu.try_lock()) {
      got.exclusive = true;
      mu.unlock();
    }
  }).join();
  return got;
}

TEST(SharedMutex, ReadersShareWritersExclude) {
  SharedMutex mu;
  {
    ReaderLock lock(mu);
    Tries got = TryFromOtherThread(mu);
    EXPECT_TRUE(got.shared);
    EXPECT_FALSE(got.exclusive);
  }
  {
    WriterLock lock(mu);
    Tries got = TryFromOtherThread(mu);
    EXPECT_FALSE(got.shared);
    EXPECT_FALSE(got.exclusive);
  }
  // Both scoped locks let go at the end of their scope.
  Tries got = TryFromOtherThread(mu);
  EXPECT_TRUE(got.shared);
  EXPECT_TRUE(got.exclusive);
}

// A value read under the reader lock and written under the writer lock, as the analysis expects.
class Counter {
 public:
  int Get() const {
    ReaderLock lock(mu_);
    return n_;
  }
  void Add(int d) {
    WriterLock lock(mu_);
    n_ += d;
  }

 private:
  mutable SharedMutex mu_;
  int n_ GUARDED_BY(mu_) = 0;
};

TEST(SharedMutex, ConcurrentReadersAndWriters) {
  Counter c;
  std::thread writer([&] {
    for (int i = 0; i < 1000; ++i) c.Add(1);
  });
  int last = 0;
  for (int i = 0; i < 1000; ++i) {
    int now = c.Get();
    EXPECT_GE(now, last);
    last = now;
  }
  writer.join();
  EXPECT_EQ(c.Get(), 1000);
}

}  // namespace thread_annotations_test
}  // namespace base
