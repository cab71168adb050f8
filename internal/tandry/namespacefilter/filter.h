// Filter: the user's choice of what a sync migrates, folded from the start request's include and
// exclude entries (NewFilter), persisted in the global state, and turned into every query fragment
// that restricts the sync's reads to the migrated namespaces: the catalog match stage, the
// change-event match, the listDatabases and listCollections filters and the migrated-namespace
// expression of rename events. In every fragment exclusion wins over inclusion.
//
//   auto [filter, err] = NewFilter(request.IncludeNamespaces, request.ExcludeNamespaces);
//   if (err) return err;
//   if (filter) pipeline.push_back(filter->CreateMatchStageForInitialization());
//
// Thread-safety: a Filter never changes once built, except that the change-event match is made on
// first use under the filter's own lock; any number of tasks may read one filter at once.

#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "internal/tandry/namespacefilter/names.h"
#include "internal/webserver/api/api.h"
#include "internal/webserver/api/web_api_error.h"
#include "quarro-driver/bson/document.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::namespacefilter {

using shared::labelederror::LabeledError;
using webserver::api::NamespaceFilterEntry;

// The error kind of a rejected entry: "namespace filter is not valid". Not fatal; the REST API
// answers it by name ("Validation").
class ValidationError final : public webserver::api::WebAPIError {
 public:
  std::string Message() const override { return "namespace filter is not valid"; }
  std::string_view TypeName() const override { return "namespacefilter.ValidationError"; }
  bool Fatal() const override { return false; }
};

// The documentation page of the filter syntax, named by the persisted form's error.
inline constexpr std::string_view kFilteredSyncDocsURL =
    "https://docs.tandry.example/reference/filtered-sync/";

// One database key of a table: the whole database (no set) or a non-empty set of collection names
// in the order they were first given.
struct TableEntry {
  RegexOrString DB;
  std::optional<std::vector<RegexOrString>> Collections;  // absent: the whole database

  bool IsWholeDatabase() const { return !Collections.has_value(); }
  friend bool operator==(const TableEntry&, const TableEntry&) = default;
};
// Database keys in the order they were first given; each key at most once.
using Table = std::vector<TableEntry>;

class Filter {
 public:
  Filter() = default;
  Filter(std::optional<Table> inclusion, std::optional<Table> exclusion)
      : inclusionFilter_(std::move(inclusion)), exclusionFilter_(std::move(exclusion)) {}
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  // A deep copy of both tables; the kept change-event match is not copied.
  std::shared_ptr<Filter> Clone() const;
  // Both tables absent or empty.
  bool IsEmpty() const;

  // Absent when the request had no such list; present and empty for an empty list.
  const std::optional<Table>& InclusionFilter() const { return inclusionFilter_; }
  const std::optional<Table>& ExclusionFilter() const { return exclusionFilter_; }

  // {inclusionFilter: null | [{database: [<name array>], collections: null | [<name array>...]}],
  //  exclusionFilter: the same}
  [[nodiscard]] base::Result<std::vector<uint8_t>> MarshalBSON() const;
  // Replaces both tables by those of doc; no validation rule runs, and a second entry for one
  // database name replaces the first. On an error the filter is left with both tables absent.
  [[nodiscard]] base::Error UnmarshalBSON(std::span<const uint8_t> doc);

  // {$match: {$and: <conditions>}} over $listCatalog rows (fields db and name); {$match: {}} when
  // the filter makes no condition.
  quarro::bson::D CreateMatchStageForInitialization() const;
  // {$or: [{$and: <conditions>}, {operationType: "dropDatabase"}]} over change events (fields
  // ns.db, ns.coll, operationDescription.to.coll); {} stands for {$and: []}. Built once and kept.
  quarro::bson::D CreateMatchStageForChangeEventApplication() const;
  // The listDatabases pre-filter on the field name, or none.
  std::optional<quarro::bson::D> CreateDatabaseFilterForInitialization() const;
  // The listCollections filter of database db_name: {$expr: {$and: <conditions>}}, or {} when
  // there are none.
  quarro::bson::D CreateCollectionFilterForInitialization(std::string_view db_name) const;
  // {$and: <conditions>} over the expressions db and coll (an empty $and is true).
  quarro::bson::D NamespaceMigratedExpr(std::string_view db, std::string_view coll) const;

  // A $project stage that evaluates each distinct pattern of both tables once, over an empty
  // text: {$project: {_id: 0, p0: {$regexMatch: {input: "", regex: R}}, p1: ...}}; none when the
  // filter holds no pattern. Run over one document, it makes the server compile every pattern
  // and its options, so that a pattern it cannot take is refused before any read relies on it.
  std::optional<quarro::bson::D> CreatePatternCheckStage() const;

  // The entry lists of the two tables (absent for an absent or empty table).
  std::pair<std::optional<std::vector<NamespaceFilterEntry>>,
            std::optional<std::vector<NamespaceFilterEntry>>>
  ConvertToNamespaceFilterEntries() const;

 private:
  std::optional<Table> inclusionFilter_;
  std::optional<Table> exclusionFilter_;

  mutable base::Mutex mu_;
  mutable std::optional<quarro::bson::D> cachedMatchStageCEA_ GUARDED_BY(mu_);
};

// The filter of the two lists, or none when both are absent. The first invalid entry (include
// entries first, each list in order) ends it with no filter and an error labelled
// nonTransientError and invalidUserInputError, such as "failed to create and validate the
// inclusion filter: inclusion filter cannot include internal databases like `admin`: namespace
// filter is not valid".
[[nodiscard]] std::pair<std::shared_ptr<Filter>, LabeledError> NewFilter(
    const std::optional<std::vector<NamespaceFilterEntry>>& include,
    const std::optional<std::vector<NamespaceFilterEntry>>& exclude);

// No filter counts as empty.
bool IsEmpty(const std::shared_ptr<const Filter>& filter);
// The clone of no filter is no filter.
std::shared_ptr<Filter> Clone(const std::shared_ptr<const Filter>& filter);

}  // namespace tandry::namespacefilter
