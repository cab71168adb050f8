/*
 * Checks how the type order is split around a value and how a list of types is grouped into
 * brackets. Expected results are written as type names, which Names produces from the returned
 * types, so the name table is tested along with the split.
 */
#include "quarro-go/bsonext/type_brackets.h"

#include <gtest/gtest.h>

#include "quarro-driver/bson/document.h"

namespace quarrogo::bsonext {
namespace type_brackets_test {

namespace bson = quarro::bson;
namespace bsoncore = quarro::bsoncore;

// Keeps the order of the input, so comparing the result also checks the sort order.
std::vector<std::string> Names(const std::vector<Type>& types) {
  std::vector<std::string> out;
  for (Type t : types) out.emplace_back(BSONTypeString(t));
  return out;
}

TEST(GetTypeBracketExcludedBSONTypes, Brackets) {
  struct Case {
    std::string name;
    bson::Value value;
    std::vector<std::string> before, after;
  };
  // The types that sort after the string bracket. Putting "string" and "symbol" in front gives
  // from_string, the types that sort after the numeric bracket.
  const std::vector<std::string> from_object = {"object",    "binData",    "objectId",
                                                "bool",      "date",       "timestamp",
                                                "dbPointer", "javascript", "javascriptWithScope",
                                                "maxKey"};
  std::vector<std::string> from_string = {"string", "symbol"};
  from_string.insert(from_string.end(), from_object.begin(), from_object.end());
  // The int32 and the double expect the same lists, since the whole numeric bracket is left out
  // whichever member the value has. An objectId shares its bracket with no other type, so just its
  // own name is missing: 10 types before and 7 after, out of 18. With minKey the first list is
  // empty because nothing sorts lower.
  const Case cases[] = {
      {"int32", int32_t{1}, {"minKey", "null"}, from_string},
      {"double", 2.5, {"minKey", "null"}, from_string},
      {"string", "s", {"minKey", "null", "int", "long", "double", "decimal"}, from_object},
      {"objectId",
       bson::ObjectID{},
       {"minKey", "null", "int", "long", "double", "decimal", "string", "symbol", "object",
        "binData"},
       {"bool", "date", "timestamp", "dbPointer", "javascript", "javascriptWithScope", "maxKey"}},
      {"minKey",
       bson::MinKey{},
       {},
       {"null", "int", "long", "double", "decimal", "string", "symbol", "object", "binData",
        "objectId", "bool", "date", "timestamp", "dbPointer", "javascript", "javascriptWithScope",
        "maxKey"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = GetTypeBracketExcludedBSONTypes(c.value);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(Names(got->first), c.before);
    EXPECT_EQ(Names(got->second), c.after);
  }
}

// An array has no rank to split at, so the call must give an error and not a pair of empty lists.
TEST(GetTypeBracketExcludedBSONTypes, TypesOutsideTheOrderFail) {
  EXPECT_FALSE(GetTypeBracketExcludedBSONTypes(bson::A{int32_t{1}}).has_value());
  EXPECT_FALSE(GetTypeBracketExcludedBSONTypes(bson::Undefined{}).has_value());
}

TEST(GroupByTypeBrackets, Groups) {
  const Type types[] = {bsoncore::TypeNull,
                        bsoncore::TypeInt32,
                        bsoncore::TypeInt64,
                        bsoncore::TypeDouble,
                        bsoncore::TypeString,
                        bsoncore::TypeSymbol,
                        bsoncore::TypeEmbeddedDocument};
  EXPECT_EQ(GroupByTypeBrackets(types),
            (std::vector<std::vector<std::string>>{
                {"null"}, {"int", "long", "double"}, {"string", "symbol"}, {"object"}}));
  EXPECT_TRUE(GroupByTypeBrackets({}).empty());
  // The int and the long are both numeric but a string stands between them, so they stay in
  // separate groups. The array type has no name in the table and still gets a group, holding the
  // empty text.
  const Type apart[] = {bsoncore::TypeInt32, bsoncore::TypeString, bsoncore::TypeInt64,
                        bsoncore::TypeArray};
  EXPECT_EQ(GroupByTypeBrackets(apart),
            (std::vector<std::vector<std::string>>{{"int"}, {"string"}, {"long"}, {""}}));
  // Ties the public span to the number of rows in the table.
  EXPECT_EQ(BSONTypeSortOrder().size(), 18u);
}

}  // namespace type_brackets_test
}  // namespace quarrogo::bsonext
