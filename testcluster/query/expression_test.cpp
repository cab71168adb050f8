/*
 * Runs aggregation expressions, their validation and key strings against tables of expected
 * results. Expression text is parsed into a value, evaluated against a parsed document, and
 * flattened into one string, so that a value, a missing result and an error code are compared the
 * same way. A second form of that string puts the value's type in front, for the tables where int,
 * long and double must be told apart. Other tests compare two routes to the same answer instead of
 * a fixed one: a path read in place against a copy, a constant array against a built one. Each
 * test makes its own inputs, so their order does not matter.
 */
#include "testcluster/query/expression.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testcluster/core/errors.h"
#include "testcluster/query/json_for_test.h"
#include "testcluster/query/key_string.h"

namespace testcluster {
namespace expression_test {

// "missing", the value's debug string, or "error <code>".
std::string Show(const base::Result<std::optional<Value>>& r) {
  // Errors are tested first because the optional inside can only be read from a successful result.
  // An error that is not a CommandError shows as "error -1", so it cannot pass for one of the
  // expected codes in the tables.
  if (!r) {
    const auto* ce = dynamic_cast<const CommandError*>(r.error().get());
    return "error " + std::to_string(ce ? ce->code() : -1);
  }
  // An empty optional means the expression produced no value. It stays distinct from a null value,
  // which prints as "null", and many table rows rest on that difference.
  if (!*r) return "missing";
  return ToDebugString(**r);
}

// The string carries no type name: 1L and 1 both read "1". Rows where the numeric type matters go
// through Typed instead. The document defaults to an empty one, for expressions that read no
// fields.
std::string EvalText(std::string_view expr, std::string_view doc = "{}") {
  return Show(EvaluateExpression(J(expr), JD(doc)));
}

// Puts one value of each kind in a document, in ascending order, and compares every pair through
// four operators. The expected answers come from the positions alone, so a new kind must be
// inserted at its rank.
TEST(ExpressionTest, CrossTypeOrder) {
  // Ascending; "$none" is a missing field, which sits with undefined between MinKey and null.
  Document doc;
  // Field paths in ascending order of the values they lead to; the index in this vector is the
  // rank that the loops below compare.
  std::vector<std::string> names;
  // Keeps the document and the list of paths in step. The path is built after the append, from the
  // same name, so a value added here is reachable as "$" plus its name.
  auto add = [&](std::string name, Value v) {
    doc.Append(name, std::move(v));
    names.push_back("$" + name);
  };
  add("minkey", J("MinKey"));
  // Pushed directly and not through add, so the document never gets a field of this name and the
  // path finds nothing. It still takes a rank: 1, after minkey at 0 and before null at 2.
  names.push_back("$none");
  add("null", J("null"));
  // NaN sits below the other numbers, so it comes before -1.5. The double -1.5 and the long 1 that
  // follow are ranked by value within one numeric order, whatever their types.
  add("nan", J("NaN"));
  add("neg", J("-1.5"));
  add("one", J("1L"));
  add("str", J("\"a\""));
  add("obj", J("{a: 1}"));
  add("arr", J("[1]"));
  add("bin", Value::Binary(0, {}));
  std::array<uint8_t, 12> oid{};
  add("oid", Value::ObjectId(oid));
  add("bool", J("false"));
  add("date", Value::DateTime(0));
  add("ts", Value::Timestamp(1, 1));
  add("regex", J("/a/"));
  add("maxkey", J("MaxKey"));
  // The full square is walked, not just one half: each pair is asked in both directions, and the
  // diagonal checks that each value equals itself, NaN and the missing field included.
  for (size_t i = 0; i < names.size(); ++i) {
    for (size_t j = 0; j < names.size(); ++j) {
      SCOPED_TRACE(names[i] + " vs " + names[j]);
      // Builds {op: ["$x", "$y"]} as a value, without going through text. The two strings start
      // with "$", so evaluation reads them as field paths into doc and compares what they lead to.
      auto ask = [&](const char* op) {
        Document e;
        e.Append(op, Value::Array({Value::String(names[i]), Value::String(names[j])}));
        return Show(EvaluateExpression(Value::Doc(std::move(e)), doc));
      };
      // For the missing field (1) against null (2) this expects $lt true, $eq false, $gte false
      // and $cmp -1: the two are neighbours in the order but not equal.
      EXPECT_EQ(ask("$lt"), i < j ? "true" : "false");
      EXPECT_EQ(ask("$eq"), i == j ? "true" : "false");
      EXPECT_EQ(ask("$gte"), i >= j ? "true" : "false");
      // The sign is spelled out as exactly -1, 0 or 1, since the comparison is on the printed
      // text.
      EXPECT_EQ(ask("$cmp"), i < j ? "-1" : (i == j ? "0" : "1"));
    }
  }
}

// Covers paths, logic, arithmetic, strings, regular expressions, arrays and sets, with the error
// codes for wrong shapes and wrong operands. The results are compared without their types.
TEST(ExpressionTest, Operators) {
  struct Case {
    const char* expr;
    // Parsed anew for each case, so no row sees a document that another row used.
    const char* doc;
    // The text that Show gives: "missing", "error <code>" or the debug string, in which a string
    // value keeps its quotes. Field order in an expected object counts too, as the comparison is
    // on text.
    const char* want;
  };
  // The end argument of $indexOfCP limits where a match may start, not where it ends: "bc" in
  // "abcabc" with end 2 is found at 1 although it runs past 2, while "c" at 2 is not found until
  // end is 3. Positions are code points, so the second "café" is at 5. A repeated key in
  // $arrayToObject keeps its first place and takes the last value: a, b, a gives { a: 3, b: 2 }.
  // The long run of "a" ending in "b" makes the pattern backtrack heavily, and must end in 51156.
  const Case cases[] = {
      // Paths and variables.
      {"\"$a.b\"", "{a: [{b: 1}, 2, {c: 3}, [{b: 4}]]}", "[ 1, [ 4 ] ]"},
      {"\"$a.0\"", "{a: [1, 2]}", "[]"},
      {"\"$nope\"", "{}", "missing"},
      {"\"$$ROOT.a\"", "{a: 5}", "5"},
      {"\"$$REMOVE\"", "{a: 5}", "missing"},
      {"{x: \"$$REMOVE\", y: \"$a\"}", "{a: 5}", "{ y: 5 }"},
      {"\"$$nope\"", "{}", "error 17276"},
      {"\"$\"", "{}", "error 16872"},
      {"{$literal: \"$a\"}", "{a: 1}", "\"$a\""},
      {"{$foo: 1}", "{}", "error 238"},
      {"{$eq: [1, 2], $ne: [1, 2]}", "{}", "error 15983"},
      {"{$eq: [1]}", "{}", "error 16020"},
      // Comparisons across numeric types, and missing against null.
      {"{$eq: [1, 1.0]}", "{}", "true"},
      {"{$eq: [\"$none\", null]}", "{}", "false"},
      {"{$ne: [1, \"1\"]}", "{}", "true"},
      {"{$gt: [\"a\", 99]}", "{}", "true"},
      {"{$lte: [2L, 2.5]}", "{}", "true"},
      // Logic.
      {"{$and: []}", "{}", "true"},
      {"{$or: []}", "{}", "false"},
      {"{$and: [1, \"$none\"]}", "{}", "false"},
      {"{$and: [false, {$size: 1}]}", "{}", "false"},  // stops before the bad argument
      {"{$or: [0, null, [false]]}", "{}", "true"},
      {"{$not: [0]}", "{}", "true"},
      {"{$not: \"$none\"}", "{}", "true"},
      {"{$in: [2, [1, 2.0]]}", "{}", "true"},
      {"{$in: [{a: 1}, [{a: 1}]]}", "{}", "true"},
      {"{$in: [1, \"$none\"]}", "{}", "error 40081"},
      {"{$cond: [\"$a\", \"yes\", \"no\"]}", "{a: 0}", "\"no\""},
      {"{$cond: {if: true, then: 1, else: {$size: 1}}}", "{}", "1"},
      {"{$cond: {if: true, then: 1}}", "{}", "error 17082"},
      {"{$cond: {if: true, then: 1, else: 2, x: 3}}", "{}", "error 17083"},
      {"{$ifNull: [\"$none\", null, 3]}", "{}", "3"},
      {"{$ifNull: [\"$a\", 3]}", "{a: false}", "false"},
      {"{$ifNull: [\"$none\"]}", "{}", "error 16020"},
      // Arithmetic.
      {"{$abs: -2}", "{}", "2"},
      {"{$abs: -2147483648}", "{}", "2147483648"},
      {"{$abs: -9223372036854775808L}", "{}", "error 28680"},
      {"{$abs: -1.5}", "{}", "1.5"},
      {"{$abs: \"$none\"}", "{}", "null"},
      {"{$abs: \"x\"}", "{}", "error 28765"},
      {"{$mod: [7, 3]}", "{}", "1"},
      {"{$mod: [-7, 3L]}", "{}", "-1"},
      {"{$mod: [7.5, 2]}", "{}", "1.5"},
      {"{$mod: [7, 0]}", "{}", "error 16610"},
      {"{$mod: [7, \"a\"]}", "{}", "error 16611"},
      {"{$mod: [null, 2]}", "{}", "null"},
      // Types and conversions.
      {"{$type: \"$none\"}", "{}", "\"missing\""},
      {"{$type: \"$a\"}", "{a: 1L}", "\"long\""},
      {"{$type: [[1]]}", "{}", "\"array\""},
      {"{$toBool: 0.0}", "{}", "false"},
      {"{$toBool: \"\"}", "{}", "true"},
      {"{$toBool: \"$none\"}", "{}", "null"},
      {"{$toInt: \"-42\"}", "{}", "-42"},
      {"{$toInt: 2.9}", "{}", "2"},
      {"{$toInt: true}", "{}", "1"},
      {"{$toInt: 3000000000L}", "{}", "error 241"},
      {"{$toInt: \"1.5\"}", "{}", "error 241"},
      {"{$toInt: NaN}", "{}", "error 241"},
      {"{$toInt: null}", "{}", "null"},
      // Strings.
      {"{$indexOfCP: [\"caf\u00e9 caf\u00e9\", \"caf\u00e9\", 1]}", "{}", "5"},
      {"{$indexOfCP: [\"abcabc\", \"c\", 0, 2]}", "{}", "-1"},
      {"{$indexOfCP: [\"abcabc\", \"c\", 0, 3]}", "{}", "2"},
      {"{$indexOfCP: [\"abcabc\", \"bc\", 0, 2]}", "{}", "1"},
      {"{$indexOfCP: [\"system.js\", \"system.\", 0, 1]}", "{}", "0"},
      {"{$indexOfCP: [\"xsystem.js\", \"system.\", 0, 1]}", "{}", "-1"},
      {"{$indexOfCP: [\"abc\", \"\", 3]}", "{}", "3"},
      {"{$indexOfCP: [\"abc\", \"a\", 5]}", "{}", "-1"},
      {"{$indexOfCP: [\"abc\", \"a\", 2, 1]}", "{}", "-1"},
      {"{$indexOfCP: [null, \"a\"]}", "{}", "null"},
      {"{$indexOfCP: [1, \"a\"]}", "{}", "error 40093"},
      {"{$indexOfCP: [\"a\", 1]}", "{}", "error 40094"},
      {"{$indexOfCP: [\"a\", \"a\", 1.5]}", "{}", "error 40096"},
      {"{$indexOfCP: [\"a\", \"a\", -1]}", "{}", "error 40097"},
      {"{$indexOfCP: [\"a\"]}", "{}", "error 28667"},
      {"{$regexMatch: {input: \"$s\", regex: /^A\\Q.*\\E/i}}", "{s: \"a.*b\"}", "true"},
      {"{$regexMatch: {input: \"$s\", regex: /^A\\Q.*\\E/}}", "{s: \"a.*b\"}", "false"},
      {"{$regexMatch: {input: \"xAb\", regex: {$literal: \"^a\"}, options: \"i\"}}", "{}", "false"},
      {"{$regexMatch: {input: \"Ab\", regex: \"^a\", options: \"i\"}}", "{}", "true"},
      {"{$regexMatch: {input: \"$none\", regex: \"a\"}}", "{}", "false"},
      {"{$regexMatch: {input: 1, regex: \"a\"}}", "{}", "error 51104"},
      {"{$regexMatch: {input: \"a\", regex: 1}}", "{}", "error 51105"},
      {"{$regexMatch: {input: \"a\", regex: /a/i, options: \"i\"}}", "{}", "error 51107"},
      {"{$regexMatch: {input: \"a\", regex: \"a\", options: \"q\"}}", "{}", "error 51108"},
      {"{$regexMatch: {input: \"a\", regex: \"(\"}}", "{}", "error 51111"},
      {"{$regexMatch: {input: \"a\"}}", "{}", "error 31022"},
      {"{$regexMatch: {input: \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab\", "
       "regex: \"^(a|a?)+$\"}}",
       "{}", "error 51156"},
      // Objects and arrays.
      {"{$objectToArray: \"$o\"}", "{o: {a: 1, b: [2]}}",
       "[ { k: \"a\", v: 1 }, { k: \"b\", v: [ 2 ] } ]"},
      {"{$objectToArray: [[1]]}", "{}", "error 40390"},
      {"{$objectToArray: \"$none\"}", "{}", "null"},
      {"{$arrayToObject: [[[\"a\", 1], [\"b\", 2], [\"a\", 3]]]}", "{}", "{ a: 3, b: 2 }"},
      {"{$arrayToObject: [[{k: \"a\", v: 1}]]}", "{}", "{ a: 1 }"},
      {"{$arrayToObject: [[[\"a\", 1], {k: \"b\", v: 2}]]}", "{}", "error 40391"},
      {"{$arrayToObject: [[[\"a\"]]]}", "{}", "error 40397"},
      {"{$arrayToObject: [[[1, 2]]]}", "{}", "error 40395"},
      {"{$arrayToObject: [[{k: \"a\"}]]}", "{}", "error 40392"},
      {"{$arrayToObject: [[1]]}", "{}", "error 40398"},
      {"{$arrayToObject: \"x\"}", "{}", "error 40386"},
      {"{$size: [[1, 2, 3]]}", "{}", "3"},
      {"{$size: \"$none\"}", "{}", "error 17124"},
      {"{$size: \"x\"}", "{}", "error 17124"},
      {"{$arrayElemAt: [[1, 2, 3], -1]}", "{}", "3"},
      {"{$arrayElemAt: [[1, 2, 3], 3]}", "{}", "missing"},
      {"{$arrayElemAt: [[1, 2, 3], 1.0]}", "{}", "2"},
      {"{$arrayElemAt: [[1], 0.5]}", "{}", "error 28691"},
      {"{$arrayElemAt: [[1], \"0\"]}", "{}", "error 28690"},
      {"{$arrayElemAt: [1, 0]}", "{}", "error 28689"},
      {"{$arrayElemAt: [\"$none\", 0]}", "{}", "null"},
      {"{$first: [[]]}", "{}", "missing"},
      {"{$first: \"$a\"}", "{a: [4, 5]}", "4"},
      {"{$first: 1}", "{}", "error 28689"},
      {"{$reduce: {input: [1, 2, 3], initialValue: 0, in: {$cond: [{$gt: [\"$$this\", "
       "\"$$value\"]}, \"$$this\", \"$$value\"]}}}",
       "{}", "3"},
      {"{$reduce: {input: [[1], [2, 3]], initialValue: [], in: {$setUnion: [\"$$value\", "
       "\"$$this\"]}}}",
       "{}", "[ 1, 2, 3 ]"},
      {"{$reduce: {input: \"$none\", initialValue: 0, in: 1}}", "{}", "null"},
      {"{$reduce: {input: 1, initialValue: 0, in: 1}}", "{}", "error 40080"},
      {"{$reduce: {input: [], initialValue: 0}}", "{}", "error 40075"},
      {"{$reduce: {input: [], initialValue: 0, in: 1, x: 1}}", "{}", "error 40076"},
      {"\"$$this\"", "{}", "error 17276"},
      {"{$setUnion: [[1, 2, 1], [2.0, 3]]}", "{}", "[ 1, 2, 3 ]"},
      {"{$setUnion: []}", "{}", "[]"},
      {"{$setUnion: [[1], null]}", "{}", "null"},
      {"{$setUnion: [[1], 1]}", "{}", "error 17043"},
      {"{$setDifference: [[1, 2, 3, 3], [2]]}", "{}", "[ 1, 3 ]"},
      {"{$setDifference: [[1], \"x\"]}", "{}", "error 17049"},
      {"{$setDifference: [[1]]}", "{}", "error 16020"},
      {"{$setIntersection: [[1, 2, 3], [3, 2.0, 4], [2, 3]]}", "{}", "[ 2, 3 ]"},
      {"{$setIntersection: []}", "{}", "[]"},
      {"{$setIntersection: [\"x\"]}", "{}", "error 17047"},
      {"{$allElementsTrue: [[1, true, \"x\"]]}", "{}", "true"},
      {"{$allElementsTrue: [[1, 0]]}", "{}", "false"},
      {"{$allElementsTrue: [[]]}", "{}", "true"},
      {"{$allElementsTrue: 1}", "{}", "error 17040"},
      // Shapes.
      {"{a: {$sqrt: 1}}", "{}", "error 238"},
      {"{\"a.b\": 1}", "{}", "error 16412"},
      {"{a: {$b: 1, c: 1}}", "{}", "error 15983"},
      {"[\"$none\", 1]", "{}", "[ null, 1 ]"},
      {"{$_internalKeyStringValue: {input: 1, collation: {locale: \"en\", bad: 1}}}", "{}",
       "error 40415"},
      {"{$_internalKeyStringValue: {input: 1, collation: {strength: 1}}}", "{}", "error 40414"},
      {"{$_internalKeyStringValue: {input: 1, collation: {locale: \"en\", strength: 9}}}", "{}",
       "error 2"},
  };
  for (const Case& c : cases) {
    // Names the expression in a failure's output, since the rows of a table share one EXPECT line.
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(EvalText(c.expr, c.doc), c.want);
  }
}

// The value with its type ("int 3", "long 3", "double 3.0", "date new Date(0)"), "missing", or
// "error <code>": the type rules are half of what these operators promise.
std::string Typed(std::string_view expr, std::string_view doc = "{}") {
  // Evaluates here and not through EvalText, because the type has to be read from the value before
  // it is turned into text.
  base::Result<std::optional<Value>> r = EvaluateExpression(J(expr), JD(doc));
  // Errors and missing results have no type to show, so they fall back to the plain form. A null
  // value does have one, hence "null null" in the tables.
  if (!r || !*r) return Show(r);
  return fmt::format("{} {}", TypeName((*r)->type), ToDebugString(**r));
}

// A null or missing operand gives null even where the other operand would fail alone: dividing
// null by 0 is null, not 16608. In $convert, onError replaces a failed conversion, as of "x" to
// int, but not an unknown target: to "nope" fails with 2 even with onError given. Numbers lose
// their fraction on the way to int, so 2.9 gives 2, while the string "1.5x" is refused for a
// double.
TEST(ExpressionTest, ArithmeticStringDateAndConversionOperators) {
  struct Case {
    const char* expr;
    // The type name, a space, then the debug string. "double 2.0" and "int 2" are different
    // answers here, which is how a lost or unwanted widening shows.
    const char* want;
  };
  // Rounding is half to even at the chosen place: 1250 at -2 is 12.5 hundreds and goes to 12, so
  // 1200, while 1350 is 13.5 and goes to 14, so 1400. Adding 1.6 to a date rounds to 2 ms, but
  // $toDate of 1.9 truncates to 1. A zone offset is taken off when a string is parsed:
  // 12:00:00.5+01:00 is 11:00:00.5 UTC. In the week row the date is a Tuesday: %w counts from
  // Sunday as 1 and gives 3, %u from Monday as 1 and gives 2.
  const Case cases[] = {
      // Sums widen: int32 to int64 on overflow, int64 to double; a date plus numbers is a date.
      {"{$add: [1, 2]}", "int 3"},
      {"{$add: []}", "int 0"},
      {"{$add: [2147483647, 1]}", "long 2147483648"},
      {"{$add: [1, 2L]}", "long 3"},
      {"{$add: [9223372036854775807L, 1]}", "double 9.223372036854776e+18"},
      {"{$add: [1, 0.5]}", "double 1.5"},
      {"{$add: [{$toDate: 0L}, 1500, 10L]}", "date new Date(1510)"},
      {"{$add: [{$toDate: 0L}, 1.6]}", "date new Date(2)"},
      {"{$add: [{$toDate: 0L}, {$toDate: 0L}]}", "error 16612"},
      {"{$add: [1, null]}", "null null"},
      {"{$add: [1, \"$none\"]}", "null null"},
      {"{$add: [1, \"a\"]}", "error 14"},
      {"{$add: [1, {$toDecimal: 1}]}", "error 238"},
      {"{$subtract: [5, 7]}", "int -2"},
      {"{$subtract: [-2147483648, 1]}", "long -2147483649"},
      {"{$subtract: [-9223372036854775807L, 2]}", "double -9.223372036854776e+18"},
      {"{$subtract: [{$toDate: 5000L}, {$toDate: 2000L}]}", "long 3000"},
      {"{$subtract: [{$toDate: 5000L}, 1000]}", "date new Date(4000)"},
      {"{$subtract: [1, {$toDate: 0L}]}", "error 16556"},
      {"{$subtract: [null, 1]}", "null null"},
      {"{$multiply: [3, 4]}", "int 12"},
      {"{$multiply: [65536, 65536]}", "long 4294967296"},
      {"{$multiply: [4294967296L, 4294967296L]}", "double 1.8446744073709552e+19"},
      {"{$multiply: [2, 1.5]}", "double 3.0"},
      {"{$multiply: [2, \"x\"]}", "error 16555"},
      {"{$multiply: [\"$none\", \"x\"]}", "null null"},
      {"{$divide: [7, 2]}", "double 3.5"},
      {"{$divide: [6L, 3]}", "double 2.0"},
      {"{$divide: [1, 0]}", "error 16608"},
      {"{$divide: [\"a\", 1]}", "error 16609"},
      {"{$divide: [null, 0]}", "null null"},
      {"{$mod: [7L, 3]}", "long 1"},
      {"{$abs: -2147483648}", "long 2147483648"},
      // $round: half to even, at a place; integers keep their type.
      {"{$round: [2.5]}", "double 2.0"},
      {"{$round: [3.5]}", "double 4.0"},
      {"{$round: [-1.25, 1]}", "double -1.2"},
      {"{$round: [1.2345, 2]}", "double 1.23"},
      {"{$round: [1250, -2]}", "int 1200"},
      {"{$round: [1350L, -2]}", "long 1400"},
      {"{$round: [5, 1]}", "int 5"},
      {"{$round: [\"a\"]}", "error 51081"},
      {"{$round: [1, 101]}", "error 51083"},
      {"{$round: [1, 1.5]}", "error 51082"},
      {"{$round: [null]}", "null null"},
      // Strings: code points, not bytes; null reads as "" where the server coerces.
      {"{$concat: [\"a\", \"b\", \"c\"]}", "string \"abc\""},
      {"{$concat: [\"a\", null]}", "null null"},
      {"{$concat: [\"a\", 1]}", "error 16702"},
      {"{$substrCP: [\"h\u00e9llo\", 1, 3]}", "string \"\u00e9ll\""},
      {"{$substrCP: [\"abc\", 5, 1]}", "string \"\""},
      {"{$substrCP: [null, 0, 1]}", "string \"\""},
      {"{$substrCP: [123, 0, 2]}", "string \"12\""},
      {"{$substrCP: [\"abc\", -1, 1]}", "error 34455"},
      {"{$substrCP: [\"abc\", 0, -1]}", "error 34454"},
      {"{$substrCP: [\"abc\", \"1\", 1]}", "error 34450"},
      {"{$substrCP: [\"abc\", 0.5, 1]}", "error 34451"},
      {"{$substrCP: [\"abc\", 0, \"1\"]}", "error 34452"},
      {"{$toUpper: \"aBc1\"}", "string \"ABC1\""},
      {"{$toLower: \"\u00c0BC\"}", "string \"\u00c0bc\""},
      {"{$toUpper: null}", "string \"\""},
      {"{$toUpper: [[1]]}", "error 16007"},
      {"{$split: [\"a,b,,c\", \",\"]}", "array [ \"a\", \"b\", \"\", \"c\" ]"},
      {"{$split: [\"abc\", \"\"]}", "error 40087"},
      {"{$split: [1, \",\"]}", "error 40085"},
      {"{$split: [\"a\", 1]}", "error 40086"},
      {"{$split: [null, \",\"]}", "null null"},
      {"{$strLenCP: \"h\u00e9llo\"}", "int 5"},
      {"{$strLenCP: null}", "error 34471"},
      {"{$strLenCP: \"$none\"}", "error 34471"},
      // $dateToString: the default format, specifiers, offsets and named zones, onNull.
      {"{$dateToString: {date: {$toDate: 1700000000123L}}}", "string \"2023-11-14T22:13:20.123Z\""},
      {"{$dateToString: {date: {$toDate: 1700000000123L}, format: \"%j %w %u %U %G-W%V %%\"}}",
       "string \"318 3 2 46 2023-W46 %\""},
      {"{$dateToString: {date: {$toDate: 1700000000123L}, format: \"%Y-%m-%d %H:%M %z %Z\", "
       "timezone: \"+05:30\"}}",
       "string \"2023-11-15 03:43 +0530 +330\""},
      {"{$dateToString: {date: {$toDate: 1700000000123L}, format: \"%H:%M %z\", timezone: "
       "\"America/New_York\"}}",
       "string \"17:13 -0500\""},
      {"{$dateToString: {date: {$toDate: -1L}}}", "string \"1969-12-31T23:59:59.999Z\""},
      {"{$dateToString: {date: {$toDate: 0L}, timezone: \"Nowhere/Land\"}}", "error 40485"},
      {"{$dateToString: {date: {$toDate: 0L}, format: \"%Q\"}}", "error 18536"},
      {"{$dateToString: {date: {$toDate: 0L}, format: 5}}", "error 18533"},
      {"{$dateToString: {date: null, onNull: \"none\"}}", "string \"none\""},
      {"{$dateToString: {date: \"$none\"}}", "null null"},
      {"{$dateToString: {date: \"x\"}}", "error 16006"},
      {"{$dateToString: {format: \"%Y\"}}", "error 9"},
      // Conversions.
      {"{$toDate: \"2024-02-29T12:00:00Z\"}", "date new Date(1709208000000)"},
      {"{$toDate: \"2024-02-29\"}", "date new Date(1709164800000)"},
      {"{$toDate: \"2024-02-29T12:00:00.5+01:00\"}", "date new Date(1709204400500)"},
      {"{$toDate: \"nope\"}", "error 241"},
      {"{$toDate: 5}", "error 241"},
      {"{$toDate: 5L}", "date new Date(5)"},
      {"{$toDate: 1.9}", "date new Date(1)"},
      {"{$toDate: null}", "null null"},
      {"{$toString: 5}", "string \"5\""},
      {"{$toString: 2.5}", "string \"2.5\""},
      {"{$toString: true}", "string \"true\""},
      {"{$toString: {$toDate: 0L}}", "string \"1970-01-01T00:00:00.000Z\""},
      {"{$toString: [[1]]}", "error 241"},
      {"{$toString: \"$none\"}", "null null"},
      {"{$toInt: \"12\"}", "int 12"},
      {"{$toInt: 3000000000L}", "error 241"},
      {"{$toInt: 2.9}", "int 2"},
      {"{$toLong: \"9223372036854775807\"}", "long 9223372036854775807"},
      {"{$toLong: \"9223372036854775808\"}", "error 241"},
      {"{$toLong: {$toDate: 7L}}", "long 7"},
      {"{$toLong: 1e19}", "error 241"},
      {"{$toLong: true}", "long 1"},
      {"{$toDouble: \"1.5\"}", "double 1.5"},
      {"{$toDouble: \"1.5x\"}", "error 241"},
      {"{$toDouble: 3}", "double 3.0"},
      {"{$toDouble: {$toDate: 10L}}", "double 10.0"},
      {"{$convert: {input: \"5\", to: \"int\"}}", "int 5"},
      {"{$convert: {input: 1, to: 18}}", "long 1"},
      {"{$convert: {input: 0, to: \"bool\"}}", "bool false"},
      {"{$convert: {input: \"5f1a2b3c4d5e6f7a8b9c0d1e\", to: \"objectId\"}}",
       "objectId ObjectId('5f1a2b3c4d5e6f7a8b9c0d1e')"},
      {"{$convert: {input: \"x\", to: \"objectId\"}}", "error 241"},
      {"{$convert: {input: \"x\", to: \"int\", onError: -1}}", "int -1"},
      {"{$convert: {input: {a: 1}, to: \"string\", onError: \"bad\"}}", "string \"bad\""},
      {"{$convert: {input: null, to: \"int\", onNull: 0}}", "int 0"},
      {"{$convert: {input: \"$none\", to: \"int\"}}", "null null"},
      {"{$convert: {input: 1, to: \"nope\"}}", "error 2"},
      {"{$convert: {input: 1, to: \"nope\", onError: 0}}", "error 2"},
      {"{$convert: {input: 1}}", "error 9"},
      {"{$convert: {input: 1, to: \"int\", x: 1}}", "error 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(Typed(c.expr), c.want);
  }
}

// Through $expr, as a validator or a query uses the operators over a document's fields.
TEST(ExpressionTest, OperatorsOverDocumentFields) {
  // An int and a long add up to the long 11, which is then compared with the int 10; the operands
  // need not share a type.
  EXPECT_EQ(Typed("{$gt: [{$add: [\"$a\", \"$b\"]}, 10]}", "{a: 6, b: 5L}"), "bool true");
  // "$first" is a field path here because it is a string value; only a key in an expression object
  // names the operator $first. The number has to pass through $toString, since $concat refuses one
  // with 16702.
  EXPECT_EQ(Typed("{$concat: [{$toUpper: \"$first\"}, \" \", {$toString: \"$n\"}]}",
                  "{first: \"ada\", n: 3}"),
            "string \"ADA 3\"");
  // One operator's array result feeds another directly, without the extra brackets that an array
  // literal needs as a sole argument.
  EXPECT_EQ(Typed("{$size: {$split: [\"$tags\", \";\"]}}", "{tags: \"a;b;c\"}"), "int 3");
}

// Validation gets no document, so it can judge only operators, argument counts and variables. An
// expression that passes may still fail when evaluated: $size of "$a" is valid here, but fails
// with 17124 if a is not an array.
TEST(ExpressionTest, ValidateChecksShapesNotValues) {
  struct Case {
    const char* expr;
    int code;  // 0: valid
  };
  // $reduce binds $$this for its `in` expression only, so the same variable in initialValue fails
  // with 17276. The body of `in` is checked even though no input is known: an unknown operator
  // there gives 238. Under $literal nothing is read as an expression, so {$nope: 1} is plain data
  // and passes.
  const Case cases[] = {
      {"{$size: \"$a\"}", 0},
      {"{$and: [{$eq: [\"$a\", 1]}, {$regexMatch: {input: \"$s\", regex: \"x\"}}]}", 0},
      {"{$reduce: {input: \"$a\", initialValue: 0, in: {$sqrt: 1}}}", 238},
      {"{$reduce: {input: \"$a\", initialValue: \"$$this\", in: 1}}", 17276},
      {"{$reduce: {input: \"$a\", initialValue: 0, in: \"$$this.x\"}}", 0},
      {"{$eq: [1, 2, 3]}", 16020},
      {"{$cond: [1, 2]}", 16020},
      {"{$cond: {if: 1, else: 2}}", 17081},
      {"{x: {$nope: 1}}", 238},
      {"{$literal: {$nope: 1}}", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    // A null error means the expression is valid; there is no value to look at.
    base::Error err = ValidateExpression(J(c.expr));
    const auto* ce = dynamic_cast<const CommandError*>(err.get());
    // Valid maps to 0 and an error without a command code to -1, so an unexpected kind of error
    // cannot match a row that expects 0.
    EXPECT_EQ(err ? (ce ? ce->code() : -1) : 0, c.code);
  }
}

// An expression nested past the limit must be turned down with code 15 by validation and
// evaluation alike, before the recursion can use up the stack.
TEST(ExpressionTest, DeepNestingFailsWithOverflow) {
  Value e = Value::Int32(1);
  // Wraps the constant in five more $not layers than kMaxExpressionDepth, so the test stays past
  // the limit if that constant is changed.
  for (int i = 0; i < kMaxExpressionDepth + 5; ++i) {
    Document d;
    // The expression so far is moved into the new document and e is then assigned the wrapper, so
    // e is not read between the two steps and no level is copied.
    d.Append("$not", std::move(e));
    e = Value::Doc(std::move(d));
  }
  base::Error err = ValidateExpression(e);
  const auto* ce = dynamic_cast<const CommandError*>(err.get());
  // Fatal, unlike the EXPECT checks, because the next line dereferences the pointer.
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->code(), 15);
  // Evaluation is called on its own, without relying on a validation before it, so it has to
  // enforce the limit itself.
  EXPECT_EQ(Show(EvaluateExpression(e, Document())), "error 15");
}

// Field paths and constants are read in place where the walk meets only documents; a variable's
// path is walked over a copy. Both must give the same values and the same misses.
TEST(ExpressionTest, PathsReadInPlaceAsOverACopy) {
  // The shapes vary what a path meets on its way: nothing, null, a scalar, nested documents, and
  // arrays holding documents, scalars, null and further arrays.
  const char* docs[] = {
      "{}",
      "{a: null}",
      "{a: 1}",
      "{a: {b: null}}",
      "{a: {b: {c: 1.5}}}",
      "{a: {b: [1, {c: 2}, [{c: 3}], null]}}",
      "{a: [{b: 1}, {b: [2, 3]}, 4, {c: 5}, [{b: 6}]]}",
      "{a: [], b: {}}",
  };
  // The numeric parts are there because "0" is a field name and not an array index in an
  // expression path: "$a.0" over [1, 2] gives an empty array.
  const char* paths[] = {"a", "a.b", "a.b.c", "a.c", "b", "a.0", "a.b.0"};
  for (const char* doc : docs) {
    for (const char* path : paths) {
      SCOPED_TRACE(std::string(doc) + " $" + path);
      const std::string p(path);
      // Reduces over an array whose one item is the whole document, so `in` runs exactly once with
      // $$this bound to it, and its result is the path's value. The initial value would show up as
      // "unset" if the step did not run.
      const std::string copy =
          "{$reduce: {input: [\"$$ROOT\"], initialValue: \"unset\", in: \"$$this." + p + "\"}}";
      // The result through the variable is the reference for both direct forms below, missing
      // results included.
      const std::string want = EvalText(copy, doc);
      EXPECT_EQ(EvalText("\"$" + p + "\"", doc), want);
      EXPECT_EQ(EvalText("\"$$ROOT." + p + "\"", doc), want);
      // Compared in place, the values order as the copies do.
      for (const char* op : {"$cmp", "$eq", "$in"}) {
        // $in needs an array as its second argument and would fail with 40081 on null, which would
        // hide any difference between the two forms. The array mixes a number, null and a nested
        // array, so that some paths find a match.
        const std::string other = std::string(op) == "$in" ? "[1, null, [2, 3]]" : "null";
        // Both sides run the same operator against the same operand; only the way the first
        // operand is reached differs.
        EXPECT_EQ(EvalText(std::string("{") + op + ": [\"$" + p + "\", " + other + "]}", doc),
                  EvalText(std::string("{") + op + ": [" + copy + ", " + other + "]}", doc))
            << op;
      }
    }
  }
}

// An array of constants is its own value; with an item that must be evaluated it is built. The
// operators see no difference.
TEST(ExpressionTest, ConstantArraysAsBuiltOnes) {
  // Two spellings of the same array. In `built`, a $literal around one item keeps the value but
  // makes the array one that must be evaluated.
  struct Case {
    const char* constant;
    const char* built;
  };
  const Case arrays[] = {
      {"[1, 2.0, 3L]", "[{$literal: 1}, 2.0, 3L]"},
      {"[\"admin\", \"local\", null]", "[\"admin\", {$literal: \"local\"}, null]"},
      {"[[1], {x: 1}]", "[[{$literal: 1}], {x: {$literal: 1}}]"},
      {"[NaN, -0.0, 0]", "[{$literal: NaN}, -0.0, 0]"},
  };
  // Some probes hit and some miss, and several reach an item by another numeric type, such as 2
  // for 2.0 and 3.0 for 3L. NaN, zero and the missing field are the values where a shortcut lookup
  // could differ from the ordinary comparison.
  const char* probes[] = {"1", "2", "3.0", "\"local\"", "null", "\"$missing\"", "NaN", "0", "[1]"};
  for (const Case& a : arrays) {
    for (const char* x : probes) {
      SCOPED_TRACE(std::string(a.constant) + " with " + x);
      // Only agreement is asked for, not a particular answer, so the rows need no expected values.
      // The $eq below pins down that the two arrays really are equal.
      std::string in_c = EvalText("{$in: [" + std::string(x) + ", " + a.constant + "]}");
      std::string in_b = EvalText("{$in: [" + std::string(x) + ", " + a.built + "]}");
      EXPECT_EQ(in_c, in_b);
      EXPECT_EQ(EvalText("{$eq: [" + std::string(a.constant) + ", " + a.built + "]}"), "true");
      // Joining with the probe as a one-item array checks which duplicates are dropped and in what
      // form the kept items appear, since the whole result is compared as text.
      EXPECT_EQ(EvalText("{$setUnion: [" + std::string(a.constant) + ", [" + x + "]]}"),
                EvalText("{$setUnion: [" + std::string(a.built) + ", [" + x + "]]}"));
    }
  }
  // The items of an array are one level deeper than the array: a constant array at the deepest
  // level fails as a built one does, and one level up both succeed.
  for (int levels = kMaxExpressionDepth - 3; levels <= kMaxExpressionDepth + 1; ++levels) {
    SCOPED_TRACE(levels);
    // $ifNull hands back its first argument when that is not null, so each layer adds depth
    // without changing the value. An error from inside comes out unchanged as well.
    auto nest = [&](std::string e) {
      for (int i = 0; i < levels; ++i) e = "{$ifNull: [" + e + ", 0]}";
      return e;
    };
    EXPECT_EQ(EvalText(nest("[1, 2]")), EvalText(nest("[1, {$literal: 2}]")));
    // An empty array has no items to sit one level deeper, so it must match a $literal at the same
    // depth.
    EXPECT_EQ(EvalText(nest("[]")), EvalText(nest("{$literal: []}")));
  }
}

// Makes a key string with an optional collation given as text.
std::string Key(const Value& v, const char* collation = nullptr) {
  Value coll;
  if (collation != nullptr) coll = J(collation);
  // A null pointer stands for no collation. coll is declared outside the condition so that it is
  // still alive when its address is used here.
  base::Result<std::string> ks = KeyString(v, collation ? &coll : nullptr);
  // Not fatal, because a function that returns a value cannot use ASSERT. The empty string below
  // only lets the caller finish; the test has already failed by then.
  EXPECT_TRUE(ks.has_value());
  return ks ? *ks : "";
}

// Key strings stand in for values when equality is tested by bytes, so equal values need identical
// keys and unequal ones different keys. Type alone must not matter for numbers, also inside
// documents and arrays.
TEST(KeyStringTest, EqualExactlyWhenTheComparisonSaysEqual) {
  // Each group's values compare equal to each other and unequal to every other group's.
  const std::vector<std::vector<Value>> groups = {
      {J("1"), J("1.0"), J("1L")},
      {J("0"), J("-0.0"), J("0L")},
      {J("9007199254740993L")},  // 2^53 + 1: no double equals it
      {J("9007199254740992.0"), J("9007199254740992L")},
      {J("1.5")},
      {J("NaN")},
      {J("\"1\"")},
      {J("\"a\"")},
      {J("\"A\"")},
      {J("{a: 1}"), J("{a: 1.0}")},
      {J("{b: 1}")},
      {J("[1, 2]"), J("[1.0, 2L]")},
      {J("[[1, 2]]")},
      {J("null")},
      {J("undefined")},
      {J("MinKey")},
      {J("MaxKey")},
      {J("true")},
  };
  // Groups are paired with themselves as well, so values of the same group are checked for equal
  // keys and not only against themselves.
  for (size_t i = 0; i < groups.size(); ++i) {
    for (size_t j = 0; j < groups.size(); ++j) {
      for (const Value& a : groups[i]) {
        for (const Value& b : groups[j]) {
          SCOPED_TRACE(ToDebugString(a) + " vs " + ToDebugString(b));
          // Compares two booleans: the keys must match exactly when both values come from the same
          // group. 1 and 1L must agree, while 2^53 and 2^53 + 1 must not, which a conversion of
          // both to double would get wrong.
          EXPECT_EQ(Key(a) == Key(b), i == j);
          // The hash must follow the key in both directions for these values. That different keys
          // hash differently is checked for this list only; a hash cannot promise it for every
          // input.
          EXPECT_EQ(HashKeyString(Key(a)) == HashKeyString(Key(b)), i == j);
        }
      }
    }
  }
}

// The strength sets which differences between strings survive in the key: 1 keeps base letters
// only, 2 adds accents, and 3, the default when none is given, adds case.
TEST(KeyStringTest, CollatedStrengths) {
  const char* secondary = "{locale: \"en\", strength: 2}";
  const char* primary = "{locale: \"en\", strength: 1}";
  const char* tertiary = "{locale: \"en\"}";
  EXPECT_EQ(Key(J("\"abc\""), secondary), Key(J("\"ABC\""), secondary));
  // The collation has to reach strings inside arrays and documents, not only a string at the top.
  EXPECT_EQ(Key(J("{k: [\"x\", \"Y\"]}"), secondary), Key(J("{k: [\"X\", \"y\"]}"), secondary));
  EXPECT_NE(Key(J("\"abc\""), tertiary), Key(J("\"ABC\""), tertiary));
  EXPECT_NE(Key(J("\"abc\""), secondary), Key(J("\"abd\""), secondary));
  // The same pair of words with and without accents differs at strength 2 and agrees at 1. The
  // next check adds a capital letter, which strength 1 ignores too.
  EXPECT_NE(Key(J("\"r\u00e9sum\u00e9\""), secondary), Key(J("\"resume\""), secondary));
  EXPECT_EQ(Key(J("\"r\u00e9sum\u00e9\""), primary), Key(J("\"Resume\""), primary));
  // The "simple" locale means plain comparison without language rules, so case counts.
  EXPECT_NE(Key(J("\"abc\""), "{locale: \"simple\"}"), Key(J("\"ABC\""), "{locale: \"simple\"}"));
  // Numbers ignore the collation.
  EXPECT_EQ(Key(J("1"), secondary), Key(J("1.0"), secondary));
}

TEST(ExpressionTest, HashedKeyOfKeyStringValue) {
  // The hash of a value is the same whatever its numeric type, through either form.
  std::string a = EvalText("{$toHashedIndexKey: \"$v\"}", "{v: 1}");
  // Compared with the int's hash and not with a fixed number, so the test holds the rule that 1,
  // 1.0 and 1L agree without tying itself to the hash function.
  EXPECT_EQ(a, EvalText("{$toHashedIndexKey: \"$v\"}", "{v: 1.0}"));
  EXPECT_EQ(a, EvalText("{$toHashedIndexKey: \"$v\"}", "{v: 1L}"));
  EXPECT_NE(a, EvalText("{$toHashedIndexKey: \"$v\"}", "{v: 2}"));
  // Hashes the key string in place of the value itself, and reads the value through a nested path.
  const char* ks = "{$toHashedIndexKey: {$_internalKeyStringValue: {input: \"$d._id\"}}}";
  EXPECT_EQ(EvalText(ks, "{d: {_id: 7}}"), EvalText(ks, "{d: {_id: 7.0}}"));
  // The number 7 and the string "7" must stay apart: numeric types are merged, but not numbers
  // with strings.
  EXPECT_NE(EvalText(ks, "{d: {_id: 7}}"), EvalText(ks, "{d: {_id: \"7\"}}"));
  // The key string comes out as binary data, not as a string, so $toHashedIndexKey above is given
  // a binData value.
  EXPECT_EQ(EvalText("{$type: {$_internalKeyStringValue: {input: 1}}}"), "\"binData\"");
}

}  // namespace expression_test
}  // namespace testcluster
