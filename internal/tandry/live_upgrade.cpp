// The metadata version check of every initialization and the live upgrade around it: the
// coordinator upgrades the metadata collections and records the program's version, followers
// wait until it has.

#include "base/format.h"
#include "base/ticker.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/resumedata/resume_data.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/upgrade/upgrade.h"
#include "shared/labelederror/builder.h"
#include "shared/labelederror/label.h"

namespace tandry {

namespace lbl = shared::labelederror;
namespace smd = syncedmetadata;

namespace {

// Bounds how late a follower notices the new version: about five seconds after it is stored, plus
// the time of the read.
constexpr base::Duration kMetadataVersionPollInterval = std::chrono::seconds(5);

// Built once on first use and returned by reference, so the log and error calls share one
// std::string.
const std::string& MetadataDB() {
  static const std::string db(constants::kMetadataDBName);
  return db;
}

}  // namespace

// Reads the stored bootstrap data and settles on one outcome: nothing stored means success with no
// work, a refused version is an error, an equal version needs at most a cleanup, and a different
// one sends the coordinator to upgrade and everyone else to wait. An empty LabeledError means
// initialization may go on.
LabeledError Tandry::MaybeLiveUpgrade(const tdcontext::C& ctx) {
  auto [data, err] = globalstate::GetPersistedBootstrapData(ctx, retrySettings_, dstClient_);
  if (err) return err;
  if (!data) {
    ctx.GetLogger()
        .Info()
        .Str("database", MetadataDB())
        .Str("collection", std::string(globalstate::kGlobalStateCollName))
        .Msg("Global state document does not exist in destination cluster. Skipping live upgrade.");
    return nullptr;
  }
  // Checked before the versions are compared and the roles split, so a refused version stops
  // coordinator and followers alike before any upgrade step or wait.
  if (LabeledError verr = upgrade::ValidatePersistedMetadataVersion(data->MetadataVersion)) {
    return verr;
  }
  // The role comes from the stored document: only the instance whose ID matches its Coordinator
  // goes on to change metadata here.
  const bool coordinator = instanceID() == data->Coordinator;
  if (data->MetadataVersion == upgrade::GlobalMetadataVersion) {
    ctx.GetLogger().Info().Msg(
        base::Sprintf("Persisted metadata version equals global metadata version: %d. Skipping "
                      "live upgrade.",
                      upgrade::GlobalMetadataVersion));
    // Followers are done once the versions match. The coordinator still has to clean up, because a
    // run that stopped between storing the version and dropping the progress collection comes back
    // through this branch.
    if (!coordinator) return nullptr;
    ctx.GetLogger()
        .Debug()
        .Str("database", MetadataDB())
        .Str("collection", std::string(upgrade::kUpgradeProgressCollName))
        .Msg("Dropping metadata collection if it's lingering from a previous live upgrade.");
    return DropUpgradeProgressColl(ctx);
  }
  if (coordinator) return upgradeCoordinator(ctx, data->MetadataVersion);
  return WaitForMetadataVersionToBeUpdated(ctx);
}

// The new version is stored only after the metadata is upgraded. If an earlier step fails, the old
// version stays in the document, so the coordinator's next start takes this road again and
// followers keep waiting instead of going on with half-upgraded metadata.
LabeledError Tandry::upgradeCoordinator(const tdcontext::C& ctx, int64_t persisted) {
  if (LabeledError err = upgrade::CreateUpgradeProgressCollection(ctx, dstClient_, Retryer())) {
    return err;
  }
  if (LabeledError err = UpgradeAllMetadata(ctx, persisted)) return err;
  return PersistGlobalMetadataVersionAndDropUpgradeProgressColl(ctx);
}

LabeledError Tandry::UpgradeAllMetadata(const tdcontext::C& ctx, int64_t persisted) {
  // The persisted field carries the version read from the destination before anything was changed,
  // so the steps know where the upgrade starts from.
  upgrade::StepArgs args{.dst = dstClient_,
                         .persisted = persisted,
                         .settings = retrySettings_,
                         .sourceClusterID = SrcClusterID.Hex(),
                         .destinationClusterID = DstClusterID.Hex()};
  return upgrade::UpgradeAllMetadata(ctx, args, upgrade::DefaultSteps());
}

// Restores the state, stores the new version and then drops the progress collection, in that
// order. Each failure returns at once, so the progress collection outlives any attempt that did
// not get the version stored.
LabeledError Tandry::PersistGlobalMetadataVersionAndDropUpgradeProgressColl(
    const tdcontext::C& ctx) {
  // Brings the holder in line with the destination before the write below, which would otherwise
  // start from whatever state the holder had.
  if (LabeledError err = syncedMetaData_->Restore(ctx, instanceID(), retrySettings_, dstClient_)) {
    return lbl::Wrap(err,
                     "could not restore the global state from the destination cluster while "
                     "persisting the global metadata version");
  }
  LabeledError err = syncedMetaData_->CallWithWriteDataAndPersist(
      ctx, smd::UpdateGlobalState, dstClient_, Retryer(),
      [](const tdcontext::C&, resumedata::ResumeData*, globalstate::GlobalState* gs) {
        // With a null gs the callback changes nothing and still reports success.
        if (gs != nullptr) gs->MetadataVersion = upgrade::GlobalMetadataVersion;
        return LabeledError();
      });
  if (err) {
    return lbl::Wrapf(err, "failed to persist metadata version: %d to the global state document",
                      upgrade::GlobalMetadataVersion);
  }
  ctx.GetLogger().Debug().Msg(
      base::Sprintf("Persisted the metadata version %d to the global state document",
                    upgrade::GlobalMetadataVersion));
  return DropUpgradeProgressColl(ctx);
}

LabeledError Tandry::DropUpgradeProgressColl(const tdcontext::C& ctx) {
  return upgrade::DropUpgradeProgressColl(ctx, dstClient_, Retryer());
}

// Polls the stored document until its version equals the program's. There is no overall time
// limit: the wait ends on a match, a failed read, a missing document or an error from the timer's
// channel.
LabeledError Tandry::WaitForMetadataVersionToBeUpdated(const tdcontext::C& ctx) {
  const std::string gs_coll(globalstate::kGlobalStateCollName);
  if (LabeledError err =
          syncedMetaData_->RestoreGlobalState(ctx, instanceID(), retrySettings_, dstClient_)) {
    return lbl::Wrap(err,
                     "could not restore the global state while waiting for the metadata version to "
                     "be updated");
  }
  // The holder keeps its own version when it adopts a stored document, so the stored one is read
  // where it lies.
  int64_t persisted = 0;
  // The holder's version is only a fallback for the log text. With the program at 4 and the
  // document at 3, for example, the holder could say 4, and the message would claim to wait for 4
  // to become 4.
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData*, const globalstate::GlobalState* gs) {
        if (gs != nullptr) persisted = gs->MetadataVersion;
      });
  // An error is ignored here because only the message depends on this read; the loop reads again
  // and reports its own failure.
  if (auto [data, err] = globalstate::GetPersistedBootstrapData(ctx, retrySettings_, dstClient_);
      !err && data) {
    persisted = data->MetadataVersion;
  }
  // Built once and logged on each round, so it keeps naming the version seen at the start.
  const std::string waiting = base::Sprintf(
      "Waiting for the persisted metadata version: %d to be updated to the global metadata "
      "version: %d",
      persisted, upgrade::GlobalMetadataVersion);
  ctx.GetLogger().Info().Str("database", MetadataDB()).Str("collection", gs_coll).Msg(waiting);
  const base::Time started = GetTimeNow();

  // The first wait is zero, so the second read follows the first at once; later reads come every
  // five seconds.
  base::Duration next_wait{0};
  while (true) {
    auto [data, err] = globalstate::GetPersistedBootstrapData(ctx, retrySettings_, dstClient_);
    if (err) {
      return lbl::Wrap(err,
                       "could not get the persisted bootstrap data from the global state "
                       "documentwhile waiting for the metadata version to be updated")
          .WithDatabase(MetadataDB())
          .WithCollection(gs_coll);
    }
    // MaybeLiveUpgrade takes a missing document as nothing to upgrade. Here it is an error,
    // because the document existed when this instance chose to wait.
    if (!data) {
      return lbl::LabeledErrorBuilder("global state document was not found")
          .WithDatabase(MetadataDB())
          .WithCollection(gs_coll)
          .WithLabels(lbl::kInvalidMetadataStateError)
          .Build();
    }
    // The test is for equality, so any other version, lower or higher, keeps the loop going.
    if (data->MetadataVersion == upgrade::GlobalMetadataVersion) break;
    base::Timer timer(ctx.clock(), next_wait);
    auto got = timer.C().Recv(ctx);
    // Stopped before the result is checked, so the timer is also released when the wait ends in an
    // error.
    timer.Stop();
    if (!got) return lbl::NewFromError(got.error());
    ctx.GetLogger()
        .Debug()
        .Str("durationSoFar", base::FormatDuration(GetTimeNow().Sub(started)))
        .Msg(waiting);
    next_wait = kMetadataVersionPollInterval;
  }
  ctx.GetLogger()
      .Info()
      .Str("database", MetadataDB())
      .Str("collection", gs_coll)
      .Int64("metadataVersion", upgrade::GlobalMetadataVersion)
      .Msg("Persisted metadata version has been updated.");
  return nullptr;
}

}  // namespace tandry
