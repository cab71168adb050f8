/*
 * Runs the catalog listing against clusters the fixture starts, and checks both the specs that
 * come back and the commands the recorder saw on the way. Each test starts a cluster, creates its
 * namespaces and then calls the listing through src_ or dst_. The server version decides the road:
 * 5.0.0 must send no aggregate, while 8.0.0 must send some. Where a test counts commands, it
 * clears the recorder first so that earlier traffic does not mix in.
 */
#include "internal/tandry/listcatalogspec/listcatalogspec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/tandry/util/collectionutils/catalog_fixture_for_test.h"
#include "quarro-driver/bson/document.h"

namespace tandry::listcatalogspec {
namespace listcatalogspec_test {

namespace bson = quarro::bson;
namespace nf = namespacefilter;
using util::collectionutils::testing::CatalogFixture;
using util::dbtypes::testing::Json;
using util::dbtypes::testing::ToJson;

// "db: name/type name/type; ..." of a listing, in its order within each database.
nf::NamespaceFilterEntry Entry(std::string db, std::optional<std::vector<std::string>> colls) {
  nf::NamespaceFilterEntry e;
  e.Database = std::move(db);
  // std::nullopt leaves the collection list absent, which makes the entry stand for the whole
  // database; a list limits it to the named collections.
  e.Collections = std::move(colls);
  return e;
}

// Databases follow the order of names, not that of the map, and specs keep their order in the
// vector, so one string comparison checks both orders. A name with no entry in the table makes
// at() throw, which fails the test. An empty listing gives an empty string.
std::string Text(const std::vector<std::string>& names, const SpecTable& table) {
  std::string out;
  for (const std::string& db : names) {
    out += db + ":";
    for (const SpecPtr& s : table.at(db)) out += " " + s->CollName + "/" + s->Type;
    out += "; ";
  }
  return out;
}

// The view is created between x and y, so a listing in plain creation order would fail the
// views-first check. The two __qdb_internal_tandry databases and config hold one collection each
// and must never appear in the result.
class Listing : public CatalogFixture {
 protected:
  void Populate() {
    Create("a", "x");
    Create("a", "v", bson::D{{"viewOn", "x"}, {"pipeline", bson::A{}}});
    Create("a", "y");
    Create("b", "z");
    Create("__qdb_internal_tandry", "meta");
    Create("__qdb_internal_tandry_verifier_src", "m");
    Create("config", "settings2");
  }
};

TEST_F(Listing, BothRoadsAgree) {
  for (const char* version : {"8.0.0", "5.0.0"}) {
    SCOPED_TRACE(version);
    StartCluster(version);
    Populate();
    // Populate's own commands are dropped here, so the aggregate check below sees only what the
    // listing sent.
    recorder_.Clear();
    auto [names, table, err] = GetDBNamesAndSpecs(ctx_, settings_, *src_, std::nullopt, nullptr);
    ASSERT_FALSE(err) << err.Message();
    const bool older = std::string(version) == "5.0.0";
    EXPECT_EQ(Text(names, table), "a: v/view x/collection y/collection; b: z/collection; ");
    EXPECT_EQ(recorder_.Named("aggregate").empty(), older);
    // Index 1 is x because the view v takes index 0, ahead of the collections.
    const SpecPtr& x = table.at("a")[1];
    EXPECT_EQ(x->Ns, "a.x");
    EXPECT_EQ(x->UUIDOpt, UUIDOf("a", "x"));
    EXPECT_EQ(table.at("a")[0]->Options.Lookup("viewOn").StringValue(), "x");
    EXPECT_FALSE(table.at("a")[0]->UUIDOpt.has_value());

    // Database b is both included and excluded, and exclusion wins. Database a is included only
    // for x, so v and y drop out and "a: x/collection; " is all that remains.
    auto [filter, ferr] = nf::NewFilter(
        std::vector<nf::NamespaceFilterEntry>{Entry("a", std::vector<std::string>{"x"}),
                                              Entry("b", std::nullopt)},
        std::vector<nf::NamespaceFilterEntry>{Entry("b", std::nullopt)});
    ASSERT_FALSE(ferr);
    auto [fnames, ftable, ferr2] =
        GetDBNamesAndSpecs(ctx_, settings_, *src_, std::nullopt, filter.get());
    ASSERT_FALSE(ferr2) << ferr2.Message();
    EXPECT_EQ(Text(fnames, ftable), "a: x/collection; ");
    // The fixture is taken down by hand so that the next version starts on a fresh cluster, with
    // the client released before the cluster. The test framework calls TearDown again after the
    // body, so it has to bear a second call with both pointers already reset.
    TearDown();
    client_.reset();
    cluster_.reset();
  }
}

TEST_F(Listing, ReadConcernCarriesTheClusterTimeOnlyWhenGiven) {
  StartCluster();
  Create("a", "x");
  auto [names, table, err] = GetDBNamesAndSpecs(ctx_, settings_, *src_, std::nullopt, nullptr);
  ASSERT_FALSE(err) << err.Message();
  for (const auto& sent : recorder_.Named("aggregate")) {
    // The whole object is compared, so a stray afterClusterTime would fail here.
    EXPECT_EQ(ToJson(sent.command)["readConcern"], Json::parse(R"({"level":"majority"})"));
  }
  recorder_.Clear();
  const bson::Timestamp ts{1, 1};
  auto [n2, t2, err2] = GetDBNamesAndSpecs(ctx_, settings_, *src_, ts, nullptr);
  ASSERT_FALSE(err2) << err2.Message();
  auto sent = recorder_.Named("aggregate");
  // The count is asserted because sent[1] is read below. It is 2 because a.x is the only user
  // collection; a second one would add another collection-level read.
  ASSERT_EQ(sent.size(), 2u);  // the admin listing and one collection-level read
  for (const auto& s : sent) {
    EXPECT_EQ(
        ToJson(s.command)["readConcern"],
        Json::parse(R"({"level":"majority","afterClusterTime":{"$timestamp":{"t":1,"i":1}}})"));
  }
  EXPECT_EQ(ToJson(sent[1].command)["aggregate"], "x");
  EXPECT_TRUE(ToJson(sent[1].command).contains("collectionUUID"));
}

TEST_F(Listing, CollectionLevelReadFollowsARenameAndSkipsADrop) {
  StartCluster();
  Create("a", "old");
  // The UUID is taken while the collection still answers to its old name. The lookup below then
  // passes the outdated name "old" with this UUID, and the UUID is what leads it to a.new.
  const UUID uuid = UUIDOf("a", "old");
  Run("admin", bson::D{{"renameCollection", "a.old"}, {"to", "a.new"}});
  auto [spec, err] = getCollectionLevelListCatalogSpec(ctx_, *src_, std::nullopt, uuid, "a", "old",
                                                       retry::New<SpecPtr>(settings_));
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(spec.has_value());
  EXPECT_EQ((*spec)->CollName, "new");
  EXPECT_EQ((*spec)->Ns, "a.new");
  EXPECT_EQ((*spec)->UUIDOpt, uuid);
  // options follow the $project: the UUID is no longer in them.
  EXPECT_TRUE((*spec)->Options.Lookup("uuid").IsZero());

  Run("a", bson::D{{"drop", "new"}});
  auto [gone, err2] = getCollectionLevelListCatalogSpec(ctx_, *src_, std::nullopt, uuid, "a", "new",
                                                        retry::New<SpecPtr>(settings_));
  // A dropped collection is reported as no error and no spec, so callers must test the optional
  // before using it.
  EXPECT_FALSE(err2) << err2.Message();
  EXPECT_FALSE(gone.has_value());
}

TEST_F(Listing, TimeseriesRefusedOnTheSourceListedOnTheDestination) {
  StartCluster();
  Create("m", "metrics", bson::D{{"timeseries", bson::D{{"timeField", "t"}}}});
  auto [names, table, err] = GetDBNamesAndSpecs(ctx_, settings_, *src_, std::nullopt, nullptr);
  ASSERT_TRUE(err);
  // One time-series collection fails the whole source listing instead of being left out. The full
  // text is compared, from the outer prefix to the inner cause, so rewording either layer breaks
  // this test.
  EXPECT_EQ(err.Message(),
            "failed to get source database specifications: `m.metrics` is a timeseries "
            "collection, which tandry forbids: unsupported collection");
  // Only the client differs from the call above; the same collection is then listed under its own
  // type.
  auto [dnames, dtable, derr] = GetDBNamesAndSpecs(ctx_, settings_, *dst_, std::nullopt, nullptr);
  ASSERT_FALSE(derr) << derr.Message();
  EXPECT_EQ(Text(dnames, dtable), "m: metrics/timeseries; ");
}

TEST_F(Listing, OlderRoadLeavesOutEmptyAndFilteredDatabases) {
  StartCluster("5.0.0");
  Create("a", "x");
  Create("only_system", "system.js");
  Create("filtered", "f");
  // No include list is given, so whatever is not excluded passes. The entry names the collection
  // f, not the whole database; "filtered" goes because no spec is left in it, just as only_system
  // does with its single system collection.
  auto [filter, ferr] = nf::NewFilter(
      std::nullopt,
      std::vector<nf::NamespaceFilterEntry>{Entry("filtered", std::vector<std::string>{"f"})});
  ASSERT_FALSE(ferr);
  auto [names, table, err] = GetDBNamesAndSpecs(ctx_, settings_, *src_, std::nullopt, filter.get());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Text(names, table), "a: x/collection; ");
  EXPECT_TRUE(recorder_.Named("aggregate").empty());
  // Without a cluster time the older road's commands carry no time (the typed clients add
  // their own read concern).
  for (const char* name : {"listCollections", "listDatabases"}) {
    for (const auto& s : recorder_.Named(name)) {
      EXPECT_FALSE(ToJson(s.command)["readConcern"].contains("afterClusterTime"))
          << ToJson(s.command).dump();
    }
  }
}

}  // namespace listcatalogspec_test
}  // namespace tandry::listcatalogspec
