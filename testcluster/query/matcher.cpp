/*
 * Evaluates a query filter against a document by walking the filter tree recursively.
 * MatchDocument sends logical operators back into itself through MatchLogical, while a field
 * clause first has its path resolved to a list of candidate values, which the operators then test.
 * Most operators pass as soon as one candidate does, and the negative ones invert that answer. An
 * Eval travels through the whole walk with the first error, the nesting depth and the validating
 * flag. ValidateFilter runs the same walk over an empty document and keeps only the error; Matches
 * and MatchesOrError run it over a real one.
 */
#include "testcluster/query/matcher.h"

#include <random>

#include <fmt/format.h>

#include "testcluster/core/errors.h"
#include "testcluster/query/compare.h"
#include "testcluster/query/expression.h"
#include "testcluster/query/json_schema.h"
#include "testcluster/query/path.h"
#include "testcluster/query/query_internal.h"
#include "testcluster/query/regex.h"

namespace testcluster {
namespace {

// Every clause is evaluated even when the outcome is already known, so that a single pass over
// an empty document validates the whole filter; the first error wins.
// The validating pass checks shapes only: $expr is not evaluated and $sampleRate draws nothing.
struct Eval {
  base::Error err;
  // While this is set the returned booleans mean nothing; only err counts.
  bool validating = false;
  // Levels open at this moment, raised by Enter and lowered by Leave.
  int depth = 0;
  void Fail(base::Error e) {
    if (!err) err = std::move(e);
  }
};

// The server's bound on nested $and/$or/$nor/$not/$elemMatch.
constexpr int kMaxTreeDepth = 100;

// Enters one level of the filter tree; false (with the error) past the bound.
bool Enter(Eval& ev) {
  // The count goes up before the test, so level 100 passes and level 101 fails.
  if (++ev.depth > kMaxTreeDepth) {
    ev.Fail(
        CmdError(kBadValue, fmt::format("exceeded maximum query tree depth of {}", kMaxTreeDepth)));
    return false;
  }
  return true;
}

// Declared right after a successful Enter, so that every later return closes the level. Siblings
// thus start from the same depth: two $and entries inside one $or both sit at level 2.
struct Leave {
  Eval& ev;
  ~Leave() { --ev.depth; }
};

// A regex operand against the values at a path: strings and symbols match by pattern, a
// regex value by equality.
bool AnyRegex(const std::vector<const Value*>& cands, std::string_view pattern,
              std::string_view options, Eval& ev) {
  // Over the empty document of the validating pass the one candidate is a missing field, so the
  // loop below would never compile the pattern. It has to be checked here for a bad one to be
  // noticed.
  if (ev.validating) {
    if (base::Error err = ValidateRegex(pattern, options, RegexUse::kQuery)) ev.Fail(err);
  }
  for (const Value* c : cands) {
    if (c == nullptr) continue;
    if (c->type == Type::kRegex) {
      if (c->str == pattern && c->str2 == options) return true;
      continue;
    }
    if (c->type != Type::kString && c->type != Type::kSymbol) continue;
    base::Result<bool> m = RegexMatches(pattern, options, c->str, RegexUse::kQuery);
    if (!m) {
      // The false returned with an error is no verdict: a $not above may turn it into true, which
      // is why the entry points look at err as well.
      ev.Fail(m.error());
      return false;
    }
    if (*m) return true;
  }
  return false;
}

// Appends what parts[i] and the parts after it reach from container; i must be a valid index into
// parts. Every call adds at least one entry, null for a missing field. For a.b in {a: [{b: 1}, {b:
// [2, 3]}]} it starts at the array with i = 1 and yields 1, [2, 3], 2 and 3.
void Collect(const Value& container, const std::vector<std::string_view>& parts, size_t i,
             std::vector<const Value*>& out) {
  if (container.type == Type::kDocument) {
    const Value* v = container.doc.Get(parts[i]);
    if (v == nullptr) {
      // Each document without the field adds its own null, so {"a.b": null} matches {a: [{b: 1},
      // {}]} through the second element.
      out.push_back(nullptr);
      return;
    }
    if (i + 1 == parts.size()) {
      out.push_back(v);
      if (v->type == Type::kArray) {
        for (const Field& f : v->doc.fields()) out.push_back(&f.value);
      }
      return;
    }
    Collect(*v, parts, i + 1, out);
    return;
  }
  if (container.type == Type::kArray) {
    size_t before = out.size();
    size_t index = 0;
    // A numeric part may be both a position and a field name, so the loop over the elements still
    // runs after this. For a.0 in {a: [{"0": 5}]} the candidates are the element {"0": 5} and then
    // 5.
    if (ParseArrayIndex(parts[i], &index) && index < container.doc.size()) {
      const Value& elem = container.doc.fields()[index].value;
      if (i + 1 == parts.size()) {
        out.push_back(&elem);
        if (elem.type == Type::kArray) {
          for (const Field& f : elem.doc.fields()) out.push_back(&f.value);
        }
      } else {
        Collect(elem, parts, i + 1, out);
      }
    }
    for (const Field& f : container.doc.fields()) {
      // The index i stays the same, as passing through an array uses up no part of the path.
      // Arrays held directly in an array are not entered, so a.b finds nothing in {a: [[{b: 1}]]}.
      if (f.value.type == Type::kDocument) Collect(f.value, parts, i, out);
    }
    // An array that holds nothing the path can enter leaves the path missing.
    if (out.size() == before) out.push_back(nullptr);
    return;
  }
  // A scalar has no fields, so with parts still to follow the path is missing, as with a.b in {a:
  // 5}.
  out.push_back(nullptr);
}

bool EqualsCandidate(const Value* candidate, const Value& operand) {
  // A null operand also accepts a missing field and an undefined value; for other operands a
  // missing field equals nothing.
  if (operand.type == Type::kNull) {
    return candidate == nullptr || candidate->type == Type::kNull ||
           candidate->type == Type::kUndefined;
  }
  return candidate != nullptr && ValuesEqual(*candidate, operand);
}

bool AnyEquals(const std::vector<const Value*>& cands, const Value& operand) {
  for (const Value* c : cands) {
    if (EqualsCandidate(c, operand)) return true;
  }
  return false;
}

// $gt and friends compare only values of one canonical kind (MinKey and MaxKey operands compare
// with everything); `accept` says which signs of Compare(candidate, operand) pass.
bool AnyCompares(const std::vector<const Value*>& cands, const Value& operand, bool lt, bool eq,
                 bool gt) {
  for (const Value* c : cands) {
    if (c == nullptr) {
      // A missing field takes part only as null, and only where equality is allowed: {$gte: null}
      // and {$lte: null} accept it, {$gt: null} does not.
      if (eq && operand.type == Type::kNull) return true;
      continue;
    }
    bool bracket_free = operand.type == Type::kMinKey || operand.type == Type::kMaxKey;
    // Ranks are compared rather than types, so an int32 can be compared with a double, while a
    // string is skipped when the operand is a number.
    if (!bracket_free && CanonicalRank(c->type) != CanonicalRank(operand.type)) continue;
    int r = CompareValues(*c, operand);
    if ((r < 0 && lt) || (r == 0 && eq) || (r > 0 && gt)) return true;
  }
  return false;
}

// Tests one candidate, null for a missing field, against a type name, a type code or an array of
// them. The spec is checked before the candidate is looked at, so a bad one is reported even when
// the field is missing.
bool TypeMatches(const Value* c, const Value& spec, Eval& ev) {
  auto one = [&](const Value& s) -> bool {
    if (s.type == Type::kString) {
      if (s.str == "number") return c != nullptr && c->IsNumber();
      std::optional<Type> t = TypeFromAlias(s.str);
      if (!t) {
        ev.Fail(CmdError(kBadValue, fmt::format("Unknown type name alias: {}", s.str)));
        return false;
      }
      return c != nullptr && c->type == *t;
    }
    int64_t code = 0;
    if (s.IsNumber() && s.AsInt64(&code)) {
      // Handled ahead of the range test below, which would refuse -1.
      if (code == -1) return c != nullptr && c->type == Type::kMinKey;
      if (code < 0 || code > 255 || TypeName(static_cast<Type>(code)).empty()) {
        ev.Fail(CmdError(kBadValue, fmt::format("Invalid numerical type code: {}", code)));
        return false;
      }
      return c != nullptr && static_cast<int64_t>(c->type) == code;
    }
    ev.Fail(CmdError(kTypeMismatch, "type must be represented as a number or a string"));
    return false;
  };
  if (spec.type == Type::kArray) {
    bool any = false;
    // The call stands before "|| any" so that it is never skipped: in ["number", "bogus"] the bad
    // alias is reported even when the value is a number. An empty array matches no type.
    for (const Field& f : spec.doc.fields()) any = one(f.value) || any;
    return any;
  }
  return one(spec);
}

bool MatchField(const Document& doc, std::string_view path, const Value& operand, Eval& ev);

// One `{$op: value, ...}` expression against the values at a path; all must hold.
bool MatchOperators(const std::vector<const Value*>& cands, const Document& ops, Eval& ev) {
  bool all = true;
  for (const Field& f : ops.fields()) {
    const std::string& op = f.key;
    const Value& v = f.value;
    bool r = false;
    if (op == "$eq") {
      r = AnyEquals(cands, v);
    } else if (op == "$ne") {
      // Negates the whole search, so no candidate may be equal: [1, 2] fails {$ne: 1} although 2
      // differs.
      r = !AnyEquals(cands, v);
    } else if (op == "$gt") {
      r = AnyCompares(cands, v, false, false, true);
    } else if (op == "$gte") {
      r = AnyCompares(cands, v, false, true, true);
    } else if (op == "$lt") {
      r = AnyCompares(cands, v, true, false, false);
    } else if (op == "$lte") {
      r = AnyCompares(cands, v, true, true, false);
    } else if (op == "$in" || op == "$nin") {
      if (v.type != Type::kArray) {
        ev.Fail(CmdError(kBadValue, fmt::format("{} needs an array", op)));
      }
      bool any = false;
      for (const Field& item : v.doc.fields()) {
        if (item.value.type == Type::kRegex) {
          // Called before "|| any" so that a later bad pattern is still found after an item has
          // matched.
          any = AnyRegex(cands, item.value.str, item.value.str2, ev) || any;
          continue;
        }
        if (query_internal::IsOperatorDocument(item.value)) {
          ev.Fail(CmdError(kBadValue, "cannot nest $ under $in"));
        }
        any = AnyEquals(cands, item.value) || any;
      }
      r = op == "$in" ? any : !any;
    } else if (op == "$exists") {
      bool present = false;
      // Only a null pointer means missing; a field that stores null is present.
      for (const Value* c : cands) present = present || c != nullptr;
      r = Truthy(v) ? present : !present;
    } else if (op == "$type") {
      bool any = false;
      if (cands.empty()) TypeMatches(nullptr, v, ev);
      for (const Value* c : cands) any = TypeMatches(c, v, ev) || any;
      r = any;
    } else if (op == "$not") {
      if (!Enter(ev)) return false;
      Leave leave{ev};
      if (v.type == Type::kRegex) {
        r = !AnyRegex(cands, v.str, v.str2, ev);
      } else if (v.type != Type::kDocument || v.doc.empty() ||
                 !query_internal::IsOperatorDocument(v)) {
        ev.Fail(CmdError(kBadValue, "$not needs a regex or a document"));
      } else {
        // Negating the inner result is not the same as the opposite operator: a missing field
        // passes {$not: {$gt: 5}} but fails {$lte: 5}.
        r = !MatchOperators(cands, v.doc, ev);
      }
    } else if (op == "$regex") {
      // Looked up among the sibling operators, so $options may stand before or after $regex.
      const Value* options = ops.Get("$options");
      std::string_view flags;
      if (options != nullptr) {
        if (options->type != Type::kString) {
          ev.Fail(CmdError(kBadValue, "$options has to be a string"));
        } else {
          flags = options->str;
        }
      }
      if (v.type == Type::kRegex) {
        // Only non-empty flags on the regex value clash with $options; without a clash, $options
        // supplies the flags.
        if (options != nullptr && !v.str2.empty()) {
          ev.Fail(CmdError(51074, "options set in both $regex and $options"));
        }
        r = AnyRegex(cands, v.str, options != nullptr ? flags : std::string_view(v.str2), ev);
      } else if (v.type == Type::kString) {
        r = AnyRegex(cands, v.str, flags, ev);
      } else {
        ev.Fail(CmdError(kBadValue, "$regex has to be a string"));
      }
    } else if (op == "$options") {
      if (ops.Get("$regex") == nullptr) ev.Fail(CmdError(kBadValue, "$options needs a $regex"));
      // Its flags are applied by the $regex branch, so on its own it must not decide the outcome.
      r = true;
    } else if (op == "$elemMatch" || op == "$size" || op == "$all" || op == "$mod" ||
               op == "$bitsAllSet" || op == "$bitsAnySet" || op == "$bitsAllClear" ||
               op == "$bitsAnyClear" || op == "$geoWithin" || op == "$geoIntersects" ||
               op == "$near" || op == "$nearSphere" || op == "$jsonSchema") {
      // Names that are known but not built get NotImplemented, which sets them apart from a
      // misspelt operator's BadValue.
      ev.Fail(NotImplemented(fmt::format("query operator {}", op)));
    } else {
      ev.Fail(CmdError(kBadValue, fmt::format("unknown operator: {}", op)));
    }
    all = all && r;
  }
  return all;
}

bool MatchDocument(const Document& filter, const Document& doc, Eval& ev);

// Runs every entry and only then picks the verdict by operator. With one entry true and one false,
// all is false and any is true, so $and fails, $or passes and $nor fails.
bool MatchLogical(const std::string& op, const Value& v, const Document& doc, Eval& ev) {
  if (!Enter(ev)) return false;
  Leave leave{ev};
  if (v.type != Type::kArray) {
    ev.Fail(CmdError(kBadValue, fmt::format("{} must be an array", op)));
    return false;
  }
  if (v.doc.empty()) {
    ev.Fail(CmdError(kBadValue, "$and/$or/$nor must be a nonempty array"));
    return false;
  }
  bool all = true, any = false;
  for (const Field& f : v.doc.fields()) {
    if (f.value.type != Type::kDocument) {
      ev.Fail(CmdError(kBadValue, "$or/$and/$nor entries need to be full objects"));
      // Goes on to the remaining entries; the recorded error already settles the outcome.
      continue;
    }
    bool r = MatchDocument(f.value.doc, doc, ev);
    all = all && r;
    any = any || r;
  }
  if (op == "$and") return all;
  if (op == "$or") return any;
  return !any;
}

bool MatchField(const Document& doc, std::string_view path, const Value& operand, Eval& ev) {
  std::vector<const Value*> cands = ResolvePath(doc, path);
  // Has to come before the equality test, which would otherwise compare the stored value with the
  // operator document itself. A document without operators falls through and is compared as a
  // whole.
  if (query_internal::IsOperatorDocument(operand)) return MatchOperators(cands, operand.doc, ev);
  if (operand.type == Type::kRegex) return AnyRegex(cands, operand.str, operand.str2, ev);
  return AnyEquals(cands, operand);
}

bool MatchExpr(const Value& expr, const Document& doc, Eval& ev) {
  if (ev.validating) {
    if (base::Error err = ValidateExpression(expr)) ev.Fail(err);
    return false;
  }
  // The expression gets the whole document rather than path candidates. Its errors can depend on
  // the data, so they may appear here for a filter that passed validation.
  base::Result<std::optional<Value>> v = EvaluateExpression(expr, doc);
  if (!v) {
    ev.Fail(v.error());
    return false;
  }
  return ExpressionTruthy(*v);
}

bool MatchSampleRate(const Value& rate, Eval& ev) {
  if (!rate.IsNumber()) {
    ev.Fail(CmdError(kBadValue, "argument to $sampleRate must be a numeric type"));
    return false;
  }
  double r = rate.AsDouble();
  // Written as a negated range so that NaN is refused too, since every comparison with NaN is
  // false.
  if (!(r >= 0 && r <= 1)) {
    ev.Fail(CmdError(kBadValue, "numeric argument to $sampleRate must be in [0, 1]"));
    return false;
  }
  // Comes after both checks, so validation reports a bad rate without using up a draw.
  if (ev.validating) return false;
  return SampleDraw(r);
}

// The validating pass checks the schema; a match trusts it.
bool MatchJsonSchema(const Value& schema, const Document& doc, Eval& ev) {
  if (ev.validating) {
    if (base::Error err = ValidateJsonSchema(schema)) ev.Fail(std::move(err));
    return false;
  }
  if (schema.type != Type::kDocument) return false;
  base::Result<bool> r = MatchesJsonSchema(schema.doc, doc);
  if (!r) {
    ev.Fail(r.error());
    return false;
  }
  return *r;
}

bool MatchDocument(const Document& filter, const Document& doc, Eval& ev) {
  bool all = true;
  for (const Field& f : filter.fields()) {
    bool r = true;
    // The empty test guards the access to key[0]; an empty key is treated as a field path. An
    // empty filter never enters the loop and so matches every document.
    if (!f.key.empty() && f.key[0] == '$') {
      if (f.key == "$and" || f.key == "$or" || f.key == "$nor") {
        r = MatchLogical(f.key, f.value, doc, ev);
      } else if (f.key == "$comment") {
        r = true;
      } else if (f.key == "$expr") {
        r = MatchExpr(f.value, doc, ev);
      } else if (f.key == "$sampleRate") {
        r = MatchSampleRate(f.value, ev);
      } else if (f.key == "$jsonSchema") {
        r = MatchJsonSchema(f.value, doc, ev);
      } else if (f.key == "$where" || f.key == "$text" || f.key == "$alwaysTrue" ||
                 f.key == "$alwaysFalse") {
        ev.Fail(NotImplemented(fmt::format("query operator {}", f.key)));
        r = false;
      } else {
        ev.Fail(CmdError(kBadValue, fmt::format("unknown top level operator: {}", f.key)));
        r = false;
      }
    } else {
      r = MatchField(doc, f.key, f.value, ev);
    }
    // The clause has already run by now, so an earlier false hides no error in a later clause.
    all = all && r;
  }
  return all;
}

}  // namespace

// Handles the first part itself, because Collect starts from a Value and doc is a Document.
// SplitPath must give at least one part. The result is never empty: a missing first field gives a
// single null.
std::vector<const Value*> ResolvePath(const Document& doc, std::string_view path) {
  std::vector<std::string_view> parts = SplitPath(path);
  std::vector<const Value*> out;
  const Value* first = doc.Get(parts[0]);
  if (first == nullptr) {
    out.push_back(nullptr);
    return out;
  }
  if (parts.size() == 1) {
    out.push_back(first);
    if (first->type == Type::kArray) {
      for (const Field& f : first->doc.fields()) out.push_back(&f.value);
    }
    return out;
  }
  Collect(*first, parts, 1, out);
  return out;
}

// Follows a single route: a.1.b in {a: [{b: 1}, {b: 2}]} gives 2, while a.b gives null because b
// is not an array index. A step that finds nothing ends the loop with v null.
const Value* LookupPath(const Document& doc, std::string_view path) {
  std::vector<std::string_view> parts = SplitPath(path);
  const Value* v = doc.Get(parts[0]);
  for (size_t i = 1; i < parts.size() && v != nullptr; ++i) {
    if (v->type == Type::kDocument) {
      v = v->doc.Get(parts[i]);
    } else if (v->type == Type::kArray) {
      size_t index = 0;
      if (!ParseArrayIndex(parts[i], &index) || index >= v->doc.size()) return nullptr;
      v = &v->doc.fields()[index].value;
    } else {
      return nullptr;
    }
  }
  return v;
}

base::Error ValidateFilter(const Document& filter) {
  Eval ev;
  ev.validating = true;
  Document empty;
  // The verdict is dropped on purpose, as only the recorded error matters.
  MatchDocument(filter, empty, ev);
  return ev.err;
}

bool Matches(const Document& filter, const Document& doc) {
  Eval ev;
  bool r = MatchDocument(filter, doc, ev);
  // A clause that failed with an error may have been turned into true by $not, $nor or $nin, so r
  // counts only without an error.
  return r && !ev.err;
}

base::Result<bool> MatchesOrError(const Document& filter, const Document& doc) {
  Eval ev;
  bool r = MatchDocument(filter, doc, ev);
  // Tested before r is used, so an error is returned even when another clause had already ruled
  // the document out.
  if (ev.err) return base::Unexpected(ev.err);
  return r;
}

bool SampleDraw(double rate) {
  // Seeded once in each thread, so draws need no lock and differ from run to run.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // The draw lies in [0, 1) and the comparison is strict, so rate 0 never passes and rate 1 always
  // does.
  return std::uniform_real_distribution<double>(0, 1)(rng) < rate;
}

std::optional<double> SampleRateOnly(const Document& filter) {
  // The size test comes first, since an empty filter has no fields()[0]. A second clause, even a
  // $comment, gives nullopt.
  if (filter.size() != 1 || filter.fields()[0].key != "$sampleRate") return std::nullopt;
  const Value& rate = filter.fields()[0].value;
  if (!rate.IsNumber()) return std::nullopt;
  const double r = rate.AsDouble();
  // Applies the same range as MatchSampleRate, NaN included, but answers nullopt and leaves
  // reporting the error to validation.
  if (!(r >= 0 && r <= 1)) return std::nullopt;
  return r;
}

}  // namespace testcluster
