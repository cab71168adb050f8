#include "base/reflect/type_table.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base::reflect {
namespace type_table_test {

// The table only compares type addresses, so distinct addresses stand in for distinct types.
struct FakeTypes {
  explicit FakeTypes(size_t n) : storage(n) {}
  const Type* operator[](size_t i) const { return reinterpret_cast<const Type*>(&storage[i]); }
  std::vector<int64_t> storage;
};

TEST(TypeTable, StoresReplacesAndGrowsWithoutLosingEntries) {
  FakeTypes types(500);
  std::vector<int> values(500);
  TypeTable table;
  EXPECT_EQ(table.Find(nullptr), nullptr);
  EXPECT_EQ(table.Find(types[0]), nullptr);
  // Far past the first array's size, so several growths happen; every earlier entry survives.
  for (size_t i = 0; i < types.storage.size(); ++i) {
    table.Set(types[i], &values[i]);
    ASSERT_EQ(table.Find(types[i]), &values[i]) << i;
    ASSERT_EQ(table.Find(types[i / 2]), &values[i / 2]) << i;
  }
  int other = 0;
  table.Set(types[7], &other);
  EXPECT_EQ(table.Find(types[7]), &other);
  table.Set(types[8], nullptr);  // a stored null reads as absent
  EXPECT_EQ(table.Find(types[8]), nullptr);

  size_t visited = 0;
  table.ForEach([&](const Type*, const void*) { ++visited; });
  EXPECT_EQ(visited, types.storage.size());
}

// Readers probe while one writer inserts (and so grows the table): a reader never sees a type
// with another type's value, and once the writer is done every reader finds everything.
TEST(TypeTable, ReadersRacingAWriterSeeOnlyPublishedValues) {
  constexpr size_t kTypes = 2000;
  FakeTypes types(kTypes);
  std::vector<size_t> values(kTypes);
  for (size_t i = 0; i < kTypes; ++i) values[i] = i;
  TypeTable table;
  std::atomic<bool> done{false};
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> readers;
  for (size_t r = 0; r < wrong.size(); ++r) {
    readers.emplace_back([&, r] {
      while (!done.load(std::memory_order_acquire)) {
        for (size_t i = r; i < kTypes; i += 7) {
          const void* v = table.Find(types[i]);
          if (v != nullptr && *static_cast<const size_t*>(v) != i) ++wrong[r];
        }
      }
      for (size_t i = 0; i < kTypes; ++i) {
        if (table.Find(types[i]) != &values[i]) ++wrong[r];
      }
    });
  }
  for (size_t i = 0; i < kTypes; ++i) table.Set(types[i], &values[i]);
  done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();
  for (size_t r = 0; r < wrong.size(); ++r) EXPECT_EQ(wrong[r], 0) << "reader " << r;
}

}  // namespace type_table_test
}  // namespace base::reflect
