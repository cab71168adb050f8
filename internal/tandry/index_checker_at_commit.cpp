// The index checker's run at commit: passes back to back until nothing is left to check.

#include "internal/tandry/change_event_application.h"
#include "internal/tandry/indexcatalog/index_checker_service.h"
#include "internal/tandry/tandry.h"

namespace tandry {

// Repeats CheckIndexesForCollections on one service until a pass reports nothing left, and returns
// the first error unchanged. A null result means either that the last pass found no work or that
// the checker does not run for this BuildIndexes mode.
LabeledError Tandry::runIndexCheckerWhenCommitting(const tdcontext::C& ctx) {
  if (!indexCheckerRuns(ctx, buildIndexesMode())) return nullptr;
  const IndexCheckerServiceArgs args{
      .retrySettings = retrySettings_,
      .srcClient = srcClient_,
      .dstClient = dstClient_,
      .uuidMap = uuidMap_,
      .buildingIndexes = nullptr,
      .createIndexesBatchSize = ResolveCreateIndexesBatchSize(ctx),
      .stats = Stats,
      .createIndexesDegreeOfParallelism = resolveCreateIndexesDegreeOfParallelism(ctx),
      .runsDuringCommit = true,
      .trackIndexCreation = false,
      .tracker = nullptr};
  std::unique_ptr<indexcatalog::IndexCheckerService> service =
      indexcatalog::NewIndexCheckerService(ctx, IndexCheckerParameters(args));
  ctx.GetLogger().Debug().Msg("Starting index checker when committing.");
  // The loop has no pass limit of its own: a pass must report nothing_left or fail for the commit
  // to go on.
  for (;;) {
    auto [nothing_left, err] = service->CheckIndexesForCollections(ctx);
    // Checked before nothing_left, so a failed pass is not taken for a finished run.
    if (err) return err;
    if (nothing_left) break;
  }
  ctx.GetLogger().Info().Msg("Index checker finished while committing.");
  return nullptr;
}

}  // namespace tandry
