/*
 * Checks how object identifiers are generated, printed and parsed. The generator tests pass fixed
 * times and, where the exact count matters, set the process-wide counter, so the time bytes and
 * counter bytes can be predicted although the process bytes are random. The parsing tests start
 * from a known nonzero identifier, which shows both what a successful parse stores and that a
 * failed or empty one changes nothing. Since the counter is shared by the whole process, a test
 * that sets it must put it back.
 */
#include "quarro-driver/bson/objectid.h"

#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"

namespace quarro::bson {
namespace objectid_test {

// By layout, 5f3e1a2b is the time, 0011223344 the process bytes and abcdef the counter. The hex
// letters make the lower-case and upper-case spellings differ.
const ObjectID kSample({0x5f, 0x3e, 0x1a, 0x2b, 0x00, 0x11, 0x22, 0x33, 0x44, 0xab, 0xcd, 0xef});
const char kSampleHex[] = "5f3e1a2b0011223344abcdef";
const char kSampleUpperHex[] = "5F3E1A2B0011223344ABCDEF";

// Joins bytes 9 to 11, high byte first, so the result is always below 2^24 even though the
// generator's counter has 32 bits.
uint32_t Counter(const ObjectID& id) {
  return (static_cast<uint32_t>(id[9]) << 16) | (static_cast<uint32_t>(id[10]) << 8) | id[11];
}

// Sets the generator's counter for one test and puts the old value back afterwards.
class CounterOverride {
 public:
  explicit CounterOverride(uint32_t value) : saved_(SetObjectIDCounterForTest(value)) {}
  // Restoring the saved value also discards the increments made while the override was alive.
  ~CounterOverride() { SetObjectIDCounterForTest(saved_); }

 private:
  uint32_t saved_;
};

TEST(NewObjectID, LayoutAndOrder) {
  const base::Time t = base::Time::Unix(1136214245, 999999999);
  const ObjectID a = NewObjectIDFromTimestamp(t);
  const ObjectID b = NewObjectIDFromTimestamp(t);
  // 1136214245 is 0x43B940E5; the fraction of the second is dropped.
  EXPECT_EQ(a[0], 0x43);
  EXPECT_EQ(a[1], 0xB9);
  EXPECT_EQ(a[2], 0x40);
  EXPECT_EQ(a[3], 0xE5);
  EXPECT_EQ(a.Timestamp(), base::Time::Unix(1136214245, 0));
  // Same process bytes, counter one further (modulo 2^24).
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + 9, b.begin()));
  // The counter starts from a random seed, so a may already hold 0xFFFFFF; the mask then expects 0
  // for b instead of 0x1000000.
  EXPECT_EQ(Counter(b), (Counter(a) + 1) & 0xFFFFFF);

  const ObjectID now = NewObjectID();
  // The clock is read again after the identifier was made, so the age should not be negative. The
  // upper bound leaves room for a second boundary or a slow run.
  const int64_t age = base::Time::Now().Unix() - now.Timestamp().Unix();
  EXPECT_GE(age, 0);
  EXPECT_LE(age, 5);
  // Identifiers made from a given time and from the current time carry the same five process
  // bytes.
  EXPECT_TRUE(std::equal(a.begin() + 4, a.begin() + 9, now.begin() + 4));
}

TEST(NewObjectID, CounterCarriesAndWraps) {
  const base::Time t = base::Time::Unix(0, 0);
  struct Case {
    uint32_t counter;
    uint32_t want;  // the three counter bytes of the next identifier
  };
  // The generator increments first and uses the new value: a counter of 0xFF gives 0x000100, and
  // 0x12345678 becomes 0x12345679, of which the low 24 bits are kept.
  const Case cases[] = {
      {0x000000FE, 0x0000FF},
      {0x000000FF, 0x000100},
      {0x0000FFFF, 0x010000},
      {0x00FFFFFE, 0xFFFFFF},
      {0x00FFFFFF, 0x000000},  // the three bytes repeat every 2^24
                               // identifiers
      {0xFFFFFFFF, 0x000000},  // the counter itself wraps at 2^32
      {0x12345678, 0x345679},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counter);
    // Lives for one pass of the loop, so each case restores the counter before the next one sets
    // it.
    CounterOverride counter(c.counter);
    EXPECT_EQ(Counter(NewObjectIDFromTimestamp(t)), c.want);
  }
}

TEST(NewObjectID, ConcurrentIdentifiersDiffer) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  // One shared time leaves the counter as the only part that can differ. The 16000 identifiers are
  // far fewer than 2^24, so the counter bytes cannot repeat within the run.
  const base::Time t = base::Time::Unix(1700000000, 0);
  // Sized before the threads start, so each thread appends to its own inner vector and the outer
  // one never moves.
  std::vector<std::vector<ObjectID>> made(kThreads);
  {
    // The jthread destructors join at the end of this block, so all the vectors are complete
    // before they are read below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&made, i, t] {
        for (int j = 0; j < kPerThread; ++j) made[i].push_back(NewObjectIDFromTimestamp(t));
      });
    }
  }
  std::set<ObjectID> distinct;
  for (const auto& ids : made) distinct.insert(ids.begin(), ids.end());
  // The set drops duplicates, so a single repeated identifier would leave it smaller than 16000.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST(ObjectID, TimestampOutsideUnsigned32BitSeconds) {
  struct Case {
    int64_t seconds;
    uint32_t want_bytes;
    int64_t want_timestamp;
  };
  // Storing keeps the seconds modulo 2^32, and reading back is unsigned: -86400 becomes 4294967296
  // - 86400 = 4294880896, and 4294967301 becomes 5.
  const Case cases[] = {
      {-1, 0xFFFFFFFF, 4294967295},  // before 1970: low 32 bits, read back unsigned
      {-86400, 0xFFFEAE80, 4294880896},
      {4294967296 + 5, 0x00000005, 5},  // after 2106
      {4294967295, 0xFFFFFFFF, 4294967295},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    const ObjectID id = NewObjectIDFromTimestamp(base::Time::Unix(c.seconds, 0));
    EXPECT_EQ(base::LoadBE32(id.data()), c.want_bytes);
    EXPECT_EQ(id.Timestamp(), base::Time::Unix(c.want_timestamp, 0));
  }
}

TEST(ObjectID, TextForms) {
  EXPECT_EQ(kSample.Hex(), kSampleHex);
  EXPECT_EQ(kSample.MarshalText(), kSampleHex);
  EXPECT_EQ(kSample.String(), std::string("ObjectID(\"") + kSampleHex + "\")");
  // Ten characters before the digits, 24 digits, and the closing quote and parenthesis.
  EXPECT_EQ(kSample.String().size(), 36u);
  EXPECT_EQ(kSample.MarshalJSON(), std::string("\"") + kSampleHex + "\"");
  EXPECT_EQ(NilObjectID.Hex(), std::string(24, '0'));
}

TEST(ObjectID, IsZero) {
  EXPECT_TRUE(NilObjectID.IsZero());
  EXPECT_TRUE(ObjectID().IsZero());
  // Sets one byte at a time, so a check that skipped any position would fail here.
  for (size_t i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    ObjectID id;
    id[i] = 1;
    EXPECT_FALSE(id.IsZero());
  }
}

TEST(ObjectIDFromHex, Table) {
  struct Case {
    std::string hex;
    const char* want_error;  // nullptr: parses to kSample
  };
  // Length is checked before content: 0, 23 and 25 characters give the length error, while the two
  // bad strings of exactly 24 characters reach the decoder, which names the offending byte.
  // Upper-case input parses to the same bytes and prints in lower case.
  const Case cases[] = {
      {kSampleHex, nullptr},
      {kSampleUpperHex, nullptr},
      {"", "the provided hex string is not a valid ObjectID"},
      {std::string(kSampleHex).substr(1), "the provided hex string is not a valid ObjectID"},
      {std::string(kSampleHex) + "0", "the provided hex string is not a valid ObjectID"},
      {"5f3e1a2b0011223344abcdeg", "encoding/hex: invalid byte: U+0067 'g'"},
      {"5f3e1a2b00 1223344abcdef", "encoding/hex: invalid byte: U+0020 ' '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const base::Result<ObjectID> id = ObjectIDFromHex(c.hex);
    if (c.want_error == nullptr) {
      ASSERT_TRUE(id.has_value()) << id.error().Message();
      EXPECT_EQ(*id, kSample);
      EXPECT_EQ(id->Hex(), kSampleHex);
    } else {
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(id.error().Message(), c.want_error);
    }
  }
  EXPECT_EQ(ObjectIDFromHex("abc").error(), ErrInvalidHex);
}

TEST(ObjectID, UnmarshalText) {
  ObjectID id = kSample;
  EXPECT_EQ(id.UnmarshalText(""), nullptr);
  EXPECT_EQ(id, kSample);
  EXPECT_EQ(id.UnmarshalText("123"), ErrInvalidHex);
  EXPECT_EQ(id, kSample);
  // Input in upper case now replaces the value, which the earlier empty and too-short texts left
  // alone.
  EXPECT_EQ(id.UnmarshalText(std::string(24, 'F')), nullptr);
  EXPECT_EQ(id.Hex(), std::string(24, 'f'));
}

TEST(ObjectID, UnmarshalJSON) {
  const ObjectID raw({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l'});
  const std::string other_hex(24, '1');
  const ObjectID other = *ObjectIDFromHex(other_hex);
  struct Case {
    std::string json;
    ObjectID want;           // every case starts from kSample
    const char* want_error;  // nullptr: none
  };
  // The order of the checks decides these results. Only the exact text "null" is a no-op; " null"
  // goes to the JSON parser, yields a null without an "$oid" and fails. A leading quote sends the
  // inner text to UnmarshalText, so "" changes nothing and "12" has the wrong length. Twelve
  // digits are a valid JSON number, so they are rejected as a number and not stored as raw bytes.
  const Case cases[] = {
      {"null", kSample, nullptr},
      {"\"\"", kSample, nullptr},  // an empty JSON string changes nothing
      {"\"" + std::string(kSampleUpperHex) + "\"", kSample, nullptr},
      {"\"" + other_hex + "\"", other, nullptr},
      {R"({"$oid":")" + other_hex + R"(","x":[1]})", other, nullptr},
      {R"({"$OID":")" + other_hex + R"("})", other, nullptr},
      {"abcdefghijkl", raw, nullptr},  // twelve bytes that are not JSON: the bytes themselves
      {"\"12\"", kSample, "the provided hex string is not a valid ObjectID"},
      {"{}", kSample, "not an extended JSON ObjectID"},
      {R"({"$oid":null})", kSample, "not an extended JSON ObjectID"},
      {R"({"oid":"x"})", kSample, "not an extended JSON ObjectID"},
      {" null", kSample, "not an extended JSON ObjectID"},
      {R"({"$oid":""})", kSample, "the provided hex string is not a valid ObjectID"},
      {R"({"$oid":"5f3e1a2b0011223344abcdeg"})", kSample, "encoding/hex: invalid byte: U+0067 'g'"},
      // Twelve bytes that are JSON are read as JSON.
      {R"({"$oid":"1"})", kSample, "the provided hex string is not a valid ObjectID"},
      {R"({"$oid":12})", kSample,
       "failed to parse extended JSON ObjectID: cannot unmarshal number into the \"$oid\" member "
       "of type string"},
      {"123456789012", kSample,
       "failed to parse extended JSON ObjectID: cannot unmarshal number into an ObjectID record"},
      {"[1]", kSample,
       "failed to parse extended JSON ObjectID: cannot unmarshal array into an ObjectID record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    ObjectID id = kSample;
    const base::Error err = id.UnmarshalJSON(c.json);
    if (c.want_error == nullptr) {
      EXPECT_EQ(err, nullptr) << err.Message();
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err.Message(), c.want_error);
    }
    // Checked after failures too: want is kSample in every error case, so a partly written
    // identifier would show.
    EXPECT_EQ(id, c.want);
  }
}

TEST(ObjectID, UnmarshalJSONSyntaxErrorKeepsCause) {
  ObjectID id = kSample;
  // A truncated object, empty input and a number too large for a double all make the parser throw.
  // In the last one the short "$oid" is never examined, because parsing fails first.
  for (const char* json : {"{\"$oid\":", "", R"({"$oid":"0","n":1e999})"}) {
    SCOPED_TRACE(json);
    const base::Error err = id.UnmarshalJSON(json);
    ASSERT_NE(err, nullptr);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(err.Message().rfind("failed to parse extended JSON ObjectID: ", 0), 0u);
    // The parser's own error must stay reachable as the single wrapped cause, not just as part of
    // the message.
    ASSERT_EQ(err.Unwrap().size(), 1u);
    EXPECT_NE(err.Unwrap()[0].Message().find("[json.exception."), std::string::npos);
    EXPECT_EQ(id, kSample);
  }
}

TEST(ObjectID, JSONRoundTrip) {
  const ObjectID made = NewObjectID();
  ObjectID back;
  // MarshalJSON writes a quoted string, so this goes through the quote branch and UnmarshalText,
  // not the "$oid" object. Starting from zero bytes, back can equal made only if the parse stored
  // it.
  ASSERT_EQ(back.UnmarshalJSON(made.MarshalJSON()), nullptr);
  EXPECT_EQ(back, made);
}

}  // namespace objectid_test
}  // namespace quarro::bson
