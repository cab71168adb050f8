/*
 * Carries out one update operator at the single value its path leads to. Control passes through
 * two entries in a fixed order: ValidateOperand checks the operand first, and ApplyLeaf then
 * changes the slot in place, reading the operand's clauses without checking them again. The array
 * operators move the elements out of the slot, edit them as a vector and put a new array back.
 * Errors are returned before the slot is written, so a failed operator leaves it as it was. Plain
 * equality, sorting, $max and $min go through CompareValues, so equal numbers of different types
 * count as the same value.
 */
#include "testcluster/query/update_operators.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testcluster/core/errors.h"
#include "testcluster/query/compare.h"
#include "testcluster/query/matcher.h"

namespace testcluster::update_internal {
namespace {

// The _id as error texts show it; a document without one prints as null.
std::string IdText(const LeafContext& ctx) {
  return ctx.doc_id != nullptr ? ToDebugString(*ctx.doc_id) : "null";
}

std::string FieldText(std::string_view key, const Value& v) {
  return fmt::format("{{{}: {}}}", key, ToDebugString(v));
}

// An integer-valued number (of any numeric type) that fits int64.
bool IntegerValued(const Value& v, int64_t* out) { return v.IsNumber() && v.AsInt64(out); }

// Narrowest of int32 and int64 that the operands' types allow: int32 only when both are.
Value IntegerOfWidth(int64_t n, const Value& a, const Value& b) {
  // Both the types and the range must allow int32: 2147483647 + 1 gives the int64 2147483648, and
  // int32 5 times int64 2 gives an int64 10 although 10 would fit.
  if (a.type == Type::kInt32 && b.type == Type::kInt32 &&
      n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max()) {
    return Value::Int32(static_cast<int32_t>(n));
  }
  return Value::Int64(n);
}

// The sum for $inc. The checks run from the widest type down, so `num` is read only once neither
// operand is a decimal or a double. An int32 1 plus a double 0.5 is the double 1.5.
base::Result<Value> Add(const Value& a, const Value& b) {
  if (a.type == Type::kDecimal128 || b.type == Type::kDecimal128) {
    return base::Unexpected(NotImplemented("$inc on decimal values"));
  }
  if (a.type == Type::kDouble || b.type == Type::kDouble) {
    return Value::Double(a.AsDouble() + b.AsDouble());
  }
  int64_t sum = 0;
  // A sum outside int64 is returned as a double, while Multiply returns an error for its overflow.
  if (__builtin_add_overflow(a.num, b.num, &sum)) {
    return Value::Double(static_cast<double>(a.num) + static_cast<double>(b.num));
  }
  return IntegerOfWidth(sum, a, b);
}

// int32 products widen to int64; an int64 product that overflows is an error, as the server's.
base::Result<Value> Multiply(const Value& a, const Value& b, const LeafContext& ctx) {
  if (a.type == Type::kDecimal128 || b.type == Type::kDecimal128) {
    return base::Unexpected(NotImplemented("$mul on decimal values"));
  }
  if (a.type == Type::kDouble || b.type == Type::kDouble) {
    return Value::Double(a.AsDouble() * b.AsDouble());
  }
  int64_t product = 0;
  if (__builtin_mul_overflow(a.num, b.num, &product)) {
    return base::Unexpected(
        CmdError(kBadValue, fmt::format("Failed to apply $mul operations to current value ({}) for "
                                        "document {{_id: {}}}",
                                        ToDebugString(a), IdText(ctx))));
  }
  return IntegerOfWidth(product, a, b);
}

// The form {$each: [...], ...} of $push and $addToSet: an operand document holding $each.
bool IsEachForm(const Value& operand) {
  // A document without $each is itself the one value to add, so it is not read for clauses.
  return operand.type == Type::kDocument && operand.doc.Get("$each") != nullptr;
}

// Accepts 1 or -1 for whole elements, or a non-empty document of field paths that each carry 1 or
// -1. SortForPush relies on this: it reads the directions without looking at whether the
// conversion worked.
base::Error ValidatePushSort(const Value& sort) {
  int64_t n = 0;
  if (sort.IsNumber()) {
    if (!IntegerValued(sort, &n) || (n != 1 && n != -1)) {
      return CmdError(kBadValue, "The $sort element value must be either 1 or -1");
    }
    return nullptr;
  }
  if (sort.type != Type::kDocument) {
    return CmdError(kBadValue,
                    "The $sort is invalid: use 1/-1 to sort the whole element, or {field:1/-1} to "
                    "sort embedded fields");
  }
  if (sort.doc.empty()) {
    return CmdError(kBadValue, "The $sort pattern is empty when it should be a set of fields.");
  }
  for (const Field& f : sort.doc.fields()) {
    // The empty test comes first because the tests after it read the first and last character. A
    // dotted path such as "a.b" passes; "a..b", ".a" and "a." have an empty part and are refused.
    if (f.key.empty() || f.key[0] == '$' || f.key.front() == '.' || f.key.back() == '.' ||
        f.key.find("..") != std::string::npos) {
      return CmdError(
          kBadValue,
          "The $sort field is a special identifier, which is not allowed: '" + f.key + "'");
    }
    if (!IntegerValued(f.value, &n) || (n != 1 && n != -1)) {
      return CmdError(kBadValue, "The $sort element value must be either 1 or -1");
    }
  }
  return nullptr;
}

// Checks the clauses of the $each form in whatever order they are written. Push later fetches them
// by name and discards the result of the integer conversions, so a clause accepted here must be
// one that Push can read.
base::Error ValidatePush(const Field& f) {
  if (!IsEachForm(f.value)) return nullptr;
  for (const Field& clause : f.value.doc.fields()) {
    const Value& v = clause.value;
    int64_t n = 0;
    if (clause.key == "$each") {
      if (v.type != Type::kArray) {
        return CmdError(kBadValue, fmt::format("The argument to $each in $push must be an array "
                                               "but it was of type: {}",
                                               TypeName(v.type)));
      }
    } else if (clause.key == "$slice") {
      if (!IntegerValued(v, &n)) {
        return CmdError(kBadValue, fmt::format("The value for $slice must be an integer value but "
                                               "was given type: {}",
                                               TypeName(v.type)));
      }
    } else if (clause.key == "$position") {
      if (!IntegerValued(v, &n)) {
        return CmdError(kBadValue, fmt::format("The value for $position must be an integer value, "
                                               "not of type: {}",
                                               TypeName(v.type)));
      }
    } else if (clause.key == "$sort") {
      if (base::Error err = ValidatePushSort(v)) return err;
    } else {
      // Refusing unknown clauses matters because Push looks up just the names it knows and would
      // silently ignore another one.
      return CmdError(kBadValue, fmt::format("Unrecognized clause in $push: {}", clause.key));
    }
  }
  return nullptr;
}

base::Error ValidateAddToSet(const Field& f) {
  if (!IsEachForm(f.value)) return nullptr;
  const Value* each = f.value.doc.Get("$each");
  // IsEachForm has already found $each, so the pointer is not null here.
  if (each->type != Type::kArray) {
    return CmdError(kTypeMismatch, fmt::format("The argument to $each in $addToSet must be an "
                                               "array but it was of type {}",
                                               TypeName(each->type)));
  }
  // $addToSet takes no clause beside $each, unlike $push with its $position, $slice and $sort.
  if (f.value.doc.size() != 1) {
    return CmdError(kBadValue, fmt::format("Found unexpected fields after $each in $addToSet: {}",
                                           ToDebugString(f.value)));
  }
  return nullptr;
}

// Requires at least one clause, and int32 or int64 operands, since Bit reads their `num` directly.
// A double is refused even when it is whole, such as 1.0.
base::Error ValidateBit(const Field& f) {
  if (f.value.type != Type::kDocument) {
    return CmdError(kBadValue, fmt::format("The $bit modifier is not compatible with a {}. You "
                                           "must pass in an embedded document: {{$bit: {{field: "
                                           "{{and/or/xor: #}}}}",
                                           TypeName(f.value.type)));
  }
  if (f.value.doc.empty()) {
    return CmdError(kBadValue,
                    "You must pass in at least one bitwise operation. The format is: {$bit: "
                    "{field: {and/or/xor: #}}");
  }
  for (const Field& op : f.value.doc.fields()) {
    if (op.key != "and" && op.key != "or" && op.key != "xor") {
      return CmdError(kBadValue, fmt::format("The $bit modifier only supports 'and', 'or', and "
                                             "'xor', not '{}' which is an unknown operator: {}",
                                             op.key, FieldText(op.key, op.value)));
    }
    if (op.value.type != Type::kInt32 && op.value.type != Type::kInt64) {
      return CmdError(kBadValue, fmt::format("The $bit modifier field must be an Integer(32/64 "
                                             "bit); a '{}' is not supported here: {}",
                                             TypeName(op.value.type), FieldText(op.key, op.value)));
    }
  }
  return nullptr;
}

// Either boolean passes, and ApplyLeaf writes a date for both. The document form must hold $type
// and nothing else, because ApplyLeaf follows the pointer to $type without a null check.
base::Error ValidateCurrentDate(const Field& f) {
  if (f.value.type == Type::kBoolean) return nullptr;
  if (f.value.type == Type::kDocument) {
    const Value* type = f.value.doc.Get("$type");
    if (f.value.doc.size() == 1 && type != nullptr) {
      if (type->type == Type::kString && (type->str == "date" || type->str == "timestamp")) {
        return nullptr;
      }
      return CmdError(kBadValue,
                      "The '$type' string field is required to be 'date' or 'timestamp': "
                      "{$currentDate: {field : {$type: 'date'}}}");
    }
  }
  return CmdError(kBadValue, fmt::format("{} is not valid type for $currentDate. Please use a "
                                         "boolean ('true') or a $type expression ({{$type: "
                                         "'timestamp/date'}}).",
                                         FieldText(f.key, f.value)));
}

// $pull's test of one element: an operand document of query operators ({$gte: 5}) is matched
// against the element as a value, any other operand document as a filter over an element that
// is a document, and a plain value by equality.
bool IsValueCondition(const Value& operand) {
  // Tested before fields()[0] is read; an empty operand document is therefore treated as a filter.
  if (operand.type != Type::kDocument || operand.doc.empty()) return false;
  const std::string& first = operand.doc.fields()[0].key;
  // Just the first key decides. $and, $or, $nor and $expr also start with '$' but are parts of a
  // filter over a whole document, so they do not make a value condition.
  return !first.empty() && first[0] == '$' && first != "$and" && first != "$or" &&
         first != "$nor" && first != "$expr";
}

// Decides once per $pull how elements are tested, then tests them one by one. It keeps a reference
// to the operand, which must outlive the matcher; RemoveFromArray makes it as a local for one
// call.
class PullMatcher {
 public:
  explicit PullMatcher(const Value& operand)
      : operand_(operand), value_condition_(IsValueCondition(operand)) {
    if (value_condition_) wrapped_.Append("v", operand);
  }

  bool Matches(const Value& element) const {
    if (operand_.type != Type::kDocument) return CompareValues(element, operand_) == 0;
    // The matcher works on documents, so a bare element is put under the same key as the
    // condition. For {$gte: 2} and the element 3, the filter {v: {$gte: 2}} is matched against {v:
    // 3}.
    if (value_condition_) {
      Document probe;
      probe.Append("v", element);
      return testcluster::Matches(wrapped_, probe);
    }
    // An element that is not a document never matches a filter, so {$pull: {s: {k: 1}}} leaves a
    // number in s alone.
    return element.type == Type::kDocument && testcluster::Matches(operand_.doc, element.doc);
  }

 private:
  const Value& operand_;
  bool value_condition_ = false;
  Document wrapped_;  // {v: operand} for a value condition
};

// Builds the same {v: operand} filter as PullMatcher, so what is validated is what is later
// matched. An operand that is no document is compared by equality and has nothing to check.
base::Error ValidatePull(const Field& f) {
  if (f.value.type != Type::kDocument) return nullptr;
  if (IsValueCondition(f.value)) return ValidateFilter(Document().Append("v", f.value));
  return ValidateFilter(f.value.doc);
}

// The code and text depend on the operator: $pop reports a type mismatch and the whole path, the
// others a bad value. The last return serves both $pull and $pullAll.
base::Error NotAnArray(std::string_view op, const Value& slot, const LeafContext& ctx) {
  if (op == "$push") {
    return CmdError(kBadValue,
                    fmt::format("The field '{}' must be an array but is of type {} in document "
                                "{{_id: {}}}",
                                ctx.field, TypeName(slot.type), IdText(ctx)));
  }
  if (op == "$addToSet") {
    return CmdError(kBadValue, fmt::format("Cannot apply $addToSet to non-array field. Field "
                                           "named '{}' has non-array type {}",
                                           ctx.field, TypeName(slot.type)));
  }
  if (op == "$pop") {
    return CmdError(kTypeMismatch, fmt::format("Path '{}' contains an element of non-array type "
                                               "'{}'",
                                               ctx.path, TypeName(slot.type)));
  }
  return CmdError(kBadValue, "Cannot apply $pull to a non-array value");
}

// Moves the values out and leaves the array with emptied elements, so the caller must assign the
// slot afterwards. The callers check the slot's type before this call, as an error after it would
// leave a damaged array.
std::vector<Value> TakeItems(Value& array) {
  std::vector<Value> items;
  items.reserve(array.doc.size());
  for (Field& f : array.doc.fields()) items.push_back(std::move(f.value));
  return items;
}

Value ArrayOf(std::vector<Value> items) { return Value::Array(std::move(items)); }

// Elements that are no documents, and documents without the path, sort as null, so they tie with
// each other and with a stored null.
Value SortKeyOf(const Value& element, std::string_view path) {
  if (element.type != Type::kDocument) return Value::Null();
  const Value* v = LookupPath(element.doc, path);
  return v != nullptr ? *v : Value::Null();
}

void SortForPush(std::vector<Value>& items, const Value& sort) {
  if (sort.type != Type::kDocument) {
    int64_t dir = 1;
    (void)sort.AsInt64(&dir);
    // A stable sort keeps equal elements in their order in the array. Descending order tests c > 0
    // and does not negate the ascending test, which would make equal elements compare as less than
    // each other and break what the sort requires.
    std::stable_sort(items.begin(), items.end(), [dir](const Value& a, const Value& b) {
      int c = CompareValues(a, b);
      return dir > 0 ? c < 0 : c > 0;
    });
    return;
  }
  std::stable_sort(items.begin(), items.end(), [&sort](const Value& a, const Value& b) {
    // Fields count in the order the pattern lists them: a later one is looked at only when all
    // before it tie.
    for (const Field& f : sort.doc.fields()) {
      int64_t dir = 1;
      (void)f.value.AsInt64(&dir);
      int c = CompareValues(SortKeyOf(a, f.key), SortKeyOf(b, f.key));
      if (c != 0) return dir > 0 ? c < 0 : c > 0;
    }
    return false;
  });
}

// The steps run in a fixed order: insert, sort, then slice, so the slice cuts the sorted array.
// Pushing 0 to [3, 1, 2] with $sort -1 and $slice -2 gives [3, 2, 1, 0] and then [1, 0].
base::Error Push(const Value& operand, Value& slot, bool exists, const LeafContext& ctx) {
  if (exists && slot.type != Type::kArray) return NotAnArray("$push", slot, ctx);
  std::vector<Value> items = exists ? TakeItems(slot) : std::vector<Value>();
  std::vector<Value> each;
  const Value* position = nullptr;
  const Value* slice = nullptr;
  const Value* sort = nullptr;
  if (IsEachForm(operand)) {
    for (const Value* v : operand.doc.Get("$each")->Items()) each.push_back(*v);
    position = operand.doc.Get("$position");
    slice = operand.doc.Get("$slice");
    sort = operand.doc.Get("$sort");
  } else {
    each.push_back(operand);
  }
  // A negative position counts from the end; past either end it is clamped.
  size_t at = items.size();
  if (position != nullptr) {
    int64_t p = 0;
    (void)position->AsInt64(&p);
    int64_t size = static_cast<int64_t>(items.size());
    // With three elements, -1 becomes 2, which is before the last element, -5 becomes 0, and 10 is
    // cut to 3, which appends.
    if (p < 0) p = std::max<int64_t>(0, size + p);
    at = static_cast<size_t>(std::min(p, size));
  }
  items.insert(items.begin() + static_cast<std::ptrdiff_t>(at),
               std::make_move_iterator(each.begin()), std::make_move_iterator(each.end()));
  if (sort != nullptr) SortForPush(items, *sort);
  if (slice != nullptr) {
    int64_t n = 0;
    (void)slice->AsInt64(&n);
    // The size of the slice, at most the length of the array. The negation is done in unsigned
    // arithmetic because the smallest int64 has no positive counterpart.
    size_t keep = static_cast<size_t>(std::min<uint64_t>(
        n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n), items.size()));
    // A slice of zero or more keeps the front, so 0 empties the array; a negative one keeps the
    // end by erasing what is before it.
    if (n >= 0) {
      items.resize(keep);
    } else {
      items.erase(items.begin(), items.end() - static_cast<std::ptrdiff_t>(keep));
    }
  }
  slot = ArrayOf(std::move(items));
  return nullptr;
}

base::Error AddToSet(const Value& operand, Value& slot, bool exists, const LeafContext& ctx) {
  if (exists && slot.type != Type::kArray) return NotAnArray("$addToSet", slot, ctx);
  std::vector<Value> items = exists ? TakeItems(slot) : std::vector<Value>();
  std::vector<const Value*> add;
  if (IsEachForm(operand)) {
    add = operand.doc.Get("$each")->Items();
  } else {
    add.push_back(&operand);
  }
  // Each value is compared with the array as it stands by then, so a value given twice in $each is
  // added once: [2, 5, 5, 2.0] added to [3, 1, 2] gives [3, 1, 2, 5]. Duplicates already stored
  // stay.
  for (const Value* v : add) {
    bool present = std::any_of(items.begin(), items.end(),
                               [v](const Value& have) { return CompareValues(have, *v) == 0; });
    if (!present) items.push_back(*v);
  }
  slot = ArrayOf(std::move(items));
  return nullptr;
}

// Serves $pop, $pull and $pullAll. It needs a slot that exists, which ApplyLeaf checks before
// calling. An array that loses its last element stays as an empty array.
base::Error RemoveFromArray(std::string_view op, const Value& operand, Value& slot,
                            const LeafContext& ctx) {
  if (slot.type != Type::kArray) return NotAnArray(op, slot, ctx);
  std::vector<Value> items = TakeItems(slot);
  if (op == "$pop") {
    int64_t end = 1;
    (void)operand.AsInt64(&end);
    // -1 removes the first element and 1 the last; on an empty array both iterators would be
    // invalid to erase, hence the test.
    if (!items.empty()) items.erase(end < 0 ? items.begin() : items.end() - 1);
  } else if (op == "$pull") {
    PullMatcher m(operand);
    std::erase_if(items, [&m](const Value& e) { return m.Matches(e); });
  } else {
    // $pullAll compares by value alone, so a document in its list is not read as a filter the way
    // $pull reads one.
    std::vector<const Value*> values = operand.Items();
    std::erase_if(items, [&values](const Value& e) {
      return std::any_of(values.begin(), values.end(),
                         [&e](const Value* v) { return CompareValues(e, *v) == 0; });
    });
  }
  slot = ArrayOf(std::move(items));
  return nullptr;
}

// Applies the clauses in the order written, each to the result of the one before: 5 with {and: 4,
// or: 8} becomes 4 and then 12.
base::Error Bit(const Value& operand, Value& slot, bool exists, const LeafContext& ctx) {
  if (exists && slot.type != Type::kInt32 && slot.type != Type::kInt64) {
    return CmdError(kBadValue,
                    fmt::format("Cannot apply $bit to a value of non-integral type.{{_id: "
                                "{}}} has the field {} of non-integer type {}",
                                IdText(ctx), ctx.field, TypeName(slot.type)));
  }
  Value cur = exists ? slot : Value::Int32(0);
  for (const Field& op : operand.doc.fields()) {
    int64_t a = cur.num;
    int64_t b = op.value.num;
    int64_t r = op.key == "and" ? (a & b) : op.key == "or" ? (a | b) : (a ^ b);
    // The result stays int32 only while both sides are int32. One int64 clause widens it, and it
    // stays int64 for the clauses that follow.
    if (cur.type == Type::kInt32 && op.value.type == Type::kInt32) {
      cur = Value::Int32(static_cast<int32_t>(r));
    } else {
      cur = Value::Int64(r);
    }
  }
  slot = std::move(cur);
  return nullptr;
}

}  // namespace

// ApplyLeaf has a branch for each of these names; one added here alone would end in its
// NotImplemented error.
bool IsLeafOperator(std::string_view op) {
  for (std::string_view known :
       {"$set", "$setOnInsert", "$inc", "$mul", "$max", "$min", "$currentDate", "$bit", "$push",
        "$addToSet", "$pop", "$pull", "$pullAll"}) {
    if (op == known) return true;
  }
  return false;
}

// Works by exclusion, so a name it does not know gives true. ApplyLeaf's early return for a
// missing slot covers the same removing operators, apart from $unset.
bool CreatesMissing(std::string_view op) {
  return op != "$unset" && op != "$pop" && op != "$pull" && op != "$pullAll";
}

// $set, $setOnInsert, $max and $min take any operand and fall through to the end. A null error
// means that the operand passed.
base::Error ValidateOperand(std::string_view op, const Field& f) {
  if (op == "$inc" && !f.value.IsNumber()) {
    return CmdError(kTypeMismatch, fmt::format("Cannot increment with non-numeric argument: {}",
                                               FieldText(f.key, f.value)));
  }
  if (op == "$mul" && !f.value.IsNumber()) {
    return CmdError(kTypeMismatch, fmt::format("Cannot multiply with non-numeric argument: {}",
                                               FieldText(f.key, f.value)));
  }
  if (op == "$pop") {
    if (!f.value.IsNumber()) {
      return CmdError(kFailedToParse,
                      fmt::format("Expected a number in: {}: {}", f.key, ToDebugString(f.value)));
    }
    int64_t n = 0;
    // The conversion comes first, so 1.5 fails there and 2 fails the range test.
    if (!f.value.AsInt64(&n) || (n != 1 && n != -1)) {
      return CmdError(kFailedToParse,
                      fmt::format("$pop expects 1 or -1, found: {}", ToDebugString(f.value)));
    }
  }
  if (op == "$pullAll" && f.value.type != Type::kArray) {
    return CmdError(kBadValue, fmt::format("$pullAll requires an array argument but was given a {}",
                                           TypeName(f.value.type)));
  }
  if (op == "$push") return ValidatePush(f);
  if (op == "$addToSet") return ValidateAddToSet(f);
  if (op == "$pull") return ValidatePull(f);
  if (op == "$bit") return ValidateBit(f);
  if (op == "$currentDate") return ValidateCurrentDate(f);
  return nullptr;
}

// Dispatches by name. The slot's old value is still in place when an error is returned, as each
// branch writes it last.
base::Error ApplyLeaf(std::string_view op, const Value& operand, Value& slot, bool exists,
                      const LeafContext& ctx) {
  // Both assign the operand. Whether the update inserts is not known here, so the caller must
  // leave $setOnInsert out when it does not.
  if (op == "$set" || op == "$setOnInsert") {
    slot = operand;
    return nullptr;
  }
  if (op == "$max" || op == "$min") {
    // By the server's order of values, so a later date or a larger number wins under $max
    // whatever the types.
    int c = exists ? CompareValues(operand, slot) : 0;
    // A missing field takes the operand whatever it is. A tie keeps the stored value and with it
    // its type: $max with 5.0 leaves an int 5.
    if (!exists || (op == "$max" ? c > 0 : c < 0)) slot = operand;
    return nullptr;
  }
  if (op == "$inc" || op == "$mul") {
    // A missing field starts from int32 zero; an existing one (null included) must be a number.
    if (exists && !slot.IsNumber()) {
      return CmdError(kTypeMismatch,
                      fmt::format("Cannot apply {} to a value of non-numeric type. {{_id: {}}} "
                                  "has the field '{}' of non-numeric type {}",
                                  op, IdText(ctx), ctx.field, TypeName(slot.type)));
    }
    Value base_value = exists ? slot : Value::Int32(0);
    // Works on a copy of the slot. From the zero of a missing field, $inc by an int64 4 stores an
    // int64 4 and $mul by 3.5 stores a double 0.0.
    base::Result<Value> r =
        op == "$inc" ? Add(base_value, operand) : Multiply(base_value, operand, ctx);
    if (!r) return r.error();
    slot = std::move(*r);
    return nullptr;
  }
  if (op == "$currentDate") {
    bool timestamp =
        operand.type == Type::kDocument && operand.doc.Get("$type")->str == "timestamp";
    if (timestamp) {
      // The timestamp holds whole seconds, so the clock's milliseconds are divided by 1000; the
      // date below keeps them.
      slot = Value::Timestamp(static_cast<uint32_t>(ctx.now_ms / 1000), 1);
    } else {
      slot = Value::DateTime(ctx.now_ms);
    }
    return nullptr;
  }
  if (op == "$bit") return Bit(operand, slot, exists, ctx);
  if (op == "$push") return Push(operand, slot, exists, ctx);
  if (op == "$addToSet") return AddToSet(operand, slot, exists, ctx);
  if (op == "$pop" || op == "$pull" || op == "$pullAll") {
    // Nothing to remove from a missing field, so this succeeds and does not report a non-array
    // value.
    if (!exists) return nullptr;
    return RemoveFromArray(op, operand, slot, ctx);
  }
  return NotImplemented(fmt::format("update operator {}", op));
}

}  // namespace testcluster::update_internal
