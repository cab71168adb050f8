// Hashes, keys and sums against byte fixtures written by hand: the worked examples, the key
// layout, both hash functions and their batch forms, and the text, log and BSON forms.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "eventlog/event.h"
#include "eventlog/logger.h"
#include "eventlog/writer.h"
#include "quarro-driver/bsoncore/errors.h"
#include "verifier/hashcomp/hash.h"
#include "verifier/hashcomp/key.h"
#include "verifier/hashcomp/payload.h"
#include "verifier/hashcomp/sum.h"

namespace verifier::hashcomp {
namespace hashcomp_test {

namespace bsoncore = quarro::bsoncore;
using quarrogo::shardkeys::Pattern;

std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

Pattern PatternOf(std::string_view hex) {
  auto p = Pattern::FromRaw(Hex(hex));
  EXPECT_TRUE(p.has_value());
  return p.value_or(Pattern());
}

// A byte-at-a-time FNV-1a, the definition the fast paths must agree with.
uint64_t ReferenceFnv(const std::vector<uint8_t>& bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  return h;
}

// Documents, element by element ("|" only for reading).
const char* const kID1 = "0e000000 10 5f696400 01000000 00";  // {_id: 1}
const char* const kID2A =
    "17000000 10 5f696400 02000000 02 6100 02000000 7800 00";  // {_id: 2, a: 'x'}
const char* const kAID2 =
    "17000000 02 6100 02000000 7800 10 5f696400 02000000 00";    // {a: 'x', _id: 2}
const char* const kKeyID2 = "0e000000 10 5f696400 02000000 00";  // {_id: 2}
// {a: 'x', b: 'y', _id: 2} and the same with _id first.
const char* const kABID2 =
    "20000000 02 6100 02000000 7800 02 6200 02000000 7900 10 5f696400 02000000 00";
const char* const kID2AB =
    "20000000 10 5f696400 02000000 02 6100 02000000 7800 02 6200 02000000 7900 00";
// {_id: 1, a: [5]}
const char* const kID1ArrA =
    "1d000000 10 5f696400 01000000 04 6100 0c000000 10 3000 05000000 00 00";
// {_id: 1, a: {b: 2}} and its key under {"a.b": 1}: {"a.b": 2, _id: 1}
const char* const kID1DocA =
    "1d000000 10 5f696400 01000000 03 6100 0c000000 10 6200 02000000 00 00";
const char* const kKeyAB2ID1 = "17000000 10 612e6200 02000000 10 5f696400 01000000 00";
// {a: 'x'}: no _id.
const char* const kAOnly = "0e000000 02 6100 02000000 7800 00";

const char* const kEmptyPattern = "";
const char* const kPatternA = "0c000000 10 6100 01000000 00";  // {a: 1}
const char* const kPatternB = "0c000000 10 6200 01000000 00";  // {b: 1}
const char* const kPatternIDA =
    "15000000 10 5f696400 01000000 10 6100 01000000 00";               // {_id: 1, a: 1}
const char* const kPatternADotB = "0e000000 10 612e6200 01000000 00";  // {"a.b": 1}

struct HashCase {
  const char* name;
  const char* pattern;
  const char* doc;
  const char* key;         // empty: both functions fail with error
  uint64_t sum;            // HashDocument; 0: the reference hash of doc
  uint64_t sorted_sum;     // HashDocumentWithIDSort; 0: the reference hash of sorted_doc
  const char* sorted_doc;  // null: doc itself
  const char* error;
};

const HashCase kHashCases[] = {
    {"{_id: 1}, unsharded", kEmptyPattern, kID1, kID1, 0xdc3ef99495619e4cull, 0xdc3ef99495619e4cull,
     nullptr, ""},
    {"_id first, unsharded", kEmptyPattern, kID2A, kKeyID2, 0xa2231cd90a572d27ull,
     0xa2231cd90a572d27ull, nullptr, ""},
    {"_id second, unsharded", kEmptyPattern, kAID2, kKeyID2, 0x9dba41c4c3ec20a5ull,
     0xa2231cd90a572d27ull, nullptr, ""},
    {"_id third", kEmptyPattern, kABID2, kKeyID2, 0, 0, kID2AB, ""},
    {"pattern {a: 1}", kPatternA, kID2A, kAID2, 0xa2231cd90a572d27ull, 0xa2231cd90a572d27ull,
     nullptr, ""},
    {"pattern {a: 1}, _id later", kPatternA, kAID2, kAID2, 0x9dba41c4c3ec20a5ull,
     0xa2231cd90a572d27ull, nullptr, ""},
    {"pattern holding _id keeps its order", kPatternIDA, kAID2, kID2A, 0x9dba41c4c3ec20a5ull,
     0xa2231cd90a572d27ull, nullptr, ""},
    {"missing shard-key field", kPatternB, kID2A, kKeyID2, 0xa2231cd90a572d27ull,
     0xa2231cd90a572d27ull, nullptr, ""},
    {"path across an array", kPatternADotB, kID1ArrA, kID1, 0, 0, nullptr, ""},
    {"dotted path stays one name", kPatternADotB, kID1DocA, kKeyAB2ID1, 0, 0, nullptr, ""},
    {"no _id", kEmptyPattern, kAOnly, "", 0, 0, nullptr,
     "failed to get document _id: element not found"},
    {"no _id, pattern {a: 1}", kPatternA, kAOnly, "", 0, 0, nullptr,
     "failed to get document _id: element not found"},
};

TEST(HashDocument, KeysAndSumsOfHandWrittenDocuments) {
  for (const HashCase& c : kHashCases) {
    SCOPED_TRACE(c.name);
    const Pattern pattern = PatternOf(c.pattern);
    const std::vector<uint8_t> doc = Hex(c.doc);
    auto plain = HashDocument(pattern, bsoncore::Document(doc));
    auto sorted = HashDocumentWithIDSort(pattern, bsoncore::Document(doc));
    if (*c.error != '\0') {
      ASSERT_FALSE(plain.has_value());
      ASSERT_FALSE(sorted.has_value());
      EXPECT_EQ(plain.error().Message(), c.error);
      EXPECT_EQ(sorted.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(plain.has_value()) << plain.error().Message();
    ASSERT_TRUE(sorted.has_value()) << sorted.error().Message();
    const Key want_key(Hex(c.key));
    EXPECT_EQ(plain->key.String(), want_key.String());
    EXPECT_EQ(sorted->key, want_key);
    EXPECT_EQ(plain->sum, Sum(c.sum != 0 ? c.sum : ReferenceFnv(doc)));
    const std::vector<uint8_t> sorted_doc = c.sorted_doc ? Hex(c.sorted_doc) : doc;
    EXPECT_EQ(sorted->sum, Sum(c.sorted_sum != 0 ? c.sorted_sum : ReferenceFnv(sorted_doc)));
  }
}

TEST(HashDocument, WorkedExamplesFoldIntoTheChecksum) {
  const std::vector<uint8_t> a = Hex(kID1), b = Hex(kID2A);
  auto ha = HashDocument(Pattern(), bsoncore::Document(a));
  auto hb = HashDocument(Pattern(), bsoncore::Document(b));
  ASSERT_TRUE(ha && hb);
  EXPECT_EQ((ha->sum ^ hb->sum).String(), "0x7e1de54d9f36b36b");
  EXPECT_EQ(ha->key.String(), "0e000000105f6964000100000000");
  // Order of arrival does not matter.
  EXPECT_EQ(hb->sum ^ ha->sum, ha->sum ^ hb->sum);
}

TEST(HashDocument, FieldOrderOtherThanIDChangesTheSum) {
  const std::vector<uint8_t> ab = Hex(kID2AB);
  // {_id: 2, b: 'y', a: 'x'}
  const std::vector<uint8_t> ba =
      Hex("20000000 10 5f696400 02000000 02 6200 02000000 7900 02 6100 02000000 7800 00");
  for (auto fn : {HashDocument, HashDocumentWithIDSort}) {
    auto x = fn(Pattern(), bsoncore::Document(ab));
    auto y = fn(Pattern(), bsoncore::Document(ba));
    ASSERT_TRUE(x && y);
    EXPECT_NE(x->sum, y->sum);
    EXPECT_EQ(x->key, y->key);
  }
}

TEST(HashDocumentWithIDSort, RefusesWhatCannotBeSplit) {
  // An element that runs past the document's end, and the empty document.
  const std::vector<uint8_t> bad = Hex("0e000000 02 6100 09000000 7800 00");
  auto r = HashDocumentWithIDSort(Pattern(), bsoncore::Document(bad));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("failed to get elements from document: "))
      << r.error().Message();
  const std::vector<uint8_t> empty = Hex("05000000 00");
  r = HashDocumentWithIDSort(Pattern(), bsoncore::Document(empty));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "failed to get elements from document");
}

// The walk to the _id splits the elements before it as the element reader does: the same _id found
// among keys that only start like it, and the same error, naming the same bytes, for each kind of
// fault before it, in the single and the batch form.
TEST(HashDocumentWithIDSort, WalkToTheIDSplitsAsTheElementReader) {
  struct Case {
    const char* name;
    const char* doc;
    const char* sorted_doc;  // empty: the error below
    const char* error;
    const char* remaining;  // the bytes a too-short error names, from the fault on
  };
  const char* const kShort =
      "failed to get elements from document: too few bytes to read next component";
  const Case cases[] = {
      {"keys _i and _idx before _id",
       "20000000 10 5f6900 01000000 10 5f69647800 02000000 10 5f696400 03000000 00",
       "20000000 10 5f696400 03000000 10 5f6900 01000000 10 5f69647800 02000000 00", "", ""},
      {"_id last, after a string and a binary",
       "23000000 02 6100 02000000 7800 05 6200 04000000 00 01020304 10 5f696400 07000000 00",
       "23000000 10 5f696400 07000000 02 6100 02000000 7800 05 6200 04000000 00 01020304 00", "",
       ""},
      {"_id of a document value after an array",
       "25000000 04 6100 0c000000 10 3000 05000000 00 03 5f696400 0c000000 10 7800 01000000 00 00",
       "25000000 03 5f696400 0c000000 10 7800 01000000 00 04 6100 0c000000 10 3000 05000000 00 00",
       "", ""},
      {"string running past the end, after a good element",
       "19000000 10 6100 01000000 02 6200 0a000000 7800 00000000 00", "", kShort,
       "02 6200 0a000000 7800 00000000"},
      {"unknown type byte after a good element", "13000000 10 6100 01000000 20 6200 01000000 00",
       "", kShort, "20 6200 01000000"},
      {"key without its 0x00", "0c000000 10 61626364 6566 00", "", kShort, "10 61626364 6566"},
      {"negative string length first", "10000000 02 6100 ffffffff 7800 0000 00", "", kShort,
       "02 6100 ffffffff 7800 0000"},
      {"_id a document too short for its own length field, after a good element",
       "13000000 10 6200 01000000 03 5f696400 0200 00", "", kShort, "03 5f696400 0200"},
      {"declared length past the bytes", "40000000 10 6100 01000000 00", "",
       "failed to get elements from document: document length exceeds available bytes. length=64 "
       "remainingBytes=12",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> doc = Hex(c.doc);
    auto single = HashDocumentWithIDSort(Pattern(), bsoncore::Document(doc));
    std::vector<bsoncore::Document> batch(40, bsoncore::Document(doc));
    std::vector<HashedDocument> out;
    const base::Error batch_err = HashDocumentsWithIDSort(Pattern(), batch, out);
    if (*c.sorted_doc == '\0') {
      ASSERT_FALSE(single.has_value());
      ASSERT_TRUE(batch_err);
      for (const base::Error& err : {single.error(), batch_err}) {
        EXPECT_EQ(err.Message(), c.error);
        if (*c.remaining == '\0') continue;
        const auto* cause = base::As<bsoncore::InsufficientBytesError>(err);
        ASSERT_NE(cause, nullptr);
        const std::span<const uint8_t> rest = cause->Remaining();
        EXPECT_EQ(std::vector<uint8_t>(rest.begin(), rest.end()), Hex(c.remaining));
      }
      continue;
    }
    ASSERT_TRUE(single.has_value()) << single.error().Message();
    ASSERT_FALSE(batch_err) << batch_err.Message();
    const Sum want(ReferenceFnv(Hex(c.sorted_doc)));
    EXPECT_EQ(single->sum, want);
    ASSERT_EQ(out.size(), batch.size());
    for (const HashedDocument& h : out) EXPECT_EQ(h.sum, want);
  }
}

// The batch forms give what the single forms give, for every length and lane arrangement: the
// documents of the table, in an order that mixes short and long ones, in batches of 0 to 13.
TEST(HashDocuments, BatchesAgreeWithTheSingleForms) {
  std::vector<std::vector<uint8_t>> bytes;
  for (const char* d : {kID1, kID2A, kAID2, kABID2, kID2AB, kID1ArrA, kID1DocA}) {
    bytes.push_back(Hex(d));
  }
  // A long document: {_id: 3, s: <300 characters>}, _id last.
  std::vector<uint8_t> long_doc = Hex("00000000 02 7300 2d010000");
  long_doc.insert(long_doc.end(), 300, 'q');
  for (const char* tail : {"00", "10 5f696400 03000000", "00"}) {
    for (uint8_t b : Hex(tail)) long_doc.push_back(b);
  }
  const auto n = static_cast<int32_t>(long_doc.size());
  std::memcpy(long_doc.data(), &n, 4);
  bytes.push_back(long_doc);

  std::vector<bsoncore::Document> docs;
  for (size_t i = 0; i < 13; ++i) docs.emplace_back(bytes[(i * 5) % bytes.size()]);
  for (size_t count = 0; count <= docs.size(); ++count) {
    SCOPED_TRACE(count);
    std::span<const bsoncore::Document> batch(docs.data(), count);
    std::vector<HashedDocument> plain, sorted;
    ASSERT_FALSE(HashDocuments(Pattern(), batch, plain));
    ASSERT_FALSE(HashDocumentsWithIDSort(Pattern(), batch, sorted));
    ASSERT_EQ(plain.size(), count);
    ASSERT_EQ(sorted.size(), count);
    for (size_t i = 0; i < count; ++i) {
      auto p = HashDocument(Pattern(), batch[i]);
      auto s = HashDocumentWithIDSort(Pattern(), batch[i]);
      ASSERT_TRUE(p && s);
      EXPECT_EQ(plain[i].sum, p->sum) << i;
      EXPECT_EQ(plain[i].key, p->key) << i;
      EXPECT_EQ(sorted[i].sum, s->sum) << i;
      EXPECT_EQ(sorted[i].key, s->key) << i;
      // Moving the _id changes the sum only: the key is the one the document's own walk builds.
      EXPECT_EQ(s->key, p->key) << i;
    }
  }
  // A document that fails fails the batch with its own error.
  const std::vector<uint8_t> no_id = Hex(kAOnly);
  docs.emplace_back(no_id);
  std::vector<HashedDocument> out;
  base::Error err = HashDocuments(Pattern(), docs, out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to get document _id: element not found");
  err = HashDocumentsWithIDSort(Pattern(), docs, out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to get document _id: element not found");
}

// Runs fn with the wide lanes allowed (where the CPU has them), then with the scalar lanes only.
template <class Fn>
void ForEachLaneKind(Fn fn) {
  struct Restore {
    ~Restore() { AllowWideLanesForTest(true); }
  } restore;
  for (bool wide : {true, false}) {
    SCOPED_TRACE(wide ? "wide lanes allowed" : "scalar lanes");
    AllowWideLanesForTest(wide);
    fn();
  }
}

// Batches large enough for every lane width, of documents whose lengths differ (shorter than a
// word, within a word of each other, several kilobytes), at every offset in their buffer: each sum
// is the plain FNV-1a of the document's bytes, in the document's place.
TEST(HashDocuments, LargeBatchesOfMixedLengthsAgreeWithPlainFnv1a) {
  // {_id: <int32 i>, s: <string of n bytes>} at byte offset `shift` of its own buffer.
  auto make = [](int32_t id, size_t n, size_t shift) {
    std::vector<uint8_t> b(shift, 0xee);
    const size_t at = b.size();
    b.resize(at + 4);
    for (uint8_t x : {uint8_t{0x10}, uint8_t{'_'}, uint8_t{'i'}, uint8_t{'d'}, uint8_t{0}}) {
      b.push_back(x);
    }
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(id >> (8 * k)));
    for (uint8_t x : {uint8_t{0x02}, uint8_t{'s'}, uint8_t{0}}) b.push_back(x);
    const auto len = static_cast<int32_t>(n + 1);
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(len >> (8 * k)));
    for (size_t k = 0; k < n; ++k) b.push_back(static_cast<uint8_t>('a' + (id * 7 + k * 13) % 26));
    b.push_back(0);
    b.push_back(0);
    const auto total = static_cast<int32_t>(b.size() - at);
    std::memcpy(b.data() + at, &total, 4);
    return b;
  };
  struct Case {
    const char* name;
    size_t docs;
    size_t (*length)(size_t i);  // of the string in document i
  };
  const Case cases[] = {
      {"equal 1 KiB", 100, [](size_t) { return size_t{1000}; }},
      {"mixed", 203, [](size_t i) { return (i * 37) % 300; }},
      {"one long among short", 70, [](size_t i) { return i == 5 ? size_t{9000} : i % 3; }},
      {"growing", 64, [](size_t i) { return i * 8; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> buffers;
    std::vector<bsoncore::Document> docs;
    for (size_t i = 0; i < c.docs; ++i) {
      buffers.push_back(make(static_cast<int32_t>(i), c.length(i), i % 8));
    }
    for (size_t i = 0; i < c.docs; ++i) {
      docs.emplace_back(std::span<const uint8_t>(buffers[i]).subspan(i % 8));
    }
    ForEachLaneKind([&] {
      for (size_t count : {c.docs, c.docs - 1, size_t{31}, size_t{33}}) {
        SCOPED_TRACE(count);
        std::vector<HashedDocument> out;
        ASSERT_FALSE(HashDocuments(Pattern(), std::span(docs).first(count), out));
        ASSERT_EQ(out.size(), count);
        for (size_t i = 0; i < count; ++i) {
          ASSERT_EQ(out[i].sum, Sum(Fnv1a(docs[i].bytes()))) << i;
          ASSERT_EQ(out[i].key, HashDocument(Pattern(), docs[i])->key) << i;
        }
      }
    });
  }
}

// Element and document builders for the moved-document batches.
std::vector<uint8_t> Int32Element(std::string_view name, int32_t v) {
  std::vector<uint8_t> e{0x10};
  e.insert(e.end(), name.begin(), name.end());
  e.push_back(0);
  for (int k = 0; k < 4; ++k) e.push_back(static_cast<uint8_t>(v >> (8 * k)));
  return e;
}
std::vector<uint8_t> StringElement(std::string_view name, size_t n, size_t seed) {
  std::vector<uint8_t> e{0x02};
  e.insert(e.end(), name.begin(), name.end());
  e.push_back(0);
  const auto len = static_cast<int32_t>(n + 1);
  for (int k = 0; k < 4; ++k) e.push_back(static_cast<uint8_t>(len >> (8 * k)));
  for (size_t k = 0; k < n; ++k) e.push_back(static_cast<uint8_t>('a' + (seed * 7 + k * 13) % 26));
  e.push_back(0);
  return e;
}
// An _id element of one of several types, by i: its key is the element's bytes as they stand.
std::vector<uint8_t> IDOfType(size_t i) {
  switch (i % 6) {
    case 0:
      return Int32Element("_id", int32_t(i));
    case 1:
      return StringElement("_id", i % 20, i);  // of 0 to 19 characters
    case 2: {
      std::vector<uint8_t> e = Hex("07 5f696400");  // an object id
      for (size_t k = 0; k < 12; ++k) e.push_back(static_cast<uint8_t>(i * 31 + k));
      return e;
    }
    case 3:
      return Hex("0a 5f696400");  // null: no value bytes
    case 4: {
      std::vector<uint8_t> e = Hex("03 5f696400 0c000000");  // {x: <int32 i>}
      const std::vector<uint8_t> x = Int32Element("x", int32_t(i));
      e.insert(e.end(), x.begin(), x.end());
      e.push_back(0);
      return e;
    }
    default:
      return Hex("05 5f696400 03000000 04 aabbcc");  // a UUID-subtype binary of 3 bytes
  }
}

std::vector<uint8_t> DocumentOf(const std::vector<std::vector<uint8_t>>& elements,
                                uint8_t final_byte = 0) {
  std::vector<uint8_t> d(4);
  for (const auto& e : elements) d.insert(d.end(), e.begin(), e.end());
  d.push_back(final_byte);
  const auto n = static_cast<int32_t>(d.size());
  std::memcpy(d.data(), &n, 4);
  return d;
}

// A document of a moved-document batch: its elements as stored and where its _id is among them.
struct MovedShape {
  const char* name;
  // The elements of the shape's i-th document (sizes vary with i), the _id at index id_at.
  std::vector<std::vector<uint8_t>> (*elements)(size_t i);
  size_t id_at;
  uint8_t final_byte;
};

// The length and an int32 _id take 13 bytes, so a head of exactly one block (64 bytes) holds a
// 51-byte element before the _id: a string of 43 characters; one of two blocks, a string of 107.
const MovedShape kMovedShapes[] = {
    {"_id first",
     [](size_t i) {
       return std::vector{Int32Element("_id", int32_t(i)), StringElement("s", i % 50, i)};
     },
     0, 0},
    {"_id second",
     [](size_t i) {
       return std::vector{Int32Element("b", 7), Int32Element("_id", int32_t(i)),
                          StringElement("s", 200 + i % 90, i)};
     },
     1, 0},
    {"_id third",
     [](size_t i) {
       return std::vector{StringElement("a", i % 70, i), Int32Element("b", 7),
                          Int32Element("_id", int32_t(i)), StringElement("s", 300, i)};
     },
     2, 0},
    {"_id last",
     [](size_t i) {
       return std::vector{StringElement("s", i % 130, i), Int32Element("_id", int32_t(i))};
     },
     1, 0},
    {"shorter than a block",
     [](size_t i) {
       return std::vector{Int32Element("a", 1), Int32Element("_id", int32_t(i))};
     },
     1, 0},
    {"head of exactly one block",
     [](size_t i) {
       return std::vector{StringElement("s", 43, i), Int32Element("_id", int32_t(i)),
                          StringElement("t", i % 200, i)};
     },
     1, 0},
    {"head of exactly two blocks",
     [](size_t i) {
       return std::vector{StringElement("s", 107, i), Int32Element("_id", int32_t(i)),
                          StringElement("t", i % 200, i)};
     },
     1, 0},
    {"head past two blocks",
     [](size_t i) {
       return std::vector{StringElement("s", 150 + i % 40, i), Int32Element("_id", int32_t(i)),
                          StringElement("t", 100, i)};
     },
     1, 0},
    {"head filled from the rest up to the final byte",
     [](size_t i) {
       return std::vector{StringElement("s", 30, i), Int32Element("_id", int32_t(i)),
                          Int32Element("c", int32_t(i))};
     },
     1, 0},
    {"_id of every type",
     [](size_t i) {
       return std::vector{StringElement("s", 20 + i % 60, i), IDOfType(i),
                          StringElement("t", i % 100, i)};
     },
     1, 0},
    {"final byte not zero",
     [](size_t i) {
       return std::vector{Int32Element("b", 7), Int32Element("_id", int32_t(i)),
                          StringElement("s", 64 + i % 64, i)};
     },
     1, 0x7f},
};

// The _id-first batch form over batches around the lanes' widths (16 and 32 documents), of one
// shape and of every shape mixed, in both lane kinds: each sum is the plain FNV-1a of the document
// written with its _id first (and a zero as its final byte), as the single form gives it.
TEST(HashDocumentsWithIDSort, LargeBatchesAgreeWithTheReorderedBytes) {
  struct Batch {
    std::string name;
    std::vector<std::vector<uint8_t>> buffers;  // each document at offset i % 8 of its own
    std::vector<bsoncore::Document> docs;
    std::vector<uint64_t> want;
  };
  auto add = [](Batch& b, const MovedShape& shape, size_t i) {
    std::vector<std::vector<uint8_t>> elements = shape.elements(i);
    std::vector<uint8_t> buffer(i % 8, 0xee);
    const std::vector<uint8_t> doc = DocumentOf(elements, shape.final_byte);
    buffer.insert(buffer.end(), doc.begin(), doc.end());
    std::rotate(elements.begin(), elements.begin() + static_cast<std::ptrdiff_t>(shape.id_at),
                elements.begin() + static_cast<std::ptrdiff_t>(shape.id_at + 1));
    b.want.push_back(ReferenceFnv(DocumentOf(elements)));
    b.buffers.push_back(std::move(buffer));
  };
  constexpr size_t kDocs = 100;
  std::vector<Batch> batches;
  for (const MovedShape& shape : kMovedShapes) {
    Batch& b = batches.emplace_back();
    b.name = shape.name;
    for (size_t i = 0; i < kDocs; ++i) add(b, shape, i);
  }
  Batch& mixed = batches.emplace_back();
  mixed.name = "every shape mixed";
  for (size_t i = 0; i < kDocs; ++i) add(mixed, kMovedShapes[(i * 5) % std::size(kMovedShapes)], i);
  for (Batch& b : batches) {
    for (size_t i = 0; i < b.buffers.size(); ++i) {
      b.docs.emplace_back(std::span<const uint8_t>(b.buffers[i]).subspan(i % 8));
    }
  }

  // The key is the one the document's own walk builds, under the empty pattern (taken from the
  // _id the split finds) and under {a: 1} (looked up).
  const Pattern patterns[] = {Pattern(), PatternOf(kPatternA)};
  ForEachLaneKind([&] {
    for (const Pattern& pattern : patterns) {
      SCOPED_TRACE(pattern.IsEmpty() ? "empty pattern" : "pattern {a: 1}");
      for (const Batch& b : batches) {
        SCOPED_TRACE(b.name);
        for (size_t count : {1, 15, 16, 17, 31, 32, 33, 47, 48, 100}) {
          SCOPED_TRACE(count);
          std::vector<HashedDocument> out;
          ASSERT_FALSE(HashDocumentsWithIDSort(pattern, std::span(b.docs).first(count), out));
          ASSERT_EQ(out.size(), count);
          for (size_t i = 0; i < count; ++i) {
            ASSERT_EQ(out[i].sum, Sum(b.want[i])) << i;
            auto single = HashDocumentWithIDSort(pattern, b.docs[i]);
            ASSERT_TRUE(single.has_value()) << i;
            ASSERT_EQ(single->sum, Sum(b.want[i])) << i;
            auto plain = HashDocument(pattern, b.docs[i]);
            ASSERT_TRUE(plain.has_value()) << i;
            ASSERT_EQ(out[i].key, plain->key) << i;
            ASSERT_EQ(single->key, plain->key) << i;
          }
        }
      }
    }
    // A document without _id fails a batch of any width with its own error.
    std::vector<bsoncore::Document> docs = batches.back().docs;
    const std::vector<uint8_t> no_id = Hex(kAOnly);
    docs[35] = bsoncore::Document(no_id);
    std::vector<HashedDocument> out;
    base::Error err = HashDocumentsWithIDSort(Pattern(), docs, out);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "failed to get document _id: element not found");
  });
}

TEST(Fnv1a, EmptyInputIsTheOffsetBasisAndStatesChain) {
  EXPECT_EQ(Fnv1a({}), kFnvOffsetBasis);
  const std::vector<uint8_t> doc = Hex(kID2A);
  const std::span<const uint8_t> all(doc);
  EXPECT_EQ(Fnv1a(all.subspan(9), Fnv1a(all.first(9))), 0xa2231cd90a572d27ull);
}

TEST(NewKeyFromID, IsTheKeyOfAnUnshardedDocument) {
  const std::vector<uint8_t> doc = Hex(kAID2);
  const bsoncore::Value id = bsoncore::Document(doc).Lookup("_id");
  const Key key = NewKeyFromID(id);
  EXPECT_EQ(key, Key(Hex(kKeyID2)));
  EXPECT_EQ(key.ID().type, bsoncore::TypeInt32);
  EXPECT_EQ(std::vector<uint8_t>(key.ID().data.begin(), key.ID().data.end()), Hex("02000000"));
}

TEST(Sum, TextAndBSONForms) {
  EXPECT_EQ(Sum().String(), "0x0");
  EXPECT_EQ(Sum(0xdc3ef99495619e4cull).String(), "0xdc3ef99495619e4c");
  EXPECT_EQ(Sum(0xabcull).String(), "0xabc");

  const Sum top(0xdc3ef99495619e4cull);  // top bit set: an int64 below zero
  auto encoded = top.MarshalBSONValue();
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(encoded->first, bsoncore::TypeInt64);
  EXPECT_EQ(encoded->second, Hex("4c9e619594f93edc"));
  Sum back;
  ASSERT_FALSE(back.UnmarshalBSONValue(encoded->first, encoded->second));
  EXPECT_EQ(back, top);

  struct Case {
    const char* name;
    bsoncore::Type type;
    std::vector<uint8_t> data;
    const char* error;
  };
  const Case cases[] = {
      {"double", bsoncore::TypeDouble, Hex("000000000000f03f"),
       "cannot decode BSON value of type double as a checksum"},
      {"int32", bsoncore::TypeInt32, Hex("01000000"),
       "cannot decode BSON value of type 32-bit integer as a checksum"},
      {"short int64", bsoncore::TypeInt64, Hex("010203"),
       "failed to parse BSON value [1 2 3] as BSON int64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sum s(7);
    base::Error err = s.UnmarshalBSONValue(c.type, c.data);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(s, Sum(7));
  }
}

class CaptureWriter final : public eventlog::Writer {
 public:
  eventlog::WriteResult Write(std::span<const char> p) override {
    out.append(p.data(), p.size());
    return {p.size(), nullptr};
  }
  std::string out;
};

std::string LogLine(const eventlog::LogObjectMarshaler& obj) {
  auto w = std::make_shared<CaptureWriter>();
  eventlog::New(w).Log().EmbedObject(obj).Msg("m");
  return w->out;
}

TEST(Key, TextLogAndBSONForms) {
  const Key key(Hex(kID1));
  EXPECT_EQ(key.String(), "0e000000105f6964000100000000");
  EXPECT_EQ(LogLine(key), "{\"key\":\"0e000000105f6964000100000000\",\"message\":\"m\"}\n");
  EXPECT_TRUE(EmptyKey.IsEmpty());
  EXPECT_EQ(EmptyKey.String(), "");
  EXPECT_EQ(EmptyKey.ID().type, bsoncore::Type{});

  // 512 bytes print as exactly the threshold; one more is cut there and marked.
  for (size_t size : {512u, 513u, 4000u}) {
    SCOPED_TRACE(size);
    const Key big(std::vector<uint8_t>(size, 0xab));
    const std::string line = LogLine(big);
    const std::string want_text =
        size == 512 ? std::string(1024, 'a') : std::string(1024, 'a') + "...";
    std::string hex = want_text;
    for (size_t i = 1; i < 1024; i += 2) hex[i] = 'b';
    EXPECT_EQ(line, "{\"key\":\"" + hex + "\",\"message\":\"m\"}\n");
  }

  auto encoded = key.MarshalBSONValue();
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(encoded->first, bsoncore::TypeBinary);
  EXPECT_EQ(encoded->second, Hex("0e000000 00 0e000000105f6964000100000000"));
  Key back;
  ASSERT_FALSE(back.UnmarshalBSONValue(encoded->first, encoded->second));
  EXPECT_EQ(back, key);

  struct Case {
    const char* name;
    bsoncore::Type type;
    std::vector<uint8_t> data;
    const char* error;
  };
  const Case cases[] = {
      {"subtype 4", bsoncore::TypeBinary, Hex("01000000 04 07"),
       "expected BSON value [1 0 0 0 4 7] to have subtype 0, got 4"},
      {"string", bsoncore::TypeString, Hex("02000000 7800"),
       "cannot decode BSON value of type string as a BSON binary"},
      {"length past the bytes", bsoncore::TypeBinary, Hex("09000000 00 07"),
       "failed to parse BSON value [9 0 0 0 0 7] as BSON binary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Key k = key;
    base::Error err = k.UnmarshalBSONValue(c.type, c.data);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(k, key);
  }
}

TEST(Key, CompareIsBytewiseWithPrefixesFirst) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"01", "01", 0},   {"01", "0102", -1}, {"0102", "01", 1},
      {"02", "0101", 1}, {"7f", "80", -1},  // unsigned bytes
      {"", "00", -1},    {"", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const Key a(Hex(c.a)), b(Hex(c.b));
    EXPECT_EQ(a.Compare(b), c.want);
    EXPECT_EQ(a < b, c.want < 0);
    EXPECT_EQ(a == b, c.want == 0);
  }
}

TEST(Key, BytesSurviveCopiesMovesAndAssignmentsAcrossTheInlineLimit) {
  // Keys of up to KeyBytes::kInline bytes live in the key, longer ones on the heap: every copy,
  // move and assignment between the two kinds must carry the bytes (a moved inline key's bytes
  // are copied, not pointed at).
  auto bytes_of = [](size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + n);
    return b;
  };
  const size_t sizes[] = {0,  1, KeyBytes::kInline - 1, KeyBytes::kInline, KeyBytes::kInline + 1,
                          200};
  for (size_t from : sizes) {
    for (size_t to : sizes) {
      SCOPED_TRACE(testing::Message() << from << " bytes over " << to);
      const std::vector<uint8_t> a = bytes_of(from), b = bytes_of(to);
      auto same = [](const Key& k, const std::vector<uint8_t>& want) {
        return std::ranges::equal(k.Bytes(), want);
      };
      Key copied(b);
      copied = Key(a);
      EXPECT_TRUE(same(copied, a));
      Key source(a);
      Key moved(b);
      moved = std::move(source);
      EXPECT_TRUE(same(moved, a));
      Key constructed(std::move(moved));
      EXPECT_TRUE(same(constructed, a));
      Key assigned(b);
      const Key other(a);
      assigned = other;
      EXPECT_TRUE(same(assigned, a));
      EXPECT_TRUE(same(other, a));
      EXPECT_EQ(assigned, other);
      assigned = *&assigned;  // self-assignment keeps the bytes
      EXPECT_TRUE(same(assigned, a));
      Key decoded(b);
      auto value = Key(a).MarshalBSONValue();
      ASSERT_TRUE(value);
      ASSERT_FALSE(decoded.UnmarshalBSONValue(value->first, value->second));
      EXPECT_TRUE(same(decoded, a));
    }
  }
}

}  // namespace hashcomp_test
}  // namespace verifier::hashcomp
