#include "quarro-go/dockeys/top_level_walk.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/errors.h"
#include "quarro-driver/bsoncore/value_length.h"

namespace quarrogo::dockeys::internal {
namespace top_level_walk_test {

namespace bc = quarro::bsoncore;

// What looking up each name on its own gives: the first element with that key, split by
// FastElementExtent from the first element on; for a name not found, the error of the element at
// which the splitting failed (or of the declared length), if any.
struct Lookup {
  const uint8_t* at = nullptr;
  size_t size = 0;
  std::string error;
  size_t remaining = 0;  // the bytes from the element that cannot be read to the declared end
};

Lookup LookUpAlone(std::span<const uint8_t> doc, std::string_view name) {
  Lookup out;
  if (doc.size() < 5) {
    out.error = bc::NewInsufficientBytesError(doc, doc).Message();
    out.remaining = doc.size();
    return out;
  }
  int32_t length;
  std::memcpy(&length, doc.data(), 4);
  if (length < 5 || static_cast<size_t>(length) > doc.size()) {
    out.error = bc::NewDocumentLengthError(length, static_cast<int64_t>(doc.size())).Message();
    return out;
  }
  const uint8_t* p = doc.data() + 4;
  const uint8_t* const end = doc.data() + length;
  while (end - p > 1) {
    const bc::internal::ElementExtent extent = bc::internal::FastElementExtent(p, end);
    if (extent.size == 0) {
      out.error = bc::NewInsufficientBytesError(doc, std::span(p, end)).Message();
      out.remaining = static_cast<size_t>(end - p);
      return out;
    }
    if (extent.key_length == name.size() && std::memcmp(p + 1, name.data(), name.size()) == 0) {
      out.at = p;
      out.size = extent.size;
      return out;
    }
    p += extent.size;
  }
  return out;
}

// p's offset in doc, or -1 for none.
ptrdiff_t OffsetIn(std::span<const uint8_t> doc, const uint8_t* p) {
  return p == nullptr ? -1 : p - doc.data();
}

// One walk for names must answer for each name as its own lookup does.
void ExpectSameAsAlone(std::span<const uint8_t> doc, const std::vector<std::string>& names) {
  Names walk_names;
  for (const std::string& name : names) walk_names.Add(name);
  Finds finds;
  WalkTopLevel(doc, walk_names, finds);
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE("name \"" + names[i] + "\"");
    const Lookup alone = LookUpAlone(doc, names[i]);
    ASSERT_EQ(finds.at[i], alone.at)
        << "offsets " << OffsetIn(doc, finds.at[i]) << " and " << OffsetIn(doc, alone.at);
    if (alone.at != nullptr) {
      EXPECT_EQ(finds.size[i], alone.size);
      continue;
    }
    ASSERT_EQ(finds.err != nullptr, !alone.error.empty()) << alone.error;
    if (!finds.err) continue;
    EXPECT_EQ(finds.err.Message(), alone.error);
    if (const auto* bytes = base::As<bc::InsufficientBytesError>(finds.err)) {
      EXPECT_EQ(bytes->Remaining().size(), alone.remaining);
    }
  }
}

std::string Key(size_t length, char fill) { return std::string(length, fill); }

// Elements of every type, keys of every length from 0 to 17 (the walk's fast arms take keys of up
// to 14 bytes), runs of small elements, and a wanted key in the last bytes before the terminator.
std::vector<uint8_t> EveryType() {
  std::vector<uint8_t> doc;
  const int32_t start = bc::AppendDocumentStart(doc);
  bc::AppendInt32Element(doc, "_id", 7);
  const bc::ObjectIDBytes oid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  std::vector<uint8_t> inner;
  const int32_t inner_start = bc::AppendDocumentStart(inner);
  bc::AppendStringElement(inner, "a", "nested");
  (void)bc::AppendDocumentEnd(inner, inner_start);
  // A code-with-scope value: int32 total, counted string, scope document.
  std::vector<uint8_t> scope;
  const auto total = static_cast<int32_t>(4 + 4 + 2 + inner.size());
  scope.resize(4);
  std::memcpy(scope.data(), &total, 4);
  const int32_t code_length = 2;
  scope.resize(8);
  std::memcpy(scope.data() + 4, &code_length, 4);
  scope.insert(scope.end(), {'x', 0});
  scope.insert(scope.end(), inner.begin(), inner.end());
  for (size_t k = 0; k <= 17; ++k) {
    const std::string key = Key(k, static_cast<char>('b' + k % 20));
    switch (k % 9) {
      case 0:
        bc::AppendDoubleElement(doc, key, 1.5);
        bc::AppendStringElement(doc, key + "s", std::string(k, 'v'));
        bc::AppendDocumentElement(doc, key + "d", inner);
        break;
      case 1:
        bc::AppendArrayElement(doc, key, inner);
        bc::AppendBinaryElement(doc, key + "b", 4, std::vector<uint8_t>(16, 0xAB));
        bc::AppendUndefinedElement(doc, key + "u");
        break;
      case 2:
        bc::AppendObjectIDElement(doc, key, oid);
        bc::AppendBooleanElement(doc, key + "t", true);
        bc::AppendDateTimeElement(doc, key + "m", 1'700'000'000'000);
        break;
      case 3:
        bc::AppendNullElement(doc, key);
        bc::AppendRegexElement(doc, key + "r", "^x", "i");
        bc::AppendDBPointerElement(doc, key + "p", "db.c", oid);
        break;
      case 4:
        bc::AppendJavaScriptElement(doc, key, "f()");
        bc::AppendSymbolElement(doc, key + "y", "sym");
        bc::AppendValueElement(doc, key + "c", bc::Value{bc::TypeCodeWithScope, scope});
        break;
      case 5:
        bc::AppendTimestampElement(doc, key, 1, 2);
        bc::AppendInt64Element(doc, key + "l", int64_t{1} << 40);
        bc::AppendDecimal128Element(doc, key + "e", 1, 2);
        break;
      case 6:
        bc::AppendMinKeyElement(doc, key);
        bc::AppendMaxKeyElement(doc, key + "x");
        bc::AppendInt32Element(doc, key + "i", 3);
        break;
      case 7:
        bc::AppendStringElement(doc, key, "");
        bc::AppendBinaryElement(doc, key + "b", 0, {});
        bc::AppendDocumentElement(doc, key + "d", std::vector<uint8_t>{5, 0, 0, 0, 0});
        break;
      default:
        for (int i = 0; i < 12; ++i) bc::AppendBooleanElement(doc, key + "q", i % 2 == 0);
        break;
    }
  }
  for (int i = 0; i < 40; ++i) bc::AppendInt32Element(doc, std::to_string(i % 10), i);
  bc::AppendNullElement(doc, "last");
  (void)bc::AppendDocumentEnd(doc, start);
  return doc;
}

// The benchmark's shape in small: _id, then a run of fields of the common types whose keys are
// all as long, and a pad string at the end.
std::vector<uint8_t> ManyFields() {
  std::vector<uint8_t> doc;
  const int32_t start = bc::AppendDocumentStart(doc);
  bc::AppendObjectIDElement(doc, "_id", bc::ObjectIDBytes{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
  for (int i = 0; i < 30; ++i) {
    const std::string key = "field" + std::to_string(i % 10);
    switch (i % 4) {
      case 0:
        bc::AppendStringElement(doc, key, std::string(static_cast<size_t>(i), 's'));
        break;
      case 1:
        bc::AppendInt32Element(doc, key, i);
        break;
      case 2:
        bc::AppendInt64Element(doc, key, i);
        break;
      default:
        bc::AppendDoubleElement(doc, key, 0.5);
        break;
    }
  }
  bc::AppendStringElement(doc, "note", std::string(40, 'n'));
  (void)bc::AppendDocumentEnd(doc, start);
  return doc;
}

// A leading _id whose document value declares 2 bytes, fewer than its own length field: a walk
// steps over it by that length into the rest of the field, where no element can be read. Keys of
// _id's length and another _id follow, which a walk reaches once a changed byte gives the first
// element another size.
std::vector<uint8_t> ShortBlockID() {
  std::vector<uint8_t> doc = {0, 0, 0, 0, 0x03, '_', 'i', 'd', 0, 2, 0, 0, 0};
  std::vector<uint8_t> rest;
  const int32_t start = bc::AppendDocumentStart(rest);
  for (int i = 0; i < 6; ++i) bc::AppendInt32Element(rest, "ab" + std::to_string(i), i);
  bc::AppendStringElement(rest, "_id", "second");
  (void)bc::AppendDocumentEnd(rest, start);
  doc.insert(doc.end(), rest.begin() + 4, rest.end());
  const auto length = static_cast<int32_t>(doc.size());
  std::memcpy(doc.data(), &length, 4);
  return doc;
}

// A leading _id as a string, then keys as long as it and a second _id: the first is the one found,
// and names of its length are still compared after it.
std::vector<uint8_t> StringIDThenSameLengths() {
  std::vector<uint8_t> doc;
  const int32_t start = bc::AppendDocumentStart(doc);
  bc::AppendStringElement(doc, "_id", "first");
  for (int i = 0; i < 8; ++i) bc::AppendInt64Element(doc, "k" + std::to_string(10 + i), i);
  bc::AppendInt32Element(doc, "_id", 2);
  bc::AppendBooleanElement(doc, "abc", true);
  for (int i = 0; i < 8; ++i) bc::AppendDoubleElement(doc, std::to_string(100 + i), 0.25);
  (void)bc::AppendDocumentEnd(doc, start);
  return doc;
}

struct Fixture {
  std::string name;
  std::vector<uint8_t> doc;
};

std::vector<Fixture> Fixtures() {
  return {{"every type", EveryType()},
          {"many fields", ManyFields()},
          {"_id a block too short for its length", ShortBlockID()},
          {"_id a string, then keys as long", StringIDThenSameLengths()}};
}

// Names present (first, inside runs, in the last bytes), absent ones as long as keys that are
// there, the empty name, and names of 14 to 16 bytes around the fast arms' longest key.
const std::vector<std::vector<std::string>>& NameSets() {
  static const auto* sets = new std::vector<std::vector<std::string>>{
      {"a", "_id"},
      {"_id"},
      {"_id", "abc", "k17"},
      {"last", "_id"},
      {"field9", "note"},
      {"zzzzzz", "nope"},
      {"", Key(14, 'p') + "e", Key(15, 'q') + "i", Key(16, 'r'), "9"},
      {Key(13, 'o') + "u", Key(12, 'n') + "p", "d", "_id", "x.y"},
  };
  return *sets;
}

std::string NamesText(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += "\"" + n + "\" ";
  return out;
}

TEST(WalkTopLevel, AnswersAsEachLookupAlone) {
  for (const Fixture& f : Fixtures()) {
    SCOPED_TRACE(f.name);
    for (const auto& names : NameSets()) {
      SCOPED_TRACE(NamesText(names));
      ExpectSameAsAlone(f.doc, names);
    }
  }
}

// A document that ends early: cut at every length, with its declared length left as it was
// (which the bytes no longer hold) and set to the cut (the elements then run past its end). Each
// cut is a buffer of its own length, so that a read past it is caught by the address sanitizer.
TEST(WalkTopLevel, DocumentsCutAtEveryLength) {
  for (const Fixture& f : Fixtures()) {
    SCOPED_TRACE(f.name);
    for (size_t length = 0; length < f.doc.size(); ++length) {
      SCOPED_TRACE("cut at " + std::to_string(length));
      const std::vector<uint8_t> cut(f.doc.begin(), f.doc.begin() + static_cast<ptrdiff_t>(length));
      std::vector<uint8_t> declared = cut;
      if (length >= 4) {
        const auto n = static_cast<int32_t>(length);
        std::memcpy(declared.data(), &n, 4);
      }
      for (const auto& names : NameSets()) {
        SCOPED_TRACE(NamesText(names));
        ExpectSameAsAlone(cut, names);
        ExpectSameAsAlone(declared, names);
      }
    }
  }
}

// Every byte after the length replaced by values that make other types, terminators, lengths
// past the end, negative lengths and blocks too short for their own length field.
TEST(WalkTopLevel, EveryByteChanged) {
  const uint8_t kValues[] = {0x00, 0x01, 0x02, 0x03, 0x05, 0x0B, 0x13, 0x14, 0x7F, 0x80, 0xFF, 'a'};
  for (const Fixture& f : Fixtures()) {
    SCOPED_TRACE(f.name);
    for (size_t at = 4; at < f.doc.size(); ++at) {
      for (const uint8_t value : kValues) {
        if (f.doc[at] == value) continue;
        SCOPED_TRACE("byte " + std::to_string(at) + " set to " + std::to_string(value));
        std::vector<uint8_t> doc = f.doc;
        doc[at] = value;
        for (const auto& names : NameSets()) {
          SCOPED_TRACE(NamesText(names));
          ExpectSameAsAlone(doc, names);
        }
      }
    }
  }
}

}  // namespace top_level_walk_test
}  // namespace quarrogo::dockeys::internal
