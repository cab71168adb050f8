/*
 * Asks the server for the storage engine type of one collection and reduces the answers to a
 * StorageType. ClusterStorageType runs the aggregation, passes each result document through
 * DecodeEngineType, and gives the collected strings to StorageTypeFromEngineTypes. A single
 * undecodable document fails the whole call.
 */
#include "quarro-go/quarroext/serverstorage/cluster_storage_type.h"

#include <vector>

#include "base/reflect/describe.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/quarro/collection.h"
#include "quarro-driver/quarro/cursor.h"
#include "quarro-driver/quarro/database.h"
#include "quarro-driver/quarro/options/collection_options.h"
#include "quarro-driver/quarro/readconcern/readconcern.h"
#include "quarro-go/quarroext/reply_fields.h"

namespace quarrogo::quarroext::serverstorage {

// One match is enough: {"file", "layered"} is disaggregated. The comparison is case-sensitive, so
// "Layered" counts as attached.
StorageType StorageTypeFromEngineTypes(std::span<const std::string> types) {
  for (const std::string& t : types) {
    if (t == "layered") return DisaggregatedStorage;
  }
  return AttachedStorage;
}

base::Result<std::string> DecodeEngineType(std::span<const uint8_t> doc) {
  quarro::bsoncore::Document d(doc);
  if (base::Error err = d.Validate()) return base::Unexpected(err);
  // Stays empty when the field is missing or null, which later counts as attached storage.
  std::string type;
  if (base::Error err = replyfields::String(d, "type", "type", &type)) {
    return base::Unexpected(err);
  }
  return type;
}

base::Result<StorageType> ClusterStorageType(const base::Context& ctx, quarro::Client& client) {
  using quarro::bson::A;
  using quarro::bson::D;
  auto db_opts = quarro::options::Database().SetReadConcern(
      std::make_shared<const quarro::readconcern::ReadConcern>(
          quarro::readconcern::ReadConcern{.Level = "majority"}));
  // $collStats has to be the first stage of a pipeline; $project then cuts each result down to the
  // one string that is read.
  const A pipeline{D{{"$collStats", D{{"storageStats", D{}}}}},
                   D{{"$project", D{{"type", "$storageStats.tessitor.type"}}}}};
  auto cursor = client.Database("admin", {&db_opts})
                    .Collection("system.version")
                    .Aggregate(ctx, base::reflect::Value::OfConst(pipeline));
  if (!cursor) return base::Unexpected(base::Wrap(cursor.error(), "fetch cluster storage type"));
  std::vector<std::string> types;
  base::Error err;
  while ((*cursor)->Next(ctx)) {
    base::Result<std::string> t = DecodeEngineType((*cursor)->Current);
    if (!t) {
      err = t.error();
      break;
    }
    types.push_back(std::move(*t));
  }
  // Next returns false at the end of the results and on failure alike, so Err tells the two apart.
  // A decoding error found in the loop takes precedence.
  if (!err) err = (*cursor)->Err();
  (void)(*cursor)->Close(ctx);
  if (err) return base::Unexpected(base::Wrap(err, "read cluster storage type"));
  return StorageTypeFromEngineTypes(types);
}

}  // namespace quarrogo::quarroext::serverstorage
