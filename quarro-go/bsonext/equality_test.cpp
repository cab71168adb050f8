/*
 * Runs the three document equalities over small hand-built pairs. One table feeds each pair to
 * both equalities that take a D, so a row shows where the two disagree. The raw comparison works
 * on bytes encoded by Bytes(), plus hand-made spans for the zero-byte and malformed inputs. The
 * failure tests check only the start of a message, because the cause after it comes from the
 * encoder or the reader.
 */
#include "quarro-go/bsonext/equality.h"

#include <gtest/gtest.h>

#include <cmath>

#include "quarro-driver/bson/marshal.h"

namespace quarrogo::bsonext {
namespace equality_test {

namespace bson = quarro::bson;
using bson::A;
using bson::D;

TEST(DocumentEqualities, TypeAndOrderRules) {
  struct Case {
    std::string name;
    D a, b;
    bool ignoring_order, including_order;
  };
  // The two flags are the expected answers of BSONIsEqualIgnoringOrder and
  // BSONIsEqualIncludingOrder. The NaN row gives false, then true: as a number NaN differs from
  // itself, but both sides print the same text.
  const Case cases[] = {
      {"same", D{{"a", int32_t{1}}}, D{{"a", int32_t{1}}}, true, true},
      {"field order", D{{"a", int32_t{1}}, {"b", int32_t{2}}},
       D{{"b", int32_t{2}}, {"a", int32_t{1}}}, true, false},
      {"32- and 64-bit", D{{"a", int32_t{1}}}, D{{"a", int64_t{1}}}, false, true},
      {"integer and double", D{{"a", int32_t{1}}}, D{{"a", 1.0}}, false, false},
      {"64-bit and double", D{{"a", int64_t{1}}}, D{{"a", 1.0}}, false, false},
      {"nested order", D{{"k", D{{"x", 1.5}, {"y", "s"}}}}, D{{"k", D{{"y", "s"}, {"x", 1.5}}}},
       true, false},
      {"array order counts", D{{"l", A{int32_t{1}, int32_t{2}}}},
       D{{"l", A{int32_t{2}, int32_t{1}}}}, false, false},
      {"documents inside arrays ignore order", D{{"l", A{D{{"p", int32_t{1}}, {"q", int32_t{2}}}}}},
       D{{"l", A{D{{"q", int32_t{2}}, {"p", int32_t{1}}}}}}, true, false},
      {"missing field", D{{"a", int32_t{1}}, {"b", true}}, D{{"a", int32_t{1}}}, false, false},
      {"strings", D{{"a", "x"}}, D{{"a", "y"}}, false, false},
      {"NaN equals nothing", D{{"a", std::nan("")}}, D{{"a", std::nan("")}}, false, true},
      {"empty", D{}, D{}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ignoring = BSONIsEqualIgnoringOrder(c.a, c.b);
    // ASSERT rather than EXPECT, because the next line dereferences the result, which holds no
    // bool after a failure.
    ASSERT_TRUE(ignoring.has_value()) << ignoring.error().Message();
    EXPECT_EQ(*ignoring, c.ignoring_order);
    auto including = BSONIsEqualIncludingOrder(c.a, c.b);
    ASSERT_TRUE(including.has_value()) << including.error().Message();
    EXPECT_EQ(*including, c.including_order);
  }
}

TEST(DocumentEqualities, EncodingFailures) {
  // A nil D cannot be written as a document, unlike the empty D{} that the table above compares
  // without an error.
  const D nil = D::Nil();
  const D fine{{"a", int32_t{1}}};
  auto ignoring = BSONIsEqualIncludingOrder(nil, fine);
  ASSERT_FALSE(ignoring.has_value());
  EXPECT_TRUE(ignoring.error().Message().starts_with("failed to marshal doc1 into extended JSON: "))
      << ignoring.error().Message();
  // With the arguments swapped the message must name doc2, so the prefix follows the argument
  // position.
  auto second = BSONIsEqualIncludingOrder(fine, nil);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Message().starts_with("failed to marshal doc2 into extended JSON: "));
}

// Uses EXPECT because ASSERT returns without a value and so cannot stand in a function that
// returns a vector. After a failed encoding the caller goes on with an empty vector.
std::vector<uint8_t> Bytes(const D& d) {
  auto bytes = bson::Marshal(d);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(std::vector<uint8_t>{});
}

TEST(EqualIgnoringKeys, Compares) {
  const auto full = Bytes(D{{"_id", int32_t{1}}, {"a", int32_t{2}}, {"x", int32_t{3}}});
  const auto short_doc = Bytes(D{{"_id", int32_t{1}}, {"a", int32_t{2}}});
  const auto swapped = Bytes(D{{"a", int32_t{2}}, {"_id", int32_t{1}}});
  // Same keys and numbers as short_doc, but _id has another type byte and eight value bytes
  // instead of four.
  const auto wide = Bytes(D{{"_id", int64_t{1}}, {"a", int32_t{2}}});
  const auto empty = Bytes(D{});
  const std::string_view ignore_x[] = {"x"};
  // No document here has this key, so every element takes part in the comparison.
  const std::string_view ignore_none[1] = {"none"};
  struct Case {
    std::string name;
    // Views into the vectors above, which must stay alive and unmodified until the loop has
    // finished.
    std::span<const uint8_t> l, r;
    std::span<const std::string_view> ignore;
    bool want;
  };
  // A {} operand is a span of zero bytes, while `empty` is an encoded document of five: the 4-byte
  // length and the closing zero.
  const Case cases[] = {
      {"ignored key dropped", full, short_doc, ignore_x, true},
      {"ignored on the other side", short_doc, full, ignore_x, true},
      {"order counts", full, swapped, ignore_x, false},
      {"value bytes count", short_doc, wide, ignore_x, false},
      {"extra element", full, short_doc, ignore_none, false},
      {"two empty documents", empty, empty, ignore_none, true},
      {"zero bytes and empty", {}, empty, ignore_none, true},
      {"zero bytes and not empty", {}, short_doc, ignore_none, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto eq = EqualIgnoringKeys(quarro::bsoncore::Document(c.l), quarro::bsoncore::Document(c.r),
                                c.ignore);
    ASSERT_TRUE(eq.has_value()) << eq.error().Message();
    EXPECT_EQ(*eq, c.want);
  }
}

TEST(EqualIgnoringKeys, ReportsTheSide) {
  const auto good = Bytes(D{{"a", int32_t{2}}});
  std::vector<uint8_t> broken = good;
  // Offset 4 is the type byte of the first element, right after the 4-byte length, so the length
  // itself stays valid.
  broken[4] = 0x55;  // no such type
  // Too short to hold even the 4-byte length.
  std::vector<uint8_t> short_length = {3, 0, 0};
  auto left =
      EqualIgnoringKeys(quarro::bsoncore::Document(broken), quarro::bsoncore::Document(good), {});
  ASSERT_FALSE(left.has_value());
  EXPECT_TRUE(left.error().Message().starts_with("iterate left document: read document: "))
      << left.error().Message();
  auto right = EqualIgnoringKeys(quarro::bsoncore::Document(good),
                                 quarro::bsoncore::Document(short_length), {});
  ASSERT_FALSE(right.has_value());
  EXPECT_TRUE(right.error().Message().starts_with("iterate right document: read document: "))
      << right.error().Message();
}

}  // namespace equality_test
}  // namespace quarrogo::bsonext
