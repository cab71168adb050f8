/*
 * Checks whether a persisted metadata version can be used and brings the metadata collections to
 * the program's version one step at a time. UpgradeAllMetadata drives the work: it deletes
 * receipts of other versions, then for each step looks for a receipt, runs the step if there is
 * none, and writes the receipt. State between runs lives in the receipts on the destination
 * cluster, so a later call resumes at the first step without one. Creating and dropping the
 * receipts' collection, like the version check, is left to the caller. Server calls go through a
 * retryer that repeats them for transient errors only.
 */
#include "internal/tandry/upgrade/upgrade.h"

#include "base/format.h"
#include "internal/tandry/constants/constants.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/indexcatalog/index_correction.h"
#include "internal/tandry/resumedata/resume_data.h"
#include "internal/tandry/statistics/stats.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/collection.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-go/clienttype/client_type.h"
#include "quarro-go/quarroext/error_codes.h"
#include "shared/labelederror/builder.h"
#include "shared/labelederror/label.h"

namespace tandry::upgrade {

namespace lbl = shared::labelederror;
namespace bson = quarro::bson;
namespace qx = quarrogo::quarroext;
using quarrogo::clienttype::Destination;

// Both headers declare these numbers, and the build stops if only one of them is changed. Receipts
// are stamped and old ones deleted by the constant of this namespace.
static_assert(GlobalMetadataVersion == globalstate::GlobalMetadataVersion);
static_assert(MinimumSupportedMetadataVersion == globalstate::MinimumSupportedMetadataVersion);

namespace {

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid.
const std::string& MetadataDB() {
  static const std::string db(constants::kMetadataDBName);
  return db;
}

const std::string& ProgressColl() {
  static const std::string coll(kUpgradeProgressCollName);
  return coll;
}

// Returns a retryer whose log lines name the destination and the receipts' collection. The one
// passed in is const, so a caller can use it for several operations.
retry::Retryer<> OnProgressColl(const retry::Retryer<>& retryer) {
  return retryer.WithClientTypeLogField(Destination)
      .WithDatabaseLogField(MetadataDB())
      .WithCollectionLogField(ProgressColl());
}

// The receipt's `_id`: {collection, collectionID, isCollectionReceipt}.
bson::D ReceiptKey(const std::string& collection, const std::optional<std::string>& collection_id,
                   bool is_collection_receipt) {
  // The writer and the reader of receipts both build the `_id` here, which keeps their fields,
  // order and null handling the same. For "uuidMap" without an ID the key is {collection:
  // "uuidMap", collectionID: null, isCollectionReceipt: true}.
  bson::D key;
  key.push_back({"collection", collection});
  if (collection_id) {
    key.push_back({"collectionID", *collection_id});
  } else {
    // An absent ID is stored as an explicit null, not left out, so a lookup has to carry the null
    // too.
    key.push_back({"collectionID", bson::Null{}});
  }
  key.push_back({"isCollectionReceipt", is_collection_receipt});
  return key;
}

// Adds the metadata database and the given collection to an error; a null error passes through
// untouched.
LabeledError WithNamespace(LabeledError err, const std::string& collection) {
  if (err) err.WithDatabase(MetadataDB()).WithCollection(collection);
  return err;
}

}  // namespace

// Equality is tested first, so the two refusals deal only with versions that differ. With program
// and minimum both at 16, 16 passes, 17 is refused as a downgrade and 15 as too old.
LabeledError ValidatePersistedMetadataVersion(MetadataVersion persisted) {
  if (persisted == GlobalMetadataVersion) return nullptr;
  if (persisted > GlobalMetadataVersion) {
    return lbl::LabeledErrorBuilder(
               base::Sprintf("Live downgrade is not supported. Persisted metadata version: %d is "
                             "greater than the global metadata version: %d. Please refer to the "
                             "non-live downgrade documentation: %s.",
                             persisted, GlobalMetadataVersion, kDowngradeDocsURL))
        .WithLabels(lbl::kUnsupportedTandryOperationError, lbl::kNonTransientError)
        .Build();
  }
  if (persisted < MinimumSupportedMetadataVersion) {
    return lbl::LabeledErrorBuilder(
               base::Sprintf("Cannot live upgrade from this tandry version. Persisted metadata "
                             "version: %d is lower than the minimum supported metadata version: "
                             "%d. Please refer to the live upgrade documentation for the minimum "
                             "tandry version that can be live upgraded: %s.",
                             persisted, MinimumSupportedMetadataVersion, kLiveUpgradeDocsURL))
        .WithLabels(lbl::kUnsupportedTandryOperationError, lbl::kNonTransientError)
        .Build();
  }
  // Versions from the minimum up to just below the program's end here. Lowering the minimum to 14
  // with the program at 16 would let 14 and 15 through.
  return nullptr;
}

// The order of the rows is the order of the upgrade, and each name is also the key of the step's
// receipt. Renaming a row makes its old receipt unfindable, so the step would run again.
const std::vector<Step>& DefaultSteps() {
  static const std::vector<Step> steps = {
      {"globalState",
       [](const tdcontext::C& ctx, const StepArgs& a) {
         return globalstate::UpgradeMetadata(ctx, a.dst, a.persisted);
       }},
      {"resumeData",
       [](const tdcontext::C& ctx, const StepArgs& a) {
         return resumedata::UpgradeMetadata(ctx, a.dst, a.persisted);
       }},
      // Partition documents need no conversion.
      {"partitions", [](const tdcontext::C&, const StepArgs&) { return LabeledError(); }},
      {"uuidMap",
       [](const tdcontext::C& ctx, const StepArgs& a) {
         return globalstate::UpgradeUUIDMapMetadata(ctx, a.dst, a.persisted);
       }},
      {"lastWriteStates",
       [](const tdcontext::C& ctx, const StepArgs&) {
         // No documents are converted; the step only hands on an error injected through the
         // failpoint, and otherwise succeeds.
         return lbl::NewFromError(ctx.TriggerFailpoint("UpgradeLWSMetadata"));
       }},
      // Collation records need no conversion.
      {"collation", [](const tdcontext::C&, const StepArgs&) { return LabeledError(); }},
      {"indexCorrection",
       [](const tdcontext::C& ctx, const StepArgs& a) {
         // This step and the statistics step take the client by reference, so dst must not be
         // null, and each gets a retryer made from the settings.
         return indexcatalog::UpgradeMetadata(ctx, *a.dst, a.persisted, retry::New<>(a.settings));
       }},
      {"statistics",
       [](const tdcontext::C& ctx, const StepArgs& a) {
         // The two IDs are passed as a pair, source first.
         return statistics::UpgradeMetadata(ctx, retry::New<>(a.settings), *a.dst, a.persisted,
                                            {a.sourceClusterID, a.destinationClusterID});
       }},
  };
  return steps;
}

LabeledError CreateUpgradeProgressCollection(const tdcontext::C& ctx, const DstClient& dst,
                                             const retry::Retryer<>& retryer) {
  LabeledError err = OnProgressColl(retryer).RunForTransientErrorsOnly(
      ctx, base::Sprintf("Creating the %s metadata collection", ProgressColl()),
      [&](const tdcontext::C& c, retry::State&) {
        LabeledError e = dst->Database(MetadataDB()).CreateCollection(c, ProgressColl());
        // NamespaceExists counts as success, which lets an interrupted upgrade call this again and
        // also covers a retry after an attempt that did create the collection.
        if (e && qx::ErrorHasCode(e, qx::NamespaceExists)) return LabeledError();
        return e;
      });
  // Wrapping a null error gives null, so this one return serves success and failure alike.
  return lbl::Wrapf(err, "failed to create the %s metadata collection", ProgressColl());
}

// HasReceipt looks at the key alone, so a receipt from another version would make its step be
// skipped. At version 16 this removes receipts at 15 or 17 and keeps those at 16, which belong to
// an upgrade already under way.
LabeledError DeleteReceiptsWithOldMetadataVersions(const tdcontext::C& ctx, const DstClient& dst,
                                                   const retry::Retryer<>& retryer) {
  const bson::D filter{{"version", bson::D{{"$ne", GlobalMetadataVersion}}}};
  LabeledError err = OnProgressColl(retryer).RunForTransientErrorsOnly(
      ctx, "Deleting upgrade receipts with older metadata versions",
      [&](const tdcontext::C& c, retry::State&) {
        // Only the error of the result is used; matching no receipts is a normal outcome, as on a
        // first upgrade.
        return dst->Database(MetadataDB())
            .Collection(ProgressColl())
            .DeleteMany(c, base::reflect::Value::OfConst(filter))
            .second;
      });
  return lbl::Wrapf(err, "error deleting receipts with a metadata version != %d",
                    GlobalMetadataVersion);
}

// Call this only after the collection's step has succeeded, since the receipt makes later runs
// skip that step. The key has a null collectionID and a true flag, the same one UpgradeAllMetadata
// looks up.
LabeledError WriteCollectionLevelReceipt(const tdcontext::C& ctx, const DstClient& dst,
                                         const std::string& collection,
                                         const retry::Retryer<>& retryer) {
  const bson::D receipt{{"_id", ReceiptKey(collection, std::nullopt, true)},
                        {"version", GlobalMetadataVersion}};
  return OnProgressColl(retryer).RunForTransientErrorsOnly(
      ctx, base::Sprintf("Writing collection-level receipt for %#q collection.", collection),
      [&](const tdcontext::C& c, retry::State&) -> LabeledError {
        // Inside the retried function, so an injected error passes through the retryer like one
        // from the server.
        if (base::Error fp = c.TriggerFailpoint("WriteReceipt")) return lbl::NewFromError(fp);
        // The bytes serve only to check that the receipt can be encoded; the insert below is given
        // the document itself.
        auto bytes = bson::Marshal(receipt);
        if (!bytes) {
          return lbl::Newf("failed to marshal %s receipt: %v", ProgressColl(), receipt.String());
        }
        auto [res, err] = dst->Database(MetadataDB())
                              .Collection(ProgressColl())
                              .InsertOne(c, base::reflect::Value::OfConst(receipt));
        if (err) {
          return lbl::Wrapf(err, "failed to insert %s receipt: %v", ProgressColl(),
                            receipt.String());
        }
        return nullptr;
      });
}

// Matches on the whole `_id` and does not compare versions, so the answer is meaningful for an
// upgrade only after receipts of other versions were deleted. The bool is false on failure too;
// check the error first.
std::pair<bool, LabeledError> HasReceipt(const tdcontext::C& ctx, const retry::Settings& settings,
                                         const DstClient& dst, const std::string& collection,
                                         const std::optional<std::string>& collection_id,
                                         bool is_collection_receipt) {
  const bson::D filter{{"_id", ReceiptKey(collection, collection_id, is_collection_receipt)}};
  // Stands in for the ID in log and error texts only; the filter holds a real null.
  const std::string id_text = collection_id ? *collection_id : std::string("<nil>");
  bool found = false;
  LabeledError err =
      OnProgressColl(retry::New<>(settings))
          .RunForTransientErrorsOnly(
              ctx,
              base::Sprintf("Checking if %s receipt exists for collection: %s, "
                            "collectionID: %v and isCollectionReceipt: %t",
                            ProgressColl(), collection, id_text, is_collection_receipt),
              [&](const tdcontext::C& c, retry::State&) -> LabeledError {
                // Reset on each attempt, so the result is that of the last one.
                found = false;
                auto [bytes, e] = dst->Database(MetadataDB())
                                      .Collection(ProgressColl())
                                      .FindOne(c, base::reflect::Value::OfConst(filter))
                                      .Raw();
                // No document is an answer, not a failure: returning null here ends the retries
                // with found still false.
                if (e && base::Is(e.ToError(), quarro::ErrNoDocuments)) {
                  return nullptr;
                }
                if (e) return e;
                found = true;
                return nullptr;
              });
  if (err) {
    return {false, lbl::Wrapf(err,
                              "failed to get %s receipt for collection: %s, collectionID: %v, and "
                              "isCollectionReceipt: %t",
                              ProgressColl(), collection, id_text, is_collection_receipt)};
  }
  return {found, nullptr};
}

LabeledError DropUpgradeProgressColl(const tdcontext::C& ctx, const DstClient& dst,
                                     const retry::Retryer<>& retryer) {
  // Checked before the retryer is involved, so an injected error goes straight back without the
  // namespace or the wrapping text added below.
  if (base::Error fp = ctx.TriggerFailpoint("DropUpgradeProgressColl")) {
    return lbl::NewFromError(fp);
  }
  LabeledError err = OnProgressColl(retryer).RunForTransientErrorsOnly(
      ctx, base::Sprintf("Dropping the %s metadata collection", ProgressColl()),
      [&](const tdcontext::C& c, retry::State&) {
        return dst->Database(MetadataDB()).Collection(ProgressColl()).Drop(c);
      });
  if (err) {
    return WithNamespace(lbl::Wrap(err, "failed to drop metadata collection"), ProgressColl());
  }
  // Drop succeeds whether or not the collection was there, so the message leaves that open.
  ctx.GetLogger()
      .Debug()
      .Str("database", MetadataDB())
      .Str("collection", ProgressColl())
      .Msg("Dropped metadata collection if it was present on the destination cluster.");
  return nullptr;
}

// Does not check args.persisted; the caller validates it first. A run that ends between a step and
// its receipt repeats that step next time, so a step must tolerate being run on documents it
// already converted. If the second of three steps fails, the first keeps its receipt, the third is
// not started, and the next call begins with the second.
LabeledError UpgradeAllMetadata(const tdcontext::C& ctx, const StepArgs& args,
                                const std::vector<Step>& steps) {
  const retry::Retryer<> retryer = retry::New<>(args.settings);
  // Has to come before the loop, or receipts of another version would pass for finished work.
  if (LabeledError err = DeleteReceiptsWithOldMetadataVersions(ctx, args.dst, retryer)) {
    return err;
  }
  for (const Step& step : steps) {
    auto log = [&](std::string_view message) {
      ctx.GetLogger()
          .Debug()
          .Str("database", MetadataDB())
          .Str("collection", step.collection)
          .Msg(message);
    };
    auto [has, err] = HasReceipt(ctx, args.settings, args.dst, step.collection, std::nullopt, true);
    if (err) {
      // The error names the step's collection, although the failed read was on the receipts'
      // collection.
      return WithNamespace(lbl::Wrap(err, "failed to get collection-level receipt"),
                           step.collection);
    }
    if (has) {
      log("Have collection-level receipt; will not try upgrading again.");
      continue;
    }
    log("Will upgrade metadata for collection.");
    // The first failure ends the upgrade before a receipt is written, so later steps never run
    // ahead of an unfinished one.
    if (LabeledError serr = step.run(ctx, args)) {
      return WithNamespace(lbl::Wrap(serr, "failed to upgrade metadata for collection"),
                           step.collection);
    }
    log("Finished upgrading metadata for collection; will write collection-level receipt.");
    // If this fails the conversion has been done but is not recorded, and the next upgrade runs
    // the step again.
    if (LabeledError werr = WriteCollectionLevelReceipt(ctx, args.dst, step.collection, retryer)) {
      return WithNamespace(lbl::Wrap(werr, "failed to write collection-level receipt"),
                           step.collection);
    }
  }
  return nullptr;
}

}  // namespace tandry::upgrade
