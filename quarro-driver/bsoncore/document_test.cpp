#include "quarro-driver/bsoncore/document.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/panic_for_test.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/bsoncore/errors.h"
#include "quarro-driver/bsoncore/read.h"
#include "quarro-driver/bsoncore/walker.h"

namespace quarro::bsoncore {
namespace document_test {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Bytes = std::vector<uint8_t>;

// {"a": "x", "arr": [10, 20], "d": {"e": true}, "a": 1}: a duplicate key, an array and a
// nested document.
const Bytes kFixture = {
    0x39, 0x00, 0x00, 0x00,                                // 57 bytes
    0x02, 'a',  0x00, 0x02, 0x00, 0x00, 0x00, 'x',  0x00,  // a: "x"
    0x04, 'a',  'r',  'r',  0x00, 0x13, 0x00, 0x00, 0x00,  // arr: [ (19 bytes)
    0x10, '0',  0x00, 0x0A, 0x00, 0x00, 0x00,              //   10,
    0x10, '1',  0x00, 0x14, 0x00, 0x00, 0x00,              //   20
    0x00,                                                  // ]
    0x03, 'd',  0x00, 0x09, 0x00, 0x00, 0x00,              // d: { (9 bytes)
    0x08, 'e',  0x00, 0x01,                                //   e: true
    0x00,                                                  // }
    0x10, 'a',  0x00, 0x01, 0x00, 0x00, 0x00,              // a: 1
    0x00,
};

std::string ErrorText(const base::Error& err) { return err ? err.Message() : "<nil>"; }

TEST(DocumentValidate, StructuralChecks) {
  struct Case {
    const char* name;
    Bytes doc;
    std::string error;  // "<nil>" for success
  };
  const std::string kShort = "too few bytes to read next component";
  const Case cases[] = {
      {"empty document", {5, 0, 0, 0, 0}, "<nil>"},
      {"fixture", kFixture, "<nil>"},
      {"length 4", {4, 0, 0, 0, 0}, "document or array length is invalid"},
      {"length 0", {0, 0, 0, 0, 0}, "document or array length is invalid"},
      {"length past input",
       {6, 0, 0, 0, 0},
       "document length exceeds available bytes. length=6 remainingBytes=5"},
      {"no terminator", {5, 0, 0, 0, 1}, "document or array end is missing null byte"},
      {"three bytes", {5, 0, 0}, kShort},
      {"negative length", {0xFF, 0xFF, 0xFF, 0xFF, 0}, kShort},
      {"bytes past the declared length ignored", {5, 0, 0, 0, 0, 0xAA, 0xBB}, "<nil>"},
      {"truncated element", {10, 0, 0, 0, 0x10, 'a', 0, 1, 0, 0}, kShort},
      {"type byte naming no type", {8, 0, 0, 0, 0x14, 'a', 0, 0}, kShort},
      {"walk runs into the terminator",
       {6, 0, 0, 0, 0x0A, 0},
       "document or array end is missing null byte"},
      {"nested length 4 not walked", {12, 0, 0, 0, 0x03, 'd', 0, 4, 0, 0, 0, 0}, "<nil>"},
      {"nested garbage not walked", {13, 0, 0, 0, 0x03, 'd', 0, 5, 0, 0, 0, 0xFF, 0}, "<nil>"},
      // The string runs to byte 17 although the document declares 12 bytes; byte 11 happens to
      // be 0x00 and so does the byte after the string. The element must not borrow the bytes
      // that follow the document.
      {"element running past the declared end",
       {12, 0, 0, 0, 0x02, 'a', 0, 6, 0, 0, 0, 0, 'y', 'z', 'w', 'v', 0, 0},
       kShort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = Document(c.doc).Validate();
    EXPECT_EQ(ErrorText(err), c.error);
    if (c.error == kShort) {
      EXPECT_NE(base::As<InsufficientBytesError>(err), nullptr);
    }
    if (c.error.starts_with("document")) {
      EXPECT_NE(base::As<ValidationError>(err), nullptr);
    }
  }
}

TEST(DocumentValidate, ShortInputReportsWhereReadingStopped) {
  const Bytes three = {5, 0, 0};
  const base::Error three_err = Document(three).Validate();
  const auto* err = base::As<InsufficientBytesError>(three_err);
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(err->Source(), ElementsAreArray(three));
  EXPECT_THAT(err->Remaining(), ElementsAreArray(three));

  const Bytes truncated = {10, 0, 0, 0, 0x10, 'a', 0, 1, 0, 0};
  const base::Error truncated_err = Document(truncated).Validate();
  err = base::As<InsufficientBytesError>(truncated_err);
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(err->Source(), ElementsAreArray(truncated));
  EXPECT_THAT(err->Remaining(), ElementsAre(0x10, 'a', 0, 1, 0, 0));
  EXPECT_TRUE(err->Equal(NewInsufficientBytesError({}, {})));
  EXPECT_FALSE(err->Equal(ErrOutOfBounds));
}

// Validate against an independent reading of the same rules: the length checks, then
// Elements (which walks with ReadElement and checks each element) over the declared bytes, whose
// elements must end exactly at the terminator; arrays also need the keys "0", "1", ... Random
// byte changes of a document holding every type probe the fast path's length rules one by one.
TEST(DocumentValidate, AgreesWithElementWalkOnDamagedInput) {
  Bytes fixture;
  const int32_t start = AppendDocumentStart(fixture);
  AppendDoubleElement(fixture, "d", 1.5);
  AppendStringElement(fixture, "s", "text");
  const int32_t sub = AppendDocumentElementStart(fixture, "doc");
  AppendInt32Element(fixture, "x", 7);
  ASSERT_EQ(AppendDocumentEnd(fixture, sub), nullptr);
  const int32_t arr = AppendArrayElementStart(fixture, "arr");
  AppendBooleanElement(fixture, "0", true);
  AppendNullElement(fixture, "1");
  ASSERT_EQ(AppendArrayEnd(fixture, arr), nullptr);
  const uint8_t data[] = {1, 2, 3};
  AppendBinaryElement(fixture, "bin", 0x00, data);
  AppendBinaryElement(fixture, "old", 0x02, data);
  AppendUndefinedElement(fixture, "u");
  AppendObjectIDElement(fixture, "oid", ObjectIDBytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  AppendDateTimeElement(fixture, "dt", 1);
  AppendRegexElement(fixture, "re", "a.*b", "i");
  AppendDBPointerElement(fixture, "ptr", "db.c", ObjectIDBytes{});
  AppendJavaScriptElement(fixture, "js", "f()");
  AppendSymbolElement(fixture, "sym", "s");
  {
    AppendHeader(fixture, TypeCodeWithScope, "cws");
    Bytes scope;
    BuildDocument(scope, {});
    const int32_t total = ReserveLength(fixture);
    AppendString(fixture, "g()");
    AppendDocument(fixture, scope);
    UpdateLength(fixture, total, static_cast<int32_t>(fixture.size()) - total);
  }
  AppendTimestampElement(fixture, "ts", 1, 2);
  AppendInt64Element(fixture, "i64", -1);
  AppendDecimal128Element(fixture, "dec", 1, 2);
  AppendMaxKeyElement(fixture, "max");
  AppendMinKeyElement(fixture, "min");
  // A key of eight bytes or more leaves the short-key run; the walk must pick up after it.
  AppendInt32Element(fixture, "a_longer_key", 3);
  AppendStringElement(fixture, "s2", "after");
  ASSERT_EQ(AppendDocumentEnd(fixture, start), nullptr);
  ASSERT_EQ(Document(fixture).Validate(), nullptr);

  auto reference = [](const Bytes& bytes, bool is_array) {
    auto [length, rest, ok] = ReadLength(bytes);
    if (!ok || length < 5 || static_cast<std::size_t>(length) > bytes.size()) return false;
    const auto declared = std::span<const uint8_t>(bytes).first(static_cast<std::size_t>(length));
    if (declared.back() != 0x00) return false;
    auto elements = Document(declared).Elements();
    if (!elements) return false;
    std::size_t total = 0;
    for (std::size_t i = 0; i < elements->size(); ++i) {
      total += (*elements)[i].size();
      if (is_array && (*elements)[i].Key() != std::to_string(i)) return false;
      // A binary of the old subtype carries its length less 4 as its inner length.
      const Value v = (*elements)[i].Value();
      if (v.type == TypeBinary && v.data[4] == 0x02) {
        const int32_t length = ReadLength(v.data).value;
        if (length < 4 || ReadLength(v.data.subspan(5)).value != length - 4) return false;
      }
    }
    return total + 5 == declared.size();
  };

  // The same values as an array, keys "0", "1", ...
  auto values = Document(fixture).Values();
  ASSERT_TRUE(values.has_value());
  Bytes array_fixture;
  BuildArray(array_fixture, *values);
  ASSERT_EQ(Array(array_fixture).Validate(), nullptr);

  uint64_t state = 12345;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  };
  // A document of more elements than the fast pass keeps a shape for, of short keys and fixed and
  // counted values (binaries of both subtypes among them), so its damaged copies meet learned
  // steps, learn new ones and run past the last position.
  Bytes long_fixture;
  {
    const int32_t long_start = AppendDocumentStart(long_fixture);
    for (int i = 0; i < 90; ++i) {
      const std::string key = "k" + std::to_string(i);
      if (i % 3 == 0) {
        AppendStringElement(long_fixture, key, "v");
      } else if (i % 3 == 1) {
        AppendInt32Element(long_fixture, key, i);
      } else if (i % 6 == 5) {
        const uint8_t two[] = {1, 2};
        AppendBinaryElement(long_fixture, key, i % 12 == 5 ? 0x02 : 0x00, two);
      } else {
        AppendBooleanElement(long_fixture, key, true);
      }
    }
    ASSERT_EQ(AppendDocumentEnd(long_fixture, long_start), nullptr);
  }
  struct Case {
    const char* name;
    const Bytes& original;
    bool is_array;
  };
  for (const Case& c : {Case{"document", fixture, false}, Case{"array", array_fixture, true},
                        Case{"long document", long_fixture, false}}) {
    SCOPED_TRACE(c.name);
    const Bytes& original = c.original;
    const bool is_array = c.is_array;
    int accepted = 0;
    for (int round = 0; round < 20000; ++round) {
      Bytes damaged = original;
      const int changes = 1 + static_cast<int>(next() % 3);
      for (int c = 0; c < changes; ++c) {
        const std::size_t at = next() % damaged.size();
        // Small values hit the type bytes and lengths that matter; the rest hits anything.
        damaged[at] =
            next() % 2 == 0 ? static_cast<uint8_t>(next() % 20) : static_cast<uint8_t>(next());
      }
      if (next() % 4 == 0) damaged.push_back(0);  // a byte past the declared length
      const bool want = reference(damaged, is_array);
      accepted += want;
      // The fast pass must agree on its own too: accepting a fault would let it through, and
      // refusing valid input would quietly send every document down the slow walk.
      if (internal::PassesFastCheck(damaged, is_array) != want) {
        ADD_FAILURE() << "round " << round << ": the fast pass disagrees, want " << want;
        break;
      }
      const base::Error err = is_array ? Array(damaged).Validate() : Document(damaged).Validate();
      if ((err == nullptr) != want) {
        ADD_FAILURE() << "round " << round << ": validation disagrees, want " << want << " got "
                      << ErrorText(err);
        break;
      }
    }
    // Some damage leaves a valid value (a changed text byte), most does not.
    EXPECT_GT(accepted, 100);
    EXPECT_LT(accepted, 19000);
  }
}

// Batches of valid and damaged documents, of every size around the four checked in lockstep:
// ValidateAll gives the first failing document's error, and its fast pass agrees with the fast
// pass of each document.
TEST(DocumentValidateAll, FirstFailureOfTheBatch) {
  Bytes many;
  const int32_t start = AppendDocumentStart(many);
  for (int i = 0; i < 40; ++i) {
    const std::string key = "f" + std::to_string(i);
    switch (i % 4) {
      case 0:
        AppendInt32Element(many, key, i);
        break;
      case 1:
        AppendStringElement(many, key, std::string(static_cast<size_t>(i), 'x'));
        break;
      case 2:
        AppendDoubleElement(many, key, 0.5 * i);
        break;
      default:
        AppendInt32Element(many, "a_longer_key_" + key, i);
        break;
    }
  }
  ASSERT_EQ(AppendDocumentEnd(many, start), nullptr);
  Bytes empty;
  BuildDocument(empty, {});
  const std::vector<Bytes> originals = {kFixture, many, empty};

  uint64_t state = 777;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  };
  for (int round = 0; round < 3000; ++round) {
    const size_t n = next() % 10;
    std::vector<Bytes> storage;
    for (size_t i = 0; i < n; ++i) {
      Bytes b = originals[next() % originals.size()];
      if (next() % 4 == 0) {
        b[next() % b.size()] = static_cast<uint8_t>(next() % 2 == 0 ? next() % 20 : next());
      }
      storage.push_back(std::move(b));
    }
    std::vector<Document> docs(storage.begin(), storage.end());
    base::Error first;
    bool all_fast = true;
    for (const Document& d : docs) {
      all_fast = all_fast && internal::PassesFastCheck(d.bytes(), false);
      if (!first) first = d.Validate();
    }
    ASSERT_EQ(internal::PassFastCheckAll(docs), all_fast) << "round " << round;
    ASSERT_EQ(ErrorText(Document::ValidateAll(docs)), ErrorText(first)) << "round " << round;
  }
}

// Batches of documents that share their first document's keys and types, as the documents of one
// collection do, with values of other lengths, damage anywhere (in a key, a type byte, a length),
// or other elements at the end: ValidateAll checks such groups against the first document's
// elements, and must still give the first failing document's error.
TEST(DocumentValidateAll, DocumentsOfOneShape) {
  // One of every type, under keys of 1 to 14 bytes, then a key too long for the pattern.
  auto build = [](uint64_t variant) {
    Bytes out;
    const auto text = [&](size_t base) { return std::string(base + variant % 23, 'v'); };
    const ObjectIDBytes oid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const int32_t start = AppendDocumentStart(out);
    AppendObjectIDElement(out, "_id", oid);
    AppendStringElement(out, "s", text(3));
    AppendInt32Element(out, "i32", 7);
    AppendInt64Element(out, "an_int64", 8);
    AppendDoubleElement(out, "d", 0.5);
    AppendDateTimeElement(out, "when", 99);
    AppendBooleanElement(out, "flag", variant % 2 == 0);
    AppendNullElement(out, "nothing");
    AppendUndefinedElement(out, "undefined");
    AppendMinKeyElement(out, "min");
    AppendMaxKeyElement(out, "max");
    AppendTimestampElement(out, "ts", 1, 2);
    AppendDecimal128Element(out, "dec", 3, 4);
    const int32_t sub = AppendDocumentElementStart(out, "sub");
    AppendStringElement(out, "x", text(1));
    EXPECT_EQ(AppendDocumentEnd(out, sub), nullptr);
    const int32_t arr = AppendArrayElementStart(out, "list");
    for (uint64_t k = 0; k < variant % 4; ++k) AppendInt32Element(out, std::to_string(k), 1);
    EXPECT_EQ(AppendArrayEnd(out, arr), nullptr);
    const std::vector<uint8_t> blob(variant % 9, 0xAB);
    AppendBinaryElement(out, "fourteen_bytes", 0, blob);
    AppendJavaScriptElement(out, "js", text(2));
    AppendSymbolElement(out, "sym", text(0));
    AppendDBPointerElement(out, "ptr", text(4), oid);
    AppendStringElement(out, "s2", text(5));
    AppendInt32Element(out, "a_key_of_15_bytes", 1);
    AppendStringElement(out, "tail", text(6));
    if (variant % 5 == 0) AppendInt32Element(out, "extra", 3);
    EXPECT_EQ(AppendDocumentEnd(out, start), nullptr);
    return out;
  };
  uint64_t state = 4242;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  };
  int failing_batches = 0;
  for (int round = 0; round < 3000; ++round) {
    const size_t n = 1 + next() % 13;
    std::vector<Bytes> storage;
    for (size_t i = 0; i < n; ++i) {
      Bytes b = build(i == 0 && round % 2 == 0 ? 0 : next());
      if (next() % 3 == 0) {
        // Mostly the bytes the check reads: type bytes, key bytes and lengths lie low.
        const size_t at = next() % b.size();
        b[at] = static_cast<uint8_t>(next() % 2 == 0 ? next() % 20 : next());
      }
      storage.push_back(std::move(b));
    }
    std::vector<Document> docs(storage.begin(), storage.end());
    base::Error first;
    bool all_fast = true;
    for (const Document& d : docs) {
      all_fast = all_fast && internal::PassesFastCheck(d.bytes(), false);
      if (!first) first = d.Validate();
    }
    failing_batches += first != nullptr;
    ASSERT_EQ(internal::PassFastCheckAll(docs), all_fast) << "round " << round;
    ASSERT_EQ(ErrorText(Document::ValidateAll(docs)), ErrorText(first)) << "round " << round;
  }
  // Both outcomes are well represented.
  EXPECT_GT(failing_batches, 300);
  EXPECT_LT(failing_batches, 2700);
}

// Documents checked one after another on one thread, of shapes that share some elements and
// differ in others (order, types, absent fields, keys seen once), some damaged: the fast pass
// learns runs of elements from them, follows and leaves those runs, and forgets them all when they
// fill its room, and must agree with an element walk on every document all the same.
TEST(DocumentValidate, DocumentsOfManyShapesInTurn) {
  uint64_t state = 9001;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  };
  // Shape s: fields 0 .. 39 from `rotate` on, every `skip`-th absent, types moved by `shift`;
  // shape 7 has keys no other document has, so the learned runs fill up and are forgotten.
  auto build = [&](int s, uint64_t serial) {
    const int rotate = (s * 7) % 40;
    const int skip = s % 3 == 0 ? 0 : 3 + s % 4;
    const int shift = s % 2;
    Bytes out;
    const int32_t start = AppendDocumentStart(out);
    for (int k = 0; k < 40; ++k) {
      const int i = (k + rotate) % 40;
      if (skip != 0 && i % skip == skip - 1) continue;
      const std::string key =
          (s == 7 ? "u" + std::to_string(serial) + "_" : std::string("f")) + std::to_string(i);
      switch ((i + shift) % 4) {
        case 0:
          AppendStringElement(out, key, std::string(1 + next() % 9, 'v'));
          break;
        case 1:
          AppendInt32Element(out, key, i);
          break;
        case 2:
          AppendDoubleElement(out, key, 0.25 * i);
          break;
        default: {
          const int32_t sub = AppendDocumentElementStart(out, key);
          AppendBooleanElement(out, "b", true);
          EXPECT_EQ(AppendDocumentEnd(out, sub), nullptr);
          break;
        }
      }
    }
    EXPECT_EQ(AppendDocumentEnd(out, start), nullptr);
    return out;
  };
  auto reference = [](const Bytes& bytes) {
    auto [length, rest, ok] = ReadLength(bytes);
    if (!ok || length < 5 || static_cast<std::size_t>(length) > bytes.size()) return false;
    const auto declared = std::span<const uint8_t>(bytes).first(static_cast<std::size_t>(length));
    if (declared.back() != 0x00) return false;
    auto elements = Document(declared).Elements();
    if (!elements) return false;
    std::size_t total = 0;
    for (const Element& e : *elements) total += e.size();
    return total + 5 == declared.size();
  };
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    Bytes doc = build(static_cast<int>(next() % 8), static_cast<uint64_t>(round));
    if (next() % 3 == 0) {
      const std::size_t at = next() % doc.size();
      doc[at] = next() % 2 == 0 ? static_cast<uint8_t>(next() % 20) : static_cast<uint8_t>(next());
    }
    const bool want = reference(doc);
    accepted += want;
    ASSERT_EQ(internal::PassesFastCheck(doc, false), want) << "round " << round;
    ASSERT_EQ(Document(doc).Validate() == nullptr, want) << "round " << round;
  }
  EXPECT_GT(accepted, 13000);
  EXPECT_LT(accepted, 19900);
}

// The value bytes of a binary: the length, the subtype, then that many bytes. For a length of 4
// or more those are an inner length and data that look like elements (a double under "k"), which
// a reader that believed a short inner length would read next.
Bytes BinaryValue(uint8_t subtype, int32_t length, int32_t inner) {
  Bytes out;
  AppendInt32(out, length);
  out.push_back(subtype);
  if (length >= 4) AppendInt32(out, inner);
  for (int32_t i = length >= 4 ? 4 : 0; i < length; ++i) out.push_back(i % 2 == 0 ? 0x01 : 'k');
  return out;
}

// {a: 1, <key>: the binary, z: "after"}.
Bytes WithBinary(std::string_view key, std::span<const uint8_t> value) {
  Bytes out;
  const int32_t start = AppendDocumentStart(out);
  AppendInt32Element(out, "a", 1);
  AppendHeader(out, TypeBinary, key);
  out.insert(out.end(), value.begin(), value.end());
  AppendStringElement(out, "z", "after");
  EXPECT_EQ(AppendDocumentEnd(out, start), nullptr);
  return out;
}

// A binary of the old subtype 0x02 repeats its data length inside; any inner length but the
// outer one less 4 makes the value corrupt, for the reader, every validator and every fast pass
// alike (the fast ones step over binaries by their outer length and must still refuse it), and the
// listings that promise values passing Validate; a lookup still finds it by its outer length. Under
// keys the runs take, that the shaped steps take, and that neither takes, after a document of the
// same shape whose binary is of subtype 0 (so its steps are learned), and in batches.
TEST(DocumentValidate, OldBinaryInnerLengthIsTheLengthLessFour) {
  struct Case {
    const char* name;
    int32_t length;
    int32_t inner;
    std::string error;
  };
  const Case cases[] = {
      {"inner is length less 4", 7, 3, "<nil>"},
      {"no data", 4, 0, "<nil>"},
      {"inner 0", 6, 0, "binary subtype 0x02 inner length 0 does not match length 6 less 4"},
      {"inner is length less 5", 7, 2,
       "binary subtype 0x02 inner length 2 does not match length 7 less 4"},
      {"inner is length less 3", 7, 4,
       "binary subtype 0x02 inner length 4 does not match length 7 less 4"},
      {"inner past the value", 7, 100,
       "binary subtype 0x02 inner length 100 does not match length 7 less 4"},
      {"inner negative", 7, -1,
       "binary subtype 0x02 inner length -1 does not match length 7 less 4"},
      {"length below 4", 3, 0, "binary subtype 0x02 length 3 is too short to hold an inner length"},
      {"length 0", 0, 0, "binary subtype 0x02 length 0 is too short to hold an inner length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool valid = c.error == "<nil>";
    const Bytes value = BinaryValue(kBinarySubtypeBinaryOld, c.length, c.inner);
    auto [bin, rest, ok] = ReadBinary(value);
    EXPECT_EQ(ok, valid);
    if (ok) {
      EXPECT_EQ(bin.data.size(), static_cast<std::size_t>(c.length - 4));
      EXPECT_TRUE(rest.empty());
    }
    const Value as_value{TypeBinary, value};
    EXPECT_EQ(ErrorText(as_value.Validate()), c.error);
    EXPECT_EQ(as_value.BinaryOK().has_value(), valid);

    Bytes plain_value = value;
    plain_value[4] = 0x00;  // the same bytes as a generic binary: always sound
    for (const std::string key : {"b", "twelve_bytes", "a_key_of_twenty_bytes"}) {
      SCOPED_TRACE(key);
      const Bytes doc = WithBinary(key, value);
      const Bytes plain = WithBinary(key, plain_value);
      ASSERT_EQ(Document(plain).Validate(), nullptr);
      EXPECT_EQ(internal::PassesFastCheck(doc, false), valid);
      EXPECT_EQ(ErrorText(Document(doc).Validate()), c.error);
      // The text leaves an unreadable value out, as it does any other.
      EXPECT_EQ(Document(doc).String().find("$binary") == std::string::npos, !valid);
      auto element = Document(doc).LookupErr(key);
      ASSERT_TRUE(element.has_value());  // a walk sizes the value by its outer length
      EXPECT_EQ(ErrorText(element->Validate()), c.error);
      // The listings promise elements and values that pass Validate.
      auto elements = Document(doc).Elements();
      EXPECT_EQ(ErrorText(elements ? base::Error() : elements.error()), c.error);
      std::vector<Element> listed(1);
      EXPECT_EQ(ErrorText(Document(doc).Elements(listed)), c.error);
      auto values = Document(doc).Values();
      EXPECT_EQ(ErrorText(values ? base::Error() : values.error()), c.error);

      const std::vector<Document> batches[] = {
          {Document(plain), Document(plain), Document(doc), Document(plain), Document(plain)},
          {Document(doc), Document(doc), Document(doc), Document(doc), Document(doc)},
          {Document(plain), Document(plain), Document(plain), Document(plain), Document(doc)},
      };
      for (const std::vector<Document>& batch : batches) {
        EXPECT_EQ(internal::PassFastCheckAll(batch), valid);
        EXPECT_EQ(ErrorText(Document::ValidateAll(batch)), c.error);
      }
    }
    Bytes arr;
    const int32_t start = AppendArrayStart(arr);
    AppendInt32Element(arr, "0", 1);
    AppendHeader(arr, TypeBinary, "1");
    arr.insert(arr.end(), value.begin(), value.end());
    ASSERT_EQ(AppendArrayEnd(arr, start), nullptr);
    EXPECT_EQ(internal::PassesFastCheck(arr, true), valid);
    EXPECT_EQ(ErrorText(Array(arr).Validate()), c.error);
    auto count = Array(arr).Count();
    EXPECT_EQ(ErrorText(count ? base::Error() : count.error()), c.error);
  }
}

TEST(ArrayValidate, KeysMustCountFromZero) {
  struct Case {
    const char* name;
    Bytes arr;
    std::string error;
  };
  const Case cases[] = {
      {"keys 0 1 2", {0x0E, 0, 0, 0, 0x0A, '0', 0, 0x0A, '1', 0, 0x0A, '2', 0, 0}, "<nil>"},
      {"first key 1",
       {0x08, 0, 0, 0, 0x0A, '1', 0, 0},
       "array key \"1\" is out of order or invalid"},
      {"leading zero",
       {0x0C, 0, 0, 0, 0x0A, '0', 0, 0x0A, '0', '1', 0, 0},
       "array key \"01\" is out of order or invalid"},
      {"key needing escapes",
       {0x09, 0, 0, 0, 0x0A, '"', 0x01, 0, 0},
       "array key \"\\\"\\x01\" is out of order or invalid"},
      {"length 0", {0, 0, 0, 0, 0}, "document or array length is invalid"},
      {"length past input",
       {6, 0, 0, 0, 0},
       "array length exceeds available bytes. length=6 remainingBytes=5"},
      {"empty array", {5, 0, 0, 0, 0}, "<nil>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorText(Array(c.arr).Validate()), c.error);
  }
}

TEST(DocumentLookup, FollowsKeyPaths) {
  const Document doc(kFixture);

  auto a = doc.LookupErr("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->type, TypeString);                  // the first "a" wins
  EXPECT_EQ(a->data.data(), kFixture.data() + 7);  // a view into the document

  auto twenty = doc.LookupErr("arr", "1");
  ASSERT_TRUE(twenty.has_value());
  EXPECT_EQ(twenty->Int32(), 20);

  const std::vector<std::string_view> path = {"d", "e"};
  EXPECT_TRUE(doc.Lookup(std::span<const std::string_view>(path)).Boolean());
  EXPECT_TRUE(doc.Lookup(std::string("d"), "e").Boolean());
}

TEST(DocumentLookup, Errors) {
  const Document doc(kFixture);
  EXPECT_EQ(doc.LookupErr().error(), ErrEmptyKey);
  EXPECT_EQ(doc.LookupErr("missing").error(), ErrElementNotFound);
  EXPECT_EQ(doc.LookupErr("d", "missing").error(), ErrElementNotFound);
  EXPECT_EQ(doc.LookupErr("arr", "2").error(), ErrElementNotFound);
  EXPECT_EQ(doc.LookupErr("").error(), ErrElementNotFound);
  EXPECT_EQ(doc.Lookup("missing").type, Type{0});
  EXPECT_TRUE(doc.Lookup("missing").data.empty());

  base::Error depth = doc.LookupErr("a", "b").error();
  const auto* traversal = base::As<InvalidDepthTraversalError>(depth);
  ASSERT_NE(traversal, nullptr);
  EXPECT_EQ(traversal->Key(), "a");
  EXPECT_EQ(traversal->Type(), TypeString);
  EXPECT_EQ(depth.Message(),
            "attempt to traverse into a, but it's type is string, not embedded document nor array");

  // A nested document whose declared length (3) cannot be opened.
  const Bytes unopenable = {11, 0, 0, 0, 0x03, 'd', 0, 3, 0, 0, 0};
  const base::Error unopenable_err = Document(unopenable).LookupErr("d", "x").error();
  const auto* short_err = base::As<InsufficientBytesError>(unopenable_err);
  ASSERT_NE(short_err, nullptr);
  EXPECT_THAT(short_err->Source(), ElementsAre(3, 0, 0));
  EXPECT_THAT(short_err->Remaining(), ElementsAre(3, 0, 0));

  const Bytes truncated = {12, 0, 0, 0, 0x10, 'z', 0, 1, 0};
  EXPECT_NE(base::As<InsufficientBytesError>(Document(truncated).LookupErr("a").error()), nullptr);
}

TEST(DocumentLookup, DeepPathsDoNotRecurse) {
  // 20000 nested documents {"a": {"a": ... {"a": 7}}}: the walk is a loop per level.
  constexpr int kDepth = 20000;
  Bytes dst;
  std::vector<int32_t> starts;
  starts.push_back(AppendDocumentStart(dst));
  for (int i = 1; i < kDepth; ++i) starts.push_back(AppendDocumentElementStart(dst, "a"));
  AppendInt32Element(dst, "a", 7);
  while (!starts.empty()) {
    ASSERT_EQ(AppendDocumentEnd(dst, starts.back()), nullptr);
    starts.pop_back();
  }
  const std::vector<std::string_view> path(kDepth, "a");
  auto found = Document(dst).LookupErr(std::span<const std::string_view>(path));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Int32(), 7);
}

// The lookups walk valid documents on a fast path and hand anything odd to the general walk;
// the two must find the same values and name the same faults. The reference here is the general
// walk written out over the Walker, one level per key.
base::Result<Value> ReferenceLookup(std::span<const uint8_t> bytes,
                                    std::span<const std::string_view> keys) {
  for (std::size_t depth = 0;; ++depth) {
    internal::Walker walker(bytes);
    if (base::Error err = walker.Start()) return base::Unexpected(err);
    std::optional<Element> match;
    while (walker.More() && !match) {
      auto element = walker.Next();
      if (!element) return base::Unexpected(element.error());
      const auto key = element->KeyBytes();
      if (std::string_view(reinterpret_cast<const char*>(key.data()), key.size()) == keys[depth]) {
        match = *element;
      }
    }
    if (!match) return base::Unexpected(ErrElementNotFound);
    if (depth + 1 == keys.size()) return match->ValueErr();
    const auto type = static_cast<Type>(match->bytes()[0]);
    if (type != TypeEmbeddedDocument && type != TypeArray) {
      return base::Unexpected(
          base::MakeError<InvalidDepthTraversalError>(std::string(keys[depth]), type));
    }
    const std::span<const uint8_t> after = match->bytes().subspan(keys[depth].size() + 2);
    auto [nested, rest, ok] = ReadDocument(after);
    if (!ok) return base::Unexpected(NewInsufficientBytesError(after, after));
    bytes = nested.bytes();
  }
}

std::string Outcome(const base::Result<Value>& r) {
  if (!r) return "error: " + ErrorText(r.error());
  return "type " + std::to_string(static_cast<int>(r->type)) + " at " +
         std::to_string(reinterpret_cast<std::uintptr_t>(r->data.data())) + " size " +
         std::to_string(r->data.size());
}

TEST(DocumentLookup, FastPathAgreesWithTheGeneralWalkOnDamagedInput) {
  const std::vector<std::vector<std::string_view>> paths = {
      {"a"}, {"arr"}, {"arr", "1"}, {"d", "e"}, {"d"}, {"zz"}, {"a", "b"}};
  const std::vector<std::string_view> each = {"d", "a", "zz", "arr"};
  for (std::size_t at = 0; at < kFixture.size(); ++at) {
    for (const uint8_t v : {uint8_t{0}, uint8_t{1}, uint8_t{3}, uint8_t{0x7f}, uint8_t{0xff},
                            static_cast<uint8_t>(kFixture[at] + 1)}) {
      SCOPED_TRACE(::testing::Message() << "byte " << at << " = " << int{v});
      Bytes damaged = kFixture;
      damaged[at] = v;
      const Document doc(damaged);
      for (const auto& path : paths) {
        const std::span<const std::string_view> keys(path);
        ASSERT_EQ(Outcome(doc.LookupErr(keys)), Outcome(ReferenceLookup(damaged, keys))) << path[0];
      }
      // What one walk finds is what each key's own lookup finds, up to a fault.
      std::vector<Value> values(each.size());
      const base::Error err = doc.LookupEach(each, values);
      for (std::size_t i = 0; i < each.size(); ++i) {
        const auto alone = doc.LookupErr(each[i]);
        if (values[i].type == Type{}) {
          if (err == nullptr) {
            EXPECT_EQ(alone.error(), ErrElementNotFound) << each[i];
          }
          continue;
        }
        ASSERT_TRUE(alone.has_value()) << each[i];
        EXPECT_EQ(values[i].data.data(), alone->data.data()) << each[i];
        EXPECT_EQ(values[i].data.size(), alone->data.size()) << each[i];
      }
    }
  }
}

TEST(DocumentLookupEach, OneWalkForSeveralKeys) {
  const Document doc(kFixture);
  const std::vector<std::string_view> keys = {"d", "a", "missing", "arr"};
  std::vector<Value> values(keys.size(), Value{TypeNull, {}});  // stale values are cleared
  ASSERT_EQ(doc.LookupEach(keys, values), nullptr);
  EXPECT_TRUE(values[0].Document().Lookup("e").Boolean());
  EXPECT_EQ(values[1].StringValue(), "x");  // the first "a" wins
  EXPECT_EQ(values[2].type, Type{0});
  EXPECT_EQ(values[3].Array().Index(1).Int32(), 20);
  EXPECT_EQ(doc.LookupEach({}, {}), nullptr);

  // A fault after every key is found does not matter; one before a missing key does.
  // Drops a: 1 and the terminator, leaving the declared length long.
  const Bytes cut(kFixture.begin(), kFixture.end() - 8);
  const std::vector<std::string_view> first_two = {"arr", "a"};
  std::vector<Value> two(2);
  EXPECT_EQ(Document(cut).LookupEach(first_two, two), nullptr);
  EXPECT_EQ(two[1].StringValue(), "x");
  EXPECT_NE(base::As<InsufficientBytesError>(Document(cut).LookupEach(keys, values)), nullptr);
  EXPECT_EQ(values[1].StringValue(), "x");  // found before the fault
}

TEST(DocumentIndex, PositionsAndBounds) {
  const Document doc(kFixture);
  auto second = doc.IndexErr(1);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->Key(), "arr");
  EXPECT_EQ(doc.Index(3).Value().Int32(), 1);
  EXPECT_EQ(doc.IndexErr(4).error(), ErrOutOfBounds);

  const Bytes empty = {5, 0, 0, 0, 0};
  EXPECT_EQ(Document(empty).IndexErr(0).error(), ErrOutOfBounds);

  const Array arr = doc.Lookup("arr").Array();
  EXPECT_EQ(arr.IndexErr(0)->Int32(), 10);
  EXPECT_EQ(arr.Index(1).Int32(), 20);
  EXPECT_EQ(arr.IndexErr(2).error(), ErrOutOfBounds);
}

TEST(DocumentIndexFatal, PastTheEndEndsTheProcess) {
  const Bytes empty = {5, 0, 0, 0, 0};
  EXPECT_THAT(base::PanicMessageForTest([&] { (void)Document(empty).Index(0); }),
              testing::Optional(testing::HasSubstr("out of bounds")));
  EXPECT_THAT(base::PanicMessageForTest([&] { (void)Array(empty).Index(0); }),
              testing::Optional(testing::HasSubstr("out of bounds")));
}

TEST(DocumentElements, ListsElementsAndValuesInOrder) {
  const Document doc(kFixture);
  auto elements = doc.Elements();
  ASSERT_TRUE(elements.has_value());
  std::vector<std::string> keys;
  for (const Element& e : *elements) keys.push_back(e.Key());
  EXPECT_THAT(keys, ElementsAre("a", "arr", "d", "a"));

  auto values = doc.Values();
  ASSERT_TRUE(values.has_value());
  std::vector<Type> types;
  for (const Value& v : *values) types.push_back(v.type);
  EXPECT_THAT(types, ElementsAre(TypeString, TypeArray, TypeEmbeddedDocument, TypeInt32));

  auto array_values = doc.Lookup("arr").Array().Values();
  ASSERT_TRUE(array_values.has_value());
  EXPECT_EQ(array_values->size(), 2u);

  const Bytes truncated = {19, 0, 0, 0, 0x0A, 'n', 0, 0x10, 'a', 0, 1, 0};
  EXPECT_NE(base::As<InsufficientBytesError>(Document(truncated).Elements().error()), nullptr);
  EXPECT_NE(base::As<InsufficientBytesError>(Document(truncated).Values().error()), nullptr);
}

// A document inside a larger buffer: every walk stops at the declared end, so an element that
// runs past it is unreadable there although the buffer holds enough bytes for it.
TEST(DocumentWalk, ElementsEndAtTheDeclaredLength) {
  struct Case {
    const char* name;
    Bytes buffer;
    std::size_t readable;  // elements before the one that runs past the declared end
  };
  const Case cases[] = {
      // Declares 12 of 18 bytes; the string "a" (length 6) ends at byte 17.
      {"only element runs past",
       {12, 0, 0, 0, 0x02, 'a', 0, 6, 0, 0, 0, 0, 'y', 'z', 'w', 'v', 0, 0},
       0},
      // Declares 15 of 21 bytes: null "n" fits, the string "a" ends at byte 20.
      {"second element runs past",
       {15, 0, 0, 0, 0x0A, 'n', 0, 0x02, 'a', 0, 6, 0, 0, 0, 0, 'y', 'z', 'w', 'v', 0, 0},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Document doc(c.buffer);
    const std::size_t failed_at = c.readable == 0 ? 4 : 7;
    auto expect_unreadable = [&](const base::Error& err) {
      const auto* short_err = base::As<InsufficientBytesError>(err);
      ASSERT_NE(short_err, nullptr) << ErrorText(err);
      EXPECT_THAT(short_err->Source(), ElementsAreArray(c.buffer));
      const std::span<const uint8_t> remaining = short_err->Remaining();
      EXPECT_EQ(remaining.size(), c.buffer.size() - failed_at);
      EXPECT_EQ(remaining[0], 0x02);
    };
    // A found element would otherwise leave no error to look at.
    auto error_of = [](const auto& result) {
      return result.has_value() ? base::New("unexpectedly read") : result.error();
    };
    expect_unreadable(error_of(doc.LookupErr("a")));
    expect_unreadable(error_of(doc.IndexErr(c.readable)));
    expect_unreadable(error_of(doc.Elements()));
    expect_unreadable(error_of(doc.Values()));
    std::vector<Value> appended;
    expect_unreadable(doc.AppendValues(appended));
    EXPECT_EQ(appended.size(), c.readable);
    std::vector<Element> listed(3);  // stale content is dropped
    expect_unreadable(doc.Elements(listed));
    EXPECT_EQ(listed.size(), c.readable);
    EXPECT_EQ(doc.Lookup("a").type, Type{0});
    if (c.readable == 1) {
      EXPECT_EQ(doc.LookupErr("n")->type, TypeNull);
      EXPECT_EQ(doc.IndexErr(0)->Key(), "n");
    }
    expect_unreadable(error_of(Array(c.buffer).IndexErr(c.readable)));
    expect_unreadable(error_of(Array(c.buffer).Values()));
    expect_unreadable(error_of(Array(c.buffer).Count()));
    std::vector<std::span<const uint8_t>> views;
    expect_unreadable(Array(c.buffer).AppendValueBytes(views));
    EXPECT_EQ(views.size(), c.readable);
  }

  // A whole document followed by other bytes is walked as before.
  Bytes followed = kFixture;
  followed.insert(followed.end(), {0x10, 'z', 0, 1, 0, 0, 0, 0});
  const Document doc(followed);
  EXPECT_EQ(doc.LookupErr("z").error(), ErrElementNotFound);
  EXPECT_EQ(doc.IndexErr(4).error(), ErrOutOfBounds);
  EXPECT_EQ(doc.Elements()->size(), 4u);
  EXPECT_EQ(doc.Values()->size(), 4u);

  // The listing-free walks of an array agree with Values, value for value.
  const Array arr(doc.Lookup("arr").Array());
  auto values = arr.Values();
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(arr.Count().value_or(0), values->size());
  std::vector<std::span<const uint8_t>> views;
  ASSERT_EQ(arr.AppendValueBytes(views), nullptr);
  ASSERT_EQ(views.size(), values->size());
  for (std::size_t i = 0; i < views.size(); ++i) {
    EXPECT_EQ(views[i].data(), (*values)[i].data.data());
    EXPECT_EQ(views[i].size(), (*values)[i].data.size());
  }
}

// Elements gathers the first elements on the stack before it allocates; counts on both sides of
// that store must list every element in order, each a view into the document. The listing into a
// caller's list overwrites the slots it has and appends past them, so the counts also take the
// list from empty, grow it, shrink it, fill it exactly and go one past.
TEST(DocumentElements, ManyElementsInOrder) {
  std::vector<Element> reused;  // the listing into a caller's list, kept from count to count
  for (const int count : {0, 1, 63, 64, 65, 300, 2, 2, 3}) {
    SCOPED_TRACE(count);
    Bytes bytes;
    const int32_t start = AppendDocumentStart(bytes);
    for (int i = 0; i < count; ++i) AppendInt32Element(bytes, "k" + std::to_string(i), i);
    ASSERT_EQ(AppendDocumentEnd(bytes, start), nullptr);
    auto elements = Document(bytes).Elements();
    ASSERT_TRUE(elements.has_value());
    ASSERT_EQ(elements->size(), static_cast<std::size_t>(count));
    const uint8_t* at = bytes.data() + 4;
    for (int i = 0; i < count; ++i) {
      const Element& e = (*elements)[static_cast<std::size_t>(i)];
      EXPECT_EQ(e.data(), at);
      EXPECT_EQ(e.Key(), "k" + std::to_string(i));
      EXPECT_EQ(e.Value().Int32(), i);
      at += e.size();
    }
    EXPECT_EQ(at, bytes.data() + bytes.size() - 1);

    const std::size_t capacity = reused.capacity();
    ASSERT_EQ(Document(bytes).Elements(reused), nullptr);
    ASSERT_EQ(reused.size(), elements->size());
    for (std::size_t i = 0; i < reused.size(); ++i) {
      EXPECT_EQ(reused[i].data(), (*elements)[i].data());
      EXPECT_EQ(reused[i].size(), (*elements)[i].size());
    }
    EXPECT_GE(reused.capacity(), capacity);  // never given back
  }
}

// Both listings on every one-byte change of a document: the same elements or the same error.
TEST(DocumentElements, BothListingsAgreeOnDamagedInput) {
  std::vector<Element> listed;
  for (std::size_t at = 0; at < kFixture.size(); ++at) {
    for (const uint8_t v : {uint8_t{0}, uint8_t{1}, uint8_t{0x7f}, uint8_t{0xff},
                            static_cast<uint8_t>(kFixture[at] + 1)}) {
      SCOPED_TRACE(::testing::Message() << "byte " << at << " = " << int{v});
      Bytes damaged = kFixture;
      damaged[at] = v;
      auto whole = Document(damaged).Elements();
      const base::Error err = Document(damaged).Elements(listed);
      ASSERT_EQ(ErrorText(err), whole ? "<nil>" : ErrorText(whole.error()));
      if (!whole) continue;
      ASSERT_EQ(listed.size(), whole->size());
      for (std::size_t i = 0; i < listed.size(); ++i) {
        EXPECT_EQ(listed[i].data(), (*whole)[i].data());
        EXPECT_EQ(listed[i].size(), (*whole)[i].size());
      }
    }
  }
}

TEST(Element, KeysAndValues) {
  const Bytes good = {0x10, 'k', 'e', 'y', 0x00, 0x2A, 0x00, 0x00, 0x00};
  const Element e(good);
  EXPECT_EQ(e.Key(), "key");
  EXPECT_EQ(e.KeyBytes().data(), good.data() + 1);
  EXPECT_EQ(e.Value().Int32(), 42);
  EXPECT_EQ(e.Validate(), nullptr);

  struct Case {
    const char* name;
    Bytes element;
    std::string error;
  };
  const Case malformed[] = {
      {"empty", {}, "element is missing type"},
      {"type byte alone", {0x02}, "element is missing key"},
      {"key without terminator", {0x02, 'a', 'b'}, "element is missing key"},
  };
  for (const Case& c : malformed) {
    SCOPED_TRACE(c.name);
    const Element m(c.element);
    EXPECT_EQ(ErrorText(m.KeyBytesErr().error()), c.error);
    EXPECT_EQ(ErrorText(m.KeyErr().error()), c.error);
    EXPECT_EQ(ErrorText(m.ValueErr().error()), c.error);
    EXPECT_EQ(ErrorText(m.Validate()), c.error);
    EXPECT_NE(base::As<MalformedElementError>(m.Validate()), nullptr);
    EXPECT_EQ(m.Key(), "");
    EXPECT_EQ(m.Value().type, Type{0});
  }

  const Bytes short_value = {0x10, 'a', 0x00, 0x01, 0x00};
  const base::Error value_err = Element(short_value).ValueErr().error();
  const auto* err = base::As<InsufficientBytesError>(value_err);
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(err->Source(), ElementsAreArray(short_value));
  EXPECT_THAT(err->Remaining(), ElementsAre(0x01, 0x00));
  EXPECT_NE(base::As<InsufficientBytesError>(Element(short_value).Validate()), nullptr);
}

TEST(Element, CompareKey) {
  const Bytes ab = {0x0A, 'a', 'b', 0x00};
  const Element e(ab);
  EXPECT_TRUE(e.CompareKey(std::string_view("ab\0cd", 5)));
  EXPECT_TRUE(e.CompareKey("ab"));
  EXPECT_FALSE(e.CompareKey("a"));
  EXPECT_FALSE(e.CompareKey("abc"));
  const Bytes empty_key = {0x0A, 0x00};
  EXPECT_TRUE(Element(empty_key).CompareKey(""));
  const Bytes one = {0x0A};
  EXPECT_FALSE(Element(one).CompareKey(""));
  const Bytes unterminated = {0x0A, 'a', 'b'};
  EXPECT_FALSE(Element(unterminated).CompareKey("ab"));
}

}  // namespace document_test
}  // namespace quarro::bsoncore
