// IndexSampler: draws `_id` values of one source collection at random from the range strictly
// between two bounds and hands them out one by one in ascending order. The server does the
// drawing: aggregate commands walk the collection in `_id` order and keep each document with a
// fixed probability ($sampleRate), chosen so that about numIDsToSample values come back. The
// range is planned along the BSON type brackets (filter_spec.h) and each piece is one command.
//
//   IndexSampler s;
//   s.srcDB = db; s.srcCollName = "c"; s.srcCollUUID = uuid;
//   s.collectionDocCount = count; s.numIDsToSample = 100; s.avoidGetMore = sharded;
//   if (auto err = s.InitializeAndRunFirstSamplingCmd(ctx, min_key, max_key)) return err;
//   for (;;) {
//     auto [id, found, err] = s.GetNext(ctx);
//     if (err) return err;
//     if (!found) break;
//     use(id);
//   }
//
// A sampler is used by one task at a time and is not used again after an error; the caller makes
// a new one for every attempt.

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/duration.h"
#include "internal/tandry/tdcontext/context.h"
#include "internal/tandry/util/sample/filter_spec.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/labelederror/labeled_error.h"

namespace quarro {
class Cursor;
}  // namespace quarro
namespace tandry::util::dbtypes {
class SourceDatabase;
}  // namespace tandry::util::dbtypes

namespace tandry::util::sample {

using shared::labelederror::LabeledError;

// The batch size of every sampling reply; with avoidGetMore also the most one command returns.
inline constexpr int32_t SamplingCursorBatchSize = 8;

class IndexSampler {
 public:
  IndexSampler();
  ~IndexSampler();
  IndexSampler(const IndexSampler&) = delete;
  IndexSampler& operator=(const IndexSampler&) = delete;

  // --- Filled by the caller before InitializeAndRunFirstSamplingCmd ---------------------------
  std::shared_ptr<const dbtypes::SourceDatabase> srcDB;
  std::string srcCollName;
  quarrogo::uuid::UUID srcCollUUID;
  int64_t collectionDocCount = 0;
  int64_t numIDsToSample = 0;
  // Every command ends with {$limit: 8}, and the end of each batch starts a new command (planned
  // from the last `_id`) instead of a getMore: set for a sharded source.
  bool avoidGetMore = false;

  // Plans the specs for the `_id` values strictly between lower and upper (exclusive) and sends
  // the first command. Errors: "failed to create sampling filter specs: ..." and those of sending.
  [[nodiscard]] LabeledError InitializeAndRunFirstSamplingCmd(const tdcontext::C& ctx,
                                                              const quarro::bson::RawValue& lower,
                                                              const quarro::bson::RawValue& upper);
  // The next sampled `_id`, strictly above the one before; found is false, without error, once
  // every command is exhausted (and again on later calls).
  [[nodiscard]] std::tuple<quarro::bson::RawValue, bool, LabeledError> GetNext(
      const tdcontext::C& ctx);

  // Every command sent, in order.
  std::vector<quarro::bson::D> GetPreviouslySentCmds() const { return previouslySentCmds_; }
  // The time spent sending the commands and reading their cursors.
  base::Duration GetSamplingExecutionTime() const { return samplingExecutionTime_; }
  // "indexSampler": the value of the log field "sampler".
  std::string String() const { return "indexSampler"; }

  // --- Internal steps, exposed for tests -------------------------------------------------------
  // The command for filter and its read preference: secondaryPreferred at most 90 s behind,
  // unless the source has disaggregated storage (then none).
  quarro::bson::D buildSamplingCmd(const quarro::bson::D& filter) const;
  // min(1, numIDsToSample / collectionDocCount); 1 when the count is not positive.
  double getSampleRate() const;

 private:
  LabeledError runNextSamplingFilterAndStoreCursor(const tdcontext::C& ctx);
  std::tuple<quarro::bson::RawValue, bool, LabeledError> getNextFromCurrentSamplingCmd(
      const tdcontext::C& ctx);
  void logPreSampling(const tdcontext::C& ctx) const;
  void logPostSampling(const tdcontext::C& ctx) const;

  quarro::bson::RawValue upperBoundID_;
  FilterSpecs pendingSpecs_;
  std::vector<quarro::bson::D> previouslySentCmds_;
  std::unique_ptr<quarro::Cursor> samplingCursor_;
  std::vector<quarro::bson::RawValue> allSampledIDs_;
  base::Duration samplingExecutionTime_{0};
};

}  // namespace tandry::util::sample
