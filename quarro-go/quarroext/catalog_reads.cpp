/*
 * Asks the server for collection specifications or the shard list and turns the replies into plain
 * values paired with an error. The two collection reads filter a database's collections by UUID;
 * ListShards runs a command and passes the raw bytes to DecodeShardList, which validates them
 * before DecodeShard reads each element. Because the value is filled in even on failure, callers
 * must look at the error first: CollectionIsClustered, for instance, returns kClusteredGone when
 * the listing itself failed.
 */
#include "quarro-go/quarroext/catalog_reads.h"

#include <algorithm>

#include "base/format.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/quarro/options/collection_options.h"
#include "quarro-driver/quarro/readpref/readpref.h"
#include "quarro-go/quarroext/reply_fields.h"

namespace quarrogo::quarroext {

namespace bc = quarro::bsoncore;
namespace rf = replyfields;

namespace {

// Subtype 4 is the BSON binary subtype for UUIDs; the bytes are copied, so the filter does not
// depend on the lifetime of id.
quarro::bson::D UUIDFilter(const uuid::UUID& id) {
  quarro::bson::Binary bin{4, std::vector<uint8_t>(id.bytes().begin(), id.bytes().end())};
  return quarro::bson::D{{"info.uuid", bin}};
}

// "%+v" of a list of specifications: their names and types.
std::string SpecsText(const std::vector<quarro::CollectionSpecification>& specs) {
  std::string out = "[";
  for (size_t i = 0; i < specs.size(); ++i) {
    if (i > 0) out += " ";
    out += base::Sprintf("{Name:%s Type:%s}", specs[i].Name, specs[i].Type);
  }
  return out + "]";
}

// Stops at the first error and may leave *out partly filled, so the caller must discard it then.
// The path gives the element's position and grows with each step down: the first tag of the third
// shard is read under "shards.2.tags.0".
base::Error DecodeShard(const bc::Value& v, const std::string& path, ShardInfo* out) {
  bc::Document d;
  if (base::Error err = rf::ToDocument(v, path, &d)) return err;
  if (base::Error err = rf::String(d, "_id", rf::Join(path, "_id"), &out->Name)) return err;
  if (base::Error err = rf::String(d, "host", rf::Join(path, "host"), &out->Host, true)) {
    return err;
  }
  if (base::Error err = rf::Bool(d, "draining", rf::Join(path, "draining"), &out->Draining, true)) {
    return err;
  }
  std::vector<bc::Value> tags;
  if (base::Error err = rf::Values(d, "tags", rf::Join(path, "tags"), &tags, true)) return err;
  for (size_t i = 0; i < tags.size(); ++i) {
    std::string tag;
    if (base::Error err = rf::ToString(tags[i], base::Sprintf("%s.tags.%d", path, i), &tag)) {
      return err;
    }
    out->Tags.push_back(std::move(tag));
  }
  return nullptr;
}

}  // namespace

// The search goes by UUID within the handle's database; the handle's collection name appears only
// in error texts, so it need not match the collection found.
std::pair<ClusteredResult, base::Error> CollectionIsClustered(const base::Context& ctx,
                                                              const quarro::Collection& coll,
                                                              const uuid::UUID& uuid) {
  std::string ns = coll.Database().Name() + "." + coll.Name();
  quarro::bson::D filter = UUIDFilter(uuid);
  base::Result<std::vector<quarro::CollectionSpecification>> specs =
      coll.Database().ListCollectionSpecifications(ctx, base::reflect::Value::OfConst(filter));
  if (!specs) {
    return {ClusteredResult::kClusteredGone,
            base::Wrap(specs.error(), base::Sprintf("failed to determine if %#q (UUID: %s) is "
                                                    "clustered",
                                                    ns, uuid.String()))};
  }
  // No match is an ordinary answer and not an error: the collection may have been dropped, or may
  // live in another database.
  if (specs->empty()) return {ClusteredResult::kClusteredGone, nullptr};
  if (specs->size() > 1) {
    // The server keeps one collection per UUID; a reply that breaks that is reported, not
    // trusted.
    return {ClusteredResult::kClusteredGone,
            base::New(base::Sprintf("should get <=1 collection spec but got %d: %s", specs->size(),
                                    SpecsText(*specs)))};
  }
  const quarro::CollectionSpecification& spec = specs->front();
  // A collection without options cannot have a clusteredIndex, so the lookup is skipped.
  if (spec.Options.empty()) return {ClusteredResult::kNotClustered, nullptr};
  base::Result<std::optional<bc::Value>> clustered =
      rf::Find(bc::Document(spec.Options), "clusteredIndex");
  if (!clustered) {
    return {ClusteredResult::kNotClustered,
            base::Wrap(clustered.error(),
                       base::Sprintf("failed to parse result to determine if %#q (UUID: %s) is "
                                     "clustered",
                                     ns, uuid.String()))};
  }
  // Presence of the field decides; its value is not examined.
  return {clustered->has_value() ? ClusteredResult::kIsClustered : ClusteredResult::kNotClustered,
          nullptr};
}

std::pair<std::optional<quarro::CollectionSpecification>, base::Error> GetSpecFromCollectionUUID(
    const base::Context& ctx, quarro::Client& client, const std::string& db,
    const uuid::UUID& uuid) {
  // A lagging secondary could miss a collection created a moment ago or still list a dropped one.
  auto db_opts = quarro::options::Database().SetReadPreference(quarro::readpref::Primary());
  quarro::Database database = client.Database(db, {&db_opts});
  quarro::bson::D filter = UUIDFilter(uuid);
  base::Result<std::vector<quarro::CollectionSpecification>> specs =
      database.ListCollectionSpecifications(ctx, base::reflect::Value::OfConst(filter));
  if (!specs) return {std::nullopt, specs.error()};
  if (specs->empty()) return {std::nullopt, nullptr};
  // Further matches are ignored here, whereas CollectionIsClustered reports them as an error.
  return {std::move(specs->front()), nullptr};
}

// Every return goes through the sorted lambda, so a partial list is in name order too: with shards
// "b", "a" and a malformed third, the result is "a", "b" and the error.
std::pair<std::vector<ShardInfo>, base::Error> DecodeShardList(std::span<const uint8_t> reply) {
  std::vector<ShardInfo> out;
  // Moves the list out, so it may run only once, as the last act before returning. The stable sort
  // keeps shards of equal name in reply order.
  auto sorted = [&](base::Error err) {
    std::stable_sort(out.begin(), out.end(),
                     [](const ShardInfo& a, const ShardInfo& b) { return a.Name < b.Name; });
    return std::pair{std::move(out), std::move(err)};
  };
  bc::Document doc(reply);
  // Validation comes before any lookup, so a malformed reply ends here with an empty list.
  if (base::Error err = doc.Validate()) return sorted(err);
  std::vector<bc::Value> shards;
  if (base::Error err = rf::Values(doc, "shards", "shards", &shards)) return sorted(err);
  for (size_t i = 0; i < shards.size(); ++i) {
    ShardInfo s;
    if (base::Error err = DecodeShard(shards[i], base::Sprintf("shards.%d", i), &s)) {
      return sorted(err);
    }
    // Appended only after a full decode, so a half-read shard never enters the list.
    out.push_back(std::move(s));
  }
  return sorted(nullptr);
}

std::pair<std::vector<ShardInfo>, base::Error> ListShards(const base::Context& ctx,
                                                          quarro::Client& client) {
  quarro::bson::D cmd{{"listShards", int32_t{1}}};
  quarro::SingleResult res =
      client.Database("admin").RunCommand(ctx, base::reflect::Value::OfConst(cmd));
  auto [raw, err] = res.Raw();
  if (err) return {{}, base::Wrap(err, "failed to fetch list of shards")};
  auto [shards, decode_err] = DecodeShardList(raw);
  // Unlike a failed command, which returns an empty list, a decoding failure still hands back the
  // shards read before it.
  if (decode_err)
    return {std::move(shards), base::Wrap(decode_err, "failed to decode list of shards")};
  return {std::move(shards), nullptr};
}

}  // namespace quarrogo::quarroext
