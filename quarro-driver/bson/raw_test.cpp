/*
 * Builds small BSON documents byte by byte and checks how the raw wrappers read them: lookup by
 * key, access by position, typed accessors, buffer sharing and text output. Two fixtures serve
 * much of it, a whole two-element document and the same bytes cut short, so each reader can be
 * tried on good and on truncated input. Fallible forms are checked through the error they return,
 * and forms that end the process through the panic message captured by PanicMessageForTest. The
 * lifetime tests drop the wrapper first and read the derived view afterwards, so that order of
 * steps is what gives them meaning.
 */
#include "quarro-driver/bson/raw.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/panic_for_test.h"
#include "quarro-driver/bsoncore/errors.h"

namespace quarro::bson {
namespace raw_test {

using Bytes = std::vector<uint8_t>;

// Short input is reported as an error type, so it is matched with As; ErrElementNotFound and
// ErrOutOfBounds are single error values and are matched with Is.
bool IsInsufficientBytes(const base::Error& err) {
  return base::As<bsoncore::InsufficientBytesError>(err) != nullptr;
}

// {a: true, b: int32 7}
const Bytes kTwo = {0x10, 0, 0, 0, 0x08, 'a', 0, 1, 0x10, 'b', 0, 7, 0, 0, 0, 0};
// The same document cut inside its second element (the declared length still says 16).
const Bytes kCutInSecond = {0x10, 0, 0, 0, 0x08, 'a', 0, 1, 0x10, 'b', 0, 7};

TEST(Raw, LookupTellsMissingFromMalformed) {
  const Raw two{Bytes(kTwo)};
  const Raw cut{Bytes(kCutInSecond)};
  EXPECT_EQ(two.Lookup("b").Int32(), 7);
  EXPECT_TRUE(two.Lookup("zz").IsZero());
  // Lookup gives the same zero value for an absent key and for unreadable bytes; only LookupErr
  // below can tell the two apart.
  EXPECT_TRUE(cut.Lookup("b").IsZero());

  auto missing = two.LookupErr("zz");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), bsoncore::ErrElementNotFound));
  auto malformed = cut.LookupErr("b");
  ASSERT_FALSE(malformed.has_value());
  EXPECT_TRUE(IsInsufficientBytes(malformed.error()));
  // The value before the fault is still found.
  EXPECT_EQ(cut.Lookup("a").Boolean(), true);
}

TEST(Raw, ListingTruncatedInput) {
  const Raw nothing;
  // A default Raw lacks even the five bytes of an empty document, yet listing it succeeds with no
  // elements instead of reporting short input.
  auto none = nothing.Elements();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  const Raw cut{Bytes(kCutInSecond)};
  auto elements = cut.Elements();
  ASSERT_FALSE(elements.has_value());
  EXPECT_TRUE(IsInsufficientBytes(elements.error()));

  // Values keep what was read before the fault.
  const Raw::ValuesResult values = cut.Values();
  // ValuesResult carries values and error side by side. Element a ends at byte 8 and is kept; b
  // needs four value bytes and only one is left, which sets err.
  EXPECT_TRUE(IsInsufficientBytes(values.err));
  ASSERT_EQ(values.values.size(), 1u);
  EXPECT_EQ(values.values[0].Type(), TypeBoolean);
  EXPECT_TRUE(values.values[0].Boolean());

  // An array gives only the error.
  const RawArray cut_array{Bytes{0x10, 0, 0, 0, 0x08, '0', 0, 1, 0x10, '1', 0, 7}};
  // The first element here is a readable true, but a Result holds either the values or the error,
  // so that value is not handed out.
  auto array_values = cut_array.Values();
  ASSERT_FALSE(array_values.has_value());
  EXPECT_TRUE(IsInsufficientBytes(array_values.error()));

  const Raw two{Bytes(kTwo)};
  auto all = two.Elements();
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].Key(), "b");
  EXPECT_EQ((*all)[1].Value().Int32(), 7);
  EXPECT_EQ(two.Values().values.size(), 2u);
  EXPECT_EQ(two.Values().err, nullptr);
}

TEST(Raw, PositionalAccess) {
  const Raw two{Bytes(kTwo)};
  EXPECT_EQ(two.Index(1).Key(), "b");
  // The document has positions 0 and 1, so 2 is the first one past the end.
  auto past = two.IndexErr(2);
  ASSERT_FALSE(past.has_value());
  EXPECT_TRUE(base::Is(past.error(), bsoncore::ErrOutOfBounds));

  // [int32 10, int32 20]
  const RawArray list{
      Bytes{0x13, 0, 0, 0, 0x10, '0', 0, 10, 0, 0, 0, 0x10, '1', 0, 20, 0, 0, 0, 0}};
  EXPECT_EQ(list.Index(1).Int32(), 20);
  auto out = list.IndexErr(2);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(base::Is(out.error(), bsoncore::ErrOutOfBounds));
  EXPECT_EQ(list.String(), R"([{"$numberInt":"10"},{"$numberInt":"20"}])");
  EXPECT_EQ(two.String(), R"({"a":true,"b":{"$numberInt":"7"}})");
}

TEST(RawFatal, IndexPastTheEndAndWrongTypeEndTheProcess) {
  // Five bytes are the smallest array, a length and the closing zero, so even position 0 is out of
  // bounds.
  const RawArray empty{Bytes{5, 0, 0, 0, 0}};
  EXPECT_THAT(base::PanicMessageForTest([&] { (void)empty.Index(0); }),
              testing::Optional(testing::HasSubstr("out of bounds")));
  const Raw two{Bytes(kTwo)};
  EXPECT_THAT(base::PanicMessageForTest([&] { (void)two.Index(5); }),
              testing::Optional(testing::HasSubstr("out of bounds")));
  // The Raw is a temporary that is gone after this statement; str can still be read below because
  // it shares the buffer.
  const RawValue str = Raw(Bytes{0x0E, 0, 0, 0, 0x02, 's', 0, 2, 0, 0, 0, 'x', 0, 0}).Lookup("s");
  EXPECT_THAT(
      base::PanicMessageForTest([&] { (void)str.ObjectID(); }),
      testing::Optional(testing::HasSubstr("Call of bsoncore.Value.ObjectID on string type")));
  // The type matches this time and only the bytes are short, two of four, so the panic carries the
  // length error and not the wrong-type one.
  EXPECT_THAT(base::PanicMessageForTest([&] {
                (void)RawValue(TypeInt32, SharedBytes(Bytes{1, 0})).Int32();
              }),
              testing::Optional(testing::HasSubstr("too few bytes to read next component")));
}

// Everything derived from a wrapper shares its buffer, so it outlives the wrapper.
TEST(Raw, DerivedViewsKeepTheBufferAlive) {
  // Declared outside the block so that both outlive doc, the wrapper they are derived from.
  std::optional<RawValue> inner;
  std::optional<RawElement> element;
  {
    // {d: {x: int32 5}}
    const Raw doc{
        Bytes{0x14, 0, 0, 0, 0x03, 'd', 0, 0x0C, 0, 0, 0, 0x10, 'x', 0, 5, 0, 0, 0, 0, 0}};
    inner = doc.Lookup("d", "x");
    // The value and the nested document on the way are temporaries too, so the element has to hold
    // the buffer by itself.
    element = doc.Lookup("d").Document().Index(0);
    EXPECT_EQ(inner->buffer(), doc.buffer());
  }
  EXPECT_EQ(inner->Int32(), 5);
  EXPECT_EQ(element->Key(), "x");
  EXPECT_EQ(element->Value().Int32(), 5);
}

TEST(RawFatal, ViewOutsideItsBufferIsRefused) {
  const RawBuffer buffer = std::make_shared<const std::vector<uint8_t>>(Bytes{5, 0, 0, 0, 0});
  // Same contents as the buffer but at another address: the check must go by position in memory,
  // not by equal bytes.
  const Bytes elsewhere = {5, 0, 0, 0, 0};
  EXPECT_THAT(base::PanicMessageForTest([&] { (void)Raw(buffer, elsewhere); }),
              testing::Optional(testing::HasSubstr("outside the buffer")));
  EXPECT_THAT(base::PanicMessageForTest([&] { (void)Raw(nullptr, elsewhere); }),
              testing::Optional(testing::HasSubstr("outside the buffer")));

  // A view moved within its buffer keeps its one reference; moved out of it, or without a
  // buffer, it is refused the same way.
  const RawBuffer two = std::make_shared<const std::vector<uint8_t>>(
      Bytes{5, 0, 0, 0, 0, 12, 0, 0, 0, 0x10, 'a', 0, 7, 0, 0, 0, 0});
  Raw slot(two, std::span<const uint8_t>(*two).first(5));
  // One reference is held by two and one by slot.
  EXPECT_EQ(two.use_count(), 2);
  // Skips the five-byte empty document at the front, leaving the 12-byte {a: 7} that follows it in
  // the same buffer.
  slot.Reseat(std::span<const uint8_t>(*two).subspan(5));
  EXPECT_EQ(two.use_count(), 2);
  EXPECT_EQ(slot.Lookup("a").Int32(), 7);
  EXPECT_THAT(base::PanicMessageForTest([&] { slot.Reseat(elsewhere); }),
              testing::Optional(testing::HasSubstr("outside the buffer")));
  EXPECT_THAT(base::PanicMessageForTest([&] { Raw().Reseat(elsewhere); }),
              testing::Optional(testing::HasSubstr("outside the buffer")));
}

TEST(Raw, AViewSharedThroughAnOwnerLivesAsLongAsItsCopies) {
  const Bytes doc = {12, 0, 0, 0, 0x10, 'a', 0, 7, 0, 0, 0, 0};
  auto held = std::make_shared<Raw>(SharedBytes(doc));
  const long counted = held->buffer().use_count();
  // A weak pointer watches the buffer without keeping it alive, so expired() tells when the last
  // holder has gone.
  const std::weak_ptr<const std::vector<uint8_t>> buffer = held->buffer();
  std::optional<Raw> shared = Raw(held->SharedThrough(held));
  EXPECT_EQ(held->buffer().use_count(), counted) << "the buffer's own count is left alone";
  EXPECT_EQ(shared->buffer().get(), held->buffer().get());
  EXPECT_EQ(shared->bytes().data(), held->bytes().data());
  // From here on the Raw inside held lives only through the owner reference that shared carries.
  held.reset();
  ASSERT_FALSE(buffer.expired()) << "the copy keeps the owner, which keeps the buffer";
  EXPECT_EQ(shared->Lookup("a").Int32(), 7);
  std::optional<Raw> copy = *shared;
  shared.reset();
  EXPECT_EQ(copy->Lookup("a").Int32(), 7);
  copy.reset();
  EXPECT_TRUE(buffer.expired()) << "nothing else held the owner";
}

TEST(RawValue, TypedAccessors) {
  // The RawValue constructor checks nothing, so this helper can also build values whose bytes do
  // not fit their type.
  auto v = [](Type t, Bytes data) { return RawValue(t, SharedBytes(std::move(data))); };

  const RawValue oid = v(TypeObjectID, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  EXPECT_EQ(oid.ObjectID().Hex(), "000102030405060708090a0b");
  EXPECT_FALSE(v(TypeObjectID, {1, 2}).ObjectIDOK().has_value());

  // Little-endian: the coefficient is 0x0F = 15, and the top two bytes 0x303E hold the exponent,
  // 0x303E >> 1 = 6175, less the bias 6176 = -1. So the value is 15 * 10^-1 = 1.5.
  const RawValue dec = v(TypeDecimal128, {0x0F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x3E, 0x30});
  EXPECT_EQ(dec.Decimal128().String(), "1.5");
  EXPECT_TRUE(dec.IsNumber());

  // The encoded form puts the increment (1) before the seconds (2), the reverse of the order in
  // Timestamp{2, 1}.
  const RawValue ts = v(TypeTimestamp, {1, 0, 0, 0, 2, 0, 0, 0});
  EXPECT_EQ(ts.Timestamp(), (Timestamp{2, 1}));

  const RawValue ptr =
      v(TypeDBPointer, {2, 0, 0, 0, 'n', 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  EXPECT_EQ(ptr.DBPointer().DB, "n");
  EXPECT_EQ(ptr.DBPointer().Pointer.Hex(), "0102030405060708090a0b0c");

  EXPECT_EQ(v(TypeRegex, {'a', 0, 'i', 0}).Regex(), (Regex{"a", "i"}));
  EXPECT_EQ(v(TypeBinary, {2, 0, 0, 0, 0x80, 7, 8}).Binary(), (Binary{0x80, {7, 8}}));
  // A byte other than 1 reads as false and is no error; only a missing byte makes the OK form
  // fail.
  EXPECT_EQ(v(TypeBoolean, {2}).Boolean(), false);
  EXPECT_EQ(v(TypeBoolean, {1}).BooleanOK(), true);
  EXPECT_FALSE(v(TypeBoolean, {}).BooleanOK().has_value());
  // The bytes are the double 1.5, and the conversion drops the fraction.
  EXPECT_EQ(v(TypeDouble, {0, 0, 0, 0, 0, 0, 0xF8, 0x3F}).AsInt64(), 1);

  // The total of 15 is 4 for the length itself, 6 for the counted string "f" and 5 for the empty
  // scope document.
  const RawValue cws = v(TypeCodeWithScope, {0x0F, 0, 0, 0, 2, 0, 0, 0, 'f', 0, 5, 0, 0, 0, 0});
  auto parts = cws.CodeWithScopeOK();
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->code, "f");
  EXPECT_EQ(parts->scope.size(), 5u);
  EXPECT_EQ(parts->scope.buffer(), cws.buffer());
  EXPECT_EQ(cws.String(), R"({"$code":"f","$scope":{}})");

  // These bytes are a well-formed empty string, so only the type refuses them; on the next line
  // the type fits, but nine bytes are declared and four present.
  EXPECT_FALSE(v(TypeString, {1, 0, 0, 0, 0}).DocumentOK().has_value());
  EXPECT_FALSE(v(TypeEmbeddedDocument, {9, 0, 0, 0}).DocumentOK().has_value());
}

TEST(RawValue, ZeroAndEquality) {
  EXPECT_TRUE(RawValue().IsZero());
  // Null has no value bytes either, so the type byte alone separates it from a value that was not
  // found.
  EXPECT_FALSE(RawValue(TypeNull, SharedBytes()).IsZero());
  const RawValue a(TypeInt32, SharedBytes(Bytes{1, 0, 0, 0}));
  const RawValue b(TypeInt32, SharedBytes(Bytes{1, 0, 0, 0}));
  const RawValue c(TypeInt64, SharedBytes(Bytes{1, 0, 0, 0}));
  EXPECT_TRUE(a.Equal(b));  // different buffers, same bytes
  EXPECT_FALSE(a.Equal(c));
}

TEST(RawElement, StringIsOneMemberObjectOrMalformed) {
  struct Case {
    const char* name;
    Bytes element;
    std::string want;
  };
  const Case cases[] = {
      {"int32", {0x10, 'a', 0, 1, 0, 0, 0}, R"({"a":{"$numberInt":"1"}})"},
      {"string", {0x02, 'k', 0, 3, 0, 0, 0, 'h', 'i', 0}, R"({"k":"hi"})"},
      {"empty element is the empty document", {}, "{}"},
      {"key without its zero byte", {0x10, 'a', 'b'}, "<malformed>"},
      {"value cut short", {0x10, 'a', 0, 1, 0}, "<malformed>"},
      {"string longer than the element", {0x02, 'k', 0, 9, 0, 0, 0, 'h', 'i', 0}, "<malformed>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RawElement(Bytes(c.element)).String(), c.want);
  }
  // An element taken from a document renders the same way.
  EXPECT_EQ(Raw(Bytes(kTwo)).Index(1).String(), R"({"b":{"$numberInt":"7"}})");
}

// The text forms are the compact canonical Extended JSON of the Extended JSON writer: keys are
// escaped like strings, HTML characters are left alone, and unreadable bytes give the empty text.
TEST(Raw, TextFormsAreCompactCanonicalExtendedJSON) {
  // {"k\n": "<&>"}
  const Raw doc{Bytes{0x11, 0, 0, 0, 0x02, 'k', '\n', 0, 4, 0, 0, 0, '<', '&', '>', 0, 0}};
  // In the raw literal \n is a backslash and an n, the escaped form of the real newline byte in
  // the key; the lookup below passes that byte itself.
  EXPECT_EQ(doc.String(), R"({"k\n":"<&>"})");
  EXPECT_EQ(doc.Lookup("k\n").String(), R"("<&>")");
  EXPECT_EQ(doc.Index(0).String(), R"({"k\n":"<&>"})");

  struct Case {
    const char* name;
    RawValue value;
    std::string want;
  };
  const Case cases[] = {
      {"int64", RawValue(TypeInt64, SharedBytes(Bytes{2, 0, 0, 0, 0, 0, 0, 0})),
       R"({"$numberLong":"2"})"},
      {"document", RawValue(TypeEmbeddedDocument, SharedBytes(Bytes(kTwo))),
       R"({"a":true,"b":{"$numberInt":"7"}})"},
      {"null", RawValue(TypeNull, SharedBytes()), "null"},
      {"the zero value", RawValue(), ""},
      {"value cut short", RawValue(TypeInt32, SharedBytes(Bytes{1, 0})), ""},
      {"document cut short", RawValue(TypeEmbeddedDocument, SharedBytes(Bytes(kCutInSecond))), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.String(), c.want);
  }
  EXPECT_EQ(Raw(Bytes(kCutInSecond)).String(), "");
  EXPECT_EQ(RawArray(Bytes{5, 0, 0, 0, 0}).String(), "[]");
  // Three bytes cannot hold the length, and the empty text keeps this apart from the "[]" of a
  // readable empty array.
  EXPECT_EQ(RawArray(Bytes{5, 0, 0}).String(), "");

  // Nesting past the copier's bound is unreadable, not a deep recursion: {"a":{"a":...{}}}.
  Bytes deep = {5, 0, 0, 0, 0};
  // Each pass wraps the document in another one and adds 8 bytes: length, type byte, key "a" with
  // its zero, and terminator. After 300 passes it is 5 + 300 * 8 = 2405 bytes.
  for (int level = 0; level < 300; ++level) {
    Bytes outer = {0, 0, 0, 0, 0x03, 'a', 0};
    outer.insert(outer.end(), deep.begin(), deep.end());
    outer.push_back(0);
    // The length counts the whole document, itself and the terminator included, so it is filled in
    // last. Every level is thus well formed, and depth alone makes the text below empty.
    base::StoreLE32(outer.data(), static_cast<uint32_t>(outer.size()));
    deep = std::move(outer);
  }
  EXPECT_EQ(Raw(Bytes(deep)).String(), "");
}

}  // namespace raw_test
}  // namespace quarro::bson
