/*
 * Checks the exact text that the log twins write for pipelines, collations, change stream options
 * and resume tokens. Each test builds a value, renders it through ObjectText or ArrayText without
 * a logger, and compares the result; where an error object follows, only the stable parts around
 * it are compared. The switch that permits user data is global state, so the pipeline tests set it
 * through UserDataScope, which puts the earlier value back.
 */
#include "shared/marshalable/marshalable.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "base/reflect/describe.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/bsoncore/append.h"
#include "shared/logger/user_data.h"

namespace shared::marshalable {
namespace marshalable_test {

namespace bson = quarro::bson;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Marshals into a free-standing dictionary event. TakeClosedBuffer adds the closing brace, so an
// object that writes no field comes out as "{}".
std::string ObjectText(const eventlog::LogObjectMarshaler& obj) {
  eventlog::Event e = eventlog::Dict();
  obj.MarshalEventObject(e);
  return e.TakeClosedBuffer();
}

std::string ArrayText(const eventlog::LogArrayMarshaler& arr) {
  eventlog::Array a = eventlog::Arr();
  arr.MarshalEventArray(a);
  std::string out;
  a.Write(out);
  return out;
}

// Turns the user-data switch on or off for one test and restores it afterwards.
class UserDataScope {
 public:
  // saved_ is initialized before the body runs, so it holds the value from before the change.
  explicit UserDataScope(bool allowed) : saved_(shared::logger::CanLogUserData()) {
    shared::logger::SetCanLogUserDataForTest(allowed);
  }
  // Being a destructor, this also runs when a failed ASSERT leaves the test early, so one test
  // cannot change the setting for the next.
  ~UserDataScope() { shared::logger::SetCanLogUserDataForTest(saved_); }

 private:
  bool saved_;
};

// Builds a BSON document with "_data" as its one element. The index from AppendDocumentStart must
// go to AppendDocumentEnd after the last element, because the length at the front is known only
// then. For "82AB" that makes 21 bytes: 4 length, 1 type, 6 name, 4 text length, 5 text with its
// zero, 1 terminator.
std::vector<uint8_t> TokenBytes(std::string_view data) {
  std::vector<uint8_t> doc;
  const int32_t start = quarro::bsoncore::AppendDocumentStart(doc);
  quarro::bsoncore::AppendStringElement(doc, "_data", data);
  // EXPECT and not ASSERT, since ASSERT returns without a value and so does not compile in a
  // function that returns one.
  EXPECT_EQ(quarro::bsoncore::AppendDocumentEnd(doc, start), nullptr);
  return doc;
}

// A well-formed token whose "_data" is an int32, which reaches the case of data that is present
// but not a text.
std::vector<uint8_t> IntTokenBytes() {
  std::vector<uint8_t> doc;
  const int32_t start = quarro::bsoncore::AppendDocumentStart(doc);
  quarro::bsoncore::AppendInt32Element(doc, "_data", 7);
  EXPECT_EQ(quarro::bsoncore::AppendDocumentEnd(doc, start), nullptr);
  return doc;
}

TEST(PipelineTest, WritesStagesAndExplainsUnconvertibleOnes) {
  UserDataScope scope(true);
  EXPECT_EQ(ArrayText(Pipeline{}), "[]");

  // The nil stage stands between two good ones to show that writing goes on after a failure.
  // Relaxed Extended JSON gives both the int32 and the int64 as bare numbers.
  const Pipeline p({bson::D{{"$match", bson::D{{"a", int32_t{1}}}}}, bson::D::Nil(),
                    bson::D{{"$limit", int64_t{3}}}});
  const std::string text = ArrayText(p);
  EXPECT_THAT(text, StartsWith(R"([{"$match":{"a":1}},{"pipelineElement":"",)"
                               R"("errorMarshalingPipelineElementToExtJSON":{)"));
  // An absent stage is a null, which has no document form.
  EXPECT_THAT(text, HasSubstr("WriteNull"));
  EXPECT_THAT(text, testing::EndsWith(R"(},{"$limit":3}])"));
}

TEST(PipelineTest, StageContentsNeedUserDataPermission) {
  UserDataScope scope(false);
  // The empty last document has no operator to name. It is still written, as "", so three stages
  // give three elements.
  const Pipeline p({bson::D{{"$match", bson::D{{"ssn", "123-45-6789"}}}},
                    bson::D{{"$project", bson::D{{"a", int32_t{1}}}}}, bson::D{}});
  EXPECT_EQ(ArrayText(p), R"(["$match","$project",""])");
}

TEST(CollationTest, WritesLocaleAlwaysAndOtherFieldsWhenSet) {
  EXPECT_EQ(ObjectText(Collation{}), R"({"locale":""})");
  quarro::options::Collation c;
  c.Locale = "fr";
  EXPECT_EQ(ObjectText(FromCollation(c)), R"({"locale":"fr"})");

  // Gives each remaining field a value that counts as set, so the expected text also fixes the
  // order of the keys.
  c.CaseLevel = true;
  c.CaseFirst = "upper";
  c.Strength = 2;
  c.NumericOrdering = true;
  c.Alternate = "shifted";
  c.MaxVariable = "punct";
  c.Normalization = true;
  c.Backwards = true;
  EXPECT_EQ(ObjectText(FromCollation(c)),
            R"({"locale":"fr","caseLevel":true,"caseFirst":"upper","strength":2,)"
            R"("numericOrdering":true,"alternate":"shifted","maxVariable":"punct",)"
            R"("normalization":true,"backwards":true})");
}

TEST(ChangeStreamOptionsTest, NothingSetWritesEmptyObject) {
  EXPECT_EQ(ObjectText(ChangeStreamOptions{}), "{}");
}

TEST(ChangeStreamOptionsTest, WritesSetFieldsInOrderFromMergedOptions) {
  quarro::options::Collation collation;
  collation.Locale = "en";
  auto custom = std::make_shared<bson::M>(bson::M{{"showSystemEvents", true}});
  auto ts = std::make_shared<bson::Timestamp>(bson::Timestamp{5, 1});
  // An optional that holds false is still written here, unlike the plain booleans of a collation,
  // which are left out when false. The 90 seconds come out as "1m30s".
  auto builder = quarro::options::ChangeStream()
                     .SetBatchSize(100)
                     .SetCollation(collation)
                     .SetComment(std::string("tandry"))
                     .SetFullDocument("updateLookup")
                     .SetMaxAwaitTime(std::chrono::seconds(90))
                     .SetShowExpandedEvents(false)
                     .SetStartAtOperationTime(ts)
                     .SetStartAfter(bson::Raw(bson::SharedBytes(TokenBytes("8263AB"))))
                     .SetCustomPipeline(custom);
  // Merging the builders can fail, so the result is checked before it is dereferenced.
  auto opts = quarro::options::NewOptions<quarro::options::ChangeStreamOptions>({&builder});
  ASSERT_TRUE(opts.has_value());

  // The operation time is referenced: a change before logging is seen.
  ts->I = 7;
  EXPECT_EQ(ObjectText(FromOptions(*opts)),
            R"({"batchSize":100,"collation":{"locale":"en"},"comment":"tandry",)"
            R"("fullDocument":"updateLookup","maxAwaitTime":"1m30s","showExpandedEvents":false,)"
            R"("startAtOperationTime":"&{T:5 I:7}","startAfter":{"tokenData":"8263AB"},)"
            R"("customPipeline":{"showSystemEvents":true}})");
}

TEST(ChangeStreamOptionsTest, ResumeTokens) {
  // Longer than the 1024 bytes that are kept: the expected text is 1024 letters and "...", 1027
  // characters in all.
  const std::string long_data(1500, 'a');
  struct Case {
    const char* name;
    quarro::options::AnyValue token;
    // The whole expected text. Empty means that only the start of a "tokenDataError" object is
    // checked.
    std::string want;
  };
  // The integer token shows its value as canonical Extended JSON inside a string, hence the
  // escaped quotes. The bytes {1, 2} cannot be a document, because a BSON document starts with a
  // four-byte length.
  const Case cases[] = {
      {"raw document", bson::Raw(bson::SharedBytes(TokenBytes("82AB"))),
       R"({"resumeAfter":{"tokenData":"82AB"}})"},
      {"byte list", TokenBytes("82CD"), R"({"resumeAfter":{"tokenData":"82CD"}})"},
      {"long data is cut", TokenBytes(long_data),
       R"({"resumeAfter":{"tokenData":")" + std::string(1024, 'a') + R"(..."}})"},
      {"data not a text", IntTokenBytes(),
       R"({"resumeAfter":{"tokenData":"{\"$numberInt\":\"7\"}"}})"},
      {"not a document", std::vector<uint8_t>{1, 2}, ""},
      {"text", std::string("82AB"),
       R"x({"resumeAfter":"wrong type (string); expected bson.Raw or compatible (82AB)"})x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChangeStreamOptions opts;
    opts.ResumeAfter = c.token;
    if (c.want.empty()) {
      EXPECT_THAT(ObjectText(opts), StartsWith(R"({"resumeAfter":{"tokenDataError":{)"));
    } else {
      EXPECT_EQ(ObjectText(opts), c.want);
    }
  }

  ChangeStreamOptions missing;
  // The smallest valid document: a little-endian length of 5 and the terminating zero. It parses,
  // so the error comes from the missing "_data" and not from bad bytes.
  std::vector<uint8_t> empty_doc = {5, 0, 0, 0, 0};
  missing.ResumeAfter = empty_doc;
  EXPECT_THAT(ObjectText(missing), StartsWith(R"({"resumeAfter":{"tokenDataError":{)"));
}

TEST(ChangeStreamOptionsTest, DocumentCommentAndCustomMap) {
  ChangeStreamOptions opts;
  opts.Comment = bson::D{{"by", "tandry"}};
  // The keys are given as b, a and expected as a, b: the map's text does not depend on the order
  // of insertion.
  opts.Custom = std::make_shared<const bson::M>(bson::M{{"b", int32_t{2}}, {"a", int64_t{1}}});
  EXPECT_EQ(ObjectText(opts), R"({"comment":{"by":"tandry"},"custom":{"a":1,"b":2}})");
}

TEST(ChangeStreamOptionsTest, UnconvertibleCustomMapsAreExplained) {
  // A value no codec takes, somewhere inside the map.
  const bson::Value unencodable = bson::Value::Of(std::complex<double>(1, 2));
  ChangeStreamOptions opts;
  // The bad value sits in a nested document, so the failure arises below the top level of the map
  // and must still be reported for the whole map.
  opts.Custom = std::make_shared<const bson::M>(bson::M{{"d", bson::D{{"c", unencodable}}}});
  opts.CustomPipeline = opts.Custom;
  const std::string text = ObjectText(opts);
  EXPECT_THAT(text, StartsWith(R"({"errorMarshalingCustomFieldToExtJSON":{)"));
  EXPECT_THAT(text, HasSubstr(R"(,"errorMarshalingCustomPipelineFieldToExtJSON":{)"));
  // The error key takes the place of "custom"; no partly converted map is left beside it.
  EXPECT_THAT(text, testing::Not(HasSubstr(R"("custom":)")));
}

}  // namespace marshalable_test
}  // namespace shared::marshalable
