/*
 * Reads sharding metadata from the config database, issues the admin commands that shard databases
 * and collections, and renders shard keys as text. The server calls run inside a retryer, so their
 * callbacks can execute more than once and must start each attempt with fresh results. Failures
 * come back as LabeledError, and a null one means success. SpecChecker stands apart from these
 * calls: it keeps a mutex-guarded set of namespaces that shrinks as they are removed.
 */
#include "internal/tandry/util/sharding/sharding.h"

#include "base/format.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/quarro/options/read_options.h"
#include "quarro-go/clienttype/client_type.h"
#include "quarro-go/quarroext/error_codes.h"
#include "shared/labelederror/builder.h"
#include "shared/logger/event.h"

namespace tandry::util::sharding {

namespace bson = quarro::bson;
namespace bc = quarro::bsoncore;
namespace le = shared::labelederror;
namespace qx = quarrogo::quarroext;
using bson::D;
using bson::Value;

// The shard ID is appended unchanged after a fixed prefix, so different shards get different zone
// names.
std::string ZoneName(std::string_view shard_id) {
  return std::string(kTandryZonePrefix) + std::string(shard_id);
}

namespace {

Value UUIDValue(const quarrogo::uuid::UUID& uuid) {
  // Subtype 4 is the BSON binary subtype for UUIDs. The value is used in the filter on
  // config.collections, so it has to take the form in which the server stores the field.
  return Value(bson::Binary{.Subtype = 4, .Data = {uuid.bytes().begin(), uuid.bytes().end()}});
}

// Calls KeyPlainText or KeyDetailedText for a nested document, and these call back here for its
// values, so nesting of any depth keeps one style. Strings are quoted only in the detailed style,
// which tells the string "1" from the number 1.
std::string ValueText(const Value& v, bool detailed) {
  if (const std::string* s = v.As<std::string>()) return detailed ? base::Sprintf("%q", *s) : *s;
  if (const int32_t* n = v.As<int32_t>()) return std::to_string(*n);
  if (const int64_t* n = v.As<int64_t>()) return std::to_string(*n);
  if (const double* f = v.As<double>()) return base::Sprintf("%v", *f);
  if (const D* d = v.As<D>()) return detailed ? KeyDetailedText(*d) : KeyPlainText(*d);
  // Any other value in its Extended JSON form.
  const std::string doc = D{{"v", v}}.String();
  // Types without a case above are printed by wrapping them in a document and cutting the wrapper
  // off. For true the text is {"v":true}, 10 characters; dropping the 5 of the opening and the
  // closing brace leaves true. If the text does not have this shape, the whole document is
  // returned.
  constexpr std::string_view kOpen = "{\"v\":";
  if (doc.size() > kOpen.size() + 1 && doc.starts_with(kOpen)) {
    return doc.substr(kOpen.size(), doc.size() - kOpen.size() - 1);
  }
  return doc;
}

// Decodes one config.collections document; a field of the wrong type fails.
base::Result<ConfigCollectionsEntry> DecodeEntry(std::span<const uint8_t> bytes) {
  const bc::Document doc(bytes);
  ConfigCollectionsEntry entry;
  base::Result<std::vector<bc::Element>> elements = doc.Elements();
  if (!elements) return base::Unexpected(elements.error());
  // Fields with other names are skipped, and an absent field leaves the entry's default in place,
  // so only a wrong type or undecodable bytes make decoding fail.
  for (const bc::Element& e : *elements) {
    const std::string key = e.Key();
    if (key == "_id") {
      std::optional<std::string> id = e.Value().StringValueOK();
      if (!id) return base::Unexpected(base::Errorf("config.collections _id is not a string"));
      entry.ID = *id;
    } else if (key == "key") {
      std::optional<bc::Document> k = e.Value().DocumentOK();
      if (!k) return base::Unexpected(base::Errorf("config.collections key is not a document"));
      if (base::Error err = bson::Unmarshal(k->bytes(), entry.Key)) return base::Unexpected(err);
    } else if (key == "unique") {
      std::optional<bool> u = e.Value().BooleanOK();
      if (!u) return base::Unexpected(base::Errorf("config.collections unique is not a boolean"));
      entry.Unique = *u;
    }
  }
  return entry;
}

}  // namespace

// A key of a: 1 and b: "hashed" gives [{a 1} {b hashed}], and an empty key gives []. Field order
// is kept, since it is part of what a shard key means.
std::string KeyPlainText(const D& key) {
  std::string out = "[";
  for (size_t i = 0; i < key.size(); ++i) {
    if (i > 0) out += " ";
    out += "{" + key[i].Key + " " + ValueText(key[i].Value, false) + "}";
  }
  return out + "]";
}

// The same key of a: 1 and b: "hashed" gives [{Key:"a" Value:1} {Key:"b" Value:"hashed"}] here.
std::string KeyDetailedText(const D& key) {
  std::string out = "[";
  for (size_t i = 0; i < key.size(); ++i) {
    if (i > 0) out += " ";
    out +=
        "{Key:" + base::Sprintf("%q", key[i].Key) + " Value:" + ValueText(key[i].Value, true) + "}";
  }
  return out + "]";
}

std::pair<std::vector<std::string>, LabeledError> GetShardIDs(const tdcontext::C& ctx,
                                                              const ClientPtr& client,
                                                              const retry::Settings& settings) {
  std::vector<std::string> ids;
  LabeledError err =
      retry::New(settings)
          .WithClientTypeLogField(client->ClientType())
          .WithDatabaseLogField("config")
          .WithCollectionLogField("shards")
          .RunForTransientErrorsOnly(
              ctx, "Retrieving shard IDs.", [&](const tdcontext::C& c, retry::State&) {
                // An earlier attempt may have failed halfway through the cursor; without this
                // reset its IDs would appear twice after a retry.
                ids.clear();
                const D filter;
                // Sorting by _id gives a repeatable list. This matters wherever shards are
                // assigned by position, as CreateChunks does when it breaks ties between equal
                // counts.
                auto opts = quarro::options::Find()
                                .SetProjection(D{{"_id", Value(int32_t{1})}})
                                .SetSort(D{{"_id", Value(int32_t{1})}});
                auto [cursor, find_err] =
                    client->UnsafeDatabase("config")->UnsafeCollection("shards")->Find(
                        c, base::reflect::Value::OfConst(filter), {&opts});
                if (find_err) return find_err;
                LabeledError failed;
                while (!failed && cursor->Next(c)) {
                  base::Result<bc::Value> id = bc::Document(cursor->Current).LookupErr("_id");
                  std::optional<std::string> text;
                  if (id) text = id->StringValueOK();
                  // Both a missing _id and one that is not a string leave text empty. The first
                  // such document ends the loop.
                  if (!text) {
                    failed = le::NewBuilder("failed to convert shard ID to a string")
                                 .WithLabels(le::kUnclassifiedError)
                                 .Build();
                  } else {
                    ids.push_back(*text);
                  }
                }
                // Next returns false both at the end of the results and on a cursor failure, so
                // Err has to be asked. A conversion failure found earlier takes precedence.
                if (!failed && cursor->Err()) failed = le::NewFromError(cursor->Err());
                (void)cursor->Close(c);
                return failed;
              });
  // On failure the caller gets an empty list, not the IDs gathered so far.
  if (err) return {{}, le::Wrap(err, "failed to call find to get list of shard IDs")};
  return {std::move(ids), nullptr};
}

LabeledError EnableShardingWithPrimaryShard(const tdcontext::C& ctx,
                                            const retry::Retryer<>& retryer,
                                            const std::string& database, const ClientPtr& client,
                                            const std::optional<std::string>& primary_shard) {
  D cmd{{"enableSharding", database}};
  // Without a requested primary the field is left out of the command altogether, and the choice
  // falls to the server.
  if (primary_shard) cmd.push_back({"primaryShard", *primary_shard});
  const std::string suffix = primary_shard ? " with primary shard " + *primary_shard : "";
  return retryer.WithClientTypeLogField(quarrogo::clienttype::Destination)
      .WithDatabaseLogField("admin")
      .RunForTransientErrorsOnly(
          ctx, base::Sprintf("Enabling sharding for database %s%s.", database, suffix),
          [&](const tdcontext::C& c, retry::State&) {
            return client->UnsafeDatabase("admin")->RunCommandWithoutCollectionUUID(c, cmd).Err();
          });
}

// Has three outcomes: an entry, an empty optional with no error when no document matches, and an
// error. Callers must check the error first, because an empty optional accompanies it as well.
std::pair<std::optional<ConfigCollectionsEntry>, LabeledError> GetConfigCollectionsEntry(
    const tdcontext::C& ctx, const retry::Settings& settings, const ClientPtr& client,
    const quarrogo::uuid::UUID& uuid, const std::optional<bson::Timestamp>& cluster_time) {
  D read_concern{{"level", "majority"}};
  // With a cluster time the majority read also waits until the node has reached that time, so the
  // entry is at least as recent as the caller's timestamp.
  if (cluster_time) read_concern.push_back({"afterClusterTime", *cluster_time});
  const D cmd{{"find", "collections"},
              {"filter", D{{"$and", bson::A{D{{"uuid", UUIDValue(uuid)}},
                                            D{{"$expr", D{{"$not", "$unsplittable"}}}}}}}},
              {"readConcern", read_concern}};
  using Found = std::optional<ConfigCollectionsEntry>;
  auto [found, err] =
      retry::New<Found>(settings)
          .WithClientTypeLogField(quarrogo::clienttype::Source)
          .WithDatabaseLogField("config")
          .WithCollectionLogField("collections")
          .RunForTransientErrorsOnlyWithValue(
              ctx, base::Sprintf("Getting config for collection with UUID = %s.", uuid.String()),
              [&](const tdcontext::C& c, retry::State&) -> std::pair<Found, LabeledError> {
                auto [cursor, e] =
                    client->UnsafeDatabase("config")->RunCommandCursorWithoutCollectionUUID(c, cmd);
                if (e) return {std::nullopt, e};
                std::pair<Found, LabeledError> out;
                // One step is enough because only the first match is used. When there is none, Err
                // separates an empty result from a failed read.
                if (cursor->Next(c)) {
                  base::Result<ConfigCollectionsEntry> entry = DecodeEntry(cursor->Current);
                  if (entry) {
                    out.first = *std::move(entry);
                  } else {
                    out.second = le::NewFromError(entry.error());
                  }
                } else if (cursor->Err()) {
                  out.second = le::NewFromError(cursor->Err());
                }
                (void)cursor->Close(c);
                return out;
              });
  return {std::move(found), std::move(err)};
}

// The collection is identified by UUID, while expected_name is only the starting point. The
// retryer hands the callback the name to use on each attempt, and the last name used is dropped
// because callers receive just the error.
LabeledError ShardCollectionGeneric(const tdcontext::C& ctx, const retry::Retryer<>& retryer,
                                    const ClientPtr& client, const std::string& database,
                                    const std::string& expected_name,
                                    const quarrogo::uuid::UUID& uuid, const D& key, bool unique,
                                    const D& collation, bool implicitly_create_index) {
  auto [name, err] =
      retryer.WithClientTypeLogField(quarrogo::clienttype::Destination)
          .WithDatabaseLogField("admin")
          .WithMoreErrorCodes({qx::ManualInterventionRequired})
          .RunForUUIDAndTransientErrors(
              ctx,
              base::Sprintf("Sharding collection %s.%s (UUID: %s) on key %s.", database,
                            expected_name, uuid.String(), KeyPlainText(key)),
              expected_name, [&](const tdcontext::C& c, retry::State&, const std::string& present) {
                // The namespace is built inside the callback from present, not from expected_name;
                // otherwise a retry after a name change would go on addressing the old name.
                const D cmd{{"shardCollection", database + "." + present},
                            {"key", key},
                            {"unique", unique},
                            {"implicitlyCreateIndex", implicitly_create_index},
                            {"enforceUniquenessCheck", false},
                            {"collation", collation}};
                c.GetLogger()
                    .Debug()
                    .Str("clientType", "destination")
                    .Str("database", database)
                    .Str("collection", present)
                    .TruncatedCommand(cmd)
                    .Str("shardKey", KeyPlainText(key))
                    .Msg("Sharding the collection on the destination.");
                // The UUID goes along with the command, which ties the request to this collection
                // and not to whichever one holds the name.
                LabeledError e = client->UnsafeDatabase("admin")->RunCommand(c, cmd, uuid).Err();
                if (e) {
                  return le::Wrapf(e, "failed to shard destination collection %s.%s", database,
                                   present);
                }
                return LabeledError();
              });
  (void)name;
  return err;
}

void SpecChecker::Remove(const std::string& database, const std::string& collection) {
  base::MutexLock lock(mu_);
  // Uses find, not operator[], so removing from an unknown database adds no empty entry. Removing
  // a collection that is already gone changes nothing.
  auto it = remaining_.find(database);
  if (it != remaining_.end()) it->second.erase(collection);
}

std::vector<std::string> SpecChecker::GetNamespaces() const {
  base::MutexLock lock(mu_);
  std::vector<std::string> out;
  // A database whose collections have been removed one by one keeps its entry with an empty set,
  // which adds nothing to the result. The list is a copy made under the lock, so callers can read
  // it while other threads go on removing.
  for (const auto& [db, colls] : remaining_) {
    for (const std::string& coll : colls) out.push_back(db + "." + coll);
  }
  return out;
}

}  // namespace tandry::util::sharding
