/*
 * Checks the decoding of a resume token's timestamp, the comparison of tokens, and their text and
 * log forms. The helpers build real BSON documents in memory and wrap them as tokens, so the tests
 * go through the same lookup and decoding as other callers. Error messages are compared in full in
 * nearly every case, which makes their wording, and the order in which faults are detected, part
 * of what is tested.
 */
#include "quarro-go/resumetoken/resumetoken.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eventlog/event.h"
#include "quarro-driver/bsoncore/append.h"

namespace quarrogo::resumetoken {
namespace resumetoken_test {

namespace bc = quarro::bsoncore;
using quarro::bson::Raw;
using quarro::bson::SharedBytes;
using quarro::bson::Timestamp;

// Takes the bytes as they are, without checking them, so that a test can also build a token from
// something that is no document.
ResumeToken Token(std::vector<uint8_t> bytes) {
  return ResumeToken(Raw(SharedBytes(std::move(bytes))));
}

// {_data: data} and, when extra is set, a further field after it.
ResumeToken DataToken(std::string_view data, bool extra = false) {
  std::vector<uint8_t> b;
  const int32_t start = bc::AppendDocumentStart(b);
  bc::AppendStringElement(b, "_data", data);
  // The extra field leaves `_data` alone, so the timestamp stays the same while the token's bytes
  // differ.
  if (extra) bc::AppendInt32Element(b, "_typeBits", 1);
  // A non-fatal check, because ASSERT macros return without a value and cannot be used in a
  // function that returns a token.
  EXPECT_FALSE(bc::AppendDocumentEnd(b, start));
  return Token(std::move(b));
}

std::string ObjectText(const ResumeToken& t) {
  eventlog::Event e = eventlog::Dict();
  t.MarshalEventObject(e);
  // The event is used as a bare dictionary, so the result is just the JSON object with the fields
  // the token wrote.
  return e.TakeClosedBuffer();
}

TEST(ResumeTokenTimestamp, Table) {
  // Eighteen digits make nine bytes: 0x82 is the type byte 130, 6553A1B2 the seconds (1699979698)
  // and 00000007 the increment. The rows below add to this string or shorten the layout. "8201",
  // for example, leaves one timestamp byte, which lands in the highest place and gives 0x01000000
  // = 16777216, while the four bytes in "8200000001" fill the seconds exactly and give 1.
  const std::string nine =
      "82"
      "6553A1B2"
      "00000007";
  struct Case {
    const char* name;
    std::string data;
    Timestamp want;
    std::string err;  // empty: no error
    bool eof = false;
  } cases[] = {
      {"type byte and eight bytes", nine, {0x6553A1B2, 7}, ""},
      {"bytes after the ninth change nothing", nine + "2B0229296E04", {0x6553A1B2, 7}, ""},
      {"lower case digits", "826553a1b200000007", {0x6553A1B2, 7}, ""},
      {"one byte after the type byte", "8201", {16777216, 0}, ""},
      {"four bytes", "8200000001", {1, 0}, ""},
      {"odd number of digits",
       nine + "1",
       {},
       "failed to decode to hex dataString: " + nine + "1: encoding/hex: odd length hex string"},
      {"a bad digit after eighteen good ones",
       nine + "zz",
       {},
       "failed to decode to hex dataString: " + nine +
           "zz: encoding/hex: invalid byte: U+007A 'z'"},
      {"empty string", "", {}, "failed to read type byte: EOF", true},
      {"type byte only", "82", {}, "failed to read timestamp data: EOF", true},
      {"type byte 0", "00", {}, "failed to decode dataString: 00, typeIdent is 0 (expected 130)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ts, err] = DataToken(c.data).Timestamp();
    if (c.err.empty()) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(ts, c.want);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.err);
      EXPECT_EQ(ts, zeroTs);
      // Matching text is not enough: the two messages ending in EOF must also wrap the ErrEOF
      // sentinel, so that callers can test for it, and the other errors must not.
      EXPECT_EQ(base::Is(err, ErrEOF), c.eof);
    }
  }
}

TEST(ResumeTokenTimestamp, DocumentFaults) {
  EXPECT_EQ(ResumeToken().Timestamp().second.Message(), "resume token is nil");

  std::vector<uint8_t> no_data;
  int32_t start = bc::AppendDocumentStart(no_data);
  bc::AppendInt32Element(no_data, "x", 1);
  ASSERT_FALSE(bc::AppendDocumentEnd(no_data, start));
  // The field x exists but `_data` does not, so the message carries the token's Extended JSON
  // followed by the lookup error.
  EXPECT_EQ(Token(no_data).Timestamp().second.Message(),
            "no _data element found in resume token ({\"x\":{\"$numberInt\":\"1\"}}): element not "
            "found");

  std::vector<uint8_t> int_data;
  start = bc::AppendDocumentStart(int_data);
  bc::AppendInt32Element(int_data, "_data", 5);
  ASSERT_FALSE(bc::AppendDocumentEnd(int_data, start));
  // Here the lookup succeeds and the type check fails, so the message shows the value of `_data`
  // alone, not the whole token.
  EXPECT_EQ(Token(int_data).Timestamp().second.Message(),
            "failed to decode resume token _data ({\"$numberInt\":\"5\"}) to string");

  // Bytes that are no document fail at the lookup, never read past their end.
  auto [ts, err] = Token({9, 0, 0, 0, 2}).Timestamp();
  ASSERT_TRUE(err);
  // The prefix declares nine bytes and only five are present. Such a token prints as nothing,
  // hence the empty parentheses, and only the start of the message is compared.
  EXPECT_TRUE(err.Message().starts_with("no _data element found in resume token ():"));
  EXPECT_EQ(ts, zeroTs);
}

TEST(ResumeToken, EmptinessAndEquality) {
  ResumeToken none;
  EXPECT_TRUE(none.IsEmpty());
  EXPECT_TRUE(none.Equals(ResumeToken()));
  ResumeToken a = DataToken("8201");
  EXPECT_FALSE(a.IsEmpty());
  EXPECT_TRUE(a.Equals(DataToken("8201")));
  // Both tokens hold the same `_data`, yet the further field makes them unequal, because the whole
  // document is compared.
  EXPECT_FALSE(a.Equals(DataToken("8201", /*extra=*/true)));
  EXPECT_FALSE(a.Equals(DataToken("8202")));
  EXPECT_FALSE(a.Equals(none));
  // The raw document is the same bytes, not a copy.
  EXPECT_EQ(a.Raw().bytes().data(), a.bytes().data());
}

TEST(ResumeToken, TextForms) {
  EXPECT_EQ(ResumeToken().String(), "(resume token is nil or empty)");
  EXPECT_EQ(DataToken("826553A1B200000007").String(),
            "`826553A1B200000007` (timestamp = {T:1699979698 I:7})");
  // The data stays visible although its type byte is wrong, and the decoding error takes the place
  // of the timestamp.
  EXPECT_EQ(DataToken("00").String(),
            "`00` (timestamp = <error getting timestamp from resume token: failed to decode "
            "dataString: 00, typeIdent is 0 (expected 130)>)");
  // A long _data is cut at 1024 bytes.
  const std::string long_data = "8201" + std::string(2000, '0');
  // The cut affects only the text shown. The timestamp comes from all 2004 digits, of which the
  // first ten bytes or fewer matter: after 82 come 01 and zeros, so the seconds are 0x01000000.
  EXPECT_EQ(DataToken(long_data).String(),
            "`" + long_data.substr(0, 1024) + "...` (timestamp = {T:16777216 I:0})");

  std::vector<uint8_t> no_data;
  const int32_t start = bc::AppendDocumentStart(no_data);
  bc::AppendInt32Element(no_data, "x", 1);
  ASSERT_FALSE(bc::AppendDocumentEnd(no_data, start));
  // The token appears twice in two layouts: the outer text has a space after the first colon, the
  // one inside the error has none.
  EXPECT_EQ(Token(no_data).String(),
            "{\"x\": {\"$numberInt\":\"1\"}} (timestamp = <error getting timestamp from resume "
            "token: no _data element found in resume token ({\"x\":{\"$numberInt\":\"1\"}}): "
            "element not found>)");
}

TEST(ResumeToken, LogForm) {
  EXPECT_EQ(ObjectText(DataToken("826553A1B200000007")),
            R"({"tokenData":"826553A1B200000007","timestamp":"{T:1699979698 I:7}"})");
  EXPECT_EQ(ObjectText(DataToken("82")),
            R"({"tokenData":"82","timestampError":"failed to read timestamp data: EOF"})");
  // An empty token stops at the failed lookup, so neither a timestamp nor a timestampError
  // follows.
  EXPECT_EQ(ObjectText(ResumeToken()),
            R"({"tokenDataError":"too few bytes to read next component"})");

  std::vector<uint8_t> int_data;
  const int32_t start = bc::AppendDocumentStart(int_data);
  bc::AppendInt32Element(int_data, "_data", 258);
  ASSERT_FALSE(bc::AppendDocumentEnd(int_data, start));
  // A value that is no string is logged as its raw bytes: the int32 258 is 0x102, stored
  // little-endian as 2 1 0 0.
  EXPECT_EQ(
      ObjectText(Token(int_data)),
      R"({"tokenData":"[2 1 0 0]","timestampError":"failed to decode resume token _data ({\"$numberInt\":\"258\"}) to string"})");
}

}  // namespace resumetoken_test
}  // namespace quarrogo::resumetoken
