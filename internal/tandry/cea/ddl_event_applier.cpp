/*
 * Replays schema change events from the source cluster on the destination, one event at a time.
 * ApplyEvent parses an event and picks the destination database of the same name; applyEvent times
 * the work, wraps errors and updates metrics; dispatch chooses a handler by operation type.
 * Handlers share the UUID map, which turns a source collection UUID into its destination entry,
 * and the ones that need an entry skip the event when there is none. Index events do not build or
 * drop indexes here: they raise a per-index correction counter instead. A null LabeledError means
 * success or a deliberate skip.
 */
#include "internal/tandry/cea/ddl_event_applier.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/format.h"
#include "internal/tandry/cea/applier_errors.h"
#include "internal/tandry/cea/ddl_event_applier_internal.h"
#include "internal/tandry/collation/collation.h"
#include "internal/tandry/eventutil/ddl_op_desc.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/globalstate/uuid_map_store.h"
#include "internal/tandry/indexcatalog/index_info.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/statistics/stats.h"
#include "internal/tandry/tdotel/attributes.h"
#include "internal/tandry/tdotel/instruments.h"
#include "internal/tandry/util/collectionutils/collectionutils.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/collection.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "internal/tandry/util/dummyindex/dummyindex.h"
#include "internal/tandry/util/namespaceset/namespace_set.h"
#include "internal/tandry/util/sharding/balancer.h"
#include "internal/tandry/util/sharding/sharding.h"
#include "internal/tandry/util/topologyutil/topologyutil.h"
#include "quarro-driver/bsoncore/errors.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-go/clienttype/client_type.h"
#include "quarro-go/quarroext/catalog_reads.h"
#include "quarro-go/quarroext/error_codes.h"
#include "shared/labelederror/label.h"

namespace tandry::cea {

namespace bson = quarro::bson;
namespace le = shared::labelederror;
namespace qe = quarrogo::quarroext;
namespace cu = util::collectionutils;
using globalstate::UUIDEntry;
using quarrogo::uuid::UUID;

namespace internal_ddl {

// An event without a namespace gives an empty string here and in EventColl, so callers can log or
// compare the result without a null check.
std::string EventDB(const types::ParsedEvent& event) { return event.Ns ? event.Ns->DB : ""; }
std::string EventColl(const types::ParsedEvent& event) { return event.Ns ? event.Ns->Coll : ""; }
// Joins the two parts with a dot, so "shop" and "orders" give "shop.orders", and an event without
// a namespace gives just ".".
std::string EventNs(const types::ParsedEvent& event) {
  return EventDB(event) + "." + EventColl(event);
}
std::string SrcUUIDText(const types::ParsedEvent& event) {
  return event.CollUUID ? event.CollUUID->String() : "<nil>";
}

// Null has two causes that callers treat alike: the event carries no collection UUID, or the map
// has no cached entry for it. The pointer refers to an entry owned by the map.
const UUIDEntry* EntryOf(const globalstate::GlobalUUIDMap& map, const types::ParsedEvent& event) {
  return event.CollUUID ? map.GetCachedEntry(*event.CollUUID) : nullptr;
}

// The text in `what` completes the logged sentence by naming the step being skipped, for example
// "skip sharding collection".
void LogNoEntry(const tdcontext::C& ctx, const types::ParsedEvent& event, std::string_view what) {
  ctx.GetLogger()
      .Info()
      .Object("event", event)
      .Msg(
          base::Sprintf("DDL applier found no UUID entry for collection %s with source UUID %s, %s",
                        EventColl(event), SrcUUIDText(event), what));
}

std::string TTLText(double expire_after_seconds) {
  // Whole seconds, as a duration text ("1h0m0s"); values beyond the range print as the limit.
  if (std::isnan(expire_after_seconds)) return base::FormatDuration(base::Duration(0));
  // NaN has to be handled before this point, because min and max do not clamp it reliably and
  // converting it to an integer is undefined. The limit of 9.2e9 seconds is 9.2e18 nanoseconds,
  // just inside a signed 64-bit count, which ends near 9.22e18.
  const double clamped = std::min(std::max(expire_after_seconds, -9.2e9), 9.2e9);
  // The cast cuts towards zero, so 3600.9 seconds prints as one hour.
  return base::FormatDuration(std::chrono::seconds(static_cast<int64_t>(clamped)));
}

// Builds an error for a broken assumption and labels it non-transient, as repeating the same event
// would break the same assumption again. The message goes in as an argument rather than as the
// format, so a percent sign in a name or UUID text is printed as it is.
le::LabeledError InvariantError(std::string message) {
  le::LabeledError err = le::Newf("%s", message);
  err.WithLabels(le::kNonTransientError);
  return err;
}

}  // namespace internal_ddl

using internal_ddl::Destination;
using internal_ddl::EntryOf;
using internal_ddl::EventColl;
using internal_ddl::EventDB;
using internal_ddl::EventNs;
using internal_ddl::InvariantError;
using internal_ddl::LogNoEntry;
using internal_ddl::SrcUUIDText;
using internal_ddl::TTLText;

namespace {

const quarrogo::clienttype::ClientType& Source() { return quarrogo::clienttype::Source; }

constexpr std::string_view kSystemViews = "system.views";
// Ends both log lines that onDropDatabaseEvent writes before it falls back to dropAllViews.
constexpr std::string_view kViewsFallback =
    "Tandry will delete individual views instead; however, the collection itself will remain.";

// Integer division drops the fraction, so 1,999,999 ns is reported as 1 ms and anything under a
// millisecond as 0. Zero or negative differences also give 0, which keeps negative values out of
// the histogram.
int64_t MillisSinceStart(const tdcontext::C& ctx, base::MonotonicTime start) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(ctx.clock().Monotonic() - start);
  return ns.count() > 0 ? ns.count() / 1'000'000 : 0;
}

// Hashed as the index catalog reads it: a key value that is the text "hashed". Text, 2d and
// 2dsphere keys hold strings as well and are built like any other index.
bool IsHashedIndex(const eventutil::Index& index) {
  // A throwaway IndexInfo holding nothing but the key pattern is enough, and it leaves the
  // decision to the same IsHashed that the index catalog uses.
  indexcatalog::IndexInfo info;
  info.Spec = bson::D{{"key", index.Key}};
  return info.IsHashed();
}

}  // namespace

// Members built from the clients read dstClient_ and srcClient_ rather than the parameters, which
// have been moved from by then. C++ initialises members in the order the class declares them, not
// the order written here, so clients, retry settings and UUID map must stay declared ahead of the
// members that use them. The capped collection flag is not stored; it is passed straight to the
// create handler.
DDLEventApplier::DDLEventApplier(const tdcontext::C& ctx, Params p)
    : retrySettings_(p.retrySettings),
      srcClient_(std::move(p.srcClient)),
      dstClient_(std::move(p.dstClient)),
      stats_(std::move(p.stats)),
      uuidMap_(std::move(p.uuidMap)),
      uuidMapStore_(std::make_shared<globalstate::QuarroUUIDMapStore>(dstClient_->GetClient())),
      idc_{.Client = dstClient_, .RetrySettings = retrySettings_},
      buildIndexesDuringCEA_(std::move(p.buildIndexesDuringCEA)),
      srcTopologyCache_(util::topologyutil::NewSourceNodeTypeCache(srcClient_)),
      ignorePreExistingData_(p.ignorePreExistingData),
      searchIndexNamespaces_(std::move(p.searchIndexNamespaces)),
      durationHistogram_(tdotel::Int64Histogram(
          ctx.GetLogger(), kDDLEventDurationHistogramName,
          {.unit = "ms",
           .description = "The time the DDL applier took to apply each change event.",
           .bucket_boundaries = {1, 2, 5, 10, 30, 60, 120, 250, 500, 1000, 6000, 10000, 60000,
                                 600000}})),
      totalEventsAppliedCounter_(tdotel::Int64Counter(
          ctx.GetLogger(), kTotalDDLEventsAppliedCounterName,
          {.description = "The number of change events the DDL applier applied."})),
      ceaGroupIDAttr_(std::move(p.ceaGroupIDAttr)),
      createHandler_(
          NewCreateEventHandler({.RetrySettings = retrySettings_,
                                 .DstClient = dstClient_,
                                 .UUIDMap = uuidMap_,
                                 .ApplierName = std::string(kDDLApplierName),
                                 .ForDDLApplier = true,
                                 .HandleCappedCollections = p.handleCappedCollections})) {}

DDLEventApplier::~DDLEventApplier() = default;

// Packs the arguments into Params by field name. Designated initialisers must follow the order in
// which Params declares its fields, so reordering that struct means reordering this list too.
std::shared_ptr<DDLEventApplier> NewDDLEventApplier(
    const tdcontext::C& ctx, const retry::Settings& retry_settings,
    std::shared_ptr<const util::dbtypes::SourceClient> src_client,
    std::shared_ptr<const util::dbtypes::DestinationClient> dst_client,
    std::shared_ptr<statistics::Stats> stats, std::shared_ptr<globalstate::GlobalUUIDMap> uuid_map,
    std::optional<constants::BuildIndexesEnum> build_indexes_during_cea,
    bool ignore_pre_existing_data, bool handle_capped_collections,
    metricsdk::KeyValue cea_group_id_attr,
    std::shared_ptr<const util::namespaceset::NamespaceSet> search_index_namespaces) {
  return std::make_shared<DDLEventApplier>(
      ctx, DDLEventApplier::Params{.retrySettings = retry_settings,
                                   .srcClient = std::move(src_client),
                                   .dstClient = std::move(dst_client),
                                   .stats = std::move(stats),
                                   .uuidMap = std::move(uuid_map),
                                   .buildIndexesDuringCEA = std::move(build_indexes_during_cea),
                                   .ignorePreExistingData = ignore_pre_existing_data,
                                   .handleCappedCollections = handle_capped_collections,
                                   .ceaGroupIDAttr = std::move(cea_group_id_attr),
                                   .searchIndexNamespaces = std::move(search_index_namespaces)});
}

LabeledError DDLEventApplier::ApplyEventsBatch(const tdcontext::C& ctx,
                                               const std::vector<ApplyEventPtr>&) {
  // The assertion reports the misuse; the return below it gives the caller a non-transient error
  // should Assert come back.
  invariant::Assert(&ctx, false, "ApplyEventsBatch must not be called on a DDLEventApplier.");
  return InvariantError("ApplyEventsBatch must not be called on a DDLEventApplier.");
}

// Entry point for one event. A parse failure returns before applyEvent runs, so it shows up
// neither in the duration histogram nor in the applied counters.
LabeledError DDLEventApplier::ApplyEvent(const tdcontext::C& ctx, const ApplyEventPtr& apply) {
  auto [event, parse_err] = types::ParsedEventFromApplyEvent(*apply, types::DDLApplierEvents);
  if (parse_err) {
    return le::Wrapf(parse_err, "%s failed to create a parsed event from apply event", String());
  }
  // Databases keep their source names on the destination.
  const DstDB db = dstClient_->Database(EventDB(event));
  if (LabeledError err = applyEvent(ctx, db, event)) return err;
  // Reached only after the event has been applied and counted. An error from the failpoint
  // therefore makes the call fail although the destination already holds the change.
  if (base::Error err =
          ctx.TriggerFailpoint(std::string(kDDLEventApplicationDoneFailpoint), true)) {
    return le::NewFromError(err);
  }
  return nullptr;
}

// Wraps dispatch with the bookkeeping common to all event types. Both counters go up only on
// success, and a handler that skips its event also returns null, so skipped events count as
// applied.
LabeledError DDLEventApplier::applyEvent(const tdcontext::C& ctx, const DstDB& db,
                                         const Event& event) {
  const base::MonotonicTime start = ctx.clock().Monotonic();
  LabeledError err = dispatch(ctx, db, event);
  if (err) {
    // Wrapping replaces err itself, so the value returned and the "error" attribute below describe
    // the same error. The database label uses the destination handle's name.
    err = wrapEventApplicationError(String(), err, event);
    err.WithDatabase(db.Name());
  } else {
    stats_->IncrementTotalDDLEventsApplied();
    totalEventsAppliedCounter_.Add(1, tdotel::WithGlobalAttributes({ceaGroupIDAttr_}));
  }
  // Recorded for failures as well as successes, with the "error" attribute telling them apart. The
  // time includes whatever retries the handlers made.
  durationHistogram_.Record(
      MillisSinceStart(ctx, start),
      tdotel::WithGlobalAttributes({metricsdk::Bool("error", static_cast<bool>(err)),
                                    metricsdk::String("type", event.OpType), ceaGroupIDAttr_}));
  return err;
}

// Matches the operation name exactly and runs a single handler. A type that parses but has no
// branch here ends in the unexpected-type error, so a newly supported event needs a branch as well
// as a place in the parsed set.
LabeledError DDLEventApplier::dispatch(const tdcontext::C& ctx, const DstDB& db,
                                       const Event& event) {
  const std::string& op = event.OpType;
  if (op == "create") return onCreateEvent(ctx, db, event);
  if (op == "drop") return onDropEvent(ctx, db, event);
  if (op == "dropDatabase") return onDropDatabaseEvent(ctx, db, event);
  if (op == "rename") return onRenameEvent(ctx, db, event);
  if (op == "modify") return onModifyEvent(ctx, db, event);
  // Both directions share a handler because it does the same for each: it marks the named indexes
  // for correction.
  if (op == "createIndexes" || op == "dropIndexes") return onIndexEvent(ctx, event);
  if (op == "shardCollection") return onShardCollectionEvent(ctx, event);
  if (op == "migrateLastChunkFromShard") return onMigrateLastChunkEvent(ctx, event);
  // Accepted without any work. Returning null rather than falling through keeps these two from
  // being reported as unexpected types.
  if (op == "startIndexBuild" || op == "abortIndexBuild") return nullptr;
  return createUnexpectedEventTypeError(String(), event);
}

// --- create ----------------------------------------------------------------------------------

LabeledError DDLEventApplier::onCreateEvent(const tdcontext::C& ctx, const DstDB& db,
                                            const Event& event) {
  // Checks come first, so an unsupported type or option is refused before anything is created on
  // the destination. The event then takes one of two paths, collection or view, depending on
  // whether its description holds a viewOn element.
  const std::string db_name = EventDB(event);
  const std::string coll = EventColl(event);
  ctx.GetLogger()
      .Info()
      .Object("event", event)
      .Str("database", db_name)
      .Str("collection", coll)
      .Msg("DDL applier received create event.");
  if (event.NsType) {
    if (LabeledError err = cu::ValidateCollectionType(db_name, coll, *event.NsType)) {
      return le::Wrapf(err, "validate support of collection type %#q", *event.NsType);
    }
  }
  if (LabeledError err = cu::ValidateCollectionOptions(db_name, coll, event.OpDesc)) {
    return le::Wrap(err, "cannot create collection");
  }

  // Stays zero unless viewOn is found, and that is what later marks the event as a plain
  // collection. An empty operation description is thus treated as a collection with no options.
  bson::RawValue view_on;
  if (!event.OpDesc.empty()) {
    base::Result<bson::RawValue> found = event.OpDesc.LookupErr("viewOn");
    if (found) {
      // A missing element is the normal case for a collection and is not an error. Other lookup
      // errors mean that the description could not be read, and guessing "collection" then could
      // create the wrong kind of namespace.
      view_on = *found;
    } else if (!base::Is(found.error(), quarro::bsoncore::ErrElementNotFound)) {
      return le::NewFromErrorWithMsgf(found.error(),
                                      "failed to parse create event's operation description (%v)",
                                      cu::DocumentText(event.OpDesc));
    }
  }

  if (view_on.IsZero()) {
    // Needs the source topology, which comes from the cache built in the constructor, and runs
    // before the create so that a refused collation leaves nothing behind on the destination.
    if (LabeledError err = collation::ForbidShardedSpecialCollation(
            ctx, retrySettings_, srcTopologyCache_.get(), EventNs(event), event.OpDesc)) {
      return err;
    }
    // The source UUID is dereferenced below to derive the temporary name, so it must be present on
    // this path. Views do not reach this check.
    if (!event.CollUUID) {
      LabeledError err = le::Newf("create event for collection %s has no collection UUID: %s",
                                  EventNs(event), event.String());
      err.WithLabels(le::kNonTransientError);
      return err;
    }
    // Gives back the UUID of the destination collection. That differs from the source UUID in the
    // event, and the rename below needs it to address the right collection.
    auto [dst_uuid, create_err] = createHandler_.ApplyCreateCollectionEvent(ctx, *this, db, event);
    if (create_err) {
      return le::Wrapf(create_err, "DDL applier failed to apply create collection event: %s",
                       event.String());
    }
    // The name is derived from the source UUID, so it can be worked out again here without being
    // passed back by the create handler. Both places must derive it in the same way.
    const std::string temp_name = TempCollectionName(*event.CollUUID);
    // Second half of the create: the collection moves from its temporary name to its real one. The
    // final name is therefore in place only after this step succeeds. No drop target is given,
    // since a create event does not replace another collection.
    if (LabeledError err = cu::RenameCollection(
            ctx, retrySettings_,
            cu::RenameFields{.DstClient = dstClient_,
                             .SrcDBName = db_name,
                             .DstDBName = db.Name(),
                             .DstCollName = temp_name,
                             .NewCollName = coll,
                             .DstCollUUID = dst_uuid,
                             .UuidMap = uuidMap_.get(),
                             .DropTargetUUIDOpt = std::nullopt,
                             .IgnorePreExistingData = ignorePreExistingData_})) {
      return le::Wrapf(err,
                       "DDL applier failed to rename temporary collection %#q for create "
                       "event: %s",
                       temp_name, event.String());
    }
    return nullptr;
  }

  // Applies to views alone, because the collection path has returned already. The viewOn value is
  // not validated for a skipped view.
  if (ignorePreExistingData_) {
    ctx.GetLogger()
        .Info()
        .Object("event", event)
        .Str("database", db_name)
        .Str("collection", coll)
        .Msg("Skipping view because pre-existing data is allowed on the destination.");
    return nullptr;
  }
  if (LabeledError err = cu::ValidateViewOnOptions(db_name, coll, view_on)) return err;
  if (LabeledError err = createHandler_.ApplyCreateViewEvent(ctx, db, event)) {
    return le::Wrapf(err, "DDL applier failed to apply create view event: %s", event.String());
  }
  return nullptr;
}

// --- drop ------------------------------------------------------------------------------------

LabeledError DDLEventApplier::onDropEvent(const tdcontext::C& ctx, const DstDB& db,
                                          const Event& event) {
  // The presence of a collection UUID decides the path: events with one drop a collection by its
  // destination UUID, and events without one are taken as view drops and go by name.
  const std::string coll = EventColl(event);
  if (event.CollUUID) {
    ctx.GetLogger()
        .Info()
        .Object("event", event)
        .Msg("DDL applier received drop event for a collection");
    // The destination collection has a UUID of its own, so the source UUID has to be translated
    // first. With no entry there is nothing known to drop, and the event is skipped rather than
    // falling back to a drop by name.
    const UUIDEntry* entry = uuidMap_->GetCachedEntry(*event.CollUUID);
    if (entry == nullptr) {
      ctx.GetLogger().Info().Msg(base::Sprintf(
          "DDL applier found no UUID entry for collection %#q with source UUID %s, skipping drop "
          "collection event",
          coll, event.CollUUID->String()));
      return nullptr;
    }
    ctx.GetLogger().Info().Msg(
        base::Sprintf("DDL applier dropping collection %#q using destination UUID: %s", coll,
                      entry->DstUUID.String()));
    auto [dropped, err] = cu::DropCollectionWithDstUUID(ctx, retrySettings_, *dstClient_, db.Name(),
                                                        coll, entry->DstUUID);
    if (err) {
      return le::Wrapf(err, "DDL applier failed to apply drop collection event: %s",
                       event.String());
    }
    return nullptr;
  }
  ctx.GetLogger()
      .Info()
      .Object("event", event)
      .Msg(base::Sprintf("%s received drop event for a view.", String()));
  // With no UUID to go by, the name is the only way to identify the view.
  auto [dropped, err] =
      cu::DropNamespaceByName(ctx, *dstClient_, db.Name(), coll, retry::New(retrySettings_));
  if (err) {
    return le::Wrapf(err, "DDL applier failed to apply drop view event: %s", event.String());
  }
  return nullptr;
}

// --- dropDatabase ----------------------------------------------------------------------------

LabeledError DDLEventApplier::onDropDatabaseEvent(const tdcontext::C& ctx, const DstDB& db,
                                                  const Event& event) {
  // Removes the views of the database; no other collection is dropped here. It first tries to drop
  // system.views, which removes the view definitions in one command, and if that is refused or
  // fails it lists the views and drops them one by one.
  ctx.GetLogger().Info().Object("event", event).Msg("DDL applier received drop database");
  enum class DropResult { kDropped, kDidNotExist, kNotAuthorized, kFailed };
  // Written by the lambda on each attempt and read after the retryer returns, so it reflects the
  // last attempt made.
  DropResult result = DropResult::kDropped;
  const bson::D cmd{{"drop", std::string(kSystemViews)}};
  LabeledError err = retry::New(retrySettings_)
                         .WithClientTypeLogField(Destination())
                         .WithDatabaseLogField(db.Name())
                         .RunForTransientErrorsOnly(
                             ctx, base::Sprintf("Dropping %s (if it exists)", kSystemViews),
                             [&](const tdcontext::C& c, retry::State&) -> LabeledError {
                               LabeledError attempt =
                                   db.RunCommandWithoutCollectionUUID(c, cmd).Err();
                               // Reset on every attempt, so that a success after a failed attempt
                               // is not still reported as kFailed.
                               result = DropResult::kDropped;
                               if (!attempt) return nullptr;
                               if (qe::ErrorHasAnyCode(attempt, {qe::NamespaceNotFound})) {
                                 result = DropResult::kDidNotExist;
                               } else if (qe::ErrorHasAnyCode(attempt, {qe::Unauthorized})) {
                                 result = DropResult::kNotAuthorized;
                               } else {
                                 result = DropResult::kFailed;
                               }
                               // The error is passed on even when it has been classified, because
                               // the retryer needs it to decide whether another attempt is
                               // worthwhile.
                               return attempt;
                             });
  // Covers an error from the retryer that no attempt classified, for instance when it gives up
  // before the first attempt. Without this line the starting value kDropped would be logged as a
  // success and the fallback skipped.
  if (err && result == DropResult::kDropped) result = DropResult::kFailed;

  shared::logger::Event line = ctx.GetLogger().Info();
  // The error is logged as handled because it is not returned: it ends either in a plain success
  // or in the fallback below.
  line.Str("database", db.Name()).Str("collection", kSystemViews).AnErr("handledError", err);
  switch (result) {
    case DropResult::kDropped:
      line.Msg("Dropped successfully.");
      return nullptr;
    // Nothing to remove is as good as removed, so this returns without listing views.
    case DropResult::kDidNotExist:
      line.Msg("Didn't exist anyway.");
      return nullptr;
    // Together with kFailed this leaves the switch by break and goes on to dropAllViews, whose
    // result then decides the outcome of the event.
    case DropResult::kNotAuthorized:
      line.Msg(std::string("Tandry lacks authorization to drop this collection. This is normal. ") +
               std::string(kViewsFallback));
      break;
    case DropResult::kFailed:
      line.Msg(std::string("Failed to drop. ") + std::string(kViewsFallback));
      break;
  }
  return dropAllViews(ctx, db);
}

LabeledError DDLEventApplier::dropAllViews(const tdcontext::C& ctx, const DstDB& db) {
  // Lists the view names first and drops them afterwards, so the cursor is closed before the first
  // drop. A database without views gives an empty list and succeeds without a drop.
  const std::string db_name = db.Name();
  // An aggregate on 1 rather than on a collection name makes $listCatalog report the catalog of
  // every database. The $match on db is therefore what keeps views of other databases from being
  // dropped.
  const bson::D cmd{
      {"aggregate", int32_t{1}},
      {"pipeline",
       bson::A{bson::D{{"$listCatalog", bson::D{}}}, bson::D{{"$match", bson::D{{"db", db_name}}}},
               bson::D{{"$match", bson::D{{"type", bson::D{{"$eq", "view"}}}}}},
               bson::D{{"$project", bson::D{{"_id", int32_t{0}}, {"name", int32_t{1}}}}}}},
      {"cursor", bson::D{}}};
  const DstDB admin = dstClient_->Database("admin");
  using Names = std::vector<std::string>;
  auto [views, list_err] =
      retry::New<Names>(retrySettings_)
          .WithClientTypeLogField(Destination())
          .WithDatabaseLogField("admin")
          .RunForTransientErrorsOnlyWithValue(
              ctx, base::Sprintf("Retrieving views for destination database %s.", db_name),
              [&](const tdcontext::C& c, retry::State&) -> std::pair<Names, LabeledError> {
                auto [cursor, cerr] = admin.RunCommandCursorWithoutCollectionUUID(c, cmd);
                if (cerr) return {{}, cerr};
                // Local to the attempt, so a retry after a half-read cursor starts with an empty
                // list and cannot return a name twice.
                Names names;
                LabeledError failed;
                while (cursor->Next(c)) {
                  const bson::Raw doc(bson::SharedBytes(cursor->CurrentBuffer(), cursor->Current));
                  std::optional<std::string> name = doc.Lookup("name").StringValueOK();
                  if (!name) {
                    failed = le::Newf("a view listing entry of %s has no name: %s", db_name,
                                      doc.String());
                    // Leaves the loop instead of returning, so that the cursor is still closed
                    // below.
                    break;
                  }
                  names.push_back(*std::move(name));
                }
                // Next returns false both at the end of the results and on an error, so Err has to
                // be asked to tell a full list from a cut-off one. An earlier failure is kept, as
                // it is the first cause.
                if (!failed && cursor->Err()) failed = le::NewFromDriverCommandError(cursor->Err());
                (void)cursor->Close(c);
                if (failed) return {{}, failed};
                return {std::move(names), nullptr};
              });
  if (list_err) {
    LabeledError err =
        le::Wrapf(list_err,
                  "DDL applier got a cursor error when retrieving views for the destination "
                  "database %s",
                  db_name);
    err.WithDatabase(db_name);
    return err;
  }
  // Stops at the first failure. Views dropped before it stay dropped, and the error names the one
  // that could not be removed.
  for (const std::string& view : views) {
    auto [dropped, err] =
        cu::DropNamespaceByName(ctx, *dstClient_, db_name, view, retry::New(retrySettings_));
    if (err) {
      LabeledError wrapped = le::Wrapf(
          err, "DDL applier failed to drop view %s as part of dropping database %s", view, db_name);
      wrapped.WithDatabase(db_name).WithCollection(view);
      return wrapped;
    }
  }
  return nullptr;
}

// --- rename ----------------------------------------------------------------------------------

LabeledError DDLEventApplier::checkSearchIndexRename(const Event& event, const std::string& to_db,
                                                     const std::string& to_coll) const {
  // Without a namespace set there is nothing to protect and renames are unrestricted.
  if (!searchIndexNamespaces_) return nullptr;
  // Both ends are checked, the current name first. Renaming db.a to db.b with only db.b in the set
  // is refused, and the error then names db.b.
  for (const auto& [db, coll] :
       {std::pair(EventDB(event), EventColl(event)), std::pair(to_db, to_coll)}) {
    if (!searchIndexNamespaces_->Contains(db, coll)) continue;
    LabeledError err = le::Newf(
        "cannot rename collection %#q: it carries a migrated Search Index and renaming it during "
        "migration is not supported",
        db + "." + coll);
    err.WithDatabase(db).WithCollection(coll).WithLabels(le::kUnsupportedTandryOperationError,
                                                         le::kNonTransientError);
    return err;
  }
  return nullptr;
}

// Validates the rename, drops the collection it replaces if the event names one, then renames by
// destination UUID. The order matters because the target name must be free before the rename.
LabeledError DDLEventApplier::onRenameEvent(const tdcontext::C& ctx, const DstDB& db,
                                            const Event& event) {
  ctx.GetLogger().Info().Object("event", event).Msg("DDL applier received rename event");
  auto [desc, desc_err] = eventutil::GetRenameOpDesc(event);
  if (desc_err) return desc_err;
  // From here on one database handle serves both the old and the new name, which holds only
  // because a cross-database rename is refused at this point.
  if (desc.To.DB != EventDB(event)) {
    return InvariantError(
        base::Sprintf("Rename event must not be generated for cross-database rename, current "
                      "database: %s, target database: %s",
                      db.Name(), desc.To.DB));
  }
  if (LabeledError err = checkSearchIndexRename(event, desc.To.DB, desc.To.Coll)) return err;

  if (desc.DropTarget) {
    // The drop target is given as a source UUID, so it needs the same translation as the renamed
    // collection. The drop pairs the new name with the target's destination UUID.
    const UUIDEntry* target = uuidMap_->GetCachedEntry(*desc.DropTarget);
    if (target != nullptr) {
      auto [dropped, err] = cu::DropCollectionWithDstUUID(ctx, retrySettings_, *dstClient_,
                                                          db.Name(), desc.To.Coll, target->DstUUID);
      if (err) {
        return le::Wrapf(err,
                         "DDL applier failed to drop target collection prior to renaming, "
                         "event: %s",
                         event.String());
      }
    } else {
      ctx.GetLogger()
          .Debug()
          .Object("event", event)
          .Msg(
              "DDL applier: received a rename with dropTarget where the dropTarget namespace does "
              "not "
              "exist in the UUID map. This can happen if the rename event occurred before during "
              "initialization. Skipping drop logic.");
    }
  }

  // Looked up after the target drop, so the target is removed even when the renamed collection has
  // no entry and the rename itself is skipped.
  const UUIDEntry* entry = EntryOf(*uuidMap_, event);
  if (entry == nullptr) {
    LogNoEntry(ctx, event, "skip renaming collection");
    return nullptr;
  }
  // No drop target is passed, because the collection being replaced was dealt with in the separate
  // step above.
  LabeledError err =
      cu::RenameCollection(ctx, retrySettings_,
                           cu::RenameFields{.DstClient = dstClient_,
                                            .SrcDBName = EventDB(event),
                                            .DstDBName = db.Name(),
                                            .DstCollName = EventColl(event),
                                            .NewCollName = desc.To.Coll,
                                            .DstCollUUID = entry->DstUUID,
                                            .UuidMap = uuidMap_.get(),
                                            .DropTargetUUIDOpt = std::nullopt,
                                            .IgnorePreExistingData = ignorePreExistingData_});
  if (!err) return nullptr;
  const auto* cmd_err = base::As<quarro::CommandError>(err.ToError());
  // Both the code and the message text must match before the user is told to change the index
  // setting. A command error with the same code but another message gets the general wrapping
  // below.
  if (cmd_err != nullptr && cmd_err->code == 12587 &&
      cmd_err->message.find("an index build is currently running") != std::string::npos) {
    return le::Wrap(
        err, base::Sprintf("Failed to apply a rename event due to a conflicting index build. "
                           "Please re-attempt the migration and set "
                           "`buildIndexes:beforeDataCopy` or `buildIndexes:never` in the /start "
                           "request. See %s for more details on the /start request.",
                           kStartRequestDocsPage));
  }
  return le::Wrapf(err, "DDL applier failed to apply rename event: %s", event.String());
}

// --- index events ----------------------------------------------------------------------------

std::pair<ClusteredAnswer, LabeledError> DDLEventApplier::isSourceCollectionClustered(
    const tdcontext::C& ctx, const Event& event) const {
  // Asks the source whether the collection with this UUID is clustered. On failure the answer is a
  // filler value, so callers must check the error before reading it.
  if (!event.CollUUID)
    return {ClusteredAnswer::kNotClustered, InvariantError("event should include a UUID")};
  const std::string db_name = EventDB(event);
  const quarro::Collection coll =
      srcClient_->GetClient()->Database(db_name).Collection(EventColl(event));
  auto [answer, err] =
      retry::New<qe::ClusteredResult>(retrySettings_)
          .WithClientTypeLogField(Source())
          .WithDatabaseLogField(db_name)
          .WithCollectionLogField(EventColl(event))
          .RunForTransientErrorsOnlyWithValue(
              ctx, base::Sprintf("Checking whether %#q is clustered", EventNs(event)),
              [&](const tdcontext::C& c,
                  retry::State&) -> std::pair<qe::ClusteredResult, LabeledError> {
                // The UUID goes along with the name, so the question is about the collection in
                // the event and not about whichever one holds that name now.
                auto [res, cerr] = qe::CollectionIsClustered(c, coll, *event.CollUUID);
                if (cerr) return {res, le::NewFromDriverCommandError(cerr)};
                return {res, nullptr};
              });
  if (err) return {ClusteredAnswer::kNotClustered, err};
  // Translates the driver's result to the applier's own enum. Each case returns, so control passes
  // the switch only for a value outside the three listed.
  switch (answer) {
    case qe::ClusteredResult::kNotClustered:
      return {ClusteredAnswer::kNotClustered, nullptr};
    case qe::ClusteredResult::kIsClustered:
      return {ClusteredAnswer::kIsClustered, nullptr};
    case qe::ClusteredResult::kClusteredGone:
      return {ClusteredAnswer::kClusteredGone, nullptr};
  }
  invariant::Assert(&ctx, false, "should get expected is-clustered result; got %#q instead",
                    std::to_string(static_cast<int>(answer)));
  return {ClusteredAnswer::kNotClustered,
          InvariantError("should get expected is-clustered result")};
}

// Records that the named indexes need correcting, after filtering out those the user chose not to
// build. The checks run from cheap to costly: build setting, hashed filter, UUID map, and finally
// a query to the source if a TTL index makes it necessary.
LabeledError DDLEventApplier::onIndexEvent(const tdcontext::C& ctx, const Event& event) {
  ctx.GetLogger().Info().Object("event", event).Msg("DDL applier received Index changing event");
  if (!event.CollUUID) return InvariantError("event should include a UUID");
  const UUID& src_uuid = *event.CollUUID;
  auto [desc, desc_err] = eventutil::GetIndexesOpDesc(event);
  if (desc_err) return desc_err;
  const std::string coll = EventColl(event);

  // The setting is optional, and an unset one does not compare equal to `never`, so index events
  // are then processed.
  if (buildIndexesDuringCEA_ == constants::BuildIndexesNever) {
    ctx.GetLogger().Info().Msg(base::Sprintf(
        "Skipping indexes operation for %s for collection %s with source UUID %s, because "
        "BuildIndexes was set to `never` when /start was called",
        eventutil::IndexesText(desc.Indexes), coll, src_uuid.String()));
    return nullptr;
  }
  std::vector<eventutil::Index> indexes;
  // Limited to createIndexes: a dropIndexes event keeps its hashed indexes and still marks them
  // for correction.
  const bool exclude_hashed = event.OpType == "createIndexes" && buildIndexesDuringCEA_ &&
                              buildIndexesDuringCEA_->isExcludeHashedOption();
  for (eventutil::Index& index : desc.Indexes) {
    if (exclude_hashed && IsHashedIndex(index)) {
      ctx.GetLogger().Info().Msg(base::Sprintf(
          "Not creating hashed index for %s for collection %s with source UUID %s, because the "
          "BuildIndexes was one of the exclude hashed options when /start was called",
          eventutil::IndexText(index), coll, src_uuid.String()));
      continue;
    }
    // Moves entries out of desc.Indexes, so from here on the filtered list is the one to read.
    indexes.push_back(std::move(index));
  }

  if (uuidMap_->GetCachedEntry(src_uuid) == nullptr) {
    LogNoEntry(ctx, event, "skip handling create/drop indexes");
    return nullptr;
  }

  // Filled by the first index with an expiry and reused for the rest. The source is asked at most
  // once per event, and not at all when no index has a TTL.
  std::optional<ClusteredAnswer> clustered;
  for (const eventutil::Index& index : indexes) {
    if (index.ExpireAfterSeconds) {
      if (!clustered) {
        auto [answer, err] = isSourceCollectionClustered(ctx, event);
        if (err) return le::Wrap(err, "failed to apply index-changing event");
        clustered = answer;
      }
      switch (*clustered) {
        case ClusteredAnswer::kNotClustered:
          break;
        // The collection has gone from the source, so the remaining indexes no longer matter.
        // Indexes without a TTL that came earlier in the list have already been counted by then.
        case ClusteredAnswer::kClusteredGone:
          ctx.GetLogger()
              .Info()
              .Str("database", EventDB(event))
              .Str("collection", coll)
              .Str("collectionUUID", src_uuid.String())
              .Msg("Collection is deleted on source; ignoring index changing event.");
          return nullptr;
        case ClusteredAnswer::kIsClustered:
          return le::Wrapf(cu::ErrUnsupportedCollMod,
                           "TTL index (%#q, TTL=%s) creation detected on clustered collection "
                           "%#q; tandry cannot migrate clustered collections with TTL indexes",
                           index.Name, TTLText(*index.ExpireAfterSeconds), EventNs(event));
      }
    }
    // Keyed by source database and source UUID, not by destination values, together with the index
    // name. The cluster time of the event goes with the increment.
    const indexcatalog::IndexCorrectionKey key{
        .SrcDBName = EventDB(event), .CollUUID = src_uuid, .IndexName = index.Name};
    if (LabeledError err = idc_.IncrementShouldCorrectCounter(ctx, key, event.ClusterTime)) {
      return le::Wrapf(err, "DDL applier failed to apply index changing event %s", event.String());
    }
  }
  return nullptr;
}

// --- shardCollection -------------------------------------------------------------------------

LabeledError DDLEventApplier::onShardCollectionEvent(const tdcontext::C& ctx, const Event& event) {
  // Checks both balancers, prepares the database, confirms that the collection is known and still
  // exists, and then shards it. A dummy index on the shard key is made first and the UUID map
  // entry is marked as sharded last.
  ctx.GetLogger().Info().Object("event", event).Msg("DDL applier received shard collection");
  constexpr std::string_view kBothOff =
      "shardCollection change events are only supported if both source and destination "
      "cluster's balancers are off";
  // Pairs a client with the word used for it in the error texts, so that one loop can check both
  // clusters.
  struct Side {
    std::string_view name;
    util::sharding::BalancerClientPtr client;
  };
  // The source is checked first, so if both balancers are on, the error names the source. A check
  // that could not be carried out and a balancer that is on get different labels:
  // kBalancerOperationError for the first, kInvalidInitialState for the second.
  for (const Side& side : {Side{"source", srcClient_}, Side{"destination", dstClient_}}) {
    auto [off, err] = util::sharding::IsBalancerOff(ctx, retrySettings_, side.client);
    if (err) {
      return le::NewFromErrorWithMsg(
          err,
          base::Sprintf("failed to ensure that the %s cluster's balancer is off; %s", side.name,
                        kBothOff),
          {le::kBalancerOperationError});
    }
    if (!off) {
      LabeledError on_err = le::Newf("%s cluster's shard balancer is on; %s", side.name, kBothOff);
      on_err.WithLabels(le::kInvalidInitialState);
      return on_err;
    }
  }

  auto [desc, desc_err] = eventutil::GetShardCollectionOpDesc(event);
  if (desc_err) return le::Wrap(desc_err, "failed to get shard collection event opDesc field");
  const std::string db_name = EventDB(event);
  const std::string coll = EventColl(event);
  // Runs before the UUID lookup, so this step takes place even when the collection turns out to
  // have no entry and is skipped.
  if (LabeledError err = util::sharding::EnableShardingWithPrimaryShard(
          ctx, retry::New(retrySettings_), db_name, dstClient_, std::nullopt)) {
    return err;
  }

  const UUIDEntry* entry = EntryOf(*uuidMap_, event);
  if (entry == nullptr) {
    LogNoEntry(ctx, event, "skip sharding collection");
    return nullptr;
  }
  // A capped collection cannot be sharded, so the event is refused before any index is created.
  if (entry->CappedSpec != nullptr) {
    std::string msg = "sharding capped collections is not supported";
    const quarrogo::versions::ServerVersion v = srcClient_->GetVersion();
    // Adds the hint for source versions 6.0.x that are not disaggregated; a 6.1 or 7.0 source gets
    // the short message.
    if (v.Major() == 6 && v.Minor() == 0 && !v.IsDisagg()) {
      msg +=
          "; this shardCollection event was likely emitted due to a server serialization bug"
          " that can cause capped collections to be sharded on 6.0 clusters";
    }
    LabeledError err = le::Newf("%s", msg);
    err.WithLabels(le::kUnsupportedOperationOnSourceError);
    return err;
  }
  // A default-constructed UUID means that the entry has no destination collection yet, and the
  // steps below address the collection by that UUID.
  if (entry->DstUUID == UUID()) {
    return InvariantError(
        base::Sprintf("destination UUID should be nonempty (entry: %s)", entry->String()));
  }
  // Copied out of the cached entry because later steps update the same map; after this point the
  // pointer is no longer used.
  const UUID dst_uuid = entry->DstUUID;
  const UUID src_uuid = entry->SrcUUID;

  // Looks the collection up by its source UUID, so one that was dropped and recreated under the
  // same name does not pass for the original.
  auto [spec, spec_err] = cu::GetSpecFromCollectionUUIDWithRetryer(
      ctx, retrySettings_, srcClient_->Database(db_name), src_uuid);
  if (spec_err) {
    return le::Wrapf(spec_err, "failed to determine if collection %s.%s (UUID: %s) still exists",
                     db_name, coll, dst_uuid.String());
  }
  // An empty result without an error means the collection is gone, which is a skip and not a
  // failure.
  if (!spec) {
    ctx.GetLogger()
        .Info()
        .Str("event", event.String())
        .Msg("Source collection no longer exists; ignoring event");
    return nullptr;
  }

  // Sharding a collection that already holds data requires an index that supports the shard key,
  // so this must come before the shard call.
  if (LabeledError err = util::dummyindex::CreateDummyShardIndex(
          ctx, retry::New(retrySettings_), db_name, coll, dst_uuid, desc.ShardKey, *dstClient_)) {
    return le::Wrapf(err, "failed to create dummy index for %s.%s", db_name, coll);
  }
  // Recorded before sharding starts, so the map knows about the dummy index even if the shard call
  // below then fails.
  if (LabeledError err = uuidMap_->TrackDummyShardKeyIndex(ctx, *uuidMapStore_, src_uuid)) {
    return le::Wrapf(err, "failed to track dummy index for %s.%s", db_name, coll);
  }
  if (LabeledError err = util::sharding::ShardCollectionGeneric(
          ctx, retry::New(retrySettings_), dstClient_, db_name, coll, dst_uuid, desc.ShardKey,
          desc.Unique, desc.Collation, false)) {
    return le::Wrapf(err, "DDL applier failed to apply shardCollection event: %s", event.String());
  }
  // Only hashed shard keys lose their dummy index at once, and not before the shard call that
  // relied on it has succeeded. With a key such as {region: 1} the index stays in place and
  // remains tracked.
  if (util::dummyindex::HasHashedField(desc.ShardKey)) {
    util::dummyindex::DropDummyShardKeyIndex(ctx, retry::New(retrySettings_), db_name, coll,
                                             dst_uuid, *dstClient_);
  }
  // Comes last, so an entry is marked as sharded only once the destination collection is. An error
  // in an earlier step returns with the flag unchanged.
  if (LabeledError err = uuidMap_->UpdateSharded(ctx, *uuidMapStore_, src_uuid, true)) {
    return le::Wrap(err, "Updating uuidmap entry while handling shard collection event");
  }
  return nullptr;
}

// --- migrateLastChunkFromShard ---------------------------------------------------------------

LabeledError DDLEventApplier::onMigrateLastChunkEvent(const tdcontext::C& ctx, const Event& event) {
  // Ends in an error whatever the event holds, since the chunk move cannot be replayed. The
  // warning is logged first, with the full event.
  ctx.GetLogger()
      .Warn()
      .Object("event", event)
      .Msg(
          "DDL applier received migrateLastChunkFromShard event. Chunk migration is not supported "
          "in "
          "tandry.");
  // The non-transient label says that a retry would not help, and the second label, with the
  // client type set below, places the cause on the source cluster.
  LabeledError err = le::NewFromErrorWithLabels(
      base::MakeError<types::UnsupportedDDLEventError>(event, "chunk migration is not supported"),
      {le::kNonTransientError, le::kUnsupportedOperationOnSourceError});
  err.WithClientType(Source());
  return err;
}

}  // namespace tandry::cea
