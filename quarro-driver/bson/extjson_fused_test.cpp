/*
 * These tests hold the fused reading against the walk, which copies a document value by value from
 * a reader into a writer and so supplies the expected bytes and error texts. Two tables drive
 * them: texts that must be taken whole and texts that must be declined with the output untouched.
 * The last test joins texts from both tables into streams and reads them through three readers,
 * one for each road. After every call it compares error text, output bytes and reader state, so a
 * difference shows at the call where it first arises.
 */
#include "quarro-driver/bson/extjson_fused.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarro-driver/bson/byte_source.h"
#include "quarro-driver/bson/copier.h"
#include "quarro-driver/bson/extjson_reader.h"
#include "quarro-driver/bson/value_writer.h"

namespace quarro::bson {
namespace extjson_fused_test {

using namespace std::string_view_literals;

// Lends dst to a pooled writer and takes it back whether or not the copy failed. Without the last
// assignment dst would stay moved from, and the bytes of a failed document could not be compared
// between the roads.
base::Error AppendByWalk(std::vector<uint8_t>& dst, ValueReader& src) {
  PooledValueWriter vw = GetValueWriter();
  vw->ResetToAppend(std::move(dst));
  base::Error err = CopyDocument(*vw, src);
  dst = vw->TakeBytes();
  return err;
}

// Turns a null error into "ok", so that success and failure compare as plain text. Two separate
// error objects count as equal when their messages match.
std::string Outcome(const base::Error& err) { return err ? err.Message() : "ok"; }

// Texts the fused reading takes whole: every form it knows, with whitespace and escapes.
const std::string_view kTaken[] = {
    "{}",
    R"( { "a" : 1 , "b" : [ ] , "c" : { } } )",
    "{\"s\":\"plain\",\"e\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\",\"u\":\"\\u00e9\\u20ac\\ud83d\\ude00\"}",
    "{\"z\":\"a\\u0000b\",\"raw\":\"\x01\x7f\xff\xc3\"}",
    R"({"k\"ey\n":1,"long string over sixteen bytes with \"quotes\" in it":"and a value over it"})",
    R"({"i":[0,-0,7,2147483647,-2147483648,2147483648,-2147483649,9223372036854775807]})",
    R"({"big":[9223372036854775808,-9223372036854775809,123456789012345678901234567890]})",
    R"({"d":[0.5,-0.0,1e5,1E+5,2.5e-3,123.456e-7,1.7976931348623157e308,5e-324,0.1]})",
    R"({"d":[1234567.8828125,3.141592653589793,1e22,1e23,9007199254740993.0]})",
    R"({"t":true,"f":false,"n":null,"a":[true,false,null]})",
    R"({"o":{"$oid":"0123456789abcdefABCDEF01"},"n":{ "$numberInt" : "-007" }})",
    R"({"l":{"$numberLong":"9223372036854775807"},"m":{"$numberLong":"-9223372036854775808"}})",
    R"({"l":{"$numberLong":"+5"}})",
    R"({"d":[{"$numberDouble":"Infinity"},{"$numberDouble":"-Infinity"},{"$numberDouble":"NaN"}]})",
    R"({"d":{"$numberDouble":"1.5"},"e":{"$numberDouble":"007.25"},"f":{"$numberDouble":"1e-400"}})",
    R"({"t":{"$date":{"$numberLong":"1700000000123"}},"r":{"$date":"2023-11-14T22:13:20.123Z"}})",
    R"({"r":{"$date":"2020-01-01T00:00:00+0100"}})",
    R"({"x":{"$foo":1,"$oid":"0123456789abcdef01234567"},"y":{"a":{"b":{"c":[[{"d":1}]]}}}})",
};

// Texts it leaves to the parser: other wrappers, what the parser reads its own way, and every
// error.
const std::string_view kDeclined[] = {
    R"({"b":{"$binary":{"base64":"AQI=","subType":"80"}}})",
    R"({"c":{"$code":"f"}})",
    R"({"u":{"$uuid":"73ffd264-44b3-4c69-90e8-e7d1dfc035d4"}})",
    R"({"n":{"$numberDecimal":"1.5"}})",
    R"({"n":{"\u0024oid":"0123456789abcdef01234567"}})",
    R"({"o":{"$oid":"0123456789abcdef0123456"}})",
    R"({"o":{"$oid":"0123456789abcdef0123456g"}})",
    R"({"o":{"$oid":"0123456789abcdef01234567","x":1}})",
    R"({"o":{"$oid":5}})",
    R"({"n":{"$numberInt":"2147483648"}})",
    R"({"n":{"$numberInt":"x"}})",
    R"({"n":{"$numberLong":"9223372036854775808"}})",
    R"({"n":{"$numberDouble":"1e400"}})",
    R"({"n":{"$numberDouble":"abc"}})",
    R"({"t":{"$date":5}})",
    R"({"t":{"$date":{"$numberLong":"1","x":2}}})",
    R"({"t":{"$date":{"$numberInt":"1"}}})",
    R"({"t":{"$date":"not a date"}})",
    "{\"a\\u0000\":1}",
    "{\"a\x00\":1}"sv,
    R"({"s":"\ud800x"})",
    R"({"s":"\udc00"})",
    R"({"s":"\u12g4"})",
    R"({"s":"\q"})",
    R"({"n":01})",
    R"({"n":-})",
    R"({"n":1.})",
    R"({"n":.5})",
    R"({"n":1e})",
    R"({"n":1x})",
    R"({"n":1e400})",
    R"({"n":tru})",
    R"({"n":truex})",
    R"({"a":1,})",
    R"({"a":[1,]})",
    R"({"a" 1})",
    R"({"a":1)",
    R"({"a":"x)",
    "{\"a\":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]"
    "]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}",
    "[1]",
    "",
};

// The walk must succeed first, since its bytes are the expected value. The byte 9 ahead of the
// document puts it at offset 1, so a length or a write that counts from the start of the vector
// would show as a difference.
TEST(FusedDocument, TakesTheFormsItKnowsWithTheWalksBytes) {
  for (std::string_view text : kTaken) {
    SCOPED_TRACE(text);
    auto vr = NewExtJSONValueReader(text, false);
    ASSERT_TRUE(vr.has_value());
    std::vector<uint8_t> walk = {9};
    ASSERT_EQ(Outcome(AppendByWalk(walk, **vr)), "ok");
    std::vector<uint8_t> fused = {9};
    const FusedOutcome r = AppendFusedDocument(text, nullptr, false, fused);
    EXPECT_TRUE(r.done);
    EXPECT_EQ(fused, walk);
    // Only spaces may follow the bytes counted in used. For "{}" the rest is empty, and for the
    // second text one space is left. A count past the end of the text would make substr throw.
    EXPECT_EQ(text.substr(r.used).find_first_not_of(" "), std::string_view::npos);
  }
}

// The three bytes put in first must come back unchanged, with nothing added after them. Only size
// and contents are compared, so the vector may have grown its capacity.
TEST(FusedDocument, DeclinesLeavingTheBytesAsTheyWere) {
  for (std::string_view text : kDeclined) {
    SCOPED_TRACE(text);
    std::vector<uint8_t> dst = {1, 2, 3};
    EXPECT_FALSE(AppendFusedDocument(text, nullptr, false, dst).done);
    EXPECT_EQ(dst, (std::vector<uint8_t>{1, 2, 3}));
  }
  // The relaxed date forms are the parser's in canonical-only mode.
  std::vector<uint8_t> dst;
  // With canonical_only false a date text of this kind is taken, as kTaken shows, so the flag
  // alone makes the difference here.
  EXPECT_FALSE(AppendFusedDocument(R"({"t":{"$date":"2023-11-14T22:13:20Z"}})", nullptr,
                                   /*canonical_only=*/true, dst)
                   .done);
}

// Through AppendDocumentBytes, in place: the fused reading first (the default), the direct road
// alone, and the walk, call after call over a sequence of documents, agree on the error texts,
// the bytes and the reader's state. The declined and the taken document follow one another, so
// the parser state the fused reading leaves behind is used by the next call.
void ExpectSameOnEveryRoad(const std::string& text, bool canonical_only) {
  // Each road has a stream of its own over the same text, so one reader's progress cannot move
  // another's.
  MemoryByteStream fused_in(text);
  MemoryByteStream direct_in(text);
  MemoryByteStream walk_in(text);
  auto fused = NewExtJSONValueReader(fused_in, canonical_only);
  auto direct = NewExtJSONValueReader(direct_in, canonical_only);
  auto walk = NewExtJSONValueReader(walk_in, canonical_only);
  ASSERT_EQ(fused.has_value(), walk.has_value());
  ASSERT_EQ(direct.has_value(), walk.has_value());
  // When no reader could be made there is nothing further to compare; the two assertions above
  // have shown that all three agree on that.
  if (!walk) return;
  (*direct)->SetFusedForTest(false);
  std::vector<uint8_t> fused_bytes = {7};
  std::vector<uint8_t> direct_bytes = {7};
  std::vector<uint8_t> walk_bytes = {7};
  // A joined text holds at most three documents, so the fourth call reads past the last of them,
  // or calls once more after an error. The byte vectors are not reset between calls, so they must
  // also agree on all that came before.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // The walk goes first because its outcome is what the other two are measured by.
    const std::string expected = Outcome(AppendByWalk(walk_bytes, **walk));
    EXPECT_EQ(Outcome(AppendDocumentBytes(fused_bytes, **fused)), expected);
    EXPECT_EQ(Outcome(AppendDocumentBytes(direct_bytes, **direct)), expected);
    EXPECT_EQ(fused_bytes, walk_bytes);
    EXPECT_EQ(direct_bytes, walk_bytes);
    // Equal bytes are not enough: a reader left in another mode or frame could answer the next
    // call differently.
    EXPECT_EQ((*fused)->Type(), (*walk)->Type());
    EXPECT_EQ((*fused)->ModeForTest(), (*walk)->ModeForTest());
    EXPECT_EQ((*fused)->FrameForTest(), (*walk)->FrameForTest());
  }
}

TEST(FusedDocument, EveryRoadGivesTheSameOutcome) {
  for (bool canonical_only : {false, true}) {
    for (std::string_view a : kTaken) {
      for (std::string_view b : kDeclined) {
        SCOPED_TRACE(std::string(a) + " then " + std::string(b));
        // The text b stands between two others, so both the step into it and the step out of it
        // are tested. The closing {"z":1} shows whether reading goes on at the right byte after a
        // document the parser had to read.
        ExpectSameOnEveryRoad(std::string(a) + "\n" + std::string(b) + " {\"z\":1}",
                              canonical_only);
        // In the other order the document to decline comes first, when the reader is new and has
        // no earlier document behind it.
        ExpectSameOnEveryRoad(std::string(b) + " " + std::string(a), canonical_only);
      }
    }
  }
}

}  // namespace extjson_fused_test
}  // namespace quarro::bson
