// The index checker's choice for one index of one collection: from the index as the source and
// the destination list it (either may be absent) and whether the checker runs during commit, build
// it on the destination, drop it there, record it as in step (created or dropped), or wait. Only
// when the two specs differ is the destination consulted once more (SanitizeSpec), to compare both
// in the form the destination server stores them.
//
//   IndexDecider decider{.DuringCommit = false, .RetrySettings = s, .Destination = dst};
//   auto [decision, err] = decider.GetIndexDecision(ctx, src_info, dst_info);
//   if (!err) Act(decision.Category);   // with an error the decision is not acted on
//
// Thread-safety: the values are plain; GetIndexDecision keeps no state of its own.

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "internal/tandry/indexcatalog/index_info.h"
#include "internal/tandry/retry/retry.h"

namespace tandry::util::dbtypes {
class DestinationClient;
}  // namespace tandry::util::dbtypes

namespace tandry::indexcatalog {

enum class IndexCheckerDecisionCategory : uint32_t {
  Create = 0,      // build the index on the destination from the source spec
  Drop = 1,        // drop it from the destination; it is decided again in the next pass
  DoneCreate = 2,  // the destination matches the source
  DoneDrop = 3,    // the destination lacks the index and is not to have it
  RetryLater = 4,  // nothing now; the index stays on the list to check
};

// The category's name; any other value gives "Undefined index checker decision".
std::string String(IndexCheckerDecisionCategory category);

// How one side holds the index: "nonexistent", "incomplete", "inconsistent", "fully exists" or
// "not ready".
using IndexState = std::string;

inline constexpr std::string_view kIndexStateNonexistent = "nonexistent";
inline constexpr std::string_view kIndexStateIncomplete = "incomplete";
inline constexpr std::string_view kIndexStateInconsistent = "inconsistent";
inline constexpr std::string_view kIndexStateFullyExists = "fully exists";
inline constexpr std::string_view kIndexStateNotReady = "not ready";

// The first state that holds for info (null: the side has no such index).
IndexState GetIndexState(const IndexInfo* info);

struct IndexCheckerDecision {
  IndexCheckerDecisionCategory Category = IndexCheckerDecisionCategory::Create;
  IndexState SourceState;
  IndexState DestinationState;
  // False unless both sides exist and match without their deferred options.
  bool SpecsMatch = false;

  // "<category> (source state: <s>; destination state: <d>; specs match? yes|no)".
  std::string String() const;
};

// Source indexes that cannot be migrated, recognised by identity in a chain (base::Is). Both carry
// nonTransientError.
extern const LabeledError ErrPartialIndexes;
extern const LabeledError ErrInconsistentIndexes;

// What the checker's decisions read of the checker service: whether it runs during commit, and
// for sanitizing, the retry settings and the destination client.
struct IndexDecider {
  bool DuringCommit = false;
  retry::Settings RetrySettings;
  // REQUIRES: set whenever a decision may sanitize (both sides present with differing specs).
  std::shared_ptr<const util::dbtypes::DestinationClient> Destination;

  // The decision for one index; source and destination may be null. When the error is set the
  // decision is not to be acted on.
  [[nodiscard]] std::pair<IndexCheckerDecision, LabeledError> GetIndexDecision(
      const tdcontext::C& ctx, const IndexInfo* source, const IndexInfo* destination) const;
};

}  // namespace tandry::indexcatalog
