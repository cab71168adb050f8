/*
 * Checks the redaction of index specifications and the properties that verifier events produce.
 * The redaction cases compare documents through their extended JSON text, while the option test
 * compares maps directly. The event test feeds a redacted specification into an event, converts
 * each event together with one fixed set of migration properties, and compares the resulting JSON
 * with the event's own fields merged with those shared ones.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "quarro-driver/bson/extjson.h"
#include "shared/telemetry/properties_json.h"
#include "verifier/telemetry/events.h"
#include "verifier/telemetry/redact_index_spec.h"

namespace verifier::telemetry {
namespace telemetry_test {

namespace bson = quarro::bson;
using Json = nlohmann::json;

// Renders a document for comparison, so a mismatch prints readably and the order of elements
// counts. A conversion error becomes its message in angle brackets instead of ending the test.
std::string Text(const bson::D& d) {
  auto text = bson::MarshalExtJSON(d, true, false);
  return text ? std::string(text->begin(), text->end()) : "<" + text.error().Message() + ">";
}

TEST(RedactIndexSpec, Cases) {
  struct Case {
    std::string name;
    bson::D spec;
    bool redact_all;
    bson::D want;
  };
  // Expected texts keep their first and last characters: "a_1_b" has five, so three are masked and
  // "a***b" remains. Texts of one or two characters, such as "7" and "-1", have nothing between
  // the ends and come out unchanged, but as strings instead of numbers. The array case shows
  // masking of the whole rendered list, not of each element.
  const std::vector<Case> cases = {
      {"no name and no partial filter: unchanged",
       {{"v", int32_t{2}}, {"key", bson::D{{"a", int32_t{1}}}}, {"unique", true}},
       false,
       {{"v", int32_t{2}}, {"key", bson::D{{"a", int32_t{1}}}}, {"unique", true}}},
      {"the name is redacted, other texts stay",
       {{"name", "a_1_b"}, {"key", bson::D{{"loc", "2dsphere"}}}},
       false,
       {{"name", "a***b"}, {"key", bson::D{{"loc", "2dsphere"}}}}},
      {"a name inside a nested document",
       {{"opts", bson::D{{"name", "secret"}, {"other", "kept"}}}},
       false,
       {{"opts", bson::D{{"name", "s****t"}, {"other", "kept"}}}}},
      {"under partialFilterExpression every value keeps only its shape",
       {{"key", bson::D{{"a", int32_t{1}}}},
        {"partialFilterExpression", bson::D{{"qty", bson::D{{"$gt", int32_t{12345}}}},
                                            {"one", int64_t{7}},
                                            {"flag", true},
                                            {"ratio", 1.5},
                                            {"city", "Paris"},
                                            {"in", bson::A{int32_t{1}, int32_t{2}}}}},
        {"sparse", true}},
       false,
       {{"key", bson::D{{"a", int32_t{1}}}},
        {"partialFilterExpression", bson::D{{"qty", bson::D{{"$gt", "1***5"}}},
                                            {"one", "7"},
                                            {"flag", "t**e"},
                                            {"ratio", "1*5"},
                                            {"city", "P***s"},
                                            {"in", "[***]"}}},
        {"sparse", true}}},
      {"the flag set at the top redacts everything",
       {{"v", int32_t{2}}, {"key", bson::D{{"a", int32_t{-1}}}}},
       true,
       {{"v", "2"}, {"key", bson::D{{"a", "-1"}}}}},
  };
  for (const Case& c : cases) {
    // Adds the case's name to a failure message, since all cases share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(RedactIndexSpec(c.spec, c.redact_all)), Text(c.want));
  }
}

TEST(RedactIndexSpecOption, AbsentAndPresent) {
  base::Result<std::optional<bson::M>> absent = RedactIndexSpecOption({});
  // Two layers are checked: the outer result says that no error occurred, the inner optional that
  // there was no specification.
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());

  base::Result<std::optional<bson::M>> present = RedactIndexSpecOption(quarrogo::option::Some(
      bson::D{{"name", "idx"}, {"key", bson::D{{"b", int32_t{1}}, {"a", int32_t{1}}}}}));
  ASSERT_TRUE(present.has_value()) << present.error().Message();
  ASSERT_TRUE(present->has_value());
  // The nested key pattern must arrive as a map as well. It goes in as b, a and is expected as a,
  // b, because a map does not keep the order of a document's elements.
  EXPECT_EQ(**present,
            (bson::M{{"name", "i*x"}, {"key", bson::M{{"a", int32_t{1}}, {"b", int32_t{1}}}}}));
}

// The fixed migration properties passed to each conversion; WithProps lists the same values under
// their JSON names, so the two must change together.
MigrationProperties Props() {
  return {.TdID = "td",
          .TdVersion = "1.22.0",
          .SessionUUID = "s",
          .SrcClusterID = "src",
          .DstClusterID = "dst",
          .VantorLiveMigrateID = "",
          .Orchestrator = ""};
}

// Merges the shared properties into an event's expected fields. update overwrites a key already
// present, so an event field with one of these names would be lost from the expectation.
Json WithProps(Json j) {
  j.update(Json{{"td_id", "td"},
                {"td_version", "1.22.0"},
                {"session_uuid", "s"},
                {"src_cluster_id", "src"},
                {"dst_cluster_id", "dst"},
                {"vantor_live_migrate_id", ""},
                {"orchestrator", ""}});
  return j;
}

TEST(VerifierEvents, Properties) {
  VerificationSummaryEvent success;  // every count 0, both skipped records still written
  success.NumCollectionsSkippedOnSrc = {
      .NumTTLColls = 1, .NumCappedColls = 2, .NumCollatedColls = 0};

  IndexMismatchEvent index;
  index.MismatchType = "missing";
  index.DatabaseName = "d*b";
  index.CollectionName = "c";
  index.IndexName = "i*x";
  // Runs the real redaction instead of a handmade map: "abc" becomes "a*c" and the version stays
  // 2. The source specification is left unset, which the expected JSON shows as null.
  base::Result<std::optional<bson::M>> dst =
      RedactIndexSpecOption(quarrogo::option::Some(bson::D{{"v", int32_t{2}}, {"name", "abc"}}));
  // Must hold before the result is dereferenced on the next line.
  ASSERT_TRUE(dst.has_value());
  index.DstIndexSpec = *dst;

  FieldOrderMismatchEvent order;
  order.NumDocsCompared = 10;

  struct Case {
    // Points to the event objects above, which outlive the table; the base pointer lets one loop
    // check different event types.
    const shared::telemetry::Event* event;
    std::string name;
    Json want;
  };
  const std::vector<Case> cases = {
      {&success, "Verification Summary",
       WithProps({{"num_collections_skipped_on_src",
                   {{"NumTTLColls", 1.0}, {"NumCappedColls", 2.0}, {"NumCollatedColls", 0.0}}},
                  {"num_collections_skipped_on_dst",
                   {{"NumTTLColls", 0.0}, {"NumCappedColls", 0.0}, {"NumCollatedColls", 0.0}}},
                  {"collection_mismatch_count", 0.0},
                  {"index_mismatch_count", 0.0},
                  {"sharding_mismatch_count", 0.0},
                  {"checksum_mismatch_count", 0.0}})},
      {&index, "Index Mismatch",
       WithProps({{"mismatch_type", "missing"},
                  {"database_name", "d*b"},
                  {"collection_name", "c"},
                  {"index_name", "i*x"},
                  {"src_index_spec", nullptr},
                  {"dst_index_spec", {{"v", 2.0}, {"name", "a*c"}}}})},
      {&order, "Field Order Document Mismatches",
       WithProps(
           {{"num_docs_compared", 10.0}, {"num_docs_checked_with_mismatched_field_order", 0.0}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.event->Name(), c.name);
    base::Result<Json> got = shared::telemetry::ConvertEventToSegmentProperties(*c.event, Props());
    // Stops before got is dereferenced, and prints the conversion's error.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want) << got->dump();
  }
}

}  // namespace telemetry_test
}  // namespace verifier::telemetry
