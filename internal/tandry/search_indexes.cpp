// Search index migration on the coordinator, once per initializing phase: the source's search
// indexes become the baseline on the destination, and the destination gets every baseline index
// it lacks. Later syncs read the baseline back (search_index_start_validation.cpp).

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "internal/tandry/constants/constants.h"
#include "internal/tandry/listcatalogspec/listcatalogspec.h"
#include "internal/tandry/namespacefilter/filter.h"
#include "internal/tandry/searchindex/search_index.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/collection.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "quarro-driver/bson/value.h"
#include "quarro-go/quarroext/error_codes.h"
#include "quarro-go/versions/versions.h"
#include "shared/labelederror/builder.h"
#include "shared/labelederror/label.h"

namespace tandry {

namespace lbl = shared::labelederror;
namespace qx = quarrogo::quarroext;
namespace bson = quarro::bson;
using searchindex::BaselineIndex;
using searchindex::SearchIndex;

namespace {

namespace searchidx_flow {

// Copies search indexes in two steps that meet in the baseline collection on the destination. The
// first lists the source's indexes, validates them and replaces the contents of that collection.
// The second reads the collection back, groups its entries by namespace, compares them with what
// the destination lists, and creates what is missing. Both pass the same gate first, and the
// baseline must be written before creation runs. In each step the listing and checking finish
// before the first write, so an error there changes nothing on the destination.
std::string NsText(const std::string& db, const std::string& coll) { return db + "." + coll; }

}  // namespace searchidx_flow

}  // namespace

LabeledError Tandry::MaybeEstablishSourceSearchIndexBaseline(const tdcontext::C& ctx) {
  auto [enabled, err] = isSearchIndexMigrationEnabled(ctx);
  // A null err with enabled false means there is nothing to do, so this one return covers both
  // success without work and a version error.
  if (err || !enabled) return err;

  // The source's search indexes, namespace after namespace.
  auto [dbs, specs, list_err] = listcatalogspec::GetDBNamesAndSpecs(
      ctx, retrySettings_, *srcClient_, std::nullopt, NamespaceFilter().get());
  if (list_err) return lbl::Wrap(list_err, "failed to list source collections for Search Indexes");
  const quarrogo::versions::ServerVersion src_version = srcClient_->GetVersion();
  std::vector<SearchIndex> indexes;
  for (const std::string& db : dbs) {
    auto it = specs.find(db);
    // A database name may come without specs, in which case there is nothing to list for it.
    if (it == specs.end()) continue;
    for (const listcatalogspec::SpecPtr& spec : it->second) {
      const std::string ns = searchidx_flow::NsText(spec->DbName, spec->CollName);
      if (spec->Type == "view") {
        // The bounds are tested from low to high: 7.0 skips the view, 8.0 fails in the next check,
        // and 9.0 passes both and has the view listed below like a collection.
        if (src_version.LessThan({8, 0})) {
          ctx.GetLogger()
              .Debug()
              .Str("namespace", ns)
              .Msg("Skipping Search Index listing for view; requires QuarroDB 8.0 or later.");
          continue;
        }
        if (src_version.LessThan({9, 0})) {
          return lbl::NewBuilder(
                     base::Sprintf("cannot migrate Search Indexes: %#q is a view and the source is "
                                   "QuarroDB 8.0, where a view may have Search Indexes that "
                                   "tandry cannot migrate (requires QuarroDB 9.0 or later)",
                                   ns))
              .WithLabels(lbl::kUnsupportedTandryOperationError, lbl::kNonTransientError)
              .Build();
        }
      } else if (spec->Type != "collection") {
        // A kind other than view or collection breaks an assumption of this loop, hence the
        // invariant label. A new kind has to be handled here before it can be listed.
        return lbl::NewBuilder(base::Sprintf("unexpected collection type %#q for namespace %#q",
                                             spec->Type, ns))
            .WithLabels(lbl::kInvariantError)
            .Build();
      }
      auto [listed, lerr] = searchindex::List(
          ctx, *srcClient_->UnsafeDatabase(spec->DbName)->UnsafeCollection(spec->CollName),
          Retryer().WithClientTypeLogField(quarrogo::clienttype::Source));
      if (lerr) return lerr;
      indexes.insert(indexes.end(), listed.begin(), listed.end());
    }
  }

  // Runs before anything is written, so a failure leaves the former baseline as it was.
  if (LabeledError ready_err = searchindex::ValidateReady(indexes)) return ready_err;

  const std::string meta_db(constants::kMetadataDBName);
  const std::string coll_name(searchindex::kBaselineCollName);
  const util::dbtypes::UnsafeDatabasePtr dst_db = dstClient_->UnsafeDatabase(meta_db);
  if (LabeledError cerr = Retryer().RunForTransientErrorsOnly(
          ctx, "Creating search index baseline collection",
          [&](const tdcontext::C& c, retry::State&) -> LabeledError {
            LabeledError e = dst_db->CreateCollection(c, coll_name);
            // An existing collection counts as success. That covers a restart of the phase, and a
            // retry after an attempt that did create the collection but was reported as failed.
            if (!e || qx::ErrorHasCode(e.ToError(), qx::NamespaceExists)) return nullptr;
            return e;
          })) {
    return cerr;
  }

  // Encoded before the write begins, so an encoding error cannot strike after the old baseline was
  // deleted. The retries below all send these same documents.
  std::vector<bson::Raw> docs;
  docs.reserve(indexes.size());
  for (const SearchIndex& s : indexes) {
    BaselineIndex b{.ID = s.ID,
                    .DBName = s.Ns.Database,
                    .CollName = s.Ns.Collection,
                    .IndexName = s.Name,
                    .Type = s.Type,
                    .LatestDefinition = s.LatestDefinition};
    base::Result<bson::Raw> raw = b.Marshal();
    if (!raw) return lbl::NewFromErrorWithMsg(raw.error(), "persisting search index baseline");
    docs.push_back(std::move(*raw));
  }
  const util::dbtypes::UnsafeCollectionPtr coll = dst_db->UnsafeCollection(coll_name);
  return Retryer()
      .WithClientTypeLogField(quarrogo::clienttype::Destination)
      .WithDatabaseLogField(meta_db)
      .WithCollectionLogField(coll_name)
      .RunForTransientErrorsOnly(
          ctx, "Persisting search index baseline",
          [&](const tdcontext::C& c, retry::State&) -> LabeledError {
            // The empty filter matches all documents. Delete and insert form one retried
            // operation: if an insert stops halfway with a transient error, the next attempt first
            // removes the documents that got in, so their ids do not collide with the full list.
            auto deleted =
                coll->collection().DeleteMany(c, base::reflect::Value::OfConst(bson::D{}));
            if (deleted.err) {
              return lbl::NewFromErrorWithMsg(deleted.err, "clearing search index baseline");
            }
            // Comes after the delete on purpose: a source without search indexes must still clear
            // what an earlier run left behind.
            if (docs.empty()) return nullptr;
            auto inserted = coll->collection().InsertMany(c, docs);
            if (inserted.err) {
              return lbl::NewFromErrorWithMsg(inserted.err, "persisting search index baseline");
            }
            return nullptr;
          });
}

LabeledError Tandry::MaybeCreateDestinationSearchIndexes(const tdcontext::C& ctx) {
  constexpr std::string_view kWrap = "failed to create Search Indexes on the destination";
  // Each error return below goes through this, so callers see one common prefix whichever part
  // failed.
  auto fail = [&](const LabeledError& e) { return lbl::Wrap(e, std::string(kWrap)); };
  auto [enabled, err] = isSearchIndexMigrationEnabled(ctx);
  if (err) return fail(err);
  if (!enabled) return nullptr;

  const std::string meta_db(constants::kMetadataDBName);
  const std::string coll_name(searchindex::kBaselineCollName);
  auto [baseline, read_err] = searchindex::ReadBaseline(
      ctx, *dstClient_->UnsafeDatabase(meta_db)->UnsafeCollection(coll_name),
      Retryer()
          .WithClientTypeLogField(quarrogo::clienttype::Destination)
          .WithDatabaseLogField(meta_db)
          .WithCollectionLogField(coll_name));
  if (read_err) return fail(read_err);
  // Nothing to create, so neither the destination's catalog nor its search indexes need to be
  // listed.
  if (baseline.empty()) return nullptr;

  // Search indexes on views need a 9.0 destination.
  const quarrogo::versions::ServerVersion dst_version = dstClient_->GetVersion();
  // From 9.0 on the whole check is skipped, including the catalog listing it needs.
  if (dst_version.LessThan({9, 0})) {
    auto [dbs, specs, list_err] = listcatalogspec::GetDBNamesAndSpecs(
        ctx, retrySettings_, *dstClient_, std::nullopt, NamespaceFilter().get());
    if (list_err) {
      return fail(lbl::Wrap(list_err, "failed to check whether the destination holds any views"));
    }
    std::set<std::pair<std::string, std::string>> views;
    for (const auto& [db, list] : specs) {
      for (const listcatalogspec::SpecPtr& s : list) {
        if (s->Type == "view") views.emplace(s->DbName, s->CollName);
      }
    }
    for (const BaselineIndex& b : baseline) {
      // The first baseline index found on a view ends the step. Unlike the conflicts further down,
      // these are not collected into one message.
      if (!views.contains({b.DBName, b.CollName})) continue;
      return fail(
          lbl::NewBuilder(
              base::Sprintf("cannot create Search Index %#q on view %#q: creating Search Indexes "
                            "on views requires QuarroDB 9.0 or later on the destination, which "
                            "is running %s",
                            b.IndexName, searchidx_flow::NsText(b.DBName, b.CollName),
                            dst_version.String()))
              .WithNamespace(b.DBName, b.CollName)
              .WithLabels(lbl::kUnsupportedTandryOperationError, lbl::kNonTransientError)
              .Build());
    }
  }

  // Grouping means one listing per collection, however many indexes it has. The map also fixes the
  // order in which namespaces are planned, whatever order the baseline came in.
  std::map<searchindex::Namespace, std::vector<BaselineIndex>> by_ns;
  for (const BaselineIndex& b : baseline) by_ns[{b.DBName, b.CollName}].push_back(b);
  // The extra code makes an unreachable search index management host a reason to retry. The
  // listings and the creations below both start from this retryer.
  const retry::Retryer<> dst_retryer =
      Retryer()
          .WithClientTypeLogField(quarrogo::clienttype::Destination)
          .WithMoreErrorCodes({qx::SearchIndexManagementHostUnreachable});
  std::vector<SearchIndex> creates;
  std::vector<searchindex::SearchIndexConflict> conflicts;
  for (const auto& [ns, entries] : by_ns) {
    auto [existing, lerr] = searchindex::List(
        ctx, *dstClient_->UnsafeDatabase(ns.Database)->UnsafeCollection(ns.Collection),
        dst_retryer);
    if (lerr) return fail(lerr);
    // Sorts the entries by what the destination holds: a missing index goes to the creates, and
    // one with another type or definition goes to the conflicts. An index that matches goes to
    // neither, even if its definition has the fields in another order.
    auto [ns_creates, ns_conflicts, perr] =
        searchindex::PlanDestinationCreatesForNamespace(ns, entries, existing);
    if (perr) return fail(perr);
    creates.insert(creates.end(), ns_creates.begin(), ns_creates.end());
    conflicts.insert(conflicts.end(), ns_conflicts.begin(), ns_conflicts.end());
  }
  // Tested after the loop, so that the error names the conflicts of all namespaces together, and
  // before the first creation, so that a conflict in one namespace also holds back the indexes of
  // the others.
  if (!conflicts.empty()) return fail(searchindex::ConflictError(std::move(conflicts)));

  // Indexes are created one by one and not rolled back. If the third fails, the first two stay,
  // and a repeat of the step finds them in the listing and plans just the rest.
  for (const SearchIndex& s : creates) {
    const std::string ns = searchidx_flow::NsText(s.Ns.Database, s.Ns.Collection);
    const util::dbtypes::UnsafeCollectionPtr coll =
        dstClient_->UnsafeDatabase(s.Ns.Database)->UnsafeCollection(s.Ns.Collection);
    if (LabeledError cerr = dst_retryer.WithDatabaseLogField(s.Ns.Database)
                                .WithCollectionLogField(s.Ns.Collection)
                                .WithIndexNameLogField(s.Name)
                                .RunForTransientErrorsOnly(
                                    ctx, "Creating destination search index",
                                    [&](const tdcontext::C& c, retry::State&) -> LabeledError {
                                      if (LabeledError e = searchindex::Create(c, *coll, s)) {
                                        // Names the index and its namespace, since the common
                                        // prefix added by fail says neither.
                                        return lbl::Wrapf(e, "creating search index %#q on %#q",
                                                          s.Name, ns);
                                      }
                                      return nullptr;
                                    })) {
      return fail(cerr);
    }
  }
  return nullptr;
}

}  // namespace tandry
