#include "testcluster/query/id_range.h"

#include <string_view>

#include "testcluster/query/compare.h"
#include "testcluster/query/key_string.h"
#include "testcluster/query/query_internal.h"

namespace testcluster {
namespace {

struct Bound {
  std::string key;
  bool inclusive = true;
};

// Narrows a range as the conjunction of its conditions and one more; `exact` stays true while
// every condition met so far was one of the bounds.
class RangeBuilder {
 public:
  void Low(std::string key, bool inclusive) {
    if (!range_.low || key > *range_.low || (key == *range_.low && !inclusive)) {
      range_.low = std::move(key);
      range_.low_inclusive = inclusive;
    }
    bounded_ = true;
  }
  void High(std::string key, bool inclusive) {
    if (!range_.high || key < *range_.high || (key == *range_.high && !inclusive)) {
      range_.high = std::move(key);
      range_.high_inclusive = inclusive;
    }
    bounded_ = true;
  }
  // One comparison `_id <op> operand` in the server's total order (what $expr's comparisons
  // use); false for an operator that is not one.
  bool Compare(std::string_view op, const Value& operand) {
    if (op == "$eq") {
      std::string key = OrderedKey(operand);
      Low(key, true);
      High(std::move(key), true);
    } else if (op == "$gt" || op == "$gte") {
      Low(OrderedKey(operand), op == "$gte");
    } else if (op == "$lt" || op == "$lte") {
      High(OrderedKey(operand), op == "$lte");
    } else {
      return false;
    }
    return true;
  }
  // The values of one canonical kind alone (a plain comparison's type bracket).
  void Kind(int rank) {
    Low(OrderedKeyOfRank(rank), true);
    High(OrderedKeyOfRank(rank + 1), false);
  }
  void Inexact() { exact_ = false; }

  std::optional<IdRange> Done() {
    if (!bounded_) return std::nullopt;
    range_.exact = exact_;
    return std::move(range_);
  }

 private:
  IdRange range_;
  bool bounded_ = false;
  bool exact_ = true;
};

// A plain `_id` condition's value: an equality, or a document of query operators.
void AddIdCondition(RangeBuilder& b, const Value& cond) {
  if (!query_internal::IsOperatorDocument(cond)) {
    // Equality with a value; a null also matches undefined, an array its elements and a regex
    // the strings it matches, which the total order does not gather.
    if (cond.type == Type::kNull || cond.type == Type::kArray || cond.type == Type::kRegex) {
      b.Inexact();
      return;
    }
    b.Compare("$eq", cond);
    return;
  }
  for (const Field& f : cond.doc.fields()) {
    const Value& operand = f.value;
    bool comparison =
        f.key == "$eq" || f.key == "$gt" || f.key == "$gte" || f.key == "$lt" || f.key == "$lte";
    if (!comparison || operand.type == Type::kArray || operand.type == Type::kRegex ||
        (f.key == "$eq" &&
         (operand.type == Type::kNull || query_internal::IsOperatorDocument(operand)))) {
      b.Inexact();
      continue;
    }
    b.Compare(f.key, operand);
    // Outside $expr a comparison holds only between values of one kind, but MinKey and MaxKey
    // compare with everything.
    if (operand.type != Type::kMinKey && operand.type != Type::kMaxKey) {
      b.Kind(CanonicalRank(operand.type));
    }
  }
}

// The constant an aggregation expression stands for, when it is one: {$literal: v}, or a value
// that is not a field path, an expression object or an array of expressions.
const Value* Constant(const Value& e) {
  if (e.type == Type::kDocument) {
    if (e.doc.size() == 1 && e.doc.fields()[0].key == "$literal") return &e.doc.fields()[0].value;
    return nullptr;
  }
  if (e.type == Type::kArray) return nullptr;
  if (e.type == Type::kString && !e.str.empty() && e.str[0] == '$') return nullptr;
  return &e;
}

bool IsIdPath(const Value& e) { return e.type == Type::kString && e.str == "$_id"; }

std::string_view Mirrored(std::string_view op) {
  if (op == "$gt") return "$lt";
  if (op == "$gte") return "$lte";
  if (op == "$lt") return "$gt";
  if (op == "$lte") return "$gte";
  return op;
}

// An $expr's expression: {$and: [...]} of such, or a comparison of "$_id" with a constant.
void AddExpression(RangeBuilder& b, const Value& e) {
  if (e.type != Type::kDocument || e.doc.size() != 1) {
    b.Inexact();
    return;
  }
  const Field& f = e.doc.fields()[0];
  if (f.key == "$and" && f.value.type == Type::kArray) {
    for (const Field& item : f.value.doc.fields()) AddExpression(b, item.value);
    return;
  }
  bool comparison =
      f.key == "$eq" || f.key == "$gt" || f.key == "$gte" || f.key == "$lt" || f.key == "$lte";
  if (!comparison || f.value.type != Type::kArray || f.value.doc.size() != 2) {
    b.Inexact();
    return;
  }
  const Value& left = f.value.doc.fields()[0].value;
  const Value& right = f.value.doc.fields()[1].value;
  const Value* constant = nullptr;
  if (IsIdPath(left) && (constant = Constant(right)) != nullptr) {
    b.Compare(f.key, *constant);
  } else if (IsIdPath(right) && (constant = Constant(left)) != nullptr) {
    b.Compare(Mirrored(f.key), *constant);
  } else {
    b.Inexact();
  }
}

void AddFilter(RangeBuilder& b, const Document& filter) {
  for (const Field& f : filter.fields()) {
    if (f.key == "_id") {
      AddIdCondition(b, f.value);
    } else if (f.key == "$and" && f.value.type == Type::kArray) {
      for (const Field& item : f.value.doc.fields()) {
        if (item.value.type == Type::kDocument) {
          AddFilter(b, item.value.doc);
        } else {
          b.Inexact();
        }
      }
    } else if (f.key == "$expr") {
      AddExpression(b, f.value);
    } else {
      b.Inexact();
    }
  }
}

}  // namespace

bool IdRange::Contains(const std::string& key) const {
  if (low && (low_inclusive ? key < *low : key <= *low)) return false;
  if (high && (high_inclusive ? key > *high : key >= *high)) return false;
  return true;
}

bool IdRange::Empty() const {
  if (!low || !high) return false;
  if (*low < *high) return false;
  return *low > *high || !low_inclusive || !high_inclusive;
}

std::optional<IdRange> IdRangeOf(const Document& filter) {
  RangeBuilder b;
  AddFilter(b, filter);
  return b.Done();
}

}  // namespace testcluster
