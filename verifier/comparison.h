// The verifier's verdict at commit. The coordinator hands over two cluster times, the source's
// commit time and the destination's last operation time; CompareDocuments finishes both auditors
// exactly there and compares every verified collection's checksum and document count,
// CompareMetadata compares the catalogs of both clusters at the same times, and FinalizeResult
// turns both builders into the result and sends its summary. While either comparison runs, a
// guard on each cluster watches for changes after its final time: one makes the comparison fail,
// since the verdict would no longer describe the clusters.
//
//   verifier::CommitParts parts{.Src = src, .Dst = dst, .MetadataChecker = checker,
//                               .Settings = settings, .Logger = logger, .RunGroup = run_group};
//   auto [docs, derr] = verifier::CompareDocuments(ctx, parts, src_ts, dst_ts);
//   auto [meta, merr] = verifier::CompareMetadata(ctx, parts, src_ts, dst_ts);
//   verifier::result::Result r = verifier::FinalizeResult(parts, docs, meta);
//
// All three run on the caller's task (the coordinator's commit task) while the verifier's own task
// waits on RunGroup; the guards and the finishing run as named routines of their groups.

#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-go/errgroup/errgroup.h"
#include "shared/logger/logger.h"
#include "verifier/auditor/auditor.h"
#include "verifier/metadatachecks/checker.h"
#include "verifier/phase/phase.h"
#include "verifier/result/builder.h"
#include "verifier/vcontext/vcontext.h"
#include "verifier/vsettings/vsettings.h"

namespace verifier {

// What the commit-time operations work on; the verifier owns every piece and outlives the call.
struct CommitParts {
  auditor::ClusterAuditor* Src = nullptr;
  auditor::ClusterAuditor* Dst = nullptr;
  // Needed by CompareMetadata only.
  metadatachecks::Checker* MetadataChecker = nullptr;
  // The verifier's settings: retry limits, failpoints, persistence flag and telemetry client.
  vsettings::Settings Settings;
  // The verifier's logger.
  shared::logger::Logger Logger;
  // The group that runs both auditors' run loops; CompareDocuments adds the finishing routines to
  // it and waits for it. Needed by CompareDocuments only.
  quarrogo::errgroup::Group* RunGroup = nullptr;
};

// Forces the verifier phase p on both auditors, the source's first.
void ForceBothPhases(const CommitParts& parts, const phase::Verifier& p);

// How long CompareDocuments waits for both auditors to have started their run loops.
inline constexpr base::Duration kAuditorInitializationWait = std::chrono::hours(1);
// How long the guards keep watching after a comparison, so that a change that happened just
// before its end is still seen.
inline constexpr base::Duration kChangeStreamExitDelay = std::chrono::seconds(1);

// Finishes both auditors at the two times and compares their checksums and document counts. The
// builder holds the checksum mismatches and both clusters' document totals; it is empty when the
// auditors could not be finished. The error is the finishing failure, else the comparison's, else
// the guards' (a change after a final time, a guard that failed or could not be opened).
[[nodiscard]] std::pair<result::Builder, base::Error> CompareDocuments(
    const base::Context& ctx, const CommitParts& parts, quarro::bson::Timestamp src_ts,
    quarro::bson::Timestamp dst_ts);

// Runs the metadata checker at the two times under the guards. The builder holds the metadata
// mismatches (none when the checker failed); the error is the checker's, else the guards'.
[[nodiscard]] std::pair<result::Builder, base::Error> CompareMetadata(
    const base::Context& ctx, const CommitParts& parts, quarro::bson::Timestamp src_ts,
    quarro::bson::Timestamp dst_ts);

// The final result of both comparisons. Forces the verifier phase "complete" or "found
// verification problem" on both auditors and sends the verification summary through the
// settings' telemetry client (a failure to send is only logged).
result::Result FinalizeResult(const CommitParts& parts, const result::Builder& documents,
                              const result::Builder& metadata);

// --- The steps, for the tests ------------------------------------------------------------------

// Waits (up to kAuditorInitializationWait on ctx's clock) for both run loops to have started,
// then has RunGroup finish both auditors at their times and waits for it.
[[nodiscard]] base::Error finishAuditors(const vcontext::Context& ctx, const CommitParts& parts,
                                         quarro::bson::Timestamp src_ts,
                                         quarro::bson::Timestamp dst_ts);

// Compares each source collection's checksum and count with the destination's into builder and
// sets both document totals.
[[nodiscard]] base::Error compareAuditors(const CommitParts& parts, result::Builder& builder);

// The guards on both clusters: each fails on the first change after its side's final time that it
// does not tolerate. Opened by Start, ended by Stop.
class postResultGuards {
 public:
  // Opens the source's guard, then the destination's; an open failure cancels the guards with
  // that failure as cause and is kept in OpenError.
  static std::unique_ptr<postResultGuards> Start(const vcontext::Context& ctx,
                                                 const CommitParts& parts,
                                                 quarro::bson::Timestamp src_ts,
                                                 quarro::bson::Timestamp dst_ts);
  ~postResultGuards();
  postResultGuards(const postResultGuards&) = delete;
  postResultGuards& operator=(const postResultGuards&) = delete;

  // Waits kChangeStreamExitDelay, cancels the guards with the reason and returns the first error
  // of their routines.
  [[nodiscard]] base::Error Stop(const std::string& reason);
  // The failure to open a guard; null when both opened.
  const base::Error& OpenError() const { return openErr_; }

 private:
  postResultGuards(shared::logger::Logger logger, vcontext::CancelableContext ctx,
                   vcontext::ErrgroupAndContext group);

  shared::logger::Logger logger_;
  vcontext::CancelableContext ctx_;
  vcontext::ErrgroupAndContext group_;
  base::Error openErr_;
  bool stopped_ = false;
};

}  // namespace verifier
