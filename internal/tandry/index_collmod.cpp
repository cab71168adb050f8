// The deferred index constraints. The sync builds destination indexes without unique,
// prepareUnique and hidden, and with a TTL that never fires, and keeps the source's values in
// each index's correction entry (collModOptions). At commit these collMods give them back in two
// steps: the commit phase prepares (prepareUnique, hidden, the source's TTL) while the
// destination is still blocked for writes, and the final phase converts the prepared indexes to
// unique. A reverse relaxes the indexes again on the new destination (the former source):
// forceNonUnique, a TTL that never fires and hidden false.

#include <atomic>
#include <string>
#include <vector>

#include "base/format.h"
#include "internal/tandry/constants/constants.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/indexcatalog/index_correction.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/process_in_parallel.h"
#include "internal/tandry/resumedata/phase/phase.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/tandry_internal.h"
#include "internal/tandry/util/collectionutils/collectionutils.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "quarro-driver/bson/extjson.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-go/quarroext/error_codes.h"
#include "shared/labelederror/builder.h"

namespace tandry {

namespace bson = quarro::bson;
namespace ic = indexcatalog;
namespace lbl = shared::labelederror;
namespace phase = resumedata::phase;
namespace qx = quarrogo::quarroext;
using quarrogo::clienttype::Destination;

// DoCollModForIndex wraps this value when the server answers a collMod with InvalidOptions, so a
// caller can recognise the clash with base::Is instead of matching text.
const LabeledError ErrUniqueIndexesShardKey =
    lbl::Newf(
        "a unique index was set on the source that is incompatible with the shard key provided in "
        "the start request's sharding parameters")
        .WithLabels(lbl::kNonTransientError);

namespace {

// The degree for the commit phase and for the TTL step; the final phase and a reverse handle one
// index at a time.
constexpr int kCommitCollModParallelism = 10;
// The expiry that never fires, which the sync builds TTL indexes with.
constexpr int32_t kNeverExpireSeconds = 2147483647;

using internal_tandry::CommandText;

// Text for the debug log only. No entries give "[]", and two give "[{...} {...}]"; an entry
// without options shows <nil>.
std::string EntriesText(const std::vector<ic::IndexCorrectionEntry>& entries) {
  std::string out = "[";
  for (const ic::IndexCorrectionEntry& e : entries) {
    // A size of 1 is the opening bracket alone, so the first entry gets no space before it.
    if (out.size() > 1) out += " ";
    out +=
        base::Sprintf("{ID:%s CollModOptions:%s}", e.ID.String(),
                      e.CollModOptions ? CommandText(ic::CollModOptionsDocument(*e.CollModOptions))
                                       : std::string("<nil>"));
  }
  return out + "]";
}

// The unique conversion of the final phase fails this way when the destination does not hold
// what the sync wrote; the hints say what to do about it.
LabeledError wrapCollModUniqueError(const LabeledError& err) {
  // The error arrives already wrapped by DoCollModForIndex, so the hint ends up in front of
  // "failed to modify destination index ...".
  if (qx::ErrorHasCode(err, qx::KeyStringFormatError)) {
    return lbl::Wrap(err,
                     "this could be caused by source cluster having legacy unique index keys. "
                     "Please resync all nodes in the original source cluster by following "
                     "instructions in docs/resync-source-member.md");
  }
  if (qx::ErrorHasCode(err, qx::CannotConvertIndexToUnique)) {
    return lbl::Wrap(err,
                     "this could happen if destination cluster was written when canWrite field of "
                     "progress endpoint is false. Please start a fresh migration and ensure there "
                     "is no unintended write operations to the destination cluster. ");
  }
  // Other failures pass through unchanged; the shard-key clash, for one, already got its
  // explanation in DoCollModForIndex.
  return err;
}

}  // namespace

// A missing global state or an unset BuildIndexes counts as not "never", so the collMods are then
// sent. The answer is copied into a local because the state is only handed to the callback.
bool Tandry::buildIndexesNever() const {
  bool never = false;
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData*, const globalstate::GlobalState* gs) {
        never = gs != nullptr && gs->BuildIndexes &&
                *gs->BuildIndexes == constants::BuildIndexesNever.value;
      });
  return never;
}

// Reads the correction entries through dst and runs doCollModForIndexWithPhase on each. The number
// returned counts collMod commands, not indexes: a unique, hidden index adds 2 in the commit
// phase. It is returned next to an error too, and then holds what the successful entries had added
// by that time.
std::pair<int32_t, LabeledError> Tandry::DoCollModForAllIndexesWithConstraints(
    const tdcontext::C& ctx, const DstClientPtr& dst, const phase::Phase& p) {
  const bool valid = p == phase::WaitingForCommitComplete ||
                     p == phase::WaitingForIndexConstraintEnablement || p == phase::Reversing;
  invariant::Assert(&ctx, valid, "cannot change index constraints while tandry is in phase %#q",
                    p.String());
  // A wrong phase comes back as an error before the catalog is read or a command is sent.
  if (!valid) return {0, invariant::AssertionError()};

  // Correction entries can exist even under "never", so the setting has to be tested here; an
  // empty catalog cannot be relied on to stop the collMods.
  if (buildIndexesNever()) {
    ctx.GetLogger().Info().Msg(
        "Skipping modifying index constraints because BuildIndexes was set to `never`.");
    return {0, nullptr};
  }

  const ic::IndexCorrection catalog{.Client = dst, .RetrySettings = retrySettings_};
  auto [indexes, err] = catalog.GetIndexesWithCollModOptions(ctx);
  if (err) return {0, lbl::Wrap(err, "failed to get indexes with collMod options")};
  ctx.GetLogger()
      .Debug()
      .Str("indexes", EntriesText(indexes))
      .Msg("Got indexes with collMod options.");

  // Atomic because in the commit phase several routines add to it at once.
  std::atomic<int32_t> count{0};
  std::function<LabeledError(const tdcontext::C&, const ic::IndexCorrectionEntry&)> fn =
      [&](const tdcontext::C& c, const ic::IndexCorrectionEntry& index) -> LabeledError {
    auto [n, ierr] = doCollModForIndexWithPhase(c, dst, p, index);
    // A failing entry adds nothing to the count, even if the first of its two collMods went
    // through.
    if (ierr) return ierr;
    count.fetch_add(n);
    return nullptr;
  };
  const int degree = p == phase::WaitingForCommitComplete ? kCommitCollModParallelism : 1;
  // fn holds references to locals of this method, so every routine must have ended by the time
  // this call returns.
  LabeledError perr = processInParallel(ctx, indexes, fn, degree, "Modify Index Constraints");
  return {count.load(), perr};
}

// Goes from the source UUID in the correction entry to the destination UUID in the UUID map, and
// from there to the collection's present name on the destination. There are three outcomes: an
// error when the map has no entry or the lookup fails, a target without CollName when the
// destination has no such collection, and a full target. Entry is the map's own pointer, not a
// copy, so it must not be kept beyond the map's entry.
std::pair<Tandry::indexCollModTarget, LabeledError> Tandry::findIndexCollModTarget(
    const tdcontext::C& ctx, const DstClientPtr& dst, const ic::IndexCorrectionEntry& index) {
  // Having no UUID map at all ends in the same error as an unknown collection.
  const globalstate::UUIDEntry* entry =
      uuidMap_ ? uuidMap_->GetCachedEntry(index.ID.CollUUID) : nullptr;
  if (entry == nullptr) {
    return {{},
            lbl::Newf("failed to find UUID map entry for collection with index: %s",
                      index.ID.String())};
  }
  // Looked up by UUID and not by a remembered name, so a collection renamed on the destination is
  // still found.
  auto [spec, err] = util::collectionutils::GetSpecFromCollectionUUIDWithRetryer(
      ctx, retrySettings_, *dst->UnsafeDatabase(entry->DbName), entry->DstUUID);
  if (err) {
    return {{},
            lbl::Wrapf(err,
                       "failed to get specification for collection with destination UUID %s "
                       "in database %s",
                       entry->DstUUID.String(), entry->DbName)};
  }
  indexCollModTarget target{.Entry = entry, .CollName = std::nullopt};
  // Without a spec CollName stays empty, which both callers read as dropped and skip without an
  // error.
  if (spec) target.CollName = spec->Name;
  return {target, nullptr};
}

// Returns how many collMods it sent for one index, from 0 to 2. An entry with unique, a TTL of
// 3600 and hidden gets prepareUnique and then hidden in the commit phase (2), unique in the final
// phase (1), and on a reverse forceNonUnique followed by one command with the never-firing TTL and
// hidden false (2). An entry with prepareUnique alone gets 1, 0 and 0.
std::pair<int32_t, LabeledError> Tandry::doCollModForIndexWithPhase(
    const tdcontext::C& ctx, const DstClientPtr& dst, const phase::Phase& p,
    const ic::IndexCorrectionEntry& index) {
  auto [target, err] = findIndexCollModTarget(ctx, dst, index);
  if (err) return {0, err};
  if (!target.CollName) {
    ctx.GetLogger()
        .Info()
        .ClientType(Destination)
        .Database(index.ID.SrcDBName)
        .CollectionUUID(index.ID.CollUUID)
        .Msg("Database lacks a collection with this UUID. The collection was probably dropped.");
    return {0, nullptr};
  }
  const std::string& db = target.Entry->DbName;
  const std::string& coll = *target.CollName;
  const std::string& name = index.ID.IndexName;
  // An entry without options acts like one with every option unset: no phase sends anything for
  // it.
  const ic::IndexCollModOptions opts = index.CollModOptions.value_or(ic::IndexCollModOptions{});
  // Each call is one collMod on this index. The destination UUID goes with it, so the command is
  // tied to the collection and not just to its name.
  auto send = [&](std::vector<ic::IndexProperty> properties) {
    return DoCollModForIndex(
        ctx, dst, db, coll, name,
        IndexCollModRequest{.DstUUID = target.Entry->DstUUID, .Properties = std::move(properties)});
  };

  if (p == phase::WaitingForIndexConstraintEnablement) {
    // Only unique counts here. An index that had just prepareUnique on the source is already in
    // its end state after the commit phase.
    if (!opts.Unique.value_or(false)) return {0, nullptr};
    // Reached only for an index about to be converted, so the failpoint does not fire for entries
    // this phase skips.
    if (base::Error fp = ctx.TriggerFailpoint("StartCollModForUniqueIndexes")) {
      return {0, lbl::NewFromError(fp)};
    }
    if (LabeledError uerr = send({{"unique", true}})) return {0, wrapCollModUniqueError(uerr)};
    return {1, nullptr};
  }

  const bool commit = p == phase::WaitingForCommitComplete;
  invariant::Assert(&ctx, commit || p == phase::Reversing,
                    "unexpected phase %s when sending collMod for index", p.String());
  if (!commit && p != phase::Reversing) return {0, invariant::AssertionError()};

  int32_t sent = 0;
  // The commit phase prepares unique indexes as well, since the final phase converts prepared
  // indexes. A reverse looks at unique alone and leaves an index with only prepareUnique as it is.
  if (commit ? (opts.PrepareUnique.value_or(false) || opts.Unique.value_or(false))
             : opts.Unique.value_or(false)) {
    if (LabeledError ferr = send({{commit ? "prepareUnique" : "forceNonUnique", true}})) {
      return {sent, ferr};
    }
    ++sent;
  }
  // Whatever does not concern uniqueness shares a second command. On commit the TTL is not part of
  // it, because MaybeCollModTTLIndexes sends that one.
  std::vector<ic::IndexProperty> second;
  if (commit) {
    if (opts.Hidden.value_or(false)) second.push_back({"hidden", true});
  } else {
    if (opts.ExpireAfterSeconds) second.push_back({"expireAfterSeconds", kNeverExpireSeconds});
    if (opts.Hidden.value_or(false)) second.push_back({"hidden", false});
  }
  // In the commit phase an index whose only option is a TTL gets here with an empty list and sends
  // nothing.
  if (!second.empty()) {
    if (LabeledError serr = send(std::move(second))) return {sent, serr};
    ++sent;
  }
  return {sent, nullptr};
}

// Gives the source's TTL back to each index that has one stored. Unlike the phase-driven method it
// checks no phase and returns no count, so choosing the right moment is up to the caller.
LabeledError Tandry::MaybeCollModTTLIndexes(const tdcontext::C& ctx, const DstClientPtr& dst) {
  if (buildIndexesNever()) {
    ctx.GetLogger().Info().Msg(
        "Skipping modifying TTL indexes because BuildIndexes was set to `never`.");
    return nullptr;
  }
  const ic::IndexCorrection catalog{.Client = dst, .RetrySettings = retrySettings_};
  auto [indexes, err] = catalog.GetIndexesWithCollModOptions(ctx);
  if (err) return lbl::Wrap(err, "failed to get indexes with collMod options for TTL modification");
  std::vector<ic::IndexCorrectionEntry> ttl;
  for (ic::IndexCorrectionEntry& e : indexes) {
    // The test is for presence, not for a nonzero value, so a stored expiry of 0 is kept too. The
    // filter also lets the lambda below dereference both optionals without checking again. Entries
    // are moved out because indexes is not read after this loop.
    if (e.CollModOptions && e.CollModOptions->ExpireAfterSeconds) ttl.push_back(std::move(e));
  }
  if (ttl.empty()) return nullptr;
  ctx.GetLogger()
      .Debug()
      .Int("count", static_cast<int64_t>(ttl.size()))
      .Msg("Found TTL indexes to modify.");

  std::function<LabeledError(const tdcontext::C&, const ic::IndexCorrectionEntry&)> fn =
      [&](const tdcontext::C& c, const ic::IndexCorrectionEntry& index) -> LabeledError {
    auto [target, terr] = findIndexCollModTarget(c, dst, index);
    if (terr) return terr;
    // Handled as in the phase-driven method: a dropped collection is logged and does not stop the
    // other indexes.
    if (!target.CollName) {
      c.GetLogger()
          .Info()
          .ClientType(Destination)
          .Database(index.ID.SrcDBName)
          .CollectionUUID(index.ID.CollUUID)
          .Msg(
              "Database lacks a collection with this UUID for TTL modification. The collection "
              "was probably dropped.");
      return nullptr;
    }
    return DoCollModForIndex(
        c, dst, target.Entry->DbName, *target.CollName, index.ID.IndexName,
        IndexCollModRequest{
            .DstUUID = target.Entry->DstUUID,
            .Properties = {{"expireAfterSeconds", *index.CollModOptions->ExpireAfterSeconds}}});
  };
  return processInParallel(ctx, ttl, fn, kCommitCollModParallelism, "Modify TTL Indexes");
}

// Sends one collMod for one index and leaves retries and the tracking of the collection's name to
// the retryer. When that gives up, the error is rebuilt with the command, the namespace, the index
// name and the non-transient label.
LabeledError Tandry::DoCollModForIndex(const tdcontext::C& ctx, const DstClientPtr& dst,
                                       const std::string& db, const std::string& coll,
                                       const std::string& index,
                                       const IndexCollModRequest& request) {
  tdcontext::CancelableC child = ctx.CreateChildContextWithYearlongDeadline();
  auto dst_db = dst->UnsafeDatabase(db);
  // Lives outside the retry closure so that the final error can quote the command of the latest
  // attempt. It stays empty if no attempt got as far as building one.
  bson::D last_cmd;
  auto [unused, name, err] =
      retry::New<bool>(retrySettings_)
          .WithClientTypeLogField(Destination)
          .WithDatabaseLogField(db)
          .WithIndexNameLogField(index)
          .RunForUUIDAndTransientErrorsWithValue(
              child.ctx,
              base::Sprintf("Modifying index %s with new properties: %v.", index,
                            ic::IndexPropertiesText(request.Properties)),
              coll,
              [&](const tdcontext::C& c, retry::State&,
                  const std::string& current) -> std::pair<bool, LabeledError> {
                // Built anew on each attempt because current is the name the retryer passes in,
                // which may differ from coll.
                bson::D cmd{{"collMod", current},
                            {"index", ic::IndexCollModDocument(index, request.Properties)}};
                c.GetLogger().Debug().TruncatedCommand(cmd).Msg("Constructed collMod command.");
                last_cmd = cmd;
                if (LabeledError rerr = dst_db->RunCommand(c, cmd, request.DstUUID).Err()) {
                  return {false, rerr};
                }
                return {true, nullptr};
              });
  (void)unused;
  // Cancelled before the result is examined, so the child context is released on success and on
  // failure alike.
  child.cancel();
  if (!err) return nullptr;
  // The retryer's name for the collection wins in the error's namespace; coll is the fallback when
  // it gives none.
  const std::string final_coll = name.empty() ? coll : name;
  LabeledError out = err;
  if (qx::ErrorHasCode(err, qx::InvalidOptions)) {
    // The server's words for the refusal stay in front of the clash they mean.
    out = lbl::Wrap(ErrUniqueIndexesShardKey, err.Message());
  }
  // The retryer has already dealt with transient errors, so what is left is labelled
  // non-transient.
  return lbl::LabeledErrorBuilder(
             base::Sprintf("failed to modify destination index %s using collMod command %v", index,
                           CommandText(last_cmd)))
      .WithWrappedError(out.ToError())
      .WithNamespace(db, final_coll)
      .WithLabels(lbl::kNonTransientError)
      .Build()
      .WithIndexName(index);
}

}  // namespace tandry
