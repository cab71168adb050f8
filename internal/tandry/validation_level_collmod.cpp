// The deferred "constraint" validation level. The sync creates destination collections without
// it and without prepareConstraintValidationLevel, and the UUID map keeps the source's values. The
// commit phase prepares every such collection; the final phase, once the destination takes writes
// again, sets the level itself.

#include <atomic>
#include <string>
#include <vector>

#include "base/format.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/process_in_parallel.h"
#include "internal/tandry/resumedata/phase/phase.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "quarro-driver/bson/extjson.h"
#include "quarro-driver/bson/marshal.h"
#include "shared/labelederror/builder.h"

namespace tandry {

namespace bson = quarro::bson;
namespace lbl = shared::labelederror;
namespace phase = resumedata::phase;
using quarrogo::clienttype::Destination;

namespace {

// The number of collMods that may run at once while the commit is being completed; the later phase
// runs them one by one.
constexpr int kCommitValidationParallelism = 10;

// The options the collection's collMod sets in phase p; empty when it needs none.
bson::D ValidationOptions(const globalstate::UUIDEntry& e, const phase::Phase& p) {
  if (p == phase::WaitingForCommitComplete) {
    // Either source setting is reason enough: the level itself, or the prepare flag without the
    // level.
    if (e.IsConstraintValidationLevel() || e.PrepareConstraintValidationLevel) {
      return {{"prepareConstraintValidationLevel", true}};
    }
    return {};
  }
  // Only collections at the constraint level need this step; one that merely had the prepare flag
  // got it during the commit. The flag is put back to the source's value: a source with the level
  // and prepare false is sent true in the commit phase, then the level with false here.
  if (p == phase::WaitingForIndexConstraintEnablement && e.IsConstraintValidationLevel()) {
    return {{"validationLevel", "constraint"},
            {"prepareConstraintValidationLevel", e.PrepareConstraintValidationLevel}};
  }
  return {};
}

// The text serves logs and errors only, so options that cannot be printed must not stop the
// collMod.
std::string OptionsText(const bson::D& d) {
  base::Result<std::string> text =
      bson::MarshalExtJSON(base::reflect::Value::OfConst(d), false, false);
  return text ? *text : std::string("<unprintable command>");
}

}  // namespace

// Selects the cached entries that need a change in phase p and runs one collMod for each. The
// returned number counts the collections that were changed and is valid beside an error too: if
// one of three fails, it can still be 2.
std::pair<int32_t, LabeledError> Tandry::DoCollModForAllCollectionsWithConstraintValidationLevel(
    const tdcontext::C& ctx, const DstClientPtr& dst, const phase::Phase& p) {
  const bool valid =
      p == phase::WaitingForCommitComplete || p == phase::WaitingForIndexConstraintEnablement;
  invariant::Assert(&ctx, valid,
                    "cannot change collection validation levels while tandry is in phase %#q",
                    p.String());
  if (!valid) return {0, invariant::AssertionError()};
  if (!uuidMap_) return {0, nullptr};

  std::vector<const globalstate::UUIDEntry*> entries;
  for (const globalstate::UUIDEntry* e : uuidMap_->GetAllCachedEntries()) {
    // Collections dropped on the destination have nothing left to modify. The filter asks the same
    // function that later builds the command, so an entry chosen here has options there, as the
    // assertion in the per-collection method requires.
    if (!e->IsDroppedOnDestination() && !ValidationOptions(*e, p).empty()) entries.push_back(e);
  }
  if (entries.empty()) return {0, nullptr};
  {
    std::string text;
    for (const globalstate::UUIDEntry* e : entries) text += (text.empty() ? "" : " ") + e->String();
    ctx.GetLogger()
        .Debug()
        .Str("collections", "[" + text + "]")
        .Msg("Got collections with document validation constraints.");
  }

  // Several workers may add to this at once, hence the atomic. The lambda below holds it by
  // reference, so it must live until the parallel run has returned.
  std::atomic<int32_t> count{0};
  std::function<LabeledError(const tdcontext::C&, const globalstate::UUIDEntry* const&)> fn =
      [&](const tdcontext::C& c, const globalstate::UUIDEntry* const& e) -> LabeledError {
    // Returning before the increment keeps failed collections out of the count.
    if (LabeledError err = doCollModForValidationLevelWithPhase(c, dst, p, *e)) return err;
    count.fetch_add(1);
    return nullptr;
  };
  const int degree = p == phase::WaitingForCommitComplete ? kCommitValidationParallelism : 1;
  LabeledError err =
      processInParallel(ctx, entries, fn, degree, "Modify Collection Validation Levels");
  return {count.load(), err};
}

// Changes one collection, retrying through the shared retry settings. The entry must need a change
// in phase p; otherwise an assertion error comes back and no command is sent.
LabeledError Tandry::doCollModForValidationLevelWithPhase(const tdcontext::C& ctx,
                                                          const DstClientPtr& dst,
                                                          const phase::Phase& p,
                                                          const globalstate::UUIDEntry& e) {
  const bson::D options = ValidationOptions(e, p);
  invariant::Assert(&ctx, !options.empty(),
                    "collection %#q needs no validation change in phase %#q", e.DstCollName,
                    p.String());
  if (options.empty()) return invariant::AssertionError();

  tdcontext::CancelableC child = ctx.CreateChildContextWithYearlongDeadline();
  auto dst_db = dst->UnsafeDatabase(e.DbName);
  // Kept outside the retried function because the collection name can differ between attempts; the
  // error below then shows the command that was tried last.
  bson::D last_cmd;
  auto [unused, name, err] =
      retry::New<bool>(retrySettings_)
          .WithClientTypeLogField(Destination)
          .WithDatabaseLogField(e.DbName)
          .WithCollectionUUIDLogField(e.DstUUID)
          .RunForUUIDAndTransientErrorsWithValue(
              child.ctx,
              base::Sprintf("Modifying collection with new options: %v.", OptionsText(options)),
              e.DstCollName,
              [&](const tdcontext::C& c, retry::State&,
                  const std::string& current) -> std::pair<bool, LabeledError> {
                // Uses the name handed to this attempt rather than the entry's stored one, and
                // sends the UUID along to identify the collection. The options are fixed values,
                // not changes relative to the current state, so a repeated attempt asks for the
                // same result.
                bson::D cmd{{"collMod", current}};
                cmd.insert(cmd.end(), options.begin(), options.end());
                c.GetLogger().Debug().TruncatedCommand(cmd).Msg("Constructed collMod command.");
                last_cmd = cmd;
                if (LabeledError rerr = dst_db->RunCommand(c, cmd, e.DstUUID).Err()) {
                  return {false, rerr};
                }
                return {true, nullptr};
              });
  (void)unused;
  (void)name;
  child.cancel();
  if (!err) return nullptr;
  // Reached once the retry helper has given up, so the error is labelled non-transient, with the
  // cause wrapped inside and the namespace taken from the entry.
  return lbl::LabeledErrorBuilder(
             base::Sprintf("failed to modify destination collection's document validation using "
                           "collMod command %v",
                           OptionsText(last_cmd)))
      .WithWrappedError(err.ToError())
      .WithNamespace(e.DbName, e.DstCollName)
      .WithLabels(lbl::kNonTransientError)
      .Build();
}

}  // namespace tandry
