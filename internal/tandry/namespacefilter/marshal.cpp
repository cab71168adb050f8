// The persisted form of a Filter and its conversion back into request entries.
//
// Persisted form (the global state's namespaceFilter):
//   {inclusionFilter: null | [<entry>...], exclusionFilter: null | [<entry>...]}
//   <entry>: {database: [<name array>], collections: null | [<name array>...]}
//   <name array>: [name] for a plain name, [pattern, options] for a pattern.
// null keeps an absent table apart from an empty one ([]).

#include "internal/tandry/namespacefilter/filter.h"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/bson/value.h"

namespace tandry::namespacefilter {

namespace bson = quarro::bson;
using webserver::api::RegexSpec;

namespace {

// An absent table becomes null and an empty one becomes [], a difference that UnmarshalTable reads
// back. Entries keep the table's order.
bson::Value MarshalTable(const std::optional<Table>& table) {
  if (!table) return bson::Value(bson::Null{});
  bson::A entries;
  for (const TableEntry& e : *table) {
    bson::Value colls = bson::Null{};
    // Only an entry with a collection list is dereferenced. The others keep the null set above,
    // which UnmarshalTable reads back as an unset list, meaning the whole database.
    if (!e.IsWholeDatabase()) {
      bson::A names;
      for (const RegexOrString& c : *e.Collections) names.push_back(c.CreateMarshalArray());
      colls = std::move(names);
    }
    // The Value wrapper makes the name array one element of the outer array, so a database named
    // sales is stored as [["sales"]] and a pattern as [["^sales", "i"]]. ReadFirstName relies on
    // this nesting.
    entries.push_back(bson::D{{"database", bson::A{bson::Value(e.DB.CreateMarshalArray())}},
                              {"collections", std::move(colls)}});
  }
  return entries;
}

base::Error InvalidMarshaledFilter() {
  return base::New(std::string("invalid marshaled filter; ") +
                   "please refer to the filtered sync syntax documentation: " +
                   std::string(kFilteredSyncDocsURL));
}

// [name] or [pattern, options].
base::Result<RegexOrString> ReadName(const bson::RawValue& v) {
  // The number of strings alone decides the kind: ["a"] is a plain name and ["^a", "i"] a pattern.
  // No strings, more than two, or an element that is not a string is an error. This is why
  // CreateMarshalArray writes the options even when a pattern has none.
  std::optional<bson::RawArray> arr = v.ArrayOK();
  if (!arr) return base::Unexpected(InvalidMarshaledFilter());
  auto values = arr->Values();
  if (!values) return base::Unexpected(values.error());
  std::vector<std::string> texts;
  for (const bson::RawValue& t : *values) {
    std::optional<std::string> s = t.StringValueOK();
    if (!s) return base::Unexpected(InvalidMarshaledFilter());
    texts.push_back(std::move(*s));
  }
  if (texts.size() == 1) return RegexOrString::String(std::move(texts[0]));
  if (texts.size() == 2) return RegexOrString::Regex(std::move(texts[0]), std::move(texts[1]));
  return base::Unexpected(InvalidMarshaledFilter());
}

// The first element of an array value: the name array it holds.
base::Result<RegexOrString> ReadFirstName(const bson::RawValue& v) {
  std::optional<bson::RawArray> arr = v.ArrayOK();
  if (!arr) return base::Unexpected(InvalidMarshaledFilter());
  // An empty array is refused here, while elements after the first are ignored.
  auto first = arr->IndexErr(0);
  if (!first) return base::Unexpected(InvalidMarshaledFilter());
  return ReadName(*first);
}

base::Result<std::optional<Table>> UnmarshalTable(const bson::Raw& doc, std::string_view key) {
  bson::RawValue v = doc.Lookup(key);
  // A missing key and a null both mean no table; a stored [] goes on and gives a present table
  // without entries.
  if (v.IsZero() || v.Type() == bson::TypeNull) return std::optional<Table>();
  std::optional<bson::RawArray> arr = v.ArrayOK();
  if (!arr) return base::Unexpected(base::Errorf("%s is not an array", key));
  auto entries = arr->Values();
  if (!entries) return base::Unexpected(entries.error());
  Table table;
  std::unordered_map<std::string, size_t> positions;  // of each database key in table
  for (const bson::RawValue& ev : *entries) {
    std::optional<bson::Raw> entry = ev.DocumentOK();
    if (!entry) return base::Unexpected(InvalidMarshaledFilter());
    auto db = ReadFirstName(entry->Lookup("database"));
    if (!db) return base::Unexpected(db.error());
    TableEntry te{*db, std::nullopt};
    bson::RawValue colls = entry->Lookup("collections");
    if (!colls.IsZero() && colls.Type() != bson::TypeNull) {
      std::optional<bson::RawArray> carr = colls.ArrayOK();
      if (!carr) return base::Unexpected(InvalidMarshaledFilter());
      auto names = carr->Values();
      if (!names) return base::Unexpected(names.error());
      // Set before the loop so that a stored [] stays a present, empty list. Left unset, it would
      // select the whole database.
      te.Collections.emplace();
      for (const bson::RawValue& n : *names) {
        auto name = ReadName(n);
        if (!name) return base::Unexpected(name.error());
        te.Collections->push_back(std::move(*name));
      }
    }
    // A database stored twice keeps its first position but takes the later content: d1, d2, d1
    // gives the third entry followed by d2. The size is read before push_back, so it is the index
    // the new entry will get, and the key is computed before te is moved from.
    auto [same, added] = positions.emplace(te.DB.Key(), table.size());
    if (added) {
      table.push_back(std::move(te));
    } else {
      table[same->second] = std::move(te);
    }
  }
  return std::optional<Table>(std::move(table));
}

std::optional<std::vector<NamespaceFilterEntry>> EntriesOf(const std::optional<Table>& table) {
  // The request form makes no difference between an absent and an empty table, so both give no
  // entries.
  if (!table || table->empty()) return std::nullopt;
  std::vector<NamespaceFilterEntry> out;
  for (const TableEntry& e : *table) {
    NamespaceFilterEntry base_entry;
    if (e.DB.IsRegex()) {
      base_entry.DatabaseRegex = RegexSpec{e.DB.AsRegex().Pattern, e.DB.AsRegex().Options};
    } else {
      base_entry.Database = e.DB.AsString().Name;
    }
    if (e.IsWholeDatabase()) {
      out.push_back(std::move(base_entry));
      continue;
    }
    // A request entry holds a list of plain names but only one collection pattern, so the plain
    // names share one entry and each pattern gets its own. For example a, /^x/, b, /y/ gives three
    // entries: a with b, then ^x, then y. The mixed order of the stored list is not kept.
    std::vector<std::string> plain;
    for (const RegexOrString& c : *e.Collections) {
      if (!c.IsRegex()) plain.push_back(c.AsString().Name);
    }
    if (!plain.empty()) {
      // Copied rather than moved, because the patterns below start from base_entry again.
      NamespaceFilterEntry with_names = base_entry;
      with_names.Collections = std::move(plain);
      out.push_back(std::move(with_names));
    }
    for (const RegexOrString& c : *e.Collections) {
      if (!c.IsRegex()) continue;
      NamespaceFilterEntry with_regex = base_entry;
      with_regex.CollectionsRegex = RegexSpec{c.AsRegex().Pattern, c.AsRegex().Options};
      out.push_back(std::move(with_regex));
    }
  }
  return out;
}

}  // namespace

base::Result<std::vector<uint8_t>> Filter::MarshalBSON() const {
  return bson::Marshal(bson::D{{"inclusionFilter", MarshalTable(inclusionFilter_)},
                               {"exclusionFilter", MarshalTable(exclusionFilter_)}});
}

// Both tables are cleared first and filled only after both have been read, so an error in either
// one leaves both absent, not the previous ones.
base::Error Filter::UnmarshalBSON(std::span<const uint8_t> data) {
  inclusionFilter_.reset();
  exclusionFilter_.reset();
  {
    // A stage cached for the previous tables must not outlive them. The lock covers only the
    // cache.
    base::MutexLock lock(mu_);
    cachedMatchStageCEA_.reset();
  }
  // The bytes are copied, so the document does not depend on the caller's buffer.
  bson::Raw doc(bson::SharedBytes(std::vector<uint8_t>(data.begin(), data.end())));
  if (base::Error err = doc.Validate()) return err;
  auto inclusion = UnmarshalTable(doc, "inclusionFilter");
  if (!inclusion) return inclusion.error();
  auto exclusion = UnmarshalTable(doc, "exclusionFilter");
  if (!exclusion) return exclusion.error();
  inclusionFilter_ = std::move(*inclusion);
  exclusionFilter_ = std::move(*exclusion);
  return nullptr;
}

std::pair<std::optional<std::vector<NamespaceFilterEntry>>,
          std::optional<std::vector<NamespaceFilterEntry>>>
Filter::ConvertToNamespaceFilterEntries() const {
  return {EntriesOf(inclusionFilter_), EntriesOf(exclusionFilter_)};
}

}  // namespace tandry::namespacefilter
