#include "testcluster/query/pipeline.h"

#include <limits>

#include <fmt/format.h>

#include "testcluster/core/errors.h"
#include "testcluster/query/compare.h"
#include "testcluster/query/matcher.h"
#include "testcluster/query/query.h"

namespace testcluster {
namespace {

constexpr int32_t kLocation15955 = 15955;  // $group's _id is missing

base::Error StageTypeError(std::string_view stage, std::string_view expected) {
  return CmdError(kFailedToParse,
                  fmt::format("the {} stage specification must be {}", stage, expected));
}

bool IsFlag(const Value& v) { return v.type == Type::kBoolean || v.IsNumber(); }

base::Result<Document> AddFields(const Document& doc, const Document& spec) {
  Document out = doc;
  for (const Field& f : spec.fields()) {
    if (f.key.find('.') != std::string::npos || f.key.starts_with("$")) {
      return base::Unexpected(NotImplemented(fmt::format("$addFields on the path '{}'", f.key)));
    }
    base::Result<std::optional<Value>> v = Evaluate(f.value, doc);
    if (!v) return base::Unexpected(v.error());
    if (*v) {
      out.Set(f.key, std::move(**v));
    } else {
      out.Remove(f.key);
    }
  }
  return out;
}

// A $project with computed fields: _id unless excluded, then each field in the spec's order.
base::Result<Document> ProjectComputed(const Document& doc, const Document& spec) {
  Document out;
  const Value* id_spec = spec.Get("_id");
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
    if (*v) out.Set(f.key, std::move(**v));
  }
  return out;
}

struct Accumulator {
  std::string field;
  std::string op;
  Value expr;
};

struct Group {
  Value id;
  std::vector<Value> values;  // one per accumulator
  std::vector<bool> started;
  std::vector<bool> all_int32, all_integral;
  std::vector<double> dsum;
  std::vector<int64_t> isum;
};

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
    if (a.key != "$sum" && a.key != "$first" && a.key != "$push") {
      return base::Unexpected(NotImplemented(fmt::format("$group accumulator '{}'", a.key)));
    }
    accs.push_back({f.key, a.key, a.value});
  }
  std::vector<Group> groups;
  for (const Document& d : docs) {
    base::Result<std::optional<Value>> id = Evaluate(*id_expr, d);
    if (!id) return base::Unexpected(id.error());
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
      g = &groups.back();
    }
    for (size_t i = 0; i < accs.size(); ++i) {
      base::Result<std::optional<Value>> v = Evaluate(accs[i].expr, d);
      if (!v) return base::Unexpected(v.error());
      if (accs[i].op == "$first") {
        if (!g->started[i]) g->values[i] = *v ? **v : Value::Null();
      } else if (accs[i].op == "$push") {
        if (!g->started[i]) g->values[i] = Value::Array({});
        if (*v) g->values[i].doc.Append(std::to_string(g->values[i].doc.size()), **v);
      } else if (*v && (*v)->IsNumber()) {  // $sum ignores what is not a number
        const Value& x = **v;
        int64_t n = 0;
        bool integral = x.type != Type::kDouble && x.type != Type::kDecimal128 && x.AsInt64(&n);
        g->all_int32[i] = g->all_int32[i] && x.type == Type::kInt32;
        if (integral && g->all_integral[i] && !__builtin_add_overflow(g->isum[i], n, &g->isum[i])) {
        } else {
          g->all_integral[i] = false;
        }
        g->dsum[i] += x.AsDouble();
      }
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
        if (g.all_integral[i] && g.all_int32[i] && g.isum[i] >= INT32_MIN &&
            g.isum[i] <= INT32_MAX) {
          v = Value::Int32(static_cast<int32_t>(g.isum[i]));
        } else if (g.all_integral[i]) {
          v = Value::Int64(g.isum[i]);
        } else {
          v = Value::Double(g.dsum[i]);
        }
      } else if (accs[i].op == "$push" && !g.started[i]) {
        v = Value::Array({});
      }
      d.Append(accs[i].field, std::move(v));
    }
    out.push_back(std::move(d));
  }
  return out;
}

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

}  // namespace

base::Result<std::string_view> StageName(const Value& stage) {
  if (stage.type != Type::kDocument || stage.doc.size() != 1) {
    return base::Unexpected(
        CmdError(40323, "A pipeline stage specification object must contain exactly one field."));
  }
  std::string_view name = stage.doc.fields()[0].key;
  return name;
}

base::Result<std::optional<Value>> Evaluate(const Value& expr, const Document& doc) {
  if (expr.type == Type::kString && expr.str.starts_with("$")) {
    if (expr.str == "$$ROOT" || expr.str == "$$CURRENT")
      return std::optional<Value>(Value::Doc(doc));
    if (expr.str.starts_with("$$")) {
      return base::Unexpected(NotImplemented(fmt::format("the variable '{}'", expr.str)));
    }
    const Value* v = LookupPath(doc, std::string_view(expr.str).substr(1));
    if (v == nullptr) return std::optional<Value>();
    return std::optional<Value>(*v);
  }
  if (expr.type == Type::kDocument) {
    if (expr.doc.size() == 1 && expr.doc.fields()[0].key.starts_with("$")) {
      const Field& op = expr.doc.fields()[0];
      if (op.key == "$literal") return std::optional<Value>(op.value);
      return base::Unexpected(NotImplemented(fmt::format("the expression '{}'", op.key)));
    }
    Document out;
    for (const Field& f : expr.doc.fields()) {
      base::Result<std::optional<Value>> v = Evaluate(f.value, doc);
      if (!v) return base::Unexpected(v.error());
      if (*v) out.Append(f.key, std::move(**v));
    }
    return std::optional<Value>(Value::Doc(std::move(out)));
  }
  if (expr.type == Type::kArray) {
    std::vector<Value> out;
    for (const Value* item : expr.Items()) {
      base::Result<std::optional<Value>> v = Evaluate(*item, doc);
      if (!v) return base::Unexpected(v.error());
      out.push_back(*v ? std::move(**v) : Value::Null());
    }
    return std::optional<Value>(Value::Array(std::move(out)));
  }
  return std::optional<Value>(expr);
}

base::Result<std::vector<Document>> RunStages(std::vector<Document> docs,
                                              const std::vector<const Value*>& stages) {
  for (const Value* stage : stages) {
    base::Result<std::string_view> name_or = StageName(*stage);
    if (!name_or) return base::Unexpected(name_or.error());
    std::string_view name = *name_or;
    const Value& spec = stage->doc.fields()[0].value;
    std::vector<Document> next;
    if (name == "$match") {
      if (spec.type != Type::kDocument) return base::Unexpected(StageTypeError(name, "an object"));
      if (base::Error err = ValidateFilter(spec.doc)) return base::Unexpected(err);
      for (Document& d : docs) {
        if (Matches(spec.doc, d)) next.push_back(std::move(d));
      }
    } else if (name == "$project") {
      if (spec.type != Type::kDocument || spec.doc.empty()) {
        return base::Unexpected(
            CmdError(51272,
                     "Invalid $project :: caused by :: projection specification must "
                     "have at least one field"));
      }
      bool plain = true;
      for (const Field& f : spec.doc.fields()) plain = plain && IsFlag(f.value);
      if (plain) {
        if (base::Error err = ValidateProjection(spec.doc)) return base::Unexpected(err);
        for (const Document& d : docs) next.push_back(Project(d, spec.doc));
      } else {
        for (const Document& d : docs) {
          base::Result<Document> p = ProjectComputed(d, spec.doc);
          if (!p) return base::Unexpected(p.error());
          next.push_back(std::move(*p));
        }
      }
    } else if (name == "$addFields" || name == "$set") {
      if (spec.type != Type::kDocument) return base::Unexpected(StageTypeError(name, "an object"));
      for (const Document& d : docs) {
        base::Result<Document> p = AddFields(d, spec.doc);
        if (!p) return base::Unexpected(p.error());
        next.push_back(std::move(*p));
      }
    } else if (name == "$unset") {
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
      for (const Document& d : docs) next.push_back(Project(d, exclusion));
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
      if (!docs.empty()) {
        Document d;
        d.Append(spec.str, Value::Int32(static_cast<int32_t>(docs.size())));
        next.push_back(std::move(d));
      }
    } else {
      return base::Unexpected(NotImplemented(fmt::format("the aggregation stage '{}'", name)));
    }
    docs = std::move(next);
  }
  return docs;
}

}  // namespace testcluster
