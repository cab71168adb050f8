/*
 * Evaluates aggregation expressions, which are plain BSON values, against a root document, and can
 * check their shape beforehand without one. Evaluator recurses through the expression: a string
 * starting with $ is a path or variable, a document whose first key starts with $ is an operator,
 * and other values are built or stand for themselves. List operators get evaluated operands
 * through Apply; operators with named arguments go through Named. Results travel as Ref, a
 * borrowed pointer or an owned value, where missing differs from null. Expression and root must
 * outlive the evaluation.
 */
#include "testcluster/query/expression.h"

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "testcluster/core/errors.h"
#include "testcluster/query/compare.h"
#include "testcluster/query/expression_internal.h"
#include "testcluster/query/expression_scalar.h"
#include "testcluster/query/key_string.h"
#include "testcluster/query/path.h"
#include "testcluster/query/regex.h"

namespace testcluster {
namespace {

// The code DepthError reports when an expression nests deeper than kMaxExpressionDepth.
constexpr int32_t kOverflow = 15;

using expression_internal::ByteOfCodePoint;
using expression_internal::CodePoints;
using expression_internal::Fail;
using expression_internal::kConversionFailure;
using expression_internal::Null;
using expression_internal::Nullish;
using expression_internal::Opt;
using expression_internal::Res;
using expression_internal::Some;
using expression_internal::TypeOf;

// For functions that return a bare base::Error, where null means success; Fail serves those that
// return a Result.
base::Error Err(int32_t code, std::string msg) { return CmdError(code, std::move(msg)); }

// A static value, so that callers can take a reference where a missing operand is to be treated as
// null.
const Value& NullValue() {
  static const Value null = Value::Null();
  return null;
}

// Stands in for a missing operand in Cmp, which needs a real value to pass on.
const Value& Undefined() {
  static const Value undef = [] {
    Value u;
    u.type = Type::kUndefined;
    return u;
  }();
  return undef;
}

// Missing values order with undefined, after MinKey and before null.
int Cmp(const Value* a, const Value* b) {
  // Two missing operands are equal, and a missing one equals undefined. Against null the ranks are
  // 0 and 5, so $eq of an absent field and null is false.
  return CompareValues(a ? *a : Undefined(), b ? *b : Undefined());
}

// What an evaluation yields: a value that already exists in the expression or the document is
// lent, not copied; a computed one is held. Neither: missing. Moving keeps a lent value's address
// and a held one moves with it, so get() stays valid for the Ref's life.
class Ref {
 public:
  // A default Ref has neither pointer nor value, which is how a missing result is returned.
  Ref() = default;
  // The pointed-to value must outlive the Ref, so lend from the expression, the root document or a
  // static, not from a local or from vars_.
  static Ref Lend(const Value* v) {
    Ref r;
    r.lent_ = v;
    return r;
  }
  // An empty optional is accepted and leaves the Ref missing.
  static Ref Hold(Opt v) {
    Ref r;
    r.held_ = std::move(v);
    return r;
  }
  // The address of a held value is that of its place inside this Ref. Fetch it after the Ref has
  // reached its final place, since a move gives the value a new address.
  const Value* get() const { return lent_ != nullptr ? lent_ : (held_ ? &*held_ : nullptr); }
  const Value* lent() const { return lent_; }
  // Gives the caller an owned value: a lent one is copied, a held one is moved out. Hence the call
  // needs an rvalue, and the Ref should not be read afterwards.
  Opt Take() && { return lent_ != nullptr ? Opt(*lent_) : std::move(held_); }

 private:
  const Value* lent_ = nullptr;
  Opt held_;
};
using RefRes = base::Result<Ref>;

// Bridges operators that compute an owned result to the Ref form, passing errors on and keeping an
// empty result missing.
RefRes Held(Res r) {
  if (!r) return base::Unexpected(r.error());
  return Ref::Hold(std::move(*r));
}

// Truth values are lent from two constants: conditions are what most operators give.
Ref Truth(bool b) {
  // Static storage also lets ApplyListOperator hand these addresses to its caller after its own
  // Evaluator is gone.
  static const Value kTrue = Value::Bool(true);
  static const Value kFalse = Value::Bool(false);
  return Ref::Lend(b ? &kTrue : &kFalse);
}

// True for a value that evaluates to itself: not a reference, an array or a document.
bool SelfEvaluating(const Value& v) {
  // Even constant arrays and documents are turned away here, because telling whether they are
  // constant would take a deeper walk.
  if (v.type == Type::kArray || v.type == Type::kDocument) return false;
  return v.type != Type::kString || !v.str.starts_with("$");
}

// Operators whose operand is a list of expressions (a lone expression counts as a list of one).
enum class ListOpId : uint8_t {
  kEq,
  kNe,
  kGt,
  kGte,
  kLt,
  kLte,
  kCmp,
  kAnd,
  kOr,
  kNot,
  kIn,
  kIfNull,
  kAbs,
  kMod,
  kType,
  kToBool,
  kToInt,
  kIndexOfCP,
  kObjectToArray,
  kArrayToObject,
  kSize,
  kArrayElemAt,
  kFirst,
  kSetUnion,
  kSetDifference,
  kSetIntersection,
  kAllElementsTrue,
  kToHashedIndexKey,
  kAdd,
  kSubtract,
  kMultiply,
  kDivide,
  kRound,
  kConcat,
  kSubstrCP,
  kToUpper,
  kToLower,
  kSplit,
  kStrLenCP,
  kToLong,
  kToDouble,
  kToString,
  kToDate,
  kCond,  // $cond's list form, which Named answers
};
// Both bounds are inclusive, and Operands enforces them before an operator reads its arguments by
// index.
struct ListOp {
  std::string_view name;
  int min;
  int max;  // -1: no limit
  ListOpId id;
};
// Lookups go by name, so row order carries no meaning. A new row needs a case in Apply, or
// handling in Operator before the arguments are evaluated; otherwise evaluation reports it as not
// implemented.
constexpr ListOp kListOps[] = {
    {"$eq", 2, 2, ListOpId::kEq},
    {"$ne", 2, 2, ListOpId::kNe},
    {"$gt", 2, 2, ListOpId::kGt},
    {"$gte", 2, 2, ListOpId::kGte},
    {"$lt", 2, 2, ListOpId::kLt},
    {"$lte", 2, 2, ListOpId::kLte},
    {"$cmp", 2, 2, ListOpId::kCmp},
    {"$and", 0, -1, ListOpId::kAnd},
    {"$or", 0, -1, ListOpId::kOr},
    {"$not", 1, 1, ListOpId::kNot},
    {"$in", 2, 2, ListOpId::kIn},
    {"$ifNull", 2, -1, ListOpId::kIfNull},
    {"$abs", 1, 1, ListOpId::kAbs},
    {"$mod", 2, 2, ListOpId::kMod},
    {"$type", 1, 1, ListOpId::kType},
    {"$toBool", 1, 1, ListOpId::kToBool},
    {"$toInt", 1, 1, ListOpId::kToInt},
    {"$indexOfCP", 2, 4, ListOpId::kIndexOfCP},
    {"$objectToArray", 1, 1, ListOpId::kObjectToArray},
    {"$arrayToObject", 1, 1, ListOpId::kArrayToObject},
    {"$size", 1, 1, ListOpId::kSize},
    {"$arrayElemAt", 2, 2, ListOpId::kArrayElemAt},
    {"$first", 1, 1, ListOpId::kFirst},
    {"$setUnion", 0, -1, ListOpId::kSetUnion},
    {"$setDifference", 2, 2, ListOpId::kSetDifference},
    {"$setIntersection", 0, -1, ListOpId::kSetIntersection},
    {"$allElementsTrue", 1, 1, ListOpId::kAllElementsTrue},
    {"$toHashedIndexKey", 1, 1, ListOpId::kToHashedIndexKey},
    {"$add", 0, -1, ListOpId::kAdd},
    {"$subtract", 2, 2, ListOpId::kSubtract},
    {"$multiply", 0, -1, ListOpId::kMultiply},
    {"$divide", 2, 2, ListOpId::kDivide},
    {"$round", 1, 2, ListOpId::kRound},
    {"$concat", 0, -1, ListOpId::kConcat},
    {"$substrCP", 3, 3, ListOpId::kSubstrCP},
    {"$toUpper", 1, 1, ListOpId::kToUpper},
    {"$toLower", 1, 1, ListOpId::kToLower},
    {"$split", 2, 2, ListOpId::kSplit},
    {"$strLenCP", 1, 1, ListOpId::kStrLenCP},
    {"$toLong", 1, 1, ListOpId::kToLong},
    {"$toDouble", 1, 1, ListOpId::kToDouble},
    {"$toString", 1, 1, ListOpId::kToString},
    {"$toDate", 1, 1, ListOpId::kToDate},
};

// A linear search that Validate uses; evaluation goes through the hash table of FindOperator.
const ListOp* FindListOp(std::string_view name) {
  for (const ListOp& op : kListOps) {
    if (op.name == name) return &op;
  }
  return nullptr;
}

// Operators whose operand is a document of named arguments: name, required, optional.
struct NamedOp {
  // The position of a name in these lists is a contract: NamedArgs returns required arguments
  // first, then optional ones, and Named reads them by index.
  std::string_view name;
  std::vector<std::string_view> required;
  std::vector<std::string_view> optional;
};
const NamedOp* FindNamedOp(std::string_view name) {
  // For $regexMatch, for example, input is argument 0, regex 1 and options 2. Reordering a row
  // means changing the indexes in Named, and for $reduce also the one in Validate.
  static const NamedOp kNamedOps[] = {
      {"$cond", {"if", "then", "else"}, {}},
      {"$reduce", {"input", "initialValue", "in"}, {}},
      {"$regexMatch", {"input", "regex"}, {"options"}},
      {"$_internalKeyStringValue", {"input"}, {"collation"}},
      {"$convert", {"input", "to"}, {"onError", "onNull"}},
      {"$dateToString", {"date"}, {"format", "timezone", "onNull"}},
  };
  for (const NamedOp& op : kNamedOps) {
    if (op.name == name) return &op;
  }
  return nullptr;
}

// What an operator name stands for: a list operator, a named one, or neither for $literal.
struct OperatorEntry {
  const ListOp* list = nullptr;
  const NamedOp* named = nullptr;
};

// The entry for name, or null for an unknown operator: one hash lookup instead of a walk
// comparing every name.
const OperatorEntry* FindOperator(std::string_view name) {
  // Built once on first use and deliberately kept for the life of the program, so the returned
  // entry pointers stay valid.
  static const auto* const kOperators = [] {
    auto* m = new std::unordered_map<std::string_view, OperatorEntry>();
    for (const ListOp& op : kListOps) (*m)[op.name].list = &op;
    // These names repeat those of the named-operator table. One left out here would pass Validate,
    // which searches the table itself, but be unknown to evaluation.
    for (std::string_view n : {"$cond", "$reduce", "$regexMatch", "$_internalKeyStringValue",
                               "$convert", "$dateToString"}) {
      (*m)[n].named = FindNamedOp(n);
    }
    (*m)["$literal"];
    return m;
  }();
  auto it = kOperators->find(name);
  return it == kOperators->end() ? nullptr : &it->second;
}

// An operator's operands: a few are kept in place, more go to the heap.
class ArgList {
 public:
  void push_back(const Value* v) {
    if (n_ < kInline) {
      inline_[n_] = v;
    } else {
      // The fifth operand moves the first four over, so that heap_ then holds the full sequence.
      // The accessors depend on the operands being contiguous in one place or the other.
      if (n_ == kInline) heap_.assign(inline_, inline_ + kInline);
      heap_.push_back(v);
    }
    ++n_;
  }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  // The place is worked out from n_ on each call instead of being stored, so a copied or moved
  // list does not point into the old object's inline array.
  const Value* const* begin() const { return n_ <= kInline ? inline_ : heap_.data(); }
  const Value* const* end() const { return begin() + n_; }
  const Value* operator[](size_t i) const { return begin()[i]; }
  // Needs a non-empty list, as n_ - 1 would wrap at zero. IfNull may call it because its minimum
  // is two operands.
  const Value* back() const { return begin()[n_ - 1]; }

 private:
  static constexpr size_t kInline = 4;
  const Value* inline_[kInline] = {};
  std::vector<const Value*> heap_;
  size_t n_ = 0;
};

// Splits an operand into argument expressions without evaluating them. The pointers refer into
// operand, which must outlive the list.
base::Result<ArgList> Operands(const ListOp& op, const Value& operand) {
  ArgList args;
  // An array is taken as the argument list itself, so {$size: [1, 2]} has two arguments and fails,
  // while {$size: [[1, 2]]} has one, the inner array.
  if (operand.type == Type::kArray) {
    for (const Field& f : operand.doc.fields()) args.push_back(&f.value);
  } else {
    args.push_back(&operand);
  }
  int n = static_cast<int>(args.size());
  // The three messages tell apart a fixed count, a minimum without limit, and a range. {$eq: [1]}
  // has min and max 2 and so gets the "exactly 2" text.
  if (n < op.min || (op.max >= 0 && n > op.max)) {
    if (op.min == op.max) {
      return Fail(16020, fmt::format("Expression {} takes exactly {} arguments. {} were passed in.",
                                     op.name, op.min, n));
    }
    if (op.max < 0) {
      return Fail(16020,
                  fmt::format("Expression {} takes at least {} arguments. {} were passed in.",
                              op.name, op.min, n));
    }
    return Fail(28667,
                fmt::format("Expression {} takes at least {} arguments, and at most {}, but {} "
                            "were passed in.",
                            op.name, op.min, op.max, n));
  }
  return args;
}

// The named arguments of op in operand, in the order of op's lists (null for an absent optional).
base::Result<std::vector<const Value*>> NamedArgs(const NamedOp& op, const Value& operand) {
  if (operand.type != Type::kDocument) {
    // An empty vector is no usable argument list: callers must take $cond's list form aside before
    // they index the result.
    if (op.name == "$cond") return std::vector<const Value*>{};  // the list form; checked apart
    return Fail(op.name == "$regexMatch" ? 51103 : (op.name == "$reduce" ? 40075 : kFailedToParse),
                fmt::format("{} expects an object of named arguments but found: {}", op.name,
                            TypeName(operand.type)));
  }
  // Unknown names are looked for before missing ones, so an operand with both problems reports the
  // unknown argument.
  for (const Field& f : operand.doc.fields()) {
    bool known = false;
    for (std::string_view k : op.required) known = known || k == f.key;
    for (std::string_view k : op.optional) known = known || k == f.key;
    if (!known) {
      int32_t code = op.name == "$cond"         ? 17083
                     : op.name == "$reduce"     ? 40076
                     : op.name == "$regexMatch" ? 31024
                                                : kFailedToParse;
      return Fail(code, fmt::format("{} found an unknown argument: {}", op.name, f.key));
    }
  }
  std::vector<const Value*> out;
  // The pointers refer into operand and are not null for required arguments, which lets Named
  // dereference them without a test.
  for (std::string_view k : op.required) {
    const Value* v = operand.doc.Get(k);
    if (v == nullptr) {
      int32_t code =
          op.name == "$cond"
              ? (k == "if" ? 17080 : (k == "then" ? 17081 : 17082))
              : (op.name == "$reduce" ? 40075
                                      : (op.name == "$regexMatch" ? 31022 : kFailedToParse));
      return Fail(code, fmt::format("Missing '{}' parameter to {}", k, op.name));
    }
    out.push_back(v);
  }
  // An absent optional still takes its slot, so the positions after it do not shift.
  for (std::string_view k : op.optional) out.push_back(operand.doc.Get(k));
  return out;
}

// Expects the path without its leading $. The empty test comes first because front and back need
// at least one character.
base::Error CheckFieldPath(std::string_view path) {
  if (path.empty()) return Err(16872, "'$' by itself is not a valid FieldPath");
  // A dot at either end or two in a row each enclose an empty name, as in ".a", "a." and "a..b".
  if (path.front() == '.' || path.back() == '.' || path.find("..") != std::string_view::npos) {
    return Err(15998, "FieldPath field names may not be empty strings.");
  }
  return nullptr;
}

// Applied to the fields of an object that is being built. As the first key has already been seen
// not to start with $, the first test catches a later one, as in {a: 1, $b: 2}.
base::Error CheckObjectKey(std::string_view key) {
  if (key.starts_with("$")) {
    return Err(16410, fmt::format("FieldPath field names may not start with '$'. Consider using "
                                  "$getField or $setField. (the field '{}')",
                                  key));
  }
  if (key.find('.') != std::string_view::npos) {
    return Err(16412,
               fmt::format("FieldPath field names may not contain '.'. (the field '{}')", key));
  }
  if (key.empty()) return Err(16411, "FieldPath field names may not be empty strings.");
  return nullptr;
}

// The values a path reaches below v, aggregation style: arrays map the rest of the path over
// their elements (documents and nested arrays; other elements drop out).
Opt WalkPath(const Value& v, const std::vector<std::string_view>& parts, size_t i) {
  // With the parts used up, the value reached is the result, even when it is an array.
  if (i == parts.size()) return v;
  if (v.type == Type::kDocument) {
    const Value* child = v.doc.Get(parts[i]);
    if (child == nullptr) return std::nullopt;
    return WalkPath(*child, parts, i + 1);
  }
  if (v.type == Type::kArray) {
    std::vector<Value> out;
    for (const Field& f : v.doc.fields()) {
      // A scalar cannot have the remaining path below it. For path "b", [{b: 1}, {c: 2}, 3] gives
      // [1]: the second element lacks b and the third is skipped.
      if (f.value.type != Type::kDocument && f.value.type != Type::kArray) continue;
      // The index i is not advanced, because passing into an array uses up no part of the path. A
      // part such as "0" is thus a field name to look up in the elements, not a position.
      Opt r = WalkPath(f.value, parts, i);
      if (r) out.push_back(std::move(*r));
    }
    // An array on the way yields an array even if nothing matched, so the result is then [] and
    // not missing.
    return Value::Array(std::move(out));
  }
  return std::nullopt;
}

class Evaluator {
 public:
  // The root is borrowed. It may be null where only Apply is used, since Apply reads neither root_
  // nor vars_.
  explicit Evaluator(const Document* root) : root_(root) {}

  // These two free functions use the private Apply and KeyStringOf on values that are already
  // evaluated.
  friend base::Result<const Value*> testcluster::ApplyListOperator(
      const ListOperator& op, std::span<const Value* const> args, std::optional<Value>* held);
  friend base::Result<std::optional<Value>> testcluster::KeyStringValue(const Value* input);

  // Validation walks the expression with no document: only shapes and names are checked.
  base::Error Validate(const Value& expr, int depth) {
    // Bounds the recursion, so a deeply nested expression ends in an error instead of exhausting
    // the stack. Evaluation counts depth in the same way.
    if (depth > kMaxExpressionDepth) return DepthError();
    if (expr.type == Type::kString && expr.str.starts_with("$")) return CheckReference(expr.str);
    if (expr.type == Type::kArray) {
      for (const Value* item : expr.Items()) {
        if (base::Error err = Validate(*item, depth + 1)) return err;
      }
      return nullptr;
    }
    // Scalars and the empty document need no further check; the test also makes reading the first
    // field below valid.
    if (expr.type != Type::kDocument || expr.doc.empty()) return nullptr;
    const Field& first = expr.doc.fields()[0];
    // The first key alone decides between an object to build and an operator. {a: 1, $b: 2} is an
    // object with a bad key, {$b: 2, a: 1} an operator with too many fields.
    if (!first.key.starts_with("$")) {
      for (const Field& f : expr.doc.fields()) {
        if (base::Error err = CheckObjectKey(f.key)) return err;
        if (base::Error err = Validate(f.value, depth + 1)) return err;
      }
      return nullptr;
    }
    if (base::Error err = CheckOperatorObject(expr)) return err;
    const std::string& name = first.key;
    const Value& operand = first.value;
    // The operand is data, so strings starting with $ or unknown operators inside it are accepted.
    if (name == "$literal") return nullptr;
    if (const ListOp* op = FindListOp(name)) {
      base::Result<ArgList> args = Operands(*op, operand);
      if (!args) return args.error();
      for (const Value* a : *args) {
        if (base::Error err = Validate(*a, depth + 1)) return err;
      }
      return nullptr;
    }
    if (const NamedOp* op = FindNamedOp(name)) {
      // The list form has its own count check of exactly three and must be handled before
      // NamedArgs, which has no arguments to give for it.
      if (name == "$cond" && operand.type != Type::kDocument) {
        static const ListOp kCondList{"$cond", 3, 3, ListOpId::kCond};
        base::Result<ArgList> args = Operands(kCondList, operand);
        if (!args) return args.error();
        for (const Value* a : *args) {
          if (base::Error err = Validate(*a, depth + 1)) return err;
        }
        return nullptr;
      }
      base::Result<std::vector<const Value*>> args = NamedArgs(*op, operand);
      if (!args) return args.error();
      for (size_t i = 0; i < args->size(); ++i) {
        const Value* a = (*args)[i];
        if (a == nullptr) continue;
        // Index 2 is "in", the one argument that may refer to $$this and $$value. The placeholders
        // put those names into scope for CheckReference; their values are not read during
        // validation.
        bool scoped = name == "$reduce" && i == 2;
        if (scoped) {
          vars_.emplace_back("this", Value::Null());
          vars_.emplace_back("value", Value::Null());
        }
        base::Error err = Validate(*a, depth + 1);
        // The scope is closed before the error is looked at, so vars_ is restored on both ways
        // out.
        if (scoped) vars_.resize(vars_.size() - 2);
        if (err) return err;
      }
      return nullptr;
    }
    return NotImplemented(fmt::format("the expression '{}'", name));
  }

  // For callers that keep the result or let it outlive its source; it costs a copy where EvalRef
  // would lend.
  Res Eval(const Value& expr, int depth) {
    RefRes r = EvalRef(expr, depth);
    if (!r) return base::Unexpected(r.error());
    return std::move(*r).Take();
  }

  // Avoids copying constants, literals and plain field values by lending them. A result may
  // therefore point into expr or the root document.
  RefRes EvalRef(const Value& expr, int depth) {
    if (depth > kMaxExpressionDepth) return base::Unexpected(DepthError());
    if (expr.type == Type::kString && expr.str.starts_with("$")) return Reference(expr.str);
    if (expr.type == Type::kArray) {
      // An array of constants is its own value (its items are one level deeper).
      bool constant = depth < kMaxExpressionDepth || expr.doc.empty();
      // At the maximum depth a non-empty array is not lent, because its items would lie one level
      // too deep; the loop further down then reports that. Otherwise one reference, nested array
      // or document is enough to require building a new array.
      for (size_t i = 0; constant && i < expr.doc.size(); ++i) {
        constant = SelfEvaluating(expr.doc.fields()[i].value);
      }
      if (constant) return Ref::Lend(&expr);
      std::vector<Value> out;
      for (const Value* item : expr.Items()) {
        Res v = Eval(*item, depth + 1);
        if (!v) return base::Unexpected(v.error());
        // A missing item becomes null to keep the positions of the others: ["$absent", 1] gives
        // [null, 1].
        out.push_back(*v ? std::move(**v) : Value::Null());
      }
      return Ref::Hold(Value::Array(std::move(out)));
    }
    // Reached by numbers, plain strings and other scalars, which are their own value.
    if (expr.type != Type::kDocument) return Ref::Lend(&expr);
    if (expr.doc.empty() || !expr.doc.fields()[0].key.starts_with("$")) {
      Document out;
      for (const Field& f : expr.doc.fields()) {
        if (base::Error err = CheckObjectKey(f.key)) return base::Unexpected(err);
        Res v = Eval(f.value, depth + 1);
        if (!v) return base::Unexpected(v.error());
        // Unlike in an array, a missing value drops its field here, so {a: "$absent"} evaluates to
        // {}.
        if (*v) out.Append(f.key, std::move(**v));
      }
      return Ref::Hold(Value::Doc(std::move(out)));
    }
    // Repeated at evaluation because EvaluateExpression does not call Validate first.
    if (base::Error err = CheckOperatorObject(expr)) return base::Unexpected(err);
    return Operator(expr.doc.fields()[0].key, expr.doc.fields()[0].value, depth);
  }

 private:
  static base::Error DepthError() {
    return Err(kOverflow,
               fmt::format("expressions may nest at most {} levels deep", kMaxExpressionDepth));
  }

  static base::Error CheckOperatorObject(const Value& expr) {
    if (expr.doc.size() != 1) {
      return Err(15983, fmt::format("an expression specification must contain exactly one field, "
                                    "the name of the expression. Found {} fields in {}",
                                    expr.doc.size(), ToDebugString(expr)));
    }
    return nullptr;
  }

  // A linear search is enough for existence. Which of several variables with one name applies is
  // settled in Reference.
  bool VarDefined(std::string_view name) const {
    if (name == "ROOT" || name == "CURRENT" || name == "REMOVE") return true;
    for (const auto& [k, v] : vars_) {
      if (k == name) return true;
    }
    return false;
  }

  // Splits "$$this.a" into the variable "this" and the path "a", and checks both. A single $
  // leaves just a path. An undefined variable is an error, whereas a field absent from the
  // document is no matter for this check.
  base::Error CheckReference(std::string_view ref) const {
    if (!ref.starts_with("$$")) return CheckFieldPath(ref.substr(1));
    std::string_view rest = ref.substr(2);
    std::string_view name = rest.substr(0, rest.find('.'));
    if (name.empty()) return Err(16869, "empty variable names are not allowed");
    if (!VarDefined(name)) return Err(17276, fmt::format("Use of undefined variable: {}", name));
    if (name.size() < rest.size()) return CheckFieldPath(rest.substr(name.size() + 1));
    return nullptr;
  }

  // The value at path (checked) below v: lent while the walk meets only documents; an array on
  // the way maps the rest of the path over its elements into a new value.
  static Ref Walk(const Value* v, std::string_view path) {
    while (!path.empty()) {
      // The remaining path is split only once an array makes it necessary, so a walk through
      // documents allocates nothing here.
      if (v->type == Type::kArray) return Ref::Hold(WalkPath(*v, SplitPath(path), 0));
      // A scalar with path left over gives missing: "$a.b" on {a: 5}.
      if (v->type != Type::kDocument) return Ref();
      size_t dot = path.find('.');
      v = v->doc.Get(path.substr(0, dot));
      if (v == nullptr) return Ref();
      // Drops the name just followed and its dot. After the last name the path is empty, which
      // ends the loop.
      path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    }
    return Ref::Lend(v);
  }

  // A path from the root document.
  Ref WalkRoot(std::string_view path) const {
    // The root is a Document and not a Value, so the first name is looked up here and Walk carries
    // on from the value found. For "a.b" it receives a's value and "b".
    size_t dot = path.find('.');
    const Value* first = root_->Get(path.substr(0, dot));
    if (first == nullptr) return Ref();
    return Walk(first, dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1));
  }

  RefRes Reference(std::string_view ref) {
    if (base::Error err = CheckReference(ref)) return base::Unexpected(err);
    std::string_view path;
    if (ref.starts_with("$$")) {
      std::string_view rest = ref.substr(2);
      size_t dot = rest.find('.');
      std::string_view name = rest.substr(0, dot);
      if (dot != std::string_view::npos) path = rest.substr(dot + 1);
      // A missing result makes an enclosing object leave out the field. A path after the name has
      // no effect, as there is nothing to follow it into.
      if (name == "REMOVE") return Ref();
      if (name == "ROOT" || name == "CURRENT") {
        // There is no Value wrapping the root that could be lent, so the whole document is copied.
        // With a path this is avoided, since the walk can lend the value found inside.
        if (path.empty()) return Ref::Hold(Value::Doc(*root_));
        return WalkRoot(path);
      }
      // Variables are copied out: $reduce's scopes grow vars_, which would move a lent value.
      for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
        if (it->first == name) {
          if (path.empty()) return Ref::Hold(it->second);
          return Ref::Hold(WalkPath(it->second, SplitPath(path), 0));
        }
      }
      return Fail(17276, fmt::format("Use of undefined variable: {}", name));
    }
    // Drops the $; the check above has already ruled out an empty path or empty names in it.
    return WalkRoot(ref.substr(1));
  }

  // Evaluates every argument.
  // Evaluates every argument into refs (in place for a few), and their values into out.
  base::Error EvalAll(const ArgList& args, int depth, Ref* few, size_t few_size,
                      std::vector<Ref>& many, ArgList& out) {
    Ref* refs = few;
    if (args.size() > few_size) {
      // Sized in full before the loop, because growing it later would move the Refs and leave the
      // addresses in out dangling.
      many.resize(args.size());
      refs = many.data();
    }
    for (size_t i = 0; i < args.size(); ++i) {
      RefRes v = EvalRef(*args[i], depth + 1);
      if (!v) return v.error();
      // The Ref goes to its final slot first and its address is taken after that; a pointer got
      // from v would refer to a temporary. The out list is valid for as long as few and many are.
      refs[i] = std::move(*v);
      out.push_back(refs[i].get());
    }
    return nullptr;
  }

  // Returns the first argument that is neither null nor missing. Later arguments are not
  // evaluated, so an error in them does not surface.
  RefRes IfNull(const Value& operand, int depth) {
    static const ListOp kIfNull{"$ifNull", 2, -1, ListOpId::kIfNull};
    base::Result<ArgList> args = Operands(kIfNull, operand);
    if (!args) return base::Unexpected(args.error());
    // Stops before the last argument, which is the fallback and is returned as it is, even when
    // null or missing.
    for (size_t i = 0; i + 1 < args->size(); ++i) {
      RefRes v = EvalRef(*(*args)[i], depth + 1);
      if (!v) return v;
      if (!Nullish(v->get())) return v;
    }
    return EvalRef(*args->back(), depth + 1);
  }

  // Looks the operator up and decides how its operands are evaluated: not at all for $literal, one
  // after another for those that can stop early, by Named for named arguments, and all beforehand
  // for the rest.
  RefRes Operator(const std::string& name, const Value& operand, int depth) {
    const OperatorEntry* entry = FindOperator(name);
    if (entry == nullptr) {
      return base::Unexpected(NotImplemented(fmt::format("the expression '{}'", name)));
    }
    if (entry->named == nullptr && entry->list == nullptr) return Ref::Lend(&operand);  // $literal
    // This also takes $cond's list form, as $cond is registered only as a named operator.
    if (entry->named != nullptr) return Held(Named(*entry->named, operand, depth));
    const ListOp& op = *entry->list;
    base::Result<ArgList> args = Operands(op, operand);
    if (!args) return base::Unexpected(args.error());
    // The logical operators stop at the first deciding argument.
    if (op.id == ListOpId::kAnd || op.id == ListOpId::kOr) {
      // The value that ends the search: true for $or, false for $and. A missing argument counts as
      // false.
      bool want = op.id == ListOpId::kOr;
      for (const Value* a : *args) {
        RefRes v = EvalRef(*a, depth + 1);
        if (!v) return base::Unexpected(v.error());
        const Value* got = v->get();
        if ((got != nullptr && Truthy(*got)) == want) return Truth(want);
      }
      // No argument decided. With an empty list this makes $and true and $or false.
      return Truth(!want);
    }
    if (op.id == ListOpId::kIfNull) return IfNull(operand, depth);
    // Owns the argument values while Apply runs. Up to four stay on the stack, and more go to
    // many.
    Ref few[4];
    std::vector<Ref> many;
    ArgList v;
    if (base::Error err = EvalAll(*args, depth, few, std::size(few), many, v)) {
      return base::Unexpected(err);
    }
    // v points into few and many, which end with this function, so Apply must return a held value
    // or a static constant and not lend an argument.
    return Apply(op, v);
  }

  // A list operator (other than those answered before their arguments are all evaluated) over
  // its arguments' values.
  RefRes Apply(const ListOp& op, const ArgList& v) {
    // The argument count has been checked by then, so the cases index v directly up to their
    // minimum. A null entry is a missing argument, and each case must handle it.
    const std::string_view name = op.name;
    switch (op.id) {
      case ListOpId::kEq:
        return Truth(Cmp(v[0], v[1]) == 0);
      case ListOpId::kNe:
        return Truth(Cmp(v[0], v[1]) != 0);
      case ListOpId::kGt:
        return Truth(Cmp(v[0], v[1]) > 0);
      case ListOpId::kGte:
        return Truth(Cmp(v[0], v[1]) >= 0);
      case ListOpId::kLt:
        return Truth(Cmp(v[0], v[1]) < 0);
      case ListOpId::kLte:
        return Truth(Cmp(v[0], v[1]) <= 0);
      case ListOpId::kCmp:
        // CompareValues gives exactly -1, 0 or 1, so its result can be returned as the operator's
        // value.
        return Held(Some(Value::Int32(Cmp(v[0], v[1]))));
      case ListOpId::kNot:
        // A missing argument is false, so its negation is true.
        return Truth(v[0] == nullptr || !Truthy(*v[0]));
      case ListOpId::kIn:
        return In(v[0], v[1]);
      case ListOpId::kAbs:
        return Held(Abs(v[0]));
      case ListOpId::kMod:
        return Held(Mod(v[0], v[1]));
      case ListOpId::kType:
        return Held(Some(Value::String(TypeOf(v[0]))));
      case ListOpId::kToBool:
        return Held(ToBool(v[0]));
      case ListOpId::kToInt:
        return Held(expression_scalar::ToInt(v[0]));
      case ListOpId::kAdd:
        return Held(expression_scalar::Add({v.begin(), v.end()}));
      case ListOpId::kSubtract:
        return Held(expression_scalar::Subtract(v[0], v[1]));
      case ListOpId::kMultiply:
        return Held(expression_scalar::Multiply({v.begin(), v.end()}));
      case ListOpId::kDivide:
        return Held(expression_scalar::Divide(v[0], v[1]));
      case ListOpId::kRound:
        // The second argument is optional in the table, so its presence is tested before it is
        // read.
        return Held(expression_scalar::Round(v[0], v.size() > 1 ? v[1] : nullptr));
      case ListOpId::kConcat:
        return Held(expression_scalar::Concat({v.begin(), v.end()}));
      case ListOpId::kSubstrCP:
        return Held(expression_scalar::SubstrCP(v[0], v[1], v[2]));
      case ListOpId::kToUpper:
        return Held(expression_scalar::ToUpper(v[0]));
      case ListOpId::kToLower:
        return Held(expression_scalar::ToLower(v[0]));
      case ListOpId::kSplit:
        return Held(expression_scalar::Split(v[0], v[1]));
      case ListOpId::kStrLenCP:
        return Held(expression_scalar::StrLenCP(v[0]));
      case ListOpId::kToLong:
        return Held(expression_scalar::ToLong(v[0]));
      case ListOpId::kToDouble:
        return Held(expression_scalar::ToDouble(v[0]));
      case ListOpId::kToString:
        return Held(expression_scalar::ToString(v[0]));
      case ListOpId::kToDate:
        return Held(expression_scalar::ToDate(v[0]));
      case ListOpId::kIndexOfCP:
        return Held(IndexOfCP(v));
      case ListOpId::kObjectToArray:
        return Held(ObjectToArray(v[0]));
      case ListOpId::kArrayToObject:
        return Held(ArrayToObject(v[0]));
      case ListOpId::kSize:
        // Null and missing are errors here, unlike in $first below, which answers null for them.
        if (!v[0] || v[0]->type != Type::kArray) {
          return Fail(17124, fmt::format("The argument to $size must be an array. Type of "
                                         "argument: {}",
                                         TypeOf(v[0])));
        }
        return Held(Some(Value::Int32(static_cast<int32_t>(v[0]->doc.size()))));
      case ListOpId::kArrayElemAt:
        return Held(ArrayElemAt(v[0], v[1]));
      case ListOpId::kFirst:
        if (Nullish(v[0])) return Held(Null());
        if (v[0]->type != Type::kArray) {
          return Fail(28689,
                      fmt::format("$first's argument must be an array, but is {}", TypeOf(v[0])));
        }
        // An empty array has no first element, so the result is missing, which an enclosing object
        // leaves out.
        if (v[0]->doc.empty()) return Ref();
        return Held(Some(v[0]->doc.fields()[0].value));
      case ListOpId::kSetUnion:
      case ListOpId::kSetIntersection:
      case ListOpId::kSetDifference:
        return Held(SetOp(name, v));
      case ListOpId::kAllElementsTrue:
        if (!v[0] || v[0]->type != Type::kArray) {
          return Fail(17040, fmt::format("$allElementsTrue's argument must be an array, but is {}",
                                         TypeOf(v[0])));
        }
        // The first false element decides; an empty array has none and gives true.
        for (const Field& f : v[0]->doc.fields()) {
          if (!Truthy(f.value)) return Truth(false);
        }
        return Truth(true);
      case ListOpId::kToHashedIndexKey: {
        // A missing argument is hashed as null, so the two give the same key.
        base::Result<std::string> ks = KeyString(v[0] ? *v[0] : NullValue(), nullptr);
        if (!ks) return base::Unexpected(ks.error());
        return Held(Some(Value::Int64(HashKeyString(*ks))));
      }
      // Listed without a default so that a compiler can warn about an unhandled new id. Reaching
      // them ends in the not-implemented error below.
      case ListOpId::kAnd:
      case ListOpId::kOr:
      case ListOpId::kIfNull:
      case ListOpId::kCond:
        break;  // answered above, or not a list operator
    }
    return base::Unexpected(NotImplemented(fmt::format("the expression '{}'", name)));
  }

  Res Named(const NamedOp& op, const Value& operand, int depth) {
    // Must come before NamedArgs, which returns an empty vector for this form; indexing that would
    // read out of bounds.
    if (op.name == "$cond" && operand.type != Type::kDocument) {
      static const ListOp kCondList{"$cond", 3, 3, ListOpId::kCond};
      base::Result<ArgList> args = Operands(kCondList, operand);
      if (!args) return base::Unexpected(args.error());
      return Cond(*(*args)[0], *(*args)[1], *(*args)[2], depth);
    }
    base::Result<std::vector<const Value*>> args = NamedArgs(op, operand);
    if (!args) return base::Unexpected(args.error());
    const std::vector<const Value*>& a = *args;
    if (op.name == "$cond") return Cond(*a[0], *a[1], *a[2], depth);
    if (op.name == "$reduce") return Reduce(*a[0], *a[1], *a[2], depth);
    if (op.name == "$regexMatch") return RegexMatch(*a[0], *a[1], a[2], depth);
    if (op.name == "$convert" || op.name == "$dateToString") {
      // Every argument given is evaluated (onError and onNull too, before they are needed).
      std::vector<Opt> vals(a.size());
      for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] == nullptr) continue;
        Res r = Eval(*a[i], depth + 1);
        if (!r) return r;
        vals[i] = std::move(*r);
      }
      auto at = [&](size_t i) { return vals[i] ? &*vals[i] : nullptr; };
      if (op.name == "$convert") {
        // The flags a[2] != nullptr and a[3] != nullptr keep those two cases apart: an onError
        // that evaluates to missing has still been given.
        return expression_scalar::ConvertWith(at(0), at(1), a[2] != nullptr, at(2), a[3] != nullptr,
                                              at(3));
      }
      return expression_scalar::DateToString(at(0), at(1), at(2), a[3] != nullptr, at(3));
    }
    // $_internalKeyStringValue
    RefRes input = EvalRef(*a[0], depth + 1);
    if (!input) return base::Unexpected(input.error());
    // The collation is an expression too (a literal document evaluates to itself); one that
    // evaluates to nothing or null means none.
    std::optional<Value> collation;
    if (a[1] != nullptr) {
      Res c = Eval(*a[1], depth + 1);
      if (!c) return c;
      // The value is copied into a local, so the pointer passed on below does not depend on c,
      // which ends with this block.
      if (*c && (*c)->type != Type::kNull) collation = **c;
    }
    // The input may still be lent from the document; the key string is built before either operand
    // goes out of scope.
    return KeyStringOf(input->get(), collation ? &*collation : nullptr);
  }

  // $_internalKeyStringValue of an input's value (null for a missing one).
  static Res KeyStringOf(const Value* input, const Value* collation) {
    // Static, because it needs no root or variables; KeyStringValue calls it directly. A missing
    // input is encoded as null.
    base::Result<std::string> ks = KeyString(input ? *input : NullValue(), collation);
    if (!ks) return base::Unexpected(ks.error());
    return Some(Value::Binary(
        0, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ks->data()), ks->size())));
  }

  // Evaluates the condition and then just the chosen branch, so an error in the other one, such as
  // a division by zero, does not occur.
  Res Cond(const Value& if_expr, const Value& then_expr, const Value& else_expr, int depth) {
    Res c = Eval(if_expr, depth + 1);
    if (!c) return c;
    return Eval(ExpressionTruthy(*c) ? then_expr : else_expr, depth + 1);
  }

  Res Reduce(const Value& input_expr, const Value& init_expr, const Value& in_expr, int depth) {
    Res input = Eval(input_expr, depth + 1);
    if (!input) return input;
    // A null or missing input gives null before the initial value is evaluated, so an error in
    // that one stays unseen.
    if (Nullish(*input)) return Null();
    if ((*input)->type != Type::kArray) {
      return Fail(40080, fmt::format("$reduce requires that 'input' be an array, found: {}",
                                     ToDebugString(**input)));
    }
    Res acc = Eval(init_expr, depth + 1);
    if (!acc) return acc;
    // The accumulator runs through the elements in order: with input [1, 2, 3], initial value 0
    // and $add of $$value and $$this it becomes 1, 3 and 6. An empty array returns the initial
    // value.
    for (const Field& f : (*input)->doc.fields()) {
      // A missing accumulator is bound as null, so that $$value is defined in each round. Both
      // values are copied, because acc is overwritten while they are in scope.
      vars_.emplace_back("value", *acc ? **acc : Value::Null());
      vars_.emplace_back("this", f.value);
      acc = Eval(in_expr, depth + 1);
      // Nested scopes have been removed by now, so the last two entries are this round's. They go
      // before the error test to leave vars_ balanced.
      vars_.resize(vars_.size() - 2);
      if (!acc) return acc;
    }
    return acc;
  }

  Res RegexMatch(const Value& input_expr, const Value& regex_expr, const Value* options_expr,
                 int depth) {
    // The operands are all evaluated and the regex and options types checked before a null input
    // gives false, so bad options fail even when there is no input.
    Res input = Eval(input_expr, depth + 1);
    if (!input) return input;
    Res regex = Eval(regex_expr, depth + 1);
    if (!regex) return regex;
    Opt options;
    if (options_expr != nullptr) {
      Res o = Eval(*options_expr, depth + 1);
      if (!o) return o;
      options = std::move(*o);
    }
    std::string pattern, flags;
    // A regex value brings its own flags, while a string leaves them empty to be filled from
    // options. A null regex is let through and answered below.
    if (*regex && (*regex)->type == Type::kRegex) {
      pattern = (*regex)->str;
      flags = (*regex)->str2;
    } else if (*regex && (*regex)->type == Type::kString) {
      pattern = (*regex)->str;
    } else if (!Nullish(*regex)) {
      return Fail(51105, "$regexMatch needs 'regex' to be of type string or regex");
    }
    if (!Nullish(options)) {
      if (options->type != Type::kString) {
        return Fail(51106, "$regexMatch needs 'options' to be of type string");
      }
      // Flags may come from one source only. A regex without flags can still take them from
      // options.
      if (!flags.empty()) {
        return Fail(51107,
                    "$regexMatch found regex options specified in both 'regex' and "
                    "'options' fields");
      }
      flags = options->str;
    }
    // Null and missing give false, not null, so the operator's result is a boolean whenever it
    // succeeds.
    if (Nullish(*input)) return Some(Value::Bool(false));
    if ((*input)->type != Type::kString) {
      return Fail(51104, "$regexMatch needs 'input' to be of type string");
    }
    // Tested after the input's type, so a numeric input fails even when the regex is null.
    if (Nullish(*regex)) return Some(Value::Bool(false));
    base::Result<bool> m = RegexMatches(pattern, flags, (*input)->str, RegexUse::kExpression);
    if (!m) return base::Unexpected(m.error());
    return Some(Value::Bool(*m));
  }

  static RefRes In(const Value* x, const Value* arr) {
    if (!arr || arr->type != Type::kArray) {
      return Fail(
          40081, fmt::format("$in requires an array as a second argument, found: {}", TypeOf(arr)));
    }
    for (const Field& f : arr->doc.fields()) {
      // Uses the comparison of $eq, so 1 is found in [1.0]. A missing x matches an undefined
      // element but not null.
      if (Cmp(x, &f.value) == 0) return Truth(true);
    }
    return Truth(false);
  }

  static Res Abs(const Value* v) {
    if (Nullish(v)) return Null();
    switch (v->type) {
      case Type::kInt32:
        // Stored as int64, the value can be negated, but 2147483648 no longer fits int32, so the
        // result is widened.
        if (v->num == std::numeric_limits<int32_t>::min()) return Some(Value::Int64(-v->num));
        return Some(Value::Int32(static_cast<int32_t>(v->num < 0 ? -v->num : v->num)));
      case Type::kInt64:
        // Its negation does not fit int64 and would overflow, and there is no wider integer type
        // to turn to.
        if (v->num == std::numeric_limits<int64_t>::min()) {
          return Fail(28680, "can't take $abs of long long min");
        }
        return Some(Value::Int64(v->num < 0 ? -v->num : v->num));
      case Type::kDouble:
        return Some(Value::Double(std::fabs(v->dbl)));
      case Type::kDecimal128: {
        Value out = *v;
        // The sign is the top bit of the last byte in this little-endian form. Clearing it changes
        // nothing else, so digits and exponent are kept.
        out.str[15] = static_cast<char>(static_cast<uint8_t>(out.str[15]) & 0x7f);
        return Some(std::move(out));
      }
      default:
        return Fail(28765, fmt::format("$abs only supports numeric types, not {}", TypeOf(v)));
    }
  }

  static Res Mod(const Value* a, const Value* b) {
    // Null wins over a wrong type: null with a string gives null, not an error.
    if (Nullish(a) || Nullish(b)) return Null();
    if (!a->IsNumber() || !b->IsNumber()) {
      return Fail(16611, fmt::format("$mod only supports numeric types, not {} and {}", TypeOf(a),
                                     TypeOf(b)));
    }
    if (a->type == Type::kDecimal128 || b->type == Type::kDecimal128) {
      return base::Unexpected(NotImplemented("$mod of decimal values"));
    }
    if (a->type == Type::kDouble || b->type == Type::kDouble) {
      double d = b->AsDouble();
      // Covers -0.0 as well, which compares equal to 0. The error replaces the NaN that fmod would
      // give.
      if (d == 0) return Fail(16610, "can't $mod by zero");
      return Some(Value::Double(std::fmod(a->AsDouble(), d)));
    }
    if (b->num == 0) return Fail(16610, "can't $mod by zero");
    // The smallest int64 % -1 overflows in C++, and a remainder by -1 is 0 in each case. Otherwise
    // the sign follows the dividend: -7 and 3 give -1.
    int64_t r = b->num == -1 ? 0 : a->num % b->num;
    // The result stays int32 only if both operands are; one int64 makes it int64.
    if (a->type == Type::kInt32 && b->type == Type::kInt32) {
      return Some(Value::Int32(static_cast<int32_t>(r)));
    }
    return Some(Value::Int64(r));
  }

  static Res ToBool(const Value* v) {
    if (Nullish(v)) return Null();
    if (v->type == Type::kBoolean) return Some(*v);
    if (v->IsNumber()) {
      double d = v->AsDouble();
      // NaN counts as true; zero of either sign is the false case.
      return Some(Value::Bool(d != 0 || std::isnan(d)));
    }
    // Anything that is neither a number nor a boolean is true, including the empty string and the
    // string "false".
    return Some(Value::Bool(true));
  }

  // Reads a bound that must be a non-negative integer. The start flag affects nothing but the
  // wording of the errors.
  static base::Result<size_t> CodePointIndex(const Value* v, bool start) {
    int64_t n = 0;
    if (!v || !v->IsNumber() || !v->AsInt64(&n)) {
      return Fail(40096, fmt::format("$indexOfCP requires an integral {}, found a value of "
                                     "type: {}, with value: {}",
                                     start ? "starting index" : "ending index", TypeOf(v),
                                     v ? ToDebugString(*v) : "missing"));
    }
    if (n < 0) {
      return Fail(40097, fmt::format("$indexOfCP requires a nonnegative {}, found: {}",
                                     start ? "start index" : "ending index", n));
    }
    return static_cast<size_t>(n);
  }

  static Res IndexOfCP(const ArgList& v) {
    // Null or missing gives null for the searched string alone; in the second argument it is an
    // error.
    if (Nullish(v[0])) return Null();
    if (v[0]->type != Type::kString) {
      return Fail(40093, fmt::format("$indexOfCP requires a string as the first argument, found: "
                                     "{}",
                                     TypeOf(v[0])));
    }
    if (!v[1] || v[1]->type != Type::kString) {
      return Fail(40094, fmt::format("$indexOfCP requires a string as the second argument, "
                                     "found: {}",
                                     TypeOf(v[1])));
    }
    std::string_view s = v[0]->str, sub = v[1]->str;
    // Positions count code points while find works in bytes, so the bounds are converted on the
    // way in and the match on the way out.
    size_t len = CodePoints(s);
    size_t start = 0, end = len;
    if (v.size() > 2) {
      base::Result<size_t> i = CodePointIndex(v[2], true);
      if (!i) return base::Unexpected(i.error());
      start = *i;
    }
    if (v.size() > 3) {
      base::Result<size_t> i = CodePointIndex(v[3], false);
      if (!i) return base::Unexpected(i.error());
      // An end past the string is cut to its length. The start is not cut, so one past the end
      // gives -1 below.
      end = std::min(*i, len);
    }
    if (start > end || start > len) return Some(Value::Int32(-1));
    // An empty substring is found at the start position, which may equal the length; this comes
    // before the index >= end test, which would reject that.
    if (sub.empty()) return Some(Value::Int32(static_cast<int32_t>(start)));
    // The match must begin before the end index but may run past it, as the server's does: with
    // [0, 1) the search finds a prefix of any length.
    std::string_view rest = s.substr(ByteOfCodePoint(s, start));
    size_t at = rest.find(sub);
    if (at == std::string_view::npos) return Some(Value::Int32(-1));
    // In "héllo" the first l is at byte 3, but the text before it has two code points, so the
    // index is 2.
    size_t index = start + CodePoints(rest.substr(0, at));
    if (index >= end) return Some(Value::Int32(-1));
    return Some(Value::Int32(static_cast<int32_t>(index)));
  }

  // Turns {a: 1} into [{k: "a", v: 1}], keeping the field order. ArrayToObject accepts this form
  // and reverses it.
  static Res ObjectToArray(const Value* v) {
    if (Nullish(v)) return Null();
    if (v->type != Type::kDocument) {
      return Fail(40390,
                  fmt::format("$objectToArray requires a document input, found: {}", TypeOf(v)));
    }
    std::vector<Value> out;
    for (const Field& f : v->doc.fields()) {
      Document kv;
      kv.Append("k", Value::String(f.key));
      kv.Append("v", f.value);
      out.push_back(Value::Doc(std::move(kv)));
    }
    return Some(Value::Array(std::move(out)));
  }

  static Res ArrayToObject(const Value* v) {
    if (Nullish(v)) return Null();
    if (v->type != Type::kArray) {
      return Fail(40386,
                  fmt::format("$arrayToObject requires an array input, found: {}", TypeOf(v)));
    }
    Document out;
    std::optional<Type> form;
    for (const Field& f : v->doc.fields()) {
      const Value& e = f.value;
      // The first element fixes the form and later ones must match it, so [["a", 1], {k: "b", v:
      // 2}] fails at its second element.
      if (form && *form != e.type) {
        return Fail(40391,
                    "$arrayToObject requires a consistent input format. Elements must all "
                    "be arrays or all be objects.");
      }
      form = e.type;
      const Value* key = nullptr;
      const Value* val = nullptr;
      if (e.type == Type::kArray) {
        if (e.doc.size() != 2) {
          return Fail(40397, fmt::format("$arrayToObject requires an array of size 2 arrays,"
                                         "found array of size: {}",
                                         e.doc.size()));
        }
        key = &e.doc.fields()[0].value;
        val = &e.doc.fields()[1].value;
        if (key->type != Type::kString) {
          return Fail(40395, fmt::format("$arrayToObject requires an array of key-value pairs, "
                                         "where the key must be of type string. Found key type: "
                                         "{}",
                                         TypeName(key->type)));
        }
      } else if (e.type == Type::kDocument) {
        key = e.doc.Get("k");
        val = e.doc.Get("v");
        // Size two with both names present leaves no room for other fields. The names are looked
        // up, so k and v may come in either order.
        if (e.doc.size() != 2 || key == nullptr || val == nullptr) {
          return Fail(40392,
                      "$arrayToObject requires an object keys of 'k' and 'v'. Found "
                      "incorrect number of keys or wrong key names");
        }
        if (key->type != Type::kString) {
          return Fail(40394, fmt::format("$arrayToObject requires an object with keys 'k' and "
                                         "'v', where the value of 'k' must be of type string. "
                                         "Found type: {}",
                                         TypeName(key->type)));
        }
      } else {
        return Fail(40398, fmt::format("Unrecognised input type format for $arrayToObject: {}",
                                       TypeName(e.type)));
      }
      // BSON stores field names as null-terminated strings, so a null byte inside one would cut it
      // short when encoded.
      if (key->str.find('\0') != std::string::npos) {
        return Fail(4940400, "Key field cannot contain an embedded null byte");
      }
      out.Set(key->str, *val);
    }
    return Some(Value::Doc(std::move(out)));
  }

  static Res ArrayElemAt(const Value* arr, const Value* idx) {
    if (Nullish(arr) || Nullish(idx)) return Null();
    if (arr->type != Type::kArray) {
      return Fail(28689, fmt::format("$arrayElemAt's first argument must be an array, but is {}",
                                     TypeOf(arr)));
    }
    if (!idx->IsNumber()) {
      return Fail(28690, fmt::format("$arrayElemAt's second argument must be a numeric value, but "
                                     "is {}",
                                     TypeOf(idx)));
    }
    int64_t i = 0;
    // The range test comes before the length is added below, so that sum cannot overflow.
    if (!idx->AsInt64(&i) || i < std::numeric_limits<int32_t>::min() ||
        i > std::numeric_limits<int32_t>::max()) {
      return Fail(28691, fmt::format("$arrayElemAt's second argument must be representable as a "
                                     "32-bit integer: {}",
                                     ToDebugString(*idx)));
    }
    int64_t n = static_cast<int64_t>(arr->doc.size());
    // A negative index counts from the end: -1 with three elements becomes 2, while -4 becomes -1
    // and stays out of range.
    if (i < 0) i += n;
    // Out of range is missing, not null and not an error.
    if (i < 0 || i >= n) return Opt();
    return Some(arr->doc.fields()[static_cast<size_t>(i)].value);
  }

  // Keeps set free of equal values, with the first one seen staying: adding 2.0 to a set that
  // holds int32 2 changes nothing. The scan makes building a set quadratic in its size.
  static void AddUnique(std::vector<Value>& set, const Value& v) {
    for (const Value& have : set) {
      if (CompareValues(have, v) == 0) return;
    }
    set.push_back(v);
  }
  static bool Contains(const Value& arr, const Value& v) {
    for (const Field& f : arr.doc.fields()) {
      if (CompareValues(f.value, v) == 0) return true;
    }
    return false;
  }

  // Results keep the order of first appearance instead of being sorted, so $setUnion of [3, 1] and
  // [1, 2] gives [3, 1, 2].
  static Res SetOp(std::string_view name, const ArgList& v) {
    for (size_t i = 0; i < v.size(); ++i) {
      // Operands are checked from the left and the first null or non-array decides: [null, 5]
      // gives null, while [5, null] is an error.
      if (Nullish(v[i])) return Null();
      if (v[i]->type != Type::kArray) {
        int32_t code = name == "$setUnion"          ? 17043
                       : name == "$setIntersection" ? 17047
                                                    : (i == 0 ? 17048 : 17049);
        return Fail(code, fmt::format("All operands of {} must be arrays. One argument is of "
                                      "type: {}",
                                      name, TypeOf(v[i])));
      }
    }
    std::vector<Value> out;
    if (name == "$setUnion") {
      for (const Value* arr : v) {
        for (const Field& f : arr->doc.fields()) AddUnique(out, f.value);
      }
    } else if (name == "$setIntersection") {
      // Without operands there is no v[0] to start from; the intersection is then empty.
      if (v.empty()) return Some(Value::Array({}));
      for (const Field& f : v[0]->doc.fields()) {
        bool all = true;
        // Stops at the first array that lacks the value. AddUnique then removes repeats that come
        // from the first array itself.
        for (size_t i = 1; i < v.size() && all; ++i) all = Contains(*v[i], f.value);
        if (all) AddUnique(out, f.value);
      }
    } else {
      for (const Field& f : v[0]->doc.fields()) {
        if (!Contains(*v[1], f.value)) AddUnique(out, f.value);
      }
    }
    return Some(Value::Array(std::move(out)));
  }

  // Borrowed, and null when ApplyListOperator creates the Evaluator, so code that Apply reaches
  // must not follow paths.
  const Document* root_;
  // A stack of the variables in scope, pushed and popped in pairs by $reduce. Growth may move the
  // entries, so pointers into it must not be kept across an evaluation.
  std::vector<std::pair<std::string, Value>> vars_;
};

}  // namespace

// Missing is false; the rest is left to Truthy. Cond uses this for its condition.
bool ExpressionTruthy(const std::optional<Value>& v) { return v && Truthy(*v); }

// The result is owned, so it may outlive both expr and root. An empty optional means that the
// expression evaluated to missing.
base::Result<std::optional<Value>> EvaluateExpression(const Value& expr, const Document& root) {
  Evaluator ev(&root);
  return ev.Eval(expr, 0);
}

// A handle to a row of kListOps, obtained from FindListOperator and passed to ApplyListOperator.
// The table is constant, so the index stays right.
struct ListOperator {
  size_t index = 0;  // in kListOps
};

const ListOperator* FindListOperator(std::string_view name, size_t args) {
  // Kept for the life of the program like the table of FindOperator, so callers may store the
  // returned pointer.
  static const auto* const kFound = [] {
    auto* m = new std::unordered_map<std::string_view, ListOperator>();
    for (size_t i = 0; i < std::size(kListOps); ++i) {
      const ListOp& op = kListOps[i];
      // These three decide while evaluating their arguments, and Apply has no answer for them.
      // Leaving them out makes the lookup return null.
      if (op.id != ListOpId::kAnd && op.id != ListOpId::kOr && op.id != ListOpId::kIfNull) {
        (*m)[op.name] = ListOperator{i};
      }
    }
    return m;
  }();
  auto it = kFound->find(name);
  if (it == kFound->end()) return nullptr;
  const ListOp& op = kListOps[it->second.index];
  auto n = static_cast<int>(args);
  // The count is checked here because Apply does not check it again: "$eq" with three arguments
  // gives null, "$round" with one or two is found.
  if (n < op.min || (op.max >= 0 && n > op.max)) return nullptr;
  return &it->second;
}

// Expects as many args as were given to FindListOperator, with null for a missing one. The result
// is null for missing, or points to a constant or into *held, and in the latter case is valid
// until *held changes.
base::Result<const Value*> ApplyListOperator(const ListOperator& op,
                                             std::span<const Value* const> args,
                                             std::optional<Value>* held) {
  ArgList v;
  for (const Value* a : args) v.push_back(a);
  // A null root is enough, since the arguments are already values and no path is resolved.
  Evaluator ev(nullptr);
  base::Result<Ref> r = ev.Apply(kListOps[op.index], v);
  if (!r) return base::Unexpected(r.error());
  // What Apply lends is one of the truth constants, never an argument.
  if (const Value* lent = r->lent()) return lent;
  *held = std::move(*r).Take();
  return *held ? &**held : nullptr;
}

// Gives the result of $_internalKeyStringValue without a collation for a value at hand, with null
// standing for missing.
base::Result<std::optional<Value>> KeyStringValue(const Value* input) {
  return Evaluator::KeyStringOf(input, nullptr);
}

base::Error ValidateExpression(const Value& expr) {
  // Merely fills the constructor's parameter: validation does not read the root. Errors that
  // depend on values, such as a wrong operand type, appear at evaluation.
  Document empty;
  Evaluator ev(&empty);
  return ev.Validate(expr, 0);
}

}  // namespace testcluster
