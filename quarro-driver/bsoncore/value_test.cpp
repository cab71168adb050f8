/*
 * Pins down how a typed value over raw little-endian bytes is read, converted, compared and
 * checked. The byte vectors are written out by hand or built by two small encoders, wrapped in a
 * value, and the results compared with known numbers. Accessors come in pairs: the OK form gives
 * an empty optional on a wrong type or short data, while the plain form panics, so its failures
 * are caught as panic messages. Values view the bytes they are given, so a buffer must live as
 * long as the value made from it.
 */
#include "quarro-driver/bsoncore/value.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "base/panic_for_test.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/bsoncore/errors.h"

namespace quarro::bsoncore {
namespace value_test {

using ::testing::ElementsAre;
using Bytes = std::vector<uint8_t>;

// The result views data rather than owning it. A temporary Bytes argument therefore lasts just to
// the end of the full expression that calls V; tests that keep a value for longer name its buffer
// first.
Value V(Type t, const Bytes& data) { return Value{t, data}; }

TEST(ValueAccessors, ReadEachType) {
  const Bytes dbl = {0, 0, 0, 0, 0, 0, 0xF8, 0xBF};  // -1.5
  EXPECT_EQ(V(TypeDouble, dbl).Double(), -1.5);
  EXPECT_EQ(V(TypeDouble, dbl).DoubleOK(), -1.5);

  // The length prefix counts the trailing null: 3 is 'h', 'i' and 0, while the text read back is
  // two characters.
  const Bytes str = {3, 0, 0, 0, 'h', 'i', 0};
  EXPECT_EQ(V(TypeString, str).StringValue(), "hi");
  EXPECT_EQ(V(TypeString, str).StringValueOK(), "hi");
  EXPECT_EQ(V(TypeJavaScript, str).JavaScript(), "hi");
  EXPECT_EQ(V(TypeSymbol, str).SymbolOK(), "hi");

  const Bytes doc = {5, 0, 0, 0, 0};
  EXPECT_EQ(V(TypeEmbeddedDocument, doc).Document().data(), doc.data());  // a view
  EXPECT_EQ(V(TypeArray, doc).Array().size(), 5u);
  EXPECT_TRUE(V(TypeArray, doc).ArrayOK().has_value());
  // A declared length of 3 does not even cover the four bytes of the length field, so the read is
  // refused although those four bytes are present.
  EXPECT_FALSE(V(TypeEmbeddedDocument, Bytes{3, 0, 0, 0}).DocumentOK().has_value());

  // Subtype 0x02 carries a second length inside its payload. The outer 6 is that 4-byte inner
  // length plus 2 data bytes, and the accessor returns the data without the inner length.
  const Bytes old_binary = {6, 0, 0, 0, 0x02, 2, 0, 0, 0, 0xAA, 0xBB};
  auto [subtype, data] = V(TypeBinary, old_binary).Binary();
  EXPECT_EQ(subtype, 0x02);
  EXPECT_THAT(data, ElementsAre(0xAA, 0xBB));

  const Bytes oid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_THAT(V(TypeObjectID, oid).ObjectID(), ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12));

  EXPECT_TRUE(V(TypeBoolean, Bytes{0x01}).Boolean());
  EXPECT_FALSE(V(TypeBoolean, Bytes{0x02}).Boolean());
  // A byte of 0x02 reads as false and not as a failure: the comparison holds for an optional that
  // contains false, not for an empty one.
  EXPECT_EQ(V(TypeBoolean, Bytes{0x02}).BooleanOK(), false);

  const Bytes ms = {0xE8, 0x03, 0, 0, 0, 0, 0, 0};  // 1000
  EXPECT_EQ(V(TypeDateTime, ms).DateTime(), 1000);
  EXPECT_EQ(V(TypeDateTime, ms).Time().Unix(), 1);

  auto regex = V(TypeRegex, Bytes{'a', 0, 'x', 'i', 0}).Regex();
  EXPECT_EQ(regex.pattern, "a");
  EXPECT_EQ(regex.options, "xi");

  // A length-prefixed string ("n" and its null, hence 2) is followed directly by the 12 id bytes.
  const Bytes ptr = {2, 0, 0, 0, 'n', 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto pointer = V(TypeDBPointer, ptr).DBPointer();
  EXPECT_EQ(pointer.ns, "n");
  EXPECT_EQ(pointer.oid[0], 1);

  // The total of 15 is 4 for itself, 4 for the string length, 2 for "x" and its null, and 5 for
  // the empty scope document. The scope thus starts at 4 + 4 + 2 = 10, and the pointer comparison
  // shows that it views the input.
  const Bytes cws = {15, 0, 0, 0, 2, 0, 0, 0, 'x', 0, 5, 0, 0, 0, 0};
  auto code = V(TypeCodeWithScope, cws).CodeWithScope();
  EXPECT_EQ(code.code, "x");
  EXPECT_EQ(code.scope.data(), cws.data() + 10);

  EXPECT_EQ(V(TypeInt32, Bytes{0xFF, 0xFF, 0xFF, 0x7F}).Int32(), 2147483647);

  // The increment i is stored in the first four bytes and the seconds t in the last four, so the
  // byte order is the reverse of the usual reading order.
  auto ts = V(TypeTimestamp, Bytes{0x02, 0, 0, 0, 0x01, 0, 0, 0}).Timestamp();
  EXPECT_EQ(ts.t, 1u);
  EXPECT_EQ(ts.i, 2u);

  EXPECT_EQ(V(TypeInt64, Bytes{0, 0, 0, 0, 0, 0, 0, 0x80}).Int64(),
            std::numeric_limits<int64_t>::min());

  auto dec = V(TypeDecimal128, Bytes{1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}).Decimal128();
  EXPECT_EQ(dec.low, 1u);
  EXPECT_EQ(dec.high, 2u);
}

TEST(ValueAccessors, OkFormsRefuseWrongTypeAndShortData) {
  const Bytes three = {1, 2, 3};
  const Bytes str = {2, 0, 0, 0, 'x', 0};
  EXPECT_FALSE(V(TypeString, str).Int32OK());
  EXPECT_FALSE(V(TypeInt32, three).Int32OK());
  EXPECT_FALSE(V(TypeInt32, str).StringValueOK());
  EXPECT_FALSE(V(TypeString, three).StringValueOK());
  EXPECT_FALSE(V(TypeString, Bytes{0, 0, 0, 0}).StringValueOK());  // length 0 is unreadable
  // Parentheses matter here: Bytes(7, 0) is seven zero bytes, one short of a double, whereas
  // Bytes{7, 0} would be two bytes.
  EXPECT_FALSE(V(TypeDouble, Bytes(7, 0)).DoubleOK());
  EXPECT_FALSE(V(TypeInt64, Bytes(7, 0)).Int64OK());
  EXPECT_FALSE(V(TypeDateTime, Bytes(7, 0)).TimeOK());
  EXPECT_FALSE(V(TypeObjectID, Bytes(11, 0)).ObjectIDOK());
  EXPECT_FALSE(V(TypeBoolean, Bytes{}).BooleanOK());
  EXPECT_FALSE(V(TypeRegex, Bytes{'a', 0}).RegexOK());
  EXPECT_FALSE(V(TypeTimestamp, Bytes(7, 0)).TimestampOK());
  EXPECT_FALSE(V(TypeDecimal128, Bytes(15, 0)).Decimal128OK());
  // The header declares 5 data bytes and the subtype byte is there, but no data follows it.
  EXPECT_FALSE(V(TypeBinary, Bytes{5, 0, 0, 0, 0}).BinaryOK());
  EXPECT_FALSE(V(TypeCodeWithScope, Bytes{4, 0, 0, 0}).CodeWithScopeOK());
  // The string part is complete and empty (length 1 for its null); what is lacking is the 12-byte
  // id after it.
  EXPECT_FALSE(V(TypeDBPointer, Bytes{1, 0, 0, 0, 0}).DBPointerOK());
  EXPECT_FALSE(V(TypeInt64, Bytes(8, 0)).Int32OK());  // no conversion in the typed accessors
  EXPECT_FALSE(V(TypeInt32, Bytes(4, 0)).Int64OK());
}

TEST(ValueAccessorsFatal, AssertingFormsEndTheProcess) {
  const Bytes str = {2, 0, 0, 0, 'x', 0};
  EXPECT_THAT(base::PanicMessageForTest([&] { (void)V(TypeString, str).Int32(); }),
              testing::Optional(testing::HasSubstr("Call of bsoncore.Value.Int32 on string type")));
  EXPECT_THAT(base::PanicMessageForTest([&] {
                (void)V(TypeInt32, Bytes{1, 2, 3}).Int32();
              }),
              testing::Optional(testing::HasSubstr("too few bytes to read next component")));
  // Sixteen bytes is a full decimal, so the panic comes from the type and not from short data.
  EXPECT_THAT(base::PanicMessageForTest([&] { (void)V(TypeDecimal128, Bytes(16, 0)).AsInt64(); }),
              testing::Optional(
                  testing::HasSubstr("Call of bsoncore.Value.AsInt64 on 128-bit decimal type")));
  EXPECT_THAT(
      base::PanicMessageForTest([&] { (void)V(TypeNull, {}).Document(); }),
      testing::Optional(testing::HasSubstr("Call of bsoncore.Value.Document on null type")));
}

TEST(ElementTypeError, NamesMethodAndType) {
  ElementTypeError err("bsoncore.Value.Int32", TypeString);
  EXPECT_EQ(err.Message(), "Call of bsoncore.Value.Int32 on string type");
  EXPECT_EQ(err.Method(), "bsoncore.Value.Int32");
  EXPECT_EQ(err.Type(), TypeString);
  // A type byte with no known name still yields a message, with "invalid" in place of the name.
  EXPECT_EQ(ElementTypeError("m", static_cast<Type>(0x42)).Message(), "Call of m on invalid type");
}

Bytes DoubleBytes(double f) {
  Bytes b(8);
  const auto bits = std::bit_cast<uint64_t>(f);
  // Shifting the bits out gives little-endian order whatever the host's own order. For -1.5 the
  // bits are 0xBFF8000000000000, so b[6] is 0xF8 and b[7] is 0xBF.
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(bits >> (8 * i));
  return b;
}

Bytes Int64Bytes(int64_t v) {
  Bytes b(8);
  // 4294967297 is 2^32 + 1 and becomes 1, 0, 0, 0, 1, 0, 0, 0; its low four bytes alone read as 1,
  // which is the wrapped int32 expected below.
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
  return b;
}

TEST(ValueConversions, AsInt32AsInt64AsFloat64) {
  constexpr int32_t kMin32 = std::numeric_limits<int32_t>::min();
  constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // An empty optional means that the conversion must be refused. Out of range is not a refusal: a
  // double that does not fit gives the minimum of the target type, while an int64 narrowed to
  // int32 keeps its low 32 bits.
  struct Case {
    const char* name;
    Type type;
    Bytes data;
    std::optional<int32_t> as_int32;
    std::optional<int64_t> as_int64;
    std::optional<double> as_float64;
  };
  // Doubles are cut toward zero before the range matters: 2147483647.5 becomes 2147483647 and
  // still fits, while -2147483649.0 does not and gives the minimum. 2^53 + 1 lies halfway between
  // two doubles and rounds to the even one, 9007199254740992.
  const Case cases[] = {
      {"double 3.9", TypeDouble, DoubleBytes(3.9), 3, 3, 3.9},
      {"double -3.9", TypeDouble, DoubleBytes(-3.9), -3, -3, -3.9},
      {"double 3e9", TypeDouble, DoubleBytes(3000000000.0), kMin32, 3000000000, 3000000000.0},
      {"double int32 max + 0.5", TypeDouble, DoubleBytes(2147483647.5), 2147483647, 2147483647,
       2147483647.5},
      {"double int32 min - 0.5", TypeDouble, DoubleBytes(-2147483648.5), kMin32, -2147483648,
       -2147483648.5},
      {"double int32 min - 1", TypeDouble, DoubleBytes(-2147483649.0), kMin32, -2147483649,
       -2147483649.0},
      {"double 1e19", TypeDouble, DoubleBytes(1e19), kMin32, kMin64, 1e19},
      {"double 2^63", TypeDouble, DoubleBytes(9223372036854775808.0), kMin32, kMin64,
       9223372036854775808.0},
      {"double -2^63", TypeDouble, DoubleBytes(-9223372036854775808.0), kMin32, kMin64,
       -9223372036854775808.0},
      {"double -inf", TypeDouble, DoubleBytes(-inf), kMin32, kMin64, -inf},
      {"int32", TypeInt32, Bytes{0xFE, 0xFF, 0xFF, 0xFF}, -2, -2, -2.0},
      {"int64 4294967297 wraps", TypeInt64, Int64Bytes(4294967297), 1, 4294967297, 4294967297.0},
      {"int64 -1", TypeInt64, Int64Bytes(-1), -1, -1, -1.0},
      {"int64 2^53+1 rounds to even", TypeInt64, Int64Bytes((int64_t{1} << 53) + 1), 1,
       (int64_t{1} << 53) + 1, 9007199254740992.0},
      {"decimal128 refused", TypeDecimal128, Bytes(16, 0), std::nullopt, std::nullopt,
       std::nullopt},
      {"string refused", TypeString, Bytes{1, 0, 0, 0, 0}, std::nullopt, std::nullopt,
       std::nullopt},
      {"short double", TypeDouble, Bytes(7, 0), std::nullopt, std::nullopt, std::nullopt},
      {"short int32", TypeInt32, Bytes(3, 0), std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Value v{c.type, c.data};
    EXPECT_EQ(v.AsInt32OK(), c.as_int32);
    EXPECT_EQ(v.AsInt64OK(), c.as_int64);
    EXPECT_EQ(v.AsFloat64OK(), c.as_float64);
    // The plain forms panic on a refused conversion, so they are called just for the cases that
    // expect a number.
    if (c.as_int32) {
      EXPECT_EQ(v.AsInt32(), *c.as_int32);
    }
    if (c.as_int64) {
      EXPECT_EQ(v.AsInt64(), *c.as_int64);
    }
    if (c.as_float64) {
      EXPECT_EQ(v.AsFloat64(), *c.as_float64);
    }
  }
  // NaN compares unequal to itself, so it is checked apart.
  const Bytes nan_bytes = DoubleBytes(nan);
  const Value nan_value{TypeDouble, nan_bytes};
  EXPECT_EQ(nan_value.AsInt32(), kMin32);
  EXPECT_EQ(nan_value.AsInt64(), kMin64);
  EXPECT_TRUE(std::isnan(nan_value.AsFloat64()));
}

// Seconds round down so that the nanosecond part stays non-negative: -1 ms is second -1 plus
// 999000000 ns.
TEST(ValueTime, NegativeMillisecondsNormalise) {
  const Bytes minus_one = Int64Bytes(-1);
  const Value v{TypeDateTime, minus_one};
  const base::Time t = v.Time();
  EXPECT_EQ(t.Unix(), -1);
  EXPECT_EQ(t.Nanosecond(), 999000000);
  EXPECT_EQ(v.TimeOK()->UnixMilli(), -1);

  // The extremes of the int64 range convert without overflow.
  const Bytes min_bytes = Int64Bytes(std::numeric_limits<int64_t>::min());
  const base::Time min_time = Value{TypeDateTime, min_bytes}.Time();
  // The minimum is -9223372036854775808 ms, which is -9223372036854776 s plus 192 ms. Turning the
  // whole count into nanoseconds first would overflow 64 bits.
  EXPECT_EQ(min_time.Unix(), -9223372036854776);
  EXPECT_EQ(min_time.Nanosecond(), 192000000);
  const Bytes max_bytes = Int64Bytes(std::numeric_limits<int64_t>::max());
  const base::Time max_time = Value{TypeDateTime, max_bytes}.Time();
  EXPECT_EQ(max_time.Unix(), 9223372036854775);
  EXPECT_EQ(max_time.Nanosecond(), 807000000);
}

TEST(Value, EqualIsNumberValidate) {
  const Bytes zero4(4, 0), zero8(8, 0);
  EXPECT_FALSE(V(TypeInt32, zero4).Equal(V(TypeInt64, zero8)));
  EXPECT_FALSE(V(TypeInt32, zero4).Equal(V(TypeInt32, Bytes{0, 0, 0, 1})));
  // s2 is a copy with its own storage, so equality must come from the contents and not from the
  // address.
  const Bytes s1 = {2, 0, 0, 0, 'a', 0}, s2 = s1;
  EXPECT_TRUE(V(TypeString, s1).Equal(V(TypeString, s2)));

  // The data is left empty because the answer depends on the type alone.
  for (Type t : {TypeDouble, TypeInt32, TypeInt64, TypeDecimal128})
    EXPECT_TRUE((Value{t, {}}.IsNumber()));
  for (Type t : {TypeString, TypeBoolean, TypeNull, TypeDateTime})
    EXPECT_FALSE((Value{t, {}}.IsNumber()));

  struct Case {
    const char* name;
    Type type;
    Bytes data;
    bool ok;
  };
  // Validate is shallow: a value passes when its type is known and its data holds at least the
  // length that type needs. A wrong document terminator or surplus bytes after an int32 go
  // unreported.
  const Case cases[] = {
      {"document terminator not checked", TypeEmbeddedDocument, {5, 0, 0, 0, 1}, true},
      {"document longer than data", TypeEmbeddedDocument, {6, 0, 0, 0, 0}, false},
      {"int32 with trailing bytes", TypeInt32, {1, 0, 0, 0, 9}, true},
      {"int32 short", TypeInt32, {1, 0, 0}, false},
      {"null", TypeNull, {}, true},
      {"unknown type", static_cast<Type>(0x20), {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = Value{c.type, c.data}.Validate();
    EXPECT_EQ(err == nullptr, c.ok);
    if (!c.ok) {
      const auto* short_err = base::As<InsufficientBytesError>(err);
      // Stops the test here when the error has another type, since the lines below dereference the
      // pointer.
      ASSERT_NE(short_err, nullptr);
      EXPECT_THAT(short_err->Source(), ::testing::ElementsAreArray(c.data));
      // Remaining equals the whole input, not the part after a length field, even where the length
      // itself could be read, as in the document that declares 6 bytes and has 5.
      EXPECT_THAT(short_err->Remaining(), ::testing::ElementsAreArray(c.data));
    }
  }
}

}  // namespace value_test
}  // namespace quarro::bsoncore
