// The coordinator's set-up of hot documents: the state is made once per process (and again after
// a reverse); every call then records the operator's new hot documents, when this instance is the
// coordinator and the list fits the threshold, and loads every persisted one into the set that
// the CRUD appliers consult.

#include <string>
#include <utility>

#include "base/format.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/hotdocs/hot_doc_states.h"
#include "internal/tandry/listcatalogspec/listcatalogspec.h"
#include "internal/tandry/namespacefilter/filter.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/collection.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "shared/labelederror/builder.h"
#include "shared/labelederror/label.h"
#include "shared/logger/user_data.h"

namespace tandry {

namespace lbl = shared::labelederror;
using tdoptions::HotDocIDListPerColl;

namespace {

// The option list as log text: "[{`db` `coll` [`<id>` ...]}]", every id "<redacted>" unless user
// data may be logged.
std::string HotDocListText(const std::vector<HotDocIDListPerColl>& lists) {
  std::string out = "[";
  for (const HotDocIDListPerColl& l : lists) {
    if (out.size() > 1) out += " ";
    std::vector<std::string> ids;
    // DocIDText decides on redaction, so ids must reach the log through it and not be formatted
    // directly.
    for (const quarro::bson::RawValue& id : l.HotDocIDs) ids.push_back(hotdocs::DocIDText(id));
    out += base::Sprintf("{%#q %#q %#q}", l.Db, l.Collection, ids);
  }
  return out + "]";
}

}  // namespace

// Creates the state if there is none, adds new entries, then loads the set, and stops at the first
// error. If adding fails, the state is already kept, so a later call skips the creation and tries
// the adding again.
LabeledError Tandry::InitHotDocStates(const tdcontext::C& ctx) {
  if (!hotDocStates_) {
    auto states = std::make_shared<hotdocs::HotDocStates>(retrySettings_, longTimeoutSrcClient_,
                                                          longTimeoutDstClient_);
    // Kept only once its collection exists, so that a second call after a failed creation
    // creates it again instead of letting the first upsert create it without the collation.
    if (LabeledError err = states->CreateMetadataColl(ctx)) return err;
    hotDocStates_ = std::move(states);
  }
  // A follower or an oversized list yields no error here, so the load below still runs for them.
  if (LabeledError err = maybeAddNewHotDocEntries(ctx)) return err;
  // Comes last so that the entries persisted just above are in the set together with those of
  // earlier runs.
  return hotDocStates_->UpdateInternalCache(ctx);
}

// Tests go from cheap to costly: empty list, role, one count on the destination, and only then the
// catalog. Needs hotDocStates_ to be set, which InitHotDocStates sees to.
LabeledError Tandry::maybeAddNewHotDocEntries(const tdcontext::C& ctx) {
  const std::vector<HotDocIDListPerColl>& lists = Options.HotDocIDs;
  if (lists.empty()) return nullptr;
  if (!syncedMetaData_->IsCoordinator()) {
    ctx.GetLogger().Warn().Msg(base::Sprintf(
        "Hot doc IDs can only be set on the coordinator, ignoring CLI hot docs on the follower: %s",
        HotDocListText(lists)));
    return nullptr;
  }
  auto [within, err] = docIDsAreWithinHotDocEntryThreshold(ctx, lists);
  if (err) return err;
  // All or nothing: an oversized list is not cut down to what would still fit, and start-up goes
  // on with the stored entries.
  if (!within) {
    ctx.GetLogger().Warn().Msg(
        base::Sprintf("Skipping new entries %s because these exceed the hot doc count threshold",
                      HotDocListText(lists)));
    return nullptr;
  }
  ctx.GetLogger().Info().Msg(
      base::Sprintf("Persisting new hot doc IDs provided by user: %s", HotDocListText(lists)));
  auto [uuids, uerr] = hotDocCollUUIDs(ctx, lists);
  if (uerr) return uerr;
  // The lists go along complete although uuids may lack namespaces that were skipped on the way; a
  // namespace without a UUID gets no entry.
  return hotDocStates_->CreateAndPersistHotDocEntries(ctx, uuids, lists);
}

// Compares stored plus given with the limit, without looking for ids that are already stored or
// given twice. With a limit of 10, 9 stored entries and one id given twice make 11 and are
// refused, though only one entry would be new; with 8 stored the sum is 10 and passes.
std::pair<bool, LabeledError> Tandry::docIDsAreWithinHotDocEntryThreshold(
    const tdcontext::C& ctx, const std::vector<HotDocIDListPerColl>& lists) {
  // Counts ids of system, capped and unknown collections too, because namespaces are resolved only
  // after this check.
  int64_t given = 0;
  for (const HotDocIDListPerColl& l : lists) given += static_cast<int64_t>(l.HotDocIDs.size());
  const std::string db(constants::kMetadataDBName);
  const std::string coll(hotdocs::kHotDocsCollName);
  // The callback only reads, so repeating it after a transient error changes nothing.
  auto [stored, err] = retry::New<int64_t>(retrySettings_)
                           .WithClientTypeLogField(quarrogo::clienttype::Destination)
                           .WithDatabaseLogField(db)
                           .WithCollectionLogField(coll)
                           .RunForTransientErrorsOnlyWithValue(
                               ctx, "Counting hot doc entries for threshold check.",
                               [&](const tdcontext::C& c, retry::State&) {
                                 // Entries are kept in the metadata database on the destination;
                                 // the empty filter counts them all.
                                 return dstClient_->Database(db).Collection(coll).CountDocuments(
                                     c, base::reflect::Value::OfConst(quarro::bson::D{}));
                               });
  if (err) return {false, lbl::Wrap(err, "failed to get document count for collection")};
  return {stored + given <= ctx.HiddenFlags()->MaxHotDocCount, nullptr};
}

// Groups the collections by database, in the order given. A namespace listed twice appears twice,
// since nothing here removes repeats.
std::map<std::string, std::vector<std::string>> Tandry::makeHotDocDBToCollListMap(
    const tdcontext::C& ctx, const std::vector<HotDocIDListPerColl>& lists) {
  std::map<std::string, std::vector<std::string>> out;
  for (const HotDocIDListPerColl& l : lists) {
    // The dot belongs to the prefix: "system.js" is skipped, "systems" is not.
    if (l.Collection.starts_with("system.")) {
      ctx.GetLogger()
          .Info()
          .Database(l.Db)
          .Collection(l.Collection)
          .Msg("Skipping hot doc ID for system collection");
      continue;
    }
    out[l.Db].push_back(l.Collection);
  }
  return out;
}

std::pair<std::shared_ptr<namespacefilter::Filter>, LabeledError> Tandry::makeHotDocNamespaceFilter(
    const tdcontext::C& ctx, const std::vector<HotDocIDListPerColl>& lists) {
  const std::map<std::string, std::vector<std::string>> by_db =
      makeHotDocDBToCollListMap(ctx, lists);
  // A null filter without an error means that no collection is left to look up. hotDocCollUUIDs
  // relies on this to return before it reads the catalog.
  if (by_db.empty()) return {nullptr, nullptr};
  std::vector<webserver::api::NamespaceFilterEntry> include;
  for (const auto& [db, colls] : by_db) {
    webserver::api::NamespaceFilterEntry entry;
    entry.Database = db;
    entry.Collections = colls;
    include.push_back(std::move(entry));
  }
  return namespacefilter::NewFilter(include, std::nullopt);
}

// Resolves the listed namespaces to source UUIDs in three steps: filter, catalog specs, then a
// match against the UUID map. Namespaces that drop out are simply absent from the result.
std::pair<Tandry::HotDocNamespaceUUIDMap, LabeledError> Tandry::hotDocCollUUIDs(
    const tdcontext::C& ctx, const std::vector<HotDocIDListPerColl>& lists) {
  auto [filter, ferr] = makeHotDocNamespaceFilter(ctx, lists);
  if (ferr) return {{}, lbl::Wrap(ferr, "failed to create hot doc namespace filter")};
  if (!filter) return {{}, nullptr};
  std::optional<quarro::bson::Timestamp> start_ts;
  // Only the timestamp is copied out in the callback, so the slower catalog reads happen after it
  // has returned. Without a global state start_ts stays empty.
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData*, const globalstate::GlobalState* gs) {
        if (gs != nullptr) start_ts = gs->ChangeStreamStartAtTs;
      });
  // The filter is lent as a raw pointer; the local shared pointer keeps it alive during the call.
  auto [specs, serr] = hotDocCollectionSpecs(ctx, start_ts, filter.get());
  if (serr) return {{}, lbl::Wrap(serr, "failed to get collection specs for hot doc collections")};
  return hotDocNamespaceToUUIDMap(ctx, specs);
}

// Reads the catalog in the way the source's version supports and gives both results the same
// shape, so the caller need not know which path ran.
std::pair<std::vector<std::shared_ptr<const listcatalogspec::Spec>>, LabeledError>
Tandry::hotDocCollectionSpecs(const tdcontext::C& ctx,
                              std::optional<quarro::bson::Timestamp> start_ts,
                              const namespacefilter::Filter* filter) {
  const util::dbtypes::SourceClient& src = *longTimeoutSrcClient_;
  if (src.VersionFlagIsEnabled(util::dbtypes::PerClientVersionFlag::ListCatalogNotSupported)) {
    auto [dbs, table, err] = listcatalogspec::GetDatabaseNamesAndCollectionSpecsOlderVersions(
        ctx, retrySettings_, src, start_ts, filter);
    if (err) return {{}, lbl::Wrap(err, "failed to get list catalog specs for older version")};
    std::vector<std::shared_ptr<const listcatalogspec::Spec>> out;
    // Flattens the table by database; its keys can go because each spec carries its own DbName.
    for (const auto& [db, specs] : table) out.insert(out.end(), specs.begin(), specs.end());
    return {std::move(out), nullptr};
  }
  auto [specs, err] =
      listcatalogspec::GetAdminListCatalogResults(ctx, retrySettings_, src, start_ts, filter);
  if (err) return {{}, lbl::Wrap(err, "failed to get list catalog specs")};
  return {std::move(specs), nullptr};
}

// Keeps the specs that may have hot documents. Unsuitable ones are logged and skipped, while a
// collection without a UUID fails the call.
std::pair<Tandry::HotDocNamespaceUUIDMap, LabeledError> Tandry::hotDocNamespaceToUUIDMap(
    const tdcontext::C& ctx,
    const std::vector<std::shared_ptr<const listcatalogspec::Spec>>& specs) {
  HotDocNamespaceUUIDMap out;
  for (const auto& spec : specs) {
    // Only logs; each use must be followed by its own continue.
    auto skip = [&](std::string_view why) {
      ctx.GetLogger().Info().Database(spec->DbName).Collection(spec->CollName).Msg(why);
    };
    // Tested before the UUID, so that a view, which has none, is skipped instead of failing the
    // call.
    if (spec->Type != "collection") {
      skip("Skipping non-collection type spec.");
      continue;
    }
    // The catalog comes from the server: an entry without a UUID is bad input, not a bug here.
    if (!spec->UUIDOpt) {
      // One such entry is enough to fail the whole call; pairs already gathered are not returned.
      return {{},
              lbl::NewBuilder("spec for (%s.%s) should have UUID", spec->DbName, spec->CollName)
                  .WithLabels(lbl::kNonTransientError)
                  .Build()};
    }
    // With no UUID map at all, a collection is treated like one the map does not know.
    const globalstate::UUIDEntry* entry =
        uuidMap_ ? uuidMap_->GetCachedEntry(*spec->UUIDOpt) : nullptr;
    if (entry == nullptr) {
      skip("Skipping hot doc IDs as coll's UUID is not found in the UUID map.");
      continue;
    }
    if (entry->CappedSpec != nullptr) {
      skip("Skipping hot doc IDs for capped collection.");
      continue;
    }
    // Keyed by name to match the option list, while the value is the UUID, which stays the same
    // when the collection is renamed.
    out[{spec->DbName, spec->CollName}] = *spec->UUIDOpt;
  }
  return {std::move(out), nullptr};
}

}  // namespace tandry
