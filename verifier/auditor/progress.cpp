// The auditor's progress values, its lag and commit readiness, the periodic statistics update and
// its metric instruments.

#include <algorithm>

#include "base/format.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/tdotel/attributes.h"
#include "internal/tandry/tdotel/instruments.h"
#include "quarro-go/ctxutil/ctxutil.h"
#include "shared/collectionnames/collectionnames.h"
#include "verifier/auditor/auditor.h"
#include "verifier/retryer/retryer.h"

namespace verifier::auditor {

namespace tdotel = tandry::tdotel;
namespace metricsdk = tandry::metricsdk;

namespace {

// The progress log and the phase gauge walk this list instead of the counts map, so a phase with
// no collections is still reported, as 0, and a phase absent from the list is not reported at all.
const phase::Collection* const kPhaseOrder[] = {&phase::NotStarted, &phase::InitialHashing,
                                                &phase::StreamHashing, &phase::Dropped,
                                                &phase::Ignored};

// Borrows the counts, so it must not outlive the map it was built from.
class phaseCountsObject final : public eventlog::LogObjectMarshaler {
 public:
  explicit phaseCountsObject(const phaseCounts& c) : c_(c) {}
  void MarshalEventObject(eventlog::Event& e) const override {
    for (const phase::Collection* p : kPhaseOrder) {
      auto it = c_.find(*p);
      e.Int64(p->Text(), it == c_.end() ? 0 : it->second);
    }
  }

 private:
  const phaseCounts& c_;
};

int64_t CountOf(const phaseCounts& c, const phase::Collection& p) {
  auto it = c.find(p);
  return it == c.end() ? 0 : it->second;
}

}  // namespace

// The checkpoint histogram has its bounds in milliseconds, from 10 ms to one minute; a checkpoint
// of 700 ms falls between the bounds 500 and 1000.
AuditorMetrics newAuditorMetrics(const shared::logger::Logger& logger) {
  return AuditorMetrics{
      .numDocsHashedGauge = tdotel::Int64Gauge(logger, "verifier_auditor_num_docs_hashed"),
      .estimatedDocsCountGauge =
          tdotel::Int64Gauge(logger, "verifier_auditor_estimated_docs_count"),
      .collectionsByPhaseGauge =
          tdotel::Int64Gauge(logger, "verifier_auditor_collections_by_phase",
                             {.description = "Number of collections in each verifier phase."}),
      .checkpointDurationHistogram = tdotel::Int64Histogram(
          logger, "verifier_auditor_checkpoint_duration",
          {.unit = "ms",
           .bucket_boundaries = {10, 50, 100, 200, 500, 1000, 5000, 15000, 30000, 60000}}),
      .streamHashingCRUDPayloadsDispatchedCount = tdotel::Int64Counter(
          logger, "verifier_stream_hashing_crud_payloads_dispatched",
          {.description = "Total payloads dispatched during Stream Hashing. Updates are split into "
                          "delete+insert before dispatch, so this counts between 1-2x actual "
                          "update ops on the source."}),
  };
}

// Phases without collections get no entry, so a missing key has to be read as 0, as CountOf does.
// Before the collection state exists the result is empty.
phaseCounts ClusterAuditor::computePhaseCounts() const {
  phaseCounts out;
  if (!shared_->collState) return out;
  shared_->collState->IncludedCollIter(
      [&](const quarrogo::uuid::UUID&, const collectionstate::Collection& rec) {
        ++out[rec.Phase];
        return true;
      });
  return out;
}

phaseCounts ClusterAuditor::computeAllPhaseCounts() const {
  phaseCounts out;
  if (!shared_->collState) return out;
  shared_->collState->Iter(
      [&](const quarrogo::uuid::UUID&, const collectionstate::Collection& rec) {
        ++out[rec.Phase];
        return true;
      });
  return out;
}

// Whole seconds by which the change stream reader trails the cluster's last noted operation: with
// the cluster at T=105 and the reader at T=100 the lag is 5. There is no value until the auditor
// is initialized and both sides have reported a time.
std::optional<int64_t> ClusterAuditor::lagTimeSeconds() const {
  if (!shared_->isInitialized || !shared_->streamReader || !shared_->lastOpService) {
    return std::nullopt;
  }
  const quarro::bson::Timestamp r = shared_->streamReader->LastOpTime();
  auto [c, has_c] = shared_->lastOpService->LastOpTime().Get();
  if (!has_c || r.IsZero()) return std::nullopt;
  // The two times come from different sources, so the reader may be ahead. That is reported as 0
  // and not as a negative lag: cluster T=100 I=3 against reader T=100 I=7 ends here.
  if (c.T < r.T || (c.T == r.T && c.I < r.I)) return 0;
  return static_cast<int64_t>(c.T) - static_cast<int64_t>(r.T);
}

// An uninitialized auditor yields a default Progress. The mutex is taken twice, briefly, and not
// while collections are counted, so a phase forced after the first lock shows up only in the next
// call.
Progress ClusterAuditor::GetProgress() const {
  Progress p;
  if (!shared_->isInitialized) return p;
  const phaseCounts counts = computePhaseCounts();
  int64_t total = 0;
  for (const auto& [ph, n] : counts) total += n;
  p.totalCollectionCount = quarrogo::option::Some(total);
  p.scannedCollectionCount = quarrogo::option::Some(CountOf(counts, phase::StreamHashing));
  p.hashedDocumentCount = quarrogo::option::Some(shared_->numDocsHashed.load());
  p.estimatedDocumentCount = quarrogo::option::Some(shared_->estimatedDocCount.load());
  std::optional<phase::Verifier> forced;
  {
    base::MutexLock lock(shared_->mu);
    forced = shared_->forcedPhase;
  }
  // A forced phase wins over the counts. Otherwise the collections must all agree for NotStarted
  // or StreamHashing: 5 of 5 in NotStarted gives NotStarted, while 2 in NotStarted and 3 in
  // StreamHashing gives InitialHashing. With no collections, both sides of the first test are 0
  // and NotStarted is reported.
  if (forced) {
    p.phase = *forced;
  } else if (CountOf(counts, phase::NotStarted) == total) {
    p.phase = phase::NotStarted;
  } else if (CountOf(counts, phase::StreamHashing) == total) {
    p.phase = phase::StreamHashing;
  } else {
    p.phase = phase::InitialHashing;
  }
  const std::string reported = PhaseText(p.phase);
  {
    base::MutexLock lock(shared_->mu);
    shared_->cachedPhase = reported;
  }
  if (!forced) {
    if (auto lag = lagTimeSeconds()) p.lagTimeSeconds = quarrogo::option::Some(*lag);
  }
  const phaseCountsObject raw(counts);
  auto line = shared_->l.Trace();
  line.CoreEvent().Object("rawCounts", raw);
  line.Str("forcedPhase", forced ? forced->String() : "<none>")
      .Str("reportedPhase", reported)
      .Msg("Auditor progress phase counts.");
  return p;
}

// Needs a lag within kMaxCommitLagSeconds and no included collection still before or in its
// initial scan. An unknown lag counts as 0 and does not hold up the commit.
bool ClusterAuditor::CanCommit() const {
  if (!shared_->isInitialized) return false;
  if (lagTimeSeconds().value_or(0) > kMaxCommitLagSeconds) return false;
  bool ok = true;
  shared_->collState->IncludedCollIter(
      [&](const quarrogo::uuid::UUID&, const collectionstate::Collection& rec) {
        // A temporary collection that has not been started does not block the commit; once it is
        // in InitialHashing it does, through the test below.
        if (rec.Phase == phase::NotStarted &&
            shared::collectionnames::IsTempCollName(rec.Namespace.Coll)) {
          return true;
        }
        if (rec.Phase == phase::NotStarted || rec.Phase == phase::InitialHashing) {
          ok = false;
          return false;
        }
        return true;
      });
  return ok;
}

// The hashed count is refreshed on each call, while the estimates cost a server request per
// collection and so wait for their own, separate interval. The timer is reset last, so the next
// tick is measured from the end of this update.
void progressStatsUpdater::UpdateStats(const vcontext::Context& ctx, ClusterAuditor& a) {
  a.updateHashedDocCounts();
  const base::Time now = ctx.clock().Now();
  if (!everUpdatedEstimate || now.Sub(lastEstimatedDocsUpdate) > estimatedDocTickInterval) {
    a.updateEstimatedDocCounts(ctx);
    // Set even when updateEstimatedDocCounts gave up, so a failed refresh is not tried again until
    // the interval has passed.
    lastEstimatedDocsUpdate = now;
    everUpdatedEstimate = true;
  }
  a.recordMetrics(ctx);
  if (timer) timer->Reset(hashedDocTickInterval);
}

// The total is summed locally and stored once, so GetProgress does not see a partial sum. It
// covers the controllers registered now: requeueing a collection removes its controller and can
// make the total go down.
void ClusterAuditor::updateHashedDocCounts() {
  uint64_t sum = 0;
  base::Error err = ForEachController(
      [&](const shared::ns::UUIDNamespace&, const phase::Collection&, hashcontrol::Controller& c) {
        sum += static_cast<uint64_t>(c.Aggregator().DocumentCount());
        return base::Error();
      });
  if (err) (void)invariantFailure("got an error from an infallible ForEachController callback");
  shared_->numDocsHashed = sum;
}

void ClusterAuditor::updateEstimatedDocCounts(const vcontext::Context& ctx) {
  if (!shared_->collState || shared_->wclient.IsEmpty()) return;
  // The namespaces are copied first so that the server requests below, with their retries, run
  // outside the iteration over the collection state.
  std::vector<shared::ns::UUIDNamespace> colls;
  shared_->collState->IncludedCollIter(
      [&](const quarrogo::uuid::UUID&, const collectionstate::Collection& rec) {
        colls.push_back(rec.Namespace);
        return true;
      });
  const retryer::Retryer r = retryer::New(shared_->l, shared_->settings);
  uint64_t sum = 0;
  for (const auto& ns : colls) {
    auto coll = shared_->wclient->Database(ns.DB).Collection(ns.Coll);
    auto n = r.RunWithValue<int64_t>(
        ctx,
        base::Sprintf("Fetching estimated document count for collection %s.%s.", ns.DB, ns.Coll),
        [&](const vcontext::Context& c, retryer::State&) {
          return coll.EstimatedDocumentCount(c);
        });
    if (!n) {
      if (ctx.Done() || base::Is(n.error(), base::ErrCanceled)) {
        shared_->l.Debug()
            .AnErr("contextError", quarrogo::ctxutil::Err(ctx))
            .Msg("Will not update cached document count because context was canceled.");
      } else {
        shared_->l.Debug().Err(n.error()).Msg(
            "Will not update cached document count because of an error.");
      }
      // One failed collection leaves the whole previous estimate in place, because a sum that
      // lacks collections would look like a drop in documents.
      return;
    }
    // A negative count is taken as 0; cast directly, -1 would become 2^64 - 1 and spoil the sum.
    sum += static_cast<uint64_t>(std::max<int64_t>(*n, 0));
  }
  shared_->estimatedDocCount = sum;
}

void ClusterAuditor::recordMetrics(const vcontext::Context&) {
  const std::string ct = main_.clientType.String();
  const auto attrs = tdotel::WithGlobalAttributes({metricsdk::String("clientType", ct)});
  shared_->metrics.numDocsHashedGauge.Record(static_cast<int64_t>(shared_->numDocsHashed.load()),
                                             attrs);
  shared_->metrics.estimatedDocsCountGauge.Record(
      static_cast<int64_t>(shared_->estimatedDocCount.load()), attrs);
  const phaseCounts all = computeAllPhaseCounts();
  // Zeros are recorded too; otherwise a phase that has emptied would get no new value to replace
  // its last one.
  for (const phase::Collection* p : kPhaseOrder) {
    shared_->metrics.collectionsByPhaseGauge.Record(
        CountOf(all, *p), tdotel::WithGlobalAttributes({metricsdk::String("clientType", ct),
                                                        metricsdk::String("phase", p->Text())}));
  }
}

}  // namespace verifier::auditor
