// The initializer before 6.0: databases one after another, each database's collection
// specifications from listCollections, with a listIndexes call per collection for its TTL index.

#include <utility>

#include "base/format.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/quarro/collection.h"
#include "quarro-driver/quarro/index_view.h"
#include "verifier/auditor/initializer/common.h"
#include "verifier/auditor/initializer/spec_lt60.h"
#include "verifier/retryer/retryer.h"

namespace verifier::auditor::initializer {

// Gathers every database's records in one map keyed by UUID, so that a UUID met twice keeps the
// later record. The first failing database ends the whole listing.
base::Result<std::vector<collectionstate::Collection>> initializerLT60::Collections(
    const vcontext::Context& ctx, quarro::bson::Timestamp start) {
  auto dbs = specLister_.ListDatabases(ctx, start);
  if (!dbs) return base::Unexpected(dbs.error());
  Records records;
  for (const std::string& db : *dbs) {
    auto recs = listCollectionsForDB(ctx, db, start);
    if (!recs) return base::Unexpected(recs.error());
    // std::move is only a cast, so the UUID is still readable as the key; the record is emptied by
    // the assignment itself.
    for (collectionstate::Collection& r : *recs) records[r.UUID()] = std::move(r);
  }
  // Needs the full map, so it runs once after the loop, and before List consumes the records.
  if (base::Error err = fetchShardingInformation(ctx, start, records)) {
    return base::Unexpected(err);
  }
  return List(std::move(records));
}

// Wraps all specifications first, then completes and judges them one by one. The wrappers keep
// references to settings_ and logger_, so they must not outlive this initializer.
base::Result<std::vector<collectionstate::Collection>> initializerLT60::listCollectionsForDB(
    const vcontext::Context& ctx, const std::string& db, quarro::bson::Timestamp start) const {
  auto specs = specLister_.ListCollSpecsForDB(ctx, db, start);
  if (!specs) return base::Unexpected(specs.error());
  std::vector<collectionSpecLT60> listed;
  listed.reserve(specs->size());
  for (quarro::CollectionSpecification& s : *specs) {
    listed.emplace_back(settings_, logger_, db, std::move(s));
  }
  std::vector<collectionstate::Collection> out;
  for (collectionSpecLT60& spec : listed) {
    // Has to precede recordFor, which would otherwise see default values for the options, the TTL
    // index and the locale.
    if (base::Error err = spec.initialize(ctx, watcher_)) return base::Unexpected(err);
    auto rec = recordFor(spec, base::Sprintf("Found a collection named %s.%s during "
                                             "initialization.",
                                             spec.Database(), spec.Collection()));
    if (!rec) return base::Unexpected(rec.error());
    if (rec->has_value()) out.push_back(**rec);
  }
  return out;
}

}  // namespace verifier::auditor::initializer
