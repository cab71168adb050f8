// Lister: lists a watched cluster's user databases and, per database, the collection
// specifications that pass the verifier's namespace filter, reading after a given cluster time.
// The catalog initializer for servers before 6.0 and the metadata checker use it; the checker
// builds one map from namespace to specification per cluster with CreateNSToCollSpecsMap.
//
//   Lister lister(settings, logger, watcher, filter);
//   auto specs = lister.CreateNSToCollSpecsMap(ctx, final_time, logger);
//
// Thread-safety: immutable after construction; any number of tasks may call it at once.

#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-driver/quarro/database.h"
#include "shared/logger/logger.h"
#include "shared/namespace/namespace.h"
#include "verifier/namespacefilter/filter.h"
#include "verifier/vcontext/vcontext.h"
#include "verifier/vsettings/vsettings.h"
#include "verifier/watcher/client.h"

namespace verifier::speclist {

// The most database listings CreateNSToCollSpecsMap runs at once.
inline constexpr int kMaxParallelDatabaseListings = 10;

class Lister {
 public:
  // REQUIRES: watcher is not empty.
  Lister(vsettings::Settings settings, shared::logger::Logger logger, watcher::Client watcher,
         namespacefilter::Filter filter);

  // The user databases' names in reply order (the namespace filter does not apply here).
  [[nodiscard]] base::Result<std::vector<std::string>> ListDatabases(
      const vcontext::Context& ctx, quarro::bson::Timestamp at) const;
  // The specifications of db's collections that are user collections, not temporary, and pass
  // the namespace filter, in reply order.
  [[nodiscard]] base::Result<std::vector<quarro::CollectionSpecification>> ListCollSpecsForDB(
      const vcontext::Context& ctx, const std::string& db, quarro::bson::Timestamp at) const;
  // Every listed specification by namespace, listing up to kMaxParallelDatabaseListings databases
  // at once; one failed database fails the whole map.
  [[nodiscard]] base::Result<std::map<shared::ns::Namespace, quarro::CollectionSpecification>>
  CreateNSToCollSpecsMap(const vcontext::Context& ctx, quarro::bson::Timestamp at,
                         const shared::logger::Logger& logger) const;

 private:
  const vsettings::Settings settings_;
  const shared::logger::Logger logger_;
  const watcher::Client watcher_;
  const namespacefilter::Filter filter_;
};

}  // namespace verifier::speclist
