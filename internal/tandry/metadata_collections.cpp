// The sync's own collections in the destination's metadata database, and the election: the first
// instance whose insert of the one global state document succeeds is the coordinator, every other
// adopts the document and follows. The insert goes in one transaction with the instance's resume
// data, so a winner's two documents appear together and a loser leaves nothing behind.

#include <string>
#include <utility>

#include "base/format.h"
#include "internal/tandry/constants/constants.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/globalstate/uuid_map_store.h"
#include "internal/tandry/partitions/partition.h"
#include "internal/tandry/resumedata/phase/phase.h"
#include "internal/tandry/resumedata/resume_data.h"
#include "internal/tandry/start_checks.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "internal/tandry/writeblocking/set_mode.h"
#include "internal/tandry/writeblocking/writeblocking.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-go/quarroext/error_codes.h"
#include "shared/labelederror/builder.h"

namespace tandry {

namespace lbl = shared::labelederror;
namespace qx = quarrogo::quarroext;
namespace smd = syncedmetadata;

namespace {

constexpr int kMaxGlobalStateInsertAttempts = 5;

// True when err carries the server code for a collection that already exists; an empty err,
// meaning success, answers false without being converted.
bool NamespaceExists(const LabeledError& err) {
  return err && qx::ErrorHasCode(err.ToError(), qx::NamespaceExists);
}

// A plain create of coll in the metadata database: the transient errors and 26 are retried, 48
// is left to the caller.
LabeledError CreateMetadataColl(const tdcontext::C& ctx, const DstClientPtr& dst,
                                const retry::Retryer<>& retryer, std::string_view coll,
                                std::string_view description) {
  const std::string db(constants::kMetadataDBName);
  return retryer.WithClientTypeLogField(quarrogo::clienttype::Destination)
      .WithDatabaseLogField(db)
      .WithCollectionLogField(std::string(coll))
      .WithMoreErrorCodes({qx::NamespaceNotFound})
      .RunForTransientErrorsOnly(ctx, description, [&](const tdcontext::C& c, retry::State&) {
        return dst->Database(db).CreateCollection(c, std::string(coll));
      });
}

}  // namespace

LabeledError Tandry::CreateGlobalStateColl(const tdcontext::C& ctx) {
  LabeledError err =
      CreateMetadataColl(ctx, dstClient_, Retryer(), globalstate::kGlobalStateCollName,
                         "Creating global state collection.");
  // Several instances may try this creation, so finding the collection there is normal. It does
  // not say who is coordinator: the document insert decides that.
  if (NamespaceExists(err)) {
    ctx.GetLogger().Debug().Msg(
        "Global state collection already exists, continuing with attempting to insert global "
        "state doc");
    return nullptr;
  }
  return lbl::Wrap(err, "failed to create global state collection");
}

LabeledError Tandry::CreateResumeDataColl(const tdcontext::C& ctx) {
  // Unlike its siblings this hands over to the resume data module, so the log fields that
  // CreateMetadataColl would add are set here by hand.
  LabeledError err = resumedata::CreateResumeDataColl(
      ctx, dstClient_,
      Retryer()
          .WithClientTypeLogField(quarrogo::clienttype::Destination)
          .WithDatabaseLogField(std::string(constants::kMetadataDBName))
          .WithCollectionLogField(std::string(resumedata::kResumeDataCollName)));
  if (NamespaceExists(err)) {
    ctx.GetLogger().Debug().Msg("Resume data collection already exists, continuing");
    return nullptr;
  }
  // The helper wraps its own failures with the collection's wrap text.
  return err;
}

LabeledError Tandry::CreateUUIDMapColl(const tdcontext::C& ctx) {
  LabeledError err =
      CreateMetadataColl(ctx, dstClient_, retry::New<>(retrySettings_),
                         globalstate::kUUIDMapCollName, "Creating uuid map collection.");
  if (NamespaceExists(err)) {
    ctx.GetLogger().Debug().Msg("Global UUID Map collection already exists, continuing");
    return nullptr;
  }
  return lbl::Wrap(err, "failed to create uuid map collection");
}

// The retryer comes from the caller; CreateMetadataColl adds the log fields and the extra retried
// code. An existing collection counts as success.
LabeledError Tandry::CreatePartitionColl(const tdcontext::C& ctx, const retry::Retryer<>& retryer) {
  LabeledError err = CreateMetadataColl(ctx, dstClient_, retryer, partitions::kPartitionsCollName,
                                        "Creating partitions metadata collection.");
  if (NamespaceExists(err)) {
    ctx.GetLogger().Debug().Msg("Partition collection already exists, continuing");
    return nullptr;
  }
  return lbl::Wrap(err, "failed to create partitions collection");
}

// Compares this instance's settings with those in the coordinator's document. The write blocking
// mode is checked first, so when both settings differ the user sees the mode message and not the
// reversible one.
LabeledError Tandry::validateUserWriteBlockingAndReversibleParameters(
    const globalstate::GlobalState& gs, bool reversible, const writeblocking::Mode& mode) {
  const std::string db(constants::kMetadataDBName);
  if (mode.value != gs.WriteBlockingMode) {
    return lbl::Newf(
        "this tandry's write blocking mode is %v while the coordinator's is %v. Please  drop the "
        "%v database on the destination cluster, and retry",
        mode.value, gs.WriteBlockingMode, db);
  }
  if (reversible != gs.Reversible) {
    return lbl::Newf(
        "this tandry's reversible setting is %v while the coordinator's is %v. Please fix the "
        "settings so that they match, drop the %v database on the destination cluster, and retry",
        reversible, gs.Reversible, db);
  }
  return nullptr;
}

// One attempt to become coordinator: puts a candidate document in the live metadata, then asks for
// its insert and the resume data update in a single persist call. On a duplicate key error,
// InitializeGlobalStateAndResumeData decides what follows.
LabeledError Tandry::createGlobalStateDocAndPersistResumeData(const tdcontext::C& ctx,
                                                              const globalstate::GlobalState& doc) {
  // A fresh copy of doc goes in on each attempt, so changes made to the live state by an earlier
  // try do not carry into the next insert.
  syncedMetaData_->ReplaceGlobalState(std::make_shared<globalstate::GlobalState>(doc));
  const retry::Retryer<> retryer =
      Retryer().WithDuplicateKeyErrorLogMessage("persisting the global state");
  return syncedMetaData_->CallWithWriteDataAndPersist(
      ctx, smd::UpdateResumeData | smd::InsertGlobalState, dstClient_, retryer,
      [](const tdcontext::C& c, resumedata::ResumeData* rd,
         globalstate::GlobalState*) -> LabeledError {
        rd->UpdatePhase(&c, resumedata::phase::InitializingCollectionsAndIndexes);
        return nullptr;
      });
}

// Copies the persisted document into the live global state, checks this instance's settings
// against it and persists this instance's resume data alone.
LabeledError Tandry::adoptGlobalStateAsFollower(const tdcontext::C& ctx,
                                                const globalstate::GlobalState& persisted,
                                                bool reversible, const writeblocking::Mode& mode,
                                                bool set_phase) {
  // The flags name the resume data alone: the global state document belongs to the coordinator,
  // and a follower must not write it back.
  LabeledError err = syncedMetaData_->CallWithWriteDataAndPersist(
      ctx, smd::UpdateResumeData, dstClient_, Retryer(),
      [&](const tdcontext::C& c, resumedata::ResumeData* rd,
          globalstate::GlobalState* gs) -> LabeledError {
        // Overwrites the losing candidate that the failed insert left in memory. Without this the
        // instance would go on holding a document that names itself as Coordinator.
        if (gs != nullptr) gs->AssignGlobalState(persisted);
        if (set_phase) rd->UpdatePhase(&c, resumedata::phase::InitializingCollectionsAndIndexes);
        // Checks against persisted and not gs, so the comparison works even when gs is null. A
        // mismatch is returned as the callback's error.
        return validateUserWriteBlockingAndReversibleParameters(persisted, reversible, mode);
      });
  if (err) return err;
  ctx.GetLogger().Info().Msg(
      "The global state document was already created on the destination cluster. This tandry is "
      "now a follower.");
  return nullptr;
}

// Runs the election from start to finish. Both collections are created first, then up to five
// attempts are made to insert the document. The winner goes on to set the write blocking; a loser
// with multiple replicators returns through adoptGlobalStateAsFollower and skips that step.
LabeledError Tandry::InitializeGlobalStateAndResumeData(const tdcontext::C& ctx,
                                                        globalstate::Options opts) {
  opts.Coordinator = instanceID();
  opts.MetadataVersion = globalstate::GlobalMetadataVersion;
  const globalstate::GlobalState doc = globalstate::New(opts);
  const writeblocking::Mode mode{opts.WriteBlockingMode};

  if (LabeledError err = CreateGlobalStateColl(ctx)) return err;
  if (LabeledError err = CreateResumeDataColl(ctx)) return err;

  LabeledError last;
  bool inserted = false;
  for (int attempt = 1; attempt <= kMaxGlobalStateInsertAttempts; ++attempt) {
    last = createGlobalStateDocAndPersistResumeData(ctx, doc);
    if (!last) {
      inserted = true;
      break;
    }
    // A duplicate key shows that some document blocked the insert. It is read back before
    // deciding, and a failed read ends the election at once instead of using up further attempts.
    if (quarro::IsDuplicateKeyError(last.ToError())) {
      auto [persisted, rerr] =
          globalstate::GetPersistedGlobalState(ctx, retrySettings_, dstClient_);
      if (rerr) return rerr;
      // With a single replicator there is no one to follow, so a blocked insert is an error
      // whether or not the read found the document.
      if (!Options.IsMultipleReplicatorConfiguration)
        return ErrGlobalStateHasUnexpectedCoordinator();
      // The majority read may not see the blocking document, and then there is nothing to adopt
      // yet. The variable last keeps the duplicate key error, which is what gets wrapped and
      // returned if this was the fifth attempt.
      if (!persisted) {
        ctx.GetLogger()
            .Info()
            .Int("attempt", attempt)
            .Int("maxAttempts", kMaxGlobalStateInsertAttempts)
            .Msg(
                "The global state document was not verified by a majority read. Will retry "
                "document creation if any attempts are left.");
        continue;
      }
      // The phase was set by the attempts already; the adoption persists it as it stands.
      return adoptGlobalStateAsFollower(ctx, *persisted, opts.Reversible, mode,
                                        /*set_phase=*/false);
    }
    // Other errors land here and the loop goes round again, with no delay of its own between
    // attempts.
    ctx.GetLogger()
        .Info()
        .HandledError(last)
        .Int("attempt", attempt)
        .Int("maxAttempts", kMaxGlobalStateInsertAttempts)
        .Msg(
            "Failed attempt to create the global state document and persist resume data. Will "
            "retry document creation if any attempts are left.");
  }
  if (!inserted) {
    return lbl::Wrap(last, "failed to create the global state document and persist resume data");
  }

  // Only the coordinator gets this far. The document is already persisted, so a failure in either
  // call below returns an error although the election was won.
  if (mode.IncludesDst()) {
    if (LabeledError err = writeblocking::SetUserWriteBlockMode(ctx, dstClient_, true, Retryer())) {
      return err;
    }
  }
  if (mode.IsDual()) {
    if (LabeledError err =
            writeblocking::SetUserWriteBlockMode(ctx, srcClient_, false, Retryer())) {
      return err;
    }
  }
  ctx.GetLogger().Info().Msg(
      "The global state document was successfully created. This tandry is now the coordinator.");
  return nullptr;
}

// Refreshes the replicator list and map in the global state and persists that document alone. A
// follower is turned away before the metadata is changed.
LabeledError Tandry::UpdateGlobalStateReplicatorListAndMap(const tdcontext::C& ctx) {
  if (base::Error err = ctx.TriggerFailpoint("UpdateGlobalStateReplicatorList")) {
    return lbl::NewFromError(err);
  }
  if (!syncedMetaData_->IsCoordinator()) {
    return lbl::Newf("follower cannot update the global state replicator list");
  }
  // The direction is copied out in a read call of its own and captured by the write callback. If
  // rd is null, mapping keeps its default value.
  resumedata::DirectionMapping mapping;
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData* rd, const globalstate::GlobalState*) {
        if (rd != nullptr) mapping = rd->DirectionMapping;
      });
  const bool one_per_shard = Options.IsMultipleReplicatorConfiguration;
  return syncedMetaData_->CallWithWriteDataAndPersist(
      ctx, smd::UpdateGlobalState, dstClient_, Retryer(),
      [&](const tdcontext::C& c, resumedata::ResumeData*,
          globalstate::GlobalState* gs) -> LabeledError {
        return gs->LoadReplicatorListAndMap(c, srcClient_, dstClient_, retrySettings_, mapping,
                                            one_per_shard);
      });
}

}  // namespace tandry
