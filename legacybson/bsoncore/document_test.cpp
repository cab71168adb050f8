#include "legacybson/bsoncore/document.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "legacybson/bsoncore/append.h"
#include "legacybson/bsoncore/errors.h"
#include "legacybson/bsoncore/read.h"
#include "legacybson/bsoncore/value.h"

namespace legacybson::bsoncore {
namespace document_test {

using B = std::vector<uint8_t>;

// Fixtures are written out byte by byte: the test must not share a reading with the code.
// {a: int32 1, b: "x"}
const B kAB = {0x15, 0, 0, 0, 0x10, 'a', 0, 1, 0, 0, 0, 0x02, 'b', 0, 2, 0, 0, 0, 'x', 0, 0};
// {a: {b: int32 7}, c: [int32 5, int32 6], "a.b": int32 9, d: int32 3}
const B kNested = {0x3A, 0,   0, 0,                                                // length 58
                   0x03, 'a', 0, 0x0C, 0, 0, 0,    0x10, 'b', 0,   7, 0, 0, 0, 0,  // a: {b: 7}
                   0x04, 'c', 0, 0x13, 0, 0, 0,    0x10, '0', 0,   5, 0, 0, 0, 0x10, '1',
                   0,    6,   0, 0,    0, 0, 0x10, 'a',  '.', 'b', 0, 9, 0, 0, 0,  // "a.b": 9
                   0x10, 'd', 0, 3,    0, 0, 0,                                    // d: 3
                   0};

bool IsInsufficient(const base::Error& err) {
  return base::As<InsufficientBytesError>(err) != nullptr;
}

TEST(DocumentValidate, Table) {
  struct Case {
    const char* name;
    B bytes;
    std::string error;  // "" passes; "short" is InsufficientBytesError
  };
  B long_string = {0x0F, 0, 0, 0, 0x02, 'a', 0, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0};
  const Case cases[] = {
      {"empty", {5, 0, 0, 0, 0}, ""},
      {"length four", {4, 0, 0, 0, 0}, ""},
      {"two elements", kAB, ""},
      {"nested", kNested, ""},
      {"length zero", {0, 0, 0, 0}, "document or array end is missing null byte"},
      {"three bytes", {3, 0, 0}, "short"},
      {"exceeds",
       {6, 0, 0, 0, 0},
       "document length exceeds available bytes. length=6 remainingBytes=5"},
      {"negative", {0xFF, 0xFF, 0xFF, 0xFF, 0}, "short"},
      {"no terminator", {5, 0, 0, 0, 1}, "document or array end is missing null byte"},
      {"string length overflows", long_string, "short"},
      // The element eats the terminator's place; the zero after the document is not borrowed.
      {"element overruns end",
       {0x0B, 0, 0, 0, 0x10, 'a', 0, 1, 0, 0, 0, 0, 0},
       "document or array end is missing null byte"},
      {"unknown type", {0x08, 0, 0, 0, 0x20, 'a', 0, 0}, "short"},
      {"length four no fifth byte", {4, 0, 0, 0}, "document or array end is missing null byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = Document(c.bytes).Validate();
    if (c.error.empty()) {
      EXPECT_EQ(err, nullptr) << err.Message();
    } else if (c.error == "short") {
      EXPECT_TRUE(IsInsufficient(err)) << (err ? err.Message() : "no error");
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.error);
    }
  }
  // The over-long string: the element and the value cannot be read, and nothing stops.
  EXPECT_FALSE(ReadElement(std::span(long_string).subspan(4)).ok);
  EXPECT_FALSE(ReadValue(std::span(long_string).subspan(7), bsontype::String).ok);
}

TEST(ArrayValidate, KeysMustCount) {
  struct Case {
    B bytes;
    std::string error;
  };
  const Case cases[] = {
      {{0x13, 0, 0, 0, 0x10, '0', 0, 5, 0, 0, 0, 0x10, '1', 0, 6, 0, 0, 0, 0}, ""},
      {{0x13, 0, 0, 0, 0x10, '0', 0, 5, 0, 0, 0, 0x10, '2', 0, 6, 0, 0, 0, 0},
       "array key \"2\" is out of order or invalid"},
      {{0x0D, 0, 0, 0, 0x10, '0', '0', 0, 5, 0, 0, 0, 0},
       "array key \"00\" is out of order or invalid"},
      {{0x0C, 0, 0, 0, 0x10, '1', 0, 5, 0, 0, 0, 0}, "array key \"1\" is out of order or invalid"},
      {{6, 0, 0, 0, 0}, "array length exceeds available bytes. length=6 remainingBytes=5"},
  };
  for (const Case& c : cases) {
    base::Error err = Array(c.bytes).Validate();
    EXPECT_EQ(err ? err.Message() : "", c.error);
  }
}

TEST(DocumentLookupErr, Paths) {
  const Document doc(kNested);
  EXPECT_EQ(doc.LookupErr(std::span<const std::string_view>()).error(), ErrEmptyKey);
  EXPECT_EQ(doc.LookupErr({"zz"}).error(), ErrElementNotFound);
  EXPECT_EQ(doc.LookupErr({"a", "zz"}).error(), ErrElementNotFound);
  base::Result<Value> v = doc.LookupErr({"d", "x"});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(),
            "attempt to traverse into d, but it's type is 32-bit integer, not embedded document "
            "nor array");
  EXPECT_EQ(doc.LookupErr({"a", "b"})->Int32(), 7);
  EXPECT_EQ(doc.LookupErr({"c", "1"})->Int32(), 6);
  EXPECT_EQ(doc.LookupErr({"a.b"})->Int32(), 9);  // keys are never split at dots
  EXPECT_EQ(doc.Lookup({"nope"}).type.code, 0);

  // An embedded document declaring length 2: an error, not a crash.
  const B bad = {0x0D, 0, 0, 0, 0x03, 'a', 0, 2, 0, 0, 0, 0, 0};
  EXPECT_TRUE(Document(bad).LookupErr({"a", "b"}).error());
}

TEST(DocumentIndex, OutOfBoundsAndWalk) {
  const B empty = {5, 0, 0, 0, 0};
  EXPECT_EQ(Document(empty).IndexErr(0).error(), ErrOutOfBounds);
  EXPECT_DEATH(Document(empty).Index(0), "out of bounds");
  EXPECT_EQ(Document(kAB).Index(1).Key(), "b");
  auto elements = Document(kAB).Elements();
  ASSERT_TRUE(elements);
  ASSERT_EQ(elements->size(), 2u);
  EXPECT_EQ((*elements)[0].Key(), "a");
  auto values = Document(kNested).Values();
  ASSERT_TRUE(values);
  EXPECT_EQ(values->size(), 4u);

  // A walk never reads past the declared length, whatever follows the document.
  const B cut = {0x0A, 0, 0, 0, 0x10, 'a', 0, 1, 0, 0, 0, 0, 0};
  EXPECT_TRUE(IsInsufficient(Document(cut).Elements().error()));
}

TEST(ArrayIndexErr, UnreadableValueIsZeroWithoutError) {
  const B arr = {0x13, 0, 0, 0, 0x10, '0', 0, 5, 0, 0, 0, 0x10, '1', 0, 6, 0, 0, 0, 0};
  EXPECT_EQ(Array(arr).IndexErr(1)->Int32(), 6);
  EXPECT_EQ(Array(arr).IndexErr(2).error(), ErrOutOfBounds);
  EXPECT_DEATH(Array(arr).Index(2), "out of bounds");
}

TEST(Readers, EdgeCases) {
  // Subtype 0x02: the data is the inner block, and rest follows the outer length (the inner
  // lengths that disagree with it are OldBinary's table).
  const B old7 = {7, 0, 0, 0, 0x02, 3, 0, 0, 0, 'x', 'y', 'z', 'p'};
  BinaryRead r = ReadBinary(old7);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.data.size(), 3u);
  EXPECT_EQ(r.rest.size(), 1u);
  const B old_long = {7, 0, 0, 0, 0x02, 9, 0, 0, 0, 'x', 'y', 'z'};
  EXPECT_FALSE(ReadBinary(old_long).ok);

  auto s = internal::ReadString(B{1, 0, 0, 0, 'Q'});
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.value, "");
  EXPECT_FALSE(internal::ReadString(B{0, 0, 0, 0, 0}).ok);

  const B short_scope = {0x0E, 0, 0, 0, 2, 0, 0, 0, 'x', 0, 3, 0, 0, 0};
  CodeWithScopeRead c = ReadCodeWithScope(short_scope);
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.rest.size(), short_scope.size());

  EXPECT_FALSE(ReadElement(B{}).ok);
  EXPECT_FALSE(ReadElement(B{0x10, 'a'}).ok);
  EXPECT_FALSE(internal::ValueLength(B{0xF0, 0xFF, 0xFF, 0x7F}, bsontype::DBPointer));
  EXPECT_EQ(internal::ValueLength(B{'a', 0, 'i', 0, 9}, bsontype::Regex), 4);
}

// A binary of the old subtype 0x02 repeats its data length inside; any inner length but the
// outer one less 4 makes the value corrupt for the reader, Value::Validate, Document::Validate,
// Array::Validate and the listings alike, and the text form shows no value for it. A lookup still
// finds it by its outer length.
TEST(OldBinary, InnerLengthIsTheLengthLessFour) {
  struct Case {
    const char* name;
    B value;  // the binary's bytes; its data look like a double element under "k"
    size_t data;
    std::string error;
  };
  const Case cases[] = {
      {"inner is length less 4", {7, 0, 0, 0, 2, 3, 0, 0, 0, 1, 'k', 1}, 3, ""},
      {"no data", {4, 0, 0, 0, 2, 0, 0, 0, 0}, 0, ""},
      {"inner 0",
       {6, 0, 0, 0, 2, 0, 0, 0, 0, 1, 'k'},
       0,
       "binary subtype 0x02 inner length 0 does not match length 6 less 4"},
      {"inner is length less 5",
       {7, 0, 0, 0, 2, 2, 0, 0, 0, 1, 'k', 1},
       0,
       "binary subtype 0x02 inner length 2 does not match length 7 less 4"},
      {"inner is length less 3",
       {7, 0, 0, 0, 2, 4, 0, 0, 0, 1, 'k', 1},
       0,
       "binary subtype 0x02 inner length 4 does not match length 7 less 4"},
      {"inner negative",
       {7, 0, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0xFF, 1, 'k', 1},
       0,
       "binary subtype 0x02 inner length -1 does not match length 7 less 4"},
      {"length below 4",
       {3, 0, 0, 0, 2, 1, 'k', 1},
       0,
       "binary subtype 0x02 length 3 is too short to hold an inner length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool valid = c.error.empty();
    const BinaryRead r = ReadBinary(c.value);
    EXPECT_EQ(r.ok, valid);
    if (r.ok) {
      EXPECT_EQ(r.data.size(), c.data);
      EXPECT_TRUE(r.rest.empty());
    }
    const std::string want = valid ? "<nil>" : c.error;
    const auto text = [](const base::Error& err) { return err ? err.Message() : "<nil>"; };
    const Value as_value{bsontype::Binary, c.value};
    EXPECT_EQ(text(as_value.Validate()), want);

    // {a: int32 1, b: the binary} as a document, and as the array [1, the binary].
    for (const char key : {'b', '1'}) {
      B doc = {0,
               0,
               0,
               0,
               0x10,
               key == 'b' ? uint8_t{'a'} : uint8_t{'0'},
               0,
               1,
               0,
               0,
               0,
               0x05,
               static_cast<uint8_t>(key),
               0};
      doc.insert(doc.end(), c.value.begin(), c.value.end());
      doc.push_back(0);
      base::StoreLE32(doc.data(), static_cast<uint32_t>(doc.size()));
      const base::Error err = key == 'b' ? Document(doc).Validate() : Array(doc).Validate();
      EXPECT_EQ(text(err), want);
      // The listings check each element and value as Validate does; a lookup finds it.
      auto elements = Document(doc).Elements();
      EXPECT_EQ(text(elements ? base::Error() : elements.error()), want);
      auto values = Document(doc).Values();
      EXPECT_EQ(text(values ? base::Error() : values.error()), want);
      auto found = Document(doc).LookupErr({std::string_view(&key, 1)});
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(text(found->Validate()), want);
      EXPECT_EQ(found->BinaryOK().has_value(), valid);
      // The text leaves an unreadable value empty, as for any other.
      EXPECT_EQ(Document(doc).String().find("$binary") == std::string::npos, !valid);
    }
  }
}

TEST(Append, BinaryAndRegex) {
  B out;
  AppendBinary(out, 0x02, B{'x', 'y', 'z'});
  EXPECT_EQ(out, (B{7, 0, 0, 0, 2, 3, 0, 0, 0, 'x', 'y', 'z'}));
  out.clear();
  AppendBinary(out, 0x00, B{'x', 'y', 'z'});
  EXPECT_EQ(out, (B{3, 0, 0, 0, 0, 'x', 'y', 'z'}));
  out.clear();
  AppendRegex(out, "ab", "i");
  EXPECT_EQ(out, (B{'a', 'b', 0, 'i', 0}));
  EXPECT_DEATH(AppendRegex(out, "a", std::string_view("\0", 1)),
               "BSON regex values cannot contain null bytes");
}

TEST(DocumentText, StringAndDebugString) {
  EXPECT_EQ(Document(kAB).String(), R"({"a": {"$numberInt":"1"},"b": "x"})");
  EXPECT_EQ(Document(B{5, 0, 0, 0, 0}).String(), "{}");
  EXPECT_EQ(Document(B{4, 0, 0, 0, 0}).String(), "{}");
  EXPECT_EQ(Document(B{0xFF, 0xFF, 0xFF, 0xFF, 0}).String(), "{}");
  EXPECT_EQ(Document(B{5, 0, 0}).String(), "");
  EXPECT_EQ(Array(B{5, 0, 0, 0, 0}).String(), "[]");
  EXPECT_EQ(Array(B{4, 0, 0, 0, 0}).String(), "");
  EXPECT_EQ(Document(kNested).String(),
            R"({"a": {"b": {"$numberInt":"7"}},"c": [{"$numberInt":"5"},{"$numberInt":"6"}],)"
            R"("a.b": {"$numberInt":"9"},"d": {"$numberInt":"3"}})");

  // The second element is cut: 21 - 4 - 7 = 10 bytes remain before it.
  B cut = kAB;
  cut.resize(16);
  EXPECT_EQ(
      Document(cut).DebugString(),
      R"(Document(21){bson.Element{[32-bit integer]"a": {"$numberInt":"1"}}<malformed (10)>})");
  EXPECT_EQ(Document(cut).String(), "");
  EXPECT_EQ(Document(B{1, 2}).DebugString(), "<malformed>");
  EXPECT_EQ(
      Array(B{0x13, 0, 0, 0, 0x10, '0', 0, 5, 0, 0, 0, 0x10, '1', 0, 6, 0, 0, 0, 0}).DebugString(),
      R"(Array(19)[{"$numberInt":"5"},{"$numberInt":"6"}])");
}

TEST(Element, KeysAndDebugString) {
  const Element e(std::span<const uint8_t>(kAB).subspan(4, 7));
  EXPECT_TRUE(e.CompareKey(B{'a', 0, 'z'}));
  EXPECT_FALSE(e.CompareKey(B{'b'}));
  EXPECT_EQ(Element(B{0x10}).KeyErr().error(), ErrElementMissingKey);
  EXPECT_EQ(Element(B{}).KeyErr().error(), ErrElementMissingType);
  EXPECT_EQ(Element(B{}).DebugString(), "<malformed>");
  EXPECT_EQ(Element(B{0x10, 'a'}).DebugString(), "bson.Element{[32-bit integer]<malformed>}");
  EXPECT_EQ(Element(B{0x10, 'a', 0, 1}).DebugString(),
            R"(bson.Element{[32-bit integer]"a": <malformed>})");
  EXPECT_EQ(Element(B{0x10, 'a', 0, 1}).String(), "");
}

TEST(InsufficientBytesError, EqualIgnoresBytes) {
  const B one = {1};
  const B two = {2, 3};
  base::Error a = NewInsufficientBytesError(one, one);
  EXPECT_TRUE(base::As<InsufficientBytesError>(a)->Equal(NewInsufficientBytesError(two, two)));
  EXPECT_FALSE(base::As<InsufficientBytesError>(a)->Equal(ErrMissingNull));
}

// {"a": {"a": ... }} nested `depth` times around an empty document.
B Nest(int depth) {
  B doc;
  for (int level = depth; level > 0; --level) {
    const uint32_t length = 5 + 8 * static_cast<uint32_t>(level);
    doc.insert(doc.end(), {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                           static_cast<uint8_t>(length >> 16), 0, 0x03, 'a', 0});
  }
  doc.insert(doc.end(), {5, 0, 0, 0, 0});
  doc.insert(doc.end(), static_cast<size_t>(depth), 0);
  return doc;
}

TEST(DocumentText, DeepNestingIsBounded) {
  const B deep = Nest(10'000);
  EXPECT_EQ(Document(deep).Validate(), nullptr);
  EXPECT_EQ(Document(deep).String(), "");  // deeper than the text forms follow
  // Past the bound the nested text is empty; the walk stops there.
  const std::string debug = Document(deep).DebugString();
  EXPECT_EQ(debug.rfind("Document(80005){", 0), 0u);
  EXPECT_LT(debug.size(), 20'000u);
  EXPECT_FALSE(Document(Nest(150)).String().empty());
}

}  // namespace document_test
}  // namespace legacybson::bsoncore
