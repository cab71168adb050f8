// Initializer: the index work of one migrated collection during destination initialization, run
// right after the collection got its final name and before it is sharded. It lists the source's
// indexes at the initialization time, refuses a collection whose indexes cannot be migrated
// (gathering every problem into one error before anything is written), records an index
// correction entry for each index whose constraining options are deferred or whose build is left
// to change event application, and builds the rest on the still empty destination collection,
// one createIndexes per index, without unique, prepareUnique and hidden and with any TTL expiry
// set to one that never fires.
//
//   auto init = indexinitializer::New(ctx, {.RetrySettings = s, .CollSpec = *spec, ...});
//   auto [source, used, err] = init->Run(ctx);
//
// Thread-safety: one Initializer serves one run for one collection, on one task.

#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/tandry/indexcatalog/index_correction.h"
#include "internal/tandry/indexcatalog/index_reader.h"
#include "internal/tandry/listcatalogspec/listcatalogspec.h"
#include "internal/tandry/retry/retry.h"
#include "quarro-driver/bson/primitive.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::util::dbtypes {
class SourceDatabase;
class DestinationDatabase;
}  // namespace tandry::util::dbtypes

namespace tandry::indexinitializer {

using indexcatalog::IndexInfoPtr;
using shared::labelederror::LabeledError;

// "an index is still being built on the source; please restart the migration after the index
// has been fully built", labelled nonTransientError. Recognised by identity (base::Is).
extern const LabeledError ErrIndexStillBeingBuilt;

// The start request's buildIndexes modes.
inline constexpr std::string_view kBeforeDataCopy = "beforeDataCopy";
inline constexpr std::string_view kNever = "never";
inline constexpr std::string_view kExcludeHashed = "excludeHashed";
inline constexpr std::string_view kExcludeHashedAfterCopy = "excludeHashedAfterCopy";
inline constexpr std::string_view kAfterDataCopy = "afterDataCopy";

struct Options {
  retry::Settings RetrySettings = {};
  // The source catalog entry. REQUIRES: UUIDOpt is set.
  listcatalogspec::Spec CollSpec = {};
  quarro::bson::Timestamp ClusterTime = {};  // the initialization cluster time
  std::shared_ptr<const util::dbtypes::SourceDatabase> SrcDB = nullptr;
  std::shared_ptr<const util::dbtypes::DestinationDatabase> DstDB = nullptr;  // same database name
  // Absent behaves as "beforeDataCopy".
  std::optional<std::string> BuildIndexesOpt = std::nullopt;
};

// The source's listing as the run reads it: the reader's, or a test's replacement.
using ListIndexesFn = std::function<std::pair<std::vector<IndexInfoPtr>, LabeledError>(
    const tdcontext::C& ctx, const quarro::bson::Timestamp& cluster_time)>;

class Initializer {
 public:
  // The source's ready indexes as listed (a copy untouched by the destination work) and the
  // indexes as used for the destination; both empty on error.
  [[nodiscard]] std::tuple<std::vector<IndexInfoPtr>, std::vector<IndexInfoPtr>, LabeledError> Run(
      const tdcontext::C& ctx);

  // Replaces the source listing (rows a sharded source would give, which one test cluster cannot).
  void SetListIndexesForTest(ListIndexesFn fn) { listIndexesForTest_ = std::move(fn); }

 private:
  friend std::unique_ptr<Initializer> New(const tdcontext::C& ctx, Options opts);
  Initializer() = default;

  std::pair<std::vector<IndexInfoPtr>, LabeledError> listSrcIndexes(const tdcontext::C& ctx);
  LabeledError createDstIndexes(const tdcontext::C& ctx, std::vector<IndexInfoPtr>& indexes);
  // The index as it is to be built (its spec without the deferred options once an entry is
  // recorded for it).
  std::pair<IndexInfoPtr, LabeledError> handleIndex(const tdcontext::C& ctx, IndexInfoPtr index);
  LabeledError buildIndex(const tdcontext::C& ctx, const indexcatalog::IndexInfo& index);
  std::string ns() const;

  listcatalogspec::Spec collSpec_;
  quarro::bson::Timestamp clusterTime_;
  retry::Settings retrySettings_;
  std::shared_ptr<const util::dbtypes::SourceDatabase> srcDB_;
  std::unique_ptr<indexcatalog::IndexReader> indexReader_;
  std::shared_ptr<const util::dbtypes::DestinationDatabase> dstDB_;
  std::optional<std::string> buildIndexesOpt_;
  indexcatalog::IndexCorrection indexCorrection_;
  ListIndexesFn listIndexesForTest_;
};

// An initializer for one collection: the source reader at the initialization time and the
// correction catalog over the destination client. A spec without UUID is a programming error that
// ends the process ("spec for (<db>.<coll>) should have UUID").
std::unique_ptr<Initializer> New(const tdcontext::C& ctx, Options opts);

// The problem texts of indexes the destination cannot take (a TTL index on a clustered
// collection, a 2dsphere or text key without its index version); a spec without a key, or an
// unreadable option, fails instead.
[[nodiscard]] std::pair<std::vector<std::string>, LabeledError> checkForUnsupportedIndexes(
    const listcatalogspec::Spec& coll_spec, const std::vector<IndexInfoPtr>& indexes);

// The problem texts of indexes that conflict with one another (a repeated name; among indexes
// without a partial filter, the same key and collation with a different unique or TTL presence).
// Never fails; logs the list at info level.
std::vector<std::string> checkForIndexConflicts(const tdcontext::C& ctx,
                                                const std::vector<IndexInfoPtr>& indexes);

}  // namespace tandry::indexinitializer
