#include "testcluster/query/query.h"

#include <algorithm>

#include <fmt/format.h>

#include "testcluster/core/errors.h"
#include "testcluster/query/compare.h"
#include "testcluster/query/expression.h"
#include "testcluster/query/matcher.h"

namespace testcluster {
namespace {

constexpr int32_t kInvalidProjection = 31254;

bool Flag(const Value& v) {
  if (v.type == Type::kBoolean) return v.num != 0;
  return v.AsDouble() != 0;
}

bool IsFlagValue(const Value& v) { return v.type == Type::kBoolean || v.IsNumber(); }

bool HasComputed(const Document& projection) {
  for (const Field& f : projection.fields()) {
    if (!IsFlagValue(f.value)) return true;
  }
  return false;
}

// The value a document sorts by on one path; null stands for a missing field.
Value SortKey(const Document& doc, const std::string& path, bool ascending) {
  std::vector<const Value*> cands = ResolvePath(doc, path);
  const Value* best = nullptr;
  bool any = false;
  for (const Value* c : cands) {
    if (c != nullptr && c->type == Type::kArray) continue;  // its elements follow it
    Value null_value;
    const Value& v = c != nullptr ? *c : null_value;
    if (!any) {
      any = true;
      best = c;
      continue;
    }
    const Value& b = best != nullptr ? *best : null_value;
    int r = CompareValues(v, b);
    if ((ascending && r < 0) || (!ascending && r > 0)) best = c;
  }
  if (!any) {
    // Only an empty array was found: it sorts before null, like undefined.
    Value v;
    v.type = Type::kUndefined;
    return v;
  }
  return best != nullptr ? *best : Value::Null();
}

// Projection as a tree: each node either includes/excludes a whole field or holds sub-paths.
// Children carry their own key (a vector of the incomplete ProjNode itself is allowed, a vector
// of pairs holding it is not).
struct ProjNode {
  std::string key;
  std::optional<bool> leaf;
  std::vector<ProjNode> children;

  ProjNode& Child(const std::string& child_key);
  const ProjNode* Find(const std::string& child_key) const;
};

ProjNode& ProjNode::Child(const std::string& child_key) {
  for (ProjNode& n : children) {
    if (n.key == child_key) return n;
  }
  children.push_back(ProjNode{child_key, std::nullopt, {}});
  return children.back();
}

const ProjNode* ProjNode::Find(const std::string& child_key) const {
  for (const ProjNode& n : children) {
    if (n.key == child_key) return &n;
  }
  return nullptr;
}

void AddPath(ProjNode& root, std::string_view path, bool include) {
  ProjNode* node = &root;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    std::string part(path.substr(start, dot == std::string_view::npos ? dot : dot - start));
    node = &node->Child(part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  node->leaf = include;
}

Value ProjectValue(const Value& v, const ProjNode& node, bool inclusion, bool* keep);

Document ProjectDoc(const Document& doc, const ProjNode& node, bool inclusion) {
  Document out;
  for (const Field& f : doc.fields()) {
    const ProjNode* child = node.Find(f.key);
    if (child == nullptr) {
      if (!inclusion) out.Append(f.key, f.value);
      continue;
    }
    if (child->leaf) {
      if (*child->leaf) out.Append(f.key, f.value);
      continue;
    }
    bool keep = false;
    Value projected = ProjectValue(f.value, *child, inclusion, &keep);
    if (keep) out.Append(f.key, std::move(projected));
  }
  return out;
}

// A sub-projection applies to embedded documents and to the documents inside arrays; scalars
// under a sub-path are dropped by an inclusion and kept by an exclusion.
Value ProjectValue(const Value& v, const ProjNode& node, bool inclusion, bool* keep) {
  if (v.type == Type::kDocument) {
    *keep = true;
    return Value::Doc(ProjectDoc(v.doc, node, inclusion));
  }
  if (v.type == Type::kArray) {
    std::vector<Value> items;
    for (const Field& f : v.doc.fields()) {
      bool k = false;
      Value p = ProjectValue(f.value, node, inclusion, &k);
      if (k) items.push_back(std::move(p));
    }
    *keep = true;
    return Value::Array(std::move(items));
  }
  *keep = !inclusion;
  return v;
}

bool ProjectValueInPlace(Value& v, const ProjNode& node, bool inclusion);

// ProjectDoc over a document its owner gives up: kept fields are moved, not copied.
void ProjectDocInPlace(Document& doc, const ProjNode& node, bool inclusion) {
  std::vector<Field>& fields = doc.fields();
  size_t kept = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    Field& f = fields[i];
    const ProjNode* child = node.Find(f.key);
    bool keep = child == nullptr ? !inclusion
                : child->leaf    ? *child->leaf
                                 : ProjectValueInPlace(f.value, *child, inclusion);
    if (!keep) continue;
    if (kept != i) fields[kept] = std::move(f);
    ++kept;
  }
  fields.erase(fields.begin() + static_cast<ptrdiff_t>(kept), fields.end());
}

// ProjectValue in place; false when the value drops out. Arrays come out as Value::Array builds
// them, their keys left empty.
bool ProjectValueInPlace(Value& v, const ProjNode& node, bool inclusion) {
  if (v.type == Type::kDocument) {
    ProjectDocInPlace(v.doc, node, inclusion);
    return true;
  }
  if (v.type == Type::kArray) {
    std::vector<Field>& items = v.doc.fields();
    size_t kept = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      if (!ProjectValueInPlace(items[i].value, node, inclusion)) continue;
      if (kept != i) items[kept].value = std::move(items[i].value);
      items[kept].key.clear();
      ++kept;
    }
    items.erase(items.begin() + static_cast<ptrdiff_t>(kept), items.end());
    return true;
  }
  return !inclusion;
}

bool IsInclusion(const Document& projection) {
  for (const Field& f : projection.fields()) {
    if (f.key == "_id") continue;
    if (!IsFlagValue(f.value)) return true;  // a computed field
    return Flag(f.value);
  }
  // Only _id was named: {_id: 0} excludes it; {_id: 1} keeps just _id.
  const Value* id = projection.Get("_id");
  return id != nullptr && Flag(*id);
}

}  // namespace

base::Error ValidateSort(const Document& sort) {
  for (const Field& f : sort.fields()) {
    if (f.value.type == Type::kDocument) {
      return NotImplemented(fmt::format("sort by {} on '{}'", ToDebugString(f.value), f.key));
    }
    int64_t dir = 0;
    if (!f.value.AsInt64(&dir) || (dir != 1 && dir != -1)) {
      return CmdError(15975, "$sort key ordering must be 1 (for ascending) or -1 (for descending)");
    }
    if (f.key.empty())
      return CmdError(kBadValue, "FieldPath cannot be constructed with empty string");
  }
  return nullptr;
}

namespace {

// The stable order of n items under sort, as positions. keys holds each item's sort keys in a
// row, one per field of sort other than $natural (which orders by position).
std::vector<size_t> OrderByKeys(size_t n, const Document& sort, const std::vector<Value>& keys) {
  const size_t width = n == 0 ? 0 : keys.size() / n;
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    size_t ki = 0;
    for (const Field& f : sort.fields()) {
      bool asc = f.value.AsDouble() > 0;
      int r = 0;
      if (f.key == "$natural") {
        r = a < b ? -1 : (a > b ? 1 : 0);
      } else {
        r = CompareValues(keys[a * width + ki], keys[b * width + ki]);
        ++ki;
      }
      if (r != 0) return asc ? r < 0 : r > 0;
    }
    return false;
  });
  return order;
}

// Appends doc's keys under sort to keys.
void AppendSortKeys(const Document& doc, const Document& sort, std::vector<Value>& keys) {
  for (const Field& f : sort.fields()) {
    if (f.key != "$natural") keys.push_back(SortKey(doc, f.key, f.value.AsDouble() > 0));
  }
}

}  // namespace

void SortDocuments(std::vector<const Document*>& docs, const Document& sort) {
  std::vector<Value> keys;
  keys.reserve(docs.size() * sort.size());
  for (const Document* d : docs) AppendSortKeys(*d, sort, keys);
  std::vector<const Document*> sorted;
  sorted.reserve(docs.size());
  for (size_t i : OrderByKeys(docs.size(), sort, keys)) sorted.push_back(docs[i]);
  docs = std::move(sorted);
}

base::Error ValidateProjection(const Document& projection) {
  std::optional<bool> mode;
  for (const Field& f : projection.fields()) {
    if (f.key.find('$') != std::string::npos) {
      return NotImplemented(fmt::format("projection on '{}'", f.key));
    }
    bool computed = !IsFlagValue(f.value);
    if (computed) {
      if (f.value.type == Type::kDocument && !f.value.doc.empty()) {
        const std::string& op = f.value.doc.fields()[0].key;
        if (op == "$slice" || op == "$elemMatch" || op == "$meta") {
          return NotImplemented(fmt::format("projection operator in '{}'", f.key));
        }
      }
      if (f.key.find('.') != std::string::npos) {
        return NotImplemented(fmt::format("projection expression for '{}'", f.key));
      }
      if (base::Error err = ValidateExpression(f.value)) return err;
    }
    if (f.key == "_id") continue;
    bool include = computed || Flag(f.value);
    if (mode && *mode != include) {
      return CmdError(kInvalidProjection,
                      include ? fmt::format("Cannot do inclusion on field {} in exclusion "
                                            "projection",
                                            f.key)
                              : fmt::format("Cannot do exclusion on field {} in inclusion "
                                            "projection",
                                            f.key));
    }
    mode = include;
  }
  return nullptr;
}

namespace {

// strict: a failed computed field fails the projection; otherwise it is left out.
base::Result<Document> ProjectImpl(const Document& doc, const Document& projection, bool strict) {
  if (projection.empty()) return doc;
  bool inclusion = IsInclusion(projection);
  ProjNode root;
  bool id_named = false;
  for (const Field& f : projection.fields()) {
    if (f.key == "_id") id_named = true;
    if (IsFlagValue(f.value)) AddPath(root, f.key, Flag(f.value));
  }
  if (inclusion && !id_named) AddPath(root, "_id", true);
  Document out = ProjectDoc(doc, root, inclusion);
  if (!HasComputed(projection)) return out;
  for (const Field& f : projection.fields()) {
    if (IsFlagValue(f.value)) continue;
    base::Result<std::optional<Value>> v = EvaluateExpression(f.value, doc);
    if (!v && strict) return base::Unexpected(v.error());
    if (v && *v) {
      out.Set(f.key, std::move(**v));
    } else {
      out.Remove(f.key);
    }
  }
  return out;
}

}  // namespace

base::Result<Document> ProjectOrError(const Document& doc, const Document& projection) {
  return ProjectImpl(doc, projection, true);
}

Document Project(const Document& doc, const Document& projection) {
  return std::move(*ProjectImpl(doc, projection, false));
}

void ProjectEach(std::vector<Document>& docs, const Document& projection) {
  if (projection.empty()) return;
  if (HasComputed(projection)) {
    for (Document& d : docs) d = Project(d, projection);
    return;
  }
  bool inclusion = IsInclusion(projection);
  ProjNode root;
  bool id_named = false;
  for (const Field& f : projection.fields()) {
    if (f.key == "_id") id_named = true;
    AddPath(root, f.key, Flag(f.value));
  }
  if (inclusion && !id_named) AddPath(root, "_id", true);
  for (Document& d : docs) ProjectDocInPlace(d, root, inclusion);
}

bool MatchesStored(const Document& filter, const StoredDocument& doc) {
  return filter.empty() || Matches(filter, doc.tree());
}

DocPtr ProjectStored(const DocPtr& doc, const Document& projection) {
  if (projection.empty()) return doc;
  return StoredDocument::FromTree(Project(doc->tree(), projection));
}

base::Result<bool> MatchesStoredOrError(const Document& filter, const StoredDocument& doc) {
  if (filter.empty()) return true;
  return MatchesOrError(filter, doc.tree());
}

base::Result<DocPtr> ProjectStoredOrError(const DocPtr& doc, const Document& projection) {
  if (projection.empty()) return doc;
  base::Result<Document> out = ProjectOrError(doc->tree(), projection);
  if (!out) return base::Unexpected(out.error());
  return StoredDocument::FromTree(std::move(*out));
}

std::vector<size_t> SortOrderOfStored(std::span<const DocPtr> docs, const Document& sort) {
  // Positions are unique, so a leading $natural decides the whole order: the scan in either
  // direction, without reading a key.
  if (!sort.empty() && sort.fields()[0].key == "$natural") {
    std::vector<size_t> out(docs.size());
    bool forward = sort.fields()[0].value.AsDouble() > 0;
    for (size_t i = 0; i < docs.size(); ++i) out[i] = forward ? i : docs.size() - 1 - i;
    return out;
  }
  std::vector<std::string> heads;
  for (const Field& f : sort.fields()) {
    if (f.key == "$natural") continue;
    std::string head = f.key.substr(0, f.key.find('.'));
    if (std::find(heads.begin(), heads.end(), head) == heads.end()) heads.push_back(head);
  }
  // Each document as the fields its sort keys are found under: a path is resolved from its
  // top-level field down, so these give the keys the whole document would. Only the keys are
  // kept, one row per document.
  std::vector<Value> keys;
  keys.reserve(docs.size() * sort.size());
  Document heads_of_doc;
  for (const DocPtr& doc : docs) {
    heads_of_doc.fields().clear();
    for (const std::string& head : heads) {
      std::optional<TopLevelElement> e = FindTopLevel(doc->bytes(), head);
      if (e) heads_of_doc.Append(head, std::move(e->value));
    }
    AppendSortKeys(heads_of_doc, sort, keys);
  }
  return OrderByKeys(docs.size(), sort, keys);
}

}  // namespace testcluster
