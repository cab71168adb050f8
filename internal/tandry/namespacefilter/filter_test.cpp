/*
 * Checks a Filter in two ways: by comparing the exact text of its fragments and persisted form,
 * and by running the fragments on a test cluster. Small builders make request entries, MustFilter
 * turns them into a filter, and the plain tests compare errors, tables and JSON text. The
 * FilterEvaluation fixture starts a cluster for each test, feeds literal documents through the
 * fragments and compares the ids that come back, so no collection has to be created. An absent
 * list and an empty list are different inputs here: {} stands for the first and Entries{} for the
 * second.
 */
#include "internal/tandry/namespacefilter/filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bson/raw.h"
#include "testcluster/cluster.h"
#include "testcluster/core/value.h"
#include "testcluster/raw_client.h"

namespace tandry::namespacefilter {
namespace filter_test {

namespace bson = quarro::bson;
namespace le = shared::labelederror;
namespace tc = testcluster;
using webserver::api::RegexSpec;
using Entries = std::vector<NamespaceFilterEntry>;
using Names = std::vector<std::string>;

NamespaceFilterEntry Db(std::string db) {
  NamespaceFilterEntry e;
  e.Database = std::move(db);
  return e;
}
// The list is stored even when it is empty. DbColls("a", {}) therefore carries a present, empty
// list, which rule 4 rejects, while Db("a") leaves the field absent and means the whole database.
NamespaceFilterEntry DbColls(std::string db, Names colls) {
  NamespaceFilterEntry e = Db(std::move(db));
  e.Collections = std::move(colls);
  return e;
}
// Options left out stay absent in the entry, but the filter keeps them as an empty text:
// DbRegex("^tmp") is persisted as ["^tmp",""].
NamespaceFilterEntry DbRegex(std::string pattern, std::optional<std::string> options = {}) {
  NamespaceFilterEntry e;
  e.DatabaseRegex = RegexSpec{std::move(pattern), std::move(options)};
  return e;
}
// Names neither a database nor a database pattern, which is the input rule 2 rejects.
NamespaceFilterEntry CollsOnly(Names colls) {
  NamespaceFilterEntry e;
  e.Collections = std::move(colls);
  return e;
}
// The regex is present but its pattern is absent, so the entry gets past rule 2 and fails at rule
// 5.
NamespaceFilterEntry RegexWithoutPattern() {
  NamespaceFilterEntry e;
  e.DatabaseRegex = RegexSpec{};
  return e;
}
// The pattern is optional so that a caller can pass {} and get a regex without a pattern, as rule
// 9 needs. Applied to a DbColls entry, it gives the pair of collection fields that rule 4 refuses.
NamespaceFilterEntry WithCollRegex(NamespaceFilterEntry e, std::optional<std::string> pattern,
                                   std::optional<std::string> options = {}) {
  e.CollectionsRegex = RegexSpec{std::move(pattern), std::move(options)};
  return e;
}

// At least one list must be present, because two absent lists give a null filter and fail the
// check here. The checks are EXPECT since gtest's ASSERT macros cannot be used in a function that
// returns a value; after a failure the caller may still receive null.
std::shared_ptr<Filter> MustFilter(std::optional<Entries> include, std::optional<Entries> exclude) {
  auto [f, err] = NewFilter(include, exclude);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_NE(f, nullptr);
  return f;
}

// Comparing the rendered text rather than the tables also pins the key order and the difference
// between null and [] in the stored document.
std::string Persisted(const Filter& f) {
  auto bytes = f.MarshalBSON();
  EXPECT_TRUE(bytes.has_value());
  return bson::Raw(bson::SharedBytes(*bytes)).String();
}

TEST(NewFilter, RulesInOrderWithTheirTexts) {
  const std::string kInvalid = ": namespace filter is not valid";
  const std::string kIncl = "failed to create and validate the inclusion filter: ";
  const std::string kExcl = "failed to create and validate the exclusion filter: ";
  // This entry breaks two rules at once: it has both database fields and an empty collections
  // list. The expected text is that of rule 1, which shows that the rule order decides which error
  // the user sees.
  NamespaceFilterEntry both = Db("a");
  both.DatabaseRegex = RegexSpec{"^a", {}};
  both.Collections = Names{};
  struct Case {
    std::string name;
    std::optional<Entries> include, exclude;
    std::string want;  // empty: accepted
    std::string database = "", collection = "";
  } cases[] = {
      {"rule 1 before the empty collections",
       Entries{both},
       {},
       kIncl + "filter cannot support both `database` and `databaseRegex`" + kInvalid},
      {"rule 2",
       Entries{CollsOnly(Names{"x"})},
       {},
       kIncl + "either `database` or `databaseRegex` must be specified in filter" + kInvalid},
      {"rule 3",
       Entries{Db("a"), Db("admin")},
       {},
       kIncl + "inclusion filter cannot include internal databases like `admin`" + kInvalid,
       "admin"},
      {"rule 3 metadata database",
       Entries{DbColls("__qdb_internal_tandry", {"x"})},
       {},
       kIncl + "inclusion filter cannot include internal databases like `__qdb_internal_tandry`" +
           kInvalid,
       "__qdb_internal_tandry"},
      {"rule 3 not for excludes", {}, Entries{Db("admin"), Db("config")}, ""},
      {"rule 3 not for patterns", Entries{DbRegex("^adm")}, Entries{DbRegex("^adm")}, ""},
      {"rule 4 both",
       Entries{WithCollRegex(DbColls("a", {"x"}), "^y")},
       {},
       kIncl + "filter cannot support both `collections` and `collectionsRegex`" + kInvalid},
      {"rule 4 empty",
       Entries{DbColls("a", {})},
       {},
       kIncl + "`collections` array cannot be empty" + kInvalid},
      {"rule 4 empty in an exclude",
       {},
       Entries{DbColls("a", {})},
       kExcl + "`collections` array cannot be empty" + kInvalid},
      {"rule 5",
       {},
       Entries{DbRegex("x"), RegexWithoutPattern()},
       kExcl + "`databaseRegex.pattern` must be specified" + kInvalid},
      {"rule 7 stops the checks of an absorbed entry",
       Entries{Db("a"), WithCollRegex(Db("a"), {})},
       {},
       ""},
      {"rule 9",
       Entries{Db("b"), WithCollRegex(Db("a"), {}, "i")},
       {},
       kIncl + "`collectionsRegex.pattern` must be specified" + kInvalid},
      {"rule 10",
       Entries{DbColls("a", {"x", "system.js"})},
       {},
       kIncl + "inclusion filter cannot include system collections like `system.js`" + kInvalid,
       "",
       "system.js"},
      {"rule 10 not for excludes", {}, Entries{DbColls("a", {"system.js"})}, ""},
      {"includes are checked before excludes", Entries{Db("local")}, Entries{Db("")},
       kIncl + "inclusion filter cannot include internal databases like `local`" + kInvalid,
       "local"},
  };
  // The cases named rule 7 and rule 9 belong together. A collection regex without a pattern is
  // accepted after Db("a") for the same database, because the whole database already covers it,
  // but is rejected after Db("b"), which does not.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [f, err] = NewFilter(c.include, c.exclude);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_NE(f, nullptr);
      continue;
    }
    // Fatal, because the checks below read the message and labels of an error that must exist.
    ASSERT_TRUE(err);
    EXPECT_EQ(f, nullptr);
    // The full text is built from the outside in: the list that failed, then the rule, then the
    // ValidationError's own message.
    EXPECT_EQ(err.ToError().Message(), c.want);
    EXPECT_TRUE(err.Labels().Contains(le::kNonTransientError));
    EXPECT_TRUE(err.Labels().Contains(le::kInvalidUserInputError));
    // The typed error must still be found beneath the added message text, since callers recognise
    // it by type and not by its wording.
    EXPECT_NE(base::As<ValidationError>(err.ToError()), nullptr);
    // Only a rule that objects to a particular name attaches it: rule 3 sets the database, and
    // rule 10 sets the collection but leaves the database empty. The other rejected cases expect
    // both to be empty.
    EXPECT_EQ(err.Database(), c.database);
    EXPECT_EQ(err.Collection(), c.collection);
  }
}

TEST(NewFilter, NoListsNoFilter) {
  auto [f, err] = NewFilter(std::nullopt, std::nullopt);
  EXPECT_FALSE(err);
  EXPECT_EQ(f, nullptr);
  // With a null filter only the free functions can be used; the members of the same names would
  // need an object to be called on.
  EXPECT_TRUE(IsEmpty(f));
  EXPECT_EQ(Clone(f), nullptr);
}

TEST(NewFilter, EntriesMerge) {
  const Table whole_a = {{RegexOrString::String("a"), std::nullopt}};
  // A whole-database entry absorbs collection entries before and after it.
  EXPECT_EQ(MustFilter(Entries{Db("a"), DbColls("a", {"x"})}, {})->InclusionFilter(), whole_a);
  EXPECT_EQ(MustFilter(Entries{DbColls("a", {"x"}), Db("a")}, {})->InclusionFilter(), whole_a);
  // Four entries fold into two keys. The plain name a collects x, y and then ^z, with the repeated
  // x kept once at its first place. The pattern a is a separate key although its text is the same.
  auto f = MustFilter(Entries{DbColls("a", {"x"}), DbColls("a", {"y", "x"}),
                              WithCollRegex(Db("a"), "^z"), WithCollRegex(DbRegex("a"), "^z")},
                      {});
  const Table want = {
      {RegexOrString::String("a"),
       std::vector<RegexOrString>{RegexOrString::String("x"), RegexOrString::String("y"),
                                  RegexOrString::Regex("^z", "")}},
      {RegexOrString::Regex("a", ""), std::vector<RegexOrString>{RegexOrString::Regex("^z", "")}}};
  // The accessor returns an optional, so an absent table would also fail this comparison.
  EXPECT_EQ(f->InclusionFilter(), want);
  EXPECT_EQ(f->ExclusionFilter(), std::nullopt);
  // A pattern with other options is another key.
  auto g = MustFilter(Entries{DbRegex("^a"), DbRegex("^a", "i")}, {});
  EXPECT_EQ(g->InclusionFilter()->size(), 2u);
}

// Byte fixtures (canonical Extended JSON keeps every type) of two filters' fragments.
TEST(Fragments, FixtureOfACollectionFilter) {
  auto f =
      MustFilter(Entries{DbColls("a", {"x", "y"})}, Entries{WithCollRegex(Db("a"), "^t", "i")});
  const std::string a_db = R"({"db":"a"})";
  // Each included collection becomes its own database-and-name pair under $or, and the exclusion
  // is a $nor joined by $and. A row a.x passes the first pair and does not match ^t, so it stays;
  // a row a.t matches neither pair and is dropped.
  EXPECT_EQ(f->CreateMatchStageForInitialization().String(),
            R"({"$match":{"$and":[{"$or":[)"
            R"({"$and":[{"db":"a"},{"name":"x"}]},{"$and":[{"db":"a"},{"name":"y"}]}]},)"
            R"({"$and":[{"$nor":[{"$and":[{"db":"a"},{"$expr":{"$regexMatch":{"input":"$name",)"
            R"("regex":{"$regularExpression":{"pattern":"^t","options":"i"}}}}}]}]}]}]}})");
  // listCollections rows carry no database field, so the database argument is written into the
  // expression as a constant. For "a" the test "a" equals "a" holds and the name decides; for
  // another database each pair would be false. $literal keeps a stored name from being read as a
  // field path.
  EXPECT_EQ(f->CreateCollectionFilterForInitialization("a").String(),
            R"({"$expr":{"$and":[{"$or":[)"
            R"({"$and":[{"$eq":["a",{"$literal":"a"}]},{"$eq":["$name",{"$literal":"x"}]}]},)"
            R"({"$and":[{"$eq":["a",{"$literal":"a"}]},{"$eq":["$name",{"$literal":"y"}]}]}]},)"
            R"({"$and":[{"$not":{"$and":[{"$eq":["a",{"$literal":"a"}]},)"
            R"({"$regexMatch":{"input":"$name","regex":{"$regularExpression":)"
            R"({"pattern":"^t","options":"i"}}}}]}}]}]}})");
  // The excluded pattern leaves no trace here, because it removes only some collections of a.
  // Dropping the whole database at this step would lose x and y as well.
  EXPECT_EQ(f->CreateDatabaseFilterForInitialization()->String(), R"({"$or":[{"name":"a"}]})");
  // A plain name is stored as an array of one text and a pattern as an array of two, pattern and
  // options. The length is what tells them apart when the document is read back.
  EXPECT_EQ(Persisted(*f),
            R"({"inclusionFilter":[{"database":[["a"]],"collections":[["x"],["y"]]}],)"
            R"("exclusionFilter":[{"database":[["a"]],"collections":[["^t","i"]]}]})");
}

TEST(Fragments, FixtureOfAWholeDatabasePatternFilter) {
  auto f = MustFilter({}, Entries{DbRegex("^tmp"), DbColls("b", {"q"})});
  // The exclusion of b.q has two arms because a rename has two names. An insert into b.q has no
  // target, so the null test matches and the event is dropped. A rename from q to r fails both
  // arms and is kept, since r is migrated. The outer $or lets dropDatabase through even for an
  // excluded database.
  EXPECT_EQ(f->CreateMatchStageForChangeEventApplication().String(),
            R"({"$or":[{"$and":[{"$and":[)"
            R"({"$nor":[{"$expr":{"$regexMatch":{"input":"$ns.db","regex":)"
            R"({"$regularExpression":{"pattern":"^tmp","options":""}}}}}]},)"
            R"({"$nor":[{"$and":[{"ns.db":"b"},{"$or":[)"
            R"({"$and":[{"operationDescription.to.coll":null},{"ns.coll":"q"}]},)"
            R"({"$and":[{"ns.coll":"q"},{"operationDescription.to.coll":"q"}]}]}]}]}]}]},)"
            R"({"operationType":"dropDatabase"}]})");
  // Only ^tmp excludes whole databases. Database b must stay listed, because just its collection q
  // is excluded.
  EXPECT_EQ(f->CreateDatabaseFilterForInitialization()->String(),
            R"({"$and":[{"$nor":[{"$expr":{"$regexMatch":{"input":"$name","regex":)"
            R"({"$regularExpression":{"pattern":"^tmp","options":""}}}}}]}]})");
  // These are the same conditions in the aggregation language, where $not takes the place of the
  // query operator $nor.
  EXPECT_EQ(f->NamespaceMigratedExpr("$ns.db", "$ns.coll").String(),
            R"({"$and":[{"$and":[)"
            R"({"$not":{"$regexMatch":{"input":"$ns.db","regex":)"
            R"({"$regularExpression":{"pattern":"^tmp","options":""}}}}},)"
            R"({"$not":{"$and":[{"$eq":["$ns.db",{"$literal":"b"}]},)"
            R"({"$eq":["$ns.coll",{"$literal":"q"}]}]}}]}]})");
  EXPECT_EQ(Persisted(*f), R"({"inclusionFilter":null,"exclusionFilter":[)"
                           R"({"database":[["^tmp",""]],"collections":null},)"
                           R"({"database":[["b"]],"collections":[["q"]]}]})");
}

TEST(Fragments, AnEmptyIncludeListMakesNoEmptyQueryOperator) {
  // The list is present but has no entries, so a filter object exists although it restricts
  // nothing.
  auto f = MustFilter(Entries{}, std::nullopt);
  EXPECT_TRUE(f->IsEmpty());
  EXPECT_EQ(Persisted(*f), R"({"inclusionFilter":[],"exclusionFilter":null})");
  EXPECT_EQ(f->CreateMatchStageForInitialization().String(), R"({"$match":{}})");
  // The query forms of $and and $or need a non-empty array, so a filter without conditions must
  // give {} here. The aggregation form of $and accepts an empty array and yields true, which is
  // why the last check of this test expects one.
  EXPECT_EQ(f->CreateMatchStageForChangeEventApplication().String(),
            R"({"$or":[{},{"operationType":"dropDatabase"}]})");
  EXPECT_EQ(f->CreateCollectionFilterForInitialization("a").String(), "{}");
  EXPECT_FALSE(f->CreateDatabaseFilterForInitialization().has_value());
  EXPECT_EQ(f->NamespaceMigratedExpr("$ns.db", "$ns.coll").String(), R"({"$and":[]})");
}

TEST(Persisted, RoundTripsKeepAbsentAndEmptyApart) {
  std::vector<std::shared_ptr<Filter>> filters = {
      MustFilter(Entries{}, std::nullopt),
      MustFilter(std::nullopt, Entries{}),
      MustFilter(Entries{Db("a"), DbColls("b", {"x"}), WithCollRegex(DbRegex("^c", "i"), "y$")},
                 Entries{DbColls("b", {"system.profile"}), DbRegex("tmp")}),
  };
  // The first two filters differ only in which table is empty and which is absent. The third mixes
  // plain names and patterns, with and without options, so both stored name forms are read back.
  for (const auto& f : filters) {
    SCOPED_TRACE(Persisted(*f));
    auto bytes = f->MarshalBSON();
    ASSERT_TRUE(bytes.has_value());
    Filter back;
    ASSERT_EQ(back.UnmarshalBSON(*bytes), nullptr);
    // Both sides are optionals, so an absent table and an empty one compare as different.
    EXPECT_EQ(back.InclusionFilter(), f->InclusionFilter());
    EXPECT_EQ(back.ExclusionFilter(), f->ExclusionFilter());
    auto clone = f->Clone();
    EXPECT_EQ(clone->InclusionFilter(), f->InclusionFilter());
    EXPECT_EQ(clone->ExclusionFilter(), f->ExclusionFilter());
  }
}

// Builds one stored table entry by hand, so that malformed documents which MarshalBSON would not
// write can be tested. The argument db is the inner name array: {"a"} gives database: [["a"]].
bson::D Entry(bson::A db, bson::Value colls) {
  return bson::D{{"database", bson::A{bson::Value(std::move(db))}},
                 {"collections", std::move(colls)}};
}

TEST(Persisted, UnmarshalCases) {
  const std::string kBad =
      "invalid marshaled filter; please refer to the filtered sync syntax documentation: " +
      std::string(kFilteredSyncDocsURL);
  struct Case {
    std::string name;
    bson::D doc;
    std::string want_err;
  };
  // Puts a single entry into the inclusion table and leaves the exclusion key out, which reads as
  // an absent table.
  auto incl = [](bson::Value entry) { return bson::D{{"inclusionFilter", bson::A{entry}}}; };
  const Case cases[] = {
      {"three texts", incl(Entry(bson::A{"a", "b", "c"}, bson::Null{})), kBad},
      {"no text", bson::D{{"exclusionFilter", bson::A{Entry(bson::A{}, bson::Null{})}}}, kBad},
      {"collection name of three",
       incl(Entry(bson::A{"a"}, bson::A{bson::Value(bson::A{"x", "", "more"})})), kBad},
      {"database array missing", incl(bson::D{{"collections", bson::Null{}}}), kBad},
      {"missing keys are absent tables", bson::D{}, ""},
  };
  // The bad documents break the form of a name array, which holds one text or two: three texts, no
  // text, or no array at all. They share one message, so the case name is what identifies a
  // failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = bson::Marshal(c.doc);
    ASSERT_TRUE(bytes.has_value());
    Filter f;
    base::Error err = f.UnmarshalBSON(*bytes);
    if (c.want_err.empty()) {
      EXPECT_EQ(err, nullptr);
      EXPECT_FALSE(f.InclusionFilter().has_value());
      EXPECT_FALSE(f.ExclusionFilter().has_value());
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err.Message(), c.want_err);
    }
  }
  // A second entry for one database replaces the first; no rule runs (admin is accepted).
  bson::A two{Entry(bson::A{"admin"}, bson::A{bson::Value(bson::A{"x"})}),
              Entry(bson::A{"admin"}, bson::Null{})};
  // The first entry limits admin to x and the second has null collections, so the result is the
  // whole database. Reading replaces where NewFilter would merge.
  auto bytes = bson::Marshal(bson::D{{"inclusionFilter", two}});
  Filter f;
  ASSERT_EQ(f.UnmarshalBSON(*bytes), nullptr);
  EXPECT_EQ(f.InclusionFilter(), (Table{{RegexOrString::String("admin"), std::nullopt}}));
}

TEST(ConvertToNamespaceFilterEntries, OneEntryForNamesThenOnePerPattern) {
  // Plain names first, so the rebuilt set has the same order.
  auto f = MustFilter(Entries{DbColls("a", {"x"}), DbColls("a", {"y"}),
                              WithCollRegex(Db("a"), "^r", "i"), DbRegex("^w")},
                      Entries{});
  // Database a holds names and a pattern, which one entry may not carry together under rule 4, so
  // it is split in two. With ^w that makes three entries from the four given.
  auto [incl, excl] = f->ConvertToNamespaceFilterEntries();
  // An empty exclusion table comes back as absent, so this conversion does not keep the two apart
  // as the persisted form does. For that reason only the inclusion tables are compared at the end.
  EXPECT_FALSE(excl.has_value());
  ASSERT_TRUE(incl.has_value());
  ASSERT_EQ(incl->size(), 3u);
  EXPECT_EQ((*incl)[0].Database, "a");
  EXPECT_EQ((*incl)[0].Collections, (Names{"x", "y"}));
  EXPECT_FALSE((*incl)[0].CollectionsRegex.has_value());
  EXPECT_EQ((*incl)[1].Database, "a");
  EXPECT_FALSE((*incl)[1].Collections.has_value());
  EXPECT_EQ((*incl)[1].CollectionsRegex->Pattern, "^r");
  EXPECT_EQ((*incl)[1].CollectionsRegex->Options, "i");
  EXPECT_EQ((*incl)[2].DatabaseRegex->Pattern, "^w");
  EXPECT_EQ((*incl)[2].DatabaseRegex->Options, "");
  // The entries make the same filter again.
  auto again = MustFilter(incl, excl);
  EXPECT_EQ(again->InclusionFilter(), f->InclusionFilter());
}

TEST(Fragments, ChangeEventMatchIsBuiltOnceUnderConcurrentFirstUse) {
  auto f = MustFilter(Entries{DbColls("a", {"x"})}, {});
  // Sized before the threads start, so that each thread writes its own element and the vector
  // never reallocates under them.
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value; by reference, a thread could read it after the loop had
    // moved on.
    threads.emplace_back(
        [&, i] { seen[i] = f->CreateMatchStageForChangeEventApplication().String(); });
  }
  // The joins must come before the results are read, as nothing else orders the writes with the
  // comparison.
  for (auto& t : threads) t.join();
  for (const std::string& s : seen) EXPECT_EQ(s, seen[0]);
  // A clone builds its own.
  EXPECT_EQ(f->Clone()->CreateMatchStageForChangeEventApplication().String(), seen[0]);
}

// --- Evaluation by the test cluster
// --------------------------------------------------------------

class FilterEvaluation : public ::testing::Test {
 protected:
  // A failed ASSERT here ends the setup, and gtest then skips the test body, so the tests can use
  // raw_ without a null check.
  void SetUp() override {
    auto c = tc::Cluster::Start(tc::ClusterOptions{});
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    cluster_ = std::move(*c);
    auto raw = tc::RawClient::Connect(cluster_->member_port(0));
    ASSERT_TRUE(raw.has_value());
    raw_ = std::make_unique<tc::RawClient>(std::move(*raw));
  }

  // The _id values of the documents that pass the stages, sorted.
  std::set<std::string> Passing(const bson::A& docs, bson::A stages) {
    // $documents must be the first stage of its pipeline. It supplies the rows from the command
    // itself, which is why the command below aggregates over 1 and not over a collection name.
    bson::A pipeline{bson::D{{"$documents", docs}}};
    for (bson::Value& s : stages) pipeline.push_back(std::move(s));
    auto bytes = bson::Marshal(bson::D{
        {"aggregate", int32_t{1}}, {"pipeline", std::move(pipeline)}, {"cursor", bson::D{}}});
    EXPECT_TRUE(bytes.has_value());
    auto cmd = tc::ParseDocument(*bytes);
    EXPECT_TRUE(cmd.has_value());
    auto reply = raw_->Command("test", std::move(*cmd));
    EXPECT_TRUE(reply.has_value());
    std::set<std::string> out;
    // EXPECT does not stop the function, so these returns keep a failed command from being
    // dereferenced. The caller then compares against an empty set.
    if (!reply) return out;
    const tc::Value* cursor = reply->Get("cursor");
    EXPECT_NE(cursor, nullptr);
    if (cursor == nullptr) return out;
    // Only the first batch is read and the cursor is not followed, so the input must stay small
    // enough to fit in it.
    for (const tc::Value* d : cursor->doc.Get("firstBatch")->Items()) {
      out.insert(d->doc.Get("_id")->str);
    }
    return out;
  }

  // Every builder over the namespaces of universe_: each must pass exactly want.
  void ExpectNamespaces(const Filter& f, const std::set<std::string>& want) {
    bson::A rows, ns_docs;
    std::set<std::string> dbs;
    // Each namespace is written in two shapes, with db and name as in catalog rows and with ns.db
    // and ns.coll as in change events, under one id so that the results can be compared with the
    // same set.
    for (const auto& [db, coll] : universe_) {
      const std::string id = db + "." + coll;
      rows.push_back(bson::D{{"_id", id}, {"db", db}, {"name", coll}});
      ns_docs.push_back(bson::D{{"_id", id}, {"ns", bson::D{{"db", db}, {"coll", coll}}}});
      dbs.insert(db);
    }
    EXPECT_EQ(Passing(rows, bson::A{f.CreateMatchStageForInitialization()}), want)
        << "catalog match";
    EXPECT_EQ(Passing(ns_docs,
                      bson::A{bson::D{{"$match", bson::D{{"$expr", f.NamespaceMigratedExpr(
                                                                       "$ns.db", "$ns.coll")}}}}}),
              want)
        << "migrated-namespace expression";
    // Older servers: listDatabases narrows the databases, listCollections decides.
    bson::A db_rows;
    for (const std::string& db : dbs) db_rows.push_back(bson::D{{"_id", db}, {"name", db}});
    // Without a database filter each database counts as listed.
    std::set<std::string> listed_dbs = dbs;
    if (auto db_filter = f.CreateDatabaseFilterForInitialization()) {
      listed_dbs = Passing(db_rows, bson::A{bson::D{{"$match", *db_filter}}});
    }
    std::set<std::string> listed;
    // Follows the two-step listing: a database dropped by the first filter is never asked for its
    // collections, so an overly strict first filter would show up as missing namespaces in the
    // final comparison.
    for (const std::string& db : listed_dbs) {
      bson::A coll_rows;
      for (const auto& [d, coll] : universe_) {
        if (d == db) coll_rows.push_back(bson::D{{"_id", d + "." + coll}, {"name", coll}});
      }
      for (const std::string& id :
           Passing(coll_rows,
                   bson::A{bson::D{{"$match", f.CreateCollectionFilterForInitialization(db)}}})) {
        listed.insert(id);
      }
    }
    EXPECT_EQ(listed, want) << "listDatabases and listCollections";
  }

  // Declared before raw_, so the client is destroyed first, while the cluster it is connected to
  // still exists.
  std::unique_ptr<tc::Cluster> cluster_;
  std::unique_ptr<tc::RawClient> raw_;
  // The names are chosen to catch near misses: ab shows that the plain name a is not taken as a
  // prefix, x exists in two databases, and c and C differ only in case for the pattern with option
  // i.
  std::vector<std::pair<std::string, std::string>> universe_ = {
      {"a", "x"}, {"a", "y"}, {"ab", "x"}, {"b", "z"}, {"b", "q"}, {"c", "w"}, {"C", "w"}};
};

TEST_F(FilterEvaluation, EveryBuilderPassesTheSameNamespaces) {
  struct Case {
    std::string name;
    std::optional<Entries> include, exclude;
    std::set<std::string> want;
  } cases[] = {
      {"include a.x and databases starting with b, exclude b.z by pattern",
       Entries{DbColls("a", {"x"}), DbRegex("^b")},
       Entries{WithCollRegex(Db("b"), "^z")},
       {"a.x", "b.q"}},
      {"include and exclude the same whole database", Entries{Db("a")}, Entries{Db("a")}, {}},
      {"excludes only, one by a case-blind pattern",
       {},
       Entries{DbColls("a", {"x"}), DbRegex("^c$", "i")},
       {"a.y", "ab.x", "b.q", "b.z"}},
      {"an empty include list", Entries{}, {}, {"a.x", "a.y", "ab.x", "b.q", "b.z", "c.w", "C.w"}},
      {"patterns for both names", Entries{WithCollRegex(DbRegex("^a"), "x$")}, {}, {"a.x", "ab.x"}},
      {"a whole database with a pattern excluded inside",
       Entries{Db("a"), Db("c")},
       Entries{WithCollRegex(Db("a"), "y")},
       {"a.x", "c.w"}},
  };
  // In the first case ^b lets in b.z and b.q, then the excluded ^z removes b.z, leaving a.x and
  // b.q. In the case-blind one, ^c$ with option i removes both c.w and C.w.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectNamespaces(*MustFilter(c.include, c.exclude), c.want);
  }
}

// The pattern check stage over one document: every distinct pattern once, so the server names
// the first it cannot compile, in a database or a collection name, in either list.
TEST_F(FilterEvaluation, PatternCheckStageMakesTheServerCompileEveryPattern) {
  EXPECT_EQ(MustFilter(Entries{Db("a"), DbColls("b", {"x"})}, {})->CreatePatternCheckStage(),
            std::nullopt);
  // The filter holds four patterns but only two distinct ones, as ^a without options occurs three
  // times. Options are part of the identity, so ^a with i gets its own field p1.
  auto twice = MustFilter(Entries{DbRegex("^a"), WithCollRegex(Db("b"), "^a")},
                          Entries{WithCollRegex(DbRegex("^a", "i"), "^a")});
  EXPECT_EQ(twice->CreatePatternCheckStage()->String(),
            R"({"$project":{"_id":{"$numberInt":"0"},)"
            R"("p0":{"$regexMatch":{"input":"","regex":{"$regularExpression":)"
            R"({"pattern":"^a","options":""}}}},)"
            R"("p1":{"$regexMatch":{"input":"","regex":{"$regularExpression":)"
            R"({"pattern":"^a","options":"i"}}}}}})");
  const struct {
    const char* name;
    std::optional<Entries> include, exclude;
    int64_t code;  // 0: passes
  } cases[] = {
      {"good patterns", Entries{DbRegex("^a"), WithCollRegex(Db("b"), "x$", "i")}, {}, 0},
      {"an unclosed group in a database pattern", Entries{Db("a"), DbRegex("a(")}, {}, 51111},
      {"a bad collection pattern in the exclude list",
       {},
       Entries{WithCollRegex(Db("a"), "[")},
       51111},
      {"an unknown option letter", Entries{WithCollRegex(DbRegex("^a"), "x", "q")}, {}, 51108},
  };
  // MustFilter accepts the bad patterns too: NewFilter does not compile them, and it is the
  // server's reply to this stage that reveals them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<bson::D> stage = MustFilter(c.include, c.exclude)->CreatePatternCheckStage();
    ASSERT_TRUE(stage.has_value());
    // One empty document is enough, because the stage reads no field, but with no document at all
    // there would be nothing to evaluate the patterns on.
    auto bytes = bson::Marshal(
        bson::D{{"aggregate", int32_t{1}},
                {"pipeline", bson::A{bson::D{{"$documents", bson::A{bson::D{}}}}, *stage}},
                {"cursor", bson::D{}}});
    ASSERT_TRUE(bytes.has_value());
    auto cmd = tc::ParseDocument(*bytes);
    ASSERT_TRUE(cmd.has_value());
    auto reply = raw_->Command("admin", std::move(*cmd));
    ASSERT_TRUE(reply.has_value());
    // Stays 0 when the reply has no code field, which is how a case that passes is recognised.
    int64_t code = 0;
    if (const tc::Value* v = reply->Get("code")) {
      ASSERT_TRUE(v->AsInt64(&code));
    }
    EXPECT_EQ(c.code, code);
  }
}

// The database filter is only a first narrowing and may let through too much. Here it lists ab and
// b, though neither is included; the listCollections filter still drops their collections, as the
// same filter's case in EveryBuilderPassesTheSameNamespaces shows with an empty result.
TEST_F(FilterEvaluation, IncludeAndWholeExcludeOfOneDatabaseListsEveryOtherDatabase) {
  auto f = MustFilter(Entries{Db("a")}, Entries{Db("a")});
  bson::A db_rows;
  for (const char* db : {"a", "ab", "b"}) db_rows.push_back(bson::D{{"_id", db}, {"name", db}});
  EXPECT_EQ(
      Passing(db_rows, bson::A{bson::D{{"$match", *f->CreateDatabaseFilterForInitialization()}}}),
      (std::set<std::string>{"ab", "b"}));
}

bson::D Event(std::string id, std::string type, std::string db, std::string coll,
              std::optional<std::pair<std::string, std::string>> to = std::nullopt) {
  bson::D e{{"_id", std::move(id)},
            {"operationType", std::move(type)},
            {"ns", bson::D{{"db", std::move(db)}, {"coll", std::move(coll)}}}};
  // Without a target the whole operationDescription field is left out, not set to null. The match
  // on a null target name relies on a missing field counting as null.
  if (to) {
    e.push_back({"operationDescription",
                 bson::D{{"to", bson::D{{"db", to->first}, {"coll", to->second}}}}});
  }
  return e;
}

// A rename is judged by its source database and by both collection names. Including a.x keeps
// "rename a.q to c.x", since the target name is x and the target database is not looked at, but
// drops "rename c.w to a.x", whose source database is c. Excluding a.x drops only the insert,
// because no rename here has x on both sides.
TEST_F(FilterEvaluation, ChangeEventMatch) {
  const bson::A events = {
      Event("insert a.x", "insert", "a", "x"),
      Event("insert a.y", "insert", "a", "y"),
      Event("rename a.x to a.y", "rename", "a", "x", std::pair{"a", "y"}),
      Event("rename a.y to a.x", "rename", "a", "y", std::pair{"a", "x"}),
      Event("rename c.w to a.x", "rename", "c", "w", std::pair{"a", "x"}),
      Event("rename a.q to c.x", "rename", "a", "q", std::pair{"c", "x"}),
      Event("insert c.w", "insert", "c", "w"),
      Event("dropDatabase zzz", "dropDatabase", "zzz", ""),
  };
  struct Case {
    std::string name;
    std::optional<Entries> include, exclude;
    std::set<std::string> want;
  } cases[] = {
      {"exclude a.x",
       {},
       Entries{DbColls("a", {"x"})},
       {"insert a.y", "rename a.x to a.y", "rename a.y to a.x", "rename c.w to a.x",
        "rename a.q to c.x", "insert c.w", "dropDatabase zzz"}},
      {"include a.x",
       Entries{DbColls("a", {"x"})},
       {},
       {"insert a.x", "rename a.x to a.y", "rename a.y to a.x", "rename a.q to c.x",
        "dropDatabase zzz"}},
      {"include a.x by pattern",
       Entries{WithCollRegex(Db("a"), "^x$")},
       {},
       {"insert a.x", "rename a.x to a.y", "rename a.y to a.x", "rename a.q to c.x",
        "dropDatabase zzz"}},
      {"exclude a.x by pattern",
       {},
       Entries{WithCollRegex(DbRegex("^a$"), "^x$")},
       {"insert a.y", "rename a.x to a.y", "rename a.y to a.x", "rename c.w to a.x",
        "rename a.q to c.x", "insert c.w", "dropDatabase zzz"}},
      {"include and exclude a whole", Entries{Db("a")}, Entries{Db("a")}, {"dropDatabase zzz"}},
      {"an empty include list",
       Entries{},
       {},
       {"insert a.x", "insert a.y", "rename a.x to a.y", "rename a.y to a.x", "rename c.w to a.x",
        "rename a.q to c.x", "insert c.w", "dropDatabase zzz"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = MustFilter(c.include, c.exclude);
    // This builder returns a bare condition, so it is wrapped in $match here, whereas the catalog
    // builder returns the complete stage.
    EXPECT_EQ(Passing(events,
                      bson::A{bson::D{{"$match", f->CreateMatchStageForChangeEventApplication()}}}),
              c.want);
  }
}

}  // namespace filter_test
}  // namespace tandry::namespacefilter
