// Filter: the user's choice of collections copied in natural order (one partition read in
// record order) instead of by `_id` ranges. Built from the start request's copyInNaturalOrder
// entries (NewFilter), persisted in the global state (MarshalBSON / UnmarshalBSON), asked for each
// collection by partition creation (IsCollectionSelected) and summarised for telemetry (GetStats).
// The selection is optional throughout: no selection selects nothing.
//
//   auto [filter, err] = naturalscanfilter::NewFilter(request);
//   if (err) return err;
//   if (naturalscanfilter::IsCollectionSelected(filter, "db", "orders")) ...;
//
// Thread-safety: a Filter is a plain value; once built it is only read, by any number of tasks.

#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "internal/webserver/api/api.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::naturalscanfilter {

using shared::labelederror::LabeledError;
using webserver::api::NamespaceStringFilterEntry;

// Database name to collection names; an empty set selects the whole database.
using DBsAndColls = std::map<std::string, std::set<std::string>>;

// The selection's summary for telemetry; MarshalJSON gives its keys.
struct Stats {
  bool IsEverythingSelected = false;
  int64_t NumDatabaseFilters = 0;
  int64_t NumCollectionFilters = 0;       // names over all databases with a list
  int64_t NumDBFiltersWithAllColls = 0;   // databases selected whole
  int64_t MaxCollectionFiltersPerDB = 0;  // the longest list of one database
  int64_t MinCollectionFiltersPerDB = 0;  // the shortest non-empty list (0 when none)

  friend bool operator==(const Stats&, const Stats&) = default;
};

// {"is_everything_selected":B,"num_database_filters":N,"num_collection_filters":N,
//  "num_db_filters_with_all_colls":N,"max_collection_filters_per_db":N,
//  "min_collectionsfilters_per_db":N}
std::string MarshalJSON(const Stats& stats);

class Filter {
 public:
  Filter() = default;
  Filter(bool select_all, DBsAndColls dbs_and_colls)
      : selectAll_(select_all), dbsAndColls_(std::move(dbs_and_colls)) {}

  bool SelectAll() const { return selectAll_; }
  // Not used when SelectAll.
  const DBsAndColls& GetDBsAndColls() const { return dbsAndColls_; }

  bool IsCollectionSelected(const std::string& db, const std::string& coll) const;
  Stats GetStats() const;

  // Persisted form (the global state's copyInNaturalOrderFilter):
  //   {selectAll: <bool>, dbsAndColls: null | {<db>: [<collection name>...]}}
  // dbsAndColls is null when SelectAll or when no database is named; an empty array selects the
  // whole database. Keys and names are written in byte order.
  [[nodiscard]] base::Result<std::vector<uint8_t>> MarshalBSON() const;
  // Replaces the selection with the one doc holds. A document that is not of the persisted form
  // (selectAll not a boolean, dbsAndColls not null or a document of string arrays) fails and
  // leaves the selection as it was.
  [[nodiscard]] base::Error UnmarshalBSON(std::span<const uint8_t> doc);

  friend bool operator==(const Filter&, const Filter&) = default;

 private:
  bool selectAll_ = false;
  DBsAndColls dbsAndColls_;
};

// No entries: no selection. Otherwise validateAndCreateFilter of the entries.
[[nodiscard]] std::pair<std::optional<Filter>, LabeledError> NewFilter(
    const webserver::api::StartRequest& request);

// The selection the entries make, or the first entry's validation error ("Collections must not be
// provided when selecting all databases using database '.'" or "collections array cannot be
// empty", each followed by ": namespace filter is not valid", labelled nonTransientError and
// invalidUserInputError). Database "." without a list selects everything.
[[nodiscard]] std::pair<std::optional<Filter>, LabeledError> validateAndCreateFilter(
    std::span<const NamespaceStringFilterEntry> entries);

// Merges one database's names into m: a database already selected whole stays whole; a new one
// is added (whole when colls is empty); names are added to the database's set.
void addCollsToMap(DBsAndColls& m, const std::string& db, std::span<const std::string> colls);

// No selection selects nothing and sums up to zeros. Partition creation asks with the collection's
// database and its destination collection name.
bool IsCollectionSelected(const std::optional<Filter>& filter, const std::string& db,
                          const std::string& coll);
Stats GetStats(const std::optional<Filter>& filter);

}  // namespace tandry::naturalscanfilter
