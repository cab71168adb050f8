/*
 * Exercises the map through single-threaded calls, a callback that changes the map, parallel
 * writers and the JSON form. Expected pairs hold the value and a flag that tells whether the key
 * was present.
 */
#include "quarro-go/syncmap/syncmap.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quarro-go/syncmap/syncmap_json.h"

namespace quarrogo::syncmap {
namespace syncmap_test {

TEST(SyncMap, LoadStoreAndDelete) {
  SyncMap<std::string, int> m;
  EXPECT_EQ(m.Load("a"), std::make_pair(0, false));

  EXPECT_EQ(m.LoadOrStore("a", 1), std::make_pair(1, false));
  // The key exists, so the 2 is dropped and the stored 1 comes back.
  EXPECT_EQ(m.LoadOrStore("a", 2), std::make_pair(1, true));
  m.Store("b", 5);
  EXPECT_EQ(m.Load("b"), std::make_pair(5, true));
  EXPECT_EQ(m.Len(), 2u);

  EXPECT_EQ(m.LoadAndDelete("b"), std::make_pair(5, true));
  EXPECT_EQ(m.LoadAndDelete("b"), std::make_pair(0, false));
  m.Delete("missing");
  EXPECT_EQ(m.ToPlainMap(), (SyncMap<std::string, int>::PlainMap{{"a", 1}}));
  m.Clear();
  EXPECT_EQ(m.Len(), 0u);
}

TEST(SyncMap, RangeStopsAndMayChangeTheMap) {
  SyncMap<int, int> m;
  for (int i = 0; i < 10; ++i) m.Store(i, i * i);
  int visited = 0;
  m.Range([&](const int& k, const int&) {
    m.Delete(k);  // no deadlock: the callback runs without the lock
    return ++visited < 4;
  });
  EXPECT_EQ(visited, 4);
  // Range walks a copy of the entries, so four visits delete four different keys and leave 10 - 4
  // = 6.
  EXPECT_EQ(m.Len(), 6u);
}

TEST(SyncMap, ConcurrentWritersAllLand) {
  SyncMap<int, int> m;
  std::vector<std::jthread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&m, t] {
      // Keys run from 0 to 399 without overlap between threads, so a lost write would show in Len.
      for (int i = 0; i < 100; ++i) m.Store(t * 100 + i, i);
    });
  }
  // Destroying a jthread joins it, so the count below is read after the writers finish.
  writers.clear();
  EXPECT_EQ(m.Len(), 400u);
}

TEST(SyncMap, MarshalJSON) {
  SyncMap<int, std::string> m;
  m.Store(7, "seven");
  auto json = MarshalJSON(m);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, R"({"7":"seven"})");
}

}  // namespace syncmap_test
}  // namespace quarrogo::syncmap
