/*
 * Checks ExtractDocumentKey by building patterns and documents as bson::D values, marshalling them
 * and comparing the returned key byte for byte with a marshalled expectation. The inputs reach its
 * three routes: the direct copy of a leading _id, one walk for patterns of up to eight fields, and
 * a walk per path beyond that. Malformed inputs are mostly marshalled documents with a byte
 * patched at a computed offset, so those offsets depend on the exact fields and the BSON layout of
 * type byte, key, 0x00 and value. Failing cases compare the error's message, which also shows
 * whether a pattern field or the _id was refused.
 */
#include "quarro-go/dockeys/dockeys.h"

#include <gtest/gtest.h>

#include <cstring>

#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bsoncore/errors.h"

namespace quarrogo::dockeys {
namespace dockeys_test {

namespace bson = quarro::bson;
using bson::A;
using bson::D;

// A failed marshal is recorded as a test failure and yields an empty vector, so the caller carries
// on and may report a second, misleading mismatch.
std::vector<uint8_t> Bytes(const D& d) {
  auto bytes = bson::Marshal(d);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(std::vector<uint8_t>{});
}

// An empty D is passed to FromRaw as no bytes at all, not as the five-byte empty document that
// Marshal would give. A pattern that cannot be parsed is recorded as a failure and replaced by the
// default one.
shardkeys::Pattern PatternOf(const D& key) {
  auto p = shardkeys::Pattern::FromRaw(key.empty() ? std::vector<uint8_t>{} : Bytes(key));
  EXPECT_TRUE(p.has_value());
  return p.value_or(shardkeys::Pattern());
}

// Used only to make a mismatch readable: the comparisons themselves are on bytes.
std::string KeyText(const std::vector<uint8_t>& key) {
  return quarro::bsoncore::Document(key).String();
}

// _id, then a run of 200 small elements of the common types under keys of 1 to 3 bytes other than
// "a" and "k9", then last, the document's final element.
D RunThen(bson::E last) {
  // The _id leads, so a walk for one more field has already found it and must cross the whole run
  // to reach the last element.
  D doc{{"_id", int32_t{1}}};
  for (int i = 0; i < 200; ++i) {
    // Lengths cycle through 1 to 3 and letters through b to h, so i = 8 gives "ccc" and i = 9
    // gives "d". Keys repeat every 21 steps; the run therefore holds many duplicates, and a
    // pattern used with it must not name one of them.
    const std::string key = std::string(1 + i % 3, static_cast<char>('b' + i % 7));
    switch (i % 5) {
      case 0:
        doc.push_back({key, int32_t{i}});
        break;
      case 1:
        doc.push_back({key, true});
        break;
      case 2:
        // Lengths run from 0 to 8, so the run includes the empty string (i = 27), whose value is
        // just its length field and a 0x00.
        doc.push_back({key, std::string(static_cast<size_t>(i % 9), 's')});
        break;
      case 3:
        doc.push_back({key, 0.5});
        break;
      default:
        doc.push_back({key, bson::Null{}});
        break;
    }
  }
  doc.push_back(std::move(last));
  return doc;
}

// Covers the lookup rules on well-formed documents: order, precedence of dotted names, first of
// duplicates, and fields that are left out.
TEST(ExtractDocumentKey, Keys) {
  struct Case {
    std::string name;
    // The order matters to the aggregate rows below: pattern, then document, then expected key.
    // Only the pattern's field names affect the expected keys.
    D pattern, doc, want;
  };
  // Two rows worth tracing. For "a.b.c" with an inner "b.c", the whole path is missing at the top,
  // "a" is entered, and the rest "b.c" is tried as one key first, giving 9 rather than the 8 below
  // "b". The 300-character _id makes an element of 1 + 4 + 4 + 301 = 310 bytes and a key of 315,
  // which exceeds the 256-byte stack buffer and takes the heap branch.
  const Case cases[] = {
      {"empty pattern", D{}, D{{"x", int32_t{1}}, {"_id", int32_t{7}}}, D{{"_id", int32_t{7}}}},
      {"nested field and _id in the pattern", D{{"a.b", int32_t{1}}, {"_id", int32_t{1}}},
       D{{"_id", int32_t{7}}, {"a", D{{"b", int32_t{2}}}}, {"c", int32_t{3}}},
       D{{"a.b", int32_t{2}}, {"_id", int32_t{7}}}},
      {"a top-level dotted name wins", D{{"a.b", int32_t{1}}},
       D{{"_id", int32_t{7}}, {"a", D{{"b", int32_t{2}}}}, {"a.b", int32_t{5}}},
       D{{"a.b", int32_t{5}}, {"_id", int32_t{7}}}},
      {"array on the way", D{{"a.b", int32_t{1}}},
       D{{"_id", int32_t{7}}, {"a", A{D{{"b", int32_t{2}}}}}}, D{{"_id", int32_t{7}}}},
      {"scalar on the way", D{{"a.b", int32_t{1}}}, D{{"_id", int32_t{7}}, {"a", "s"}},
       D{{"_id", int32_t{7}}}},
      {"missing field", D{{"x", int32_t{1}}}, D{{"_id", "k"}, {"y", int32_t{1}}}, D{{"_id", "k"}}},
      {"pattern order, not document order", D{{"b", int32_t{1}}, {"a", "hashed"}},
       D{{"a", true}, {"_id", 1.5}, {"b", D{{"z", int32_t{1}}}}},
       D{{"b", D{{"z", int32_t{1}}}}, {"a", true}, {"_id", 1.5}}},
      {"deep path with dotted inner name", D{{"a.b.c", int32_t{1}}},
       D{{"_id", int32_t{1}}, {"a", D{{"b.c", int32_t{9}}, {"b", D{{"c", int32_t{8}}}}}}},
       D{{"a.b.c", int32_t{9}}, {"_id", int32_t{1}}}},
      {"first of two equal keys", D{{"a", int32_t{1}}},
       D{{"_id", int32_t{1}}, {"a", int32_t{1}}, {"a", int32_t{2}}},
       D{{"a", int32_t{1}}, {"_id", int32_t{1}}}},
      {"_id in the pattern and absent from the document", D{{"_id", int32_t{1}}},
       D{{"x", int32_t{1}}}, D{}},
      // The empty pattern copies a leading _id element as it stands; other layouts are walked.
      {"empty pattern, _id first, a document", D{},
       D{{"_id", D{{"k", "v"}, {"n", int32_t{2}}}}, {"x", int32_t{1}}},
       D{{"_id", D{{"k", "v"}, {"n", int32_t{2}}}}}},
      {"empty pattern, _id first, a string", D{}, D{{"_id", "key"}}, D{{"_id", "key"}}},
      {"empty pattern, _id alone as an empty document", D{}, D{{"_id", D{}}}, D{{"_id", D{}}}},
      {"empty pattern, keys that start like _id", D{},
       D{{"_idx", int32_t{1}}, {"_i", int32_t{2}}, {"_id", int32_t{3}}}, D{{"_id", int32_t{3}}}},
      {"empty pattern, the first of two _id", D{}, D{{"_id", int32_t{1}}, {"_id", int32_t{2}}},
       D{{"_id", int32_t{1}}}},
      {"a large _id", D{}, D{{"_id", std::string(300, 'i')}}, D{{"_id", std::string(300, 'i')}}},
      {"_id after the field", D{{"a", int32_t{1}}},
       D{{"x", int32_t{0}}, {"a", "v"}, {"_id", int32_t{4}}}, D{{"a", "v"}, {"_id", int32_t{4}}}},
      {"the first of two _id after a missing field", D{{"a", int32_t{1}}},
       D{{"_id", int32_t{1}}, {"b", int32_t{0}}, {"_id", int32_t{2}}}, D{{"_id", int32_t{1}}}},
      {"an array as the value", D{{"a", int32_t{1}}},
       D{{"_id", int32_t{1}}, {"a", A{int32_t{1}, int32_t{2}}}},
       D{{"a", A{int32_t{1}, int32_t{2}}}, {"_id", int32_t{1}}}},
      {"a path and its head in one pattern", D{{"a", int32_t{1}}, {"a.b", int32_t{1}}},
       D{{"_id", int32_t{1}}, {"a", D{{"b", int32_t{2}}}}},
       D{{"a", D{{"b", int32_t{2}}}}, {"a.b", int32_t{2}}, {"_id", int32_t{1}}}},
      {"two names of one length, found apart", D{{"ab", int32_t{1}}, {"cd", int32_t{1}}},
       D{{"cd", int32_t{2}}, {"xy", int32_t{0}}, {"_id", int32_t{1}}, {"ab", int32_t{3}}},
       D{{"ab", int32_t{3}}, {"cd", int32_t{2}}, {"_id", int32_t{1}}}},
      {"a head found before keys of its length", D{{"head.v", int32_t{1}}},
       D{{"_id", int32_t{1}}, {"head", D{{"v", "x"}}}, {"abcd", int32_t{0}}, {"head.v", "y"}},
       D{{"head.v", "y"}, {"_id", int32_t{1}}}},
      {"a path below _id", D{{"_id.x", int32_t{1}}}, D{{"_id", D{{"x", int32_t{3}}}}},
       D{{"_id.x", int32_t{3}}, {"_id", D{{"x", int32_t{3}}}}}},
      {"array in the middle of a deep path", D{{"a.b.c", int32_t{1}}},
       D{{"_id", int32_t{1}}, {"a", D{{"b", A{D{{"c", int32_t{1}}}}}}}}, D{{"_id", int32_t{1}}}},
      {"nested document without the rest of the path", D{{"a.b", int32_t{1}}},
       D{{"_id", int32_t{1}}, {"a", D{{"c", int32_t{2}}}}}, D{{"_id", int32_t{1}}}},
      {"the first head of two", D{{"a.b", int32_t{1}}},
       D{{"_id", int32_t{1}}, {"a", D{{"c", int32_t{2}}}}, {"a", D{{"b", int32_t{3}}}}},
       D{{"_id", int32_t{1}}}},
      {"long keys around a long field name", D{{"a_field_name_of_twenty_six", int32_t{1}}},
       D{{"_id", int32_t{1}},
         {"a_field_name_of_twenty_sixx", int32_t{2}},
         {"a_field_name_of_twenty_si", int32_t{3}},
         {"a_field_name_of_twenty_six", "found"}},
       D{{"a_field_name_of_twenty_six", "found"}, {"_id", int32_t{1}}}},
      {"a field after a long run of small elements", D{{"a", int32_t{1}}}, RunThen({"a", "end"}),
       D{{"a", "end"}, {"_id", int32_t{1}}}},
      {"a field after the run, keys as long as its own in the run", D{{"k9", int32_t{1}}},
       RunThen({"k9", int32_t{9}}), D{{"k9", int32_t{9}}, {"_id", int32_t{1}}}},
      {"a missing field after a long run", D{{"a", int32_t{1}}}, RunThen({"b", int32_t{2}}),
       D{{"_id", int32_t{1}}}},
      {"a field name of 70 bytes", D{{std::string(70, 'f'), int32_t{1}}},
       D{{std::string(69, 'f'), int32_t{1}}, {std::string(70, 'f'), 2.5}, {"_id", int32_t{5}}},
       D{{std::string(70, 'f'), 2.5}, {"_id", int32_t{5}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto doc = Bytes(c.doc);
    auto key = ExtractDocumentKey(PatternOf(c.pattern), quarro::bsoncore::Document(doc));
    // Must be an ASSERT, since the next lines dereference key. It ends the whole test, so later
    // rows do not run after a failure here.
    ASSERT_TRUE(key.has_value()) << key.error().Message();
    EXPECT_TRUE(quarro::bsoncore::Document(*key).Validate().IsNil());
    // Comparing bytes makes field order, value types and the path used as field name all count.
    // Where nothing is found and the pattern holds _id, the expected key is the five-byte empty
    // document.
    EXPECT_EQ(*key, Bytes(c.want)) << KeyText(*key);
  }
}

// Documents whose bytes are not what their lengths say. A field found before the bad bytes is
// found, as a lookup of it alone would find it; one not found before them fails, with the bytes
// from the element that cannot be read to the declared end.
TEST(ExtractDocumentKey, MalformedDocuments) {
  // {_id: 3, t: 1, s: "text", u: 2} with the string's length running past the end.
  std::vector<uint8_t> doc =
      Bytes(D{{"_id", int32_t{3}}, {"t", int32_t{1}}, {"s", "text"}, {"u", int32_t{2}}});
  // Skips the length prefix, the _id element (type, "_id" with its 0x00, int32) and the t element:
  // 4 + 9 + 7 = 20, the type byte of s.
  const size_t bad_at = 4 + (1 + 4 + 4) + (1 + 2 + 4);
  // Guards the hand-computed offset: if the document above changes, the test stops here instead of
  // patching some other byte.
  ASSERT_EQ(doc[bad_at], quarro::bsoncore::Byte(quarro::bsoncore::TypeString));
  // Past the type byte, 's' and 0x00 lies the low byte of the string's length. It goes from 5
  // ("text" and its 0x00) to 127, far more than the bytes left.
  doc[bad_at + 3] = 0x7F;
  // 40 - 20 = 20 bytes, counting the bad element, u after it and the document's final 0x00.
  const size_t remaining = doc.size() - bad_at;

  // Both t and _id come before the bad string, so the walk has found its two names and stops
  // without reading it.
  auto found_first =
      ExtractDocumentKey(PatternOf(D{{"t", int32_t{1}}}), quarro::bsoncore::Document(doc));
  ASSERT_TRUE(found_first.has_value()) << found_first.error().Message();
  EXPECT_EQ(*found_first, Bytes(D{{"t", int32_t{1}}, {"_id", int32_t{3}}}));
  // The leading _id is copied straight from the first element, so the broken string is not reached
  // on this route either.
  auto empty = ExtractDocumentKey(shardkeys::Pattern(), quarro::bsoncore::Document(doc));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, Bytes(D{{"_id", int32_t{3}}}));

  struct Case {
    std::string name;
    D pattern;
  };
  // Each pattern has a name that is not found before the bad string, so the walk goes on into it
  // and keeps its error. In the last row t still resolves, and the error surfaces only when x is
  // looked up.
  const Case cases[] = {
      {"field after the bad bytes", D{{"u", int32_t{1}}}},
      {"missing field", D{{"x", int32_t{1}}}},
      {"dotted path whose head is missing", D{{"x.y", int32_t{1}}}},
      {"found field, then a missing one", D{{"t", int32_t{1}}, {"x", int32_t{1}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = ExtractDocumentKey(PatternOf(c.pattern), quarro::bsoncore::Document(doc));
    ASSERT_FALSE(key.has_value());
    // The last field is the one that fails in each row, including the row where t is found first.
    const std::string failed = c.pattern.back().Key;
    // The message can still show the _id because it is looked up afresh for the text, and that
    // lookup ends at the first element.
    EXPECT_EQ(key.error().Message(), "failed to lookup path for " + failed +
                                         " (_id: `{\"$numberInt\":\"3\"}`): "
                                         "too few bytes to read next component");
    // The cause is wrapped in the lookup message, so it is taken out by type to check the bytes it
    // carries.
    const auto* bytes = base::As<quarro::bsoncore::InsufficientBytesError>(key.error());
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(bytes->Remaining().size(), remaining);
  }

  // _id after the bad bytes: the empty pattern walks to them.
  std::vector<uint8_t> late = Bytes(D{{"s", "text"}, {"_id", int32_t{3}}});
  // Offset 10 is the high byte of the string's length, since 4 + 1 + 2 = 7 is where that field
  // starts. The length becomes 0x7F000005.
  late[4 + 1 + 2 + 3] = 0x7F;
  auto late_key = ExtractDocumentKey(shardkeys::Pattern(), quarro::bsoncore::Document(late));
  ASSERT_FALSE(late_key.has_value());
  EXPECT_EQ(late_key.error().Message(),
            "failed to get document _id: too few bytes to read next component");
}

// A leading _id whose document value declares fewer bytes than its own length field: the walk
// steps over it by that length, so it is found, but its value cannot be read. The empty pattern
// stops there; {a: 1} walks on into the rest of the length field, which is no element.
TEST(ExtractDocumentKey, IDTooShortForItsLength) {
  // 0x03 "_id" 0x00, then a value declaring 2 bytes (the first two of its length field).
  std::vector<uint8_t> doc = {0, 0, 0, 0, 0x03, '_', 'i', 'd', 0, 2, 0, 0, 0};
  // Sets the declared length to 13, the literal's full size, so only the _id value is at fault.
  // The last 0 is both the end of the value's length field and the document's final byte.
  const auto length = static_cast<int32_t>(doc.size());
  std::memcpy(doc.data(), &length, 4);
  // The direct copy declines this element, the walk then finds it with a 2-byte value, and the
  // value's reader supplies the error.
  auto empty = ExtractDocumentKey(shardkeys::Pattern(), quarro::bsoncore::Document(doc));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(),
            "failed to get document _id: too few bytes to read next component");
  auto field = ExtractDocumentKey(PatternOf(D{{"a", int32_t{1}}}), quarro::bsoncore::Document(doc));
  ASSERT_FALSE(field.has_value());
  EXPECT_EQ(field.error().Message(),
            "failed to lookup path for a (_id: `<unreadable>`): too few bytes to read next "
            "component");
  // The same _id after the pattern's field, where the walk ends once it has found both: the
  // field is read, and the _id's value is refused as the key's own.
  std::vector<uint8_t> after = {0, 0, 0, 0, 0x10, 'a', 0, 7, 0, 0, 0};
  // Appends doc without its own length prefix: 11 bytes plus 9 make 20, which is then written as
  // the new length.
  after.insert(after.end(), doc.begin() + 4, doc.end());
  const auto after_length = static_cast<int32_t>(after.size());
  std::memcpy(after.data(), &after_length, 4);
  auto found =
      ExtractDocumentKey(PatternOf(D{{"a", int32_t{1}}}), quarro::bsoncore::Document(after));
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().Message(),
            "failed to get document _id: too few bytes to read next component");
}

// Declared lengths the bytes do not hold.
TEST(ExtractDocumentKey, TruncatedDocuments) {
  // 4 + 9 + 7 + 1 = 21 bytes, the size the expected messages below are built from.
  const std::vector<uint8_t> whole = Bytes(D{{"_id", int32_t{3}}, {"a", int32_t{1}}});
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    // The same bytes fail under both patterns with the same cause; only the prefix differs, by
    // whether a pattern field or the _id was being looked up.
    std::string empty_pattern_error, field_error;
  };
  std::vector<uint8_t> short_length = whole;
  // 4 is one less than the smallest document, a length field and a final 0x00.
  short_length[0] = 4;
  const Case cases[] = {
      {"cut before its end", std::vector<uint8_t>(whole.begin(), whole.end() - 1),
       "failed to get document _id: document length exceeds available bytes. length=" +
           std::to_string(whole.size()) + " remainingBytes=" + std::to_string(whole.size() - 1),
       "failed to lookup path for a (_id: `<none>`): document length exceeds available "
       "bytes. length=" +
           std::to_string(whole.size()) + " remainingBytes=" + std::to_string(whole.size() - 1)},
      {"four bytes", std::vector<uint8_t>(whole.begin(), whole.begin() + 4),
       "failed to get document _id: too few bytes to read next component",
       "failed to lookup path for a (_id: `<none>`): too few bytes to read next component"},
      {"declared length below five", short_length,
       "failed to get document _id: document length exceeds available bytes. length=4 "
       "remainingBytes=" +
           std::to_string(whole.size()),
       "failed to lookup path for a (_id: `<none>`): document length exceeds available "
       "bytes. length=4 remainingBytes=" +
           std::to_string(whole.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto empty = ExtractDocumentKey(shardkeys::Pattern(), quarro::bsoncore::Document(c.bytes));
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().Message(), c.empty_pattern_error);
    auto field =
        ExtractDocumentKey(PatternOf(D{{"a", int32_t{1}}}), quarro::bsoncore::Document(c.bytes));
    ASSERT_FALSE(field.has_value());
    EXPECT_EQ(field.error().Message(), c.field_error);
  }
  // Bytes past the declared length are not part of the document.
  std::vector<uint8_t> trailing = whole;
  // The vector grows to 28 bytes while the declared length stays 21. Looking for the absent b
  // makes the walk run to the declared end, where it must stop without an error.
  trailing.insert(trailing.end(), {0x10, 'a', 0, 9, 0, 0, 0});
  auto key =
      ExtractDocumentKey(PatternOf(D{{"b", int32_t{1}}}), quarro::bsoncore::Document(trailing));
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, Bytes(D{{"_id", int32_t{3}}}));
}

// Covers a missing _id and inputs whose errors are checked by prefix, leaving the cause's wording
// open.
TEST(ExtractDocumentKey, Failures) {
  const auto no_id = Bytes(D{{"x", int32_t{1}}});
  // The field x is found, yet no partial key is returned: a pattern without _id needs the document
  // to have one.
  auto key = ExtractDocumentKey(PatternOf(D{{"x", int32_t{1}}}), quarro::bsoncore::Document(no_id));
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().Message(), "failed to get document _id: element not found");

  // An element that runs past the end of the document.
  std::vector<uint8_t> broken = Bytes(D{{"_id", int32_t{3}}, {"s", "text"}});
  // Counting back from the end: the final 0x00, five bytes of text and four of length make 10, so
  // this is the length's low byte.
  broken[broken.size() - 10] = 0x7F;  // inside the string's length
  auto bad =
      ExtractDocumentKey(PatternOf(D{{"t", int32_t{1}}}), quarro::bsoncore::Document(broken));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("failed to lookup path for t (_id: "))
      << bad.error().Message();

  // Two bytes cannot hold even the int32 length. With no pattern fields to resolve, the failure is
  // reported for the _id.
  const std::vector<uint8_t> tiny = {1, 2};
  auto tiny_key = ExtractDocumentKey(shardkeys::Pattern(), quarro::bsoncore::Document(tiny));
  ASSERT_FALSE(tiny_key.has_value());
  EXPECT_TRUE(tiny_key.error().Message().starts_with("failed to get document _id: "));
}

// Eight dotted paths with distinct heads, and _id: the most names one walk looks for.
TEST(ExtractDocumentKey, EightDottedPaths) {
  // Each path adds itself and its head to the names, so eight paths and _id make 2 * 8 + 1 = 17.
  D pattern, doc{{"_id", int32_t{0}}}, want;
  for (int i = 0; i < 8; ++i) {
    const std::string head = "h" + std::to_string(i);
    pattern.push_back({head + ".v", int32_t{1}});
    // Only h0, h2, h4 and h6 exist, so the odd paths must be left out without shifting the values
    // of the others.
    if (i % 2 == 0) doc.push_back({head, D{{"v", int32_t{i}}}});
  }
  // The key holds the flat name "h2.v", not a nested document, in pattern order.
  for (int i = 0; i < 8; i += 2) want.push_back({"h" + std::to_string(i) + ".v", int32_t{i}});
  want.push_back({"_id", int32_t{0}});
  const auto bytes = Bytes(doc);
  auto key = ExtractDocumentKey(PatternOf(pattern), quarro::bsoncore::Document(bytes));
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  EXPECT_EQ(*key, Bytes(want)) << KeyText(*key);
}

// Twelve fields exceed the eight one walk serves, so each path gets its own lookup and the _id a
// separate one at the end. The result must follow the same order and layout as the single-walk
// route.
TEST(ExtractDocumentKey, ManyFields) {
  D pattern, doc{{"_id", int32_t{0}}}, want;
  for (int i = 0; i < 12; ++i) {
    pattern.push_back({"f" + std::to_string(i), int32_t{1}});
    doc.push_back({"f" + std::to_string(i), int32_t{i}});
    want.push_back({"f" + std::to_string(i), int32_t{i}});
  }
  want.push_back({"_id", int32_t{0}});
  const auto bytes = Bytes(doc);
  auto key = ExtractDocumentKey(PatternOf(pattern), quarro::bsoncore::Document(bytes));
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, Bytes(want));
}

}  // namespace dockeys_test
}  // namespace quarrogo::dockeys
