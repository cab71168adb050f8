// The namespace filter's renderings as byte-exact fixtures (canonical Extended JSON, so key order
// and value types count) and as what a server makes of them: each stage runs in an aggregation
// over $documents rows on the in-process test cluster. Then widening and the stored form.

#include "verifier/namespacefilter/filter.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "internal/webserver/api/api.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/cursor.h"
#include "quarro-driver/quarro/database.h"
#include "quarro-driver/quarro/options/client_options.h"
#include "testcluster/cluster.h"

namespace verifier::namespacefilter {
namespace filter_test {

namespace bson = quarro::bson;
using Entry = tandry::webserver::api::NamespaceFilterEntry;
using Spec = tandry::webserver::api::RegexSpec;
using Names = std::set<std::string>;

// An empty colls leaves Collections unset, which is not the same as a present, empty list;
// RoundTrip sets the latter by hand.
Entry Db(std::string db, std::vector<std::string> colls = {}) {
  Entry e;
  e.Database = std::move(db);
  if (!colls.empty()) e.Collections = std::move(colls);
  return e;
}
// Options are unset by default. Passing "" instead makes a different filter for listCollections,
// where empty options are written out.
Entry DbRegex(std::string pattern, std::optional<std::string> options = std::nullopt) {
  Entry e;
  e.DatabaseRegex = Spec{.Pattern = std::move(pattern), .Options = std::move(options)};
  return e;
}
// Takes the entry by value, so it can be wrapped around either Db or DbRegex.
Entry WithCollRegex(Entry e, std::string pattern, std::optional<std::string> options) {
  e.CollectionsRegex = Spec{.Pattern = std::move(pattern), .Options = std::move(options)};
  return e;
}

// The catalog rows, the change events and the rename targets the stages are run over.
const char* const kNamespaces[] = {"a.x", "a.y", "a.X", "b.x", "t1.x", "ab.x", "a.tandry.tmp.1"};

// Cuts at the first dot, since collection names may contain more: "a.tandry.tmp.1" becomes
// database a and collection tandry.tmp.1. The name must contain a dot.
bson::D Split(const std::string& ns, const char* db_key, const char* coll_key) {
  const size_t dot = ns.find('.');
  return bson::D{{db_key, ns.substr(0, dot)}, {coll_key, ns.substr(dot + 1)}};
}

// One cluster and one client serve the whole suite. The tests store nothing, as the rows travel
// inside each pipeline, so they need no cleanup between them and can run in any order.
class FilterOnServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto c = testcluster::Cluster::Start({});
    ASSERT_TRUE(c) << c.error().Message();
    // The suite takes over ownership through a raw pointer; TearDownTestSuite deletes it.
    cluster_ = std::move(*c).release();
    auto o = quarro::options::Client();
    o->ApplyURI("quarrodb://" + cluster_->MemberAddresses()[0] + "/");
    auto client = quarro::Client::Connect({o});
    ASSERT_TRUE(client) << client.error().Message();
    client_ = new std::shared_ptr<quarro::Client>(std::move(*client));
  }
  static void TearDownTestSuite() {
    // The client goes first, while the cluster it is connected to still runs. The null check
    // covers a setup that stopped before connecting.
    if (client_ != nullptr) (void)(*client_)->Disconnect(base::Context());
    delete client_;
    delete cluster_;
    client_ = nullptr;
    cluster_ = nullptr;
  }

  // The values of `out_key` ("ns" rows: "db.coll") of the rows that pass the stages.
  static Names Passing(const bson::A& rows, bson::A stages, const std::string& out_key) {
    // $documents supplies the rows and has to be the first stage; the stages under test follow it.
    bson::A pipeline{bson::D{{"$documents", rows}}};
    for (bson::Value& s : stages) pipeline.push_back(std::move(s));
    // The aggregate value is 1 and not a collection name because the pipeline brings its own rows.
    const bson::D cmd{{"aggregate", int32_t{1}}, {"pipeline", pipeline}, {"cursor", bson::D{}}};
    auto cursor = (*client_)->Database("test").RunCommandCursor(base::Context(),
                                                                base::reflect::Value::OfConst(cmd));
    EXPECT_TRUE(cursor) << cursor.error().Message();
    Names out;
    // The EXPECT above records the failure but does not stop, and an ASSERT cannot be used in a
    // function that returns a value, so the null cursor is handled here.
    if (!cursor) return out;
    while ((*cursor)->Next(base::Context())) {
      // A row without a text under out_key shows up as "?" in the result, so the comparison fails
      // visibly instead of losing the row.
      auto v = quarro::bsoncore::Document((*cursor)->Current).Lookup(out_key).StringValueOK();
      out.insert(v.value_or("?"));
    }
    // Next returns false both at the end and on failure; only Err tells them apart, and without
    // this check a broken read would look like a short result.
    EXPECT_FALSE((*cursor)->Err()) << (*cursor)->Err().Message();
    (void)(*cursor)->Close(base::Context());
    return out;
  }

  // Every namespace as a catalog row {db, name, ns}.
  static Names Catalog(const Filter& f) {
    // For "a.x" the row is {db: "a", name: "x", ns: "a.x"}. The filter tests db and name; ns only
    // identifies the rows that passed.
    bson::A rows;
    for (const char* ns : kNamespaces) {
      bson::D row = Split(ns, "db", "name");
      row.push_back({"ns", ns});
      rows.push_back(std::move(row));
    }
    return Passing(rows, bson::A{f.CreateBSONForInitializerMatchStage()}, "ns");
  }

  // Every namespace as an insert event, and one rename from z.z.
  static Names Events(const Filter& f) {
    // Each insert points its "to" at z.z, a namespace outside kNamespaces, so a stage that tested
    // "to" in place of "ns" would give a different result for the include filters.
    bson::A rows;
    for (const char* ns : kNamespaces) {
      rows.push_back(bson::D{{"operationType", "insert"},
                             {"ns", Split(ns, "db", "coll")},
                             {"to", Split("z.z", "db", "coll")},
                             {"id", ns}});
    }
    // The reverse of the inserts: ns is z.z and only "to" is a known name. An include filter for a
    // lets this row through only by the operationType branch.
    rows.push_back(bson::D{{"operationType", "rename"},
                           {"ns", Split("z.z", "db", "coll")},
                           {"to", Split("a.x", "db", "coll")},
                           {"id", "rename"}});
    return Passing(rows, bson::A{f.CreateBSONForCSRMatchStage()}, "id");
  }

  // Every namespace as a rename target, through the traversal check over "to".
  static Names Targets(const Filter& f) {
    // The rows have no ns at all, so a condition rendered for the wrong field cannot match by
    // accident.
    bson::A rows;
    for (const char* ns : kNamespaces) {
      rows.push_back(bson::D{{"to", Split(ns, "db", "coll")}, {"id", ns}});
    }
    return Passing(rows, bson::A{bson::D{{"$match", f.CreateBSONForTraversalCheck("to")}}}, "id");
  }

  // The collections of database `db` among the namespaces, as listCollections rows {name}.
  static Names Listed(const Filter& f, const std::string& db) {
    bson::A rows;
    for (const std::string ns : kNamespaces) {
      // The dot in the prefix keeps database a from picking up "ab.x". The row then holds the bare
      // name, since for "a.x" the text from position 2 on is "x".
      if (ns.starts_with(db + ".")) rows.push_back(bson::D{{"name", ns.substr(db.size() + 1)}});
    }
    if (rows.empty()) return {};
    bson::A conditions;
    for (bson::D& d : f.CreateBSONForListCollectionsFilter(db)) conditions.push_back(std::move(d));
    bson::A stages;
    // The renderer returns separate conditions and leaves the $and to its caller, which is this
    // line. For an empty filter there are none, so no stage is added and all rows pass.
    if (!conditions.empty()) stages.push_back(bson::D{{"$match", bson::D{{"$and", conditions}}}});
    Names names = Passing(rows, std::move(stages), "name");
    Names out;
    // The rows had no database, so it is put back to make the names comparable with those from
    // Catalog.
    for (const std::string& n : names) out.insert(db + "." + n);
    return out;
  }

  // Everything the stages let through on every database, which must agree with the catalog.
  static Names ListedEverywhere(const Filter& f) {
    Names out;
    // These have to be the databases found in kNamespaces. A new one there must be added here too,
    // or the comparisons with Catalog will miss its collections.
    for (const char* db : {"a", "b", "t1", "ab"}) out.merge(Listed(f, db));
    return out;
  }

  // Plain pointers with manual deletion, so that teardown decides when cluster and client end, not
  // the destruction of static objects at program exit.
  static testcluster::Cluster* cluster_;
  static std::shared_ptr<quarro::Client>* client_;
};

testcluster::Cluster* FilterOnServer::cluster_ = nullptr;
std::shared_ptr<quarro::Client>* FilterOnServer::client_ = nullptr;

TEST_F(FilterOnServer, EmptyFilterPassesEverything) {
  const Filter f;
  EXPECT_TRUE(f.IsEmpty());
  // The exact text matters beside the results below: {} and some other condition that happens to
  // pass these seven names would look the same on the server.
  EXPECT_EQ(f.CreateBSONForInitializerMatchStage().String(), R"({"$match":{}})");
  EXPECT_EQ(f.CreateBSONForCSRMatchStage().String(),
            R"({"$match":{"$or":[{},{"operationType":"rename"}]}})");
  EXPECT_EQ(f.CreateBSONForTraversalCheck("ns").String(), "{}");
  EXPECT_TRUE(f.CreateBSONForListCollectionsFilter("a").empty());

  const Names all(std::begin(kNamespaces), std::end(kNamespaces));
  EXPECT_EQ(Catalog(f), all);
  // The rename row is expected for any filter, so it is added to the set by hand.
  Names events = all;
  events.insert("rename");
  EXPECT_EQ(Events(f), events);
  EXPECT_EQ(Targets(f), all);
  EXPECT_EQ(ListedEverywhere(f), all);
}

// Each case is checked twice: its rendering as text, and the names that pass when a server runs
// it. The text catches changes in key order and value types, the run catches a condition that is
// well formed but selects the wrong names.
TEST_F(FilterOnServer, MatchStages) {
  struct Case {
    const char* name;
    Filter filter;
    std::string catalog;  // M("db", "name")
    std::string events;   // M("ns.db", "ns.coll")
    // One set serves all four ways of reading the filter; the events additionally get the rename
    // row.
    Names passing;
  };
  // The names are chosen to tell close conditions apart. Database a must not take in ab.x; the
  // pattern ^t drops t1.x but keeps a.tandry.tmp.1, because it is tested on the database; and ^x
  // with option i takes a.x and a.X. In the last case ^a admits a.x, a.y, a.X, ab.x and
  // a.tandry.tmp.1, and the exclusion then removes a.y.
  const Case cases[] = {
      {"one database", Filter({Db("a")}, {}), R"({"$and":[{"$or":[{"db":"a"}]}]})",
       R"({"$and":[{"$or":[{"ns.db":"a"}]}]})", Names{"a.x", "a.y", "a.X", "a.tandry.tmp.1"}},
      {"two named collections", Filter({Db("a", {"x", "y"})}, {}),
       R"({"$and":[{"$or":[{"$and":[{"db":"a"},{"name":"x"}]},{"$and":[{"db":"a"},{"name":"y"}]}]}]})",
       R"({"$and":[{"$or":[{"$and":[{"ns.db":"a"},{"ns.coll":"x"}]},{"$and":[{"ns.db":"a"},{"ns.coll":"y"}]}]}]})",
       Names{"a.x", "a.y"}},
      {"exclusion by pattern", Filter({}, {DbRegex("^t")}),
       R"({"$and":[{"$nor":[{"$expr":{"$regexMatch":{"input":"$db","regex":{"$regularExpression":{"pattern":"^t","options":""}}}}}]}]})",
       R"({"$and":[{"$nor":[{"$expr":{"$regexMatch":{"input":"$ns.db","regex":{"$regularExpression":{"pattern":"^t","options":""}}}}}]}]})",
       Names{"a.x", "a.y", "a.X", "b.x", "ab.x", "a.tandry.tmp.1"}},
      {"collection pattern with options", Filter({WithCollRegex(Db("a"), "^x", "i")}, {}),
       R"({"$and":[{"$or":[{"$and":[{"db":"a"},{"$expr":{"$regexMatch":{"input":"$name","regex":{"$regularExpression":{"pattern":"^x","options":"i"}}}}}]}]}]})",
       R"({"$and":[{"$or":[{"$and":[{"ns.db":"a"},{"$expr":{"$regexMatch":{"input":"$ns.coll","regex":{"$regularExpression":{"pattern":"^x","options":"i"}}}}}]}]}]})",
       Names{"a.x", "a.X"}},
      {"include and exclude", Filter({DbRegex("^a")}, {Db("a", {"y"})}),
       R"({"$and":[{"$or":[{"$expr":{"$regexMatch":{"input":"$db","regex":{"$regularExpression":{"pattern":"^a","options":""}}}}}]},{"$nor":[{"$and":[{"db":"a"},{"name":"y"}]}]}]})",
       R"({"$and":[{"$or":[{"$expr":{"$regexMatch":{"input":"$ns.db","regex":{"$regularExpression":{"pattern":"^a","options":""}}}}}]},{"$nor":[{"$and":[{"ns.db":"a"},{"ns.coll":"y"}]}]}]})",
       Names{"a.x", "a.X", "ab.x", "a.tandry.tmp.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixtures hold only the inner condition; the $match around it, and for events the rename
    // branch, are added at the comparison.
    EXPECT_EQ(c.filter.CreateBSONForInitializerMatchStage().String(),
              std::string(R"({"$match":)") + c.catalog + "}");
    EXPECT_EQ(
        c.filter.CreateBSONForCSRMatchStage().String(),
        std::string(R"({"$match":{"$or":[)") + c.events + R"(,{"operationType":"rename"}]}})");
    std::string to = c.events;
    // Derives the third expected text from the events one: "ns.db" becomes "to.db" and "$ns.coll"
    // becomes "$to.coll". The loop ends because the replacement does not contain "ns."; a fixture
    // with that text inside a name or pattern would be altered as well.
    for (size_t at; (at = to.find("ns.")) != std::string::npos;) to.replace(at, 3, "to.");
    EXPECT_EQ(c.filter.CreateBSONForTraversalCheck("to").String(), to);

    EXPECT_EQ(Catalog(c.filter), c.passing);
    Names events = c.passing;
    events.insert("rename");
    EXPECT_EQ(Events(c.filter), events);
    EXPECT_EQ(Targets(c.filter), c.passing);
    EXPECT_EQ(ListedEverywhere(c.filter), c.passing);
  }
}

// Compares the rendering for one database with fixed texts, then runs the filter on each database
// and expects the same names as the catalog stage gives.
TEST_F(FilterOnServer, ListCollectionsFilters) {
  struct Case {
    const char* name;
    Filter filter;
    std::string db;
    std::vector<std::string> documents;
  };
  // The first two cases differ in how options are written: unset options leave the key out, empty
  // ones appear as "options":"". In the second, ^X without options admits only a.X, and the
  // exclusion of names ending in y does not touch it. The third has no include list, so only the
  // $nor document is expected.
  const Case cases[] = {
      {"pattern without options",
       Filter({[] {
                Entry e = DbRegex("^a");
                e.Collections = std::vector<std::string>{"x"};
                return e;
              }()},
              {}),
       "a",
       {R"({"$or":[{"$and":[{"$expr":{"$regexMatch":{"input":"a","regex":{"$literal":"^a"}}}},{"$or":[{"name":"x"}]}]}]})"}},
      {"empty options are written",
       Filter({WithCollRegex(Db("a"), "^X", "")}, {WithCollRegex(DbRegex("^a", "i"), "y$", "i")}),
       "a",
       {R"({"$or":[{"$and":[{"$expr":{"$eq":["a","a"]}},{"$expr":{"$regexMatch":{"input":"$name","regex":{"$literal":"^X"},"options":""}}}]}]})",
        R"({"$nor":[{"$and":[{"$expr":{"$regexMatch":{"input":"a","regex":{"$literal":"^a"},"options":"i"}}},{"$expr":{"$regexMatch":{"input":"$name","regex":{"$literal":"y$"},"options":"i"}}}]}]})"}},
      {"whole database",
       Filter({}, {Db("b")}),
       "b",
       {R"({"$nor":[{"$and":[{"$expr":{"$eq":["b","b"]}}]}]})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const bson::D& d : c.filter.CreateBSONForListCollectionsFilter(c.db)) {
      got.push_back(d.String());
    }
    EXPECT_EQ(got, c.documents);
    // The texts cover just c.db; this also checks the databases for which an entry's constant
    // comparison comes out false.
    EXPECT_EQ(ListedEverywhere(c.filter), Catalog(c.filter));
  }
}

TEST_F(FilterOnServer, WideningForTemporaryCollections) {
  // The entry for a names a collection and gains a companion, while b is taken whole and gains
  // none: two entries become three, with the companion directly before its origin.
  const Filter f({Db("a", {"x"}), Db("b")}, {Db("b", {"x"})});
  const Filter wide = f.WithIncludedTempCollections();
  ASSERT_EQ(wide.Include().size(), 3u);
  EXPECT_EQ(wide.Include()[0].Database, "a");
  EXPECT_FALSE(wide.Include()[0].Collections.has_value());
  ASSERT_TRUE(wide.Include()[0].CollectionsRegex.has_value());
  EXPECT_EQ(wide.Include()[0].CollectionsRegex->Pattern, "^\\Qtandry.tmp.\\E");
  EXPECT_EQ(wide.Include()[0].CollectionsRegex->Options, "");
  EXPECT_EQ(wide.Include()[1].Collections, std::vector<std::string>{"x"});
  EXPECT_EQ(wide.Include()[2].Database, "b");
  EXPECT_FALSE(wide.Include()[2].CollectionsRegex.has_value());
  EXPECT_EQ(wide.Exclude().size(), 1u);

  // b.x is included by the second entry but removed by the exclusion, so a.x alone is left.
  EXPECT_EQ(Catalog(f), (Names{"a.x"}));
  EXPECT_EQ(Catalog(wide), (Names{"a.x", "a.tandry.tmp.1"}));
  EXPECT_EQ(ListedEverywhere(wide), Catalog(wide));

  // Without include entries every namespace is already covered. Adding a companion here would turn
  // "everything" into "temporary collections only", so the list has to stay empty.
  const Filter empty_wide = Filter().WithIncludedTempCollections();
  EXPECT_TRUE(empty_wide.IsEmpty());
  const Filter exclude_only = Filter({}, {Db("b")}).WithIncludedTempCollections();
  EXPECT_TRUE(exclude_only.Include().empty());
}

TEST(FilterStored, RoundTrip) {
  Entry full = WithCollRegex(DbRegex("^a", "i"), "^x", std::nullopt);
  // Db cannot produce a present, empty list, so it is assigned directly. It must come back as []
  // and not as null.
  Entry empty_list = Db("c");
  empty_list.Collections = std::vector<std::string>{};
  const Filter filters[] = {
      Filter(),
      Filter({Db("a", {"x", "y"}), full, empty_list}, {}),
      Filter({}, {DbRegex("^t")}),
  };
  for (const Filter& f : filters) {
    auto bytes = f.MarshalBSON();
    ASSERT_TRUE(bytes) << bytes.error().Message();
    // Starts from an unrelated entry to show that reading replaces the old lists and does not add
    // to them.
    Filter back({Db("junk")}, {});
    // An error converts to true, so ASSERT_FALSE demands success here.
    ASSERT_FALSE(back.UnmarshalBSON(*bytes));
    EXPECT_EQ(back.CreateBSONForInitializerMatchStage().String(),
              f.CreateBSONForInitializerMatchStage().String());
    EXPECT_EQ(back.CreateBSONForCSRMatchStage().String(), f.CreateBSONForCSRMatchStage().String());
    auto again = back.MarshalBSON();
    ASSERT_TRUE(again);
    // Stricter than comparing renderings: a present, empty collection list and an unset one render
    // alike, and only the bytes show if one turned into the other.
    EXPECT_EQ(*again, *bytes);
    std::vector<std::string> lists, back_lists;
    // This rendering distinguishes unset from empty options, which the two match stages compared
    // above do not.
    for (const auto& d : f.CreateBSONForListCollectionsFilter("a")) lists.push_back(d.String());
    for (const auto& d : back.CreateBSONForListCollectionsFilter("a")) {
      back_lists.push_back(d.String());
    }
    EXPECT_EQ(back_lists, lists);
  }

  // Pins the stored layout itself. The round trip alone would still pass if writer and reader were
  // changed together, yet records written earlier could then no longer be read.
  auto bytes = Filter({full}, {}).MarshalBSON();
  ASSERT_TRUE(bytes);
  bson::D stored;
  ASSERT_FALSE(bson::Unmarshal(*bytes, stored));
  EXPECT_EQ(stored.String(),
            R"({"include":[{"database":null,"databaseregex":{"pattern":"^a","options":"i"},)"
            R"("collections":null,"collectionsregex":{"pattern":"^x","options":null}}],)"
            R"("exclude":null})");
}

TEST(FilterStored, MalformedDocumentsLeaveTheFilterAlone) {
  // Each document breaks a different level: the list itself, an element of it, a text field, a
  // collection name and a regex spec. The last three sit inside entries that are otherwise well
  // formed.
  const bson::D docs[] = {
      bson::D{{"include", "a"}},
      bson::D{{"include", bson::A{"a"}}},
      bson::D{{"include", bson::A{bson::D{{"database", int32_t{1}}}}}},
      bson::D{{"exclude", bson::A{bson::D{{"collections", bson::A{int32_t{1}}}}}}},
      bson::D{{"exclude", bson::A{bson::D{{"databaseregex", "x"}}}}},
  };
  for (const bson::D& d : docs) {
    SCOPED_TRACE(d.String());
    auto bytes = bson::Marshal(d);
    ASSERT_TRUE(bytes);
    // The filter starts with an entry of its own, so the checks below can tell "unchanged" from
    // "emptied".
    Filter f({Db("keep")}, {});
    EXPECT_TRUE(f.UnmarshalBSON(*bytes));
    ASSERT_EQ(f.Include().size(), 1u);
    EXPECT_EQ(f.Include()[0].Database, "keep");
  }
  Filter f;
  // The first four bytes are BSON's little-endian length and announce 9 bytes, but only 5 are
  // there, so validation fails before any field is looked up.
  const std::vector<uint8_t> truncated = {9, 0, 0, 0, 2};
  EXPECT_TRUE(f.UnmarshalBSON(truncated));
}

}  // namespace filter_test
}  // namespace verifier::namespacefilter
