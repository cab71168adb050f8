/*
 * Renders include and exclude entries as query documents and converts them to and from a stored
 * BSON form. The three renderers for match conditions share NamespaceMatch, which joins an $or
 * over the include conditions with a $nor over the exclude conditions. The listCollections filter
 * has a builder of its own, because there the database is a known text and not a field of the row.
 * The Stored helpers write what the Read helpers parse, field by field, so a change to the stored
 * form has to be made in both.
 */
#include "verifier/namespacefilter/filter.h"

#include <optional>
#include <string>
#include <utility>

#include "base/format.h"
#include "internal/webserver/api/api.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-driver/bsoncore/document.h"

namespace verifier::namespacefilter {
namespace {

namespace bson = quarro::bson;
namespace bc = quarro::bsoncore;
using tandry::webserver::api::RegexSpec;

// A list that is present but empty counts as no list, so such an entry falls through to
// CollectionsRegex or, without one, to the whole database.
bool HasCollections(const NamespaceFilterEntry& e) {
  return e.Collections.has_value() && !e.Collections->empty();
}

// R(spec, field): {$expr: {$regexMatch: {input: "$<field>", regex: /pattern/options}}}.
bson::D RegexCondition(const RegexSpec& spec, std::string_view field) {
  // Pattern and options go into one regex value, so unset options and empty options render alike
  // here, unlike in LiteralRegexCondition.
  return bson::D{{"$expr", bson::D{{"$regexMatch",
                                    bson::D{{"input", base::Sprintf("$%s", field)},
                                            {"regex", bson::Regex{spec.Pattern.value_or(""),
                                                                  spec.Options.value_or("")}}}}}}};
}

// D: the entry's database condition.
bson::D DatabaseCondition(const NamespaceFilterEntry& e, std::string_view db_field) {
  // Database wins when both are set. With neither, a default spec stands in, and its empty pattern
  // matches any database name.
  if (e.Database.has_value()) return bson::D{{std::string(db_field), *e.Database}};
  return RegexCondition(e.DatabaseRegex.value_or(RegexSpec{}), db_field);
}

// C(entries): one flat list, entry by entry.
bson::A Conditions(const std::vector<NamespaceFilterEntry>& entries, std::string_view db_field,
                   std::string_view coll_field) {
  // An entry that names collections becomes one $and per name, each with its own copy of the
  // database condition: database a with x and y gives {$and: [{db: a}, {name: x}]} and {$and:
  // [{db: a}, {name: y}]}.
  bson::A out;
  for (const NamespaceFilterEntry& e : entries) {
    bson::D db = DatabaseCondition(e, db_field);
    if (HasCollections(e)) {
      for (const std::string& c : *e.Collections) {
        out.push_back(bson::D{{"$and", bson::A{db, bson::D{{std::string(coll_field), c}}}}});
      }
    } else if (e.CollectionsRegex.has_value()) {
      out.push_back(
          bson::D{{"$and", bson::A{db, RegexCondition(*e.CollectionsRegex, coll_field)}}});
    } else {
      out.push_back(std::move(db));
    }
  }
  return out;
}

// M(dbField, collField).
bson::D NamespaceMatch(const Filter& f, std::string_view db_field, std::string_view coll_field) {
  // Without this return an empty filter would render as a $and over an empty list instead of {},
  // which matches everything.
  if (f.IsEmpty()) return bson::D{};
  bson::A parts;
  // No include entries means no restriction, so the $or is left out; an $or over no conditions
  // could not express that.
  if (!f.Include().empty()) {
    parts.push_back(bson::D{{"$or", Conditions(f.Include(), db_field, coll_field)}});
  }
  if (!f.Exclude().empty()) {
    parts.push_back(bson::D{{"$nor", Conditions(f.Exclude(), db_field, coll_field)}});
  }
  return bson::D{{"$and", std::move(parts)}};
}

// {$expr: {$regexMatch: {input: <input>, regex: {$literal: pattern}[, options: options]}}}: the
// pattern as text, the options only when the spec has them.
bson::D LiteralRegexCondition(const RegexSpec& spec, bson::Value input) {
  // $literal keeps the pattern from being evaluated as an expression: a pattern that starts with a
  // dollar sign would otherwise be taken for a field path. The input is left open to evaluation,
  // so a caller can pass "$name".
  bson::D match{{"input", std::move(input)},
                {"regex", bson::D{{"$literal", spec.Pattern.value_or("")}}}};
  if (spec.Options.has_value()) match.push_back({"options", *spec.Options});
  return bson::D{{"$expr", bson::D{{"$regexMatch", std::move(match)}}}};
}

// P(entries) for listCollections on database `database`.
bson::A ListCollectionsConditions(const std::vector<NamespaceFilterEntry>& entries,
                                  std::string_view database) {
  bson::A out;
  for (const NamespaceFilterEntry& e : entries) {
    bson::A parts;
    if (e.Database.has_value()) {
      // The rows carry no database, so the test compares two constants and is true or false for
      // the whole listing. On database b, an entry for a gives {$eq: ["b", "a"]}, and its $and
      // matches no row.
      parts.push_back(
          bson::D{{"$expr", bson::D{{"$eq", bson::A{std::string(database), *e.Database}}}}});
    } else if (e.DatabaseRegex.has_value()) {
      parts.push_back(LiteralRegexCondition(*e.DatabaseRegex, std::string(database)));
    }
    if (HasCollections(e)) {
      bson::A names;
      for (const std::string& c : *e.Collections) names.push_back(bson::D{{"name", c}});
      parts.push_back(bson::D{{"$or", std::move(names)}});
    } else if (e.CollectionsRegex.has_value()) {
      parts.push_back(LiteralRegexCondition(*e.CollectionsRegex, "$name"));
    }
    out.push_back(bson::D{{"$and", std::move(parts)}});
  }
  return out;
}

// --- Stored form ---------------------------------------------------------------------------------

bson::Value OptionalText(const std::optional<std::string>& s) {
  // Null and the empty string stay apart in storage because LiteralRegexCondition writes empty
  // options but leaves out unset ones.
  if (!s.has_value()) return bson::Null{};
  return *s;
}

bson::Value StoredSpec(const std::optional<RegexSpec>& spec) {
  if (!spec.has_value()) return bson::Null{};
  return bson::D{{"pattern", OptionalText(spec->Pattern)},
                 {"options", OptionalText(spec->Options)}};
}

bson::Value StoredEntries(const std::vector<NamespaceFilterEntry>& entries) {
  if (entries.empty()) return bson::Null{};
  bson::A out;
  for (const NamespaceFilterEntry& e : entries) {
    bson::Value collections = bson::Null{};
    // A present but empty list is stored as [], not as null; ReadEntry turns it back into a
    // present, empty list.
    if (e.Collections.has_value()) {
      bson::A names;
      for (const std::string& c : *e.Collections) names.push_back(c);
      collections = std::move(names);
    }
    out.push_back(bson::D{{"database", OptionalText(e.Database)},
                          {"databaseregex", StoredSpec(e.DatabaseRegex)},
                          {"collections", std::move(collections)},
                          {"collectionsregex", StoredSpec(e.CollectionsRegex)}});
  }
  return out;
}

base::Error WrongType(std::string_view key, const bc::Value& v, std::string_view want) {
  return base::Errorf("namespace filter field %q is a %s, not %s or null", key, bc::String(v.type),
                      want);
}

// A missing key and an explicit null both read as "not set", so the readers leave their output
// untouched for either.
bool Absent(const bc::Value& v) { return v.type == bc::Type{} || v.type == bc::TypeNull; }

// Since an absent field does not clear *out, callers pass a freshly made target.
base::Error ReadText(bc::Document doc, std::string_view key, std::optional<std::string>* out) {
  const bc::Value v = doc.Lookup(key);
  if (Absent(v)) return nullptr;
  auto s = v.StringValueOK();
  if (!s) return WrongType(key, v, "a string");
  *out = std::move(*s);
  return nullptr;
}

base::Error ReadSpec(bc::Document doc, std::string_view key, std::optional<RegexSpec>* out) {
  const bc::Value v = doc.Lookup(key);
  if (Absent(v)) return nullptr;
  auto sub = v.DocumentOK();
  if (!sub) return WrongType(key, v, "a document");
  // Filled on the side so that a spec with a bad field never reaches *out. An empty document still
  // yields a set spec, with both its texts unset.
  RegexSpec spec;
  if (base::Error err = ReadText(*sub, "pattern", &spec.Pattern)) return err;
  if (base::Error err = ReadText(*sub, "options", &spec.Options)) return err;
  *out = std::move(spec);
  return nullptr;
}

// May leave *out half filled when it fails; ReadEntries drops the entry in that case.
base::Error ReadEntry(bc::Document doc, NamespaceFilterEntry* out) {
  if (base::Error err = ReadText(doc, "database", &out->Database)) return err;
  if (base::Error err = ReadSpec(doc, "databaseregex", &out->DatabaseRegex)) return err;
  const bc::Value names = doc.Lookup("collections");
  if (!Absent(names)) {
    auto arr = names.ArrayOK();
    if (!arr) return WrongType("collections", names, "an array");
    auto values = arr->Values();
    if (!values) return values.error();
    // Set before the loop, so that a stored [] comes back as a present, empty list and not as an
    // unset one.
    out->Collections.emplace();
    for (const bc::Value& n : *values) {
      auto s = n.StringValueOK();
      if (!s) return WrongType("collections", n, "a string");
      out->Collections->push_back(std::move(*s));
    }
  }
  return ReadSpec(doc, "collectionsregex", &out->CollectionsRegex);
}

// Appends as it goes, so after an error *out still holds the entries before the bad one.
// UnmarshalBSON therefore passes local lists.
base::Error ReadEntries(bc::Document doc, std::string_view key,
                        std::vector<NamespaceFilterEntry>* out) {
  const bc::Value v = doc.Lookup(key);
  if (Absent(v)) return nullptr;
  auto arr = v.ArrayOK();
  if (!arr) return WrongType(key, v, "an array");
  auto values = arr->Values();
  if (!values) return values.error();
  for (const bc::Value& e : *values) {
    auto sub = e.DocumentOK();
    if (!sub) return WrongType(key, e, "a document");
    NamespaceFilterEntry entry;
    if (base::Error err = ReadEntry(*sub, &entry)) return err;
    out->push_back(std::move(entry));
  }
  return nullptr;
}

}  // namespace

// The constructors, assignments and destructor are defined here because the header only declares
// NamespaceFilterEntry, and a vector needs the complete type to copy or destroy its elements.
Filter::Filter() = default;
Filter::Filter(std::vector<NamespaceFilterEntry> include, std::vector<NamespaceFilterEntry> exclude)
    : include_(std::move(include)), exclude_(std::move(exclude)) {}
Filter::Filter(const Filter&) = default;
Filter::Filter(Filter&&) noexcept = default;
Filter& Filter::operator=(const Filter&) = default;
Filter& Filter::operator=(Filter&&) noexcept = default;
Filter::~Filter() = default;

bool Filter::IsEmpty() const { return include_.empty() && exclude_.empty(); }

Filter Filter::WithIncludedTempCollections() const {
  std::vector<NamespaceFilterEntry> include;
  for (const NamespaceFilterEntry& e : include_) {
    // An entry without a collection restriction already covers its whole database and needs no
    // companion. An empty include list stays empty, as one added entry would narrow "every
    // namespace" to a few.
    if (HasCollections(e) || e.CollectionsRegex.has_value()) {
      include.push_back(NamespaceFilterEntry{
          .Database = e.Database,
          .DatabaseRegex = e.DatabaseRegex,
          .Collections = std::nullopt,
          .CollectionsRegex = RegexSpec{.Pattern = std::string(kTempCollectionsPattern),
                                        .Options = std::string()}});
    }
    include.push_back(e);
  }
  return Filter(std::move(include), exclude_);
}

bson::D Filter::CreateBSONForInitializerMatchStage() const {
  return bson::D{{"$match", NamespaceMatch(*this, "db", "name")}};
}

// A rename event carries its old name in ns, so a rename from outside the filter to a name inside
// it would be lost if ns alone decided. CreateBSONForTraversalCheck can then test the new name.
bson::D Filter::CreateBSONForCSRMatchStage() const {
  return bson::D{{"$match", bson::D{{"$or", bson::A{NamespaceMatch(*this, "ns.db", "ns.coll"),
                                                    bson::D{{"operationType", "rename"}}}}}}};
}

bson::D Filter::CreateBSONForTraversalCheck(std::string_view field) const {
  return NamespaceMatch(*this, base::Sprintf("%s.db", field), base::Sprintf("%s.coll", field));
}

// When no include entry fits the database, the $or is still returned with all its branches false,
// so nothing is listed; leaving it out would list everything.
std::vector<bson::D> Filter::CreateBSONForListCollectionsFilter(std::string_view database) const {
  std::vector<bson::D> out;
  if (!include_.empty()) {
    out.push_back(bson::D{{"$or", ListCollectionsConditions(include_, database)}});
  }
  if (!exclude_.empty()) {
    out.push_back(bson::D{{"$nor", ListCollectionsConditions(exclude_, database)}});
  }
  return out;
}

base::Result<std::vector<uint8_t>> Filter::MarshalBSON() const {
  return bson::Marshal(
      bson::D{{"include", StoredEntries(include_)}, {"exclude", StoredEntries(exclude_)}});
}

base::Error Filter::UnmarshalBSON(std::span<const uint8_t> data) {
  const bc::Document doc(data);
  // Checked before the lookups, so that a truncated document is reported as an error and not read
  // as one with absent fields.
  if (base::Error err = doc.Validate()) return err;
  std::vector<NamespaceFilterEntry> include;
  std::vector<NamespaceFilterEntry> exclude;
  if (base::Error err = ReadEntries(doc, "include", &include)) return err;
  if (base::Error err = ReadEntries(doc, "exclude", &exclude)) return err;
  // Reached only when both lists have been read, so an error in exclude cannot leave a new include
  // beside the old exclude.
  include_ = std::move(include);
  exclude_ = std::move(exclude);
  return nullptr;
}

}  // namespace verifier::namespacefilter
