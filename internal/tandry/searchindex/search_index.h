// The search indexes of a cluster's collections and views, as the coordinator carries them from
// the source to the destination: listing, creation, the baseline kept on the destination, and the
// plan of which baseline indexes the destination still lacks.
//
//   auto [indexes, err] = searchindex::List(ctx, *coll, retry::New(settings));
//   auto [create, conflicts, err] =
//       searchindex::PlanDestinationCreatesForNamespace(ns, baseline_of_ns, existing);

#pragma once

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tdcontext/context.h"
#include "internal/tandry/util/dbtypes/interfaces.h"
#include "internal/tandry/util/namespaceset/namespace_set.h"
#include "quarro-driver/bson/raw.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::searchindex {

using shared::labelederror::LabeledError;
using Namespace = util::namespaceset::Namespace;

inline constexpr std::string_view kBaselineCollName = "searchIndexes";
inline constexpr std::string_view kReadyStatus = "READY";
inline constexpr std::string_view kDefaultType = "search";

// One search index as a cluster lists it.
struct SearchIndex {
  Namespace Ns;  // set by the listing, not decoded
  std::string ID;
  std::string Name;
  std::string Type;  // "search" when the listing gave none
  std::string Status;
  bool Queryable = false;
  quarro::bson::Raw LatestDefinition;  // may be empty

  bool IsReady() const { return Status == kReadyStatus; }
  // Same name, same type and definitions equal as unordered documents at every level.
  bool Equivalent(const SearchIndex& other) const;
};

// One document of the baseline collection on the destination.
struct BaselineIndex {
  std::string ID;  // "_id": the source index's id
  std::string DBName;
  std::string CollName;
  std::string IndexName;
  std::string Type;
  quarro::bson::Raw LatestDefinition;

  // The index with namespace {DBName, CollName}, no status and not queryable.
  SearchIndex ToSearchIndex() const;
  // The document as stored.
  [[nodiscard]] base::Result<quarro::bson::Raw> Marshal() const;
};

// A baseline index whose name exists on the destination with another type or definition.
struct SearchIndexConflict {
  Namespace Ns;
  std::string IndexName;
  friend bool operator==(const SearchIndexConflict&, const SearchIndexConflict&) = default;
};

// True when a and b are documents equal regardless of field order at every level of nesting;
// arrays keep their order. An empty a or b counts as the empty document; bytes that do not read
// as a document are never equal to anything.
bool DefinitionsEqual(const quarro::bson::Raw& a, const quarro::bson::Raw& b);

// One listed document as an index of ns.
[[nodiscard]] base::Result<SearchIndex> DecodeSearchIndex(const quarro::bson::Raw& doc,
                                                          const Namespace& ns);
[[nodiscard]] base::Result<BaselineIndex> DecodeBaselineIndex(const quarro::bson::Raw& doc);

// Every search index of coll ($listSearchIndexes, no name filter), each with coll's namespace,
// run by retryer for transient errors.
[[nodiscard]] std::pair<std::vector<SearchIndex>, LabeledError> List(
    const tdcontext::C& ctx, const util::dbtypes::UnsafeCollection& coll,
    const retry::Retryer<>& retryer);

// Creates index on coll: its definition unchanged, its name, and its type when it has one.
[[nodiscard]] LabeledError Create(const tdcontext::C& ctx,
                                  const util::dbtypes::UnsafeCollection& coll,
                                  const SearchIndex& index);

// Every document of the baseline collection coll, run by retryer for transient errors.
[[nodiscard]] std::pair<std::vector<BaselineIndex>, LabeledError> ReadBaseline(
    const tdcontext::C& ctx, const util::dbtypes::UnsafeCollection& coll,
    const retry::Retryer<>& retryer);

// The error of the first index that is not ready, or none.
[[nodiscard]] LabeledError ValidateReady(const std::vector<SearchIndex>& indexes);

// What the destination needs for ns: the baseline entries absent from existing (by name), in
// baseline order, and the names present with another type or definition. An entry of another
// namespace is an invariant error.
[[nodiscard]] std::tuple<std::vector<SearchIndex>, std::vector<SearchIndexConflict>, LabeledError>
PlanDestinationCreatesForNamespace(const Namespace& ns, const std::vector<BaselineIndex>& baseline,
                                   const std::vector<SearchIndex>& existing);

// The conflict error: every conflict as "`name` on `db.coll`", sorted by namespace text then
// name, joined by ", ".
[[nodiscard]] LabeledError ConflictError(std::vector<SearchIndexConflict> conflicts);

}  // namespace tandry::searchindex
