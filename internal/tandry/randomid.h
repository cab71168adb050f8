// Random `_id` detection: whether a collection's `_id` values are random with respect to the
// order its documents are stored in, so that it is better copied once in natural order than by
// `_id` ranges. A few windows of the collection are read in `_id` order with each document's
// record id, and the Spearman rank correlation of position against record id is computed per
// window; a mean absolute coefficient at or below the randomIdCorrelationCoefficient setting means
// random. The decision and the scans are operations of Tandry (ShouldEnableNaturalScan,
// CheckRandomId, GetAvgCorrelation, GetCorrelationsInParallel, GetCorrelation, in randomid.cpp);
// this header holds what they share and the two plain steps.
//
// Thread-safety: the functions keep no state; the coordinator's statistics they update are
// shared and locked (Stats::RandomIdStatsLock).

#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/tandry/tdcontext/context.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry {

namespace util::dbtypes {
class SourceDatabase;
}  // namespace util::dbtypes

// What one scan needs.
struct CorrArgs {
  std::shared_ptr<const util::dbtypes::SourceDatabase> SrcDB;
  std::string CollName;
  quarrogo::uuid::UUID SrcUUID;
  int64_t ChunkSize = 0;  // documents per window
  int64_t NumChunks = 0;  // number of windows
  int64_t Skip = 0;       // documents skipped before a window
};

// A window read from the smallest `_id` up (forward) or from the largest down (reverse).
enum class ScanDirection : int { kForward, kReverse };

// One window: each document's record id and its position in ascending `_id` order within the
// window, in the order the documents were read.
struct recordIdsAndIndices {
  std::vector<double> recordIds;
  std::vector<double> indices;
};

// The Spearman correlation of indices against record ids, or the failpoint
// "RandomnessCoeffComputationFailpoint"'s error (then with 1). Fails for lists of different
// lengths, empty lists and constant lists.
[[nodiscard]] std::pair<shared::labelederror::LabeledError, double> computeSpearmanCoeff(
    const tdcontext::C& ctx, std::span<const double> record_ids, std::span<const double> indices);

// The window parameters for a collection of doc_count documents: an odd number of chunks above 1
// loses one; too few documents for chunk_size × num_chunks give one window of all of them
// (doc_count, 1, 0); a collection too small for the configured spacing (or a skip below the chunk
// size) gives one window at each end (chunk_size, 2, 0). Returns (chunk size, chunks, skip).
std::tuple<int64_t, int64_t, int64_t> adjustRandomIdParams(const tdcontext::C& ctx,
                                                           int64_t doc_count, int64_t chunk_size,
                                                           int64_t num_chunks, int64_t skip);

}  // namespace tandry
