/*
 * Runs aggregation stages over documents held in memory. RunStages walks the stages in order: each
 * builds next, usually from docs, next becomes docs for the following stage, and the first error
 * ends the run. Filters, flag-only projections, sorting and expressions go to the matcher, query
 * and expression code; grouping, unwinding, bucketing and sampling are done here. $bucketAuto
 * sends each bucket through GroupStage, and $facet and $unionWith call RunStages again on their
 * own stage lists with the same context. The $sample generator is the one state that outlives a
 * call, and it is per thread.
 */
#include "testcluster/query/pipeline.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "testcluster/core/errors.h"
#include "testcluster/query/compare.h"
#include "testcluster/query/expression.h"
#include "testcluster/query/matcher.h"
#include "testcluster/query/path.h"
#include "testcluster/query/query.h"

namespace testcluster {
namespace {

constexpr int32_t kLocation15955 = 15955;  // $group's _id is missing

base::Error StageTypeError(std::string_view stage, std::string_view expected) {
  return CmdError(kFailedToParse,
                  fmt::format("the {} stage specification must be {}", stage, expected));
}

// In $project a boolean or number means include or exclude, and any other value is an expression
// to compute. So {a: 5} includes a and does not set it to 5.
bool IsFlag(const Value& v) { return v.type == Type::kBoolean || v.IsNumber(); }

// Sets (a value) or removes (none) the field at a dotted path of $addFields. Missing parents are
// made documents, and so are parents of another type, as a server does; a path through an array
// (which a server applies to every element) is not implemented.
base::Error AddFieldAtPath(Document& doc, std::string_view path, std::optional<Value> v) {
  const size_t dot = path.find('.');
  if (dot == std::string_view::npos) {
    if (v) {
      doc.Set(path, std::move(*v));
    } else {
      doc.Remove(path);
    }
    return nullptr;
  }
  const std::string_view head = path.substr(0, dot);
  Value* child = doc.Get(head);
  // An array can only be met while walking parents that already existed, because a parent created
  // below starts out empty. A refusal here therefore leaves the document as it was.
  if (child != nullptr && child->type == Type::kArray) {
    return NotImplemented(fmt::format("$addFields through the array at '{}'", head));
  }
  if (child == nullptr || child->type != Type::kDocument) {
    if (!v) return nullptr;  // nothing there to remove
    doc.Set(head, Value::Doc(Document()));
    // The pointer is fetched again because the old one was null or referred to the value just
    // replaced. For the path a.b on {a: 5}, a becomes an empty document and the recursion then
    // sets b in it, giving {a: {b: v}}.
    child = doc.Get(head);
  }
  return AddFieldAtPath(child->doc, path.substr(dot + 1), std::move(v));
}

// Once a dotted path has passed, none of its components is empty, so AddFieldAtPath can cut at
// each dot without looking for empty names.
base::Error CheckAddFieldsPath(std::string_view key) {
  if (key.starts_with("$") || key.starts_with(".") || key.ends_with(".") ||
      key.find("..") != std::string::npos) {
    return NotImplemented(fmt::format("$addFields on the path '{}'", key));
  }
  return nullptr;
}

// Every field is computed from the input document, so the input is copied to keep it whole
// while fields are added (see AddOneField for a spec of one).
base::Result<Document> AddFields(const Document& doc, const Document& spec) {
  Document out = doc;
  for (const Field& f : spec.fields()) {
    if (base::Error err = CheckAddFieldsPath(f.key)) return base::Unexpected(err);
    // Evaluates against doc and not out, so fields of one spec do not see each other. With {a: 5}
    // and the spec {a: 1, b: "$a"}, b becomes 5. An expression without a value yields an empty
    // optional, which makes AddFieldAtPath remove the field.
    base::Result<std::optional<Value>> v = Evaluate(f.value, doc);
    if (!v) return base::Unexpected(v.error());
    if (base::Error err = AddFieldAtPath(out, f.key, std::move(*v))) {
      return base::Unexpected(err);
    }
  }
  return out;
}

// AddFields with a spec of one field over a document its owner gives up: the value is computed
// before the document changes, so the document is changed in place.
base::Error AddOneField(Document& doc, const Field& f) {
  if (base::Error err = CheckAddFieldsPath(f.key)) return err;
  base::Result<std::optional<Value>> v = Evaluate(f.value, doc);
  if (!v) return v.error();
  return AddFieldAtPath(doc, f.key, std::move(*v));
}

// A $project with computed fields: _id unless excluded, then each field in the spec's order.
base::Result<Document> ProjectComputed(const Document& doc, const Document& spec) {
  Document out;
  const Value* id_spec = spec.Get("_id");
  // True when _id is not mentioned, is computed, or carries a true flag. The next test leaves a
  // computed _id out, because the loop below adds it at its place in the spec; copying the input's
  // _id as well would put it first with the old value.
  bool id_out = id_spec == nullptr || !IsFlag(*id_spec) || Truthy(*id_spec);
  if (id_out && (id_spec == nullptr || IsFlag(*id_spec))) {
    if (const Value* id = doc.Get("_id")) out.Append("_id", *id);
  }
  for (const Field& f : spec.fields()) {
    if (f.key.find('.') != std::string::npos) {
      return base::Unexpected(NotImplemented(fmt::format("$project on the path '{}'", f.key)));
    }
    if (f.key == "_id" && IsFlag(f.value)) continue;
    if (IsFlag(f.value)) {
      // RunStages comes here only when some field is computed, which makes the projection an
      // inclusion. _id was handled above, so a false flag on another field contradicts that.
      if (!Truthy(f.value)) {
        return base::Unexpected(CmdError(
            31254, fmt::format("Invalid $project :: caused by :: Cannot do exclusion on field {} "
                               "in inclusion projection",
                               f.key)));
      }
      if (const Value* v = doc.Get(f.key)) out.Append(f.key, *v);
      continue;
    }
    base::Result<std::optional<Value>> v = Evaluate(f.value, doc);
    if (!v) return base::Unexpected(v.error());
    // A computed field without a value is left out of the result instead of becoming null.
    if (*v) out.Set(f.key, std::move(**v));
  }
  return out;
}

// One output field of $group, taken from the spec: {total: {$sum: "$n"}} gives field "total", op
// "$sum" and expr "$n".
struct Accumulator {
  std::string field;
  std::string op;
  Value expr;
};

// Running state for one _id. The vectors are parallel to the accumulator list, so index i in each
// belongs to accumulator i. $first, $push and $addToSet build their result in values, while $sum
// uses the two flags and the two sums and chooses its type at the end.
struct Group {
  Value id;
  std::vector<Value> values;  // one per accumulator
  std::vector<bool> started;
  // Both flags start true and can only turn false. all_int32 records that the numbers summed so
  // far were all Int32; all_integral records that isum still holds their exact total.
  std::vector<bool> all_int32, all_integral;
  // Kept alongside isum from the first number, so falling back to a double loses none of the
  // earlier ones: 1, 2 and 0.5 leave dsum at 3.5.
  std::vector<double> dsum;
  std::vector<int64_t> isum;
};

// The accumulators are checked before a document is read, so a bad spec fails on empty input too.
// Groups are found by a linear search and come out in the order their keys first appear, which
// makes the cost grow with documents times groups. Empty input gives no groups, even when _id is a
// constant.
base::Result<std::vector<Document>> GroupStage(const std::vector<Document>& docs,
                                               const Document& spec) {
  const Value* id_expr = spec.Get("_id");
  if (id_expr == nullptr) {
    return base::Unexpected(CmdError(kLocation15955, "a group specification must include an _id"));
  }
  std::vector<Accumulator> accs;
  for (const Field& f : spec.fields()) {
    if (f.key == "_id") continue;
    if (f.value.type != Type::kDocument || f.value.doc.size() != 1) {
      return base::Unexpected(
          CmdError(40234, fmt::format("The field '{}' must be an accumulator object", f.key)));
    }
    const Field& a = f.value.doc.fields()[0];
    if (a.key != "$sum" && a.key != "$first" && a.key != "$push" && a.key != "$addToSet") {
      return base::Unexpected(NotImplemented(fmt::format("$group accumulator '{}'", a.key)));
    }
    accs.push_back({f.key, a.key, a.value});
  }
  std::vector<Group> groups;
  for (const Document& d : docs) {
    base::Result<std::optional<Value>> id = Evaluate(*id_expr, d);
    if (!id) return base::Unexpected(id.error());
    // Documents for which the _id expression has no value share a group with those where it is
    // null.
    Value key = *id ? **id : Value::Null();
    Group* g = nullptr;
    for (Group& have : groups) {
      if (CompareValues(have.id, key) == 0) g = &have;
    }
    if (g == nullptr) {
      size_t n = accs.size();
      groups.push_back(Group{key, std::vector<Value>(n), std::vector<bool>(n, false),
                             std::vector<bool>(n, true), std::vector<bool>(n, true),
                             std::vector<double>(n, 0), std::vector<int64_t>(n, 0)});
      // This pointer lasts for one document only; a later push_back may move the groups, and the
      // search above runs again for the next document.
      g = &groups.back();
    }
    for (size_t i = 0; i < accs.size(); ++i) {
      base::Result<std::optional<Value>> v = Evaluate(accs[i].expr, d);
      if (!v) return base::Unexpected(v.error());
      if (accs[i].op == "$first") {
        // The first document decides even when its expression has no value: the result is then
        // null, and a later document's value does not replace it.
        if (!g->started[i]) g->values[i] = *v ? **v : Value::Null();
      } else if (accs[i].op == "$push") {
        if (!g->started[i]) g->values[i] = Value::Array({});
        // Arrays are kept as documents keyed by position, so the current size, written in decimal,
        // is the key of the new element: "0", then "1". A missing value is skipped, but an
        // explicit null is pushed.
        if (*v) g->values[i].doc.Append(std::to_string(g->values[i].doc.size()), **v);
      } else if (accs[i].op == "$addToSet") {
        if (!g->started[i]) g->values[i] = Value::Array({});
        bool seen = false;
        for (const Field& have : g->values[i].doc.fields()) {
          seen = seen || (*v && CompareValues(have.value, **v) == 0);
        }
        if (*v && !seen) g->values[i].doc.Append(std::to_string(g->values[i].doc.size()), **v);
      } else if (*v && (*v)->IsNumber()) {  // $sum ignores what is not a number
        const Value& x = **v;
        int64_t n = 0;
        // Doubles and decimals count as non-integral even when whole, so summing Int32 1 and
        // Double 2.0 gives the double 3.0.
        bool integral = x.type != Type::kDouble && x.type != Type::kDecimal128 && x.AsInt64(&n);
        g->all_int32[i] = g->all_int32[i] && x.type == Type::kInt32;
        // The addition happens inside the condition, hence the empty body. On overflow the builtin
        // stores a wrapped total, and clearing all_integral stops isum from being added to or read
        // again; the result is then taken from dsum.
        if (integral && g->all_integral[i] && !__builtin_add_overflow(g->isum[i], n, &g->isum[i])) {
        } else {
          g->all_integral[i] = false;
        }
        g->dsum[i] += x.AsDouble();
      }
      // Set even when the value was missing, otherwise the next document would reset a $push or
      // $addToSet array or replace a null kept by $first.
      g->started[i] = true;
    }
  }
  std::vector<Document> out;
  for (Group& g : groups) {
    Document d;
    d.Append("_id", g.id);
    for (size_t i = 0; i < accs.size(); ++i) {
      Value v = g.values[i];
      if (accs[i].op == "$sum") {
        // Int32 inputs stay Int32 while the total fits. Two values of 2000000000 add up to
        // 4000000000, which is above INT32_MAX, so the result becomes Int64. A group without a
        // single number ends as Int32 0, since neither flag was cleared.
        if (g.all_integral[i] && g.all_int32[i] && g.isum[i] >= INT32_MIN &&
            g.isum[i] <= INT32_MAX) {
          v = Value::Int32(static_cast<int32_t>(g.isum[i]));
        } else if (g.all_integral[i]) {
          v = Value::Int64(g.isum[i]);
        } else {
          v = Value::Double(g.dsum[i]);
        }
      } else if ((accs[i].op == "$push" || accs[i].op == "$addToSet") && !g.started[i]) {
        v = Value::Array({});
      }
      d.Append(accs[i].field, std::move(v));
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Serves $skip and $limit. Refusing negative values here is what allows the caller to cast the
// result to size_t.
base::Result<int64_t> NonNegative(const Value& v, std::string_view stage) {
  int64_t n = 0;
  if (!v.AsInt64(&n) || n < 0) {
    return base::Unexpected(CmdError(
        kBadValue, fmt::format("invalid argument to {} stage: Expected a non-negative number "
                               "in: {}: {}",
                               stage, stage, ToDebugString(v))));
  }
  return n;
}

// Sets the value at a dotted path whose parents are documents (as $unwind found them).
void SetPath(Document& doc, const std::vector<std::string_view>& parts, size_t i, Value v) {
  if (i + 1 == parts.size()) {
    doc.Set(parts[i], std::move(v));
    return;
  }
  Value* child = doc.Get(parts[i]);
  // A parent that is absent or not a document ends the walk without a change and without an error.
  if (child == nullptr || child->type != Type::kDocument) return;
  SetPath(child->doc, parts, i + 1, std::move(v));
}

void RemovePath(Document& doc, const std::vector<std::string_view>& parts, size_t i) {
  if (i + 1 == parts.size()) {
    doc.Remove(parts[i]);
    return;
  }
  Value* child = doc.Get(parts[i]);
  if (child != nullptr && child->type == Type::kDocument) RemovePath(child->doc, parts, i + 1);
}

// The value at a path through documents only (what $unwind unwinds).
const Value* DocumentPath(const Document& doc, const std::vector<std::string_view>& parts) {
  // SplitPath returns at least one component, so parts[0] exists. The walk does not enter arrays:
  // for a.b with a holding an array the result is null, which $unwind treats as a missing value.
  // The pointer returned refers into doc and is lost when that part of doc changes.
  const Value* v = doc.Get(parts[0]);
  for (size_t i = 1; i < parts.size() && v != nullptr; ++i) {
    v = v->type == Type::kDocument ? v->doc.Get(parts[i]) : nullptr;
  }
  return v;
}

base::Result<std::vector<Document>> Unwind(std::vector<Document> docs, const Value& spec) {
  // The spec is either the path string itself or a document with options. Both forms leave path
  // pointing at the value to check, so the tests below the option loop serve the two alike.
  const Value* path = &spec;
  bool preserve = false;
  std::optional<std::string> index_field;
  if (spec.type == Type::kDocument) {
    path = spec.doc.Get("path");
    for (const Field& f : spec.doc.fields()) {
      if (f.key == "path") continue;
      if (f.key == "preserveNullAndEmptyArrays") {
        if (f.value.type != Type::kBoolean) {
          return base::Unexpected(
              CmdError(28809,
                       "expected a boolean for the preserveNullAndEmptyArrays option to $unwind "
                       "stage"));
        }
        preserve = f.value.num != 0;
      } else if (f.key == "includeArrayIndex") {
        if (f.value.type != Type::kString || f.value.str.empty() || f.value.str.starts_with("$")) {
          return base::Unexpected(
              CmdError(28810,
                       "expected a non-empty string for the includeArrayIndex option to $unwind "
                       "stage"));
        }
        index_field = f.value.str;
      } else {
        return base::Unexpected(
            CmdError(28811, fmt::format("unrecognized option to $unwind stage: {}", f.key)));
      }
    }
    if (path == nullptr) {
      return base::Unexpected(CmdError(28812, "no path specified to $unwind stage"));
    }
  } else if (spec.type != Type::kString) {
    return base::Unexpected(
        CmdError(15981,
                 "expected either a string or an object as specification for $unwind "
                 "stage"));
  }
  if (path->type != Type::kString) {
    return base::Unexpected(CmdError(28808, "expected a string as the path for $unwind stage"));
  }
  // Refuses a missing prefix, a lone "$" and names starting with "$$", so the text after the first
  // character is a non-empty field path.
  if (!path->str.starts_with("$") || path->str.size() < 2 || path->str.starts_with("$$")) {
    return base::Unexpected(CmdError(
        28818,
        fmt::format("path option to $unwind stage should be prefixed with a '$': {}", path->str)));
  }
  // parts holds views into this string, so it must stay alive and unchanged until the loop over
  // the documents ends. index_parts depends on index_field in the same way.
  std::string path_text = path->str.substr(1);
  std::vector<std::string_view> parts = SplitPath(path_text);
  for (std::string_view p : parts) {
    if (p.empty()) {
      return base::Unexpected(CmdError(15998, "FieldPath field names may not be empty strings."));
    }
  }
  std::vector<std::string_view> index_parts;
  if (index_field) index_parts = SplitPath(*index_field);
  std::vector<Document> out;
  for (Document& d : docs) {
    const Value* v = DocumentPath(d, parts);
    if (v != nullptr && v->type == Type::kArray && !v->doc.empty()) {
      Value arr = *v;
      for (size_t i = 0; i < arr.doc.size(); ++i) {
        // Each element gets its own copy of the whole document, with the array replaced by that
        // element: {x: 1, a: [7, 8]} unwound on a gives {x: 1, a: 7} and {x: 1, a: 8}.
        Document copy = d;
        SetPath(copy, parts, 0, arr.doc.fields()[i].value);
        if (index_field) SetPath(copy, index_parts, 0, Value::Int64(static_cast<int64_t>(i)));
        out.push_back(std::move(copy));
      }
      continue;
    }
    // Non-empty arrays have been dealt with, so an array here is empty and counts as no value. The
    // answer is stored before RemovePath runs, because v points into d and must not be read after
    // that. With preserve set, an empty array field is dropped from the document while a null
    // stays; a scalar passes through as if it were a single element.
    bool nullish = v == nullptr || v->type == Type::kNull || v->type == Type::kUndefined ||
                   v->type == Type::kArray;
    if (nullish && !preserve) continue;
    if (v != nullptr && v->type == Type::kArray) RemovePath(d, parts, 0);
    if (index_field) SetPath(d, index_parts, 0, nullish ? Value::Null() : Value::Int64(0));
    out.push_back(std::move(d));
  }
  return out;
}

base::Result<std::vector<Document>> ReplaceRoot(std::vector<Document> docs, std::string_view name,
                                                const Value& spec) {
  // $replaceWith takes the expression directly, $replaceRoot wraps it in newRoot. After this block
  // expr points at the expression in both forms.
  const Value* expr = &spec;
  if (name == "$replaceRoot") {
    if (spec.type != Type::kDocument) return base::Unexpected(StageTypeError(name, "an object"));
    expr = spec.doc.Get("newRoot");
    if (expr == nullptr || spec.doc.size() != 1) {
      return base::Unexpected(CmdError(40231, "no newRoot specified for the $replaceRoot stage"));
    }
  }
  if (base::Error err = ValidateExpression(*expr)) return base::Unexpected(err);
  std::vector<Document> out;
  for (const Document& d : docs) {
    base::Result<std::optional<Value>> v = EvaluateExpression(*expr, d);
    if (!v) return base::Unexpected(v.error());
    // A missing value and a value that is not a document fail alike, and one such document fails
    // the whole stage; none is skipped.
    if (!*v || (*v)->type != Type::kDocument) {
      return base::Unexpected(CmdError(
          40228, fmt::format("'newRoot' expression must evaluate to an object, but resulting "
                             "value was: {}. Type of resulting value: '{}'. Input document: {}",
                             *v ? ToDebugString(**v) : "MISSING",
                             *v ? TypeName((*v)->type) : "missing", ToDebugString(d))));
    }
    out.push_back(std::move((*v)->doc));
  }
  return out;
}

base::Result<std::vector<Document>> Sample(std::vector<Document> docs, const Value& spec) {
  if (spec.type != Type::kDocument) {
    return base::Unexpected(CmdError(28745, "the $sample stage specification must be an object"));
  }
  const Value* size = nullptr;
  for (const Field& f : spec.doc.fields()) {
    if (f.key != "size") {
      return base::Unexpected(
          CmdError(28748, fmt::format("unrecognized option to $sample: {}", f.key)));
    }
    size = &f.value;
  }
  if (size == nullptr) {
    return base::Unexpected(CmdError(28749, "$sample stage must specify a size"));
  }
  if (!size->IsNumber()) {
    return base::Unexpected(CmdError(28746, "size argument to $sample must be a number"));
  }
  double n = size->AsDouble();
  // Written as a negation so that NaN, for which every comparison is false, is refused along with
  // negative numbers.
  if (!(n >= 0)) {
    return base::Unexpected(CmdError(28747, "size argument to $sample must not be negative"));
  }
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::shuffle(docs.begin(), docs.end(), rng);
  // Comparing as doubles keeps a huge or infinite size away from the cast; such a size returns all
  // documents, shuffled. A fraction is cut off, so 2.7 keeps two.
  if (n < static_cast<double>(docs.size())) docs.resize(static_cast<size_t>(n));
  return docs;
}

// Sorts the documents by the groupBy key, cuts the sorted run into ranges and sends each range
// through GroupStage. Options are checked first, but faults in the accumulators surface in
// GroupStage, and so only when there is at least one document.
base::Result<std::vector<Document>> BucketAuto(const std::vector<Document>& docs,
                                               const Value& spec) {
  if (spec.type != Type::kDocument) {
    return base::Unexpected(CmdError(40240, "The argument to $bucketAuto must be an object"));
  }
  const Value* group_by = nullptr;
  const Value* buckets = nullptr;
  const Value* output = nullptr;
  for (const Field& f : spec.doc.fields()) {
    if (f.key == "groupBy") {
      group_by = &f.value;
    } else if (f.key == "buckets") {
      buckets = &f.value;
    } else if (f.key == "output") {
      if (f.value.type != Type::kDocument) {
        return base::Unexpected(
            CmdError(40244, "The $bucketAuto 'output' field must be an object"));
      }
      output = &f.value;
    } else if (f.key == "granularity") {
      return base::Unexpected(NotImplemented("$bucketAuto granularity"));
    } else {
      return base::Unexpected(
          CmdError(40245, fmt::format("Unrecognized option to $bucketAuto: {}.", f.key)));
    }
  }
  if (group_by == nullptr || buckets == nullptr) {
    return base::Unexpected(
        CmdError(40246, "$bucketAuto requires 'groupBy' and 'buckets' to be specified"));
  }
  if (!((group_by->type == Type::kString && group_by->str.starts_with("$")) ||
        group_by->type == Type::kDocument)) {
    return base::Unexpected(
        CmdError(40239,
                 "The $bucketAuto 'groupBy' field must be defined as a $-prefixed path or an "
                 "expression object"));
  }
  int64_t n = 0;
  if (!buckets->IsNumber() || !buckets->AsInt64(&n) || n > std::numeric_limits<int32_t>::max()) {
    return base::Unexpected(CmdError(
        40241, fmt::format("The $bucketAuto 'buckets' field must be a numeric value, but found "
                           "type: {}",
                           TypeName(buckets->type))));
  }
  if (n <= 0) {
    return base::Unexpected(CmdError(
        40243,
        fmt::format("The $bucketAuto 'buckets' field must be greater than 0, but found: {}", n)));
  }
  if (base::Error err = ValidateExpression(*group_by)) return base::Unexpected(err);
  // The group spec each bucket's documents go through: its accumulators, count by default.
  Document group;
  // A constant _id puts all members of a bucket into one group; the real _id, with min and max, is
  // built afterwards.
  group.Append("_id", Value::Null());
  if (output != nullptr) {
    for (const Field& f : output->doc.fields()) group.Append(f.key, f.value);
  } else {
    group.Append("count", Value::Doc(Document().Append("$sum", Value::Int32(1))));
  }
  struct Keyed {
    Value key;
    // Points into docs, which must stay unchanged until the members are copied out below.
    const Document* doc;
  };
  std::vector<Keyed> keyed;
  for (const Document& d : docs) {
    base::Result<std::optional<Value>> k = EvaluateExpression(*group_by, d);
    if (!k) return base::Unexpected(k.error());
    keyed.push_back({*k ? std::move(**k) : Value::Null(), &d});
  }
  // A stable sort keeps documents with equal keys in input order, which $first and $push in the
  // output can observe.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const Keyed& a, const Keyed& b) { return CompareValues(a.key, b.key) < 0; });
  // Buckets of about the same size; equal keys never straddle two buckets.
  size_t per =
      std::max<size_t>(1, static_cast<size_t>(std::llround(static_cast<double>(keyed.size()) /
                                                           static_cast<double>(n))));
  std::vector<std::pair<size_t, size_t>> ranges;  // [begin, end) into keyed
  size_t at = 0;
  while (at < keyed.size()) {
    // The last bucket allowed takes all that is left, so ten documents in three buckets split 3,
    // 3, 4. Fewer buckets than asked for can result: eight in five gives a size of 2 and four
    // buckets.
    size_t end = ranges.size() + 1 == static_cast<size_t>(n) ? keyed.size()
                                                             : std::min(keyed.size(), at + per);
    while (end < keyed.size() && CompareValues(keyed[end].key, keyed[end - 1].key) == 0) ++end;
    ranges.emplace_back(at, end);
    at = end;
  }
  std::vector<Document> out;
  for (size_t r = 0; r < ranges.size(); ++r) {
    auto [b, e] = ranges[r];
    std::vector<Document> members;
    for (size_t i = b; i < e; ++i) members.push_back(*keyed[i].doc);
    base::Result<std::vector<Document>> g = GroupStage(members, group);
    if (!g) return base::Unexpected(g.error());
    Document bucket;
    Document id;
    id.Append("min", keyed[b].key);
    // max is the next bucket's min and thus lies outside the bucket, except in the last one, where
    // it is the largest key present. For the keys 1, 1, 1, 2 above, the buckets read 1 to 2 and 2
    // to 2.
    id.Append("max", r + 1 < ranges.size() ? keyed[ranges[r + 1].first].key : keyed[e - 1].key);
    bucket.Append("_id", Value::Doc(std::move(id)));
    // Index 0 exists because a range holds at least one document and the constant _id yields
    // exactly one group.
    for (Field& f : (*g)[0].fields()) {
      if (f.key != "_id") bucket.Append(f.key, std::move(f.value));
    }
    out.push_back(std::move(bucket));
  }
  return out;
}

}  // namespace

// The view returned points into the stage and lives as long as it does. Callers also rely on the
// size check here when they read fields()[0].
base::Result<std::string_view> StageName(const Value& stage) {
  if (stage.type != Type::kDocument || stage.doc.size() != 1) {
    return base::Unexpected(
        CmdError(40323, "A pipeline stage specification object must contain exactly one field."));
  }
  std::string_view name = stage.doc.fields()[0].key;
  return name;
}

// There are two kinds of failure to tell apart: an error, and an empty optional when the
// expression simply has no value for this document.
base::Result<std::optional<Value>> Evaluate(const Value& expr, const Document& doc) {
  return EvaluateExpression(expr, doc);
}

base::Result<std::vector<Document>> RunStages(std::vector<Document> docs,
                                              const std::vector<const Value*>& stages) {
  return RunStages(std::move(docs), stages, StageContext{});
}

base::Result<std::vector<Document>> RunStages(std::vector<Document> docs,
                                              const std::vector<const Value*>& stages,
                                              const StageContext& context) {
  // A stage is examined when its turn comes, so a fault in a later one is reported only after the
  // earlier ones have run, and an error from those hides it.
  for (const Value* stage : stages) {
    base::Result<std::string_view> name_or = StageName(*stage);
    if (!name_or) return base::Unexpected(name_or.error());
    std::string_view name = *name_or;
    const Value& spec = stage->doc.fields()[0].value;
    std::vector<Document> next;
    if (name == "$match") {
      if (spec.type != Type::kDocument) return base::Unexpected(StageTypeError(name, "an object"));
      // Validated once ahead of the loop, so a malformed filter fails even when no documents reach
      // the stage.
      if (base::Error err = ValidateFilter(spec.doc)) return base::Unexpected(err);
      for (Document& d : docs) {
        base::Result<bool> m = MatchesOrError(spec.doc, d);
        if (!m) return base::Unexpected(m.error());
        if (*m) next.push_back(std::move(d));
      }
    } else if (name == "$project") {
      if (spec.type != Type::kDocument || spec.doc.empty()) {
        return base::Unexpected(
            CmdError(51272,
                     "Invalid $project :: caused by :: projection specification must "
                     "have at least one field"));
      }
      bool plain = true;
      // One computed field is enough to leave the plain route: {a: 1, b: 0} goes to ProjectEach,
      // {a: 1, b: "$c"} to ProjectComputed, where dotted paths are refused.
      for (const Field& f : spec.doc.fields()) plain = plain && IsFlag(f.value);
      if (plain) {
        if (base::Error err = ValidateProjection(spec.doc)) return base::Unexpected(err);
        ProjectEach(docs, spec.doc);
        next = std::move(docs);
      } else {
        for (const Document& d : docs) {
          base::Result<Document> p = ProjectComputed(d, spec.doc);
          if (!p) return base::Unexpected(p.error());
          next.push_back(std::move(*p));
        }
      }
    } else if (name == "$addFields" || name == "$set") {
      if (spec.type != Type::kDocument) return base::Unexpected(StageTypeError(name, "an object"));
      // With a single field there is no other expression that still needs the input, so the
      // document can be changed in place without a copy. If a later document fails, those already
      // changed are discarded with the error.
      if (spec.doc.size() == 1) {
        for (Document& d : docs) {
          if (base::Error err = AddOneField(d, spec.doc.fields()[0])) {
            return base::Unexpected(err);
          }
        }
        next = std::move(docs);
      } else {
        for (const Document& d : docs) {
          base::Result<Document> p = AddFields(d, spec.doc);
          if (!p) return base::Unexpected(p.error());
          next.push_back(std::move(*p));
        }
      }
    } else if (name == "$unset") {
      // $unset is rewritten as an exclusion projection: ["a", "b"] becomes {a: 0, b: 0}.
      Document exclusion;
      if (spec.type == Type::kString) {
        exclusion.Append(spec.str, Value::Int32(0));
      } else if (spec.type == Type::kArray && !spec.doc.empty()) {
        for (const Value* f : spec.Items()) {
          if (f->type != Type::kString) {
            return base::Unexpected(
                CmdError(31120,
                         "$unset specification must be a string or an array containing "
                         "only string values"));
          }
          exclusion.Append(f->str, Value::Int32(0));
        }
      } else {
        return base::Unexpected(CmdError(
            31002, "$unset specification must be a string or an array with at least one field"));
      }
      ProjectEach(docs, exclusion);
      next = std::move(docs);
    } else if (name == "$group") {
      if (spec.type != Type::kDocument) return base::Unexpected(StageTypeError(name, "an object"));
      base::Result<std::vector<Document>> g = GroupStage(docs, spec.doc);
      if (!g) return base::Unexpected(g.error());
      next = std::move(*g);
    } else if (name == "$sort") {
      if (spec.type != Type::kDocument || spec.doc.empty()) {
        return base::Unexpected(CmdError(15976, "$sort stage must have at least one sort key"));
      }
      if (base::Error err = ValidateSort(spec.doc)) return base::Unexpected(err);
      // Sorting moves pointers into docs, so docs must not change until the documents have been
      // copied out in their new order.
      std::vector<const Document*> order;
      for (const Document& d : docs) order.push_back(&d);
      SortDocuments(order, spec.doc);
      for (const Document* d : order) next.push_back(*d);
    } else if (name == "$skip" || name == "$limit") {
      base::Result<int64_t> n = NonNegative(spec, name);
      if (!n) return base::Unexpected(n.error());
      if (name == "$limit" && *n == 0) {
        return base::Unexpected(CmdError(15958, "the limit must be positive"));
      }
      // Clamping keeps the iterators below in range: a $skip of 10 over three documents gives k =
      // 3 and an empty result, and a $limit of 10 keeps all three.
      size_t k = std::min(docs.size(), static_cast<size_t>(*n));
      if (name == "$skip") {
        next.assign(std::make_move_iterator(docs.begin() + static_cast<ptrdiff_t>(k)),
                    std::make_move_iterator(docs.end()));
      } else {
        next.assign(std::make_move_iterator(docs.begin()),
                    std::make_move_iterator(docs.begin() + static_cast<ptrdiff_t>(k)));
      }
    } else if (name == "$count") {
      if (spec.type != Type::kString || spec.str.empty() || spec.str.starts_with("$") ||
          spec.str.find('.') != std::string::npos) {
        return base::Unexpected(
            CmdError(40156, "the count field must be a non-empty string without '$' or '.'"));
      }
      // Empty input produces no document at all, not a count of 0.
      if (!docs.empty()) {
        Document d;
        d.Append(spec.str, Value::Int32(static_cast<int32_t>(docs.size())));
        next.push_back(std::move(d));
      }
    } else if (name == "$unwind") {
      base::Result<std::vector<Document>> r = Unwind(std::move(docs), spec);
      if (!r) return r;
      next = std::move(*r);
    } else if (name == "$replaceWith" || name == "$replaceRoot") {
      base::Result<std::vector<Document>> r = ReplaceRoot(std::move(docs), name, spec);
      if (!r) return r;
      next = std::move(*r);
    } else if (name == "$sample") {
      base::Result<std::vector<Document>> r = Sample(std::move(docs), spec);
      if (!r) return r;
      next = std::move(*r);
    } else if (name == "$bucketAuto") {
      base::Result<std::vector<Document>> r = BucketAuto(docs, spec);
      if (!r) return r;
      next = std::move(*r);
    } else if (name == "$facet") {
      if (spec.type != Type::kDocument || spec.doc.empty()) {
        return base::Unexpected(CmdError(40169,
                                         "the $facet specification must be a non-empty "
                                         "object"));
      }
      Document out;
      for (const Field& f : spec.doc.fields()) {
        if (f.value.type != Type::kArray) {
          return base::Unexpected(
              CmdError(40170, fmt::format("arguments to $facet must be arrays, {} is type {}",
                                          f.key, TypeName(f.value.type))));
        }
        std::vector<const Value*> sub = f.value.Items();
        // All stage names of a branch are checked before it runs, so a forbidden stage is reported
        // ahead of faults that the earlier stages of that branch would raise.
        for (const Value* s : sub) {
          base::Result<std::string_view> n = StageName(*s);
          if (!n) return base::Unexpected(n.error());
          if (*n == "$facet" || *n == "$out" || *n == "$merge" || *n == "$changeStream" ||
              *n == "$documents" || *n == "$collStats" || *n == "$listSearchIndexes") {
            return base::Unexpected(CmdError(
                40600, fmt::format("{} is not allowed to be used within a $facet stage", *n)));
          }
        }
        // docs is copied for each branch, so all of them start from the same input and none sees
        // another's changes. Moving it would leave the second branch without documents.
        base::Result<std::vector<Document>> r = RunStages(docs, sub, context);
        if (!r) return r;
        std::vector<Value> items;
        for (Document& d : *r) items.push_back(Value::Doc(std::move(d)));
        out.Append(f.key, Value::Array(std::move(items)));
      }
      // The whole stage yields a single document with one array per branch, even when docs is
      // empty.
      next.push_back(std::move(out));
    } else if (name == "$documents") {
      // The expression is evaluated against an empty document because the stage makes its own
      // input; whatever docs held is replaced.
      base::Result<std::optional<Value>> v = EvaluateExpression(spec, Document());
      if (!v) return base::Unexpected(v.error());
      if (!*v || (*v)->type != Type::kArray) {
        return base::Unexpected(
            CmdError(5858203, "an array is expected as the argument of $documents"));
      }
      for (const Field& f : (*v)->doc.fields()) {
        if (f.value.type != Type::kDocument) {
          return base::Unexpected(
              CmdError(kTypeMismatch, "each element of $documents must be an object"));
        }
        next.push_back(f.value.doc);
      }
    } else if (name == "$unionWith") {
      const Value* coll = &spec;
      const Value* sub = nullptr;
      if (spec.type == Type::kDocument) {
        coll = spec.doc.Get("coll");
        sub = spec.doc.Get("pipeline");
        for (const Field& f : spec.doc.fields()) {
          if (f.key != "coll" && f.key != "pipeline") {
            return base::Unexpected(
                CmdError(kUnknownField,
                         fmt::format("BSON field '$unionWith.{}' is an unknown field.", f.key)));
          }
        }
      }
      if (coll == nullptr || coll->type != Type::kString || coll->str.empty()) {
        return base::Unexpected(
            CmdError(kFailedToParse,
                     "the $unionWith stage specification must be a collection name or "
                     "an object with 'coll'"));
      }
      if (sub != nullptr && sub->type != Type::kArray) {
        return base::Unexpected(
            CmdError(kTypeMismatch, "$unionWith's 'pipeline' must be an array"));
      }
      // A context without a reader has no collections to offer, so the stage is refused before a
      // read is tried.
      if (!context.read_collection) {
        return base::Unexpected(NotImplemented("$unionWith here"));
      }
      base::Result<std::vector<Document>> other = context.read_collection(coll->str);
      if (!other) return other;
      if (sub != nullptr) {
        std::vector<const Value*> sub_stages = sub->Items();
        for (const Value* s : sub_stages) {
          base::Result<std::string_view> n = StageName(*s);
          if (!n) return base::Unexpected(n.error());
          if (*n == "$out" || *n == "$merge" || *n == "$changeStream") {
            return base::Unexpected(CmdError(
                31441, fmt::format("{} is not allowed within a $unionWith's sub-pipeline", *n)));
          }
        }
        // Passing the context on lets a nested $unionWith read collections as well. The
        // sub-pipeline applies to the other collection's documents alone, not to docs.
        other = RunStages(std::move(*other), sub_stages, context);
        if (!other) return other;
      }
      // The incoming documents come first and the others follow in their own order; duplicates are
      // kept.
      next = std::move(docs);
      for (Document& d : *other) next.push_back(std::move(d));
    } else {
      return base::Unexpected(NotImplemented(fmt::format("the aggregation stage '{}'", name)));
    }
    // A branch that adds a stage must leave its result in next, including when it edits docs in
    // place, because docs is overwritten here.
    docs = std::move(next);
  }
  return docs;
}

}  // namespace testcluster
