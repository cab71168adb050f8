/*
 * Drives ExtJSONParser with small JSON texts and compares what it reports with expected logs and
 * error messages. A Fixture ties a text, a stream and a parser together. WalkValue and
 * WalkDocument call each other to read nested input through PeekType, ReadKey and ReadValue,
 * appending what they see to a flat log. Walk, WalkError and FieldValue reduce that log to the
 * whole walk, its final message or one field's value, which the table-driven tests compare. Tests
 * about the parser's state between calls use a Fixture directly, because there the order of calls
 * is what matters.
 */
#include "quarro-driver/bson/extjson_parser.h"

#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/strconv.h"
#include "quarro-driver/bson/value_reader.h"
#include "quarro-driver/bsoncore/type.h"

namespace quarro::bson {
namespace extjson_parser_test {

// A parser over its own text.
struct Fixture {
  // The initializers here name the constructor's parameter, while the stream's default initializer
  // below names the member, so the stream sees the text after it has been moved in.
  explicit Fixture(std::string text, bool canonical_only = false)
      : text(std::move(text)), p(in, canonical_only) {}
  // Declaration order is construction order: the text must exist before the stream is built over
  // it, and the stream before the parser, which does not own it. Destruction runs in reverse, so
  // the stream outlives the parser.
  std::string text;
  MemoryByteStream in{text};
  ExtJSONParser p;
};

std::string TypeName(Type t) { return std::string(bsoncore::String(t)); }

// A compact text of a parsed value: type name, then the value; objects list their pairs.
std::string Describe(const ExtJSONValue& v) {
  // The variant holds one alternative at a time, so at most one branch below adds to the type
  // name. A null, or a value never read, matches none and stays a bare name such as "null".
  std::string out = TypeName(v.t);
  if (const auto* s = std::get_if<std::string>(&v.v)) out += " " + base::Quote(*s);
  if (const auto* i = std::get_if<int32_t>(&v.v)) out += fmt::format(" {}", *i);
  if (const auto* i = std::get_if<int64_t>(&v.v)) out += fmt::format(" {}", *i);
  if (const auto* d = std::get_if<double>(&v.v)) out += fmt::format(" {}", *d);
  if (const auto* b = std::get_if<bool>(&v.v)) out += *b ? " true" : " false";
  // Pairs keep their input order and their values are described recursively, giving for example
  // "embedded document {t: 32-bit integer 1, i: 64-bit integer 4294967295}".
  if (const ExtJSONObject* obj = v.ObjectOrNull()) {
    out += " {";
    for (size_t i = 0; i < obj->keys.size(); ++i) {
      out += (i ? ", " : "") + obj->keys[i] + ": " + Describe(obj->values[i]);
    }
    out += "}";
  }
  return out;
}

// Declared ahead because documents and values recurse into each other.
base::Error WalkDocument(ExtJSONParser& p, std::vector<std::string>& log);

// Reads one value of type t the way the value reader does, logging what it sees.
base::Error WalkValue(ExtJSONParser& p, Type t, std::vector<std::string>& log) {
  // The opening brace was already consumed when the type was reported, so the document walk
  // carries on from the first key. For {} both braces are gone and its first ReadKey gives ErrEOD.
  if (t == TypeEmbeddedDocument) return WalkDocument(p, log);
  if (t == TypeArray) {
    log.push_back("[");
    // An array has no keys, so PeekType types each element and also signals the end: ErrEOA is the
    // normal way out, while other errors abort the walk and leave the log without its "]".
    for (;;) {
      auto et = p.PeekType();
      if (!et && base::Is(et.error(), ErrEOA)) break;
      if (!et) return et.error();
      if (base::Error err = WalkValue(p, *et, log)) return err;
    }
    log.push_back("]");
    return nullptr;
  }
  // Containers have been dealt with above, so what is left is a scalar or a wrapper that ReadValue
  // consumes in one call.
  auto v = p.ReadValue(t);
  if (!v) return v.error();
  // A wrapper's value is the text or pairs inside it: "<reported type> as <value>".
  log.push_back(v->t == t ? Describe(*v) : TypeName(t) + " as " + Describe(*v));
  // Code with scope arrives in two parts: ReadValue gave the code text, and the scope is then read
  // as a document. The wrapper's own brace is still unread after that, and the enclosing
  // document's next ReadKey would run into it, so one more PeekType steps over it and its result
  // is dropped.
  if (t == TypeCodeWithScope) {
    if (base::Error err = WalkDocument(p, log)) return err;
    (void)p.PeekType();  // the wrapper's own closing brace
  }
  return nullptr;
}

// Works both after PeekType has consumed the opening brace and on a fresh parser, where the first
// ReadKey steps over the brace itself. ErrEOD ends the loop normally; ErrEOF is returned like a
// failure.
base::Error WalkDocument(ExtJSONParser& p, std::vector<std::string>& log) {
  log.push_back("{");
  for (;;) {
    auto kt = p.ReadKey();
    if (!kt && base::Is(kt.error(), ErrEOD)) break;
    if (!kt) return kt.error();
    // Logged before the value is read, so a value that fails still leaves its key in the log.
    log.push_back(kt->key + ":");
    if (base::Error err = WalkValue(p, kt->type, log)) return err;
  }
  log.push_back("}");
  return nullptr;
}

// Walks the whole top-level value of text; the log ends with "error: <message>" on failure.
std::vector<std::string> Walk(const std::string& text, bool canonical_only = false) {
  // A failed first PeekType skips the walk, and its error takes the same path as a later one. Text
  // after the top-level value is not looked at.
  Fixture f(text, canonical_only);
  std::vector<std::string> log;
  auto t = f.p.PeekType();
  base::Error err = t ? WalkValue(f.p, *t, log) : t.error();
  if (err) log.push_back("error: " + err.Message());
  return log;
}

// The rfind call with position 0 is a prefix test, and 7 is the length of "error: ". Testing for
// an empty log first keeps back() valid.
std::string WalkError(const std::string& text, bool canonical_only = false) {
  std::vector<std::string> log = Walk(text, canonical_only);
  if (log.empty() || log.back().rfind("error: ", 0) != 0) return "<no error>";
  return log.back().substr(7);
}

// The value of field "a" in {"a": wrapper, "b": true}, described; the rest of the document
// must read on normally.
std::string FieldValue(const std::string& wrapper) {
  // The second field detects a wrapper that consumes too few or too many tokens: the walk would
  // then fail or log something other than b and true after the value.
  std::vector<std::string> log = Walk(R"({"a": )" + wrapper + R"(, "b": true})");
  const std::vector<std::string> tail = {"b:", "boolean true", "}"};
  // A good walk has six entries: "{", "a:", the value, "b:", "boolean true", "}". The size is
  // tested first, so the indexing and the three-entry comparison from position 3 stay in range. A
  // plain document in place of a wrapper adds entries and is reported too.
  if (log.size() != 6 || log[0] != "{" || log[1] != "a:" ||
      !std::equal(tail.begin(), tail.end(), log.begin() + 3)) {
    std::string all;
    for (const std::string& s : log) all += s + " | ";
    return "unexpected walk: " + all;
  }
  return log[2];
}

TEST(ExtJSONParserTest, EmptyInputHasNoType) {
  // Empty and blank input give success with the zero type, not an error, so callers have to check
  // for that type.
  for (const char* text : {"", "  \n"}) {
    Fixture f(text);
    auto t = f.p.PeekType();
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(*t, Type{});
    EXPECT_EQ(TypeName(*t), "invalid");
  }
}

TEST(ExtJSONParserTest, TopLevelValues) {
  using Log = std::vector<std::string>;
  EXPECT_EQ(Walk(R"({"a": 1, "b": "x", "c": {"d": null}, "e": [1.5, [], {}]})"),
            (Log{"{", "a:", "32-bit integer 1", "b:", "string \"x\"", "c:", "{", "d:", "null", "}",
                 "e:", "[", "double 1.5", "[", "]", "{", "}", "]", "}"}));
  // At the top level a wrapper key is an ordinary key.
  EXPECT_EQ(Walk(R"({"$oid": "5f1a2b3c4d5e6f7a8b9c0d1e"})"),
            (Log{"{", "$oid:", "string \"5f1a2b3c4d5e6f7a8b9c0d1e\"", "}"}));
  EXPECT_EQ(Walk("{}"), (Log{"{", "}"}));
  EXPECT_EQ(Walk("[]"), (Log{"[", "]"}));
  EXPECT_EQ(Walk(" 42 "), (Log{"32-bit integer 42"}));
  // Each {} is consumed whole by PeekType, and its end is then delivered by ReadKey from the
  // empty-object mark. Two in a row show that the mark of the first does not leak into the second.
  EXPECT_EQ(Walk("[{}, {}, 3]"), (Log{"[", "{", "}", "{", "}", "32-bit integer 3", "]"}));
}

TEST(ExtJSONParserTest, WrappersReportTheirTypeAndValue) {
  // In the expected texts, the part before "as" is the type reported ahead of reading and the part
  // after it is the item ReadValue gives. Numbers in string form stay text. Pair order follows the
  // input, and the legacy $type comes out under the key subType. In $timestamp, 4294967295 exceeds
  // the int32 maximum of 2147483647 and so arrives as a 64-bit integer.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"$oid": "5f1a2b3c4d5e6f7a8b9c0d1e"})",
       "objectID as string \"5f1a2b3c4d5e6f7a8b9c0d1e\""},
      {R"({"$symbol": "sym"})", "symbol as string \"sym\""},
      {R"({"$numberInt": "5"})", "32-bit integer as string \"5\""},
      {R"({"$numberLong": "-5"})", "64-bit integer as string \"-5\""},
      {R"({"$numberDouble": "Infinity"})", "double as string \"Infinity\""},
      {R"({"$numberDecimal": "1.50"})", "128-bit decimal as string \"1.50\""},
      {R"({"$undefined": true})", "undefined as boolean true"},
      {R"({"$minKey": 1})", "min key as 32-bit integer 1"},
      {R"({"$maxKey": 1})", "max key as 32-bit integer 1"},
      {R"({"$code": "run"})", "javascript as string \"run\""},
      {R"({"$binary": {"base64": "AQI=", "subType": "80"}})",
       "binary as embedded document {base64: string \"AQI=\", subType: string \"80\"}"},
      {R"({"$binary": {"subType": "00", "base64": ""}})",
       "binary as embedded document {subType: string \"00\", base64: string \"\"}"},
      {R"({"$binary": "AQI=", "$type": "05"})",
       "binary as embedded document {base64: string \"AQI=\", subType: string \"05\"}"},
      {R"({"$uuid": "00112233-4455-6677-8899-aabbccddeeff"})",
       "binary as embedded document {base64: string \"ABEiM0RVZneImaq7zN3u/w==\", subType: string "
       "\"04\"}"},
      {R"({"$date": {"$numberLong": "1"}})",
       "UTC datetime as embedded document {$numberLong: string \"1\"}"},
      {R"({"$date": "1970-01-01T00:00:00Z"})", "UTC datetime as string \"1970-01-01T00:00:00Z\""},
      {R"({"$date": 1500})", "UTC datetime as 32-bit integer 1500"},
      {R"({"$timestamp": {"t": 1, "i": 4294967295}})",
       "timestamp as embedded document {t: 32-bit integer 1, i: 64-bit integer 4294967295}"},
      {R"({"$regularExpression": {"pattern": "^a", "options": "ix"}})",
       "regex as embedded document {pattern: string \"^a\", options: string \"ix\"}"},
      {R"({"$dbPointer": {"$ref": "db.c", "$id": {"$oid": "5f1a2b3c4d5e6f7a8b9c0d1e"}}})",
       "dbPointer as embedded document {$ref: string \"db.c\", $id: string "
       "\"5f1a2b3c4d5e6f7a8b9c0d1e\"}"},
  };
  for (const auto& [wrapper, want] : cases) {
    SCOPED_TRACE(wrapper);
    EXPECT_EQ(FieldValue(wrapper), want);
  }
}

TEST(ExtJSONParserTest, PlainScalarsAndNonWrapperObjects) {
  using Log = std::vector<std::string>;
  // Only an exact first key makes a wrapper; anything else is a document.
  for (const char* doc : {R"({"$type": "x"})", R"({"$regex": "x"})", R"({"$OID": "x"})",
                          R"({"a": 1, "$oid": "x"})"}) {
    SCOPED_TRACE(doc);
    // The object must sit under a field, since at the top level a wrapper key would be ordinary
    // anyway. Entry 2 of the log is then "{" for a document, but would be a text with "as" for a
    // wrapper.
    Log log = Walk(std::string(R"({"f": )") + doc + "}");
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[2], "{");
  }
  // The spelling and size of a number choose its type: 4294967296 does not fit 32 bits and becomes
  // a 64-bit integer, while 1e3 is a double although its value is whole.
  EXPECT_EQ(Walk(R"({"n": -1, "l": 4294967296, "d": 1e3, "t": false, "z": null})"),
            (Log{"{", "n:", "32-bit integer -1", "l:", "64-bit integer 4294967296",
                 "d:", "double 1000", "t:", "boolean false", "z:", "null", "}"}));
}

TEST(ExtJSONParserTest, CodeWithScope) {
  using Log = std::vector<std::string>;
  // The line breaks between the closing braces must not matter, and b must be read as a field of
  // the outer document, not of the scope or the wrapper.
  EXPECT_EQ(Walk(R"({"a": {"$code": "run", "$scope": {
    "x" : 1}
}
, "b" : 2
})"),
            (Log{"{", "a:", "code with scope as string \"run\"", "{", "x:", "32-bit integer 1", "}",
                 "b:", "32-bit integer 2", "}"}));

  Fixture f(R"({"a": {"$code": "run", "$scope": {
  "x" : 1}
  }
  })");
  auto kt = f.p.ReadKey();
  ASSERT_TRUE(kt.has_value());
  EXPECT_EQ(kt->type, TypeCodeWithScope);
  // Telling plain code from code with scope means reading on to the wrapper's second key, so key()
  // has already moved from a to $scope. A caller that needs the field name must use the key
  // ReadKey returned.
  EXPECT_EQ(f.p.key(), "$scope");

  // These cases cover a wrong second key, $scope placed before $code, a scope that is not an
  // object, code that is not a string, and a malformed token after the comma.
  EXPECT_EQ(WalkError(R"({"a": {"$code": "run", "y": 1
  }
  })"),
            "invalid extended JSON: unexpected key y in CodeWithScope object");
  EXPECT_EQ(WalkError(R"({"a": {"$scope": {}, "$code": "run"
  }
  })"),
            "invalid extended JSON: code with $scope must contain $code before $scope");
  EXPECT_EQ(WalkError(R"({"a": {"$code": "run", "$scope": 5
  }
  })"),
            "invalid JSON input; expected $scope to be embedded document");
  EXPECT_EQ(WalkError(R"({"a": {"$code": {}}})"),
            "invalid JSON input; expected value for javascript");
  // A broken token after the comma is reported as itself.
  EXPECT_EQ(WalkError(R"({"a": {"$code": "run", 5
  }
  })"),
            "invalid JSON input; unexpected number (5) at position 23");
}

TEST(ExtJSONParserTest, WrapperShapeErrors) {
  // Each row breaks one shape rule: the inner scalar has the wrong type, a pair is missing or
  // extra, or an object is expected and absent. For $maxKey, 4294967296 fails because it is typed
  // as a 64-bit integer and a 32-bit one is required. A $binary object with one pair meets its
  // closing brace where the second key is due, hence "end of document".
  const std::pair<const char*, const char*> cases[] = {
      {R"({"$numberInt": 5})", "invalid JSON input; expected value for 32-bit integer"},
      {R"({"$numberInt": "5", "x": 1})",
       "invalid JSON input; expected } after value for 32-bit integer"},
      {R"({"$numberLong": {"$numberInt": "1"}})",
       "invalid JSON input; expected value for 64-bit integer"},
      {R"({"$oid": 1})", "invalid JSON input; expected value for objectID"},
      {R"({"$minKey": "1"})", "invalid JSON input; expected value for min key"},
      {R"({"$maxKey": 4294967296})", "invalid JSON input; expected value for max key"},
      {R"({"$undefined": 1})", "invalid JSON input; expected value for undefined"},
      {R"({"$binary": {"base64": "", "subType": "00"}, "x": 1})",
       "invalid JSON input; expected 2 key-value pairs and then } for binary"},
      {R"({"$binary": {"base64": ""}})", "end of document"},
      {R"({"$binary": {"base64": "", "subType": "00", "x": 1}})", "invalid JSON input; expected }"},
      {R"({"$binary": {"base64": [], "subType": "00"}})", "invalid JSON input; expected value"},
      {R"({"$binary": "AQI="})", "invalid JSON input; expected , for binary"},
      {R"({"$binary": "AQI=", "$typ": "00"})", "invalid JSON input; expected $type for binary"},
      {R"({"$binary": "AQI=", "$type": "00", "x": 1})",
       "invalid JSON input; expected 2 key-value pairs and then } for binary"},
      {R"({"$binary": 5, "$type": "00"})", "<no error>"},  // the conversion checks types
      {R"({"$regularExpression": "a"})", "invalid JSON input; expected { for regex"},
      {R"({"$timestamp": {"t": 1, "i": 2}, "x": 1})",
       "invalid JSON input; expected 2 key-value pairs and then } for timestamp"},
      {R"({"$dbPointer": []})", "invalid JSON input; expected { for dbPointer"},
      {R"({"$date": {"$numberLong": "1"}, "x": 1})",
       "invalid JSON input; expected value and then } for UTC datetime"},
      {R"({"$date": []})",
       "invalid JSON input; expected ISO-8601 Internet Date/Time Format as described in RFC-3339 "
       "for UTC datetime"},
  };
  for (const auto& [wrapper, msg] : cases) {
    SCOPED_TRACE(wrapper);
    // Wrapped in a field, because wrapper keys are recognised below the top level and not at it.
    EXPECT_EQ(WalkError(std::string(R"({"a": )") + wrapper + "}"), msg);
  }
}

TEST(ExtJSONParserTest, UUIDText) {
  const std::string kShape =
      "$uuid value does not follow RFC 4122 format regarding length and hyphens";
  // The first text has 32 digits and no hyphens. The second has the right length of 36 but its
  // first hyphen one place early. The third has the four hyphens in place and an extra one in the
  // last group. The fourth passes the shape check and fails at decoding, since g is not a hex
  // digit.
  const std::pair<const char*, std::string> cases[] = {
      {R"("00112233445566778899aabbccddeeff")", kShape},
      {R"("0011223-34455-6677-8899-aabbccddeeff")", kShape},
      {R"("00112233-4455-6677-8899-aabbccdd-eff")", kShape},
      {R"("00112233-4455-6677-8899-aabbccddeefg")",
       "$uuid value does not follow RFC 4122 format regarding hex bytes: "
       "encoding/hex: invalid byte: U+0067 'g'"},
      {R"(5)", "$uuid value should be string, but instead is 32-bit integer"},
      {R"("00112233-4455-6677-8899-aabbccddeeff", "x": 1)",
       "invalid JSON input; expected $uuid and value and then } for binary"},
  };
  for (const auto& [value, msg] : cases) {
    SCOPED_TRACE(value);
    // The values carry their own quotes and are pasted in raw, which lets the last case append a
    // second pair after the text.
    EXPECT_EQ(WalkError(std::string(R"({"a": {"$uuid": )") + value + "}}"), msg);
  }
  // The hex-bytes failure keeps the decoder's error reachable.
  Fixture f(R"({"a": {"$uuid": "00112233-4455-6677-8899-aabbccddeezz"}})");
  auto kt = f.p.ReadKey();
  ASSERT_TRUE(kt.has_value());
  auto v = f.p.ReadValue(kt->type);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().Unwrap().size(), 1u);
}

TEST(ExtJSONParserTest, UUIDMarkCoversOnlyItsOwnValue) {
  // A $uuid holding an object reads like $binary; the legacy $binary text that follows must not
  // be taken for a UUID text.
  std::vector<std::string> log = Walk(
      R"({"a": {"$uuid": {"base64": "AQI=", "subType": "04"}}, "b": {"$binary": "AQI=", "$type": "00"}})");
  // If the UUID mark survived the first wrapper, "AQI=" would be checked as a UUID text and fail,
  // and the log would end with an error after "b:", at five entries.
  ASSERT_EQ(log.size(), 6u) << log.back();
  EXPECT_EQ(log[2],
            "binary as embedded document {base64: string \"AQI=\", subType: string \"04\"}");
  EXPECT_EQ(log[4],
            "binary as embedded document {base64: string \"AQI=\", subType: string \"00\"}");
}

TEST(ExtJSONParserTest, CanonicalOnlyRefusesRelaxedDates) {
  const char* kObject = R"({"a": {"$date": {"$numberLong": "1"}}})";
  EXPECT_EQ(WalkError(kObject, true), "<no error>");
  EXPECT_EQ(WalkError(R"({"a": {"$date": "1970-01-01T00:00:00Z"}})", true),
            "invalid JSON input; expected {");
  EXPECT_EQ(WalkError(R"({"a": {"$date": 5}})", true), "invalid JSON input; expected {");
  // An array fits neither the canonical nor the relaxed form, and its message differs from the one
  // given without canonical_only, which asks for a date text.
  EXPECT_EQ(WalkError(R"({"a": {"$date": []}})", true),
            "invalid JSON input; expected object for UTC datetime");
  // The other relaxed and legacy forms stay accepted.
  for (const char* ok : {R"({"a": 5, "b": 1.5})", R"({"a": {"$binary": "AQI=", "$type": "00"}})",
                         R"({"a": {"$uuid": "00112233-4455-6677-8899-aabbccddeeff"}})"}) {
    EXPECT_EQ(WalkError(ok, true), "<no error>") << ok;
  }
}

TEST(ExtJSONParserTest, TokenErrors) {
  // Positions count bytes from zero: in {"a": 1 2} the stray 2 is at 8, after five bytes for
  // {"a":, a space, the 1 and another space. Input that ends early reports position 0. Numbers are
  // printed from their parsed value, so 1e21 appears as 1e+21.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"a" 1})", "invalid JSON input: missing colon after key \"a\""},
      {R"({"a": 1)", "invalid JSON input; unexpected end of input at position 0"},
      {R"({"a": 1,)", "invalid JSON input; unexpected end of input at position 0"},
      {R"({"a": [1)", "invalid JSON input; unexpected end of input at position 0"},
      {R"({"a": 1 2})", "invalid JSON input; unexpected number (2) at position 8"},
      {R"({"a": 1 2.5})", "invalid JSON input; unexpected number (2.5) at position 8"},
      {R"({"a": 1 1e21})", "invalid JSON input; unexpected number (1e+21) at position 8"},
      {R"({"a": 1 "s"})", "invalid JSON input; unexpected string (\"s\") at position 8"},
      {R"({"a": 1 true})", "invalid JSON input; unexpected boolean literal (true) at position 8"},
      {R"({"a": 1 null})", "invalid JSON input; unexpected null literal at position 8"},
      {R"({"a": 1 :})", "invalid JSON input; unexpected : at position 8"},
      {R"({"a": 1, })", "invalid JSON input; unexpected } at position 9"},
      {R"({1 : 2})", "invalid JSON input; unexpected number (1) at position 1"},
      {R"([1, 2})", "invalid JSON input; unexpected } at position 5"},
      {R"({"a": [1}})", "invalid JSON input; unexpected } at position 8"},
      {R"([1,])", "invalid JSON input; unexpected ] at position 3"},
      {R"({"a": tru})", "invalid JSON literal. Position: 6, literal: tru}"},
      {R"(})", "invalid JSON input; unexpected } at position 0"},
  };
  for (const auto& [text, msg] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(WalkError(text), msg);
  }
}

TEST(ExtJSONParserTest, InvalidParserKeepsItsError) {
  Fixture f(R"({"a": 1 2})");
  auto kt = f.p.ReadKey();
  ASSERT_TRUE(kt.has_value());
  ASSERT_TRUE(f.p.ReadValue(kt->type).has_value());
  // The value 1 was read without trouble; the stray 2 is found by the next step, which is this
  // ReadKey.
  const base::Error first = f.p.ReadKey().error();
  EXPECT_EQ(first.Message(), "invalid JSON input; unexpected number (2) at position 8");
  EXPECT_EQ(f.p.state(), JsonParseState::kInvalidState);
  // PeekType and ReadValue return the stored error itself, whatever type is asked for. ReadKey
  // answers with its own request message instead, so a caller that wants the cause must keep the
  // first error.
  EXPECT_EQ(f.p.PeekType().error(), first);
  EXPECT_EQ(f.p.ReadValue(TypeInt32).error(), first);
  EXPECT_EQ(f.p.ReadKey().error().Message(), "invalid request to read key");
}

TEST(ExtJSONParserTest, NestingIsBounded) {
  // Builds n nested objects, the innermost empty: objects(2) is {"a":{}}. The loops start at 1
  // because the {} in the middle is the nth level.
  auto objects = [](int n) {
    std::string s;
    for (int i = 1; i < n; ++i) s += R"({"a":)";
    s += "{}";
    for (int i = 1; i < n; ++i) s += "}";
    return s;
  };
  EXPECT_EQ(WalkError(objects(200)), "<no error>");
  // The 201st { starts at input offset 1000, 488 bytes into the second 512-byte fill.
  EXPECT_EQ(WalkError(objects(201)),
            "invalid JSON input; nesting too deep (201 levels) at position 488");
  // Wrappers count as objects.
  auto innermost_wrapper = [](std::string s) {
    // Swaps the innermost {} for a wrapper, which leaves the nesting depth unchanged.
    return s.replace(s.find("{}"), 2, R"({"$numberInt": "1"})");
  };
  EXPECT_EQ(WalkError(innermost_wrapper(objects(200))), "<no error>");
  EXPECT_EQ(WalkError(innermost_wrapper(objects(201))),
            "invalid JSON input; nesting too deep (201 levels) at position 488");

  // The outer object adds one level, so n arrays make n + 1 open containers. A depth of 1000
  // passes although it is far above the object limit of 200.
  auto arrays = [](int n) { return R"({"a": )" + std::string(n, '[') + std::string(n, ']') + "}"; };
  EXPECT_EQ(WalkError(arrays(1000)), "<no error>");
  // Arrays do not count toward the object limit, but every container counts toward the total.
  const int64_t total = ExtJSONParser::kMaxContainerNesting;
  // 1499 arrays and the outer object make 1500 open containers, exactly the limit.
  EXPECT_EQ(WalkError(arrays(static_cast<int>(total) - 1)), "<no error>");
  // One more array makes 1501. The text before the first bracket is 6 bytes long, so the last
  // opening bracket is at 6 + 1500 - 1 = 1505, and 1505 % 512 = 481 is the position reported.
  EXPECT_EQ(WalkError(arrays(static_cast<int>(total))),
            fmt::format("invalid JSON input; nesting too deep ({} levels) at position {}",
                        total + 1, (6 + total - 1) % 512));
  std::string mixed;
  // 150 arrays alternating with 150 objects make 300 containers, above the object limit if arrays
  // counted toward it, yet accepted.
  for (int i = 0; i < 150; ++i) mixed += R"([{"a":)";
  mixed += "1";
  for (int i = 0; i < 150; ++i) mixed += "}]";
  EXPECT_EQ(WalkError(mixed), "<no error>");
}

TEST(ExtJSONParserTest, DocumentsInSequence) {
  using Log = std::vector<std::string>;
  Fixture f("{\"a\": 1}\n{\"b\": {}}");
  std::vector<std::string> log;
  // No PeekType comes first: ReadKey itself steps over each document's opening brace. The same
  // parser and log serve both documents.
  ASSERT_FALSE(WalkDocument(f.p, log));
  ASSERT_FALSE(WalkDocument(f.p, log));
  EXPECT_EQ(log, (Log{"{", "a:", "32-bit integer 1", "}", "{", "b:", "{", "}", "}"}));
  // ErrEOF is reported once; the next ReadKey is refused as an invalid request, so a reading loop
  // must stop at the first ErrEOF.
  EXPECT_EQ(f.p.ReadKey().error(), ErrEOF);
  EXPECT_EQ(f.p.ReadKey().error().Message(), "invalid request to read key");

  // Reading stops where the caller stops: what follows the value is not examined.
  Fixture g(R"({"a": 1} $$$)");
  log.clear();
  EXPECT_FALSE(WalkDocument(g.p, log));

  // After a top-level array or scalar only the end of input may follow.
  for (const char* text : {"[1] [2]", "[1] {}", "1 2", "{} , {}"}) {
    Fixture h(text);
    auto t = h.p.PeekType();
    ASSERT_TRUE(t.has_value()) << text;
    log.clear();
    base::Error err = WalkValue(h.p, *t, log);
    // The value itself may read without error, because what follows it is not examined until the
    // parser steps on. Up to three further looks ahead give the leftover token a chance to
    // surface, and the bound ends the loop if it does not.
    for (int i = 0; i < 3 && !err; ++i) {
      if (auto next = h.p.PeekType(); !next) err = next.error();
    }
    EXPECT_TRUE(err) << text;
  }
}

TEST(ExtJSONParserTest, EmptyObjectEndsAtTheNextKeyRead) {
  Fixture f(R"({"a": {}, "b": 1})");
  auto kt = f.p.ReadKey();
  ASSERT_TRUE(kt.has_value());
  EXPECT_EQ(kt->type, TypeEmbeddedDocument);
  // Typing the value of a has already consumed both braces; this mark is what remains to tell the
  // next ReadKey that the inner object ended.
  EXPECT_TRUE(f.p.empty_object());
  // Answered from the mark without reading a token. Without it this call would go straight on to
  // b, and the end of the inner object would be lost.
  EXPECT_EQ(f.p.ReadKey().error(), ErrEOD);
  EXPECT_FALSE(f.p.empty_object());
  kt = f.p.ReadKey();
  ASSERT_TRUE(kt.has_value());
  EXPECT_EQ(kt->key, "b");
}

TEST(ExtJSONParserTest, ReadValueRefusesWhatItCannotRead) {
  Fixture f(R"({"a": [1], "b": "x"})");
  auto kt = f.p.ReadKey();
  ASSERT_TRUE(kt.has_value());
  // An array is refused even though its type was the one reported, since it is read element by
  // element. The three different messages show that a refused request is not stored as the
  // parser's error, unlike a token failure.
  EXPECT_EQ(f.p.ReadValue(TypeArray).error().Message(), "invalid request to read array");
  EXPECT_EQ(f.p.ReadValue(TypeString).error().Message(), "invalid request to read string");
  EXPECT_EQ(f.p.ReadValue(TypeObjectID).error().Message(), "invalid request to read objectID");
  // A code with no meaning here gives nothing, without error.
  auto none = f.p.ReadValue(Type{0x42});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->t, Type{});
}

}  // namespace extjson_parser_test
}  // namespace quarro::bson
