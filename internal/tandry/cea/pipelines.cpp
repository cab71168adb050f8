/*
 * Builds change stream pipelines as BSON stage documents and probes whether the source accepts the
 * one made from the user's namespace filter. The filter objects each supply one condition, and the
 * pipeline builders join those conditions under a single $and between a leading $project and, for
 * readers, the stages that add fields. CheckSizeLimit goes through the same reader builder, so the
 * probe carries the same kinds of stages and conditions as a real CRUD stream.
 */
#include "internal/tandry/cea/pipelines.h"

#include <string>

#include "base/reflect/value.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/versionflags/versionflags.h"
#include "quarro-go/clienttype/client_type.h"
#include "shared/collectionnames/collectionnames.h"
#include "shared/tderror/tderror.h"

namespace tandry::cea {

namespace {

namespace bson = quarro::bson;
using bson::A;
using bson::D;
using bson::Value;

// The server's 64-bit hash of the key-string form of the event's document _id.
D DispatchHash() {
  return D{{"$toHashedIndexKey",
            Value(D{{"$_internalKeyStringValue", Value(D{{"input", "$documentKey._id"}})}})}};
}

// Events of a user database and a collection not named system.*.
D UserNamespaceCondition() {
  return D{
      {"$expr",
       Value(D{{"$and", Value(A{Value(shared::collectionnames::IsAllowedUserDBNameAgg("$ns.db")),
                                Value(shared::collectionnames::IsAllowedUserCollectionNameAgg(
                                    "$ns.coll"))})}})}};
}

// A 0 drops the named field and leaves the others in place. The builders put this stage first, so
// a condition in the later $match cannot test a field dropped here.
D ProjectStage(bool hide_large_fields) {
  D fields;
  for (std::string_view f : unneededChangeStreamFields)
    fields.push_back({std::string(f), int32_t{0}});
  if (hide_large_fields) {
    for (std::string_view f : largeFields) fields.push_back({std::string(f), int32_t{0}});
  }
  return D{{"$project", Value(std::move(fields))}};
}

// Only rename events get the flag (whether the namespace at db/coll is migrated); on every other
// event $$REMOVE leaves the field out.
D RenameFlagStage(const namespacefilter::Filter& nsf, std::string_view field, std::string_view db,
                  std::string_view coll) {
  D migrated = bson::MakeD("$cond", bson::MakeA(nsf.NamespaceMigratedExpr(db, coll), true, false));
  // An insert takes the $$REMOVE branch and has no such field; a rename gets true or false. A
  // reader of the event can thus tell "not migrated" from "not a rename".
  D flag = bson::MakeD("$cond", bson::MakeA(D{{"$ne", Value(A{"$operationType", "rename"})}},
                                            "$$REMOVE", std::move(migrated)));
  return bson::MakeD("$addFields", bson::MakeD(std::string(field), std::move(flag)));
}

// The second assertion repeats the null test so that it never dereferences a null set itself.
void CheckOpTypes(const types::OpTypeSet* optypes) {
  invariant::Assert(nullptr, optypes != nullptr, "optypes must be non-nil!");
  invariant::Assert(nullptr, optypes == nullptr || !optypes->empty(),
                    "optypes set must be nonempty!");
}

}  // namespace

OpTypeFilter OpTypeFilter::NewOpTypeIncludeFilter(const types::OpTypeSet* optypes) {
  CheckOpTypes(optypes);
  return OpTypeFilter(optypes != nullptr ? *optypes : types::OpTypeSet{}, false);
}

OpTypeFilter OpTypeFilter::NewOpTypeExcludeFilter(const types::OpTypeSet* optypes) {
  CheckOpTypes(optypes);
  return OpTypeFilter(optypes != nullptr ? *optypes : types::OpTypeSet{}, true);
}

D OpTypeFilter::GetMatchExpression() const {
  // An empty list would make $in match no event and $nin match every event, so the filter's own
  // copy is checked again before use.
  CheckOpTypes(&optypes_);
  A list;
  for (const std::string& t : optypes_) list.push_back(t);
  return D{{isExclude_ ? "$nin" : "$in", Value(std::move(list))}};
}

std::optional<ChangeStreamFilter> NewChangeStreamFilter(
    const retry::Settings& retry_settings,
    const std::shared_ptr<const namespacefilter::Filter>& namespace_filter) {
  if (!namespace_filter) return std::nullopt;
  ChangeStreamFilter f;
  f.hasNamespaceFilter_ = true;
  f.retrySettings_ = retry_settings;
  f.Filter = bson::MakeD(
      "$and", bson::MakeA(namespace_filter->CreateMatchStageForChangeEventApplication()));
  return f;
}

Pipeline CreatePipelineForChangeStreamReader(
    const ChangeStreamFilter* filter, const std::optional<OpTypeFilter>& optype_filter,
    const std::optional<CRUDPartitionFilter>& crud_partition, bool hide_large_fields,
    const namespacefilter::Filter* namespace_filter, bool split_large_events) {
  A conditions;
  // $mod keeps the sign of the hash, so $abs is needed for negative ones: with 4 streams, a hash
  // of -7 gives -3, then 3, and goes to reader 3. Without it, that event would match no reader.
  // Applying $abs after $mod also keeps it away from the smallest 64-bit integer, whose absolute
  // value does not fit.
  if (crud_partition) {
    // The hash is written out here as well: the stage that adds _msh comes after the match.
    D slice{
        {"$eq",
         Value(A{Value(D{{"$abs",
                          Value(D{{"$mod",
                                   Value(A{Value(DispatchHash()),
                                           int32_t{crud_partition->NumCRUDChangeStreams}})}})}}),
                 int32_t{crud_partition->ReaderID}})}};
    // A create passes whatever its hash, so each partitioned reader can receive it; the
    // operation-type condition added below may still drop it.
    D create{{"$eq", Value(A{"$operationType", "create"})}};
    conditions.push_back(
        Value(D{{"$expr",
                 Value(D{{"$or", Value(A{Value(std::move(slice)), Value(std::move(create))})}})}}));
  }
  conditions.push_back(Value(UserNamespaceCondition()));
  // This and the optional type condition are separate $and elements because both use the key
  // operationType, which one document should not hold twice.
  conditions.push_back(Value(D{{"operationType", Value(D{{"$ne", "reshardBlockingWrites"}})}}));
  if (filter != nullptr) conditions.push_back(Value(filter->Filter));
  if (optype_filter) {
    conditions.push_back(Value(D{{"operationType", Value(optype_filter->GetMatchExpression())}}));
  }

  Pipeline p;
  p.push_back(ProjectStage(hide_large_fields));
  p.push_back(bson::MakeD("$match", bson::MakeD("$and", std::move(conditions))));
  // Uses the same expression as the partition condition, so the value sent along agrees with the
  // slice that selected the event.
  p.push_back(D{{"$addFields", Value(D{{"_msh", Value(DispatchHash())}})}});
  if (namespace_filter != nullptr) {
    // The first flag looks at the namespace the rename started from, the second at the one it
    // moves to.
    p.push_back(
        RenameFlagStage(*namespace_filter, "isOriginalNamespaceMigrated", "$ns.db", "$ns.coll"));
    p.push_back(RenameFlagStage(*namespace_filter, "isTargetNamespaceMigrated",
                                "$operationDescription.to.db", "$operationDescription.to.coll"));
  }
  // Must stay last: the server rejects the split stage anywhere else, and the fields added above
  // have to count towards the event's size.
  if (split_large_events) p.push_back(D{{"$changeStreamSplitLargeEvent", Value(D{})}});
  return p;
}

// Unlike a reader's pipeline, this one has no partition, no operation-type condition and no added
// fields, and it lets reshardBlockingWrites events through.
Pipeline CreatePipelineForForChangeStreamMonitor(const ChangeStreamFilter* filter) {
  A conditions{Value(UserNamespaceCondition())};
  if (filter != nullptr) conditions.push_back(Value(filter->Filter));
  Pipeline p;
  p.push_back(ProjectStage(/*hide_large_fields=*/true));
  p.push_back(bson::MakeD("$match", bson::MakeD("$and", std::move(conditions))));
  return p;
}

LabeledError CheckSizeLimit(
    const ChangeStreamFilter* filter, const tdcontext::C& ctx,
    const util::dbtypes::SourceClient& src,
    const std::shared_ptr<const namespacefilter::Filter>& namespace_filter) {
  if (filter == nullptr) return nullptr;
  invariant::Assert(&ctx, !filter->Filter.empty(),
                    "cannot check size limit of a nil change stream filter");
  invariant::Assert(&ctx, filter->hasNamespaceFilter(),
                    "a non-nil change stream filter must contain a namespace filter");
  ctx.GetLogger().Info().Msg("Checking compatibility of namespace filter.");
  // Logs from its destructor, so the closing message appears on each return path below.
  struct Finished {
    const tdcontext::C& ctx;
    ~Finished() {
      ctx.GetLogger().Info().Msg("Finished checking compatibility of namespace filter.");
    }
  } finished{ctx};

  // The split stage is included only when the source's version flag enables it, as an unknown
  // stage would fail the probe for a reason unrelated to size.
  const bool split =
      src.VersionFlagIsEnabled(versionflags::PerClientVersionFlag::UseChangeStreamSplitLargeEvent);
  LabeledError err =
      retry::New(filter->retrySettings())
          .WithClientTypeLogField(quarrogo::clienttype::Source)
          .RunForTransientErrorsOnly(
              ctx, "Validating change stream filter using a dummy change stream.",
              [&](const tdcontext::C& c, retry::State&) -> LabeledError {
                // Rebuilt on each attempt because the loop below moves the stages out of p.
                Pipeline p = CreatePipelineForChangeStreamReader(
                    filter, OpTypeFilter::NewOpTypeIncludeFilter(&types::CRUDApplierEvents),
                    CRUDPartitionFilter{0, 4}, /*hide_large_fields=*/true, namespace_filter.get(),
                    split);
                A stages;
                stages.reserve(p.size());
                for (D& stage : p) stages.push_back(Value(std::move(stage)));
                auto [stream, werr] = src.Watch(c, base::reflect::Value::OfConst(stages));
                if (werr) return werr;
                // Opening the stream is the whole test, so no event is read and the result of
                // closing is ignored.
                if (stream) (void)stream->Close(c);
                return nullptr;
              });
  if (!err) return nullptr;
  if (shared::tderror::IsPossiblyRelatedToBSONSizeLimit(err)) {
    return shared::labelederror::Wrap(err, "namespace filter is too large");
  }
  // Reached also when transient errors outlast the retries, so a null result does not prove that
  // the stream was opened.
  ctx.GetLogger().Warn().Err(err).Msg(
      "Validation of migration size failed. This will not impact sync functionality because "
      "the failure is not directly related to the validation. However, this indicates an "
      "issue with running the validation operation on the source that should be addressed. "
      "Tandry will proceed assuming a valid migration size.");
  return nullptr;
}

}  // namespace tandry::cea
