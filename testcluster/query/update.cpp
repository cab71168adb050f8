/*
 * Applies update documents to single documents in memory, both client updates with $ operators or
 * a whole replacement and the delta updates of an oplog entry. A client update is validated in
 * full before the copy of the document is touched, then applied one operator field at a time.
 * Plain paths are resolved to one value slot that the leaf operator rewrites. Paths with $[] or
 * $[<id>] parts go through a recursive walk that can reach many slots. The changes are made on a
 * copy, so an error leaves the caller's document as it was, and a last check compares _id before
 * and after. The concrete paths that operators reach can be collected in an optional list.
 */
#include "testcluster/query/update.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testcluster/core/errors.h"
#include "testcluster/query/compare.h"
#include "testcluster/query/matcher.h"
#include "testcluster/query/path.h"
#include "testcluster/query/update_operators.h"

namespace testcluster {
namespace {

using update_internal::ApplyLeaf;
using update_internal::CreatesMissing;
using update_internal::LeafContext;

// Shared by FindSlot and ArrayPathUpdate, so a path blocked by a scalar reports the same code with
// or without $[] parts.
constexpr int32_t kPathNotViable = 28;

// The container slot for path, creating embedded documents along the way (and padding arrays
// with nulls), or an error when a scalar is in the way. Returns null through *slot for $unset of
// a path that does not exist (create == false).
base::Error FindSlot(Document& root, const std::vector<std::string_view>& parts, bool create,
                     Value** slot) {
  *slot = nullptr;
  // Wrapping root in a Value lets one cursor walk the top level like any container below it. Until
  // the hand-back at the end root is moved from, so the loop must leave by break and not by
  // return.
  Value holder = Value::Doc(std::move(root));
  Value* cur = &holder;
  base::Error err;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    Value* next = nullptr;
    if (cur->type == Type::kDocument) {
      next = cur->doc.Get(part);
      if (next == nullptr && create) {
        // The last part gets a null placeholder for the caller to overwrite, and the parts before
        // it get empty documents. A numeric part makes no array here: "a.0" on an empty document
        // gives {a: {"0": null}}.
        cur->doc.Append(part, i + 1 == parts.size() ? Value::Null() : Value::Doc({}));
        // Taken after the append, since growing the vector can move its elements.
        next = &cur->doc.fields().back().value;
      }
    } else if (cur->type == Type::kArray) {
      size_t index = 0;
      if (!ParseArrayIndex(part, &index)) {
        // parts[i - 1] exists here: at i == 0 the cursor is the holder, which is a document, so
        // neither error branch can be reached for the first part.
        err = CmdError(kPathNotViable, fmt::format("Cannot create field '{}' in element {{{}: {}}}",
                                                   part, parts[i - 1], ToDebugString(*cur)));
        break;
      }
      // Index 3 in an array of one element adds nulls at 1 and 2 and then the new element at 3, so
      // the lookup below is in range.
      if (index >= cur->doc.size()) {
        if (!create) break;
        while (cur->doc.size() < index) cur->doc.Append("", Value::Null());
        cur->doc.Append("", i + 1 == parts.size() ? Value::Null() : Value::Doc({}));
      }
      next = &cur->doc.fields()[index].value;
    } else {
      // Without create, a scalar in the way just means that the path does not exist: *slot stays
      // null and no error is set.
      if (create) {
        err = CmdError(kPathNotViable, fmt::format("Cannot create field '{}' in element {{{}: {}}}",
                                                   part, parts[i - 1], ToDebugString(*cur)));
      }
      break;
    }
    if (next == nullptr) break;
    cur = next;
    // Set only once the last part is reached; a walk that breaks off earlier leaves *slot null.
    // The pointer lasts until its container grows or shrinks, so callers use it before changing
    // the document again.
    if (i + 1 == parts.size()) *slot = cur;
  }
  // The holder owned root's fields while walking; hand them back. Pointers into the fields stay
  // valid because moving a vector keeps its element storage.
  root = std::move(holder.doc);
  return err;
}

// Removes the value at parts if it is there. The loop stops at the container of the last part,
// because removal depends on the container: a document loses the field, an array keeps its length.
// A missing step, a scalar in the way or an index past the end makes it a no-op.
void Unset(Document& root, const std::vector<std::string_view>& parts) {
  Value holder = Value::Doc(std::move(root));
  Value* cur = &holder;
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

// "$[]" or "$[<id>]"; *id is the identifier (empty for all elements).
bool IsArrayUpdatePart(std::string_view part, std::string_view* id) {
  // "$[]" is the shortest form, with three characters and an empty id; "$[ab]" has five, so the id
  // takes 5 - 3 = 2 characters from position 2. The plain positional "$" is too short and is
  // refused here. On false, *id is not written.
  if (part.size() < 3 || part.substr(0, 2) != "$[" || part.back() != ']') return false;
  *id = part.substr(2, part.size() - 3);
  return true;
}

// Chooses in ApplyUpdate between the single-slot route and the ArrayPathUpdate walk. A plain "$"
// does not count, as it has been replaced by an index by then.
bool HasArrayUpdatePart(const std::vector<std::string_view>& parts) {
  std::string_view id;
  for (std::string_view p : parts) {
    if (IsArrayUpdatePart(p, &id)) return true;
  }
  return false;
}

// The result points into filters and is null when no filter has the id. ParseArrayFilters relies
// on the null to spot duplicates, ValidateUpdate to spot identifiers without a filter.
const ArrayFilter* FindFilter(const ArrayFilters& filters, std::string_view id) {
  for (const ArrayFilter& f : filters) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

// The first n parts joined with dots: n = 2 of a, b, c gives "a.b". It is a template because the
// update's parts are views while the walked parts in at_ are owned strings.
template <typename Part>
std::string Joined(const std::vector<Part>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += '.';
    out += parts[i];
  }
  return out;
}

// One operator's field applied at a path with $[] or $[<id>] parts, walked from cur (the
// container of parts[i]). Elements an array filter passes over, and missing paths under the
// operators that create nothing ($unset, $pop, $pull, $pullAll), are left alone; the rest of the
// path below an element is created as $set would.
class ArrayPathUpdate {
 public:
  ArrayPathUpdate(std::string_view op, const Value& operand,
                  const std::vector<std::string_view>& parts, const ArrayFilters& filters,
                  const LeafContext& ctx, std::vector<std::string>* written)
      : op_(op),
        operand_(operand),
        parts_(parts),
        filters_(filters),
        ctx_(ctx),
        creates_(CreatesMissing(op)),
        written_(written),
        at_(parts.size()) {}

  // Handles parts_[i] inside the container cur and recurses through Into for the rest. The three
  // cases are an array update part, which fans out over the elements, a field of a document, and
  // an index into an array. Called with i == 0 on the whole document.
  base::Error Apply(Value& cur, size_t i) {
    std::string_view part = parts_[i];
    bool last = i + 1 == parts_.size();
    std::string_view id;
    at_[i] = part;
    // Every path a leaf is reached at is written down, changed or not (the diff of the event
    // looks there and skips what is equal).
    if (last && written_ != nullptr && !IsArrayUpdatePart(part, &id)) {
      written_->push_back(Joined(at_, i + 1));
    }
    if (IsArrayUpdatePart(part, &id)) {
      if (cur.type != Type::kArray) {
        return CmdError(kBadValue, fmt::format("Cannot apply array updates to non-array element "
                                               "{}: {}",
                                               Joined(parts_, i), ToDebugString(cur)));
      }
      // An empty id means all elements. For a named id the filter is found, because ValidateUpdate
      // has refused identifiers without one; a null filter would select each element.
      const ArrayFilter* filter = id.empty() ? nullptr : FindFilter(filters_, id);
      for (size_t j = 0; j < cur.doc.size(); ++j) {
        Field& element = cur.doc.fields()[j];
        if (filter != nullptr) {
          // The filter's keys start with its id, so the element is tested under that name. With
          // the filter {"e.qty": {$gt: 5}} and the element {qty: 7}, the probe is {e: {qty: 7}}
          // and matches.
          Document probe;
          probe.Append(filter->id, element.value);
          if (!Matches(filter->filter, probe)) continue;
        }
        // The part is replaced by the element's index, and the recursion rewrites only later
        // entries of at_. So "a.$[].b" over two elements records "a.0.b" and "a.1.b".
        at_[i] = std::to_string(j);
        if (last && written_ != nullptr) written_->push_back(Joined(at_, i + 1));
        base::Error err = last ? Leaf(element.value, true, part) : Into(element.value, i + 1);
        // Elements before the failing one are already changed. That is harmless because
        // ApplyUpdate drops its working copy on an error.
        if (err) return err;
      }
      return nullptr;
    }
    if (cur.type == Type::kDocument) {
      Value* child = cur.doc.Get(part);
      if (last) {
        // Comes before the missing-child case and before Leaf: a missing field is simply not
        // removed, and an existing one goes away instead of turning into the null that Leaf would
        // store.
        if (op_ == "$unset") {
          cur.doc.Remove(part);
          return nullptr;
        }
        if (child == nullptr) {
          if (!creates_) return nullptr;
          // The null is only a placeholder, and exists == false tells the leaf operator so.
          // Otherwise it could be taken for a stored null.
          cur.doc.Append(part, Value::Null());
          return Leaf(cur.doc.fields().back().value, false, part);
        }
        return Leaf(*child, true, part);
      }
      if (child == nullptr) {
        std::string_view next_id;
        // There are no elements to walk under a missing array, and nothing tells which to create.
        // The test stands before creates_, so operators that create nothing report this error too.
        if (IsArrayUpdatePart(parts_[i + 1], &next_id)) {
          return CmdError(kBadValue, fmt::format("The path '{}' must exist in the document in "
                                                 "order to apply array updates.",
                                                 Joined(parts_, i + 1)));
        }
        if (!creates_) return nullptr;
        cur.doc.Append(part, Value::Doc({}));
        child = &cur.doc.fields().back().value;
      }
      return Into(*child, i + 1);
    }
    if (cur.type == Type::kArray) {
      size_t index = 0;
      if (!ParseArrayIndex(part, &index)) return NotViable(cur, i);
      // An index past the end is padded as in FindSlot: index 2 in an empty array gives two nulls
      // and then the new element, which is a document if the path goes on below it.
      if (index >= cur.doc.size()) {
        if (!creates_) return nullptr;
        while (cur.doc.size() < index) cur.doc.Append("", Value::Null());
        cur.doc.Append("", last ? Value::Null() : Value::Doc({}));
        Value& added = cur.doc.fields().back().value;
        return last ? Leaf(added, false, part) : Into(added, i + 1);
      }
      Value& element = cur.doc.fields()[index].value;
      if (last) {
        // In an array $unset stores null instead of erasing, so later elements keep their indexes.
        if (op_ == "$unset") {
          element = Value::Null();
          return nullptr;
        }
        return Leaf(element, true, part);
      }
      return Into(element, i + 1);
    }
    return NotViable(cur, i);
  }

 private:
  // Goes on below a value: only documents and arrays have parts.
  base::Error Into(Value& v, size_t i) {
    std::string_view id;
    // An array update part goes on to Apply even for a scalar, because Apply has the more exact
    // error about a non-array element.
    if (v.type == Type::kDocument || v.type == Type::kArray || IsArrayUpdatePart(parts_[i], &id)) {
      return Apply(v, i);
    }
    if (!creates_) return nullptr;
    return NotViable(v, i);
  }

  base::Error NotViable(const Value& v, size_t i) {
    // For an operator that creates nothing, a blocked path is the same as a missing one, so there
    // is no error.
    if (!creates_) return nullptr;
    return CmdError(kPathNotViable,
                    fmt::format("Cannot create field '{}' in element {{{}: {}}}", parts_[i],
                                i > 0 ? parts_[i - 1] : "", ToDebugString(v)));
  }

  // Applies the operator to one resolved slot. exists says whether the slot held a value before
  // the walk or is a fresh placeholder. $unset gets here only for elements chosen by a $[] or
  // $[<id>] part at the end of the path.
  base::Error Leaf(Value& slot, bool exists, std::string_view field) {
    if (op_ == "$unset") {
      slot = Value::Null();  // an array element keeps its place
      return nullptr;
    }
    // ctx_ is shared by the whole walk, so the field name is set on a copy for this leaf.
    LeafContext ctx = ctx_;
    ctx.field = field;
    return ApplyLeaf(op_, operand_, slot, exists, ctx);
  }

  // The members down to ctx_ are views and references to the constructor's arguments, which must
  // outlive the object. ApplyUpdate keeps it as a local for one operator field.
  std::string_view op_;
  const Value& operand_;
  const std::vector<std::string_view>& parts_;
  const ArrayFilters& filters_;
  const LeafContext& ctx_;
  const bool creates_;
  std::vector<std::string>* written_;  // may be null
  std::vector<std::string> at_;        // the concrete parts of the path walked so far
};

// True when the paths are equal or one lies on the way to the other. "a.b" conflicts with "a.b.c",
// but not with "a.bc": the character after the shared prefix must be a dot.
bool PathsConflict(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto prefix = [](std::string_view p, std::string_view q) {
    return q.size() > p.size() && q.substr(0, p.size()) == p && q[p.size()] == '.';
  };
  return prefix(a, b) || prefix(b, a);
}

// $unset and $rename are named apart because they remove or move values and are handled in this
// code, not by ApplyLeaf.
bool IsKnownOperator(std::string_view op) {
  return update_internal::IsLeafOperator(op) || op == "$unset" || op == "$rename";
}

// Covers "$", "$[]" and "$[<id>]", and any other part that begins with a dollar sign.
bool StartsDynamic(std::string_view part) { return !part.empty() && part[0] == '$'; }

// $rename's operand: a string path that is neither the source, on its path, nor dynamic.
base::Error ValidateRename(const Field& f) {
  if (f.value.type != Type::kString) {
    return CmdError(kBadValue, fmt::format("The 'to' field for $rename must be a string: {}: {}",
                                           f.key, ToDebugString(f.value)));
  }
  const std::string& to = f.value.str;
  if (to.empty()) return CmdError(kBadValue, "An empty update path is not valid.");
  // PathsConflict is also true for equal paths, so this test has to come first for its own message
  // to be reported.
  if (f.key == to) {
    return CmdError(kBadValue, fmt::format("The source and target field for $rename must differ: "
                                           "{}: \"{}\"",
                                           f.key, to));
  }
  if (PathsConflict(f.key, to)) {
    return CmdError(kBadValue, fmt::format("The source and target field for $rename must not be "
                                           "on the same path: {}: \"{}\"",
                                           f.key, to));
  }
  for (std::string_view part : SplitPath(f.key)) {
    if (StartsDynamic(part)) {
      return CmdError(kBadValue,
                      fmt::format("The source field for $rename may not be dynamic: {}", f.key));
    }
  }
  for (std::string_view part : SplitPath(to)) {
    if (part.empty()) return CmdError(kBadValue, "An empty update path is not valid.");
    if (StartsDynamic(part)) {
      return CmdError(kBadValue,
                      fmt::format("The destination field for $rename may not be dynamic: {}", to));
    }
  }
  return nullptr;
}

// The positional part "$" may stand once in a path, and not first.
base::Error ValidatePositional(std::string_view path, const std::vector<std::string_view>& parts) {
  // Counts parts that are exactly "$"; "$[]" and "$[<id>]" are not counted and may repeat. A count
  // above zero also proves that parts[0] exists.
  size_t n = static_cast<size_t>(std::count(parts.begin(), parts.end(), "$"));
  if (n == 0) return nullptr;
  if (parts[0] == "$") {
    return CmdError(kBadValue, fmt::format("Cannot have positional (i.e. '$') element in the "
                                           "first position in path '{}'",
                                           path));
  }
  if (n > 1) {
    return CmdError(
        kBadValue, fmt::format("Too many positional (i.e. '$') elements found in path '{}'", path));
  }
  return nullptr;
}

// The one answer for each way the positional "$" can fail to resolve: an insert, no query, no
// array at the path, no clause on that array, or no element that matches.
base::Error PositionalNotFound() {
  return CmdError(kBadValue,
                  "The positional operator did not find the match needed from the query.");
}

// The clauses of a filter (its top level and its $and) on array_path or below it.
void ClausesOn(const Document& filter, std::string_view array_path, Document* out) {
  for (const Field& f : filter.fields()) {
    // Each clause of $and must hold, so its members can be treated like top-level ones, at any
    // nesting depth. Clauses under $or are not collected.
    if (f.key == "$and" && f.value.type == Type::kArray) {
      for (const Value* clause : f.value.Items()) {
        if (clause->type == Type::kDocument) ClausesOn(clause->doc, array_path, out);
      }
      continue;
    }
    std::string_view key = f.key;
    if (key == array_path || (key.size() > array_path.size() && key.starts_with(array_path) &&
                              key[array_path.size()] == '.')) {
      // The full key is kept because PositionalIndex builds its probe at the same path. For the
      // array path "items", "items.qty" is taken and "itemsets" is not.
      out->Append(f.key, f.value);
    }
  }
}

// The index that the positional "$" after array_path stands for: the first element of the array
// there for which the query's clauses on the array hold, or nullopt.
std::optional<size_t> PositionalIndex(const Document& query, const Document& doc,
                                      std::string_view array_path) {
  const Value* array = LookupPath(doc, array_path);
  if (array == nullptr || array->type != Type::kArray) return std::nullopt;
  Document clauses;
  ClausesOn(query, array_path, &clauses);
  // With no clause on the array the query does not say which element is meant, so this counts as
  // not found instead of testing elements against an empty filter.
  if (clauses.empty()) return std::nullopt;
  std::vector<std::string_view> parts = SplitPath(array_path);
  const std::vector<Field>& items = array->doc.fields();
  // For the query {"items.qty": 5} and items [{qty: 3}, {qty: 5}], the probe {items: [{qty: 3}]}
  // fails and {items: [{qty: 5}]} matches, which gives index 1. The clauses must hold together on
  // one element.
  for (size_t i = 0; i < items.size(); ++i) {
    // The query sees the document with the array cut down to this one element.
    Document probe;
    Value* slot = nullptr;
    if (FindSlot(probe, parts, true, &slot) || slot == nullptr) return std::nullopt;
    *slot = Value::Array({items[i].value});
    if (Matches(clauses, probe)) return i;
  }
  return std::nullopt;
}

// $rename of one field: the value moves from `from` to `to` (created as $set would, replacing
// what is there); a missing source changes nothing. Neither path may pass through an array.
base::Error Rename(Document& doc, std::string_view from, std::string_view to, const Value* id) {
  auto through_array = [&](std::string_view which, std::string_view path, std::string_view part) {
    return CmdError(kBadValue, fmt::format("The {} field cannot be an array element, '{}' in doc "
                                           "with _id: {} has an array field called '{}'",
                                           which, path, id ? ToDebugString(*id) : "null", part));
  };
  std::vector<std::string_view> src = SplitPath(from);
  // Both walks are read-only and finish before the document is changed. A source that is missing,
  // or that lies below a scalar, ends the rename without an error.
  const Document* d = &doc;
  const Value* v = nullptr;
  for (size_t i = 0; i < src.size(); ++i) {
    v = d->Get(src[i]);
    if (v == nullptr) return nullptr;
    // Leaves before the type checks, so the moved value itself may be an array. Only the parts
    // above it may not be.
    if (i + 1 == src.size()) break;
    if (v->type == Type::kArray) return through_array("source", from, src[i]);
    if (v->type != Type::kDocument) return nullptr;
    d = &v->doc;
  }
  std::vector<std::string_view> dst = SplitPath(to);
  d = &doc;
  // The last part is left out: whatever stands at the destination, an array included, is replaced.
  for (size_t i = 0; i + 1 < dst.size(); ++i) {
    const Value* step = d->Get(dst[i]);
    if (step == nullptr) break;
    if (step->type == Type::kArray) return through_array("destination", to, dst[i]);
    if (step->type != Type::kDocument) break;  // FindSlot reports it
    d = &step->doc;
  }
  // The order matters. v points into doc, so the value is copied before Unset destroys it, and the
  // slot is looked up only after the removal, which can shift fields and would leave an earlier
  // slot pointer stale.
  Value moved = *v;
  Unset(doc, src);
  Value* slot = nullptr;
  if (base::Error err = FindSlot(doc, dst, true, &slot)) return err;
  *slot = std::move(moved);
  return nullptr;
}

}  // namespace

// Only the first key decides. An empty update is therefore a replacement, and ValidateUpdate
// refuses updates that mix both kinds.
bool IsOperatorUpdate(const Document& update) {
  return !update.empty() && !update.fields()[0].key.empty() && update.fields()[0].key[0] == '$';
}

// Turns the array into filters keyed by identifier, the name that their field paths share before
// the first dot. Stops at the first bad item, so a result holds only filters that have passed
// every check here, with unique identifiers.
base::Result<ArrayFilters> ParseArrayFilters(const Value& array_filters) {
  if (array_filters.type != Type::kArray) {
    return base::Unexpected(CmdError(kTypeMismatch, "arrayFilters must be an array"));
  }
  ArrayFilters out;
  for (const Value* item : array_filters.Items()) {
    if (item->type != Type::kDocument) {
      return base::Unexpected(CmdError(kTypeMismatch, "arrayFilters must hold objects"));
    }
    if (item->doc.empty()) {
      return base::Unexpected(
          CmdError(kFailedToParse,
                   "Cannot use an expression without a top-level field name in arrayFilters"));
    }
    std::string id;
    for (const Field& f : item->doc.fields()) {
      std::string_view key = f.key;
      // "e.qty" and "e.tag" both give "e" and may share a filter; "e.qty" with "f.tag" is an
      // error. A key without a dot gives the whole key, since substr takes npos as the rest.
      std::string_view top = key.substr(0, key.find('.'));
      if (id.empty()) {
        id = std::string(top);
      } else if (top != id) {
        return base::Unexpected(CmdError(
            kFailedToParse, fmt::format("Error parsing array filter :: caused by :: Expected a "
                                        "single top-level field name, found '{}' and '{}'",
                                        id, top)));
      }
    }
    // The empty check must come first so that id[0] is read only when there is one.
    bool well_formed = !id.empty() && id[0] >= 'a' && id[0] <= 'z';
    // The cast is required: isalnum is undefined for negative char values, which non-ASCII bytes
    // can have.
    for (char c : id) well_formed = well_formed && std::isalnum(static_cast<unsigned char>(c));
    if (!well_formed) {
      return base::Unexpected(CmdError(
          kBadValue, fmt::format("Error parsing array filter :: caused by :: The top-level field "
                                 "name must be an alphanumeric string beginning with a lowercase "
                                 "letter, found '{}'",
                                 id)));
    }
    // Checked before the filter is added, as a lookup by identifier would find only the first of
    // two.
    if (FindFilter(out, id) != nullptr) {
      return base::Unexpected(CmdError(
          kFailedToParse,
          fmt::format("Found multiple array filters with the same top-level field name {}", id)));
    }
    if (base::Error err = ValidateFilter(item->doc)) return base::Unexpected(err);
    out.push_back(ArrayFilter{std::move(id), item->doc});
  }
  return out;
}

// Checks an update without a document at hand, so it cannot see problems that depend on stored
// values, such as a scalar in the way. ApplyUpdate calls it first and then relies on its results:
// operands are documents, paths are not empty, and each named identifier has a filter.
base::Error ValidateUpdate(const Document& update, const ArrayFilters& array_filters) {
  // A replacement has no paths, so no filter could be used by it; the first one is reported.
  if (!IsOperatorUpdate(update) && !array_filters.empty()) {
    return CmdError(kFailedToParse,
                    fmt::format("The array filter for identifier '{}' was not used in the update "
                                "{}",
                                array_filters[0].id, ToDebugString(Value::Doc(update))));
  }
  if (!IsOperatorUpdate(update)) {
    // The first key has no dollar sign here, or the update would count as an operator update, so
    // this finds one in a later position.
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
  // Collected across all operators, since two operators may not touch overlapping paths either.
  // After {$set: {"a.b": 1}}, {$inc: {a: 1}} fails with a conflict at "a.b", if both stand in one
  // update: the claimed path is not shorter than the new one, so the message names the new path
  // "a".
  std::vector<std::string> paths;
  auto claim = [&paths](const std::string& path) -> base::Error {
    for (const std::string& p : paths) {
      if (PathsConflict(p, path)) {
        return CmdError(kConflictingUpdateOperators,
                        fmt::format("Updating the path '{}' would create a conflict at '{}'", path,
                                    p.size() < path.size() ? p : path));
      }
    }
    paths.push_back(path);
    return nullptr;
  };
  for (const Field& op : update.fields()) {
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
      // $rename's operand is a path and not a value, so it has its own checks, and both its source
      // and its target are claimed.
      if (op.key == "$rename") {
        if (base::Error err = ValidateRename(f)) return err;
        if (base::Error err = claim(f.key)) return err;
        if (base::Error err = claim(f.value.str)) return err;
        continue;
      }
      if (base::Error err = update_internal::ValidateOperand(op.key, f)) return err;
      std::vector<std::string_view> parts = SplitPath(f.key);
      if (base::Error err = ValidatePositional(f.key, parts)) return err;
      if (base::Error err = claim(f.key)) return err;
      for (std::string_view part : parts) {
        std::string_view id;
        if (IsArrayUpdatePart(part, &id) && !id.empty() &&
            FindFilter(array_filters, id) == nullptr) {
          return CmdError(kBadValue, fmt::format("No array filter found for identifier '{}' in "
                                                 "path '{}'",
                                                 id, f.key));
        }
      }
    }
  }
  // The reverse of the identifier check above: each filter must be named by some path. The part is
  // compared whole, so the filter "e" is used by "a.$[e].b" but not by "a.$[el].b".
  for (const ArrayFilter& filter : array_filters) {
    std::string part = "$[" + filter.id + "]";
    bool used = false;
    for (const std::string& p : paths) {
      for (std::string_view q : SplitPath(p)) used = used || q == part;
    }
    if (!used) {
      return CmdError(kFailedToParse,
                      fmt::format("The array filter for identifier '{}' was not used in the "
                                  "update {}",
                                  filter.id, ToDebugString(Value::Doc(update))));
    }
  }
  return nullptr;
}

base::Result<Document> ApplyUpdate(const Document& original, const Document& update, bool inserting,
                                   const ArrayFilters& array_filters, const Document* query,
                                   std::vector<std::string>* written) {
  // Validation runs first for both kinds of update, so the code below can index parts[0] and read
  // operands as documents.
  if (base::Error err = ValidateUpdate(update, array_filters)) return base::Unexpected(err);
  // Points into original, which is not modified, so it stays valid while the working copy is
  // rewritten.
  const Value* old_id = original.Get("_id");
  if (!IsOperatorUpdate(update)) {
    Document out;
    const Value* new_id = update.Get("_id");
    // A replacement may repeat the _id but not change it. The encoded forms are compared, each
    // under an empty key so that only the values count. Leaving _id out is fine, as the old one is
    // carried over.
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
    if (old_id != nullptr)
      out.Append("_id", *old_id);
    else if (new_id != nullptr)
      out.Append("_id", *new_id);
    // _id has been placed already, so it is skipped here to avoid a second one. A replacement adds
    // nothing to written.
    for (const Field& f : update.fields()) {
      if (f.key != "_id") out.Append(f.key, f.value);
    }
    return out;
  }
  Document doc = original;
  LeafContext ctx;
  ctx.doc_id = old_id;
  // Read once, so all fields of one update see the same time.
  ctx.now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  for (const Field& op : update.fields()) {
    if (op.key == "$setOnInsert" && !inserting) continue;
    for (const Field& f : op.value.doc.fields()) {
      if (op.key == "$rename") {
        if (base::Error err = Rename(doc, f.key, f.value.str, old_id)) return base::Unexpected(err);
        if (written != nullptr) {
          written->push_back(f.key);
          written->push_back(f.value.str);
        }
        continue;
      }
      std::vector<std::string_view> parts = SplitPath(f.key);
      // The positional part names the element of the original document that the query matched;
      // an upsert's insert has none.
      std::string position;
      // position is declared outside this block because parts then holds a view into it, and parts
      // is used until the end of the iteration. With index 1, "items.$.qty" becomes "items.1.qty".
      if (auto dollar = std::find(parts.begin(), parts.end(), "$"); dollar != parts.end()) {
        std::string array_path = Joined(parts, static_cast<size_t>(dollar - parts.begin()));
        // Resolved against original and not doc, so operators applied earlier in the same update
        // cannot shift the index.
        std::optional<size_t> at = inserting || query == nullptr
                                       ? std::nullopt
                                       : PositionalIndex(*query, original, array_path);
        if (!at) return base::Unexpected(PositionalNotFound());
        position = std::to_string(*at);
        *dollar = position;
      }
      // Catches only the cases that are wrong whatever the values are. Other writes to _id go
      // ahead and are judged by the comparison at the end, so setting _id to its present value
      // passes.
      if (parts[0] == "_id" && (HasArrayUpdatePart(parts) || (op.key == "$unset" && old_id))) {
        return base::Unexpected(CmdError(
            kImmutableField,
            "Performing an update on the path '_id' would modify the immutable field '_id'"));
      }
      // field is the last part after "$" has been resolved, while path is the path as the update
      // spells it.
      ctx.field = parts.back();
      ctx.path = f.key;
      if (HasArrayUpdatePart(parts)) {
        // Apply takes a Value as its container, so the document is wrapped for the walk and moved
        // back before the error check.
        Value holder = Value::Doc(std::move(doc));
        ArrayPathUpdate walk(op.key, f.value, parts, array_filters, ctx, written);
        base::Error err = walk.Apply(holder, 0);
        doc = std::move(holder.doc);
        if (err) return base::Unexpected(err);
        continue;
      }
      std::string path = Joined(parts, parts.size());
      if (op.key == "$unset") {
        Unset(doc, parts);
        // Recorded even if there was nothing to remove.
        if (written != nullptr) written->push_back(std::move(path));
        continue;
      }
      const Value* existing = LookupPath(doc, path);
      // Operators that create nothing must stop here, since FindSlot below would create the path.
      if (existing == nullptr && !CreatesMissing(op.key)) continue;
      // What an append leaves in place: the elements before it, which the event need not carry.
      const bool may_append = (op.key == "$push" || op.key == "$addToSet") && existing != nullptr &&
                              existing->type == Type::kArray;
      // A copy, because the operator changes the array in place and the old elements are needed
      // for the comparison below. It is made only for the two operators that can append to an
      // existing array.
      const Value before = may_append ? *existing : Value();
      Value* slot = nullptr;
      if (base::Error err = FindSlot(doc, parts, true, &slot)) return base::Unexpected(err);
      // From here on existing serves only as a flag: FindSlot has put a null in a new slot, so the
      // slot itself cannot tell missing from null.
      if (base::Error err = ApplyLeaf(op.key, f.value, *slot, existing != nullptr, ctx)) {
        return base::Unexpected(err);
      }
      if (written == nullptr) continue;
      // Counts the leading elements that are unchanged. Pushing 3 onto [1, 2] gives kept == 2, so
      // only "a.2" is recorded. If the operator also reordered or cut the array, kept stays below
      // the old length and the whole path "a" is recorded. The size check keeps now[kept] in
      // range.
      size_t kept = 0;
      if (may_append && slot->doc.size() >= before.doc.size()) {
        const std::vector<Field>& was = before.doc.fields();
        const std::vector<Field>& now = slot->doc.fields();
        while (kept < was.size() && EncodeDocument(Document().Append("", was[kept].value)) ==
                                        EncodeDocument(Document().Append("", now[kept].value))) {
          ++kept;
        }
      }
      if (may_append && kept == before.doc.size()) {
        // When nothing was appended, as with $addToSet of a present value, the loop does not run
        // and no path is recorded.
        for (size_t i = kept; i < slot->doc.size(); ++i) {
          written->push_back(path + "." + std::to_string(i));
        }
      } else {
        written->push_back(std::move(path));
      }
    }
  }
  const Value* new_id = doc.Get("_id");
  // The final guard for _id, whatever operator or path touched it. A document that had no _id may
  // gain one.
  if (old_id != nullptr &&
      (new_id == nullptr || EncodeDocument(Document().Append("", *old_id)) !=
                                EncodeDocument(Document().Append("", *new_id)))) {
    return base::Unexpected(
        CmdError(kImmutableField,
                 "Performing an update on the path '_id' would modify the immutable field '_id'"));
  }
  return doc;
}

namespace {

base::Error BadDiff(std::string_view what) {
  return CmdError(kFailedToParse, fmt::format("Malformed delta update: {}", what));
}

// Declared ahead because the array, document and sub-diff functions call each other.
base::Result<Value> ApplyArrayDiff(Value array, const Document& diff, int depth);

base::Result<Document> ApplyDocumentDiff(Document doc, const Document& diff, int depth);

// A sub-diff applied to v (a missing value starts empty, of the kind the diff is for). A value
// of the other kind is left alone: the diff was made against another history of the field.
base::Result<Value> ApplySubDiff(const Value* v, const Value& sub, int depth) {
  if (sub.type != Type::kDocument) return base::Unexpected(BadDiff("a sub-diff is not an object"));
  // A truthy "a" marks the sub-diff as one for an array; without it the sub-diff is read as one
  // for a document.
  const Value* a = sub.doc.Get("a");
  bool array = a != nullptr && Truthy(*a);
  if (array) {
    // Returned unchanged and without an error, so the rest of the diff still applies.
    if (v != nullptr && v->type != Type::kArray) return *v;
    return ApplyArrayDiff(v != nullptr ? *v : Value::Array({}), sub.doc, depth + 1);
  }
  if (v != nullptr && v->type != Type::kDocument) return *v;
  base::Result<Document> d =
      ApplyDocumentDiff(v != nullptr ? v->doc : Document(), sub.doc, depth + 1);
  if (!d) return base::Unexpected(d.error());
  return Value::Doc(std::move(*d));
}

// Applies the fields in the order the diff lists them: "l" sets the length, "u<index>" replaces an
// element, "s<index>" applies a nested diff to one. The array is passed by value, so a failure
// part way does not reach the caller's.
base::Result<Value> ApplyArrayDiff(Value array, const Document& diff, int depth) {
  std::vector<Field>& items = array.doc.fields();
  for (const Field& f : diff.fields()) {
    if (f.key == "a") continue;
    if (f.key == "l") {
      int64_t n = 0;
      if (!f.value.AsInt64(&n) || n < 0) return base::Unexpected(BadDiff("a bad array length"));
      // Cuts the array when n is smaller and pads it with nulls when it is larger.
      items.resize(static_cast<size_t>(n), Field{"", Value::Null()});
      continue;
    }
    size_t index = 0;
    // At least two characters are needed so that something follows the letter: "u12" is index 12,
    // and "u" alone is refused.
    if (f.key.size() < 2 || (f.key[0] != 'u' && f.key[0] != 's') ||
        !ParseArrayIndex(std::string_view(f.key).substr(1), &index)) {
      return base::Unexpected(BadDiff(fmt::format("unknown array diff field '{}'", f.key)));
    }
    // Elements past the end are padded with nulls; a diff may not ask for far more of them than
    // any document could hold.
    if (index > items.size() + (1u << 20)) {
      return base::Unexpected(BadDiff(fmt::format("array index {} is out of range", index)));
    }
    if (f.key[0] == 'u') {
      if (items.size() <= index) items.resize(index + 1, Field{"", Value::Null()});
      items[index].value = f.value;
      continue;
    }
    // The pointer is null past the end, so the sub-diff starts from an empty value. It is not used
    // after the resize below, which may move the elements.
    const Value* at = index < items.size() ? &items[index].value : nullptr;
    base::Result<Value> next = ApplySubDiff(at, f.value, depth);
    if (!next) return next;
    if (items.size() <= index) items.resize(index + 1, Field{"", Value::Null()});
    items[index].value = std::move(*next);
  }
  return array;
}

base::Result<Document> ApplyDocumentDiff(Document doc, const Document& diff, int depth) {
  // The outermost diff has depth 0, and each nested sub-diff, array or document, adds one.
  if (depth > 100) return base::Unexpected(BadDiff("nested too deep"));
  const Document* deleted = nullptr;
  const Document* updated = nullptr;
  const Document* inserted = nullptr;
  // The sections are only checked and remembered here. This way the order of application is fixed
  // below and does not depend on the order of keys in the diff, and a bad key is found before doc
  // changes.
  for (const Field& f : diff.fields()) {
    if (f.key == "d" || f.key == "u" || f.key == "i") {
      if (f.value.type != Type::kDocument) {
        return base::Unexpected(BadDiff(fmt::format("'{}' is not an object", f.key)));
      }
      (f.key == "d" ? deleted : f.key == "u" ? updated : inserted) = &f.value.doc;
    } else if (f.key.size() < 2 || f.key[0] != 's') {
      return base::Unexpected(BadDiff(fmt::format("unknown diff field '{}'", f.key)));
    }
  }
  // Deletions come first, then updates, nested diffs and insertions.
  if (deleted != nullptr) {
    for (const Field& f : deleted->fields()) doc.Remove(f.key);
  }
  if (updated != nullptr) {
    for (const Field& f : updated->fields()) doc.Set(f.key, f.value);
  }
  for (const Field& f : diff.fields()) {
    // Only "d", "u" and "i" are skipped, as the first loop has refused other keys. For the rest
    // the leading letter is cut off: "sqty" is the nested diff of the field "qty".
    if (f.key.size() < 2 || f.key[0] != 's') continue;
    std::string_view name = std::string_view(f.key).substr(1);
    base::Result<Value> next = ApplySubDiff(doc.Get(name), f.value, depth);
    if (!next) return base::Unexpected(next.error());
    doc.Set(name, std::move(*next));
  }
  if (inserted != nullptr) {
    // Removing a field before appending it puts it at the end even if it was there already, so
    // inserted fields come last, in the order the diff gives them.
    for (const Field& f : inserted->fields()) {
      doc.Remove(f.key);
      doc.Append(f.key, f.value);
    }
  }
  return doc;
}

}  // namespace

// Checks the envelope strictly, with $v equal to 2, diff a document and no other fields, and then
// applies the diff to a copy of doc.
base::Result<Document> ApplyDeltaUpdate(const Document& doc, const Value& update) {
  if (update.type != Type::kDocument) {
    return base::Unexpected(BadDiff("the oplog update is not an object"));
  }
  const Value* version = update.doc.Get("$v");
  int64_t v = 0;
  if (version == nullptr || !version->AsInt64(&v) || v != 2) {
    return base::Unexpected(CmdError(4772600,
                                     "Unsupported update version: the oplog update must "
                                     "be a delta update with $v: 2"));
  }
  const Value* diff = update.doc.Get("diff");
  if (diff == nullptr || diff->type != Type::kDocument) {
    return base::Unexpected(BadDiff("'diff' is missing or not an object"));
  }
  for (const Field& f : update.doc.fields()) {
    if (f.key != "$v" && f.key != "diff") {
      return base::Unexpected(BadDiff(fmt::format("unknown field '{}'", f.key)));
    }
  }
  base::Result<Document> out = ApplyDocumentDiff(doc, diff->doc, 0);
  if (!out) return out;
  // The same _id rule as in ApplyUpdate: a delta may not remove or change an existing _id.
  const Value* old_id = doc.Get("_id");
  const Value* new_id = out->Get("_id");
  if (old_id != nullptr &&
      (new_id == nullptr || EncodeDocument(Document().Append("", *old_id)) !=
                                EncodeDocument(Document().Append("", *new_id)))) {
    return base::Unexpected(
        CmdError(kImmutableField,
                 "Performing an update on the path '_id' would modify the immutable field '_id'"));
  }
  return out;
}

// Builds the document that an upsert starts from, using the filter's equality conditions. {a: 5,
// b: {$gt: 3}, "c.d": {$eq: 1}} gives {a: 5, c: {d: 1}}; the range on b adds nothing.
base::Result<Document> UpsertSeed(const Document& filter) {
  Document seed;
  // Writes through FindSlot, so dotted paths become nested documents and a repeated path takes the
  // later value. {a: 1, "a.b": 2} is an error, since the scalar at a blocks the second path.
  auto add = [&](const std::string& path, const Value& v) -> base::Error {
    Value* slot = nullptr;
    if (base::Error err = FindSlot(seed, SplitPath(path), true, &slot)) return err;
    *slot = v;
    return nullptr;
  };
  for (const Field& f : filter.fields()) {
    if (f.key == "$and" && f.value.type == Type::kArray) {
      for (const Field& clause : f.value.doc.fields()) {
        // Each clause is seeded by a recursive call, which also handles a nested $and. Clauses
        // that are not documents are passed over.
        if (clause.value.type != Type::kDocument) continue;
        base::Result<Document> sub = UpsertSeed(clause.value.doc);
        if (!sub) return sub;
        for (const Field& s : sub->fields()) {
          if (base::Error err = add(s.key, s.value)) return base::Unexpected(err);
        }
      }
      continue;
    }
    // Other top-level operators, $or among them, add nothing to the seed.
    if (!f.key.empty() && f.key[0] == '$') continue;
    const Value& v = f.value;
    // The first key decides whether a document holds operators. An empty document, or one with
    // ordinary fields, is a plain value to be equal to and is copied whole.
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
