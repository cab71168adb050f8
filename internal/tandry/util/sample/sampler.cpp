/*
 * Draws a random, ascending sample of `_id` values by running one aggregate command per planned
 * filter spec. InitializeAndRunFirstSamplingCmd plans the specs and opens the first cursor, and
 * must succeed before GetNext is called. GetNext reads that cursor and, when it runs dry, takes
 * the next pending spec until none is left. With avoidGetMore set, the end of each batch discards
 * the remaining plan and makes a new one from the last `_id`. Both roads open cursors through
 * runNextSamplingFilterAndStoreCursor, which keeps the pending specs, the current cursor, the
 * command history and the time spent in step.
 */
#include "internal/tandry/util/sample/sampler.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/format.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/quarro/readpref/readpref.h"
#include "quarro-go/bsonext/render.h"
#include "quarro-go/clienttype/client_type.h"

namespace tandry::util::sample {

namespace bson = quarro::bson;
namespace le = shared::labelederror;

namespace {

constexpr base::Duration kMaxStaleness = std::chrono::seconds(90);

// The value as Extended JSON, for a raw JSON log field.
std::string RawJSON(const bson::Value& v) {
  auto encoded = bson::MarshalValue(v);
  // A value that cannot be encoded still gives valid JSON for the log field, and sampling goes on.
  if (!encoded) return "null";
  return quarrogo::bsonext::BSONToJSONBytes(
      quarro::bsoncore::Value{encoded->first, std::span<const uint8_t>(encoded->second)});
}

class ElapsedTimer {
 public:
  explicit ElapsedTimer(const tdcontext::C& ctx)
      : clock_(ctx.clock()), start_(clock_.Monotonic()) {}
  base::Duration Elapsed() const { return clock_.Monotonic() - start_; }

 private:
  // Held by reference, so a timer must not outlive the clock of its context. It is declared before
  // start_ because members are initialised in declaration order and start_ reads it.
  base::Clock& clock_;
  base::MonotonicTime start_;
};

}  // namespace

// Defined here because the header only forward-declares Cursor, and a unique_ptr needs the
// complete type to destroy it.
IndexSampler::IndexSampler() = default;
IndexSampler::~IndexSampler() = default;

double IndexSampler::getSampleRate() const {
  if (collectionDocCount <= 0) return 1;
  // The casts avoid integer division, which would turn 1 of 3 into 0. Asking for 200 of 100
  // documents is capped at 1.
  return std::min(1.0,
                  static_cast<double>(numIDsToSample) / static_cast<double>(collectionDocCount));
}

bson::D IndexSampler::buildSamplingCmd(const bson::D& filter) const {
  // The ascending sort is what makes replanning possible: the last `_id` of a batch is then its
  // highest, so everything still unread lies above it. The range $match comes before $sampleRate,
  // so only documents inside the range are drawn.
  bson::A pipeline{bson::D{{"$sort", bson::D{{"_id", int32_t{1}}}}},
                   bson::D{{"$project", bson::D{{"_id", int32_t{1}}}}}, bson::D{{"$match", filter}},
                   bson::D{{"$match", bson::D{{"$sampleRate", getSampleRate()}}}}};
  // The limit comes last so that it counts the documents kept by the draw and not those scanned.
  if (avoidGetMore) pipeline.push_back(bson::D{{"$limit", SamplingCursorBatchSize}});
  return bson::D{{"aggregate", srcCollName},
                 {"pipeline", std::move(pipeline)},
                 {"readConcern", bson::D{{"level", "available"}}},
                 {"cursor", bson::D{{"batchSize", SamplingCursorBatchSize}}}};
}

LabeledError IndexSampler::InitializeAndRunFirstSamplingCmd(const tdcontext::C& ctx,
                                                            const bson::RawValue& lower,
                                                            const bson::RawValue& upper) {
  // Planning comes first: a bound that cannot be planned returns before any member is changed or
  // any command is sent.
  auto specs = createSamplingFilterSpecs(lower, upper);
  if (!specs) {
    return le::NewFromErrorWithMsg(specs.error(), "failed to create sampling filter specs");
  }
  {
    bson::A filters;
    for (const auto& s : *specs) filters.push_back(s->buildFilter());
    ctx.GetLogger()
        .Debug()
        .ClientType(quarrogo::clienttype::Source)
        .Str("database", srcDB->Name())
        .Str("collection", srcCollName)
        .Str("collectionUUID", srcCollUUID.String())
        .Int("numFilterSpecs", static_cast<int64_t>(specs->size()))
        .RawJSON("filterSpecs", RawJSON(bson::Value(std::move(filters))))
        .Msg("Constructed sampling filter specs.");
  }
  pendingSpecs_ = std::move(*specs);
  // Kept because a replan in the middle of sampling needs the original upper bound again, together
  // with the last `_id`.
  upperBoundID_ = upper;
  previouslySentCmds_.clear();
  allSampledIDs_.clear();
  samplingExecutionTime_ = base::Duration(0);
  // Logged before the first command, so the line appears even if that command fails.
  logPreSampling(ctx);
  return runNextSamplingFilterAndStoreCursor(ctx);
}

// Sends the command for the front pending spec and makes its cursor the current one. The members
// change only after the reply is accepted, so on an error the spec is still pending and the
// previous cursor is still in place.
LabeledError IndexSampler::runNextSamplingFilterAndStoreCursor(const tdcontext::C& ctx) {
  invariant::Assert(&ctx, !pendingSpecs_.empty(), "need >=1 pending filter spec");
  // Tested again so that, should the assertion return, the caller gets an error and front() is not
  // called on an empty vector.
  if (pendingSpecs_.empty()) return le::Newf("need >=1 pending filter spec");
  bson::D cmd = buildSamplingCmd(pendingSpecs_.front()->buildFilter());
  ElapsedTimer timer(ctx);
  if (base::Error err = ctx.TriggerFailpoint("StartPartitionSamplingFailpoint")) {
    return le::NewFromError(err);
  }
  // builders stores the address of opts, so opts has to live until RunCommandCursor has returned.
  // For disaggregated storage builders stays empty.
  auto opts = quarro::options::RunCmd();
  quarro::Database::RunCmdBuilders builders;
  if (!srcDB->Client()->StorageType().IsDisagg()) {
    auto rp = quarro::readpref::New(quarro::readpref::SecondaryPreferredMode,
                                    {quarro::readpref::WithMaxStaleness(kMaxStaleness)});
    if (!rp) return le::NewFromError(rp.error());
    opts.SetReadPreference(*rp);
    builders.push_back(&opts);
  }
  auto [cursor, err] = srcDB->RunCommandCursor(ctx, cmd, srcCollUUID, builders);
  if (err) return le::Wrap(err, "failed to run $sampleRate");
  // What the server sends is input: a batch larger than asked for is refused, not trusted.
  if (cursor->RemainingBatchLength() > SamplingCursorBatchSize) {
    const int got = cursor->RemainingBatchLength();
    (void)cursor->Close(ctx);
    LabeledError bad =
        le::Newf("sampling command on %s.%s returned a first batch of %d documents, more than %d",
                 srcDB->Name(), srcCollName, got, SamplingCursorBatchSize);
    bad.WithLabels(le::kNonTransientError);
    bad.WithDatabase(srcDB->Name());
    bad.WithCollection(srcCollName);
    bad.WithCollectionUUID(srcCollUUID);
    return bad;
  }
  // There is no earlier cursor on the first command. Later, the replacement is already open at
  // this point, so a failure to close the old one is only logged.
  if (samplingCursor_) {
    if (base::Error close_err = samplingCursor_->Close(ctx)) {
      ctx.GetLogger()
          .Warn()
          .HandledError(le::NewFromError(close_err))
          .Msg("Ignoring an error from closing the sample cursor.");
    }
  }
  samplingExecutionTime_ += timer.Elapsed();
  previouslySentCmds_.push_back(cmd);
  samplingCursor_ = std::move(cursor);
  // The batchSize in the command covers the first batch; this sets it for the batches fetched
  // afterwards.
  samplingCursor_->SetBatchSize(SamplingCursorBatchSize);
  pendingSpecs_.erase(pendingSpecs_.begin());
  ctx.GetLogger()
      .Debug()
      .Int("cmdIdx", static_cast<int64_t>(previouslySentCmds_.size()) - 1)
      .RawJSON("cmd", RawJSON(bson::Value(cmd)))
      .Msg("Refreshed sampling command.");
  return nullptr;
}

// Loops because a command may well return nothing, for example a type spec for a bracket the
// collection has no `_id` in. Only an exhausted cursor with no pending spec ends the sampling.
std::tuple<bson::RawValue, bool, LabeledError> IndexSampler::GetNext(const tdcontext::C& ctx) {
  for (;;) {
    auto [id, found, err] = getNextFromCurrentSamplingCmd(ctx);
    if (err || found) return {std::move(id), found, std::move(err)};
    if (pendingSpecs_.empty()) {
      logPostSampling(ctx);
      return {bson::RawValue(), false, nullptr};
    }
    if (LabeledError next = runNextSamplingFilterAndStoreCursor(ctx)) {
      return {bson::RawValue(), false, le::Wrap(next, "failed to run next sampling command")};
    }
  }
}

// One document of the current command, or found false when its cursor is exhausted.
std::tuple<bson::RawValue, bool, LabeledError> IndexSampler::getNextFromCurrentSamplingCmd(
    const tdcontext::C& ctx) {
  invariant::Assert(&ctx, samplingCursor_ != nullptr,
                    "sampling cursor is nil, run runNextSamplingFilterAndStoreCursor() first");
  if (!samplingCursor_) return {bson::RawValue(), false, le::Newf("sampling cursor is nil")};
  ElapsedTimer timer(ctx);
  const bool has_doc = samplingCursor_->Next(ctx);
  const base::Duration step = timer.Elapsed();
  samplingExecutionTime_ += step;
  if (!has_doc) {
    // Next returns false both at the end of the cursor and on a failure; Err tells the two apart.
    if (const base::Error& cerr = samplingCursor_->Err()) {
      return {bson::RawValue(), false,
              le::NewFromErrorWithMsg(cerr, "failed to iterate $sampleRate cursor")};
    }
    return {bson::RawValue(), false, nullptr};
  }
  bson::Raw doc(bson::SharedBytes(samplingCursor_->CurrentBuffer(), samplingCursor_->Current));
  auto id = doc.LookupErr("_id");
  if (!id) {
    return {bson::RawValue(), false,
            le::NewFromErrorWithMsgf(id.error(), "failed to lookup _id in sampled document: %#q",
                                     doc.String())};
  }
  const int remaining = samplingCursor_->RemainingBatchLength();
  // True at most once per batch: after the first of 8 documents 7 remain, whereas a batch of 6
  // starts with 5 remaining and logs nothing.
  if (remaining == SamplingCursorBatchSize - 1) {
    ctx.GetLogger()
        .Trace()
        .RawJSON("previouslySentCmd", RawJSON(bson::Value(previouslySentCmds_.back())))
        .Int("cmdIdx", static_cast<int64_t>(previouslySentCmds_.size()) - 1)
        .Int("SamplingCursorBatchSize", SamplingCursorBatchSize)
        .Str("sampleCursorDuration", base::FormatDuration(step))
        .Msg("Received a full batch of sampled _ids from sampler.");
  }
  if (avoidGetMore && remaining == 0) {
    // No getMore on a sharded source: the rest of the range is planned again from here.
    auto specs = createSamplingFilterSpecs(*id, upperBoundID_);
    if (!specs) {
      return {bson::RawValue(), false,
              le::NewFromErrorWithMsg(specs.error(), "failed to create filter specs")};
    }
    // The new plan replaces the old one and is not appended to it, since it runs from this `_id`
    // to the same upper bound and so covers the specs still pending. Appending would return their
    // values twice.
    pendingSpecs_ = std::move(*specs);
    // This replaces samplingCursor_ before the current `_id` is returned, so id must stay valid
    // without the old cursor. If sending fails, the `_id` is neither returned nor recorded.
    if (LabeledError err = runNextSamplingFilterAndStoreCursor(ctx)) {
      return {bson::RawValue(), false,
              le::Wrap(err, "recreating sampling cursor on sharded cluster")};
    }
  }
  allSampledIDs_.push_back(*id);
  return {*id, true, nullptr};
}

void IndexSampler::logPreSampling(const tdcontext::C& ctx) const {
  ctx.GetLogger()
      .Info()
      .Str("database", srcDB->Name())
      .Str("collection", srcCollName)
      .Str("collectionUUID", srcCollUUID.String())
      .Str("sampler", String())
      .Int64("collectionDocCount", collectionDocCount)
      .Int64("estimatedNumIDsToSample", numIDsToSample)
      .Msg("Pre-sampling information.");
}

void IndexSampler::logPostSampling(const tdcontext::C& ctx) const {
  auto e = ctx.GetLogger().Info();
  e.Str("database", srcDB->Name())
      .Str("collection", srcCollName)
      .Str("collectionUUID", srcCollUUID.String())
      .Str("sampler", String())
      .Str("samplingExecutionTime", base::FormatDuration(samplingExecutionTime_))
      .Int("numIDsSampled", static_cast<int64_t>(allSampledIDs_.size()));
  // Besides leaving out the example fields, this check keeps size() - 1 from wrapping around on an
  // empty list.
  if (!allSampledIDs_.empty()) {
    const double last = static_cast<double>(allSampledIDs_.size() - 1);
    const char* keys[] = {"exampleSampledID1", "exampleSampledID2", "exampleSampledID3"};
    const double at[] = {0.25, 0.5, 0.75};
    for (int i = 0; i < 3; ++i) {
      // Five values give last = 4 and positions 1, 2 and 3. A single value gives last = 0, so all
      // three fields show that same value.
      const auto pos = static_cast<size_t>(std::floor(at[i] * last));
      e.Str(keys[i], allSampledIDs_[pos].String());
    }
  }
  e.Msg("Post-sampling information.");
}

}  // namespace tandry::util::sample
