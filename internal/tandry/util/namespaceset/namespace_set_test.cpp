/*
 * Exercises the name splitter, then the set's edits, text and BSON forms, algebra and locking.
 * Most tests build small sets by hand and compare the String form, which works as an exact check
 * because the output is sorted. The BSON tests go through MarshalBSON and UnmarshalBSON, and the
 * last test runs several threads on one set.
 */
#include "internal/tandry/util/namespaceset/namespace_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "quarro-driver/bson/raw.h"

namespace tandry::util::namespaceset {
namespace namespace_set_test {

// Renders the marshalled bytes as JSON text, so a test can compare the encoded document, array
// order included.
std::string Json(const NamespaceSet& s) {
  auto bytes = s.MarshalBSON();
  EXPECT_TRUE(bytes.has_value());
  return quarro::bson::Raw(quarro::bson::SharedBytes(*bytes)).String();
}

TEST(FromString, SplitsAtTheFirstDot) {
  auto r = FromString("a.b.c");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, "a");
  EXPECT_EQ(r->second, "b.c");
  // The empty text is also one field, not zero, so both inputs report "got 1".
  for (const char* text : {"abc", ""}) {
    SCOPED_TRACE(text);
    auto bad = FromString(text);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Message(),
              std::string("expected 2 namespace fields in [`") + text + "`], but got 1");
  }
}

TEST(NamespaceSet, AddRemoveContains) {
  NamespaceSet s;
  EXPECT_TRUE(s.Add("a", "x"));
  EXPECT_FALSE(s.Add("a", "x"));
  EXPECT_TRUE(s.Contains("a", "x"));
  EXPECT_FALSE(s.Remove("a", "y"));
  EXPECT_FALSE(s.Remove("b", "x"));
  EXPECT_TRUE(s.Remove("a", "x"));
  EXPECT_FALSE(s.Contains("a", "x"));
  // The database left with no collection is gone, too.
  EXPECT_TRUE(s.IsEmpty());
  EXPECT_EQ(s.NumDatabases(), 0);
}

TEST(NamespaceSet, EmptyForms) {
  NamespaceSet s;
  EXPECT_EQ(s.String(), "{  }");
  EXPECT_EQ(s.StringOfDatabases(), "[  ]");
  EXPECT_EQ(Json(s), "{}");
  EXPECT_EQ(s.NumDatabases(), 0);
  EXPECT_EQ(s.NumCollections(), 0);
}

TEST(NamespaceSet, CountsFormsAndRoundTrip) {
  NamespaceSet s;
  // Added out of order on purpose of the checks below, which expect databases and collections
  // sorted: a before b, x before y.
  s.Add("b", "z");
  s.Add("a", "y");
  s.Add("a", "x");
  EXPECT_EQ(s.NumDatabases(), 2);
  EXPECT_EQ(s.NumCollections(), 3);
  EXPECT_EQ(s.String(), "{ a : { x, y }, b : { z } }");
  EXPECT_EQ(s.StringOfDatabases(), "[ a, b ]");
  EXPECT_EQ(Json(s), R"({"a":["x","y"],"b":["z"]})");

  auto bytes = s.MarshalBSON();
  ASSERT_TRUE(bytes.has_value());
  NamespaceSet back;
  // A pair that s lacks, to show that unmarshalling replaces the contents instead of merging into
  // them.
  back.Add("old", "gone");
  ASSERT_EQ(back.UnmarshalBSON(*bytes), nullptr);
  EXPECT_TRUE(back.Equals(s));
  EXPECT_FALSE(back.Contains("old", "gone"));

  std::vector<Namespace> all = s.GetNamespaces();
  // Sorted here so that the check doesn't depend on the order GetNamespaces gives.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<Namespace>{{"a", "x"}, {"a", "y"}, {"b", "z"}}));
  EXPECT_EQ(all[0].String(), "a.x");
}

TEST(NamespaceSet, UnmarshalRefusesAnotherShape) {
  NamespaceSet s;
  s.Add("a", "x");
  auto bad = quarro::bson::Raw(
      quarro::bson::SharedBytes(std::vector<uint8_t>{0x0e, 0, 0, 0, 0x10, 'a', 0, 1, 0, 0, 0, 0}));
  // {a: 1} with a wrong length prefix first, then well formed but not arrays of texts.
  EXPECT_NE(s.UnmarshalBSON(bad.bytes()), nullptr);
  std::vector<uint8_t> int_value = {0x0c, 0, 0, 0, 0x10, 'a', 0, 1, 0, 0, 0, 0};
  EXPECT_NE(s.UnmarshalBSON(int_value), nullptr);
  // Neither failed call may have touched the pair that was there before.
  EXPECT_TRUE(s.Contains("a", "x"));
}

TEST(NamespaceSet, Algebra) {
  // The sets share (d, 2) and (e, 1). Database e has nothing else in a, so it must vanish whole
  // from a's difference, while d stays with 1.
  NamespaceSet a, b;
  a.Add("d", "1");
  a.Add("d", "2");
  a.Add("e", "1");
  b.Add("d", "2");
  b.Add("e", "1");
  b.Add("f", "9");
  NamespaceSet both = a.Intersection(b);
  EXPECT_EQ(both.String(), "{ d : { 2 }, e : { 1 } }");
  EXPECT_EQ(a.Difference(b).String(), "{ d : { 1 } }");
  EXPECT_EQ(b.Difference(a).String(), "{ f : { 9 } }");
  EXPECT_FALSE(a.Equals(b));
  // Comparing a set with itself takes the same lock twice, one after the other; holding both at
  // once would hang.
  EXPECT_TRUE(a.Equals(a));
  // Results share nothing with their sources.
  both.Add("new", "x");
  EXPECT_FALSE(a.Contains("new", "x"));
}

TEST(NamespaceSet, ConcurrentAddsAndReads) {
  NamespaceSet s;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. Each
    // thread writes to a database of its own, so no two add the same pair.
    threads.emplace_back([&s, t] {
      // Each round also intersects the set with itself and prints it while the other threads add.
      for (int i = 0; i < 200; ++i) {
        s.Add("db" + std::to_string(t), std::to_string(i));
        (void)s.Intersection(s);
        (void)s.String();
      }
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads with 200 distinct names each make 800; a lost insert would show as a smaller count.
  EXPECT_EQ(s.NumCollections(), 800);
}

}  // namespace namespace_set_test
}  // namespace tandry::util::namespaceset
