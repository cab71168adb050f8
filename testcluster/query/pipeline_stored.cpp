// The pipeline over stored documents. A tree takes about twenty times its document's bytes, so
// the stages run on the stored documents for as long as they can: a $match parses one document,
// matches it and drops the tree; $sort, $skip and $limit reorder or cut the stored documents; a
// document a stage rewrites is stored again as its bytes. $group and $count see each document as
// only the top-level fields they read. Each stage is checked, and its meaning taken, from
// RunStages itself, so the two cannot drift apart. A $project of top-level inclusions reads only
// the fields it keeps.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testcluster/query/pipeline.h"
#include "testcluster/query/query.h"

namespace testcluster {
namespace {

// The accumulators whose argument is a plain expression.
constexpr std::string_view kPlainAccumulators[] = {"$sum",      "$first", "$last", "$push",
                                                   "$addToSet", "$min",   "$max",  "$avg"};

// Adds the top-level fields expr reads to heads; false when it may read more than named
// fields can say (a variable such as $$ROOT, or an operator this walk does not know).
bool ReadFields(const Value& expr, std::vector<std::string>& heads) {
  if (expr.type == Type::kString && expr.str.starts_with("$")) {
    if (expr.str.starts_with("$$")) return false;
    std::string head = expr.str.substr(1, expr.str.find('.') - 1);
    if (std::find(heads.begin(), heads.end(), head) == heads.end()) heads.push_back(head);
    return true;
  }
  if (expr.type == Type::kDocument || expr.type == Type::kArray) {
    for (const Field& f : expr.doc.fields()) {
      if (expr.type == Type::kDocument && f.key.starts_with("$") && f.key != "$literal") {
        return false;
      }
      if (!ReadFields(f.value, heads)) return false;
    }
  }
  return true;
}

// The top-level fields a $group or $count stage reads, or nullopt when it needs whole
// documents.
std::optional<std::vector<std::string>> FieldsRead(std::string_view name, const Value& spec) {
  std::vector<std::string> heads;
  if (name == "$count") return heads;
  for (const Field& f : spec.doc.fields()) {
    if (f.key == "_id") {
      if (!ReadFields(f.value, heads)) return std::nullopt;
      continue;
    }
    if (f.value.type != Type::kDocument || f.value.doc.size() != 1) return std::nullopt;
    const Field& acc = f.value.doc.fields()[0];
    if (std::find(std::begin(kPlainAccumulators), std::end(kPlainAccumulators), acc.key) ==
        std::end(kPlainAccumulators)) {
      return std::nullopt;
    }
    if (!ReadFields(acc.value, heads)) return std::nullopt;
  }
  return heads;
}

// The document as only the named top-level fields, read from its bytes.
Document OnlyFields(const StoredDocument& doc, const std::vector<std::string>& heads) {
  Document out;
  for (const std::string& head : heads) {
    std::optional<TopLevelElement> e = FindTopLevel(doc.bytes(), head);
    if (e) out.Append(head, std::move(e->value));
  }
  return out;
}

// For a $project of top-level inclusions alone (1, true or another nonzero number; _id may be
// excluded), the top-level fields it reads: what it names and _id. nullopt for other projections.
std::optional<std::vector<std::string>> IncludedFields(const Value& spec) {
  if (spec.type != Type::kDocument) return std::nullopt;
  std::vector<std::string> heads = {"_id"};
  bool includes = false;
  for (const Field& f : spec.doc.fields()) {
    if ((f.value.type != Type::kBoolean && !f.value.IsNumber()) || f.key.empty() ||
        f.key.starts_with("$") || f.key.find('.') != std::string::npos) {
      return std::nullopt;
    }
    const bool on = f.value.type == Type::kBoolean ? f.value.num != 0 : f.value.AsDouble() != 0;
    if (f.key != "_id" && !on) return std::nullopt;  // an exclusion projection
    includes = includes || on;
    if (std::find(heads.begin(), heads.end(), f.key) == heads.end()) heads.push_back(f.key);
  }
  if (!includes) return std::nullopt;  // {_id: 0} alone excludes from whole documents
  return heads;
}

// The document as only the named top-level fields, read from its bytes, in the document's order.
Document OnlyFieldsInOrder(const StoredDocument& doc, const std::vector<std::string>& heads) {
  std::vector<std::pair<size_t, Field>> found;
  for (const std::string& head : heads) {
    std::optional<TopLevelElement> e = FindTopLevel(doc.bytes(), head);
    if (e) found.push_back({e->begin, Field{head, std::move(e->value)}});
  }
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  Document out;
  for (auto& [at, f] : found) out.Append(f.key, std::move(f.value));
  return out;
}

bool RewritesEachDocument(std::string_view name) {
  return name == "$project" || name == "$addFields" || name == "$set" || name == "$unset";
}

std::vector<DocPtr> Store(std::vector<Document> docs) {
  std::vector<DocPtr> out;
  out.reserve(docs.size());
  for (Document& d : docs) out.push_back(StoredDocument::FromTree(std::move(d)));
  return out;
}

}  // namespace

base::Result<std::vector<DocPtr>> RunStagesOverStored(std::vector<DocPtr> docs,
                                                      const std::vector<const Value*>& stages,
                                                      const StageContext& context) {
  for (size_t s = 0; s < stages.size(); ++s) {
    const Value* stage = stages[s];
    base::Result<std::string_view> name_or = StageName(*stage);
    if (!name_or) return base::Unexpected(name_or.error());
    std::string_view name = *name_or;
    const Value& spec = stage->doc.fields()[0].value;
    const std::vector<const Value*> one{stage};
    // The stage's own checks, over no documents: an empty input reports them as well.
    base::Result<std::vector<Document>> checked = RunStages({}, one, context);
    if (!checked) return base::Unexpected(checked.error());

    std::vector<DocPtr> next;
    std::optional<std::vector<std::string>> reads;
    if (name == "$match") {
      for (DocPtr& d : docs) {
        base::Result<bool> m = MatchesStoredOrError(spec.doc, *d);
        if (!m) return base::Unexpected(m.error());
        if (*m) next.push_back(std::move(d));
      }
    } else if (name == "$sort") {
      next.reserve(docs.size());
      for (size_t i : SortOrderOfStored(docs, spec.doc)) next.push_back(std::move(docs[i]));
    } else if (name == "$skip" || name == "$limit") {
      int64_t n = 0;
      spec.AsInt64(&n);  // checked above: a non-negative integer
      size_t k = std::min(docs.size(), static_cast<size_t>(n));
      if (name == "$skip") {
        next.assign(std::make_move_iterator(docs.begin() + static_cast<ptrdiff_t>(k)),
                    std::make_move_iterator(docs.end()));
      } else {
        next.assign(std::make_move_iterator(docs.begin()),
                    std::make_move_iterator(docs.begin() + static_cast<ptrdiff_t>(k)));
      }
    } else if (name == "$project" && (reads = IncludedFields(spec))) {
      // Inclusions read only the fields they keep: the rest of each document is not parsed.
      for (const DocPtr& d : docs) {
        std::vector<Document> in;
        in.push_back(OnlyFieldsInOrder(*d, *reads));
        base::Result<std::vector<Document>> out = RunStages(std::move(in), one, context);
        if (!out) return base::Unexpected(out.error());
        for (Document& o : *out) next.push_back(StoredDocument::FromTree(std::move(o)));
      }
    } else if (RewritesEachDocument(name)) {
      for (const DocPtr& d : docs) {
        std::vector<Document> in;
        in.push_back(d->tree());
        base::Result<std::vector<Document>> out = RunStages(std::move(in), one, context);
        if (!out) return base::Unexpected(out.error());
        for (Document& o : *out) next.push_back(StoredDocument::FromTree(std::move(o)));
      }
    } else if ((name == "$group" || name == "$count") && (reads = FieldsRead(name, spec))) {
      std::vector<Document> in;
      in.reserve(docs.size());
      for (const DocPtr& d : docs) in.push_back(OnlyFields(*d, *reads));
      docs.clear();
      base::Result<std::vector<Document>> out = RunStages(std::move(in), one, context);
      if (!out) return base::Unexpected(out.error());
      next = Store(std::move(*out));
    } else {
      // A stage this runner does not know the shape of: the rest runs over whole trees.
      std::vector<Document> in;
      in.reserve(docs.size());
      for (const DocPtr& d : docs) in.push_back(d->tree());
      docs.clear();
      std::vector<const Value*> rest(stages.begin() + static_cast<ptrdiff_t>(s), stages.end());
      base::Result<std::vector<Document>> out = RunStages(std::move(in), rest, context);
      if (!out) return base::Unexpected(out.error());
      return Store(std::move(*out));
    }
    docs = std::move(next);
  }
  return docs;
}

}  // namespace testcluster
