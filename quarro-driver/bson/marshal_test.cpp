/*
 * Checks encoding and decoding of BSON through Marshal, MarshalValue, Unmarshal, UnmarshalValue,
 * an Encoder and the raw-value calls. The earlier tests compare with hand-written bytes and exact
 * error texts, using small described records and a type that supplies its own document bytes. Two
 * later tests check round trips instead: threads encode and decode their own records at the same
 * time, and a seeded generator builds nested documents that must encode to the same bytes after a
 * decode. A base::Error is true when it holds an error, so ASSERT_FALSE around an Unmarshal or
 * Encode call expects success.
 */
#include "quarro-driver/bson/marshal.h"

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/reflect/describe.h"
#include "quarro-driver/bson/byte_source.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/value.h"

namespace marshaltest {

struct Small {
  int32_t a = 0;
};
TANDRY_RECORD(Small, "marshaltest.Small", TANDRY_FIELD(a, ""));

struct Nested {
  std::string name;
  int64_t count = 0;
  std::vector<Small> items;
  std::map<std::string, double> scores;
};
TANDRY_RECORD(Nested, "marshaltest.Nested", TANDRY_FIELD(name, ""), TANDRY_FIELD(count, ""),
              TANDRY_FIELD(items, ""), TANDRY_FIELD(scores, ""));

// Writes itself as a fixed document and records the bytes it is decoded from.
struct DocHook {
  std::vector<uint8_t> got;
  base::Result<std::vector<uint8_t>> MarshalBSON() const {
    return std::vector<uint8_t>{0x0C, 0, 0, 0, 0x10, 'h', 0, 7, 0, 0, 0, 0};
  }
  base::Error UnmarshalBSON(std::span<const uint8_t> b) {
    got.assign(b.begin(), b.end());
    return nullptr;
  }
};
// Described without fields, so the key 'h' and the value 7 can come only from MarshalBSON, not
// from a walk over members.
TANDRY_RECORD(DocHook, "marshaltest.DocHook");

}  // namespace marshaltest

namespace quarro::bson {
namespace marshal_test {

using marshaltest::DocHook;
using marshaltest::Nested;
using marshaltest::Small;

// The document {a: 1}: a little-endian length of 12 that counts itself, the int32 type byte 0x10,
// the key with its NUL, four value bytes and the closing zero, so 4 + 1 + 2 + 4 + 1 = 12.
const std::vector<uint8_t> kSmallA1 = {0x0C, 0, 0, 0, 0x10, 'a', 0, 1, 0, 0, 0, 0};

TEST(Marshal, WritesDocumentsAndRefusesOtherTopLevelValues) {
  auto doc = Marshal(Small{1});
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  EXPECT_EQ(*doc, kSmallA1);

  // A bare number has no document around it to hold a key and type byte, so the writer refuses it
  // while still at the top level.
  auto number = Marshal(int32_t{1});
  ASSERT_FALSE(number.has_value());
  EXPECT_EQ(number.error().Message(),
            "WriteInt32 can only write while positioned on a Element or Value but is positioned "
            "on a TopLevel");

  // The document hook's bytes are the document; the registry is not asked.
  auto hooked = Marshal(DocHook{});
  ASSERT_TRUE(hooked.has_value()) << hooked.error().Message();
  EXPECT_EQ(*hooked, (std::vector<uint8_t>{0x0C, 0, 0, 0, 0x10, 'h', 0, 7, 0, 0, 0, 0}));
}

TEST(MarshalValue, GivesTypeAndValueBytes) {
  auto n = MarshalValue(int32_t{5});
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(n->first, TypeInt32);
  EXPECT_EQ(n->second, (std::vector<uint8_t>{5, 0, 0, 0}));

  // The string's length prefix counts the closing NUL but not itself, so "x" gives 2. No type byte
  // or key appears in the value bytes; the type comes back separately.
  auto s = MarshalValue(std::string("x"));
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->first, TypeString);
  EXPECT_EQ(s->second, (std::vector<uint8_t>{2, 0, 0, 0, 'x', 0}));
}

TEST(Unmarshal, ChecksTheLengthThenDecodes) {
  Small s;
  // The prefix claims five bytes but only four are there, which is a length error. The three-byte
  // input below cannot even hold the prefix, so it reports ErrEOF instead.
  base::Error short_length = Unmarshal(std::vector<uint8_t>{5, 0, 0, 0}, s);
  ASSERT_TRUE(short_length);
  EXPECT_EQ(short_length.Message(), "invalid document length");
  EXPECT_TRUE(base::Is(Unmarshal(std::vector<uint8_t>{5, 0, 0}, s), ErrEOF));

  // Five bytes are the smallest valid document: the length and the terminator, with no elements.
  EXPECT_FALSE(Unmarshal(std::vector<uint8_t>{5, 0, 0, 0, 0}, s));
  ASSERT_FALSE(Unmarshal(kSmallA1, s));
  EXPECT_EQ(s.a, 1);

  // The stored type need not match the target exactly: an int32 value decodes into an int64.
  int64_t wide = 0;
  ASSERT_FALSE(UnmarshalValue(TypeInt32, std::vector<uint8_t>{9, 0, 0, 0}, wide));
  EXPECT_EQ(wide, 9);
}

TEST(Decode, TargetRules) {
  const Small by_value;
  base::Error err = Unmarshal(kSmallA1, reflect::Value::OfConst(by_value));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "argument to Decode must be a pointer or a map, but got marshaltest.Small");

  // An empty pointer offers no object to fill, and the decoder reports that with its own sentinel
  // instead of allocating one.
  const std::unique_ptr<Small> null_ptr;
  EXPECT_TRUE(base::Is(Unmarshal(kSmallA1, reflect::Value::OfConst(null_ptr)), ErrDecodeToNil));

  // A pointer handed over read-only is followed; a map is decoded into as it is.
  const auto present = std::make_unique<Small>();
  ASSERT_FALSE(Unmarshal(kSmallA1, reflect::Value::OfConst(present)));
  EXPECT_EQ(present->a, 1);
  const std::map<std::string, int32_t> m;
  ASSERT_FALSE(Unmarshal(kSmallA1, reflect::Value::OfConst(m)));
  EXPECT_EQ(m.at("a"), 1);

  // The document hook gets the complete bytes, length and terminator included.
  DocHook hook;
  ASSERT_FALSE(Unmarshal(kSmallA1, hook));
  EXPECT_EQ(hook.got, kSmallA1);
}

TEST(Encoder, OptionsApplyToLaterEncodes) {
  SliceWriter sink;
  auto vw = NewDocumentWriter(sink);
  Encoder enc(vw.get());
  // A double key has no default text form, so the first Encode fails. With the option set on the
  // same encoder, the key 1.5 is written as "1.5".
  std::map<double, int32_t> floats{{1.5, 1}};
  EXPECT_TRUE(enc.Encode(floats));
  enc.StringifyMapKeysWithFmt();
  // The failed Encode may have left partial output and a writer standing inside a document, so the
  // buffer is emptied and the writer reset before the second attempt.
  sink.buf.clear();
  vw->Reset(&sink);
  ASSERT_FALSE(enc.Encode(floats));
  EXPECT_EQ(bsoncore::Document(sink.buf).Lookup("1.5").Int32(), 1);
}

TEST(UnmarshalRawValue, DecodesThroughARegistry) {
  RawValue rv(TypeInt32, SharedBytes(std::vector<uint8_t>{3, 0, 0, 0}));
  int64_t n = 0;
  ASSERT_FALSE(UnmarshalRawValue(rv, n));
  EXPECT_EQ(n, 3);

  // Unlike the map accepted by Unmarshal above, a plain int64 wrapped as const gives the decoder
  // nothing it may write through, so it is refused by type name.
  base::Error not_ref = UnmarshalRawValue(rv, reflect::Value::OfConst(n));
  ASSERT_TRUE(not_ref);
  EXPECT_EQ(not_ref.Message(), "argument to Unmarshal* must be a pointer to a type, but got int64");
  EXPECT_TRUE(
      base::Is(UnmarshalRawValueWithRegistry(rv, nullptr, reflect::Value::Of(n)), ErrNilRegistry));
  EXPECT_TRUE(
      base::Is(UnmarshalRawValueWithContext(rv, nullptr, reflect::Value::Of(n)), ErrNilContext));
}

TEST(Marshal, ManyThreadsShareTheDefaultRegistry) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  // Each thread increments only its own slot and the vector is never resized, so the counts need
  // no lock. They are read after the joins.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kRounds; ++i) {
        Nested in;
        in.name = "t" + std::to_string(t) + "-" + std::to_string(i);
        // Since i stays below 100000, every thread and round has a different count, and a record
        // mixed up with another thread's would show.
        in.count = t * 100000 + i;
        // The size runs from 0 to 4, so empty vectors are covered too.
        in.items.assign(static_cast<size_t>(i % 5), Small{t});
        // Halves of small integers are exact in a double, so the scores can be compared with !=
        // after the round trip.
        in.scores["s" + std::to_string(i % 3)] = i * 0.5;
        auto doc = Marshal(in);
        Nested out;
        // The order matters: doc is dereferenced only once it is known to hold bytes, and out is
        // compared only after Unmarshal has succeeded.
        if (!doc || Unmarshal(*doc, out) || out.name != in.name || out.count != in.count ||
            out.items.size() != in.items.size() || out.scores != in.scores) {
          ++failures[static_cast<size_t>(t)];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(failures[static_cast<size_t>(t)], 0) << "thread " << t;
}

// A random dynamic value of any BSON type; documents and arrays nest up to `depth` more levels.
class RandomValues {
 public:
  explicit RandomValues(uint32_t seed) : rng_(seed) {}

  D Document(int depth) {
    D d;
    int n = Pick(0, 6);
    // The braces fix the evaluation order, so the key is drawn before its value. Keys may be empty
    // or repeat, and D keeps them as a sequence.
    for (int i = 0; i < n; ++i) d.push_back(E{Text(), Any(depth)});
    return d;
  }

 private:
  // Both ends are included: Pick(0, 6) can return 6.
  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  // Only the letters a to z are used, so the text never contains a NUL, which would end a key or a
  // regular expression early.
  std::string Text() {
    std::string s;
    int n = Pick(0, 8);
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(Pick('a', 'z')));
    return s;
  }
  std::vector<uint8_t> Bytes() {
    std::vector<uint8_t> b(static_cast<size_t>(Pick(0, 10)));
    for (auto& x : b) x = static_cast<uint8_t>(Pick(0, 255));
    return b;
  }
  ObjectID Oid() {
    std::array<uint8_t, 12> b;
    for (auto& x : b) x = static_cast<uint8_t>(Pick(0, 255));
    return ObjectID(b);
  }

  Value Any(int depth) {
    // Kinds 19 and 20, the document and the array, are offered only while depth is above 0. Each
    // passes on depth - 1, which bounds their recursion.
    int kind = Pick(0, depth > 0 ? 20 : 18);
    switch (kind) {
      case 0:
        return Value(std::uniform_real_distribution<double>(-1e9, 1e9)(rng_));
      case 1:
        return Value(Text());
      case 2:
        return Value(Binary{static_cast<uint8_t>(Pick(0, 0x80)), Bytes()});
      case 3:
        return Value(Undefined{});
      case 4:
        return Value(Oid());
      case 5:
        return Value(Pick(0, 1) == 1);
      case 6:
        // Whole days in milliseconds, on both sides of 1970. The cast comes first because 100000 *
        // 86400000 does not fit in 32 bits.
        return Value(DateTime(static_cast<int64_t>(Pick(-100000, 100000)) * 86400000));
      case 7:
        return Value(Null{});
      case 8:
        return Value(Regex{Text(), "i"});
      case 9:
        return Value(DBPointer{Text(), Oid()});
      case 10:
        return Value(JavaScript{Text()});
      case 11:
        return Value(Symbol{Text()});
      case 12:
        return Value(static_cast<int32_t>(Pick(INT32_MIN, INT32_MAX)));
      case 13:
        return Value(Timestamp{static_cast<uint32_t>(Pick(0, 1 << 30)),
                               static_cast<uint32_t>(Pick(0, 1 << 30))});
      case 14:
        // The factor takes most results outside the int32 range, while the largest, about 2.1e15,
        // stays well inside int64.
        return Value(static_cast<int64_t>(Pick(INT32_MIN, INT32_MAX)) * 1000003);
      case 15:
        return Value(Decimal128(static_cast<uint64_t>(Pick(0, 1 << 30)),
                                static_cast<uint64_t>(Pick(0, 1 << 30))));
      case 16:
        return Value(MinKey{});
      case 17:
        return Value(MaxKey{});
      case 18:
        // The scope is built at depth 0, so it holds no plain document or array, but it may draw
        // kind 18 again. With three elements on average and a 1 in 19 chance for each, such
        // nesting soon dies out.
        return Value(CodeWithScope{JavaScript{Text()}, Value(Document(0))});
      case 19:
        return Value(Document(depth - 1));
      default: {
        A a;
        int n = Pick(0, 5);
        for (int i = 0; i < n; ++i) a.push_back(Any(depth - 1));
        return Value(std::move(a));
      }
    }
  }

  // Every draw advances this one state, so adding, removing or reordering a draw changes all the
  // values that follow.
  std::mt19937 rng_;
};

TEST(Marshal, RandomDocumentsRoundTripToIdenticalBytes) {
  RandomValues gen(20261215);
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    D in = gen.Document(4);
    auto bytes = Marshal(in);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
    D out;
    base::Error err = Unmarshal(*bytes, out);
    ASSERT_FALSE(err) << err.Message();
    auto again = Marshal(out);
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    // Comparing encodings covers type bytes, key order and repeated keys as well as values: an
    // int64 that came back as an int32 would change the bytes.
    ASSERT_EQ(*again, *bytes);
  }
}

}  // namespace marshal_test
}  // namespace quarro::bson
