// The persisted form of a Filter and the JSON form of its statistics.
//
//   {selectAll: <bool>, dbsAndColls: null | {<db>: [<collection name>...]}}

#include <nlohmann/json.hpp>

#include "internal/tandry/naturalscanfilter/filter.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bson/raw.h"

namespace tandry::naturalscanfilter {

namespace bson = quarro::bson;

// Writes both keys in each case. Database names and collection names come out sorted because the
// map and the sets are ordered, so equal selections give the same document.
base::Result<std::vector<uint8_t>> Filter::MarshalBSON() const {
  bson::Value dbs = bson::Null{};
  // With everything selected the map has no effect, so its content is not stored.
  if (!selectAll_ && !dbsAndColls_.empty()) {
    bson::D m;
    for (const auto& [db, colls] : dbsAndColls_) {
      bson::A names;
      // A whole database has an empty set and so gets an empty array, which UnmarshalBSON turns
      // back into a whole database.
      for (const std::string& c : colls) names.push_back(c);
      m.push_back({db, std::move(names)});
    }
    dbs = std::move(m);
  }
  return bson::Marshal(bson::D{{"selectAll", selectAll_}, {"dbsAndColls", std::move(dbs)}});
}

// Reads into local values and assigns *this only at the end, so each error return leaves the old
// selection in place.
base::Error Filter::UnmarshalBSON(std::span<const uint8_t> data) {
  bson::Raw doc(bson::SharedBytes(std::vector<uint8_t>(data.begin(), data.end())));
  if (base::Error err = doc.Validate()) return err;
  bool select_all = false;
  bson::RawValue sa = doc.Lookup("selectAll");
  // A missing or null flag counts as false.
  if (!sa.IsZero() && sa.Type() != bson::TypeNull) {
    std::optional<bool> b = sa.BooleanOK();
    if (!b) return base::Errorf("selectAll is not a boolean: %s", sa.String());
    select_all = *b;
  }
  // dbsAndColls is not looked at here, so its content cannot make the read fail.
  if (select_all) {
    *this = Filter(true, {});
    return nullptr;
  }
  DBsAndColls m;
  bson::RawValue dbs = doc.Lookup("dbsAndColls");
  // A missing or null table leaves the map empty, which selects nothing.
  if (!dbs.IsZero() && dbs.Type() != bson::TypeNull) {
    std::optional<bson::Raw> table = dbs.DocumentOK();
    if (!table) return base::Errorf("dbsAndColls is not a document: %s", dbs.String());
    auto elements = table->Elements();
    if (!elements) return elements.error();
    for (const bson::RawElement& e : *elements) {
      const std::string db = e.Key();
      std::optional<bson::RawArray> arr = e.Value().ArrayOK();
      if (!arr) return base::Errorf("dbsAndColls.%s is not an array", db);
      auto values = arr->Values();
      if (!values) return values.error();
      std::vector<std::string> colls;
      for (const bson::RawValue& v : *values) {
        std::optional<std::string> name = v.StringValueOK();
        if (!name) return base::Errorf("dbsAndColls.%s holds a non-string: %s", db, v.String());
        colls.push_back(std::move(*name));
      }
      // Uses the same merging as the request entries: an empty array selects the whole database,
      // and a repeated key is united with the earlier one.
      addCollsToMap(m, db, colls);
    }
  }
  *this = Filter(false, std::move(m));
  return nullptr;
}

std::string MarshalJSON(const Stats& s) {
  // The ordered type keeps the keys as inserted; plain nlohmann::json would sort them.
  nlohmann::ordered_json j;
  j["is_everything_selected"] = s.IsEverythingSelected;
  j["num_database_filters"] = s.NumDatabaseFilters;
  j["num_collection_filters"] = s.NumCollectionFilters;
  j["num_db_filters_with_all_colls"] = s.NumDBFiltersWithAllColls;
  j["max_collection_filters_per_db"] = s.MaxCollectionFiltersPerDB;
  j["min_collectionsfilters_per_db"] = s.MinCollectionFiltersPerDB;
  return j.dump();
}

}  // namespace tandry::naturalscanfilter
