/*
 * Validates $jsonSchema documents and applies them to documents. CheckSchema walks a schema
 * recursively and returns the first malformed keyword as an error; Checker::Check walks it again
 * beside a value, answers whether the value satisfies it and, when given a list, adds an
 * explanation for each failed keyword. Check relies on the operand kinds that CheckSchema has
 * established, so a schema must pass ValidateJsonSchema before MatchesJsonSchema uses it. Both
 * walks count depth from 1 against the same limit, and neither keeps state between calls.
 */
#include "testcluster/query/json_schema.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string_view>

#include "testcluster/core/errors.h"
#include "testcluster/query/compare.h"
#include "testcluster/query/regex.h"

namespace testcluster {
// Named, so that these helpers cannot meet their namesakes of other files in one unity build.
namespace json_schema_rules {

// The server's bound on nested schemas, as on nested filters.
constexpr int kMaxDepth = 100;

// The keywords CheckSchema lets through. A name added here without a branch in CheckSchema and in
// Checker::Check would be accepted with any operand and then have no effect.
constexpr std::string_view kKnown[] = {"bsonType",
                                       "type",
                                       "required",
                                       "properties",
                                       "additionalProperties",
                                       "patternProperties",
                                       "minProperties",
                                       "maxProperties",
                                       "minimum",
                                       "maximum",
                                       "exclusiveMinimum",
                                       "exclusiveMaximum",
                                       "multipleOf",
                                       "enum",
                                       "pattern",
                                       "minLength",
                                       "maxLength",
                                       "items",
                                       "additionalItems",
                                       "minItems",
                                       "maxItems",
                                       "uniqueItems",
                                       "allOf",
                                       "anyOf",
                                       "oneOf",
                                       "not",
                                       "title",
                                       "description"};
// Looked up before kKnown, so that these get an error of their own instead of being called
// unknown.
constexpr std::string_view kUnsupported[] = {"$ref",   "$schema", "default",     "definitions",
                                             "format", "id",      "dependencies"};

// The array's length is deduced, so the one template serves both lists.
template <size_t N>
bool In(const std::string_view (&names)[N], std::string_view name) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

base::Error Mismatch(std::string_view keyword, std::string_view what) {
  return CmdError(kTypeMismatch, fmt::format("$jsonSchema keyword '{}' must be {}", keyword, what));
}

// "integer" is missing on purpose: CheckTypeNames answers it with a separate error before asking
// here.
bool IsJsonType(std::string_view name) {
  return name == "object" || name == "array" || name == "number" || name == "boolean" ||
         name == "string" || name == "null";
}

// "number" covers several types, so it is tested apart from TypeFromAlias, which yields a single
// Type. TypeMatches makes the same distinction.
bool IsBsonType(std::string_view name) {
  return name == "number" || TypeFromAlias(name).has_value();
}

// The type names of a bsonType or type operand (a string or an array of strings), or an error.
base::Error CheckTypeNames(std::string_view keyword, const Value& v, bool json) {
  // The pointers borrow from v, which lets a lone string and an array of strings share the loop
  // below.
  std::vector<const Value*> names;
  if (v.type == Type::kString) {
    names.push_back(&v);
  } else if (v.type == Type::kArray) {
    names = v.Items();
    if (names.empty())
      return CmdError(kFailedToParse,
                      fmt::format("$jsonSchema keyword '{}' must name at least one type", keyword));
  } else {
    return Mismatch(keyword, "either a string or an array of strings");
  }
  for (const Value* n : names) {
    if (n->type != Type::kString)
      return Mismatch(keyword, "either a string or an array of strings");
    if (json && n->str == "integer") {
      return CmdError(kFailedToParse, "$jsonSchema type 'integer' is not currently supported.");
    }
    if (json ? !IsJsonType(n->str) : !IsBsonType(n->str)) {
      return CmdError(kBadValue, fmt::format("Unknown type name alias: {}", n->str));
    }
  }
  return nullptr;
}

// Vets the operand of the six length and size keywords.
base::Error CheckCount(std::string_view keyword, const Value& v) {
  int64_t n = 0;
  if (!v.IsNumber()) return Mismatch(keyword, "a number");
  // A number that AsInt64 turns down is refused like a negative one. Check can therefore call
  // AsInt64 on the same operand later and ignore its result.
  if (!v.AsInt64(&n) || n < 0) {
    return CmdError(
        kFailedToParse,
        fmt::format("$jsonSchema keyword '{}' must be a non-negative integer", keyword));
  }
  return nullptr;
}

// Declared ahead because CheckSchemaArray and CheckSchema call each other.
base::Error CheckSchema(const Value& schema, int depth);

// Takes the depth of the schema holding the keyword and adds the level itself, so the caller
// passes its own depth unchanged.
base::Error CheckSchemaArray(std::string_view keyword, const Value& v, int depth) {
  if (v.type != Type::kArray) return Mismatch(keyword, "an array");
  std::vector<const Value*> items = v.Items();
  if (items.empty()) {
    return CmdError(kBadValue,
                    fmt::format("$jsonSchema keyword '{}' must be a non-empty array", keyword));
  }
  for (const Value* item : items) {
    // Tested before the recursion so that the error names the keyword; CheckSchema would only say
    // that a schema must be an object.
    if (item->type != Type::kDocument) return Mismatch(keyword, "an array of objects");
    if (base::Error err = CheckSchema(*item, depth + 1)) return err;
  }
  return nullptr;
}

// Returns nullptr for a well-formed schema, otherwise the error of the first bad field in document
// order. The outermost schema has depth 1, so 100 levels pass and the 101st is refused.
base::Error CheckSchema(const Value& schema, int depth) {
  // Comes before any recursion, which bounds the stack a deeply nested schema can use.
  if (depth > kMaxDepth) {
    return CmdError(kBadValue,
                    fmt::format("exceeded maximum $jsonSchema nesting depth of {}", kMaxDepth));
  }
  if (schema.type != Type::kDocument)
    return CmdError(kTypeMismatch, "$jsonSchema must be an object");
  const Document& s = schema.doc;
  for (const Field& f : s.fields()) {
    const std::string& k = f.key;
    const Value& v = f.value;
    if (In(kUnsupported, k)) {
      return CmdError(kFailedToParse,
                      fmt::format("$jsonSchema keyword '{}' is not currently supported", k));
    }
    if (!In(kKnown, k)) {
      return CmdError(kFailedToParse, fmt::format("Unknown $jsonSchema keyword: {}", k));
    }
    base::Error err;
    // The flag picks the vocabulary: JSON names for "type", BSON aliases for "bsonType".
    if (k == "bsonType" || k == "type") {
      err = CheckTypeNames(k, v, k == "type");
    } else if (k == "required") {
      if (v.type != Type::kArray) return Mismatch(k, "an array");
      std::vector<const Value*> names = v.Items();
      if (names.empty())
        return CmdError(kBadValue, "$jsonSchema keyword 'required' cannot be an empty array");
      // Each name is compared with the ones before it, whose string type is already established by
      // then. For ["a", "b", "a"] the error comes at i = 2, j = 0.
      for (size_t i = 0; i < names.size(); ++i) {
        if (names[i]->type != Type::kString) return Mismatch(k, "an array of strings");
        for (size_t j = 0; j < i; ++j) {
          if (names[j]->str == names[i]->str) {
            return CmdError(kFailedToParse,
                            fmt::format("$jsonSchema keyword 'required' array cannot contain "
                                        "duplicate values: {}",
                                        names[i]->str));
          }
        }
      }
    } else if (k == "properties" || k == "patternProperties") {
      if (v.type != Type::kDocument) return Mismatch(k, "an object");
      for (const Field& p : v.doc.fields()) {
        // Tested here, ahead of CheckSchema, so that the error can name the property.
        if (p.value.type != Type::kDocument) {
          return CmdError(kTypeMismatch,
                          fmt::format("Nested schema for $jsonSchema property '{}' must be an "
                                      "object",
                                      p.key));
        }
        // Under patternProperties the field names are themselves regular expressions, so a bad one
        // is refused with the schema and not first met while matching a document.
        if (k == "patternProperties") {
          if (base::Error bad = ValidateRegex(p.key, "", RegexUse::kQuery)) return bad;
        }
        if (base::Error bad = CheckSchema(p.value, depth + 1)) return bad;
      }
    } else if (k == "additionalProperties" || k == "additionalItems") {
      // A boolean admits or refuses the extras as a whole; a document is a schema they must
      // satisfy.
      if (v.type == Type::kDocument) {
        err = CheckSchema(v, depth + 1);
      } else if (v.type != Type::kBoolean) {
        err = Mismatch(k, "either an object or a boolean");
      }
    } else if (k == "minimum" || k == "maximum") {
      if (!v.IsNumber()) err = Mismatch(k, "a number");
    } else if (k == "exclusiveMinimum" || k == "exclusiveMaximum") {
      // The exclusive keywords are booleans that modify the bound beside them, not bounds
      // themselves, so one without its minimum or maximum has nothing to act on and is refused.
      if (v.type != Type::kBoolean) {
        err = Mismatch(k, "a boolean");
      } else if (s.Get(k == "exclusiveMinimum" ? "minimum" : "maximum") == nullptr) {
        err = CmdError(kFailedToParse,
                       fmt::format("$jsonSchema keyword '{}' must be a present if {} is present",
                                   k == "exclusiveMinimum" ? "minimum" : "maximum", k));
      }
    } else if (k == "multipleOf") {
      if (!v.IsNumber()) {
        err = Mismatch(k, "a number");
      } else if (!(v.AsDouble() > 0)) {
        // The condition is written as a negated "greater than" so that NaN, which compares false
        // with everything, lands here along with zero and negatives. Check divides by this
        // operand.
        err =
            CmdError(kFailedToParse, "$jsonSchema keyword 'multipleOf' must have a positive value");
      }
    } else if (k == "enum") {
      // Only the array and its being non-empty matter; the listed values may be of mixed kinds.
      if (v.type != Type::kArray) return Mismatch(k, "an array");
      if (v.Items().empty())
        err = CmdError(kFailedToParse, "$jsonSchema keyword 'enum' cannot be an empty array");
    } else if (k == "pattern") {
      if (v.type != Type::kString) return Mismatch(k, "a string");
      err = ValidateRegex(v.str, "", RegexUse::kQuery);
    } else if (k == "minLength" || k == "maxLength" || k == "minItems" || k == "maxItems" ||
               k == "minProperties" || k == "maxProperties") {
      err = CheckCount(k, v);
    } else if (k == "items") {
      // One schema applies to each element, an array of schemas goes by position. Unlike allOf,
      // the array may be empty, which leaves all elements to additionalItems.
      if (v.type == Type::kDocument) {
        err = CheckSchema(v, depth + 1);
      } else if (v.type == Type::kArray) {
        for (const Value* item : v.Items()) {
          if (item->type != Type::kDocument) return Mismatch(k, "an array of objects");
          if (base::Error bad = CheckSchema(*item, depth + 1)) return bad;
        }
      } else {
        err = Mismatch(k, "an array or an object");
      }
    } else if (k == "uniqueItems") {
      if (v.type != Type::kBoolean) err = Mismatch(k, "a boolean");
    } else if (k == "allOf" || k == "anyOf" || k == "oneOf") {
      // Passes depth and not depth + 1, as CheckSchemaArray adds the level.
      err = CheckSchemaArray(k, v, depth);
    } else if (k == "not") {
      if (v.type != Type::kDocument) return Mismatch(k, "an object");
      err = CheckSchema(v, depth + 1);
    } else if (k == "title" || k == "description") {
      if (v.type != Type::kString) err = Mismatch(k, "a string");
    }
    // Branches that only set err leave through here, so a later field is never looked at after a
    // bad one.
    if (err) return err;
  }
  // Done after the loop, so the order of the two keys does not matter and an error in either
  // operand is reported first.
  if (s.Get("type") != nullptr && s.Get("bsonType") != nullptr) {
    return CmdError(kFailedToParse,
                    "Cannot specify both $jsonSchema keywords 'type' and 'bsonType'");
  }
  return nullptr;
}

bool TypeMatches(std::string_view name, Type t, bool json) {
  // The numeric types that "number" stands for in both vocabularies.
  const bool number =
      t == Type::kDouble || t == Type::kInt32 || t == Type::kInt64 || t == Type::kDecimal128;
  if (name == "number") return number;
  if (json) {
    if (name == "object") return t == Type::kDocument;
    if (name == "array") return t == Type::kArray;
    if (name == "boolean") return t == Type::kBoolean;
    if (name == "string") return t == Type::kString;
    if (name == "null") return t == Type::kNull;
    return false;
  }
  // An alias stands for exactly one type, and a name without one matches nothing instead of
  // raising an error.
  std::optional<Type> want = TypeFromAlias(name);
  return want && *want == t;
}

// A list of names is an alternative: one match is enough, and an empty list matches nothing.
bool AnyTypeMatches(const Value& names, Type t, bool json) {
  if (names.type == Type::kString) return TypeMatches(names.str, t, json);
  for (const Value* n : names.Items()) {
    if (TypeMatches(n->str, t, json)) return true;
  }
  return false;
}

// Counts the bytes that do not continue a UTF-8 sequence, those whose top two bits are not 10. For
// the two bytes C3 A9, C3 masks to C0 and counts, A9 masks to 80 and does not, so the length is 1.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// One schema applied to one value (a document's root is passed as `root` with v null). Each
// keyword is checked in turn; the ones that fail append their rule to `out` when it is given.
class Checker {
 public:
  // Either root or v must be given: v is read only when root is null. A value that breaks the
  // schema gives false; an error means the check could not be carried out, through a regex failure
  // or too deep a schema. Entries are appended to `out` without clearing it, and `out` may be null
  // when only the answer matters.
  base::Result<bool> Check(const Document& schema, const Value* v, const Document* root,
                           std::vector<Value>* out, int depth);

 private:
  // The common head of an entry, to which callers add the details. For minimum 5 it is
  // {operatorName: "minimum", specifiedAs: {minimum: 5}}.
  static Document Rule(std::string_view keyword, const Value& spec) {
    Document specified;
    specified.Append(keyword, spec);
    Document d;
    d.Append("operatorName", Value::String(keyword))
        .Append("specifiedAs", Value::Doc(std::move(specified)));
    return d;
  }
};

base::Result<bool> Checker::Check(const Document& schema, const Value* v, const Document* root,
                                  std::vector<Value>* out, int depth) {
  if (depth > kMaxDepth) {  // a schema no one checked first
    return base::Unexpected(CmdError(
        kBadValue, fmt::format("exceeded maximum $jsonSchema nesting depth of {}", kMaxDepth)));
  }
  // root is tested first because v is null for it.
  const Type type = root != nullptr ? Type::kDocument : v->type;
  // Stays null for a value that is not a document, which makes the branches for document keywords
  // pass over it.
  const Document* doc = root != nullptr ? root : (type == Type::kDocument ? &v->doc : nullptr);
  bool all = true;
  // Records the failure without leaving the loop, so that the remaining keywords are still checked
  // and explained. Nothing sets `all` back to true.
  auto fail = [&](Document rule) {
    all = false;
    if (out != nullptr) out->push_back(Value::Doc(std::move(rule)));
  };
  // The root has no Value to show, so its entries go without this field.
  auto considered = [&](Document& rule) {
    if (v != nullptr) rule.Append("consideredValue", *v);
  };
  // A subschema over one value; its rules go into `details` when they are wanted.
  auto sub = [&](const Value& s, const Value* value, const Document* value_root,
                 std::vector<Value>* details) -> base::Result<bool> {
    // The single place where the walk goes one level down; s must be a document, as only its
    // fields are passed on.
    return Check(s.doc, value, value_root, details, depth + 1);
  };
  for (const Field& f : schema.fields()) {
    const std::string& k = f.key;
    const Value& spec = f.value;
    if (k == "bsonType" || k == "type") {
      if (!AnyTypeMatches(spec, type, k == "type")) {
        Document rule = Rule(k, spec);
        rule.Append("reason", Value::String("type did not match"));
        considered(rule);
        rule.Append("consideredType", Value::String(TypeName(type)));
        fail(std::move(rule));
      }
    } else if (k == "enum") {
      bool found = false;
      for (const Value* e : spec.Items()) {
        // The root is there only as a Document, so it can equal only the enum members that are
        // documents and needs the document comparison.
        if (v != nullptr ? ValuesEqual(*e, *v)
                         : e->type == Type::kDocument && CompareDocuments(e->doc, *doc) == 0) {
          found = true;
        }
      }
      if (!found) {
        Document rule = Rule(k, spec);
        rule.Append("reason", Value::String("value was not found in enum"));
        considered(rule);
        fail(std::move(rule));
      }
    } else if ((k == "minimum" || k == "maximum") && v != nullptr && v->IsNumber()) {
      // A value that is not a number never gets here and so satisfies any bound; requiring a
      // number is up to the type keywords.
      const int c = CompareValues(*v, spec);
      const Value* exclusive = schema.Get(k == "minimum" ? "exclusiveMinimum" : "exclusiveMaximum");
      // Reads the sibling from the schema itself, so it takes effect whether it stands before or
      // after the bound. A boolean is held in num, where 0 is false.
      const bool strict =
          exclusive != nullptr && exclusive->type == Type::kBoolean && exclusive->num != 0;
      // With minimum 5 a value of 5 gives c = 0, which passes c >= 0 but fails the strict c > 0.
      const bool ok = k == "minimum" ? (strict ? c > 0 : c >= 0) : (strict ? c < 0 : c <= 0);
      if (!ok) {
        Document rule = Rule(k, spec);
        rule.Append("reason", Value::String("comparison failed"));
        considered(rule);
        fail(std::move(rule));
      }
    } else if (k == "multipleOf" && v != nullptr && v->IsNumber()) {
      // The quotient must be whole: 7.5 / 2.5 is 3 and passes, 7 / 2 is 3.5 and fails. An infinite
      // or NaN value gives no finite quotient and fails too.
      const double q = v->AsDouble() / spec.AsDouble();
      if (!std::isfinite(q) || q != std::trunc(q)) {
        Document rule = Rule(k, spec);
        rule.Append("reason",
                    Value::String("considered value is not a multiple of the specified value"));
        considered(rule);
        fail(std::move(rule));
      }
    } else if ((k == "minLength" || k == "maxLength") && type == Type::kString) {
      int64_t n = 0;
      // The result can be ignored because CheckCount accepted this operand.
      spec.AsInt64(&n);
      const auto len = static_cast<int64_t>(CodePoints(v->str));
      if (k == "minLength" ? len < n : len > n) {
        Document rule = Rule(k, spec);
        rule.Append("reason", Value::String("specified string length was not satisfied"));
        considered(rule);
        fail(std::move(rule));
      }
    } else if (k == "pattern" && type == Type::kString) {
      base::Result<bool> m = RegexMatches(spec.str, "", v->str, RegexUse::kQuery);
      // A regex that cannot be run ends the whole check with its error instead of counting as a
      // mismatch.
      if (!m) return base::Unexpected(m.error());
      if (!*m) {
        Document rule = Rule(k, spec);
        rule.Append("reason", Value::String("regular expression did not match"));
        considered(rule);
        fail(std::move(rule));
      }
    } else if (type == Type::kArray && (k == "items" || k == "additionalItems" || k == "minItems" ||
                                        k == "maxItems" || k == "uniqueItems")) {
      // The pointers lead into v, which has to stay unchanged while they are in use.
      std::vector<const Value*> items = v->Items();
      if (k == "minItems" || k == "maxItems") {
        int64_t n = 0;
        spec.AsInt64(&n);
        const auto size = static_cast<int64_t>(items.size());
        if (k == "minItems" ? size < n : size > n) {
          Document rule = Rule(k, spec);
          rule.Append("reason", Value::String("array did not match specified length"));
          considered(rule);
          fail(std::move(rule));
        }
      } else if (k == "uniqueItems") {
        bool unique = true;
        // Compares each item with the earlier ones and stops at the first equal pair, so the cost
        // grows with the square of the array's length.
        for (size_t i = 0; i < items.size() && unique; ++i) {
          for (size_t j = 0; j < i && unique; ++j) unique = !ValuesEqual(*items[i], *items[j]);
        }
        // uniqueItems: false asks for nothing, so duplicates are then let through.
        if (spec.num != 0 && !unique) {
          Document rule = Rule(k, spec);
          rule.Append("reason", Value::String("found a duplicate item"));
          considered(rule);
          fail(std::move(rule));
        }
      } else if (k == "items" && spec.type == Type::kDocument) {
        for (size_t i = 0; i < items.size(); ++i) {
          std::vector<Value> details;
          // Subschemas collect their own entries only when the caller wants an explanation;
          // otherwise null is handed down and none are gathered.
          base::Result<bool> ok = sub(spec, items[i], nullptr, out ? &details : nullptr);
          if (!ok) return ok;
          if (!*ok) {
            Document rule;
            rule.Append("operatorName", Value::String("items"))
                .Append("reason", Value::String("At least one item did not match the sub-schema"))
                .Append("itemIndex", Value::Int32(static_cast<int32_t>(i)))
                .Append("details", Value::Array(std::move(details)));
            fail(std::move(rule));
            // Leaves the loop over the items only. The first failing item is the one explained,
            // and the next keyword is still checked.
            break;
          }
        }
      } else {
        // items as an array of schemas, one per position; additionalItems for those after.
        const Value* positional = k == "items" ? &spec : schema.Get("items");
        // Without an array of positional schemas no item counts as additional, so additionalItems
        // has no effect and the next keyword follows.
        if (positional == nullptr || positional->type != Type::kArray) continue;
        std::vector<const Value*> schemas = positional->Items();
        for (size_t i = 0; i < items.size(); ++i) {
          // Whether this position has a schema. With two schemas and four items, "items" judges
          // positions 0 and 1 and stops at 2, while "additionalItems" skips those two and judges 2
          // and 3.
          const bool own = i < schemas.size();
          if (k == "items" && !own) break;
          if (k == "additionalItems" && own) continue;
          bool ok = true;
          std::vector<Value> details;
          if (own) {
            base::Result<bool> r = sub(*schemas[i], items[i], nullptr, out ? &details : nullptr);
            if (!r) return r;
            ok = *r;
          } else if (spec.type == Type::kBoolean) {
            // additionalItems: false refuses the first item past the schemas, true lets them pass.
            ok = spec.num != 0;
          } else {
            base::Result<bool> r = sub(spec, items[i], nullptr, out ? &details : nullptr);
            if (!r) return r;
            ok = *r;
          }
          if (!ok) {
            Document rule;
            rule.Append("operatorName", Value::String(k))
                .Append("reason", Value::String(own ? "At least one item did not match the "
                                                      "sub-schema"
                                                    : "found additional items"))
                .Append("itemIndex", Value::Int32(static_cast<int32_t>(i)));
            // Empty when a boolean refused the item or when no explanation was asked for.
            if (!details.empty()) rule.Append("details", Value::Array(std::move(details)));
            fail(std::move(rule));
            break;
          }
        }
      }
    } else if (doc != nullptr && k == "required") {
      // The missing names are gathered first, so that one entry lists them together.
      std::vector<Value> missing;
      for (const Value* name : spec.Items()) {
        if (doc->Get(name->str) == nullptr) missing.push_back(*name);
      }
      if (!missing.empty()) {
        Document rule = Rule(k, spec);
        rule.Append("missingProperties", Value::Array(std::move(missing)));
        fail(std::move(rule));
      }
    } else if (doc != nullptr && k == "properties") {
      std::vector<Value> failed;
      for (const Field& p : spec.doc.fields()) {
        const Value* field = doc->Get(p.key);
        // An absent property satisfies its schema; demanding its presence is the work of
        // "required".
        if (field == nullptr) continue;
        std::vector<Value> details;
        base::Result<bool> ok = sub(p.value, field, nullptr, out ? &details : nullptr);
        if (!ok) return ok;
        if (*ok) continue;
        Document entry;
        entry.Append("propertyName", Value::String(p.key))
            .Append("details", Value::Array(std::move(details)));
        // One element per failing property; they are reported together in a single entry after the
        // loop.
        failed.push_back(Value::Doc(std::move(entry)));
      }
      if (!failed.empty()) {
        Document rule;
        rule.Append("operatorName", Value::String("properties"))
            .Append("propertiesNotSatisfied", Value::Array(std::move(failed)));
        fail(std::move(rule));
      }
    } else if (doc != nullptr && k == "patternProperties") {
      std::vector<Value> failed;
      for (const Field& p : spec.doc.fields()) {
        // A field is tried against each pattern, so one whose name matches two of them must
        // satisfy both schemas and can be listed twice.
        for (const Field& field : doc->fields()) {
          base::Result<bool> m = RegexMatches(p.key, "", field.key, RegexUse::kQuery);
          if (!m) return base::Unexpected(m.error());
          if (!*m) continue;
          std::vector<Value> details;
          base::Result<bool> ok = sub(p.value, &field.value, nullptr, out ? &details : nullptr);
          if (!ok) return ok;
          if (*ok) continue;
          Document entry;
          entry.Append("propertyName", Value::String(field.key))
              .Append("regexMatched", Value::String(p.key))
              .Append("details", Value::Array(std::move(details)));
          failed.push_back(Value::Doc(std::move(entry)));
        }
      }
      if (!failed.empty()) {
        Document rule;
        rule.Append("operatorName", Value::String("patternProperties"))
            .Append("propertiesNotSatisfied", Value::Array(std::move(failed)));
        fail(std::move(rule));
      }
    } else if (doc != nullptr && k == "additionalProperties") {
      // Reads the sibling keywords straight from the schema, so their order in it does not matter.
      const Value* properties = schema.Get("properties");
      const Value* patterns = schema.Get("patternProperties");
      std::vector<Value> extra;
      std::vector<Value> details;
      bool ok = true;
      for (const Field& field : doc->fields()) {
        // A field named in "properties" is never additional, even when it failed its schema there.
        // With properties {a: ...} and additionalProperties false, {a: 1, b: 2} fails for b alone.
        if (properties != nullptr && properties->doc.Get(field.key) != nullptr) continue;
        bool matched = false;
        if (patterns != nullptr) {
          for (const Field& p : patterns->doc.fields()) {
            base::Result<bool> m = RegexMatches(p.key, "", field.key, RegexUse::kQuery);
            if (!m) return base::Unexpected(m.error());
            matched = matched || *m;
          }
        }
        // Matching one pattern is enough to be exempt, whatever that pattern's schema says.
        if (matched) continue;
        if (spec.type == Type::kBoolean) {
          if (spec.num == 0) {
            ok = false;
            extra.push_back(Value::String(field.key));
          }
          continue;
        }
        // The same list is passed for each extra field, so the entries of several failing fields
        // end up side by side in it.
        base::Result<bool> r = sub(spec, &field.value, nullptr, out ? &details : nullptr);
        if (!r) return r;
        if (!*r) {
          ok = false;
          extra.push_back(Value::String(field.key));
        }
      }
      if (!ok) {
        // A boolean operand is repeated in the entry; for a schema only the keyword's name is
        // given, and its failures go under details.
        Document rule = spec.type == Type::kBoolean ? Rule(k, spec) : Document();
        if (spec.type != Type::kBoolean) rule.Append("operatorName", Value::String(k));
        rule.Append("reason", Value::String("found additional properties"))
            .Append("additionalProperties", Value::Array(std::move(extra)));
        if (!details.empty()) rule.Append("details", Value::Array(std::move(details)));
        fail(std::move(rule));
      }
    } else if (doc != nullptr && (k == "minProperties" || k == "maxProperties")) {
      int64_t n = 0;
      spec.AsInt64(&n);
      // Counts top-level fields, so the _id of a root document is included.
      const auto size = static_cast<int64_t>(doc->size());
      if (k == "minProperties" ? size < n : size > n) {
        Document rule = Rule(k, spec);
        rule.Append("reason", Value::String("specified number of properties was not satisfied"))
            .Append("numberOfProperties", Value::Int32(static_cast<int32_t>(size)));
        fail(std::move(rule));
      }
    } else if (k == "allOf" || k == "anyOf" || k == "oneOf") {
      size_t passed = 0;
      std::vector<Value> details;
      const std::vector<const Value*> schemas = spec.Items();
      // Runs through the subschemas without stopping early: oneOf needs the full count, and the
      // explanation lists each one that failed.
      for (size_t i = 0; i < schemas.size(); ++i) {
        std::vector<Value> one;
        // Hands on v and root as they came, since the subschemas judge this same value and not a
        // part of it.
        base::Result<bool> r = sub(*schemas[i], v, root, out ? &one : nullptr);
        if (!r) return r;
        // The bool adds 1 for a subschema that matched and 0 for one that did not.
        passed += *r;
        if (!*r && out != nullptr) {
          Document entry;
          entry.Append("index", Value::Int32(static_cast<int32_t>(i)))
              .Append("details", Value::Array(std::move(one)));
          details.push_back(Value::Doc(std::move(entry)));
        }
      }
      // With three subschemas of which two match, allOf fails (2 of 3), anyOf passes and oneOf
      // fails.
      const bool ok = k == "allOf"   ? passed == schemas.size()
                      : k == "anyOf" ? passed > 0
                                     : passed == 1;
      if (!ok) {
        Document rule = Rule(k, spec);
        // When oneOf matched too often, the subschemas that failed are not the cause, so a reason
        // is given in place of their details.
        if (k == "oneOf" && passed > 1) {
          rule.Append("reason", Value::String("more than one subschema matched"));
        } else {
          rule.Append("schemasNotSatisfied", Value::Array(std::move(details)));
        }
        fail(std::move(rule));
      }
    } else if (k == "not") {
      // No list is passed because a failing child is the wanted outcome here, and its entries
      // would explain a success. An error is returned as it is and not inverted.
      base::Result<bool> r = sub(spec, v, root, nullptr);
      if (!r) return r;
      if (*r) {
        Document rule = Rule(k, spec);
        rule.Append("reason", Value::String("child expression matched"));
        fail(std::move(rule));
      }
    }
    // title, description, exclusiveMinimum and exclusiveMaximum say nothing on their own, and a
    // keyword about another kind of value than this one's passes.
  }
  // Stays true for an empty schema, which any value satisfies.
  return all;
}

}  // namespace json_schema_rules

// Returns nullptr when the schema can be used for matching. Depth starts at 1, as it does in
// MatchesJsonSchema, so a schema accepted here does not run into the depth limit there.
base::Error ValidateJsonSchema(const Value& schema) {
  return json_schema_rules::CheckSchema(schema, 1);
}

// The document goes in as the root with no Value, so entries about the root itself carry no
// consideredValue. not_satisfied may be null when a plain yes or no is enough.
base::Result<bool> MatchesJsonSchema(const Document& schema, const Document& doc,
                                     std::vector<Value>* not_satisfied) {
  json_schema_rules::Checker checker;
  return checker.Check(schema, nullptr, &doc, not_satisfied, 1);
}

}  // namespace testcluster
