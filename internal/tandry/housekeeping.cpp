// Tidying the destination at the sync's turning points: temporary collections and dummy
// shard-key indexes at commit, capped limits given back at commit and opened up at reverse, the
// index-correction records moved to the new destination and the old destination's metadata
// dropped at reverse, and the listing of the destination's user namespaces.
//
// Index-correction records are copied as the raw documents they are; only the collection UUID in
// their key ({_id: {dbName, collUUID, indexName}}) is read and rewritten.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/format.h"
#include "internal/tandry/collection_spec.h"
#include "internal/tandry/constants/constants.h"
#include "internal/tandry/coordinator_errors.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/indexcatalog/index_correction.h"
#include "internal/tandry/process_in_parallel.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/tandry_internal.h"
#include "internal/tandry/util/collectionutils/collectionutils.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/collection.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "internal/tandry/util/dummyindex/dummyindex.h"
#include "internal/tandry/util/namespaceset/namespace_set.h"
#include "quarro-driver/bson/extjson.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-go/quarroext/error_codes.h"
#include "shared/collectionnames/collectionnames.h"
#include "shared/labelederror/builder.h"

namespace tandry {

namespace bson = quarro::bson;
namespace lbl = shared::labelederror;
namespace qx = quarrogo::quarroext;
using quarrogo::clienttype::Destination;
using quarrogo::clienttype::Source;

namespace {

// Works through the collections in the UUID map, or the namespaces listed from the destination,
// and runs server commands for them through retryers. The listing, the dummy index drops and the
// capped changes spread over parallel routines; temporary drops and record copies go one at a time
// and stop at the first failure. Which cluster a call reaches depends on the roles of srcClient_
// and dstClient_ at that moment, so the record copy expects them already switched. That copy has
// to come before the metadata drop, since both touch the same database on the old destination.
constexpr int kHousekeepingParallelism = 10;
// At reverse these two open the limits up: the size is 2 to the power 50, and the count is
// 2147483647, the largest signed 32-bit value. The count also stands in at commit for a source
// that has no document limit.
constexpr int64_t kReverseCappedSize = int64_t{1} << 50;
constexpr int64_t kReverseCappedMax = 2147483647;
static_assert(kReverseCappedSize == 1125899906842624);

using internal_tandry::CommandText;

}  // namespace

// --- Listing the destination's user namespaces --------------------------------------------------

std::pair<std::vector<std::string>, LabeledError> Tandry::ListDstNonSystemDBs(
    const tdcontext::C& ctx) {
  const bson::D filter{{"$expr", shared::collectionnames::IsAllowedUserDBNameAgg("$name")}};
  return retry::New<std::vector<std::string>>(retrySettings_)
      .WithClientTypeLogField(Destination)
      .RunForTransientErrorsOnlyWithValue(
          ctx, "Getting list of destination non-system database names.",
          [&](const tdcontext::C& c, retry::State&) {
            return dstClient_->ListDatabaseNames(c, base::reflect::Value::OfConst(filter));
          });
}

std::pair<std::vector<std::string>, LabeledError> Tandry::listDstCollectionsForDB(
    const tdcontext::C& ctx, const std::string& db, const bson::D& filter) {
  auto [names, err] =
      retry::New<std::vector<std::string>>(retrySettings_)
          .WithClientTypeLogField(Destination)
          .WithDatabaseLogField(db)
          .RunForTransientErrorsOnlyWithValue(
              ctx,
              base::Sprintf("Getting list of destination collection names for database %s.", db),
              [&](const tdcontext::C& c, retry::State&) {
                return dstClient_->Database(db).ListCollectionNames(
                    c, base::reflect::Value::OfConst(filter));
              });
  if (err) return {{}, err};
  std::string joined;
  for (const std::string& n : names) joined += (joined.empty() ? "" : " ") + n;
  ctx.GetLogger()
      .Debug()
      .Str("dstCollNames", "[" + joined + "]")
      .Msg("Found list of destination collection names");
  return {std::move(names), nullptr};
}

// Lists the databases first, then the collections of each in parallel, into one shared set. The
// set returned is non-null even with an error, but may then be partial, so check the error before
// using it.
std::pair<std::shared_ptr<util::namespaceset::NamespaceSet>, LabeledError>
Tandry::GetDstNamespacesForNonSystemDBs(const tdcontext::C& ctx, const bson::D& filter) {
  auto set = std::make_shared<util::namespaceset::NamespaceSet>();
  auto [dbs, err] = ListDstNonSystemDBs(ctx);
  if (err) return {set, err};
  std::function<LabeledError(const tdcontext::C&, const std::string&)> fn =
      [&](const tdcontext::C& c, const std::string& db) -> LabeledError {
    auto [names, lerr] = listDstCollectionsForDB(c, db, filter);
    if (lerr) return lerr;
    for (const std::string& n : names) set->Add(db, n);
    return nullptr;
  };
  LabeledError perr =
      processInParallel(ctx, dbs, fn, kHousekeepingParallelism, "Fetch Destination Namespaces");
  return {set, perr};
}

// --- Commit
// ---------------------------------------------------------------------------------------

// A temporary name holds either the leftover of an earlier, failed initialization or a migrated
// collection that a rename moved aside and no later event has moved back. Only the first may go:
// dropping the second loses its data while the commit reports success.
LabeledError Tandry::DropTemporaryCollections(const tdcontext::C& ctx, const DstClientPtr& dst) {
  // The caret anchors the prefix, and \Q and \E make its dots literal: tandry.tmp.x matches, while
  // tandry_tmp.x and my.tandry.tmp.x do not.
  const bson::D filter{{"name", bson::Regex{"^\\Qtandry.tmp.\\E", ""}}};
  auto [set, err] = GetDstNamespacesForNonSystemDBs(ctx, filter);
  if (err) return err;
  // Keyed by destination UUID because a rename changes a collection's name but keeps its UUID.
  // Entries already dropped on the destination are left out and so protect nothing; without a UUID
  // map the table stays empty.
  std::map<quarrogo::uuid::UUID, const globalstate::UUIDEntry*> live;
  if (uuidMap_) {
    for (const globalstate::UUIDEntry* e : uuidMap_->GetAllCachedEntries()) {
      if (!e->IsDroppedOnDestination()) live[e->DstUUID] = e;
    }
  }
  for (const util::namespaceset::Namespace& ns : set->GetNamespaces()) {
    // With no live entry, no name can hold a migrated collection, so the UUID lookup is spared.
    if (!live.empty()) {
      auto [uuid, uerr] = GetCollectionUUID(ctx, retrySettings_, *dst->UnsafeDatabase(ns.Database),
                                            "destination", ns.Collection);
      // A collection whose UUID cannot be read might be a migrated one, so the step ends here
      // rather than go on to the drop.
      if (uerr) return uerr;
      if (auto it = live.find(uuid); it != live.end()) {
        const globalstate::UUIDEntry& e = *it->second;
        // Labelled non-transient, as trying again would meet the same collection. Temporary
        // collections dropped earlier in the loop stay dropped, and a later call lists what is
        // left.
        return lbl::LabeledErrorBuilder(
                   base::Sprintf("temporary collection %s.%s (UUID %s) holds the migrated "
                                 "collection %s.%s, which is not under its own name; it will "
                                 "not be dropped",
                                 ns.Database, ns.Collection, uuid.String(), e.DbName,
                                 e.DstCollName))
            .WithNamespace(ns.Database, ns.Collection)
            .WithLabels(lbl::kNonTransientError)
            .Build();
      }
    }
    LabeledError derr =
        retry::New<>(retrySettings_)
            .WithClientTypeLogField(Destination)
            .WithDatabaseLogField(ns.Database)
            .WithCollectionLogField(ns.Collection)
            .RunForTransientErrorsOnly(
                ctx, "Dropping temporary collection.", [&](const tdcontext::C& c, retry::State&) {
                  return dst->Database(ns.Database).Collection(ns.Collection).Drop(c);
                });
    if (derr) return derr;
  }
  return nullptr;
}

// Answers true unless the stored setting is exactly "never". A missing global state or an unset
// BuildIndexes also counts as built.
bool Tandry::didBuildUserIndexes() const {
  bool built = true;
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData*, const globalstate::GlobalState* gs) {
        if (gs != nullptr && gs->BuildIndexes && *gs->BuildIndexes == "never") built = false;
      });
  return built;
}

void Tandry::DropDummyTandryIndexes(const tdcontext::C& ctx) {
  std::vector<const globalstate::UUIDEntry*> entries = uuidMap_->GetAllCachedEntries();
  std::function<LabeledError(const tdcontext::C&, const globalstate::UUIDEntry* const&)> fn =
      [this](const tdcontext::C& c, const globalstate::UUIDEntry* const& e) -> LabeledError {
    // An index is dropped only if the entry records one and user indexes were built; with the
    // setting "never", the dummy indexes stay in place. The drop is given the collection's UUID as
    // well as its name.
    if (didBuildUserIndexes() && e->HasDummyShardKeyIndex) {
      util::dummyindex::DropDummyShardKeyIndex(c, Retryer(), e->DbName, e->DstCollName, e->DstUUID,
                                               *dstClient_);
    }
    return nullptr;
  };
  // A failed drop has been reported by the drop itself; the commit goes on.
  (void)processInParallel(ctx, entries, fn, kHousekeepingParallelism, "Drop Dummy Indexes");
}

// Asks the source for its current options rather than taking the limits stored in the entry. An
// empty optional with a null error means no collection with that UUID was found; a failed fetch or
// options that do not parse give an error.
std::pair<std::optional<globalstate::CappedSpec>, LabeledError> Tandry::fetchCappedSpec(
    const tdcontext::C& ctx, const globalstate::UUIDEntry& entry) {
  auto src_db = srcClient_->UnsafeDatabase(entry.DbName);
  auto [spec, err] = util::collectionutils::GetSpecFromCollectionUUIDWithRetryer(
      ctx, retrySettings_, *src_db, entry.SrcUUID);
  if (err) {
    return {std::nullopt, lbl::Wrap(err, "Failed to fetch collection spec for source collection")
                              .WithCollection(entry.SrcCollName)
                              .WithDatabase(entry.DbName)};
  }
  if (!spec) return {std::nullopt, nullptr};
  auto [capped, perr] = globalstate::GetCappedCollectionOptions(spec->Options, spec->Name);
  if (perr) {
    // The options are rendered just for the message. They stay as {} when empty or when they
    // cannot be turned into JSON, so the parse error is reported in either case.
    std::string options_text = "{}";
    if (!spec->Options.empty()) {
      bson::Raw raw{bson::SharedBytes(spec->Options)};
      if (auto t = bson::MarshalExtJSON(base::reflect::Value::OfConst(raw), false, false)) {
        options_text = *t;
      }
    }
    return {std::nullopt,
            lbl::LabeledErrorBuilder(
                base::Sprintf("Failed to parse capped spec from source collection options %s",
                              options_text))
                .WithWrappedError(perr)
                .WithNamespace(entry.DbName, spec->Name)
                .WithLabels(lbl::kNonTransientError)
                .Build()};
  }
  return {capped, nullptr};
}

// With for_commit the destination gets the source's present limits back; without it, it gets the
// wide limits above. Entries are handled in parallel, and an error from one becomes the result of
// the call.
LabeledError Tandry::CollModCappedCollections(const tdcontext::C& ctx, bool for_commit) {
  std::vector<const globalstate::UUIDEntry*> entries = uuidMap_->GetAllCachedEntries();
  std::function<LabeledError(const tdcontext::C&, const globalstate::UUIDEntry* const&)> fn =
      [this, for_commit](const tdcontext::C& c,
                         const globalstate::UUIDEntry* const& e) -> LabeledError {
    if (!e->CappedSpec || e->DstCollName.empty()) return nullptr;
    if (!e->CappedSpec->Size) {
      // A UUID map entry is data read back from the destination: a broken one fails the step
      // and names the collection rather than ending the process.
      return lbl::LabeledErrorBuilder(
                 base::Sprintf("Missing Size (mandatory for capped collections) for %v",
                               e->DstCollName))
          .WithNamespace(e->DbName, e->DstCollName)
          .WithLabels(lbl::kNonTransientError)
          .Build();
    }
    int64_t size = kReverseCappedSize;
    int64_t max = kReverseCappedMax;
    if (for_commit) {
      auto [src_spec, err] = fetchCappedSpec(c, *e);
      if (err) return err;
      // The source collection is gone or no longer reports a size, so there is no limit to give
      // back and the destination is left as it is.
      if (!src_spec || !src_spec->Size) return nullptr;
      size = *src_spec->Size;
      // A source without a document limit gives the widest count instead: size 4096 and no Max
      // yield cappedSize 4096 and cappedMax 2147483647, provided the entry's own spec has a Max.
      max = src_spec->Max.value_or(kReverseCappedMax);
    }
    auto dst_db = dstClient_->UnsafeDatabase(e->DbName);
    // Kept outside the attempts so the final error can quote the command as last built, with the
    // collection name that attempt used.
    std::string last_cmd;
    auto [unused, name, rerr] =
        retry::New<bool>(retrySettings_)
            .WithClientTypeLogField(Destination)
            .WithDatabaseLogField(e->DbName)
            .WithCollectionUUIDLogField(e->DstUUID)
            .RunForUUIDAndTransientErrorsWithValue(
                c, "Modifying capped collection.", e->DstCollName,
                [&](const tdcontext::C& cc, retry::State&,
                    const std::string& coll) -> std::pair<bool, LabeledError> {
                  bson::D cmd{{"collMod", coll}, {"cappedSize", size}};
                  // The entry's stored spec decides whether a count is sent at all. With no Max
                  // there, only the size changes.
                  if (e->CappedSpec->Max) cmd.push_back({"cappedMax", max});
                  last_cmd = CommandText(cmd);
                  if (LabeledError err = dst_db->RunCommand(cc, cmd, e->DstUUID).Err()) {
                    return {false, err};
                  }
                  return {true, nullptr};
                });
    (void)unused;
    (void)name;
    if (rerr) {
      return lbl::Wrapf(rerr, "collMod command (%s) failed on destination cluster", last_cmd);
    }
    return nullptr;
  };
  return processInParallel(ctx, entries, fn, kHousekeepingParallelism, "Modify Capped Collections");
}

// --- Reverse
// ---------------------------------------------------------------------------------------

LabeledError Tandry::DropTandryMetadataOnOldDestination(const tdcontext::C& ctx,
                                                        const SrcClientPtr& src) {
  const std::string db(constants::kMetadataDBName);
  LabeledError err = retry::New<>(retrySettings_)
                         .WithClientTypeLogField(Source)
                         .WithDatabaseLogField(db)
                         .RunForTransientErrorsOnly(ctx, "Dropping tandry metadata database.",
                                                    [&](const tdcontext::C& c, retry::State&) {
                                                      return src->Database(db).Drop(c);
                                                    });
  if (!err) return nullptr;
  if (qx::ErrorHasCode(err, qx::Unauthorized)) {
    return lbl::NewFromError(base::MakeError<MissingPrivilegesError>(
        "missing privileges to drop metadata database on the old destination cluster after "
        "reversing, please run tandry with a URI that includes a role that is authorized with the "
        "dbAdminAnyDatabase ActionType."));
  }
  return lbl::Wrapf(err, "error dropping database %s", db);
}

// Moves the records in four steps: read them whole, make sure the target collection exists,
// translate the UUID in each key, and upsert. Each step can be repeated, so a call that failed
// halfway can be run again from the start.
LabeledError Tandry::CopyIndexCorrectionCollection(const tdcontext::C& ctx) {
  const std::string db(constants::kMetadataDBName);
  const std::string coll(indexcatalog::kIndexCorrectionCollName);
  // The old destination's records, read whole.
  auto [records, rerr] =
      retry::New<std::vector<bson::D>>(retrySettings_)
          .WithClientTypeLogField(Source)
          .WithDatabaseLogField(db)
          .WithCollectionLogField(coll)
          .RunForTransientErrorsOnlyWithValue(
              ctx, "Get all indexes",
              [&](const tdcontext::C& c,
                  retry::State&) -> std::pair<std::vector<bson::D>, LabeledError> {
                auto [cur, err] = srcClient_->Database(db).Collection(coll).Find(
                    c, base::reflect::Value::OfConst(bson::D{}));
                if (err) return {{}, err};
                // A fresh vector per attempt keeps a retried read from adding records twice.
                std::vector<bson::D> out;
                if (base::Error e = cur->All(c, out)) return {{}, lbl::NewFromError(e)};
                return {std::move(out), nullptr};
              });
  if (rerr) return lbl::Wrap(rerr, "Error getting indexes");
  {
    std::string text;
    for (const bson::D& r : records) text += (text.empty() ? "" : " ") + CommandText(r);
    ctx.GetLogger().Debug().Msg("CopyIndexCorrectionCollection: storedIndexes='[" + text + "]'");
  }
  LabeledError cerr = retry::New<>(retrySettings_)
                          .WithClientTypeLogField(Destination)
                          .WithDatabaseLogField(db)
                          .WithCollectionLogField(coll)
                          .RunForTransientErrorsOnly(
                              ctx, "Creating index correction collection",
                              [&](const tdcontext::C& c, retry::State&) -> LabeledError {
                                LabeledError e = dstClient_->Database(db).CreateCollection(c, coll);
                                // An existing collection counts as created, so a retry or a second
                                // call passes.
                                if (e && qx::ErrorHasCode(e, qx::NamespaceExists)) return nullptr;
                                return e;
                              });
  if (cerr) return lbl::Wrap(cerr, "Error creating IndexCorrectionCollection");

  // Reverses the map so that a record's UUID, which names the collection on the old destination,
  // can be looked up directly. If a collection is A on the old source and B on the old
  // destination, a record keyed by B finds the entry whose DstUUID is A. uuidMap_ must therefore
  // still run in the original direction when this is called.
  std::unique_ptr<globalstate::GlobalUUIDMap> reversed = uuidMap_->GetReverseUUIDMap(ctx);
  for (bson::D& record : records) {
    // Points into the record itself, so the later change to the UUID lands in the document that is
    // written. It stays null when _id is missing or is not a document.
    bson::D* key = nullptr;
    for (bson::E& e : record) {
      if (e.Key == "_id") key = e.Value.As<bson::D>();
    }
    std::optional<quarrogo::uuid::UUID> uuid;
    bson::E* uuid_elem = nullptr;
    if (key != nullptr) {
      for (bson::E& e : *key) {
        const bson::Binary* bin = e.Value.As<bson::Binary>();
        if (e.Key == "collUUID" && bin != nullptr) {
          if (auto parsed = quarrogo::uuid::ParseBinary(std::span<const uint8_t>(bin->Data))) {
            uuid_elem = &e;
            uuid = *parsed;
          }
        }
      }
    }
    if (!uuid) {
      return lbl::LabeledErrorBuilder(
                 "index correction record without a collection UUID in its key")
          .WithLabels(lbl::kNonTransientError)
          .Build();
    }
    const globalstate::UUIDEntry* entry = reversed->GetCachedEntry(*uuid);
    ctx.GetLogger().Debug().Msg(base::Sprintf(
        "CopyIndexCorrectionCollection: GetCachedEntry: index:%v '%+v'", CommandText(*key),
        entry != nullptr ? entry->String() : std::string("<nil>")));
    // Stops the copy instead of leaving the record out; records written before this one stay and
    // are replaced on the next run.
    if (entry == nullptr) {
      return lbl::Newf("failed to find entry in uuid map for coll uuid %v", uuid->String());
    }
    const auto& dst_bytes = entry->DstUUID.bytes();
    uuid_elem->Value = bson::Value(bson::Binary{
        quarrogo::uuid::kUUIDSubtype, std::vector<uint8_t>(dst_bytes.begin(), dst_bytes.end())});
    // Built after the rewrite, so the filter and the record carry the same new _id. Built earlier,
    // it would search by the old UUID and disagree with the replacement's _id.
    bson::D filter{{"_id", *key}};
    LabeledError werr = retry::New<>(retrySettings_)
                            .WithClientTypeLogField(Destination)
                            .WithDatabaseLogField(db)
                            .WithCollectionLogField(coll)
                            .RunForTransientErrorsOnly(
                                ctx, "Setting index correction entry",
                                [&](const tdcontext::C& c, retry::State&) -> LabeledError {
                                  // The upsert inserts a record that is new and replaces one left
                                  // by an earlier attempt, so repeats do not pile up duplicates.
                                  auto upsert = quarro::options::Replace().SetUpsert(true);
                                  return dstClient_->Database(db)
                                      .Collection(coll)
                                      .ReplaceOne(c, base::reflect::Value::OfConst(filter),
                                                  base::reflect::Value::OfConst(record), {&upsert})
                                      .second;
                                });
    if (werr)
      return lbl::Wrap(werr, "Error saving index entry in destination IndexCorrectionCollection");
  }
  return nullptr;
}

}  // namespace tandry
