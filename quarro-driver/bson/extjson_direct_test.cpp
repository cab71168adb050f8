/*
 * Runs the same Extended JSON text through two roads to BSON bytes and requires them to agree.
 * Each text is read by a pair of readers, one driven by the generic document copy into a binary
 * writer and one by the direct append, and after each call their messages, accumulated bytes and
 * reader state are compared. Because the readers live on across calls, a difference left behind by
 * a failure also shows in the calls after it. A last test checks a few results against fixed texts
 * instead, where agreement between the roads would prove nothing.
 */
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
#include "quarro-driver/bsoncore/document.h"

namespace quarro::bson {
namespace extjson_direct_test {

// The walk through the reader and a binary value writer, the road the direct one must match.
base::Error AppendByWalk(std::vector<uint8_t>& dst, ValueReader& src) {
  PooledValueWriter vw = GetValueWriter();
  // The writer takes over dst with what it already holds, so the new document lands behind earlier
  // ones and dst is empty until the bytes are taken back.
  vw->ResetToAppend(std::move(dst));
  base::Error err = CopyDocument(*vw, src);
  // Taken back on failure as well as on success, since the bytes left by a failed copy are part of
  // what the tests compare.
  dst = vw->TakeBytes();
  return err;
}

// Reduces an error to its message, so two errors of different types with equal texts count as
// equal here.
std::string Outcome(const base::Error& err) { return err ? err.Message() : "ok"; }

struct Case {
  const char* name;
  std::string_view text;
  bool canonical_only = false;
};

// Every value type, the wrapper forms, nesting, and the failures of reading, converting and
// writing at each depth; read three documents' worth from each text, in place and in small reads.
const Case kCases[] = {
    {"empty", ""},
    {"empty document", "{}"},
    {"sequence", R"({"a":1} {"b":[1,{"c":{}}]} {})"},
    {"scalars",
     R"({"s":"x","i":1,"l":{"$numberLong":"-5"},"d":1.5,"t":true,"f":false,"n":null,)"
     R"("o":{"$oid":"0123456789abcdef01234567"},"dd":{"$numberDouble":"NaN"},)"
     R"("dec":{"$numberDecimal":"1.10"},"ts":{"$timestamp":{"t":5,"i":1}},)"
     R"("re":{"$regularExpression":{"pattern":"p","options":"xsmi"}},)"
     R"("sym":{"$symbol":"s"},"u":{"$undefined":true},"mn":{"$minKey":1},"mx":{"$maxKey":1},)"
     R"("bin":{"$binary":{"base64":"AQI=","subType":"80"}},"old":{"$binary":"AQI=","$type":"2"},)"
     R"("uu":{"$uuid":"73ffd264-44b3-4c69-90e8-e7d1dfc035d4"},)"
     R"("ptr":{"$dbPointer":{"$ref":"db.c","$id":{"$oid":"0123456789abcdef01234567"}}}})"},
    {"dates", R"({"a":{"$date":{"$numberLong":"1"}},"b":{"$date":"1970-01-01T00:00:00.001Z"},)"
              R"("c":{"$date":-5},"d":{"$date":"2020-01-01T00:00:00+0100"}})"},
    {"dates canonical only", R"({"a":{"$date":{"$numberLong":"1"}},"b":{"$date":5}})", true},
    {"date pair failures",
     R"({"a":{"$date":{"$numberInt":"1"}}} {"b":{"$date":{"$numberLong":1}}})"},
    {"date nested wrapper", R"({"a":{"$date":{"$numberLong":{"$numberLong":"1"}}}})"},
    {"date shapes",
     R"({"a":{"$date":{"$numberLong":"1","x":2}}} {"b":{"$date":[]}} {"c":{"$date":{}}})"},
    {"code", R"j({"c":{"$code":"f(1)"},"w":{"$code":"g","$scope":{"x":[1,{"y":2}]}}, "z":1})j"},
    {"code failures",
     R"({"w":{"$code":1,"$scope":{}}} {"v":{"$code":"f","$scope":{"a":1},"q":1}})"},
    {"long array", R"({"a":[0,1,2,3,4,5,6,7,8,9,10,11,[[]],{"k":[null]}]})"},
    {"key with zero", R"({"ok":1,"a\u0000b":{"$numberInt":"1"}} {"x":1})"},
    {"key with zero before a double", R"({"a\u0000":1.5} {"x":1})"},
    {"document key with zero", R"({"a\u0000":{"b":1}} {"x":1})"},
    {"array key with zero", R"({"a\u0000":[1]} {"x":1})"},
    {"scope key with zero", R"({"a\u0000":{"$code":"c","$scope":{}}} {"x":1})"},
    {"regex with zero", R"({"r":{"$regularExpression":{"pattern":"a\u0000","options":""}}})"},
    {"regex unicode options",
     R"({"r":{"$regularExpression":{"pattern":"p","options":"\u00e9ba"}}})"},
    {"conversion failure", R"({"a":{"b":{"$numberInt":"x"}}} {"c":1})"},
    {"read failure", R"({"a":[1,{"b":{"$oid":5}}]} {"c":1})"},
    {"truncated", R"({"a":{"b":[1,2)"},
    {"bad token", R"({"a":[1,2,}]})"},
    {"missing colon", R"({"a" 1})"},
    {"top-level array", "[1,2]"},
    {"top-level scalar", "5"},
    {"unknown wrapper key", R"({"a":{"$regex":"x"}})"},
    {"scope first", R"({"a":{"$scope":{}}})"},
    {"deep arrays",
     std::string_view(
         "{\"a\":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
         "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
         "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
         "]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]"
         "]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]"
         "]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]"
         "}")},
};

// Reads up to four documents' worth of text through both roads, in place and in small reads,
// checking after every call that they agree.
void ExpectSameAsWalk(std::string_view text, bool canonical_only) {
  // The readers are built anew for each way of reading, because a reader keeps its position and
  // frames. Small reads matter beyond buffering: the fused pass needs the text whole in memory, so
  // they send documents through the element loop that the fused pass would otherwise take.
  for (size_t chunk : {MemoryByteStream::kNoReadLimit, size_t{3}}) {
    SCOPED_TRACE(chunk == 3 ? "in small reads" : "in place");
    MemoryByteStream walk_in(text, chunk);
    MemoryByteStream direct_in(text, chunk);
    auto walk = NewExtJSONValueReader(walk_in, canonical_only);
    auto direct = NewExtJSONValueReader(direct_in, canonical_only);
    ASSERT_EQ(walk.has_value(), direct.has_value());
    if (!walk) continue;
    std::vector<uint8_t> walk_bytes = {7};
    std::vector<uint8_t> direct_bytes = {7};
    // The texts hold at most three documents, so the fourth call shows what both roads do once the
    // input is used up or has failed. The byte vectors are not cleared between calls, which makes
    // later documents start at a nonzero offset and tests that lengths are measured from there.
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(Outcome(AppendByWalk(walk_bytes, **walk)),
                Outcome(AppendDocumentBytes(direct_bytes, **direct)));
      // Compared after failures too: the direct road must keep the same placeholders and finished
      // elements and cut the same unfinished one.
      EXPECT_EQ(walk_bytes, direct_bytes);
      // Type, mode and frame index together check the frames that the direct road rebuilds from
      // its stack of open containers.
      EXPECT_EQ((*walk)->Type(), (*direct)->Type());
      EXPECT_EQ((*walk)->ModeForTest(), (*direct)->ModeForTest());
      EXPECT_EQ((*walk)->FrameForTest(), (*direct)->FrameForTest());
    }
  }
}

// The nested traces name the case, the way of reading and the call number, which together identify
// a mismatch.
TEST(AppendDocumentDirect, MatchesTheWalkCallAfterCall) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ExpectSameAsWalk(c.text, c.canonical_only);
  }
}

// A key holding 0x00 fails at the write, after the value is read and converted: before every
// type of value, and with a value that fails to convert.
TEST(AppendDocumentDirect, KeyWithZeroBeforeEveryType) {
  // The value {"$numberInt":"x"} fails in conversion, so its error must win over the one for the
  // key. The two $code values differ in that the one with $scope opens a container before the key
  // is refused.
  const std::string_view kValues[] = {
      R"("s")",
      "1",
      "5000000000",
      "1.5",
      "true",
      "null",
      R"({"$numberInt":"x"})",
      R"({"$oid":"0123456789abcdef01234567"})",
      R"({"$numberDecimal":"1"})",
      R"({"$date":{"$numberLong":"1"}})",
      R"({"$date":"1970-01-01T00:00:00Z"})",
      R"({"$timestamp":{"t":1,"i":2}})",
      R"({"$regularExpression":{"pattern":"p","options":""}})",
      R"({"$symbol":"s"})",
      R"({"$undefined":true})",
      R"({"$minKey":1})",
      R"({"$maxKey":1})",
      R"({"$binary":{"base64":"","subType":"0"}})",
      R"({"$code":"c"})",
      R"({"$code":"c","$scope":{}})",
      R"({"$numberDouble":"1"})",
      R"({"$numberLong":"1"})",
      R"({"$dbPointer":{"$ref":"a","$id":{"$oid":"0123456789abcdef01234567"}}})",
      "{}",
      "[]",
      R"({"b":1})"};
  for (std::string_view value : kValues) {
    SCOPED_TRACE(value);
    // The element k is complete before the bad key comes, so its bytes must survive the cut back
    // to the start of the failing element. The second document then shows how each reader goes on
    // after the error.
    ExpectSameAsWalk(R"({"k":1,"a\u0000":)" + std::string(value) + R"(} {"x":1})", false);
  }
}

// A few outcomes spelled out, so that a fault shared by both roads still shows.
TEST(AppendDocumentDirect, Outcomes) {
  struct Expect {
    const char* name;
    std::string_view text;
    std::string outcome;
    std::string json;  // the canonical text of the bytes written (no spaces), when it succeeds
  };
  // The eleven array elements get the keys 0 to 10, so the last one needs two digits. The options
  // xmi must come back as imx, and the date of -1 covers a time before the epoch.
  const Expect kExpect[] = {
      {"array keys", R"({"a":[1,2,3,4,5,6,7,8,9,10,11]})", "ok",
       R"({"a":[{"$numberInt":"1"},{"$numberInt":"2"},{"$numberInt":"3"},{"$numberInt":"4"},)"
       R"({"$numberInt":"5"},{"$numberInt":"6"},{"$numberInt":"7"},{"$numberInt":"8"},)"
       R"({"$numberInt":"9"},{"$numberInt":"10"},{"$numberInt":"11"}]})"},
      {"sorted options", R"({"r":{"$regularExpression":{"pattern":"p","options":"xmi"}}})", "ok",
       R"({"r":{"$regularExpression":{"pattern":"p","options":"imx"}}})"},
      {"date pair", R"({"d":{"$date":{"$numberLong":"-1"}}})", "ok",
       R"({"d":{"$date":{"$numberLong":"-1"}}})"},
      {"code with scope", R"({"w":{"$code":"f","$scope":{"x":1}}})", "ok",
       R"({"w":{"$code":"f","$scope":{"x":{"$numberInt":"1"}}}})"},
      {"key with zero", R"({"a\u0000":1})", "BSON element key cannot contain null bytes", ""},
      {"date key", R"({"d":{"$date":{"$numberInt":"1"}}})",
       "invalid key in $date object: $numberInt", ""},
  };
  for (const Expect& e : kExpect) {
    SCOPED_TRACE(e.name);
    auto vr = NewExtJSONValueReader(e.text, false);
    ASSERT_TRUE(vr.has_value());
    std::vector<uint8_t> out;
    // Checked before the bytes, since the expected JSON is left empty for the failing texts and
    // the comparison below is skipped for them.
    EXPECT_EQ(Outcome(AppendDocumentBytes(out, **vr)), e.outcome);
    if (!e.json.empty()) {
      // Going back from bytes to text checks types as well as values, because the canonical form
      // spells an int32 as $numberInt.
      std::string text = bsoncore::Document(out).String();
      std::erase(text, ' ');  // the texts here hold no spaces of their own
      EXPECT_EQ(text, e.json);
    }
  }
}

}  // namespace extjson_direct_test
}  // namespace quarro::bson
