/*
 * Tests the natural order selection from request entries to lookups, statistics and the persisted
 * form. The helpers build entries and valid filters, and most tests run a table of named cases
 * whose name is added to each failure by SCOPED_TRACE. Error texts, JSON and stored documents are
 * compared as exact strings, so a change in wording, key order or spelling fails here.
 */
#include "internal/tandry/naturalscanfilter/filter.h"

#include <gtest/gtest.h>

#include "internal/tandry/namespacefilter/filter.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/extjson.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bson/raw.h"

namespace tandry::naturalscanfilter {
namespace filter_test {

namespace bson = quarro::bson;
namespace le = shared::labelederror;
using Names = std::vector<std::string>;

// Whole leaves the list unset, while List sets it even when it is empty. The validation tells
// these two apart, so List("d1", {}) is an error and Whole("d1") is not.
NamespaceStringFilterEntry Whole(std::string db) { return {std::move(db), std::nullopt}; }
NamespaceStringFilterEntry List(std::string db, Names colls) {
  return {std::move(db), std::move(colls)};
}

// Reports an unexpected error without stopping the test, since a fatal assertion cannot be used in
// a function that returns a value. The fallback is a filter that selects nothing.
Filter MustBuild(const std::vector<NamespaceStringFilterEntry>& entries) {
  auto [filter, err] = validateAndCreateFilter(entries);
  EXPECT_FALSE(err) << err.Message();
  return filter.value_or(Filter());
}

TEST(NaturalScanFilter, InvalidEntriesWrapTheNamespaceFilterError) {
  struct Case {
    const char* name;
    std::vector<NamespaceStringFilterEntry> entries;
    std::string want;
  };
  // The first case shows that "." refuses even an empty list with its own message. The second has
  // a valid entry first, and the third shows that a select-all does not end the checking.
  const Case cases[] = {
      {"select-all with an empty list",
       {List(".", {})},
       "Collections must not be provided when selecting all databases using database '.': "
       "namespace filter is not valid"},
      {"select-all with names",
       {List("d1", {"a"}), List(".", {"x"})},
       "Collections must not be provided when selecting all databases using database '.': "
       "namespace filter is not valid"},
      {"an empty list after a valid select-all",
       {Whole("."), List("d1", {})},
       "collections array cannot be empty: namespace filter is not valid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [filter, err] = validateAndCreateFilter(c.entries);
    ASSERT_TRUE(err);
    EXPECT_FALSE(filter.has_value());
    EXPECT_EQ(err.Message(), c.want);
    // The validation error must still be found by type beneath the added message, not just by its
    // text.
    EXPECT_TRUE(base::As<namespacefilter::ValidationError>(err.ToError()) != nullptr);
    EXPECT_TRUE(err.Labels().Contains(le::kNonTransientError));
    EXPECT_TRUE(err.Labels().Contains(le::kInvalidUserInputError));
  }
}

TEST(NaturalScanFilter, SelectionsAndTheirMerging) {
  struct Probe {
    std::string db, coll;
    bool want;
  };
  struct Case {
    const char* name;
    std::vector<NamespaceStringFilterEntry> entries;
    std::vector<Probe> probes;
  };
  // The order of entries matters when a whole entry meets a list: whole first keeps d1.b selected,
  // list first leaves it out. The probes for names that were never listed are what show the
  // difference.
  const Case cases[] = {
      {"select-all wins over later entries",
       {Whole("."), List("d1", {"a"})},
       {{"d1", "a", true}, {"d1", "b", true}, {"other", "x", true}}},
      {"whole first stays whole",
       {Whole("d1"), List("d1", {"a"})},
       {{"d1", "a", true}, {"d1", "b", true}, {"d2", "a", false}}},
      {"a list first is not widened by a later whole entry",
       {List("d1", {"a"}), Whole("d1")},
       {{"d1", "a", true}, {"d1", "b", false}}},
      {"two lists are united",
       {List("d1", {"a"}), List("d1", {"b", "a"})},
       {{"d1", "a", true}, {"d1", "b", true}, {"d1", "c", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Held as an optional so that the probes go through the free function, which passes them on to
    // the method.
    std::optional<Filter> f = MustBuild(c.entries);
    for (const Probe& p : c.probes) {
      EXPECT_EQ(IsCollectionSelected(f, p.db, p.coll), p.want) << p.db << "." << p.coll;
    }
  }
  EXPECT_FALSE(IsCollectionSelected(std::nullopt, "d1", "a"));
}

TEST(NaturalScanFilter, NewFilterWithoutEntriesSelectsNothing) {
  webserver::api::StartRequest req;
  // No entries gives neither a filter nor an error, so callers must check both parts of the pair.
  auto [none, err] = NewFilter(req);
  EXPECT_FALSE(err);
  EXPECT_FALSE(none.has_value());
  req.CopyInNaturalOrder = {List("d1", {"a"})};
  auto [some, err2] = NewFilter(req);
  ASSERT_FALSE(err2) << err2.Message();
  ASSERT_TRUE(some.has_value());
  EXPECT_TRUE(some->IsCollectionSelected("d1", "a"));
}

TEST(NaturalScanFilter, StatsAndTheirJSONKeys) {
  // The three databases give two lists of 2 and 1 names, so the names add up to 3, the maximum is
  // 2 and the minimum 1. The whole d1 counts as a database but does not pull the minimum down to
  // 0.
  Stats s = GetStats(MustBuild({Whole("d1"), List("d2", {"a", "b"}), List("d3", {"c"})}));
  EXPECT_EQ(s, (Stats{.IsEverythingSelected = false,
                      .NumDatabaseFilters = 3,
                      .NumCollectionFilters = 3,
                      .NumDBFiltersWithAllColls = 1,
                      .MaxCollectionFiltersPerDB = 2,
                      .MinCollectionFiltersPerDB = 1}));
  EXPECT_EQ(MarshalJSON(s),
            R"({"is_everything_selected":false,"num_database_filters":3,)"
            R"("num_collection_filters":3,"num_db_filters_with_all_colls":1,)"
            R"("max_collection_filters_per_db":2,"min_collectionsfilters_per_db":1})");
  // With everything selected the counters stay at zero, even though the request also lists d1.
  Stats everything;
  everything.IsEverythingSelected = true;
  EXPECT_EQ(GetStats(MustBuild({Whole("."), List("d1", {"a"})})), everything);
  EXPECT_EQ(GetStats(std::nullopt), Stats{});
  // Only whole databases: no list, so no minimum.
  EXPECT_EQ(GetStats(MustBuild({Whole("d1")})).MinCollectionFiltersPerDB, 0);
}

std::string ExtJSON(const std::vector<uint8_t>& bytes) {
  auto text = bson::MarshalExtJSON(bson::Raw(bson::SharedBytes(bytes)), false, false);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// Each filter is written, compared as text, read back and compared as a value. This catches a
// mistake made the same way in both directions, which a round trip alone would miss.
TEST(NaturalScanFilter, PersistedFormRoundTrips) {
  struct Case {
    const char* name;
    Filter filter;
    std::string want;
  };
  // The names go in as b, a and come out as a, b because the set sorts them.
  const Case cases[] = {
      {"databases whole and listed", MustBuild({Whole("d1"), List("d2", {"b", "a"})}),
       R"({"selectAll":false,"dbsAndColls":{"d1":[],"d2":["a","b"]}})"},
      {"everything", MustBuild({Whole(".")}), R"({"selectAll":true,"dbsAndColls":null})"},
      {"nothing", Filter(), R"({"selectAll":false,"dbsAndColls":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = c.filter.MarshalBSON();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(ExtJSON(*bytes), c.want);
    Filter back;
    ASSERT_FALSE(back.UnmarshalBSON(*bytes));
    EXPECT_EQ(back, c.filter);
  }
  // An empty array must come back as a whole database and not as one with nothing selected.
  Filter whole;
  ASSERT_FALSE(whole.UnmarshalBSON(*MustBuild({Whole("d1")}).MarshalBSON()));
  EXPECT_TRUE(whole.IsCollectionSelected("d1", "anything"));
}

TEST(NaturalScanFilter, UnmarshalRefusesWhatIsNotThePersistedForm) {
  // Starts with a selection in place, so that a failed read which clears or partly replaces it
  // shows up in the comparison below.
  const Filter before = MustBuild({List("keep", {"me"})});
  struct Case {
    const char* name;
    bson::D doc;
    std::string want;
  };
  // The cases go one level deeper each time: the flag, the table, one database's value, one name.
  // In the last, "a" is read before the number fails, so it also checks that names already
  // collected are dropped.
  const Case cases[] = {
      {"selectAll a string", {{"selectAll", "yes"}}, R"(selectAll is not a boolean: "yes")"},
      {"dbsAndColls an array",
       {{"selectAll", false}, {"dbsAndColls", bson::A{"d1"}}},
       R"(dbsAndColls is not a document: ["d1"])"},
      {"a database not an array",
       {{"selectAll", false}, {"dbsAndColls", bson::D{{"d1", "a"}}}},
       "dbsAndColls.d1 is not an array"},
      {"a name not a string",
       {{"selectAll", false}, {"dbsAndColls", bson::D{{"d1", bson::A{"a", int32_t{1}}}}}},
       R"(dbsAndColls.d1 holds a non-string: {"$numberInt":"1"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = bson::Marshal(c.doc);
    ASSERT_TRUE(bytes.has_value());
    // A fresh copy for each case, so one failure cannot affect the next.
    Filter f = before;
    base::Error err = f.UnmarshalBSON(*bytes);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(f, before);  // nothing half-filled
  }
  Filter f;
  // Three bytes are fewer than the five of the smallest BSON document, so this fails before any
  // field is looked up.
  EXPECT_TRUE(f.UnmarshalBSON(std::vector<uint8_t>{1, 2, 3}));
}

}  // namespace filter_test
}  // namespace tandry::naturalscanfilter
