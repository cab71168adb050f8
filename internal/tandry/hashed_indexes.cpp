/*
 * Drops the hashed indexes of one destination collection. It first picks the hashed names out of
 * the given index list, then sends one dropIndexes command per name through the retryer. An index
 * that is already gone counts as dropped, so the function can be run again after a partial
 * failure.
 */
#include "internal/tandry/hashed_indexes.h"

#include "base/format.h"
#include "internal/tandry/indexcatalog/index_info.h"
#include "internal/tandry/util/dbtypes/collection.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "quarro-go/quarroext/error_codes.h"

namespace tandry {

namespace bson = quarro::bson;
namespace qx = quarrogo::quarroext;

shared::labelederror::LabeledError dropHashedIndexesFromCollection(
    const tdcontext::C& ctx, const util::dbtypes::DestinationCollection& coll,
    const std::vector<std::shared_ptr<const indexcatalog::IndexInfo>>& indexes,
    const retry::Retryer<>& retryer, const quarrogo::uuid::UUID& uuid) {
  std::vector<std::string> names;
  for (const auto& i : indexes) {
    if (i->IsHashed()) names.push_back(i->Name);
  }
  // Fetched before the empty check because the debug message below also needs the database name.
  auto db = coll.UnsafeDatabase();
  if (names.empty()) {
    ctx.GetLogger().Debug().Msg(
        base::Sprintf("did not find hashed indexes to drop from destination collection %s.%s",
                      db->Name(), coll.Name()));
    return nullptr;
  }
  // Each index has its own retry run. An error other than IndexNotFound returns at once, leaving
  // later names untouched: with a, b and c, a failure on b means c is not tried.
  for (const std::string& name : names) {
    auto [unused, err] =
        retryer.WithClientTypeLogField(quarrogo::clienttype::Destination)
            .WithCollectionUUIDLogField(uuid)
            .WithIndexNameLogField(name)
            .RunForUUIDAndTransientErrors(
                ctx, "Dropping hashed index.", coll.Name(),
                [&](const tdcontext::C& c, retry::State&, const std::string& current) {
                  // Uses the collection name the retryer passes to this attempt, not coll.Name(),
                  // and sends the uuid along with the command.
                  return db->RunCommand(c, bson::D{{"dropIndexes", current}, {"index", name}}, uuid)
                      .Err();
                });
    (void)unused;
    if (!err) continue;
    if (qx::ErrorHasCode(err, qx::IndexNotFound)) {
      ctx.GetLogger()
          .Debug()
          .Str("collection", coll.Name())
          .Str("collectionUUID", uuid.String())
          .Str("indexName", name)
          .Msg(
              "Tandry is ignoring IndexNotFound error when dropping the index on the destination "
              "during initialization. This is fine and expected.");
      continue;
    }
    return err;
  }
  return nullptr;
}

}  // namespace tandry
