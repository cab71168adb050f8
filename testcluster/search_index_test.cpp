// Search index commands and $listSearchIndexes over a real socket.

#include <gtest/gtest.h>

#include "testcluster/core/values_for_test.h"
#include "testcluster/log_for_test.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"

namespace testcluster {
namespace search_index_test {

class SearchIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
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
  static int32_t Code(const Document& r) {
    const Value* c = r.Get("code");
    return c != nullptr ? static_cast<int32_t>(c->num) : 0;
  }
  // The listed indexes of movies, with an optional {name}/{id} stage argument.
  std::vector<Document> List(Document spec = Document()) {
    Document r =
        Run(D({{"aggregate", S("movies")},
               {"pipeline", Value::Array({Obj({{"$listSearchIndexes", Value::Doc(spec)}})})},
               {"cursor", Obj({})}}));
    std::vector<Document> out;
    const Value* cursor = r.Get("cursor");
    EXPECT_NE(cursor, nullptr) << ToDebugString(Value::Doc(r));
    if (cursor == nullptr) return out;
    for (const Value* d : cursor->doc.Get("firstBatch")->Items()) out.push_back(d->doc);
    return out;
  }

  CapturedLog log_;
  std::unique_ptr<Server> server_;
  std::optional<RawClient> client_;
};

TEST_F(SearchIndexTest, CreateListUpdateDrop) {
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
  std::string plot_id = entries[0]->doc.Get("id")->str;
  EXPECT_EQ(plot_id.size(), 24u);
  EXPECT_NE(plot_id, entries[1]->doc.Get("id")->str);

  std::vector<Document> all = List();
  ASSERT_EQ(all.size(), 2u);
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
  EXPECT_EQ(List(D({{"name", S("none")}})).size(), 0u);

  Document updated = Run(D({{"updateSearchIndex", S("movies")},
                            {"name", S("plot")},
                            {"definition", Obj({{"analyzer", S("simple")}})}}));
  ASSERT_EQ(updated.Get("ok")->AsDouble(), 1) << ToDebugString(Value::Doc(updated));
  EXPECT_EQ(ToDebugString(*List(D({{"name", S("plot")}}))[0].Get("latestDefinition")),
            ToDebugString(Obj({{"analyzer", S("simple")}})));

  Document dropped = Run(D({{"dropSearchIndex", S("movies")}, {"id", S(plot_id)}}));
  ASSERT_EQ(dropped.Get("ok")->AsDouble(), 1) << ToDebugString(Value::Doc(dropped));
  all = List();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Get("name")->str, "default");

  // Dropping the collection drops its search indexes.
  ASSERT_EQ(Run(D({{"drop", S("movies")}})).Get("ok")->AsDouble(), 1);
  ASSERT_EQ(Run(D({{"create", S("movies")}})).Get("ok")->AsDouble(), 1);
  EXPECT_EQ(List().size(), 0u);
}

TEST_F(SearchIndexTest, Refusals) {
  Value def = Obj({{"mappings", Obj({})}});
  ASSERT_EQ(Run(D({{"createSearchIndexes", S("movies")},
                   {"indexes", Value::Array({Obj({{"name", S("a")}, {"definition", def}})})}}))
                .Get("ok")
                ->AsDouble(),
            1);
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
  for (Case& c : cases) {
    Document r = Run(std::move(c.cmd));
    EXPECT_EQ(Code(r), c.code) << c.what << ": " << ToDebugString(Value::Doc(r));
  }
  // Nothing the refused commands named was created or changed.
  std::vector<Document> all = List();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Get("name")->str, "a");
}

}  // namespace search_index_test
}  // namespace testcluster
