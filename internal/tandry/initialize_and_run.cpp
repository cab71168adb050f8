// InitializeAndRun: from a fresh coordinator object to readiness for the API. The restart road
// (direction, clients, restored metadata, statistics and UUID map) joins between the entry
// failpoint and the release of the progress lock; today an instance starts idle.

#include <mutex>

#include "base/format.h"

#include "internal/tandry/resumedata/resume_data.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/tandry.h"
#include "shared/labelederror/builder.h"

namespace tandry {

LabeledError Tandry::InitializeAndRun(const tdcontext::C& ctx) {
  isInitialized_.store(false);
  std::unique_lock lock(metadataLockForProgress_);
  if (base::Error err = ctx.TriggerFailpoint("InitializeAndRun")) {
    return shared::labelederror::NewFromError(err);
  }

  std::string state = "IDLE";
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData* rd, const globalstate::GlobalState*) {
        if (rd != nullptr) state = rd->CurrentState;
      });

  lock.unlock();
  isInitialized_.store(true);
  if (base::Error err = ctx.TriggerFailpoint("InitializationComplete")) {
    return shared::labelederror::NewFromError(err);
  }

  if (state == "IDLE" || state == "PAUSED" || state == "COMMITTED") return nullptr;
  if (state == "RUNNING" || state == "COMMITTING") {
    launchReplicationRoutines(ctx);
    return nullptr;
  }
  return shared::labelederror::LabeledErrorBuilder(
             base::Sprintf("loaded an unknown state (%s) during initialization", state))
      .WithLabels(shared::labelederror::kInvalidInitialState)
      .Build();
}

}  // namespace tandry
