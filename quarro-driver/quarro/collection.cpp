/*
 * Makes Collection handles in two ways: from a Database, or as a changed copy of an existing
 * handle. Both fold the given options into one record first, then let each unset field fall back,
 * to the database's setting in the first case and to the copied handle's in the second. Server
 * selectors are derived last, because the read selector depends on the read preference that was
 * finally settled on.
 */
#include "quarro-driver/quarro/collection.h"

#include "quarro-driver/internal/serverselector/readpref.h"
#include "quarro-driver/internal/serverselector/serverselector.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/selector.h"

namespace quarro {

namespace {

// The collection option setters only store values, so the fold cannot fail; a failing custom
// setter is ignored with everything it would have set.
options::CollectionOptions foldOptions(const Collection::Builders& opts) {
  return options::NewOptions<options::CollectionOptions>(
             std::span<const options::Lister<options::CollectionOptions>* const>(opts))
      .value_or(options::CollectionOptions{});
}

}  // namespace

Collection newCollection(const quarro::Database& db, std::string name,
                         const Collection::Builders& opts) {
  const options::CollectionOptions folded = foldOptions(opts);
  Collection coll(db);
  const base::Duration threshold = db.client()->localThreshold();
  coll.client_ = db.client();
  coll.name_ = std::move(name);
  coll.readConcern_ = folded.ReadConcern ? folded.ReadConcern : db.ReadConcern();
  coll.writeConcern_ = folded.WriteConcern ? folded.WriteConcern : db.WriteConcern();
  coll.readPreference_ = folded.ReadPreference ? folded.ReadPreference : db.ReadPreference();
  coll.bsonOpts_ = folded.BSONOptions ? folded.BSONOptions : db.bsonOpts();
  coll.registry_ = folded.Registry ? folded.Registry : db.registry();
  // Must follow the assignment of readPreference_ above, which it reads; the write selector
  // depends on the threshold alone.
  coll.readSelector_ = readSelectorFor(coll.readPreference_, threshold);
  coll.writeSelector_ = writeSelectorFor(threshold);
  return coll;
}

Collection Collection::Clone(const Builders& opts) const {
  Collection copy = *this;
  const options::CollectionOptions folded = foldOptions(opts);
  if (folded.ReadConcern) copy.readConcern_ = folded.ReadConcern;
  if (folded.WriteConcern) copy.writeConcern_ = folded.WriteConcern;
  if (folded.ReadPreference) copy.readPreference_ = folded.ReadPreference;
  if (folded.Registry) copy.registry_ = folded.Registry;
  if (folded.BSONOptions) copy.bsonOpts_ = folded.BSONOptions;
  // Without this rebuild, a copy given a new read preference would go on choosing servers by the
  // old one.
  copy.readSelector_ = readSelectorFor(copy.readPreference_, client_->localThreshold());
  return copy;
}

quarro::Collection Database::Collection(
    std::string name, std::vector<const options::Lister<options::CollectionOptions>*> opts) const {
  return newCollection(*this, std::move(name), opts);
}

std::pair<std::string, std::string> splitNamespace(std::string_view ns) {
  const size_t dot = ns.find('.');
  // Only the first dot splits, so "db." gives {"db", ""}, while ".x" and "x" both give {"", "x"}.
  if (dot == std::string_view::npos) return {std::string(), std::string(ns)};
  return {std::string(ns.substr(0, dot)), std::string(ns.substr(dot + 1))};
}

}  // namespace quarro
