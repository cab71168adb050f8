/*
 * Applies operator and replacement updates to in-memory documents and derives the document an
 * upsert starts from. ApplyUpdate validates the whole update first, then either rebuilds the
 * document as a replacement or edits a copy operator by operator, so a failure part way leaves the
 * caller's original untouched. Dotted paths are split and walked down to a slot, with missing
 * levels created on the way, and the operator writes through that slot. An _id the original
 * already has must come out with the same encoded bytes. Errors travel as return values, null
 * meaning success.
 */
#include "testcluster/update.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testcluster/core/errors.h"
#include "testcluster/matcher.h"
#include "testcluster/path.h"

namespace testcluster {
namespace {

// Reported when a path has to pass through a scalar, or through an array with a part that is not
// an index.
constexpr int32_t kPathNotViable = 28;

// The container slot for path, creating embedded documents along the way (and padding arrays
// with nulls), or an error when a scalar is in the way. Returns null through *slot for $unset of
// a path that does not exist (create == false).
base::Error FindSlot(Document& root, const std::vector<std::string_view>& parts, bool create,
                     Value** slot) {
  *slot = nullptr;
  // Wrapping the root in a Value lets the loop treat it like any nested document. The first part
  // therefore meets a document, so the error branches, which read parts[i - 1], are reached only
  // with i of at least 1.
  Value holder = Value::Doc(std::move(root));
  Value* cur = &holder;
  base::Error err;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    Value* next = nullptr;
    if (cur->type == Type::kDocument) {
      next = cur->doc.Get(part);
      if (next == nullptr && create) {
        // The last part gets a null placeholder for the caller to overwrite, an earlier one an
        // empty document to descend into. A numeric part makes no array here: a.0 on an empty root
        // gives {a: {0: null}}. Levels below a created one are fresh documents as well, so an
        // error can arise only before anything was added.
        cur->doc.Append(part, i + 1 == parts.size() ? Value::Null() : Value::Doc({}));
        next = &cur->doc.fields().back().value;
      }
    } else if (cur->type == Type::kArray) {
      size_t index = 0;
      if (!ParseArrayIndex(part, &index)) {
        err = CmdError(kPathNotViable, fmt::format("Cannot create field '{}' in element {{{}: {}}}",
                                                   part, parts[i - 1], ToDebugString(*cur)));
        break;
      }
      if (index >= cur->doc.size()) {
        if (!create) break;
        while (cur->doc.size() < index) cur->doc.Append("", Value::Null());
        // Padding stops at the requested index, so this append lands on it: index 5 in an array of
        // two elements adds nulls at 2, 3 and 4, then the slot at 5. Array elements are fields
        // with empty names, addressed by position.
        cur->doc.Append("", i + 1 == parts.size() ? Value::Null() : Value::Doc({}));
      }
      next = &cur->doc.fields()[index].value;
    } else {
      // An existing null counts as a scalar too: a.b on {a: null} fails when creating, and
      // otherwise just reads as an absent path.
      if (create) {
        err = CmdError(kPathNotViable, fmt::format("Cannot create field '{}' in element {{{}: {}}}",
                                                   part, parts[i - 1], ToDebugString(*cur)));
      }
      break;
    }
    if (next == nullptr) break;
    cur = next;
    if (i + 1 == parts.size()) *slot = cur;
  }
  // The holder owned root's fields while walking; hand them back. Pointers into the fields stay
  // valid because moving a vector keeps its element storage.
  root = std::move(holder.doc);
  return err;
}

void Unset(Document& root, const std::vector<std::string_view>& parts) {
  Value holder = Value::Doc(std::move(root));
  Value* cur = &holder;
  // Stops at the parent of the last part, because the removal is done on the container. A missing
  // level, an index out of range or a scalar makes cur null, and the unset then does nothing
  // instead of failing.
  for (size_t i = 0; i + 1 < parts.size() && cur != nullptr; ++i) {
    if (cur->type == Type::kDocument) {
      cur = cur->doc.Get(parts[i]);
    } else if (cur->type == Type::kArray) {
      size_t index = 0;
      cur = ParseArrayIndex(parts[i], &index) && index < cur->doc.size()
                ? &cur->doc.fields()[index].value
                : nullptr;
    } else {
      cur = nullptr;
    }
  }
  if (cur != nullptr) {
    if (cur->type == Type::kDocument) {
      cur->doc.Remove(parts.back());
    } else if (cur->type == Type::kArray) {
      // Unsetting an array element leaves a null in its place, as the server does.
      size_t index = 0;
      if (ParseArrayIndex(parts.back(), &index) && index < cur->doc.size()) {
        cur->doc.fields()[index].value = Value::Null();
      }
    }
  }
  root = std::move(holder.doc);
}

base::Result<Value> Add(const Value& a, const Value& b) {
  if (a.type == Type::kDecimal128 || b.type == Type::kDecimal128) {
    return base::Unexpected(NotImplemented("$inc on decimal values"));
  }
  if (a.type == Type::kDouble || b.type == Type::kDouble) {
    return Value::Double(a.AsDouble() + b.AsDouble());
  }
  // Integers are summed in 64 bits and narrowed only when both operands were int32 and the result
  // fits: int32 2147483647 + 1 becomes the int64 2147483648, while int32 1 plus int64 1 stays
  // int64.
  int64_t sum = 0;
  if (__builtin_add_overflow(a.num, b.num, &sum)) {
    return Value::Double(static_cast<double>(a.num) + static_cast<double>(b.num));
  }
  if (a.type == Type::kInt32 && b.type == Type::kInt32 &&
      sum >= std::numeric_limits<int32_t>::min() && sum <= std::numeric_limits<int32_t>::max()) {
    return Value::Int32(static_cast<int32_t>(sum));
  }
  return Value::Int64(sum);
}

// Two paths conflict when they are equal or one is an ancestor of the other. The test for a dot
// after the prefix keeps siblings apart: a conflicts with a.b but not with ab.
bool PathsConflict(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto prefix = [](std::string_view p, std::string_view q) {
    return q.size() > p.size() && q.substr(0, p.size()) == p && q[p.size()] == '.';
  };
  return prefix(a, b) || prefix(b, a);
}

bool IsKnownOperator(std::string_view op) {
  return op == "$set" || op == "$unset" || op == "$inc" || op == "$setOnInsert";
}

// Separates real operators that are not implemented from misspelt ones, so that ValidateUpdate can
// answer each with its own error.
bool IsOtherServerOperator(std::string_view op) {
  for (std::string_view known : {"$push", "$pull", "$pullAll", "$addToSet", "$pop", "$min",
                                 "$max", "$mul", "$rename", "$currentDate", "$bit"}) {
    if (op == known) return true;
  }
  return false;
}

}  // namespace

// The first key alone decides. An empty document is a replacement, and so is {a: 1, $set: {b: 2}},
// which ValidateUpdate then rejects because of its $set key.
bool IsOperatorUpdate(const Document& update) {
  return !update.empty() && !update.fields()[0].key.empty() && update.fields()[0].key[0] == '$';
}

base::Error ValidateUpdate(const Document& update) {
  if (!IsOperatorUpdate(update)) {
    for (const Field& f : update.fields()) {
      if (!f.key.empty() && f.key[0] == '$') {
        return CmdError(kDollarPrefixedFieldName,
                        fmt::format("The dollar ($) prefixed field '{}' in '{}' is not allowed in "
                                    "the context of an update's replacement document.",
                                    f.key, f.key));
      }
    }
    return nullptr;
  }
  // Collected across all operators, not per operator, so {$set: {a: 1}, $inc: {a.b: 1}} is
  // refused. $setOnInsert paths count even when the update will not insert, since validation is
  // not told which it is.
  std::vector<std::string> paths;
  for (const Field& op : update.fields()) {
    if (IsOtherServerOperator(op.key)) return NotImplemented(fmt::format("update operator {}",
                                                                         op.key));
    if (!IsKnownOperator(op.key)) {
      return CmdError(kFailedToParse, fmt::format("Unknown modifier: {}. Expected a valid update "
                                                  "modifier or pipeline-style update specified "
                                                  "as an array",
                                                  op.key));
    }
    if (op.value.type != Type::kDocument) {
      return CmdError(kFailedToParse,
                      fmt::format("Modifiers operate on fields but we found type {} instead. For "
                                  "example: {{$mod: {{<field>: ...}}}} not {{{}: {}}}",
                                  TypeName(op.value.type), op.key, ToDebugString(op.value)));
    }
    for (const Field& f : op.value.doc.fields()) {
      if (f.key.empty()) {
        return CmdError(kFailedToParse, "An update path cannot be empty");
      }
      if (op.key == "$inc" && !f.value.IsNumber()) {
        return CmdError(kTypeMismatch,
                        fmt::format("Cannot increment with non-numeric argument: {{{}: {}}}",
                                    f.key, ToDebugString(f.value)));
      }
      for (const std::string& p : paths) {
        if (PathsConflict(p, f.key)) {
          // Names the shorter of the two paths as the place of conflict: a.b after a is reported
          // at a, and so is a after a.b.
          return CmdError(kConflictingUpdateOperators,
                          fmt::format("Updating the path '{}' would create a conflict at '{}'",
                                      f.key, p.size() < f.key.size() ? p : f.key));
        }
      }
      paths.push_back(f.key);
    }
  }
  return nullptr;
}

base::Result<Document> ApplyUpdate(const Document& original, const Document& update,
                                   bool inserting) {
  if (base::Error err = ValidateUpdate(update)) return base::Unexpected(err);
  // Points into the original, not into the copy edited below, so it still holds the old _id after
  // the operators have run.
  const Value* old_id = original.Get("_id");
  if (!IsOperatorUpdate(update)) {
    Document out;
    const Value* new_id = update.Get("_id");
    // Each _id is wrapped in a one-field document and encoded, so the comparison covers type as
    // well as value: int32 1 and double 1.0 differ. A replacement without an _id passes and
    // inherits the old one.
    if (old_id != nullptr && new_id != nullptr &&
        EncodeDocument(Document().Append("", *old_id)) !=
            EncodeDocument(Document().Append("", *new_id))) {
      return base::Unexpected(CmdError(
          kImmutableField,
          fmt::format("After applying the update, the (immutable) field '_id' was found to have "
                      "been altered to _id: {}",
                      ToDebugString(*new_id))));
    }
    // The _id stays first, as the server keeps it.
    if (old_id != nullptr) out.Append("_id", *old_id);
    else if (new_id != nullptr) out.Append("_id", *new_id);
    for (const Field& f : update.fields()) {
      if (f.key != "_id") out.Append(f.key, f.value);
    }
    return out;
  }
  Document doc = original;
  for (const Field& op : update.fields()) {
    if (op.key == "$setOnInsert" && !inserting) continue;
    for (const Field& f : op.value.doc.fields()) {
      std::vector<std::string_view> parts = SplitPath(f.key);
      if (op.key == "$unset") {
        // Refused at once for _id and for paths below it, whether or not the path exists.
        if (parts[0] == "_id" && old_id != nullptr) {
          return base::Unexpected(CmdError(
              kImmutableField,
              "Performing an update on the path '_id' would modify the immutable field '_id'"));
        }
        Unset(doc, parts);
        continue;
      }
      if (op.key == "$inc") {
        // A missing field starts from zero; an existing one (null included) must be a number.
        const Value* existing = LookupPath(doc, f.key);
        // This has to run before FindSlot, which creates a missing field as null and would make it
        // look like a null that was already stored.
        if (existing != nullptr && !existing->IsNumber()) {
          const Value* id = doc.Get("_id");
          return base::Unexpected(CmdError(
              kTypeMismatch,
              fmt::format("Cannot apply $inc to a value of non-numeric type. {{_id: {}}} has the "
                          "field '{}' of non-numeric type {}",
                          id ? ToDebugString(*id) : "null", parts.back(),
                          TypeName(existing->type))));
        }
      }
      Value* slot = nullptr;
      if (base::Error err = FindSlot(doc, parts, true, &slot)) return base::Unexpected(err);
      if (op.key == "$inc") {
        // The slot is a null here only if FindSlot has just created it. Starting from an int32
        // zero lets the operand choose the result type: adding int64 5 stores int64 5.
        Value base_value = slot->IsNumber() ? *slot : Value::Int32(0);
        base::Result<Value> sum = Add(base_value, f.value);
        if (!sum) return base::Unexpected(sum.error());
        *slot = *sum;
      } else {
        *slot = f.value;
      }
    }
  }
  // Catches a $set or $inc that changed the _id, directly or through a path below it. Setting it
  // to the identical value passes, and a document that had none may gain one.
  const Value* new_id = doc.Get("_id");
  if (old_id != nullptr &&
      (new_id == nullptr || EncodeDocument(Document().Append("", *old_id)) !=
                                EncodeDocument(Document().Append("", *new_id)))) {
    return base::Unexpected(CmdError(
        kImmutableField,
        "Performing an update on the path '_id' would modify the immutable field '_id'"));
  }
  return doc;
}

// Gathers the equalities a filter demands: plain values, $eq operands and the clauses of $and,
// handled by recursion. For example {a.b: 1, c: {$gt: 3}, d: {$eq: 2}} gives {a: {b: 1}, d: 2},
// since a range names no single value.
base::Result<Document> UpsertSeed(const Document& filter) {
  Document seed;
  auto add = [&](const std::string& path, const Value& v) -> base::Error {
    Value* slot = nullptr;
    if (base::Error err = FindSlot(seed, SplitPath(path), true, &slot)) return err;
    *slot = v;
    return nullptr;
  };
  for (const Field& f : filter.fields()) {
    if (f.key == "$and" && f.value.type == Type::kArray) {
      for (const Field& clause : f.value.doc.fields()) {
        if (clause.value.type != Type::kDocument) continue;
        base::Result<Document> sub = UpsertSeed(clause.value.doc);
        if (!sub) return sub;
        for (const Field& s : sub->fields()) {
          if (base::Error err = add(s.key, s.value)) return base::Unexpected(err);
        }
      }
      continue;
    }
    // Other top-level operators, such as $or, do not pin a field to one value and add nothing.
    if (!f.key.empty() && f.key[0] == '$') continue;
    const Value& v = f.value;
    // The first key decides here as well, so an empty document, or one whose first key has no
    // dollar sign, is a literal to match and is copied whole.
    bool op_doc = v.type == Type::kDocument && !v.doc.empty() && !v.doc.fields()[0].key.empty() &&
                  v.doc.fields()[0].key[0] == '$';
    if (!op_doc) {
      if (base::Error err = add(f.key, v)) return base::Unexpected(err);
    } else if (const Value* eq = v.doc.Get("$eq")) {
      if (base::Error err = add(f.key, *eq)) return base::Unexpected(err);
    }
  }
  return seed;
}

}  // namespace testcluster
