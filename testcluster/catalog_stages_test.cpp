// $listCatalog at the deployment's, a database's and a collection's level, $indexStats, and an
// index build held unfinished by a fail point.

#include <thread>

#include <gtest/gtest.h>

#include "testcluster/core/values_for_test.h"
#include "testcluster/log_for_test.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"

namespace testcluster {
namespace catalog_stages_test {

// Checks what the server reports about its catalog: the rows of $listCatalog and $indexStats, an
// index build that a fail point holds open, the UUID checks of renameCollection, and key strings
// made under a collation. Each test calls Start first, since the server version decides which
// stages exist, then sends commands through Run, or through Aggregate for a pipeline of one stage,
// and unpacks the rows with Batch. The tests of held builds run createIndexes on a second
// connection in a thread, and must release the build before joining it.
class CatalogStagesTest : public ::testing::Test {
 protected:
  void Start(std::string version = "7.0.0") {
    ServerOptions o;
    o.log = log_.log();
    o.version = std::move(version);
    auto server = Server::Start(o);
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    client_.emplace(Connect());
  }

  RawClient Connect() {
    auto client = RawClient::Connect(server_->port());
    EXPECT_TRUE(client) << client.error().Message();
    return std::move(*client);
  }

  Document Run(std::string_view db, Document cmd) {
    base::Result<Document> r = client_->Command(db, std::move(cmd));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Document();
  }

  // The first batch of an aggregate of one stage, or the error reply.
  Document Aggregate(std::string_view db, Value target, Value stage) {
    return Run(db, D({{"aggregate", std::move(target)},
                      {"pipeline", Arr({std::move(stage)})},
                      {"cursor", Obj({})}}));
  }

  // Copies, so that a batch outlives the reply it came in.
  static std::vector<Document> Batch(const Document& r) {
    std::vector<Document> out;
    // An error reply has no cursor and gives an empty vector, so callers see no rows rather than
    // follow a null pointer.
    if (const Value* cursor = r.Get("cursor")) {
      for (const Value* d : cursor->doc.Get("firstBatch")->Items()) out.push_back(d->doc);
    }
    return out;
  }

  CapturedLog log_;
  std::unique_ptr<Server> server_;
  std::optional<RawClient> client_;
};

Value ListCatalog() { return Obj({{"$listCatalog", Obj({})}}); }

TEST_F(CatalogStagesTest, ListCatalogAtThreeLevels) {
  Start();
  Run("a", D({{"create", S("c")}, {"capped", Value::Bool(true)}, {"size", I(4096)}}));
  Run("a", D({{"create", S("v")}, {"viewOn", S("c")}, {"pipeline", Arr({})}}));
  // No create for b.d is needed: createIndexes makes the collection, along with its _id_ index,
  // which is why two specs are expected below.
  Run("b", D({{"createIndexes", S("d")},
              {"indexes", Arr({Obj({{"key", Obj({{"x", I(1)}})}, {"name", S("x_1")}})})}}));
  auto names = [](const Document& r) {
    std::string out;
    for (const Document& row : Batch(r)) {
      out += row.Get("db")->str + "." + row.Get("name")->str + ":" + row.Get("type")->str + " ";
    }
    return out;
  };
  // Run on admin with a numeric target the stage covers all databases, on another database it
  // covers that one, and with a collection name it gives a single row. The rows are expected in
  // order of database and then name.
  EXPECT_EQ(names(Aggregate("admin", I(1), ListCatalog())),
            "a.c:collection a.v:view b.d:collection ");
  EXPECT_EQ(names(Aggregate("a", I(1), ListCatalog())), "a.c:collection a.v:view ");
  Document one = Aggregate("b", S("d"), ListCatalog());
  ASSERT_EQ(Batch(one).size(), 1u) << ToDebugString(one);
  // A copy, because Batch returns a temporary vector that is gone once this statement ends.
  const Document md = Batch(one)[0].Get("md")->doc;
  EXPECT_EQ(md.Get("ns")->str, "b.d");
  EXPECT_EQ(md.Get("options")->doc.Get("uuid")->type, Type::kBinary);
  EXPECT_EQ(ToDebugString(*md.Get("indexes")),
            "[ { spec: { v: 2, key: { _id: 1 }, name: \"_id_\" }, ready: true }, { spec: { v: 2, "
            "key: { x: 1 }, name: \"x_1\" }, ready: true } ]");
  Document capped = Aggregate("a", S("c"), ListCatalog());
  const Document options = Batch(capped)[0].Get("md")->doc.Get("options")->doc;
  EXPECT_EQ(ToDebugString(*options.Get("capped")), "true");
  EXPECT_EQ(options.Get("size")->num, 4096);
  // A later stage works on the rows.
  Document matched = Run(
      "admin", D({{"aggregate", I(1)},
                  {"pipeline", Arr({ListCatalog(), Obj({{"$match", Obj({{"type", S("view")}})}})})},
                  {"cursor", Obj({})}}));
  EXPECT_EQ(names(matched), "a.v:view ");
}

TEST_F(CatalogStagesTest, ListCatalogIsUnknownBefore60) {
  Start("5.0.9");
  Run("a", D({{"create", S("c")}}));
  // The stage name itself is unknown to this version, so the reply is the error for an
  // unrecognized stage.
  Document r = Aggregate("admin", I(1), ListCatalog());
  EXPECT_EQ(r.Get("code")->num, 40324) << ToDebugString(r);
}

TEST_F(CatalogStagesTest, HeldIndexBuildIsNotReadyAndRefusesARename) {
  Start();
  Run("db", D({{"insert", S("c")}, {"documents", Arr({Obj({{"x", I(1)}})})}}));
  Run("admin",
      D({{"configureFailPoint", S("hangAfterStartingIndexBuild")}, {"mode", S("alwaysOn")}}));
  // createIndexes doesn't reply while the fail point holds the build, so it gets its own
  // connection and thread, and client_ stays free to look at the catalog. built belongs to the
  // thread until join returns.
  RawClient builder = Connect();
  std::optional<base::Result<Document>> built;
  std::thread build([&] {
    built = builder.Command(
        "db", D({{"createIndexes", S("c")},
                 {"indexes", Arr({Obj({{"key", Obj({{"x", I(1)}})}, {"name", S("x_1")}})})}}));
  });
  // Wait until the build shows, not ready, in the catalog.
  Document row;
  // The build starts at some unknown moment after the thread does, so this polls, for at least 10
  // seconds in the worst case (2000 rounds of 5 ms). Two rows mean that x_1 has joined _id_.
  for (int i = 0; i < 2000; ++i) {
    std::vector<Document> rows = Batch(Aggregate("db", S("c"), Obj({{"$indexStats", Obj({})}})));
    if (rows.size() == 2) {
      row = rows[1];
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(row.empty());
  EXPECT_EQ(row.Get("name")->str, "x_1");
  EXPECT_EQ(ToDebugString(*row.Get("building")), "true");
  Document catalog = Aggregate("db", S("c"), ListCatalog());
  EXPECT_EQ(
      ToDebugString(*Batch(catalog)[0].Get("md")->doc.Get("indexes")->Items()[1]->doc.Get("ready")),
      "false");
  Document r = Run("admin", D({{"renameCollection", S("db.c")}, {"to", S("db.d")}}));
  EXPECT_EQ(r.Get("code")->num, 12587) << ToDebugString(r);
  EXPECT_NE(r.Get("errmsg")->str.find("an index build is currently running"), std::string::npos);

  // The fail point must go off before the join, since the builder's command doesn't return while
  // the build is held.
  Run("admin", D({{"configureFailPoint", S("hangAfterStartingIndexBuild")}, {"mode", S("off")}}));
  build.join();
  ASSERT_TRUE(built && *built);
  EXPECT_EQ((**built).Get("ok")->AsDouble(), 1) << ToDebugString(**built);
  std::vector<Document> rows = Batch(Aggregate("db", S("c"), Obj({{"$indexStats", Obj({})}})));
  ASSERT_EQ(rows.size(), 2u);
  // Once finished, the index has no building field at all, and the rename refused above goes
  // through.
  EXPECT_EQ(rows[1].Get("building"), nullptr);
  EXPECT_EQ(
      Run("admin", D({{"renameCollection", S("db.c")}, {"to", S("db.d")}})).Get("ok")->AsDouble(),
      1);
}

TEST_F(CatalogStagesTest, DroppingTheCollectionReleasesAHeldBuild) {
  Start();
  Run("db", D({{"insert", S("c")}, {"documents", Arr({Obj({{"x", I(1)}})})}}));
  Run("admin",
      D({{"configureFailPoint", S("hangAfterStartingIndexBuild")}, {"mode", S("alwaysOn")}}));
  RawClient builder = Connect();
  std::optional<base::Result<Document>> built;
  std::thread build([&] {
    built = builder.Command(
        "db", D({{"createIndexes", S("c")},
                 {"indexes", Arr({Obj({{"key", Obj({{"x", I(1)}})}, {"name", S("x_1")}})})}}));
  });
  for (int i = 0; i < 2000; ++i) {
    if (Batch(Aggregate("db", S("c"), Obj({{"$indexStats", Obj({})}}))).size() == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Run("db", D({{"drop", S("c")}}));
  // The fail point is still on here, so the join can return only because the drop ended the build.
  // The builder then gets error 276 in place of ok.
  build.join();
  ASSERT_TRUE(built && *built);
  EXPECT_EQ((**built).Get("code")->num, 276) << ToDebugString(**built);
  Run("admin", D({{"configureFailPoint", S("hangAfterStartingIndexBuild")}, {"mode", S("off")}}));
}

// The UUID binary of db.name as listCollections reports it.
Value UuidOf(const Document& list_reply, std::string_view name) {
  for (const Value* d : list_reply.Get("cursor")->doc.Get("firstBatch")->Items()) {
    if (d->doc.Get("name")->str == name) return *d->doc.Get("info")->doc.Get("uuid");
  }
  return Value::Null();
}

TEST_F(CatalogStagesTest, RenameChecksTheSourceUUIDAndADropTargetUUID) {
  Start("8.0.0");
  for (const char* c : {"a", "b", "c"}) Run("db", D({{"create", S(c)}}));
  Document list = Run("db", D({{"listCollections", I(1)}}));
  const Value a = UuidOf(list, "a"), b = UuidOf(list, "b"), c = UuidOf(list, "c");

  // The name must belong to the UUID: 361 names the collection that has it.
  Document r =
      Run("admin", D({{"renameCollection", S("db.b")}, {"to", S("db.x")}, {"collectionUUID", a}}));
  EXPECT_EQ(r.Get("code")->num, 361) << ToDebugString(r);
  EXPECT_EQ(r.Get("actualCollection")->str, "a");
  EXPECT_EQ(r.Get("expectedCollection")->str, "b");

  // dropTarget as a UUID replaces only the collection of that UUID.
  r = Run("admin", D({{"renameCollection", S("db.a")}, {"to", S("db.b")}, {"dropTarget", c}}));
  // db.b exists but has b's UUID, not c's, so the rename stops with 48 and leaves both collections
  // as they were, which the next rename relies on.
  EXPECT_EQ(r.Get("code")->num, 48) << ToDebugString(r);
  r = Run("admin", D({{"renameCollection", S("db.a")},
                      {"to", S("db.b")},
                      {"dropTarget", b},
                      {"collectionUUID", a}}));
  EXPECT_EQ(r.Get("ok")->AsDouble(), 1) << ToDebugString(r);
  // A collection keeps its UUID when renamed: the name b now answers with the UUID that a had.
  EXPECT_EQ(ToDebugString(UuidOf(Run("db", D({{"listCollections", I(1)}})), "b")),
            ToDebugString(a));
  // A target that does not exist is no conflict.
  r = Run("admin", D({{"renameCollection", S("db.c")}, {"to", S("db.new")}, {"dropTarget", a}}));
  EXPECT_EQ(r.Get("ok")->AsDouble(), 1) << ToDebugString(r);
}

TEST_F(CatalogStagesTest, TimeseriesAndViewsInTheCatalog) {
  Start("8.0.0");
  Run("db", D({{"create", S("m")}, {"timeseries", Obj({{"timeField", S("t")}})}}));
  Run("db", D({{"create", S("v")}, {"viewOn", S("m")}, {"pipeline", Arr({})}}));
  std::vector<Document> rows = Batch(Aggregate("db", I(1), ListCatalog()));
  // The time series collection and the view give one row each, with no row for the storage behind
  // the time series. Of the two, only the view's row has a top-level ns.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Get("type")->str, "timeseries");
  EXPECT_EQ(rows[0].Get("ns"), nullptr);
  EXPECT_EQ(rows[1].Get("type")->str, "view");
  EXPECT_EQ(rows[1].Get("ns")->str, "db.v");
  EXPECT_EQ(rows[1].Get("viewOn")->str, "m");
  EXPECT_NE(rows[1].Get("pipeline"), nullptr);
  std::vector<Document> listed = Batch(Run("db", D({{"listCollections", I(1)}})));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].Get("type")->str, "timeseries");
}

TEST_F(CatalogStagesTest, KeyStringCollationIsAnExpression) {
  Start("8.0.0");
  // Passes on a document's own collation and falls back to the simple one where it has none, as in
  // the third document. With locale en and strength 1 case is ignored, so A and a yield equal
  // keys, while the simple collation takes a as it is and yields another key.
  Value cond = Obj({{"$cond", Obj({{"if", S("$collation")},
                                   {"then", S("$collation")},
                                   {"else", Obj({{"locale", S("simple")}})}})}});
  Value docs =
      Arr({Obj({{"input", S("A")}, {"collation", Obj({{"locale", S("en")}, {"strength", I(1)}})}}),
           Obj({{"input", S("a")}, {"collation", Obj({{"locale", S("en")}, {"strength", I(1)}})}}),
           Obj({{"input", S("a")}})});
  // $literal keeps the documents from being evaluated as expressions, and the numeric target is
  // there because $documents supplies the input in place of a collection.
  Document r =
      Run("db",
          D({{"aggregate", I(1)},
             {"pipeline",
              Arr({Obj({{"$documents", Obj({{"$literal", docs}})}}),
                   Obj({{"$replaceWith", Obj({{"key", Obj({{"$_internalKeyStringValue",
                                                            Obj({{"input", S("$input")},
                                                                 {"collation", cond}})}})}})}})})},
             {"cursor", Obj({})}}));
  std::vector<Document> keys = Batch(r);
  ASSERT_EQ(keys.size(), 3u) << ToDebugString(r);
  EXPECT_EQ(ToDebugString(*keys[0].Get("key")), ToDebugString(*keys[1].Get("key")));
  EXPECT_NE(ToDebugString(*keys[1].Get("key")), ToDebugString(*keys[2].Get("key")));
}

}  // namespace catalog_stages_test
}  // namespace testcluster
