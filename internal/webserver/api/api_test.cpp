/*
 * These tests pin down the plain helpers behind the API records: how an error gets its public
 * name, how the answer envelope becomes JSON, how filters are counted, and how a start request
 * loses its names. Records are built by hand and the results compared whole where equality is
 * defined. The last test joins the pieces: it redacts a filled request, checks the fields of the
 * result, and checks its Extended JSON text, because leaked names and telemetry keys show up
 * there.
 */
#include "internal/webserver/api/api.h"

#include <gtest/gtest.h>

#include "quarro-driver/bson/extjson.h"

namespace tandry::webserver::api {
namespace api_test {

TEST(WebAPIErrorName, DropsThePackageAndTheSuffix) {
  // An error whose type name each case picks. It keeps only a view, so the text passed in must
  // outlive it; the cases pass string literals.
  class Named final : public WebAPIError {
   public:
    explicit Named(std::string_view name) : name_(name) {}
    std::string Message() const override { return "m"; }
    std::string_view TypeName() const override { return name_; }
    bool Fatal() const override { return false; }

   private:
    std::string_view name_;
  };
  struct Case {
    std::string_view type;
    std::string name;
  };
  // The qualifier ends at the last dot and just one trailing "Error" goes: "a.b.ErrorError"
  // becomes "ErrorError", then "Error". A name without the suffix loses its package alone.
  for (const Case& c : std::vector<Case>{
           {"resumedata.InvalidStateTransitionError", "InvalidStateTransition"},
           {"ShardingOptionParsingError", "ShardingOptionParsing"},
           {"a.b.ErrorError", "Error"},
           {"pkg.NoSuffix", "NoSuffix"},
       }) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(WebAPIErrorName(Named(c.type)), c.name);
  }
  EXPECT_EQ(WebAPIErrorName(RequestInProgressError()), "RequestInProgress");
}

TEST(APIResponse, KeysInOrderAndAbsentOnesLeftOut) {
  // An absent optional drops its key altogether instead of writing null.
  EXPECT_EQ((APIResponse{.Success = true, .Error = {}, .ErrorDescription = {}}.ToJSON()),
            R"({"success":true})");
  // The expected text is a raw string, so \" and \n in it are two characters each: the quotes and
  // the line break must arrive escaped.
  EXPECT_EQ(
      (APIResponse{.Success = false, .Error = "X", .ErrorDescription = "say \"no\"\n"}.ToJSON()),
      R"({"success":false,"error":"X","errorDescription":"say \"no\"\n"})");
}

TEST(FilterStatsForTelemetry, CountEntriesAndCollections) {
  // No entries means no statistics, not a record of zeros.
  EXPECT_EQ(GetNamespaceFilterStatsForTelemetry({}), std::nullopt);
  std::vector<NamespaceFilterEntry> entries = {
      {.Database = "a",
       .DatabaseRegex = {},
       .Collections = std::vector<std::string>{"x", "y"},
       .CollectionsRegex = {}},
      {.Database = {},
       .DatabaseRegex = RegexSpec{.Pattern = "^d", .Options = {}},
       .Collections = std::vector<std::string>{"z"},
       .CollectionsRegex = RegexSpec{.Pattern = "c$", .Options = "i"}},
      {.Database = "b", .DatabaseRegex = {}, .Collections = {}, .CollectionsRegex = {}},
  };
  // Collections are counted by name, not by entry: 2 from "a", 1 from the regex entry and none
  // from "b" make 3. The database filters are "a" and "b"; the second entry counts as a regex
  // instead.
  EXPECT_EQ(GetNamespaceFilterStatsForTelemetry(entries),
            (NamespaceFilterStatsForTelemetry{.NumFilterEntries = 3,
                                              .NumDatabaseFilters = 2,
                                              .NumDatabaseRegexFilters = 1,
                                              .NumCollectionFilters = 3,
                                              .NumCollectionRegexFilters = 1}));

  EXPECT_EQ(GetNamespaceStringFilterStatsForTelemetry({}, "."), std::nullopt);
  std::vector<NamespaceStringFilterEntry> natural = {{"db", std::vector<std::string>{"a", "b"}},
                                                     {"other", std::nullopt}};
  EXPECT_EQ(
      GetNamespaceStringFilterStatsForTelemetry(natural, "."),
      (NamespaceStringFilterStatsForTelemetry{
          .NumDatabaseFilters = 2, .NumCollectionFilters = 2, .IsEverythingSelected = false}));
  // The second argument names the database that stands for everything; one entry with that name is
  // enough to set the flag, whatever else is listed.
  natural.push_back({".", {}});
  EXPECT_TRUE(GetNamespaceStringFilterStatsForTelemetry(natural, ".")->IsEverythingSelected);
}

TEST(StartRequest, RedactedForTelemetryKeepsNoNames) {
  StartRequest req;
  req.Source = "cluster0";
  req.Destination = "cluster1";
  req.Reversible = true;
  // Two entries and two true flags, so that the single placeholder entry and the false flags
  // expected below cannot be mistaken for copied values.
  req.Sharding =
      ShardingRequest{.ShardingEntries =
                          std::vector<ShardingEntry>{
                              {"secretdb",
                               "secretcoll",
                               {{quarro::bson::M{{"k", quarro::bson::Value(int32_t{1})}}}}},
                              {"db2", "c2", {}}},
                      .IgnoreUnusedShardingEntries = true,
                      .CreateSupportingIndexes = true};
  req.IncludeNamespaces =
      std::vector<NamespaceFilterEntry>{{.Database = "secretdb",
                                         .DatabaseRegex = {},
                                         .Collections = std::vector<std::string>{"c"},
                                         .CollectionsRegex = {}}};
  // Selects everything and also carries a collection name, which must not reach the statistics.
  req.CopyInNaturalOrder = {{".", std::vector<std::string>{"secretcoll"}}};
  req.BuildIndexes = "never";
  req.SkipDiskSpaceCheck = true;
  req.Verification = VerificationOptions{.Enabled = true, .StartAt = "cea"};

  RedactedStartRequest r = req.RedactedStartRequestForTelemetry();
  auto text = quarro::bson::MarshalExtJSON(r, false, false);
  ASSERT_TRUE(text.has_value());
  // The main database and collection names share the word "secret", so one search covers the
  // sharding entries and both filters.
  EXPECT_EQ(text->find("secret"), std::string::npos) << *text;
  EXPECT_EQ(r.Source, "cluster0");
  EXPECT_EQ(r.Destination, "cluster1");
  EXPECT_TRUE(r.Reversible);
  ASSERT_TRUE(r.Sharding && r.Sharding->ShardingEntries);
  ASSERT_EQ(r.Sharding->ShardingEntries->size(), 1u);
  const ShardingEntry& only = r.Sharding->ShardingEntries->front();
  EXPECT_EQ(only.Database, "<DB names are REDACTED>");
  EXPECT_EQ(only.Collection, "<Collection names are REDACTED>");
  EXPECT_TRUE(only.ShardCollection.Key.empty());
  // Both flags were true in the request: the replacement sharding record starts from its defaults
  // and does not carry them over.
  EXPECT_FALSE(r.Sharding->IgnoreUnusedShardingEntries);
  EXPECT_FALSE(r.Sharding->CreateSupportingIndexes);
  EXPECT_EQ(r.IncludeNamespacesFilterStats->NumFilterEntries, 1);
  EXPECT_EQ(r.ExcludeNamespacesFilterStats, std::nullopt);
  EXPECT_TRUE(r.CopyInNaturalOrderFilterStats->IsEverythingSelected);
  EXPECT_EQ(r.BuildIndexes, "never");
  EXPECT_TRUE(r.SkipDiskSpaceCheck);
  EXPECT_EQ(r.Verification->StartAt, "cea");
  EXPECT_FALSE(r.SupportOlderVersions);
  EXPECT_FALSE(r.EnableUserWriteBlocking);
  // The telemetry keys.
  for (const char* key :
       {"\"include_namespaces_filter_stats\":{\"num_filter_entries\":1",
        "\"copy_in_natural_order_filter_stats\"", "\"skipDiskSpaceCheck\":true"}) {
    // The statistics use snake case keys and the options camel case, so both spellings are held
    // fixed here.
    EXPECT_NE(text->find(key), std::string::npos) << key << " in " << *text;
  }
  EXPECT_EQ(text->find("exclude_namespaces_filter_stats"), std::string::npos);
}

}  // namespace api_test
}  // namespace tandry::webserver::api
