/*
 * Runs sorting, projection and projection checks over small literal documents and compares their
 * printed form with expected text. Sort cases go through both the pointer sort and the
 * stored-document sort against one expected string, so the two cannot drift apart. In-place
 * projection has no expected text of its own: the copying projection, pinned by its own table,
 * serves as the reference. Sorts and table projections are validated first, since the functions
 * under test require that.
 */
#include "testcluster/query/query.h"

#include <gtest/gtest.h>

#include "testcluster/core/errors.h"
#include "testcluster/core/values_for_test.h"

namespace testcluster {
namespace query_test {

// Each id is followed by a space, the last one included, so expected strings must end in a space.
// Get is dereferenced unchecked: every document passed in needs an _id.
std::string Ids(const std::vector<const Document*>& docs) {
  std::string s;
  for (const Document* d : docs) s += ToDebugString(*d->Get("_id")) + " ";
  return s;
}

TEST(SortDocuments, Table) {
  // Natural order: 1..6.
  std::vector<Document> store = {
      D({{"_id", I(1)}, {"a", I(5)}, {"b", S("x")}}),
      D({{"_id", I(2)}, {"a", Value::Array({I(9), I(0)})}}),  // min 0, max 9
      D({{"_id", I(3)}, {"a", S("str")}}),
      D({{"_id", I(4)}}),  // missing sorts as null
      D({{"_id", I(5)}, {"a", Value::Double(5)}, {"b", S("a")}}),
      D({{"_id", I(6)}, {"a", Obj({{"k", I(1)}})}}),
  };
  struct Case {
    const char* name;
    Document sort;
    std::string want;
  };
  // In the first case the missing field (4) sorts as null, then come the array's minimum 0 (2),
  // the numbers 1 and 5, the string (3) and the document (6). Int 5 and double 5 compare equal, so
  // 1 stays ahead of 5 until the b key puts "a" before "x". In the dotted case only 6 has a.k; the
  // others tie and _id settles them.
  const Case cases[] = {
      {"ascending across types", D({{"a", I(1)}}), "4 2 1 5 3 6 "},
      {"descending uses array maximum", D({{"a", I(-1)}}), "6 3 2 1 5 4 "},
      {"ties keep natural order, second key decides", D({{"a", I(1)}, {"b", I(1)}}),
       "4 2 5 1 3 6 "},
      {"$natural reversed", D({{"$natural", I(-1)}}), "6 5 4 3 2 1 "},
      {"$natural forward, later keys unread", D({{"$natural", I(1)}, {"a", I(-1)}}),
       "1 2 3 4 5 6 "},
      {"dotted path", D({{"a.k", I(-1)}, {"_id", I(1)}}), "6 1 2 3 4 5 "},
  };
  // Built in the order of store, so a position returned by SortOrderOfStored also indexes store.
  std::vector<DocPtr> stored;
  for (const Document& d : store) stored.push_back(StoredDocument::FromTree(d));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(ValidateSort(c.sort));
    // Rebuilt for each case because SortDocuments reorders the vector itself; the pointers refer
    // into store, which must not change meanwhile.
    std::vector<const Document*> docs;
    for (const Document& d : store) docs.push_back(&d);
    SortDocuments(docs, c.sort);
    EXPECT_EQ(Ids(docs), c.want);
    // The stored documents' order (the find and $sort road) is the same.
    std::vector<const Document*> by_stored;
    for (size_t i : SortOrderOfStored(stored, c.sort)) by_stored.push_back(&store[i]);
    EXPECT_EQ(Ids(by_stored), c.want);
  }
  // A number other than 1 or -1 is an invalid direction, while a document value is refused earlier
  // as not implemented.
  EXPECT_TRUE(ValidateSort(D({{"a", I(2)}})));
  base::Error meta = ValidateSort(D({{"a", Obj({{"$meta", S("textScore")}})}}));
  ASSERT_TRUE(meta);
  EXPECT_EQ(base::As<CommandError>(meta)->code(), kNotImplemented);
}

TEST(Project, Table) {
  // The array mixes a document with a scalar: under a sub-path an inclusion drops the 7 and an
  // exclusion keeps it.
  Document doc = D({{"_id", I(1)},
                    {"a", I(2)},
                    {"b", Obj({{"c", I(3)}, {"d", I(4)}})},
                    {"arr", Value::Array({Obj({{"c", I(5)}, {"d", I(6)}}), I(7)})}});
  struct Case {
    const char* name;
    Document projection;
    std::string want;
  };
  const Case cases[] = {
      {"empty keeps everything", D({}), ToDebugString(doc)},
      {"inclusion keeps _id", D({{"a", I(1)}}), "{ _id: 1, a: 2 }"},
      {"inclusion without _id", D({{"a", Value::Bool(true)}, {"_id", I(0)}}), "{ a: 2 }"},
      {"dotted inclusion", D({{"b.c", I(1)}}), "{ _id: 1, b: { c: 3 } }"},
      {"inclusion through an array", D({{"arr.d", I(1)}, {"_id", I(0)}}), "{ arr: [ { d: 6 } ] }"},
      {"exclusion", D({{"b", I(0)}, {"arr", I(0)}}), "{ _id: 1, a: 2 }"},
      {"dotted exclusion", D({{"b.c", I(0)}, {"arr.c", I(0)}}),
       "{ _id: 1, a: 2, b: { d: 4 }, arr: [ { d: 6 }, 7 ] }"},
      {"only _id excluded", D({{"_id", I(0)}}),
       "{ a: 2, b: { c: 3, d: 4 }, arr: [ { c: 5, d: 6 }, 7 ] }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(ValidateProjection(c.projection));
    EXPECT_EQ(ToDebugString(Project(doc, c.projection)), c.want);
  }
}

// Every key of a tree, array items' included (the debug string leaves those out).
std::string Keys(const Document& doc) {
  // Nested keys follow their parent's: {a: {c: 3}} gives "{'a'{'c',},}".
  std::string out = "{";
  for (const Field& f : doc.fields()) {
    out += "'" + f.key + "'";
    if (f.value.type == Type::kDocument || f.value.type == Type::kArray) out += Keys(f.value.doc);
    out += ",";
  }
  return out + "}";
}

// Projecting documents in place gives what projecting copies gives, keys and all, over arrays
// whose items carry their index keys as parsed ones do.
TEST(Project, EachInPlaceAsCopies) {
  // Value::Array leaves item keys empty, so they are numbered here; otherwise the in-place path's
  // clearing of keys would go untested.
  auto indexed = [](std::vector<Value> items) {
    Value v = Value::Array(std::move(items));
    for (size_t i = 0; i < v.doc.size(); ++i) v.doc.fields()[i].key = std::to_string(i);
    return v;
  };
  // Covers an empty document, a repeated key, nested arrays and a scalar where some projections
  // expect a sub-document.
  const std::vector<Document> docs = {
      D({}),
      D({{"_id", I(1)}, {"a", I(2)}, {"b", Obj({{"c", I(3)}, {"d", Value::Null()}})}}),
      D({{"a", I(1)}, {"_id", I(2)}, {"a", I(3)}}),
      D({{"_id", I(1)},
         {"arr", indexed({Obj({{"c", I(5)}, {"d", I(6)}}), I(7),
                          indexed({Obj({{"c", I(8)}}), S("x")}), Obj({{"d", I(9)}})})},
         {"b", S("scalar")}}),
  };
  const Document projections[] = {
      D({{"a", I(1)}}),
      D({{"a", I(0)}}),
      D({{"_id", I(0)}}),
      D({{"b.c", I(1)}}),
      D({{"b.c", I(0)}, {"b.d", I(0)}}),
      D({{"arr.c", I(1)}, {"_id", I(0)}}),
      D({{"arr.c", I(0)}}),
      D({{"arr", I(1)}, {"b", Value::Bool(true)}}),
      D({{"a", I(1)}, {"x", S("$a")}}),  // a computed field goes through Project
  };
  for (const Document& projection : projections) {
    for (const Document& doc : docs) {
      SCOPED_TRACE(ToDebugString(projection) + " over " + ToDebugString(doc));
      // Two copies, because ProjectEach reads the projection once and reuses it: the second shows
      // that the first left it intact.
      std::vector<Document> each = {doc, doc};
      ProjectEach(each, projection);
      const Document want = Project(doc, projection);
      for (const Document& got : each) {
        EXPECT_EQ(ToDebugString(got), ToDebugString(want));
        EXPECT_EQ(Keys(got), Keys(want));
      }
    }
  }
}

// The first field that isn't _id sets the mode, so a: 1 makes b: 0 the offender named in the
// message. A '$' anywhere in a key is refused before its value is looked at.
TEST(ValidateProjection, RefusesMixesAndOperators) {
  base::Error mixed = ValidateProjection(D({{"a", I(1)}, {"b", I(0)}}));
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed.Message(), "Cannot do exclusion on field b in inclusion projection");
  base::Error slice = ValidateProjection(D({{"a", Obj({{"$slice", I(1)}})}}));
  ASSERT_TRUE(slice);
  EXPECT_EQ(base::As<CommandError>(slice)->code(), kNotImplemented);
  base::Error positional = ValidateProjection(D({{"a.$", I(1)}}));
  ASSERT_TRUE(positional);
  EXPECT_EQ(base::As<CommandError>(positional)->code(), kNotImplemented);
}

}  // namespace query_test
}  // namespace testcluster
