// Search index commands and $listSearchIndexes over a real socket.

#include <gtest/gtest.h>

#include "testcluster/core/values_for_test.h"
#include "testcluster/log_for_test.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"

namespace testcluster {
namespace search_index_test {

// Runs the search index commands and the listing stage against a single server over a socket,
// checking replies, error codes and what is left stored. SetUp calls Start with default options; a
// test that needs another status or version calls Start again, which replaces server and client
// and begins with an empty movies collection and no indexes. Run sends a command to the database
// db and hands back its reply, refusals included, for Code to read. List wraps the aggregation
// that lists indexes and returns its documents.
class SearchIndexTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(ServerOptions()); }
  // A fresh server with o (its log the fixture's) and the collection movies.
  void Start(ServerOptions o) {
    // The client goes before the server it is connected to. Destroying the server runs Stop, which
    // joins its threads, so the old one is fully gone before the next starts. On the first call
    // both are empty and nothing happens.
    client_.reset();
    server_.reset();
    // Replaces any log the caller set, so servers started one after another in a test all write to
    // the same captured log.
    o.log = log_.log();
    auto s = Server::Start(o);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    auto c = RawClient::Connect(server_->port());
    ASSERT_TRUE(c) << c.error().Message();
    client_.emplace(std::move(*c));
    ASSERT_EQ(Run(D({{"create", S("movies")}})).Get("ok")->AsDouble(), 1);
  }
  Document Run(Document cmd) {
    base::Result<Document> r = client_->Command("db", std::move(cmd));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Document();
  }
  // Narrows the 64-bit number to the type of Case::code, and gives 0 when the reply has no code.
  static int32_t Code(const Document& r) {
    const Value* c = r.Get("code");
    return c != nullptr ? static_cast<int32_t>(c->num) : 0;
  }
  // The listed indexes of coll, with an optional {name}/{id} stage argument.
  std::vector<Document> List(Document spec = Document(), const char* coll = "movies") {
    // The stage has to come first in its pipeline, so it stands there alone. An empty spec lists
    // every index of the collection.
    Document r =
        Run(D({{"aggregate", S(coll)},
               {"pipeline", Value::Array({Obj({{"$listSearchIndexes", Value::Doc(spec)}})})},
               {"cursor", Obj({})}}));
    std::vector<Document> out;
    const Value* cursor = r.Get("cursor");
    // A refused listing has no cursor. It fails the test here before the empty list is returned,
    // so a caller expecting zero indexes cannot pass because of an error.
    EXPECT_NE(cursor, nullptr) << ToDebugString(Value::Doc(r));
    if (cursor == nullptr) return out;
    for (const Value* d : cursor->doc.Get("firstBatch")->Items()) out.push_back(d->doc);
    return out;
  }

  // Declared first so that it outlives the server, which holds the log it was given in Start.
  CapturedLog log_;
  std::unique_ptr<Server> server_;
  std::optional<RawClient> client_;
};

TEST_F(SearchIndexTest, CreateListUpdateDrop) {
  // The first index leaves out its type and the second its name, so one command covers both
  // defaults: type search and name default.
  Document created = Run(
      D({{"createSearchIndexes", S("movies")},
         {"indexes",
          Value::Array(
              {Obj({{"name", S("plot")}, {"definition", Obj({{"mappings", Obj({})}})}}),
               Obj({{"type", S("vectorSearch")}, {"definition", Obj({{"fields", I(1)}})}})})}}));
  ASSERT_EQ(created.Get("ok")->AsDouble(), 1) << ToDebugString(Value::Doc(created));
  std::vector<const Value*> entries = created.Get("indexesCreated")->Items();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]->doc.Get("name")->str, "plot");
  EXPECT_EQ(entries[1]->doc.Get("name")->str, "default");
  // Copied as a string because the id is used again further down, for listing, for comparison and
  // for the drop.
  std::string plot_id = entries[0]->doc.Get("id")->str;
  EXPECT_EQ(plot_id.size(), 24u);
  EXPECT_NE(plot_id, entries[1]->doc.Get("id")->str);

  std::vector<Document> all = List();
  ASSERT_EQ(all.size(), 2u);
  // Comparing the printed forms checks the whole entry at once, so an extra or missing field fails
  // as well as a wrong value.
  EXPECT_EQ(ToDebugString(all[0]),
            ToDebugString(D({{"id", S(plot_id)},
                             {"name", S("plot")},
                             {"type", S("search")},
                             {"status", S("READY")},
                             {"queryable", Value::Bool(true)},
                             {"latestDefinition", Obj({{"mappings", Obj({})}})}})));
  EXPECT_EQ(all[1].Get("type")->str, "vectorSearch");
  EXPECT_EQ(List(D({{"name", S("default")}})).size(), 1u);
  ASSERT_EQ(List(D({{"id", S(plot_id)}})).size(), 1u);
  // A filter that matches nothing gives an empty list and no error.
  EXPECT_EQ(List(D({{"name", S("none")}})).size(), 0u);

  // An update replaces the definition and does not merge into it: mappings is gone afterwards and
  // analyzer alone is left.
  Document updated = Run(D({{"updateSearchIndex", S("movies")},
                            {"name", S("plot")},
                            {"definition", Obj({{"analyzer", S("simple")}})}}));
  ASSERT_EQ(updated.Get("ok")->AsDouble(), 1) << ToDebugString(Value::Doc(updated));
  EXPECT_EQ(ToDebugString(*List(D({{"name", S("plot")}}))[0].Get("latestDefinition")),
            ToDebugString(Obj({{"analyzer", S("simple")}})));

  // The update named its index by name; the drop uses the id, as either one identifies an index.
  Document dropped = Run(D({{"dropSearchIndex", S("movies")}, {"id", S(plot_id)}}));
  ASSERT_EQ(dropped.Get("ok")->AsDouble(), 1) << ToDebugString(Value::Doc(dropped));
  all = List();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Get("name")->str, "default");

  // Dropping the collection drops its search indexes.
  ASSERT_EQ(Run(D({{"drop", S("movies")}})).Get("ok")->AsDouble(), 1);
  // The collection is created again under the same name, so indexes left behind under that name
  // would show up in the listing.
  ASSERT_EQ(Run(D({{"create", S("movies")}})).Get("ok")->AsDouble(), 1);
  EXPECT_EQ(List().size(), 0u);
}

TEST_F(SearchIndexTest, Refusals) {
  Value def = Obj({{"mappings", Obj({})}});
  // Index a is there for the taken-name case to collide with, and is the one index that must
  // remain at the end.
  ASSERT_EQ(Run(D({{"createSearchIndexes", S("movies")},
                   {"indexes", Value::Array({Obj({{"name", S("a")}, {"definition", def}})})}}))
                .Get("ok")
                ->AsDouble(),
            1);
  // Each case is a command, the code it must be refused with, and a label for the failure message.
  struct Case {
    const char* what;
    Document cmd;
    int32_t code;
  } cases[] = {
      {"create on a missing collection",
       D({{"createSearchIndexes", S("none")},
          {"indexes", Value::Array({Obj({{"definition", def}})})}}),
       26},
      {"update on a missing collection",
       D({{"updateSearchIndex", S("none")}, {"name", S("a")}, {"definition", def}}), 26},
      {"drop on a missing collection", D({{"dropSearchIndex", S("none")}, {"name", S("a")}}), 26},
      {"a taken name",
       D({{"createSearchIndexes", S("movies")},
          {"indexes", Value::Array({Obj({{"name", S("a")}, {"definition", def}})})}}),
       68},
      {"one name twice",
       D({{"createSearchIndexes", S("movies")},
          {"indexes", Value::Array({Obj({{"name", S("b")}, {"definition", def}}),
                                    Obj({{"name", S("b")}, {"definition", def}})})}}),
       68},
      {"no definition",
       D({{"createSearchIndexes", S("movies")},
          {"indexes", Value::Array({Obj({{"name", S("c")}})})}}),
       9},
      {"an unknown type",
       D({{"createSearchIndexes", S("movies")},
          {"indexes", Value::Array({Obj({{"type", S("text")}, {"definition", def}})})}}),
       2},
      {"update of an unknown index",
       D({{"updateSearchIndex", S("movies")}, {"name", S("zz")}, {"definition", def}}), 27},
      {"drop of an unknown index", D({{"dropSearchIndex", S("movies")}, {"name", S("zz")}}), 27},
      {"drop naming neither", D({{"dropSearchIndex", S("movies")}}), 9},
      {"listing after another stage",
       D({{"aggregate", S("movies")},
          {"pipeline",
           Value::Array({Obj({{"$match", Obj({})}}), Obj({{"$listSearchIndexes", Obj({})}})})},
          {"cursor", Obj({})}}),
       40602},
      {"listing by name and id",
       D({{"aggregate", S("movies")},
          {"pipeline",
           Value::Array({Obj({{"$listSearchIndexes", Obj({{"name", S("a")}, {"id", S("b")}})}})})},
          {"cursor", Obj({})}}),
       9},
  };
  // The cases run in order on one server, so each refusal has to leave the state as it was for the
  // next. The loop variable is not const because the command is moved out of its case.
  for (Case& c : cases) {
    Document r = Run(std::move(c.cmd));
    EXPECT_EQ(Code(r), c.code) << c.what << ": " << ToDebugString(Value::Doc(r));
  }
  // Nothing the refused commands named was created or changed.
  std::vector<Document> all = List();
  // The count also shows that a create is all or nothing: with b given twice, not even the first b
  // is kept.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Get("name")->str, "a");
}

TEST_F(SearchIndexTest, ListedStatusIsTheServersAndOnlyReadyIsQueryable) {
  // The status is a server option, so each value needs a server of its own.
  for (const char* status : {"READY", "BUILDING", "FAILED"}) {
    SCOPED_TRACE(status);
    ServerOptions o;
    o.search_index_status = status;
    Start(o);
    ASSERT_EQ(
        Run(D({{"createSearchIndexes", S("movies")},
               {"indexes", Value::Array({Obj({{"definition", Obj({{"mappings", Obj({})}})}})})}}))
            .Get("ok")
            ->AsDouble(),
        1);
    std::vector<Document> all = List();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].Get("status")->str, status);
    // READY must give true, BUILDING and FAILED false. The string_view makes the comparison one of
    // text and not of pointers.
    EXPECT_EQ(ToDebugString(*all[0].Get("queryable")),
              ToDebugString(Value::Bool(std::string_view(status) == "READY")));
  }
}

// Below 9.0 a view refuses every search index command and the listing with 166; from 9.0 it
// keeps search indexes as a collection does.
TEST_F(SearchIndexTest, ViewsKeepSearchIndexesFromNine) {
  Value def = Obj({{"mappings", Obj({})}});
  // One version from each side of the boundary; the same commands are sent to both and judged
  // differently.
  for (const char* version : {"8.0.5", "9.0.0"}) {
    SCOPED_TRACE(version);
    const bool on_views = std::string_view(version) == "9.0.0";
    ServerOptions o;
    o.version = version;
    Start(o);
    // The view reads movies, which Start has just created, through an empty pipeline.
    ASSERT_EQ(
        Run(D({{"create", S("recent")}, {"viewOn", S("movies")}, {"pipeline", Value::Array({})}}))
            .Get("ok")
            ->AsDouble(),
        1);
    // The replies are kept and judged after the branch below. The create comes before the update,
    // so that on 9.0.0 there is an index v to change.
    Document created =
        Run(D({{"createSearchIndexes", S("recent")},
               {"indexes", Value::Array({Obj({{"name", S("v")}, {"definition", def}})})}}));
    // Sent through Run because List fails the test when the reply has no cursor, and on 8.0.5 that
    // refusal is the expected result.
    Document listing = Run(D({{"aggregate", S("recent")},
                              {"pipeline", Value::Array({Obj({{"$listSearchIndexes", Obj({})}})})},
                              {"cursor", Obj({})}}));
    Document updated = Run(D({{"updateSearchIndex", S("recent")},
                              {"name", S("v")},
                              {"definition", Obj({{"analyzer", S("simple")}})}}));
    if (!on_views) {
      EXPECT_EQ(Code(created), 166) << ToDebugString(Value::Doc(created));
      EXPECT_EQ(Code(listing), 166) << ToDebugString(Value::Doc(listing));
      EXPECT_EQ(Code(updated), 166) << ToDebugString(Value::Doc(updated));
      // The drop is sent inside this branch and not with the commands above, because on 9.0.0 the
      // index has to last until it has been listed.
      EXPECT_EQ(Code(Run(D({{"dropSearchIndex", S("recent")}, {"name", S("v")}}))), 166);
      continue;
    }
    ASSERT_EQ(created.Get("ok")->AsDouble(), 1) << ToDebugString(Value::Doc(created));
    ASSERT_EQ(updated.Get("ok")->AsDouble(), 1) << ToDebugString(Value::Doc(updated));
    // Listed after the update, so the single entry must already carry the analyzer definition and
    // not the one it was created with.
    std::vector<Document> all = List(Document(), "recent");
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].Get("name")->str, "v");
    EXPECT_EQ(ToDebugString(*all[0].Get("latestDefinition")),
              ToDebugString(Obj({{"analyzer", S("simple")}})));
    // The view's indexes are its own: the collection it reads has none.
    EXPECT_EQ(List().size(), 0u);
    ASSERT_EQ(Run(D({{"dropSearchIndex", S("recent")}, {"name", S("v")}})).Get("ok")->AsDouble(),
              1);
    // List itself requires a cursor, so this also shows that the view can still be listed once its
    // last index is gone.
    EXPECT_EQ(List(Document(), "recent").size(), 0u);
  }
}

}  // namespace search_index_test
}  // namespace testcluster
