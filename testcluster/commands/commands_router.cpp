// A router's sharding commands over its config database (router_metadata.h): listShards,
// balancerStatus, balancerStart, balancerStop, enableSharding, shardCollection,
// updateZoneKeyRange, addShardToZone, removeShardFromZone and setAllowMigrations, and this server's
// own testClusterBalancerTick. The data stays in the one store; only the metadata says "sharded".
// Off a router these commands do not exist (59), as on a replica-set member.

#include <fmt/format.h>

#include <algorithm>

#include "testcluster/commands/collection_uuid.h"
#include "testcluster/commands/command_env.h"
#include "testcluster/commands/router_metadata.h"
#include "testcluster/core/errors.h"
#include "testcluster/query/compare.h"

namespace testcluster {
namespace {

constexpr int32_t kShardNotFound = 70;
constexpr int32_t kZoneNotFound = 177;
constexpr int32_t kAlreadyInitialized = 23;

Value UuidValue(const std::string& bytes) {
  return Value::Binary(
      4, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// The config collection `name`, created when missing. REQUIRES: the store's mu is held.
base::Result<Collection*> Config(CommandEnv& env, std::string_view name)
    REQUIRES(env.state.store.mu) {
  return env.state.store.GetOrCreate("config", name);
}

// Inserts doc, or replaces the document with its _id. REQUIRES: doc has _id first.
base::Error Upsert(Collection* c, Document doc) {
  std::optional<int64_t> rid = c->FindById(*doc.Get("_id"));
  if (rid) return c->Replace(*rid, std::move(doc), true);
  return c->Insert(std::move(doc));
}

base::Error NotOnRouter(const CommandEnv& env) {
  if (env.state.topology->kind() == DeploymentKind::kRouter) return nullptr;
  return CmdError(kCommandNotFound, fmt::format("no such command: '{}'", env.name));
}

// A namespace argument "db.coll".
base::Result<std::pair<std::string, std::string>> Namespace(const CommandEnv& env) {
  const Value& v = env.body.fields()[0].value;
  size_t dot = v.type == Type::kString ? v.str.find('.') : std::string::npos;
  if (dot == std::string::npos || dot == 0 || dot + 1 == v.str.size()) {
    return base::Unexpected(CmdError(
        kInvalidNamespace, fmt::format("Invalid namespace specified '{}'", ToDebugString(v))));
  }
  std::string db = v.str.substr(0, dot), coll = v.str.substr(dot + 1);
  if (base::Error err = ValidateCollectionName(db, coll)) return base::Unexpected(err);
  return std::pair{db, coll};
}

std::vector<Value> AllDocuments(const Collection* c) {
  std::vector<Value> out;
  if (c == nullptr) return out;
  for (const DocPtr& d : c->Snapshot()) out.push_back(Value::Doc(d->tree()));
  return out;
}

base::Result<Document> ListShards(CommandEnv& env) {
  if (base::Error err = NotOnRouter(env)) return base::Unexpected(err);
  base::MutexLock lock(env.state.store.mu);
  EnsureConfigMetadata(env);
  Document r;
  r.Append("shards", Value::Array(AllDocuments(env.state.store.GetCollection("config", "shards"))));
  return r;
}

int64_t Rounds(const CommandEnv& env) {
  int64_t rounds = env.state.data->balancer.rounds();
  if (env.state.options.balancer_tick_ms > 0) {
    rounds += (SteadyMillis() - env.state.started_ms) / env.state.options.balancer_tick_ms;
  }
  return rounds;
}

base::Result<Document> BalancerStatus(CommandEnv& env) {
  if (base::Error err = NotOnRouter(env)) return base::Unexpected(err);
  Document r;
  r.Append("mode", Value::String(env.state.data->balancer.enabled() ? "full" : "off"))
      .Append("inBalancerRound", Value::Bool(false))
      .Append("numBalancerRounds", Value::Int64(Rounds(env)));
  return r;
}

// balancerStart and balancerStop: the mode, kept in config.settings as a real router does.
base::Result<Document> SetBalancer(CommandEnv& env) {
  if (base::Error err = NotOnRouter(env)) return base::Unexpected(err);
  bool on = env.name == "balancerStart";
  base::MutexLock lock(env.state.store.mu);
  base::Result<Collection*> settings = Config(env, "settings");
  if (!settings) return base::Unexpected(settings.error());
  Document doc;
  doc.Append("_id", Value::String("balancer"))
      .Append("mode", Value::String(on ? "full" : "off"))
      .Append("stopped", Value::Bool(!on));
  if (base::Error err = Upsert(*settings, std::move(doc))) return base::Unexpected(err);
  env.state.data->balancer.SetEnabled(on);
  env.RecordWrite();
  return Document();
}

base::Result<Document> BalancerTick(CommandEnv& env) {
  if (base::Error err = NotOnRouter(env)) return base::Unexpected(err);
  env.state.data->balancer.Tick();
  Document r;
  r.Append("numBalancerRounds", Value::Int64(Rounds(env)));
  return r;
}

// config.databases' entry of db, made when missing (on `primary`, or else the next shard in
// turn). REQUIRES: the store's mu is held.
base::Error EnsureDatabaseEntry(CommandEnv& env, std::string_view db, std::string_view primary = {})
    REQUIRES(env.state.store.mu) {
  base::Result<Collection*> dbs = Config(env, "databases");
  if (!dbs) return dbs.error();
  if ((*dbs)->FindById(Value::String(db))) return nullptr;
  std::string chosen(primary);
  if (chosen.empty()) {
    const ShardRegistry* registry = env.state.data->shards.get();
    chosen = registry != nullptr ? registry->shards()[env.state.data->shards->NextPrimary()].name
                                 : std::string(kShardName);
  }
  primary = chosen;
  Document version;
  version.Append("uuid", UuidValue(std::string(16, '\0')))
      .Append("timestamp", env.state.clock.Now())
      .Append("lastMod", Value::Int32(1));
  Document doc;
  doc.Append("_id", Value::String(db))
      .Append("primary", Value::String(primary))
      .Append("partitioned", Value::Bool(true))
      .Append("version", Value::Doc(std::move(version)));
  return (*dbs)->Insert(std::move(doc));
}

// {enableSharding: db, primaryShard}: a new database's entry names primaryShard (which must be a
// known shard) as its primary; an existing entry stays as it is.
base::Result<Document> EnableSharding(CommandEnv& env) {
  if (base::Error err = NotOnRouter(env)) return base::Unexpected(err);
  const Value& db = env.body.fields()[0].value;
  if (db.type != Type::kString) {
    return base::Unexpected(CmdError(kTypeMismatch, "enableSharding takes a database name"));
  }
  if (base::Error err = ValidateDatabaseName(db.str)) return base::Unexpected(err);
  const Value* primary = env.body.Get("primaryShard");
  if (primary != nullptr && primary->type != Type::kString) {
    return base::Unexpected(
        CmdError(kTypeMismatch,
                 "BSON field 'enableSharding.primaryShard' is the wrong type, expected "
                 "type 'string'"));
  }
  base::MutexLock lock(env.state.store.mu);
  EnsureConfigMetadata(env);
  std::string_view primary_shard;
  if (primary != nullptr) {
    if (!env.state.store.GetCollection("config", "shards")->FindById(*primary)) {
      return base::Unexpected(
          CmdError(kShardNotFound, fmt::format("Shard {} not found", primary->str)));
    }
    primary_shard = primary->str;
  }
  if (base::Error err = EnsureDatabaseEntry(env, db.str, primary_shard)) {
    return base::Unexpected(err);
  }
  env.RecordWrite();
  return Document();
}

Value Bound(Type t) {
  Value v;
  v.type = t;
  return v;
}

// The key pattern with each field at v (MinKey or MaxKey), or at `point` on the hashed field.
Document KeyBound(const Document& key, const Value& v, const Value* point = nullptr) {
  Document d;
  for (const Field& f : key.fields()) {
    bool hashed = f.value.type == Type::kString && f.value.str == "hashed";
    d.Append(f.key, hashed && point != nullptr ? *point : v);
  }
  return d;
}

struct InitialChunk {
  Document min;
  Document max;
  std::string shard;
};

// The chunks a newly sharded collection starts with: on an empty collection the namespace's zone
// ranges on their zones' shards and the gaps between them on the primary; an empty collection
// with a hashed key and no zones one chunk per shard over the hash space; otherwise one chunk
// on the primary. REQUIRES: the store's mu is held.
base::Result<std::vector<InitialChunk>> InitialChunks(CommandEnv& env, const std::string& ns,
                                                      const Document& key, bool hashed, bool empty,
                                                      const std::string& primary)
    REQUIRES(env.state.store.mu) {
  const Document global_min = KeyBound(key, Bound(Type::kMinKey));
  const Document global_max = KeyBound(key, Bound(Type::kMaxKey));
  std::vector<InitialChunk> out;
  struct Range {
    Document min, max;
    std::string zone;
  };
  std::vector<Range> ranges;
  if (Collection* tags = env.state.store.GetCollection("config", "tags"); tags != nullptr) {
    for (const DocPtr& stored : tags->Snapshot()) {
      const Document t = stored->tree();
      const Value* tns = t.Get("ns");
      const Value* min = t.Get("min");
      const Value* max = t.Get("max");
      const Value* tag = t.Get("tag");
      if (tns == nullptr || tns->str != ns || min == nullptr || max == nullptr || tag == nullptr ||
          min->type != Type::kDocument || max->type != Type::kDocument) {
        continue;
      }
      ranges.push_back({min->doc, max->doc, tag->str});
    }
  }
  std::sort(ranges.begin(), ranges.end(),
            [](const Range& a, const Range& b) { return CompareDocuments(a.min, b.min) < 0; });
  if (empty && !ranges.empty()) {
    std::vector<Document> shards;
    for (Value& v : AllDocuments(env.state.store.GetCollection("config", "shards"))) {
      shards.push_back(std::move(v.doc));
    }
    auto zone_shard = [&](const std::string& zone) -> std::string {
      for (const Document& sh : shards) {
        const Value* tags = sh.Get("tags");
        if (tags == nullptr || tags->type != Type::kArray) continue;
        for (const Value* t : tags->Items()) {
          if (t->type == Type::kString && t->str == zone) return sh.Get("_id")->str;
        }
      }
      return primary;
    };
    Document at = global_min;
    for (const Range& r : ranges) {
      if (CompareDocuments(at, r.min) < 0) out.push_back({at, r.min, primary});
      out.push_back({r.min, r.max, zone_shard(r.zone)});
      at = r.max;
    }
    if (CompareDocuments(at, global_max) < 0) out.push_back({at, global_max, primary});
    return out;
  }
  const std::vector<ShardHandle>& shards = env.state.data->shards->shards();
  if (empty && hashed && ranges.empty() && shards.size() > 1) {
    // Equal parts of the signed 64-bit hash space, in shard order.
    Document at = global_min;
    // 2^64 / n as q + r / n.
    const uint64_t n = shards.size();
    uint64_t q = UINT64_MAX / n;
    uint64_t r = UINT64_MAX % n + 1;
    if (r == n) {
      ++q;
      r = 0;
    }
    for (size_t i = 0; i < shards.size(); ++i) {
      Document next = global_max;
      if (i + 1 < shards.size()) {
        uint64_t offset = (i + 1) * q + (i + 1) * r / n;
        Value point = Value::Int64(static_cast<int64_t>(offset + (uint64_t{1} << 63)));
        next = KeyBound(key, Bound(Type::kMinKey), &point);
      }
      out.push_back({at, next, shards[i].name});
      at = next;
    }
    return out;
  }
  out.push_back({global_min, global_max, primary});
  return out;
}

// The collection on one shard (with uuid, when it has to be made there) and, unless the key
// is hashed or create_index is false, an index on the key.
base::Result<Collection*> CollectionOnShard(CommandEnv& env, Store& store, std::string_view db,
                                            std::string_view coll, const std::string& uuid,
                                            const Document& key, bool unique, bool create_index,
                                            bool hashed) REQUIRES(store.mu) {
  Collection* c = store.GetCollection(db, coll);
  if (c != nullptr && c->is_view()) {
    return base::Unexpected(
        CmdError(kCommandNotSupportedOnView,
                 fmt::format("Namespace {}.{} is a view, not a collection", db, coll)));
  }
  if (c == nullptr) {
    base::Result<Collection*> made = store.Create(db, coll, Document(), uuid);
    if (!made) return base::Unexpected(made.error());
    c = *made;
  }
  if (create_index && !hashed && c->FindIndexByKey(key) == nullptr) {
    std::string name;
    for (const Field& f : key.fields()) {
      if (!name.empty()) name += "_";
      name += f.key + "_" + (f.value.type == Type::kString ? f.value.str : "1");
    }
    Document spec;
    spec.Append("key", Value::Doc(key)).Append("name", Value::String(name));
    if (unique) spec.Append("unique", Value::Bool(true));
    bool created = false;
    if (base::Error err = c->CreateIndex(spec, &created)) return base::Unexpected(err);
  }
  store.changes().Stamp(env.WriteTime(), WriteSession(env.body));
  return c;
}

// shardCollection behind real shards: the collection lives on the database's primary shard
// (made there when missing) and on every shard its initial chunks name, with one UUID;
// config.collections and config.chunks describe it. REQUIRES: the router store's mu is held.
base::Result<Document> ShardCollectionOnShards(CommandEnv& env, const std::string& db,
                                               const std::string& coll, const Document& key,
                                               bool unique, bool create_index, bool enforce,
                                               bool hashed) REQUIRES(env.state.store.mu) {
  std::string ns_text = db + "." + coll;
  base::Result<std::string> primary = DatabasePrimary(env, db);
  if (!primary) return base::Unexpected(primary.error());
  const ShardHandle* home = env.state.data->shards->Find(*primary);
  ServerState* home_state = home != nullptr ? home->primary() : nullptr;
  if (home_state == nullptr) {
    return base::Unexpected(
        CmdError(kShardNotFound, fmt::format("Shard {} has no primary", *primary)));
  }
  std::string uuid;
  bool empty = true;
  {
    base::MutexLock shard_lock(home_state->store.mu);
    if (base::Error err = CheckCollectionUuid(env, home_state->store, db, coll)) {
      return base::Unexpected(err);
    }
    base::Result<Collection*> c =
        CollectionOnShard(env, home_state->store, db, coll, "", key, unique, create_index, hashed);
    if (!c) return base::Unexpected(c.error());
    uuid = (*c)->uuid();
    empty = (*c)->size() == 0;
  }
  base::Result<std::vector<InitialChunk>> chunks =
      InitialChunks(env, ns_text, key, hashed, empty, *primary);
  if (!chunks) return base::Unexpected(chunks.error());
  for (const InitialChunk& ch : *chunks) {
    if (ch.shard == *primary) continue;
    const ShardHandle* h = env.state.data->shards->Find(ch.shard);
    ServerState* st = h != nullptr ? h->primary() : nullptr;
    if (st == nullptr) continue;
    base::MutexLock shard_lock(st->store.mu);
    base::Result<Collection*> c =
        CollectionOnShard(env, st->store, db, coll, uuid, key, unique, create_index, hashed);
    if (!c) return base::Unexpected(c.error());
  }
  base::Result<Collection*> colls = Config(env, "collections");
  if (!colls) return base::Unexpected(colls.error());
  base::Result<Collection*> chunk_coll = Config(env, "chunks");
  if (!chunk_coll) return base::Unexpected(chunk_coll.error());
  Value epoch = NewObjectId();
  Document doc;
  doc.Append("_id", Value::String(ns_text))
      .Append("lastmodEpoch", epoch)
      .Append("lastmod", Value::DateTime(WallMillis()))
      .Append("timestamp", env.state.clock.Now())
      .Append("uuid", UuidValue(uuid))
      .Append("key", Value::Doc(key))
      .Append("unique", Value::Bool(unique))
      .Append("noBalance", Value::Bool(false));
  for (std::string_view kept : {"collation", "numInitialChunks", "presplitHashedZones"}) {
    if (const Value* v = env.body.Get(kept)) doc.Append(kept, *v);
  }
  doc.Append("implicitlyCreateIndex", Value::Bool(create_index))
      .Append("enforceUniquenessCheck", Value::Bool(enforce));
  if (base::Error err = (*colls)->Insert(std::move(doc))) return base::Unexpected(err);
  uint32_t minor = 0;
  for (const InitialChunk& ch : *chunks) {
    Document chunk;
    chunk.Append("_id", NewObjectId())
        .Append("uuid", UuidValue(uuid))
        .Append("min", Value::Doc(ch.min))
        .Append("max", Value::Doc(ch.max))
        .Append("shard", Value::String(ch.shard))
        .Append("lastmod", Value::Timestamp(1, minor++));
    if (base::Error err = (*chunk_coll)->Insert(std::move(chunk))) return base::Unexpected(err);
  }
  env.RecordWrite();
  Document r;
  r.Append("collectionsharded", Value::String(ns_text)).Append("collectionUUID", UuidValue(uuid));
  return r;
}

// {shardCollection: "db.coll", key, unique, collation, implicitlyCreateIndex,
//  enforceUniquenessCheck, numInitialChunks, presplitHashedZones}: records the collection as
// sharded on key (creating it, and unless implicitlyCreateIndex is false or the key is hashed an
// index on the key).
base::Result<Document> ShardCollection(CommandEnv& env) {
  if (base::Error err = NotOnRouter(env)) return base::Unexpected(err);
  base::Result<std::pair<std::string, std::string>> ns = Namespace(env);
  if (!ns) return base::Unexpected(ns.error());
  base::Result<std::optional<Document>> key = DocArg(env, "key");
  if (!key) return base::Unexpected(key.error());
  if (!*key || (*key)->empty()) {
    return base::Unexpected(CmdError(
        kFailedToParse, "BSON field 'shardCollection.key' is missing but a required field"));
  }
  int hashed = 0;
  for (const Field& f : (*key)->fields()) {
    bool ranged = f.value.IsNumber() && f.value.AsDouble() == 1;
    bool hash = f.value.type == Type::kString && f.value.str == "hashed";
    if (!ranged && !hash) {
      return base::Unexpected(CmdError(
          kBadValue, fmt::format("Unsupported shard key pattern {}. Pattern must either be a "
                                 "single hashed field, or a list of ascending fields",
                                 ToDebugString(Value::Doc(**key)))));
    }
    hashed += hash ? 1 : 0;
  }
  base::Result<bool> unique = BoolArg(env, "unique", false);
  if (!unique) return base::Unexpected(unique.error());
  if (hashed > 1 || (hashed == 1 && *unique)) {
    return base::Unexpected(
        CmdError(kInvalidOptions, hashed > 1 ? "a shard key may hold one hashed field only"
                                             : "hashed shard keys cannot be declared unique."));
  }
  base::Result<bool> create_index = BoolArg(env, "implicitlyCreateIndex", true);
  if (!create_index) return base::Unexpected(create_index.error());
  base::Result<bool> enforce = BoolArg(env, "enforceUniquenessCheck", true);
  if (!enforce) return base::Unexpected(enforce.error());

  std::string ns_text = ns->first + "." + ns->second;
  base::MutexLock lock(env.state.store.mu);
  EnsureConfigMetadata(env);
  const bool sharded = env.state.data->shards != nullptr;
  if (base::Error err =
          sharded ? nullptr : CheckCollectionUuid(env, env.state.store, ns->first, ns->second)) {
    return base::Unexpected(err);
  }
  base::Result<Collection*> colls = Config(env, "collections");
  if (!colls) return base::Unexpected(colls.error());
  if (std::optional<int64_t> rid = (*colls)->FindById(Value::String(ns_text))) {
    const std::optional<Document> stored = (*colls)->ParseRecord(*rid);
    const Value* had = stored ? stored->Get("key") : nullptr;
    if (had != nullptr && had->type == Type::kDocument && CompareDocuments(had->doc, **key) == 0) {
      Document r;
      r.Append("collectionsharded", Value::String(ns_text));
      return r;
    }
    return base::Unexpected(CmdError(
        kAlreadyInitialized, fmt::format("sharding already enabled for collection {}", ns_text)));
  }
  if (sharded) {
    return ShardCollectionOnShards(env, ns->first, ns->second, **key, *unique, *create_index,
                                   *enforce, hashed == 1);
  }
  Collection* c = env.state.store.GetCollection(ns->first, ns->second);
  if (c != nullptr && c->is_view()) {
    return base::Unexpected(
        CmdError(kCommandNotSupportedOnView,
                 fmt::format("Namespace {} is a view, not a collection", ns_text)));
  }
  if (c == nullptr) {
    base::Result<Collection*> made = env.state.store.GetOrCreate(ns->first, ns->second);
    if (!made) return base::Unexpected(made.error());
    c = *made;
  }
  // The store builds no hashed indexes: a hashed key is recorded without one.
  if (*create_index && hashed == 0 && c->FindIndexByKey(**key) == nullptr) {
    std::string name;
    for (const Field& f : (*key)->fields()) {
      if (!name.empty()) name += "_";
      name += f.key + "_" + (f.value.type == Type::kString ? f.value.str : "1");
    }
    Document spec;
    spec.Append("key", Value::Doc(**key)).Append("name", Value::String(name));
    if (*unique) spec.Append("unique", Value::Bool(true));
    bool created = false;
    if (base::Error err = c->CreateIndex(spec, &created)) return base::Unexpected(err);
  }
  if (base::Error err = EnsureDatabaseEntry(env, ns->first)) return base::Unexpected(err);
  Document doc;
  doc.Append("_id", Value::String(ns_text))
      .Append("lastmodEpoch", NewObjectId())
      .Append("lastmod", Value::DateTime(WallMillis()))
      .Append("timestamp", env.state.clock.Now())
      .Append("uuid", UuidValue(c->uuid()))
      .Append("key", Value::Doc(**key))
      .Append("unique", Value::Bool(*unique))
      .Append("noBalance", Value::Bool(false));
  for (std::string_view kept : {"collation", "numInitialChunks", "presplitHashedZones"}) {
    if (const Value* v = env.body.Get(kept)) doc.Append(kept, *v);
  }
  doc.Append("implicitlyCreateIndex", Value::Bool(*create_index))
      .Append("enforceUniquenessCheck", Value::Bool(*enforce));
  if (base::Error err = (*colls)->Insert(std::move(doc))) return base::Unexpected(err);
  env.RecordWrite();
  Document r;
  r.Append("collectionsharded", Value::String(ns_text))
      .Append("collectionUUID", UuidValue(c->uuid()));
  return r;
}

// {addShardToZone: shard, zone}
base::Result<Document> AddShardToZone(CommandEnv& env) {
  if (base::Error err = NotOnRouter(env)) return base::Unexpected(err);
  const Value& shard = env.body.fields()[0].value;
  const Value* zone = env.body.Get("zone");
  if (shard.type != Type::kString || zone == nullptr || zone->type != Type::kString) {
    return base::Unexpected(
        CmdError(kTypeMismatch, "addShardToZone takes a shard name and a zone"));
  }
  base::MutexLock lock(env.state.store.mu);
  EnsureConfigMetadata(env);
  Collection* shards = env.state.store.GetCollection("config", "shards");
  std::optional<int64_t> rid = shards->FindById(shard);
  if (!rid) {
    return base::Unexpected(CmdError(kShardNotFound, fmt::format("Shard {} not found", shard.str)));
  }
  Document doc = *shards->ParseRecord(*rid);
  std::vector<Value> tags;
  if (const Value* had = doc.Get("tags"); had != nullptr && had->type == Type::kArray) {
    for (const Value* t : had->Items()) tags.push_back(*t);
  }
  bool present = false;
  for (const Value& t : tags) present = present || (t.type == Type::kString && t.str == zone->str);
  if (!present) {
    tags.push_back(*zone);
    doc.Set("tags", Value::Array(std::move(tags)));
    if (base::Error err = shards->Replace(*rid, std::move(doc), true)) return base::Unexpected(err);
    env.RecordWrite();
  }
  return Document();
}

// {removeShardFromZone: shard, zone}: takes the zone off the shard's tags; removing a zone the
// shard does not have succeeds, as on a real router.
base::Result<Document> RemoveShardFromZone(CommandEnv& env) {
  if (base::Error err = NotOnRouter(env)) return base::Unexpected(err);
  const Value& shard = env.body.fields()[0].value;
  const Value* zone = env.body.Get("zone");
  if (shard.type != Type::kString || zone == nullptr || zone->type != Type::kString) {
    return base::Unexpected(
        CmdError(kTypeMismatch, "removeShardFromZone takes a shard name and a zone"));
  }
  base::MutexLock lock(env.state.store.mu);
  EnsureConfigMetadata(env);
  Collection* shards = env.state.store.GetCollection("config", "shards");
  std::optional<int64_t> rid = shards->FindById(shard);
  if (!rid) {
    return base::Unexpected(CmdError(kShardNotFound, fmt::format("Shard {} not found", shard.str)));
  }
  Document doc = *shards->ParseRecord(*rid);
  const Value* had = doc.Get("tags");
  if (had == nullptr || had->type != Type::kArray) return Document();
  std::vector<Value> kept;
  for (const Value* t : had->Items()) {
    if (!(t->type == Type::kString && t->str == zone->str)) kept.push_back(*t);
  }
  if (kept.size() == had->Items().size()) return Document();
  doc.Set("tags", Value::Array(std::move(kept)));
  if (base::Error err = shards->Replace(*rid, std::move(doc), true)) return base::Unexpected(err);
  env.RecordWrite();
  return Document();
}

// {updateZoneKeyRange: "db.coll", min, max, zone}: a null zone removes the range.
base::Result<Document> UpdateZoneKeyRange(CommandEnv& env) {
  if (base::Error err = NotOnRouter(env)) return base::Unexpected(err);
  base::Result<std::pair<std::string, std::string>> ns = Namespace(env);
  if (!ns) return base::Unexpected(ns.error());
  const Value* min = env.body.Get("min");
  const Value* max = env.body.Get("max");
  const Value* zone = env.body.Get("zone");
  if (min == nullptr || max == nullptr || min->type != Type::kDocument ||
      max->type != Type::kDocument || zone == nullptr ||
      (zone->type != Type::kString && zone->type != Type::kNull)) {
    return base::Unexpected(CmdError(kFailedToParse, "updateZoneKeyRange takes min, max and zone"));
  }
  if (CompareDocuments(min->doc, max->doc) >= 0) {
    return base::Unexpected(CmdError(kFailedToParse, "min must be less than max"));
  }
  std::string ns_text = ns->first + "." + ns->second;
  base::MutexLock lock(env.state.store.mu);
  EnsureConfigMetadata(env);
  if (zone->type == Type::kString) {
    bool known = false;
    for (const DocPtr& stored : env.state.store.GetCollection("config", "shards")->Snapshot()) {
      const Document s = stored->tree();
      const Value* tags = s.Get("tags");
      if (tags == nullptr || tags->type != Type::kArray) continue;
      for (const Value* t : tags->Items())
        known = known || (t->type == Type::kString && t->str == zone->str);
    }
    if (!known) {
      return base::Unexpected(
          CmdError(kZoneNotFound, fmt::format("zone {} does not exist", zone->str)));
    }
  }
  base::Result<Collection*> tags = Config(env, "tags");
  if (!tags) return base::Unexpected(tags.error());
  for (int64_t rid : (*tags)->RecordIds()) {
    const std::optional<Document> d = (*tags)->ParseRecord(rid);
    if (!d) continue;
    const Value* dns = d->Get("ns");
    const Value* dmin = d->Get("min");
    if (dns != nullptr && dns->str == ns_text && dmin != nullptr && dmin->type == Type::kDocument &&
        CompareDocuments(dmin->doc, min->doc) == 0) {
      (*tags)->Remove(rid);
    }
  }
  if (zone->type == Type::kString) {
    Document doc;
    doc.Append("_id", NewObjectId())
        .Append("ns", Value::String(ns_text))
        .Append("min", *min)
        .Append("max", *max)
        .Append("tag", *zone);
    if (base::Error err = (*tags)->Insert(std::move(doc))) return base::Unexpected(err);
  }
  env.RecordWrite();
  return Document();
}

// {setAllowMigrations: "db.coll", allowMigrations}: false sets permitMigrations: false on the
// collection's entry, true removes it.
base::Result<Document> SetAllowMigrations(CommandEnv& env) {
  if (base::Error err = NotOnRouter(env)) return base::Unexpected(err);
  base::Result<std::pair<std::string, std::string>> ns = Namespace(env);
  if (!ns) return base::Unexpected(ns.error());
  const Value* allow = env.body.Get("allowMigrations");
  if (allow == nullptr || allow->type != Type::kBoolean) {
    return base::Unexpected(CmdError(
        kFailedToParse,
        "BSON field 'setAllowMigrations.allowMigrations' is missing but a required field"));
  }
  std::string ns_text = ns->first + "." + ns->second;
  base::MutexLock lock(env.state.store.mu);
  Collection* colls = env.state.store.GetCollection("config", "collections");
  std::optional<int64_t> rid;
  if (colls != nullptr) rid = colls->FindById(Value::String(ns_text));
  if (!rid) {
    return base::Unexpected(
        CmdError(kNamespaceNotFound, fmt::format("collection {} is not sharded", ns_text)));
  }
  Document doc = *colls->ParseRecord(*rid);
  doc.Remove("permitMigrations");
  if (allow->num == 0) doc.Append("permitMigrations", Value::Bool(false));
  if (base::Error err = colls->Replace(*rid, std::move(doc), true)) return base::Unexpected(err);
  env.RecordWrite();
  return Document();
}

const CommandSpec kRouter[] = {
    {"listShards", ListShards, true, false, {"filter"}},
    {"balancerStatus", BalancerStatus, true, false, {}},
    {"balancerStart", SetBalancer, true, false, {}},
    {"balancerStop", SetBalancer, true, false, {}},
    {"testClusterBalancerTick", BalancerTick, true, false, {}},
    {"enableSharding", EnableSharding, true, false, {"primaryShard"}},
    {"enablesharding", EnableSharding, true, false, {"primaryShard"}},
    {"shardCollection",
     ShardCollection,
     true,
     false,
     {"key", "unique", "collation", "numInitialChunks", "presplitHashedZones",
      "implicitlyCreateIndex", "enforceUniquenessCheck", "timeseries", "collectionUUID"}},
    {"shardcollection",
     ShardCollection,
     true,
     false,
     {"key", "unique", "collation", "numInitialChunks", "presplitHashedZones",
      "implicitlyCreateIndex", "enforceUniquenessCheck", "timeseries", "collectionUUID"}},
    {"addShardToZone", AddShardToZone, true, false, {"zone"}},
    {"removeShardFromZone", RemoveShardFromZone, true, false, {"zone"}},
    {"updateZoneKeyRange", UpdateZoneKeyRange, true, false, {"min", "max", "zone"}},
    {"setAllowMigrations", SetAllowMigrations, true, false, {"allowMigrations"}},
};

}  // namespace

void EnsureConfigMetadata(CommandEnv& env) {
  if (env.state.topology->kind() != DeploymentKind::kRouter) return;
  bool wrote = false;
  base::Result<Collection*> version = env.state.store.GetOrCreate("config", "version");
  if (version && (*version)->size() == 0) {
    Document doc;
    doc.Append("_id", Value::Int32(1)).Append("clusterId", NewObjectId());
    wrote = !(*version)->Insert(std::move(doc)) || wrote;
  }
  base::Result<Collection*> shards = env.state.store.GetOrCreate("config", "shards");
  if (shards && (*shards)->size() == 0 && env.state.data->shards != nullptr) {
    for (const ShardHandle& h : env.state.data->shards->shards()) {
      Document doc;
      doc.Append("_id", Value::String(h.name))
          .Append("host", Value::String(h.host))
          .Append("state", Value::Int32(1))
          .Append("topologyTime", env.state.clock.Now());
      wrote = !(*shards)->Insert(std::move(doc)) || wrote;
    }
  } else if (shards && (*shards)->size() == 0) {
    Document doc;
    doc.Append("_id", Value::String(kShardName))
        .Append("host", Value::String(fmt::format("{}/{}", kShardName, env.state.me)))
        .Append("state", Value::Int32(1))
        .Append("topologyTime", env.state.clock.Now());
    wrote = !(*shards)->Insert(std::move(doc)) || wrote;
  }
  if (wrote) env.RecordWrite();
}

base::Result<std::string> DatabasePrimary(CommandEnv& env, std::string_view db) {
  EnsureConfigMetadata(env);
  if (base::Error err = EnsureDatabaseEntry(env, db)) return base::Unexpected(err);
  Collection* dbs = env.state.store.GetCollection("config", "databases");
  std::optional<int64_t> rid = dbs->FindById(Value::String(db));
  const std::optional<Document> entry = rid ? dbs->ParseRecord(*rid) : std::nullopt;
  const Value* primary = entry ? entry->Get("primary") : nullptr;
  if (primary == nullptr || primary->type != Type::kString) {
    return base::Unexpected(
        CmdError(kInternalError, fmt::format("database {} has no primary", db)));
  }
  return primary->str;
}

std::span<const CommandSpec> RouterCommands() { return kRouter; }

}  // namespace testcluster
