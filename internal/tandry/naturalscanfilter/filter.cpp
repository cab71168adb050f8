/*
 * Builds the natural order selection from the request's entries and answers questions about it.
 * NewFilter hands the entries to validateAndCreateFilter, which checks them all before
 * addCollsToMap merges them into one map. In that map an empty set stands for a whole database,
 * and the lookup, the statistics and the merging all depend on this. The free functions at the end
 * accept an absent selection.
 */
#include "internal/tandry/naturalscanfilter/filter.h"

#include <algorithm>

#include "internal/tandry/namespacefilter/filter.h"

namespace tandry::naturalscanfilter {

namespace le = shared::labelederror;

namespace {

// A database name cannot contain a dot, so this value never collides with a real one.
constexpr std::string_view kSelectAllDB = ".";

// "<message>: namespace filter is not valid", refused as the user's mistake.
LabeledError Invalid(std::string message) {
  LabeledError err = le::NewFromErrorWithMsg(base::MakeError<namespacefilter::ValidationError>(),
                                             std::move(message));
  err.WithLabels(le::kNonTransientError, le::kInvalidUserInputError);
  return err;
}

}  // namespace

void addCollsToMap(DBsAndColls& m, const std::string& db, std::span<const std::string> colls) {
  auto it = m.find(db);
  // Adding names to an empty set would narrow a whole database to just those names.
  if (it != m.end() && it->second.empty()) return;  // selected whole already
  // The new set starts empty, so without names the database is selected whole. Without names an
  // existing list stays as it is: {a} followed by a whole entry is still {a}.
  if (it == m.end()) it = m.emplace(db, std::set<std::string>{}).first;
  it->second.insert(colls.begin(), colls.end());
}

std::pair<std::optional<Filter>, LabeledError> validateAndCreateFilter(
    std::span<const NamespaceStringFilterEntry> entries) {
  bool select_all = false;
  for (const NamespaceStringFilterEntry& e : entries) {
    if (e.Database == kSelectAllDB) {
      // Tests for presence, not content, so "." with an empty list gets this message and not the
      // one below.
      if (e.Collections) {
        return {std::nullopt,
                Invalid("Collections must not be provided when selecting all databases using "
                        "database '.'")};
      }
      select_all = true;
      // The loop goes on after a select-all, so a bad entry further down is still refused.
      continue;
    }
    // An empty list must not reach the map, where it would select the whole database.
    if (e.Collections && e.Collections->empty()) {
      return {std::nullopt, Invalid("collections array cannot be empty")};
    }
  }
  if (select_all) return {Filter(true, {}), nullptr};
  DBsAndColls m;
  for (const NamespaceStringFilterEntry& e : entries) {
    // A shared empty vector lets both branches give a reference, so no list is copied.
    static const std::vector<std::string> kWhole;
    addCollsToMap(m, e.Database, e.Collections ? *e.Collections : kWhole);
  }
  return {Filter(false, std::move(m)), nullptr};
}

std::pair<std::optional<Filter>, LabeledError> NewFilter(
    const webserver::api::StartRequest& request) {
  if (request.CopyInNaturalOrder.empty()) return {std::nullopt, nullptr};
  return validateAndCreateFilter(request.CopyInNaturalOrder);
}

bool Filter::IsCollectionSelected(const std::string& db, const std::string& coll) const {
  if (selectAll_) return true;
  auto it = dbsAndColls_.find(db);
  if (it == dbsAndColls_.end()) return false;
  return it->second.empty() || it->second.contains(coll);
}

Stats Filter::GetStats() const {
  Stats s;
  if (selectAll_) {
    s.IsEverythingSelected = true;
    return s;
  }
  for (const auto& [db, colls] : dbsAndColls_) {
    ++s.NumDatabaseFilters;
    if (colls.empty()) {
      ++s.NumDBFiltersWithAllColls;
      continue;
    }
    const auto n = static_cast<int64_t>(colls.size());
    s.NumCollectionFilters += n;
    s.MaxCollectionFiltersPerDB = std::max(s.MaxCollectionFiltersPerDB, n);
    // Zero means no minimum yet, which works because empty sets were skipped and n is at least 1.
    // Sizes 2 and 1 give 2, then 1.
    if (s.MinCollectionFiltersPerDB == 0 || n < s.MinCollectionFiltersPerDB) {
      s.MinCollectionFiltersPerDB = n;
    }
  }
  return s;
}

bool IsCollectionSelected(const std::optional<Filter>& filter, const std::string& db,
                          const std::string& coll) {
  return filter && filter->IsCollectionSelected(db, coll);
}

Stats GetStats(const std::optional<Filter>& filter) {
  return filter ? filter->GetStats() : Stats{};
}

}  // namespace tandry::naturalscanfilter
