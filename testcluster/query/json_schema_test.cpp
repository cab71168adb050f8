/*
 * Runs tables of literal schemas and documents through the schema checker and the matcher. The
 * table tests wrap each schema in a filter, validate it and then, where a verdict is wanted, match
 * a document against it. The last two tests also call MatchesJsonSchema directly, one to reach the
 * matcher with a schema that validation refuses, the other to read the broken rules it appends.
 * Refusals are compared by numeric code, which CodeOf extracts. The tests share no state, so rows
 * can be added or reordered freely.
 */
#include "testcluster/query/json_schema.h"

#include <gtest/gtest.h>

#include "testcluster/core/errors.h"
#include "testcluster/query/json_for_test.h"
#include "testcluster/query/matcher.h"

namespace testcluster {
namespace json_schema_test {

// Gives 0 both for no error and for an error that is not a CommandError, so a row expecting a
// nonzero code also fails when the schema is accepted. The error is tested before the cast because
// a successful one holds nothing to inspect.
int32_t CodeOf(const base::Error& err) {
  const auto* e = err ? base::As<CommandError>(err) : nullptr;
  return e != nullptr ? e->code() : 0;
}

// Each schema goes through the matcher as {$jsonSchema: schema}, as a find or a validator
// reaches it.
TEST(JsonSchema, Matches) {
  // A row states a verdict, not an error: its schema must pass validation, so a schema that should
  // be refused belongs in the table of the next test.
  struct Case {
    const char* schema;
    const char* doc;
    bool want;
  };
  // Many rows come in pairs that differ in one detail, so a failure points at that detail. Under
  // bsonType int, 1 passes and 1L fails, so the stored type matters there; under maximum 10, 10.0
  // passes, so bounds go by numeric value. In the same way uniqueItems takes 1 and 1.0 as
  // duplicates.
  const Case cases[] = {
      {"{}", "{a: 1}", true},
      // bsonType and type, with the number alias and lists of types.
      {"{bsonType: \"object\"}", "{}", true},
      {"{properties: {a: {bsonType: \"int\"}}}", "{a: 1}", true},
      {"{properties: {a: {bsonType: \"int\"}}}", "{a: 1L}", false},
      {"{properties: {a: {bsonType: \"long\"}}}", "{a: 1L}", true},
      {"{properties: {a: {bsonType: \"number\"}}}", "{a: 1.5}", true},
      {"{properties: {a: {bsonType: \"number\"}}}", "{a: \"1\"}", false},
      {"{properties: {a: {bsonType: [\"string\", \"null\"]}}}", "{a: null}", true},
      {"{properties: {a: {bsonType: [\"string\", \"null\"]}}}", "{a: 2}", false},
      {"{properties: {a: {type: \"number\"}}}", "{a: 2L}", true},
      {"{properties: {a: {type: \"object\"}}}", "{a: [1]}", false},
      {"{properties: {a: {type: \"array\"}}}", "{a: [1]}", true},
      // A property that is missing passes its subschema; required makes it needed.
      {"{properties: {a: {bsonType: \"int\"}}}", "{b: 1}", true},
      {"{required: [\"a\", \"b\"]}", "{a: 1, b: null}", true},
      {"{required: [\"a\", \"b\"]}", "{a: 1}", false},
      // Bounds apply to numbers only, and compare across numeric types.
      {"{properties: {a: {minimum: 0, maximum: 10}}}", "{a: 10.0}", true},
      {"{properties: {a: {minimum: 0, maximum: 10}}}", "{a: -1L}", false},
      {"{properties: {a: {minimum: 0}}}", "{a: \"x\"}", true},
      {"{properties: {a: {maximum: 10, exclusiveMaximum: true}}}", "{a: 10}", false},
      {"{properties: {a: {minimum: 1, exclusiveMinimum: true}}}", "{a: 1.5}", true},
      {"{properties: {a: {multipleOf: 3}}}", "{a: 9}", true},
      {"{properties: {a: {multipleOf: 3}}}", "{a: 10}", false},
      // enum compares values as the server orders them.
      {"{properties: {a: {enum: [\"x\", 2, {k: 1}]}}}", "{a: 2.0}", true},
      {"{properties: {a: {enum: [\"x\", 2, {k: 1}]}}}", "{a: {k: 1}}", true},
      {"{properties: {a: {enum: [\"x\", 2]}}}", "{a: \"y\"}", false},
      // Strings: patterns and lengths in code points.
      {"{properties: {s: {pattern: \"^ab+$\"}}}", "{s: \"abbb\"}", true},
      {"{properties: {s: {pattern: \"^ab+$\"}}}", "{s: \"ba\"}", false},
      {"{properties: {s: {pattern: \"^ab+$\"}}}", "{s: 5}", true},
      {"{properties: {s: {minLength: 2, maxLength: 2}}}", "{s: \"\u00e9\u00e9\"}", true},
      {"{properties: {s: {maxLength: 1}}}", "{s: \"ab\"}", false},
      // Arrays: items as one schema or one per position, additionalItems, sizes, uniqueness.
      {"{properties: {t: {items: {bsonType: \"string\"}}}}", "{t: [\"a\", \"b\"]}", true},
      {"{properties: {t: {items: {bsonType: \"string\"}}}}", "{t: [\"a\", 1]}", false},
      {"{properties: {t: {items: {bsonType: \"string\"}}}}", "{t: \"not an array\"}", true},
      {"{properties: {t: {items: [{bsonType: \"int\"}, {bsonType: \"string\"}]}}}",
       "{t: [1, \"a\", {}]}", true},
      {"{properties: {t: {items: [{bsonType: \"int\"}], additionalItems: false}}}", "{t: [1, 2]}",
       false},
      {"{properties: {t: {items: [{bsonType: \"int\"}], additionalItems: {bsonType: \"bool\"}}}}",
       "{t: [1, true]}", true},
      {"{properties: {t: {minItems: 1, maxItems: 2}}}", "{t: []}", false},
      {"{properties: {t: {uniqueItems: true}}}", "{t: [1, 1.0]}", false},
      {"{properties: {t: {uniqueItems: true}}}", "{t: [1, 2]}", true},
      // Documents: nested properties, additionalProperties (which counts _id), patterns.
      {"{properties: {o: {properties: {x: {bsonType: \"int\"}}, required: [\"x\"]}}}",
       "{o: {x: 1}}", true},
      {"{properties: {o: {properties: {x: {bsonType: \"int\"}}, required: [\"x\"]}}}",
       "{o: {y: 1}}", false},
      {"{properties: {a: {}}, additionalProperties: false}", "{a: 1}", true},
      {"{properties: {a: {}}, additionalProperties: false}", "{_id: 1, a: 1}", false},
      {"{properties: {_id: {}, a: {}}, additionalProperties: false}", "{_id: 1, a: 1}", true},
      {"{properties: {a: {}}, additionalProperties: {bsonType: \"int\"}}", "{a: \"s\", b: 1}",
       true},
      {"{properties: {a: {}}, additionalProperties: {bsonType: \"int\"}}", "{a: 1, b: \"s\"}",
       false},
      {"{patternProperties: {\"^n_\": {bsonType: \"int\"}}, additionalProperties: false}",
       "{n_a: 1, n_b: 2}", true},
      {"{patternProperties: {\"^n_\": {bsonType: \"int\"}}}", "{n_a: \"s\"}", false},
      {"{minProperties: 2}", "{a: 1}", false},
      {"{maxProperties: 1}", "{a: 1}", true},
      // Combinations.
      {"{anyOf: [{required: [\"a\"]}, {required: [\"b\"]}]}", "{b: 1}", true},
      {"{allOf: [{required: [\"a\"]}, {required: [\"b\"]}]}", "{b: 1}", false},
      {"{oneOf: [{required: [\"a\"]}, {required: [\"b\"]}]}", "{a: 1, b: 1}", false},
      {"{not: {required: [\"a\"]}}", "{b: 1}", true},
      {"{title: \"t\", description: \"d\", properties: {a: {description: \"x\"}}}", "{a: 1}", true},
  };
  for (const Case& c : cases) {
    // Names the row in any failure below, since all rows share the same assertion lines.
    SCOPED_TRACE(std::string(c.schema) + " " + c.doc);
    Document filter;
    filter.Append("$jsonSchema", J(c.schema));
    // MatchesJsonSchema requires a schema that passed validation, so a refused one ends the test
    // here instead of being matched unchecked.
    ASSERT_EQ(ValidateFilter(filter), nullptr) << ValidateFilter(filter).Message();
    base::Result<bool> got = MatchesOrError(filter, JD(c.doc));
    // Tests that a result exists, not that the document matched; the verdict is read through *got
    // only after this. A wrong verdict uses EXPECT, so the remaining rows still run.
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(JsonSchema, RefusesMalformedSchemas) {
  struct Case {
    const char* schema;
    int32_t code;
  };
  // The code tells kinds of refusal apart, so similar rows can differ: type \"integer\" gives 9
  // and type \"int\" gives 2. The last row puts its bad type name two properties deep, which shows
  // that checking descends into subschemas and that the inner code, 2, comes out unchanged.
  const Case cases[] = {
      {"5", 14},
      {"{bsonType: \"integer\"}", 2},
      {"{bsonType: 5}", 14},
      {"{type: \"integer\"}", 9},
      {"{type: \"int\"}", 2},
      {"{type: \"object\", bsonType: \"object\"}", 9},
      {"{required: \"a\"}", 14},
      {"{required: [\"a\", \"a\"]}", 9},
      {"{properties: {a: 1}}", 14},
      {"{properties: {a: {minimum: \"x\"}}}", 14},
      {"{exclusiveMaximum: true}", 9},
      {"{enum: []}", 9},
      {"{pattern: \"(\"}", 51091},
      {"{minLength: -1}", 9},
      {"{items: 1}", 14},
      {"{additionalProperties: 1}", 14},
      {"{anyOf: []}", 2},
      {"{multipleOf: 0}", 9},
      {"{$ref: \"#/definitions/a\"}", 9},
      {"{format: \"email\"}", 9},
      {"{unknownKeyword: 1}", 9},
      {"{properties: {a: {properties: {b: {bsonType: \"nothing\"}}}}}", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    Document filter;
    filter.Append("$jsonSchema", J(c.schema));
    // No row expects 0, so a schema that is wrongly accepted fails here too.
    EXPECT_EQ(CodeOf(ValidateFilter(filter)), c.code);
  }
}

// Nesting is bounded, checked or not, so a hostile schema cannot exhaust the stack.
TEST(JsonSchema, NestingIsBounded) {
  // Built from the inside out: each pass wraps the schema so far as the subschema of property a,
  // giving 150 nested levels around an empty schema.
  Value schema = J("{}");
  for (int i = 0; i < 150; ++i) {
    Document properties;
    properties.Append("a", std::move(schema));
    Document next;
    next.Append("properties", Value::Doc(std::move(properties)));
    // The pass moved the old value out of schema, so it must be assigned afresh before the next
    // pass uses it.
    schema = Value::Doc(std::move(next));
  }
  Document filter;
  // Copied rather than moved, because the matcher is given the same schema further down.
  filter.Append("$jsonSchema", schema);
  EXPECT_EQ(CodeOf(ValidateFilter(filter)), 2);
  // The document has to be nested as deeply as the schema. A missing property passes its
  // subschema, so with a plain {} the matcher would stop at the first level and never meet its own
  // bound.
  Document doc = JD("{}");
  for (int i = 0; i < 150; ++i) {
    Document outer;
    outer.Append("a", Value::Doc(std::move(doc)));
    doc = std::move(outer);
  }
  // Called directly, bypassing the validation that has just refused this schema, to show that the
  // matcher bounds its depth by itself.
  base::Result<bool> r = MatchesJsonSchema(schema.doc, doc);
  // The result must be an error; a verdict of false would not pass this line.
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), 2);
}

// A failed validation's errInfo names each rule the document breaks, down through properties
// and items to the value considered.
TEST(JsonSchema, NamesTheRulesNotSatisfied) {
  // _id is listed with an empty subschema so that additionalProperties: false does not count it as
  // an extra property.
  Document schema =
      JD("{bsonType: \"object\", required: [\"name\", \"age\"], additionalProperties: false,"
         " properties: {_id: {}, name: {bsonType: \"string\"}, age: {minimum: 0},"
         "              tags: {items: {enum: [\"a\", \"b\"]}}}}");
  std::vector<Value> rules;
  // The document breaks the schema in four places: name is missing, age is below 0, the second tag
  // is not in the enum, and x is not a listed property. It does satisfy bsonType, so no rule is
  // expected for that.
  base::Result<bool> r =
      MatchesJsonSchema(schema, JD("{_id: 1, age: -2, tags: [\"a\", \"c\"], x: 1}"), &rules);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // Three rules for four faults, because only top-level keywords get an entry: the failures of age
  // and tags are details inside the single entry for properties.
  ASSERT_EQ(rules.size(), 3u);
  // Only name is reported missing, while specifiedAs repeats the whole operand. The age property
  // is present, so its bad value is left to the properties entry.
  EXPECT_EQ(ToDebugString(rules[0]),
            "{ operatorName: \"required\", specifiedAs: { required: [ \"name\", \"age\" ] }, "
            "missingProperties: [ \"name\" ] }");
  EXPECT_EQ(ToDebugString(rules[1]),
            "{ operatorName: \"additionalProperties\", specifiedAs: { additionalProperties: false "
            "}, reason: \"found additional properties\", additionalProperties: [ \"x\" ] }");
  // Details nest one level for each step down to the offending value. For tags, \"a\" at index 0
  // passes and \"c\" fails, so itemIndex is 1, counted from zero, and consideredValue is the
  // element rather than the array.
  EXPECT_EQ(ToDebugString(rules[2]),
            "{ operatorName: \"properties\", propertiesNotSatisfied: [ { propertyName: \"age\", "
            "details: [ { operatorName: \"minimum\", specifiedAs: { minimum: 0 }, reason: "
            "\"comparison failed\", consideredValue: -2 } ] }, { propertyName: \"tags\", details: "
            "[ { operatorName: \"items\", reason: \"At least one item did not match the "
            "sub-schema\", itemIndex: 1, details: [ { operatorName: \"enum\", specifiedAs: { enum: "
            "[ \"a\", \"b\" ] }, reason: \"value was not found in enum\", consideredValue: \"c\" } "
            "] } ] } ] }");
}

}  // namespace json_schema_test
}  // namespace testcluster
