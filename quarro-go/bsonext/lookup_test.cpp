/*
 * Checks the path lookups on decoded documents (D) and on encoded bytes (Raw), together with the
 * containment test and key removal. Sample supplies the document for most tests, and RawOf encodes
 * it, so both lookup families run over the same data. Besides the values found, the tests pin the
 * exact error texts, the error types and what stays in the output variable after a failure.
 */
#include "quarro-go/bsonext/lookup.h"

#include <gtest/gtest.h>

#include "quarro-driver/bson/marshal.h"

namespace quarrogo::bsonext {
namespace lookup_test {

namespace bson = quarro::bson;
using bson::A;
using bson::D;

// Holds one of each shape the tests step through: a nested document, an array of mixed kinds, a
// null and a key that occurs twice.
D Sample() {
  return D{{"a", D{{"b", int32_t{2}}, {"s", "text"}}},
           {"arr", A{int32_t{10}, D{{"x", int64_t{11}}}, "z"}},
           {"n", bson::Null{}},
           {"dup", int32_t{1}},
           {"dup", int32_t{2}}};
}

TEST(DLookup, FindsValues) {
  const D doc = Sample();
  int32_t b = 0;
  ASSERT_TRUE(DLookup(doc, &b, {std::string("a"), std::string("b")}).IsNil());
  EXPECT_EQ(b, 2);
  int64_t x = 0;
  // Integer steps count array elements from zero, so 1 selects {"x": 11} and the last step reads
  // 11 from it.
  ASSERT_TRUE(DLookup(doc, &x, {std::string("arr"), int64_t{1}, std::string("x")}).IsNil());
  EXPECT_EQ(x, 11);
  std::string s;
  ASSERT_TRUE(DLookup(doc, &s, {std::string("arr"), int64_t{2}}).IsNil());
  EXPECT_EQ(s, "z");
  int32_t dup = 0;
  ASSERT_TRUE(DLookup(doc, &dup, {std::string("dup")}).IsNil());
  EXPECT_EQ(dup, 1);  // the first of two equal keys
  D inner;
  ASSERT_TRUE(DLookup(doc, &inner, {std::string("a")}).IsNil());
  EXPECT_EQ(inner.size(), 2u);
  // A Value target takes the array as it is, with no particular type asked for.
  bson::Value any;
  ASSERT_TRUE(DLookup(doc, &any, {std::string("arr")}).IsNil());
  EXPECT_NE(any.As<A>(), nullptr);
}

TEST(DLookup, EmptyPathIsTheDocument) {
  const D doc = Sample();
  D whole;
  // With no steps to take, the lookup ends at the document itself, which fits a D or a Value but
  // not the int32_t tried below.
  ASSERT_TRUE(DLookup(doc, &whole, std::span<const PathStep>()).IsNil());
  EXPECT_EQ(whole, doc);
  bson::Value any;
  ASSERT_TRUE(DLookup(doc, &any, std::span<const PathStep>()).IsNil());
  ASSERT_NE(any.As<D>(), nullptr);
  EXPECT_EQ(*any.As<D>(), doc);
  int32_t n = 0;
  base::Error err = DLookup(doc, &n, std::span<const PathStep>());
  ASSERT_NE(base::As<CannotTypeCastError>(err), nullptr);
}

// Each case asks for a string and must fail with the exact message.
TEST(DLookup, Failures) {
  const D doc = Sample();
  struct Case {
    std::string name;
    Path path;
    std::string message;
  };
  // A missing key, an index outside the array and an integer step into a document all count as a
  // path that does not exist. A text step into an array is a cast error instead, even when the
  // text is "0". The two message forms also print the path differently: [a, zz] with commas when
  // it is not found, [a b] with spaces when the value has the wrong type.
  const Case cases[] = {
      {"missing key",
       {std::string("a"), std::string("zz")},
       "the requested key path does not exist in the given document - path = [a, zz]"},
      {"index past the end",
       {std::string("arr"), int64_t{5}},
       "the requested key path does not exist in the given document - path = [arr, 5]"},
      {"negative index",
       {std::string("arr"), int64_t{-1}},
       "the requested key path does not exist in the given document - path = [arr, -1]"},
      {"integer step into a document",
       {std::string("a"), int64_t{0}},
       "the requested key path does not exist in the given document - path = [a, 0]"},
      {"text step into an array",
       {std::string("arr"), std::string("0")},
       "Can't cast key (\"0\") to int"},
      {"step into a string",
       {std::string("a"), std::string("s"), std::string("b")},
       "Can't look up in string"},
      {"wrong kind",
       {std::string("a"), std::string("b")},
       "the value for the requested path cannot be cast from a `int32` to `string` - path = [a "
       "b], value = 2"},
      {"null for a string",
       {std::string("n")},
       "the value for the requested path cannot be cast from a `null` to `string` - path = [n], "
       "value = null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Preset so that the last check in the loop shows a failed lookup leaves its target alone.
    std::string out = "unchanged";
    base::Error err = DLookup(doc, &out, c.path);
    ASSERT_FALSE(err.IsNil());
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(out, "unchanged");
  }
  int32_t n = 0;
  base::Error err = DLookup(doc, &n, {std::string("arr"), int64_t{7}});
  // The error keeps the path with its typed steps, so a caller can read back the integer 7 and not
  // just its text.
  const auto* not_found = base::As<KeyPathNotFoundError>(err);
  ASSERT_NE(not_found, nullptr);
  EXPECT_EQ(not_found->path().back(), PathStep(int64_t{7}));
}

// An explicit Null and a default-constructed Value are both refused, even when the target is a
// Value or a Null that could represent them.
TEST(DLookup, NullIsRefusedForEveryType) {
  const D doc{{"n", bson::Null{}}, {"e", bson::Value()}};
  for (const char* key : {"n", "e"}) {
    SCOPED_TRACE(key);
    bson::Value any = int32_t{5};
    base::Error err = DLookup(doc, &any, {std::string(key)});
    const auto* cast = base::As<CannotTypeCastError>(err);
    ASSERT_NE(cast, nullptr);
    EXPECT_EQ(cast->wanted_type(), "interface {}");
    // The target must still hold an int32_t, as it did before the failed lookup.
    EXPECT_EQ(any.As<int32_t>() != nullptr, true);
    bson::Null null;
    EXPECT_NE(base::As<CannotTypeCastError>(DLookup(doc, &null, {std::string(key)})), nullptr);
  }
}

// The result is either a yes/no answer or an error: an absent key answers false, while a step into
// a string cannot be answered and gives the error.
TEST(DContains, Answers) {
  const D doc = Sample();
  EXPECT_EQ(DContains(doc, {std::string("a"), std::string("b")}), true);
  EXPECT_EQ(DContains(doc, {std::string("missing")}), false);
  EXPECT_EQ(DContains(doc, {std::string("n")}), true);  // a null value is still there
  auto err = DContains(doc, {std::string("a"), std::string("s"), std::string("x")});
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(), "Can't look up in string");
}

// The return value tells whether an entry was removed. Removing "v" takes out both entries with
// that key and leaves the others in their order.
TEST(RemoveKeysFromD, Removes) {
  D doc{{"v", int32_t{2}}, {"key", D{{"a", int32_t{1}}}}, {"v", int32_t{1}}, {"name", "a_1"}};
  const D before = doc;
  EXPECT_FALSE(RemoveKeysFromD({"x"}, &doc));
  EXPECT_EQ(doc, before);
  EXPECT_TRUE(RemoveKeysFromD({"v"}, &doc));
  EXPECT_EQ(doc, (D{{"key", D{{"a", int32_t{1}}}}, {"name", "a_1"}}));
  EXPECT_TRUE(RemoveKeysFromD({"key", "name"}, &doc));
  EXPECT_TRUE(doc.empty());
  // A null document is accepted and reported as nothing removed.
  EXPECT_FALSE(RemoveKeysFromD({"v"}, nullptr));
}

// Uses EXPECT_TRUE because gtest's ASSERT macros cannot be used in a function that returns a
// value; after a failed encoding the test is marked failed and goes on with empty bytes.
bson::Raw RawOf(const D& d) {
  auto bytes = bson::Marshal(d);
  EXPECT_TRUE(bytes.has_value());
  return bson::Raw(bson::SharedBytes(bytes.value_or(std::vector<uint8_t>{})));
}

// The result separates found from err, and the test covers all four combinations: a decoded value,
// an absent key (not found, no error), a path that cannot be followed (not found, error) and a
// value of the wrong type (found, error).
TEST(RawLookup, FindsDecodesAndReports) {
  const bson::Raw raw = RawOf(Sample());
  int32_t b = 0;
  RawLookupResult r = RawLookup(raw, &b, {"a", "b"});
  EXPECT_TRUE(r.found);
  EXPECT_TRUE(r.err.IsNil());
  EXPECT_EQ(b, 2);
  int64_t x = 0;
  // Here the array index is the text "1"; the same step given as text to DLookup would be an
  // error.
  r = RawLookup(raw, &x, {"arr", "1", "x"});
  EXPECT_TRUE(r.found);
  EXPECT_EQ(x, 11);

  r = RawLookup(raw, &b, {"a", "missing"});
  EXPECT_FALSE(r.found);
  EXPECT_TRUE(r.err.IsNil());

  r = RawLookup(raw, &b, {"a", "s", "deeper"});
  EXPECT_FALSE(r.found);
  ASSERT_FALSE(r.err.IsNil());
  EXPECT_TRUE(r.err.Message().starts_with("failed to look up [a s deeper] in BSON doc: "))
      << r.err.Message();

  // The string at a.s exists but does not decode into a bool, so found is true and err carries the
  // reason.
  bool wrong = false;
  r = RawLookup(raw, &wrong, {"a", "s"});
  EXPECT_TRUE(r.found);
  EXPECT_FALSE(r.err.IsNil());
}

}  // namespace lookup_test
}  // namespace quarrogo::bsonext
