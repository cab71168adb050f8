// Index specifications as createIndexes takes them and listIndexes lists them: the key types
// kept as metadata with the defaults a server fills in, collations, prepareUnique, unknown
// options and the conflicts between indexes of one key pattern or one name.

#include <gtest/gtest.h>

#include "testcluster/core/values_for_test.h"
#include "testcluster/log_for_test.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"

namespace testcluster {
namespace index_catalog_test {

// Each test gets a fresh server and one connection to it, so collections and indexes never carry
// over between tests. Create sends a specification, Listed reads back what the server kept of it,
// and Code picks the error out of a refusal.
class IndexCatalogTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so the helpers can use client_ without
  // checking that it is set.
  void SetUp() override {
    ServerOptions o;
    o.log = log_.log();
    auto server = Server::Start(o);
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    auto client = RawClient::Connect(server_->port());
    ASSERT_TRUE(client) << client.error().Message();
    client_.emplace(std::move(*client));
  }

  // Only a command that got no reply fails the test here, and it yields an empty document. A
  // refusal by the server is an ordinary reply with a code in it, which the caller has to check.
  Document Run(Document cmd) {
    base::Result<Document> r = client_->Command("db", std::move(cmd));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Document();
  }

  // The ignoreUnknownIndexOptions field is left out altogether unless asked for, so the default
  // call shows how the server treats a plain createIndexes.
  Document Create(std::string_view coll, Value spec, bool ignore_unknown = false) {
    Document cmd = D({{"createIndexes", S(coll)}, {"indexes", Arr({std::move(spec)})}});
    if (ignore_unknown) cmd.Append("ignoreUnknownIndexOptions", Value::Bool(true));
    return Run(std::move(cmd));
  }

  // Searches the first batch only and sends no getMore, so the index must be among the first ones
  // returned. The whole specification is returned as text, which makes a comparison cover field
  // order and unexpected extra fields too.
  std::string Listed(std::string_view coll, std::string_view name) {
    Document r = Run(D({{"listIndexes", S(coll)}}));
    for (const Value* spec : r.Get("cursor")->doc.Get("firstBatch")->Items()) {
      if (spec->doc.Get("name")->str == name) return ToDebugString(spec->doc);
    }
    return "not listed";
  }

  // Members are destroyed in reverse order: the client goes first, then the server, and last the
  // log that the server's threads write to. Moving log_ below server_ would break the rule that
  // the log is not used after its owner is gone.
  CapturedLog log_;
  std::unique_ptr<Server> server_;
  std::optional<RawClient> client_;
};

// Gives 0 when the reply has no code, so an accepted command compares equal to 0.
int64_t Code(const Document& r) {
  const Value* code = r.Get("code");
  return code != nullptr ? code->num : 0;
}

TEST_F(IndexCatalogTest, KeyTypesAndOptionsAreListedWithTheirDefaults) {
  struct Case {
    const char* name;
    Value spec;
    std::string listed;
  };
  // The text case shows the most rewriting: title and body leave the key and become the pair _fts
  // and _ftsx after k. The weight 5 given for title is kept, and body, which was given none, is
  // listed with 1.
  const Case cases[] = {
      {"hashed", Obj({{"key", Obj({{"h", S("hashed")}})}, {"name", S("h")}}),
       "{ v: 2, key: { h: \"hashed\" }, name: \"h\" }"},
      {"2dsphere", Obj({{"key", Obj({{"loc", S("2dsphere")}})}, {"name", S("geo")}}),
       "{ v: 2, key: { loc: \"2dsphere\" }, name: \"geo\", 2dsphereIndexVersion: 3 }"},
      {"2d with bits", Obj({{"key", Obj({{"p", S("2d")}})}, {"name", S("flat")}, {"bits", I(20)}}),
       "{ v: 2, key: { p: \"2d\" }, name: \"flat\", bits: 20 }"},
      {"text beside a plain field",
       Obj({{"key", Obj({{"k", I(1)}, {"title", S("text")}, {"body", S("text")}})},
            {"name", S("txt")},
            {"weights", Obj({{"title", I(5)}})}}),
       "{ v: 2, key: { k: 1, _fts: \"text\", _ftsx: 1 }, name: \"txt\", weights: { title: 5, "
       "body: 1 }, default_language: \"english\", language_override: \"language\", "
       "textIndexVersion: 3 }"},
      {"wildcard with a projection",
       Obj({{"key", Obj({{"$**", I(1)}})},
            {"name", S("all")},
            {"wildcardProjection", Obj({{"secret", I(0)}})}}),
       "{ v: 2, key: { $**: 1 }, name: \"all\", wildcardProjection: { secret: 0 } }"},
      {"a collation in full",
       Obj({{"key", Obj({{"s", I(1)}})},
            {"name", S("fr")},
            {"collation", Obj({{"locale", S("fr")}, {"strength", I(2)}})}}),
       "{ v: 2, key: { s: 1 }, name: \"fr\", collation: { locale: \"fr\", caseLevel: false, "
       "caseFirst: \"off\", strength: 2, numericOrdering: false, alternate: \"non-ignorable\", "
       "maxVariable: \"punct\", normalization: false, backwards: false, version: \"57.1\" } }"},
      {"the simple collation is not listed",
       Obj({{"key", Obj({{"t", I(1)}})},
            {"name", S("simple")},
            {"collation", Obj({{"locale", S("simple")}})}}),
       "{ v: 2, key: { t: 1 }, name: \"simple\" }"},
      {"prepareUnique",
       Obj({{"key", Obj({{"u", I(1)}})}, {"name", S("pu")}, {"prepareUnique", Value::Bool(true)}}),
       "{ v: 2, key: { u: 1 }, name: \"pu\", prepareUnique: true }"},
  };
  // The cases share collection c, so each needs a key and a name of its own. Their indexes stay in
  // place: the steps after the loop use txt and the prepareUnique index on u.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document r = Create("c", c.spec);
    ASSERT_EQ(r.Get("ok")->AsDouble(), 1) << ToDebugString(r);
    EXPECT_EQ(Listed("c", c.spec.doc.Get("name")->str), c.listed);
  }
  {
    // The text index given in its listed form, as a sync copies it, is listed the same.
    SCOPED_TRACE("text in its listed form");
    Document r =
        Create("c2", Obj({{"key", Obj({{"k", I(1)}, {"_fts", S("text")}, {"_ftsx", I(1)}})},
                          {"name", S("txt")},
                          {"weights", Obj({{"title", I(5)}, {"body", I(1)}})},
                          {"default_language", S("english")},
                          {"language_override", S("language")},
                          {"textIndexVersion", I(3)}}));
    ASSERT_EQ(r.Get("ok")->AsDouble(), 1) << ToDebugString(r);
    EXPECT_EQ(Listed("c2", "txt"), Listed("c", "txt"));
  }
  // The prepared index refuses a duplicate.
  Run(D({{"insert", S("c")}, {"documents", Arr({Obj({{"u", I(1)}})})}}));
  // Neither document gives an _id, so u: 1 is the only value they share. The command itself is
  // answered normally and the duplicate shows up as a write error.
  Document r = Run(D({{"insert", S("c")}, {"documents", Arr({Obj({{"u", I(1)}})})}}));
  ASSERT_NE(r.Get("writeErrors"), nullptr) << ToDebugString(r);
  EXPECT_EQ(r.Get("writeErrors")->Items()[0]->doc.Get("code")->num, 11000);
}

TEST_F(IndexCatalogTest, UnknownOptionsAndConflicts) {
  Value plain = Obj({{"key", Obj({{"a", I(1)}})}, {"name", S("a_1")}});
  ASSERT_EQ(Create("c", plain).Get("ok")->AsDouble(), 1);
  // The same specification is sent twice: refused with 197 at first, then accepted once unknown
  // options are ignored. The listing afterwards shows that frobnicate was dropped, not stored.
  Value odd = Obj({{"key", Obj({{"b", I(1)}})}, {"name", S("b_1")}, {"frobnicate", I(1)}});
  EXPECT_EQ(Code(Create("c", odd)), 197);
  EXPECT_EQ(Create("c", odd, true).Get("ok")->AsDouble(), 1);
  EXPECT_EQ(Listed("c", "b_1"), "{ v: 2, key: { b: 1 }, name: \"b_1\" }");

  struct Case {
    const char* name;
    Value spec;
    int64_t code;  // 0: accepted
  };
  // All cases run against the a_1 index created above. A matching key with another name or other
  // options gives 85, while the name a_1 on another key gives 86. A different partial filter makes
  // it a separate index, so a_part is accepted beside a_1. Code 67 is for specifications that are
  // wrong by themselves, whatever else exists.
  const Case cases[] = {
      {"the same again", plain, 0},
      {"same key, other name", Obj({{"key", Obj({{"a", I(1)}})}, {"name", S("a")}}), 85},
      {"same key, other options",
       Obj({{"key", Obj({{"a", I(1)}})}, {"name", S("a_u")}, {"unique", Value::Bool(true)}}), 85},
      {"same name, other options",
       Obj({{"key", Obj({{"a", I(1)}})}, {"name", S("a_1")}, {"sparse", Value::Bool(true)}}), 85},
      {"same name, other key", Obj({{"key", Obj({{"z", I(1)}})}, {"name", S("a_1")}}), 86},
      {"same key, another partial filter",
       Obj({{"key", Obj({{"a", I(1)}})},
            {"name", S("a_part")},
            {"partialFilterExpression", Obj({{"a", Obj({{"$gt", I(1)}})}})}}),
       0},
      {"an unknown type", Obj({{"key", Obj({{"a", S("fancy")}})}, {"name", S("f")}}), 67},
      {"unique hashed",
       Obj({{"key", Obj({{"h", S("hashed")}})}, {"name", S("hu")}, {"unique", Value::Bool(true)}}),
       67},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document r = Create("c", c.spec);
    EXPECT_EQ(Code(r), c.code) << ToDebugString(r);
  }
}

}  // namespace index_catalog_test
}  // namespace testcluster
