/*
 * Reads config.collections with one find and turns the entries into a map from namespace and UUID
 * to shard key. Each attempt of the retry loop opens its own cursor and decodes into its own
 * vector, which is returned only after the cursor was read to its end, so rows of two attempts
 * never mix. Splitting _id into database and collection waits until the loop is done, because a
 * bad name would be no better on another attempt.
 */
#include "verifier/shardkeylister/lister.h"

#include <string>
#include <vector>

#include "base/format.h"
#include "internal/tandry/util/namespaceset/namespace_set.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/quarro/cursor.h"
#include "quarro-driver/quarro/database.h"
#include "shared/labelederror/builder.h"
#include "verifier/retryer/retryer.h"

namespace verifier::shardkeylister {
namespace {

namespace bson = quarro::bson;
namespace bc = quarro::bsoncore;
namespace labelederror = shared::labelederror;

// One config.collections entry, as far as it is read.
struct Row {
  std::string ID;  // "db.coll"
  quarrogo::uuid::UUID UUID;
  bson::D Key;
};

// _id is decoded first so that the later errors can say which collection's entry is at fault.
base::Result<Row> DecodeRow(bc::Document doc) {
  Row row;
  auto id = doc.Lookup("_id").StringValueOK();
  if (!id) return base::Unexpected(base::New("config.collections entry has no string _id"));
  row.ID = std::move(*id);
  const bc::Value uuid = doc.Lookup("uuid");
  if (base::Error err = row.UUID.UnmarshalBSONValue(uuid.type, uuid.data)) {
    return base::Unexpected(base::Wrap(err, base::Sprintf("decoding uuid of %q", row.ID)));
  }
  auto key = doc.Lookup("key").DocumentOK();
  if (!key) return base::Unexpected(base::Errorf("shard key of %q is not a document", row.ID));
  if (base::Error err = bson::Unmarshal(key->bytes(), row.Key)) {
    return base::Unexpected(base::Wrap(err, base::Sprintf("decoding shard key of %q", row.ID)));
  }
  return row;
}

// Shared by both ways an attempt can fail, so that each error carries the same label and the find
// as it was built.
labelederror::LabeledError FindFailure(std::string message, base::Error cause,
                                       const std::vector<uint8_t>& command) {
  return labelederror::NewBuilder(std::move(message))
      .WithWrappedError(std::move(cause))
      .WithFailedCommand("find")
      .WithFailedRunCommand(command)
      .WithLabels(labelederror::kFailedDBOperationError)
      .Build();
}

}  // namespace

base::Result<ShardKeys> Lister::ListShardKeys(const vcontext::Context& ctx,
                                              bson::Timestamp cluster_time) const {
  // $not is true for a missing field as well as for false, so an entry that has no unsplittable
  // field is kept and only one with a true value is dropped.
  const bson::D cmd{
      {"find", "collections"},
      {"filter", bson::D{{"$expr", bson::D{{"$not", "$unsplittable"}}}}},
      {"readConcern", bson::D{{"level", "majority"}, {"afterClusterTime", cluster_time}}}};
  // These bytes serve the error reports alone; the attempts send cmd itself. Marshalling once up
  // front keeps a failure here out of the retry loop.
  auto cmd_bytes = bson::Marshal(cmd);
  if (!cmd_bytes) return base::Unexpected(cmd_bytes.error());

  auto rows =
      retryer::New(logger_, settings_)
          .RunWithValue<std::vector<Row>>(
              ctx, "Retrieving shard keys for collections",
              [&](const vcontext::Context& actx,
                  retryer::State&) -> base::Result<std::vector<Row>> {
                auto cursor = client_->Database("config").RunCommandCursor(
                    actx, base::reflect::Value::OfConst(cmd));
                if (!cursor) {
                  return base::Unexpected(
                      FindFailure("failed to run command cursor for all collections in database",
                                  cursor.error(), *cmd_bytes)
                          .ToError());
                }
                std::vector<Row> out;
                base::Error err;
                // err is tested before Next, so the first bad row ends the loop without fetching
                // further rows.
                while (!err && (*cursor)->Next(actx)) {
                  auto row = DecodeRow(bc::Document((*cursor)->Current));
                  if (row) {
                    out.push_back(std::move(*row));
                  } else {
                    err = row.error();
                  }
                }
                // Next returns false at the end and on failure alike; Err tells them apart. A
                // decoding error found earlier is kept.
                if (!err) err = (*cursor)->Err();
                (void)(*cursor)->Close(actx);
                if (err) {
                  return base::Unexpected(
                      FindFailure("failed to iterate cursor for all collections in database", err,
                                  *cmd_bytes)
                          .ToError());
                }
                return out;
              });
  if (!rows) return base::Unexpected(base::Wrap(rows.error(), "failed to list shard keys"));

  ShardKeys keys;
  for (Row& row : *rows) {
    auto ns = tandry::util::namespaceset::FromString(row.ID);
    // Returned as it is, without the "failed to list shard keys" wrap or a label, since no
    // database operation failed.
    if (!ns) return base::Unexpected(ns.error());
    // The UUID is part of the key, so entries of one name with different UUIDs would both stay; of
    // fully equal keys emplace keeps the first.
    keys.emplace(
        shared::ns::UUIDNamespace{
            .DB = std::move(ns->first), .Coll = std::move(ns->second), .UUID = row.UUID},
        std::move(row.Key));
  }
  return keys;
}

}  // namespace verifier::shardkeylister
