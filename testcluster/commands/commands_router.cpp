// A router's sharding commands over its config database (router_metadata.h): listShards,
// balancerStatus, balancerStart, balancerStop, enableSharding, shardCollection,
// updateZoneKeyRange, addShardToZone, removeShardFromZone, setAllowMigrations, moveChunk,
// moveRange, split, refineCollectionShardKey and reshardCollection, and this server's own
// testClusterBalancerTick. The data stays in the one store; only the metadata says "sharded".
// Off a router these commands do not exist (59), as on a replica-set member.

#include <fmt/format.h>

#include <algorithm>

#include "testcluster/commands/collection_uuid.h"
#include "testcluster/commands/command_env.h"
#include "testcluster/commands/router_metadata.h"
#include "testcluster/commands/shard_registry.h"
#include "testcluster/commands/shard_routing.h"
#include "testcluster/core/errors.h"
#include "testcluster/query/compare.h"

namespace testcluster {
namespace {

// Router commands that keep sharding metadata in the `config` database of the router's own store
// and, when a shard registry exists, also create collections and move documents in the shards'
// stores. Handlers check NotOnRouter and their arguments first, then lock the store and read or
// rewrite config documents. The chunk commands go further: they take the placement writer, then
// the router store's mu, load a ShardedNamespace, and lock shard stores last. They compute a new
// chunk list in memory and end in WriteChunks. Keep that lock order in new handlers, since mixing
// it could deadlock.
constexpr int32_t kZoneNotFound = 177;
// Returned when shardCollection names a collection already sharded on a different key. Asking
// again for the same key succeeds instead.
constexpr int32_t kAlreadyInitialized = 23;
// LoadSharded returns this when a namespace lacks its config.collections entry, its routing table
// or any chunks.
constexpr int32_t kNamespaceNotSharded = 118;

// Wraps raw UUID bytes as BSON binary subtype 4, the standard UUID subtype. Collections hand out
// their UUID as a byte string, while config documents store this binary form, and WriteChunks
// later finds a collection's chunks by comparing it.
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
  // The lookup has to come before either move of doc, because it reads the _id out of it. A doc
  // without an _id would dereference null here.
  std::optional<int64_t> rid = c->FindById(*doc.Get("_id"));
  if (rid) return c->Replace(*rid, std::move(doc), true);
  return c->Insert(std::move(doc));
}

// A namespace argument "db.coll".
base::Result<std::pair<std::string, std::string>> NamespaceArg(const CommandEnv& env) {
  // The first field of a command body is the command itself, so its value is the namespace. The
  // split is at the first dot only: "app.logs.old" gives database "app" and collection "logs.old".
  // A value that is not a string, "app", ".logs" and "app." all fail with kInvalidNamespace before
  // any name validation.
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

// Copies every document of a collection into values for a reply or a scan. A null collection
// counts as an empty one, so callers can pass the result of GetCollection unchecked.
std::vector<Value> AllDocuments(const Collection* c) {
  std::vector<Value> out;
  if (c == nullptr) return out;
  for (const DocPtr& d : c->Snapshot()) out.push_back(Value::Doc(d->tree()));
  return out;
}

// Fills in the shard documents first if config.shards is still empty, then returns them as stored.
// Zone tags set by addShardToZone therefore appear in the reply.
base::Result<Document> ListShards(CommandEnv& env) {
  if (base::Error err = NotOnRouter(env)) return base::Unexpected(err);
  base::MutexLock lock(env.state.store.mu);
  EnsureConfigMetadata(env);
  Document r;
  r.Append("shards", Value::Array(AllDocuments(env.state.store.GetCollection("config", "shards"))));
  return r;
}

// Adds the rounds counted by the balancer object to those that would have passed on a timer since
// the server started. With a tick of 1000 ms and 3500 ms of uptime the timer part is 3. An
// interval of zero or less turns that part off, which also keeps the division from dividing by
// zero.
int64_t Rounds(const CommandEnv& env) {
  int64_t rounds = env.state.data->balancer.rounds();
  if (env.state.options.balancer_tick_ms > 0) {
    rounds += (SteadyMillis() - env.state.started_ms) / env.state.options.balancer_tick_ms;
  }
  return rounds;
}

// Reads the mode from the in-memory balancer, not from config.settings, and takes no store lock.
// SetBalancer keeps the two in step.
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
  // Both commands share this handler, and the name the command was sent under decides the
  // direction.
  bool on = env.name == "balancerStart";
  base::MutexLock lock(env.state.store.mu);
  base::Result<Collection*> settings = Config(env, "settings");
  if (!settings) return base::Unexpected(settings.error());
  Document doc;
  doc.Append("_id", Value::String("balancer"))
      .Append("mode", Value::String(on ? "full" : "off"))
      .Append("stopped", Value::Bool(!on));
  // The settings document is written before the in-memory flag changes, so a failed write leaves
  // the balancer in its former mode and the two still agree.
  if (base::Error err = Upsert(*settings, std::move(doc))) return base::Unexpected(err);
  env.state.data->balancer.SetEnabled(on);
  env.RecordWrite();
  return Document();
}

// Calls the balancer's Tick on request and reads the count afterwards, so a round counted by this
// tick is already in the reply.
base::Result<Document> BalancerTick(CommandEnv& env) {
  if (base::Error err = NotOnRouter(env)) return base::Unexpected(err);
  env.state.data->balancer.Tick();
  Document r;
  r.Append("numBalancerRounds", Value::Int64(Rounds(env)));
  return r;
}

}  // namespace

// Makes sure config.databases has an entry for db and returns null when one exists, whatever
// primary was asked for. For a new entry an empty `primary` means the choice is made here. The
// caller must hold the store's mu and is the one to call RecordWrite, as this function only
// inserts.
base::Error EnsureDatabaseEntry(CommandEnv& env, std::string_view db, std::string_view primary) {
  base::Result<Collection*> dbs = Config(env, "databases");
  if (!dbs) return dbs.error();
  // Returning here also means that NextPrimary below is asked only for a database that really
  // needs a primary.
  if ((*dbs)->FindById(Value::String(db))) return nullptr;
  std::string chosen(primary);
  if (chosen.empty()) {
    const ShardRegistry* registry = env.state.data->shards.get();
    // With a registry, the index from NextPrimary picks the shard. Without one there is a single
    // shard, kShardName, which is also the _id EnsureConfigMetadata gives its only shard document.
    chosen = registry != nullptr ? registry->shards()[env.state.data->shards->NextPrimary()].name
                                 : std::string(kShardName);
  }
  // `primary` is a view, so from here on it points into the local `chosen`, which must stay
  // unchanged until the document is built.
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

namespace {

// {enableSharding: db, primaryShard}: a new database's entry names primaryShard (which must be a
// known shard) as its primary; an existing entry stays as it is.
base::Result<Document> EnableSharding(CommandEnv& env) {
  if (base::Error err = NotOnRouter(env)) return base::Unexpected(err);
  const Value& db = env.body.fields()[0].value;
  if (db.type != Type::kString) {
    return base::Unexpected(CmdError(kTypeMismatch, "enableSharding takes a database name"));
  }
  // The name is validated before anything is locked or created, so a bad name leaves no config
  // entry behind.
  if (base::Error err = ValidateDatabaseName(db.str)) return base::Unexpected(err);
  const Value* primary = env.body.Get("primaryShard");
  if (primary != nullptr && primary->type != Type::kString) {
    return base::Unexpected(
        CmdError(kTypeMismatch,
                 "BSON field 'enableSharding.primaryShard' is the wrong type, expected "
                 "type 'string'"));
  }
  base::MutexLock lock(env.state.store.mu);
  // This has to run before the lookup below: it creates and fills config.shards, and the
  // collection pointer is dereferenced without a null check.
  EnsureConfigMetadata(env);
  // Stays empty when primaryShard is not given, which tells EnsureDatabaseEntry to pick the shard
  // itself.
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

// Builds a value that has a type and no payload. It is used for MinKey and MaxKey, which are fully
// described by their type.
Value Bound(Type t) {
  Value v;
  v.type = t;
  return v;
}

// The key pattern with each field at v (MinKey or MaxKey), or at `point` on the hashed field.
Document KeyBound(const Document& key, const Value& v, const Value* point = nullptr) {
  Document d;
  for (const Field& f : key.fields()) {
    // A hashed field is recognised by the string "hashed" in the pattern. For the key {a: 1, h:
    // "hashed"} with v = MinKey and a point of 5 the result is {a: MinKey, h: 5}; without a point
    // both fields are MinKey.
    bool hashed = f.value.type == Type::kString && f.value.str == "hashed";
    d.Append(f.key, hashed && point != nullptr ? *point : v);
  }
  return d;
}

// One planned chunk, covering keys from min up to but not including max. Consecutive chunks share
// a bound, the max of one being the min of the next. `shard` is a shard name, used both to create
// the collection there and to fill config.chunks.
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
  // These two bounds enclose the whole key space. Every layout below starts at global_min and ends
  // at global_max, so that routing finds a chunk for each key between them.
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
      // Ranges of other namespaces and entries lacking a usable min, max or tag are skipped rather
      // than reported, so one malformed config.tags document does not stop a collection from being
      // sharded.
      if (tns == nullptr || tns->str != ns || min == nullptr || max == nullptr || tag == nullptr ||
          min->type != Type::kDocument || max->type != Type::kDocument) {
        continue;
      }
      ranges.push_back({min->doc, max->doc, tag->str});
    }
  }
  // The walk below moves `at` forward from range to range and detects gaps by comparing it with
  // the next min, so it depends on the ranges being in ascending order.
  std::sort(ranges.begin(), ranges.end(),
            [](const Range& a, const Range& b) { return CompareDocuments(a.min, b.min) < 0; });
  // Zone ranges shape the first chunks only while the collection is empty. With documents present,
  // the single chunk at the end is used even if zones are defined.
  if (empty && !ranges.empty()) {
    std::vector<Document> shards;
    for (Value& v : AllDocuments(env.state.store.GetCollection("config", "shards"))) {
      shards.push_back(std::move(v.doc));
    }
    // Gives the first shard in config.shards whose tags hold the zone. When several shards carry
    // the zone, the first one gets all its ranges; when none does, the range falls to the primary.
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
    // `at` is the end of the space covered so far. For zone ranges [10, 20) and [30, 40) the
    // chunks come out as [MinKey, 10) on the primary, [10, 20) on its zone's shard, [20, 30) on
    // the primary, [30, 40) on its zone's shard and [40, MaxKey) on the primary. Ranges that touch
    // produce no gap chunk between them.
    Document at = global_min;
    for (const Range& r : ranges) {
      if (CompareDocuments(at, r.min) < 0) out.push_back({at, r.min, primary});
      out.push_back({r.min, r.max, zone_shard(r.zone)});
      at = r.max;
    }
    if (CompareDocuments(at, global_max) < 0) out.push_back({at, global_max, primary});
    return out;
  }
  // The registry is dereferenced unchecked, so this function may run only when there are real
  // shards. ShardCollection ensures that by checking the pointer before it takes the
  // ShardCollectionOnShards path.
  const std::vector<ShardHandle>& shards = env.state.data->shards->shards();
  if (empty && hashed && ranges.empty() && shards.size() > 1) {
    // Equal parts of the signed 64-bit hash space, in shard order.
    Document at = global_min;
    // 2^64 / n as q + r / n.
    const uint64_t n = shards.size();
    // 2^64 does not fit in 64 bits, so the quotient and remainder are taken from 2^64 - 1 and the
    // missing 1 is added to the remainder. For n = 3, UINT64_MAX divides evenly, so r becomes 1
    // and 2^64 = 3q + 1.
    uint64_t q = UINT64_MAX / n;
    uint64_t r = UINT64_MAX % n + 1;
    // The added 1 can complete another whole part. For n = 2 the remainder 1 becomes 2, which
    // equals n, so q rises to 2^63 and r drops to 0. This happens whenever n is a power of two.
    if (r == n) {
      ++q;
      r = 0;
    }
    for (size_t i = 0; i < shards.size(); ++i) {
      // The last chunk keeps global_max as its upper bound. Only the chunks before it get a
      // computed split point.
      Document next = global_max;
      if (i + 1 < shards.size()) {
        // The offset counts from the bottom of the hash space. Splitting the product into a
        // quotient and a remainder part keeps it below 2^64, because i + 1 is less than n here.
        uint64_t offset = (i + 1) * q + (i + 1) * r / n;
        // Adding 2^63 with unsigned wraparound maps offset 0 to the smallest signed value. With
        // four shards the offsets 2^62, 2^63 and 3 * 2^62 become the split points -2^62, 0 and
        // 2^62.
        Value point = Value::Int64(static_cast<int64_t>(offset + (uint64_t{1} << 63)));
        // Fields other than the hashed one sit at MinKey, so a compound key's split point is the
        // lowest key that has this hash value and MinKey elsewhere.
        next = KeyBound(key, Bound(Type::kMinKey), &point);
      }
      out.push_back({at, next, shards[i].name});
      at = next;
    }
    return out;
  }
  // A collection that already has documents holds them on the primary at this point, so one chunk
  // there matches where the data is. Unzoned ranged keys and single-shard setups also end here.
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
  // A view has no documents of its own to place on shards, so it is refused before any index is
  // built.
  if (c != nullptr && c->is_view()) {
    return base::Unexpected(
        CmdError(kCommandNotSupportedOnView,
                 fmt::format("Namespace {}.{} is a view, not a collection", db, coll)));
  }
  if (c == nullptr) {
    // Passing the home collection's UUID makes the copies on the other shards the same collection.
    // An existing collection is used as it stands, and `uuid` is then not looked at.
    base::Result<Collection*> made = store.Create(db, coll, Document(), uuid);
    if (!made) return base::Unexpected(made.error());
    c = *made;
  }
  // The lookup makes repeated calls harmless: a shard that owns several initial chunks gets here
  // once per chunk, but its index is built only the first time.
  if (create_index && !hashed && c->FindIndexByKey(key) == nullptr) {
    // Joins field names and directions in MongoDB's default style, so the key {a: 1, b: 1} gives
    // an index named "a_1_b_1".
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
  // Stamps the changes made by the creation steps above with this command's write time and session
  // while the shard's mu is still held.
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
  // This may itself create the database's entry and so assign it a primary, which means a database
  // needs no enableSharding before its first sharded collection.
  base::Result<std::string> primary = DatabasePrimary(env, db);
  if (!primary) return base::Unexpected(primary.error());
  const ShardHandle* home = env.state.data->shards->Find(*primary);
  ServerState* home_state = home != nullptr ? home->primary() : nullptr;
  if (home_state == nullptr) {
    return base::Unexpected(
        CmdError(kShardNotFound, fmt::format("Shard {} has no primary", *primary)));
  }
  std::string uuid;
  // Set for real inside the block below, while the home store is locked. InitialChunks uses it to
  // decide whether the collection may start out spread over several shards.
  bool empty = true;
  {
    // The scope ends before the other shards are visited, so only one shard's store is locked at a
    // time here. `uuid` and `empty` are copied out because the collection pointer should not be
    // used after the unlock.
    base::MutexLock shard_lock(home_state->store.mu);
    // Runs before the collection is created, so a failed UUID check leaves nothing behind on the
    // shard.
    if (base::Error err = CheckCollectionUuid(env, home_state->store, db, coll)) {
      return base::Unexpected(err);
    }
    base::Result<Collection*> c =
        CollectionOnShard(env, home_state->store, db, coll, "", key, unique, create_index, hashed);
    if (!c) return base::Unexpected(c.error());
    // Read back from the collection itself, so it is right both for a new collection and for one
    // that existed before. The other shards and the config documents all take this value.
    uuid = (*c)->uuid();
    empty = (*c)->size() == 0;
  }
  base::Result<std::vector<InitialChunk>> chunks =
      InitialChunks(env, ns_text, key, hashed, empty, *primary);
  if (!chunks) return base::Unexpected(chunks.error());
  for (const InitialChunk& ch : *chunks) {
    // The primary's copy was made in the locked block above.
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
  // A new epoch marks this sharding of the namespace. ChangeShardKey replaces it whenever the key
  // changes.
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
  // Options recorded exactly as the client sent them, and left out when absent. The chunk layout
  // above does not depend on them.
  for (std::string_view kept : {"collation", "numInitialChunks", "presplitHashedZones"}) {
    if (const Value* v = env.body.Get(kept)) doc.Append(kept, *v);
  }
  doc.Append("implicitlyCreateIndex", Value::Bool(create_index))
      .Append("enforceUniquenessCheck", Value::Bool(enforce));
  // The entry is inserted only after the collections exist on the shards, so an error in creating
  // one returns before the namespace is listed as sharded.
  if (base::Error err = (*colls)->Insert(std::move(doc))) return base::Unexpected(err);
  // Chunk versions start at major 1, with the minor part numbering the chunks in key order: three
  // chunks get (1, 0), (1, 1) and (1, 2). WriteChunks continues from the highest major when the
  // layout changes.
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
  base::Result<std::pair<std::string, std::string>> ns = NamespaceArg(env);
  if (!ns) return base::Unexpected(ns.error());
  base::Result<std::optional<Document>> key = DocArg(env, "key");
  if (!key) return base::Unexpected(key.error());
  if (!*key || (*key)->empty()) {
    return base::Unexpected(CmdError(
        kFailedToParse, "BSON field 'shardCollection.key' is missing but a required field"));
  }
  int hashed = 0;
  for (const Field& f : (*key)->fields()) {
    // Any numeric type will do as long as the value is 1, so 1 and 1.0 both pass while -1 and 2
    // are rejected along with every string other than "hashed".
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
  // One hashed field may stand beside ascending ones, so {a: 1, b: "hashed"} passes, while two
  // hashed fields do not. Unique is refused with a hashed key because uniqueness is enforced
  // through the key's index, and no index is built for a hashed key.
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
  // Tells the two layouts apart: with a registry the data lives in the shards' own stores, without
  // one it stays in this store and only metadata is written.
  const bool sharded = env.state.data->shards != nullptr;
  // With real shards the UUID check is left to ShardCollectionOnShards, which does it against the
  // primary shard's store, where the collection lives.
  if (base::Error err =
          sharded ? nullptr : CheckCollectionUuid(env, env.state.store, ns->first, ns->second)) {
    return base::Unexpected(err);
  }
  base::Result<Collection*> colls = Config(env, "collections");
  if (!colls) return base::Unexpected(colls.error());
  // Sharding the same collection twice on an equal key is a success that writes nothing, so setup
  // code may repeat the command. That reply has no collectionUUID. A different key, or an entry
  // without a readable one, gives kAlreadyInitialized.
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
  // From here the two layouts part. The remaining code is the single-store path, which writes no
  // config.chunks documents; the commands that work on chunks refuse to run without a registry.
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
  // Here the database entry is added after the collection and index succeed, so a failure in those
  // steps does not register the database.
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
  // Not null-checked, as EnsureConfigMetadata on the line before creates config.shards. The same
  // pairing is used in removeShardFromZone and updateZoneKeyRange.
  Collection* shards = env.state.store.GetCollection("config", "shards");
  std::optional<int64_t> rid = shards->FindById(shard);
  if (!rid) {
    return base::Unexpected(CmdError(kShardNotFound, fmt::format("Shard {} not found", shard.str)));
  }
  Document doc = *shards->ParseRecord(*rid);
  std::vector<Value> tags;
  // Shard documents start without a tags field, so a missing one, or one that is not an array, is
  // treated as an empty list and replaced by an array when the zone is added.
  if (const Value* had = doc.Get("tags"); had != nullptr && had->type == Type::kArray) {
    for (const Value* t : had->Items()) tags.push_back(*t);
  }
  bool present = false;
  for (const Value& t : tags) present = present || (t.type == Type::kString && t.str == zone->str);
  // Adding a zone the shard already has changes nothing and records no write, so tags never gains
  // a duplicate through this command.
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
  // A shard without tags is in no zone, so there is nothing to remove.
  if (had == nullptr || had->type != Type::kArray) return Document();
  std::vector<Value> kept;
  for (const Value* t : had->Items()) {
    if (!(t->type == Type::kString && t->str == zone->str)) kept.push_back(*t);
  }
  // Equal sizes mean no tag matched, so the document is not rewritten and no write is recorded.
  if (kept.size() == had->Items().size()) return Document();
  doc.Set("tags", Value::Array(std::move(kept)));
  if (base::Error err = shards->Replace(*rid, std::move(doc), true)) return base::Unexpected(err);
  env.RecordWrite();
  return Document();
}

// {updateZoneKeyRange: "db.coll", min, max, zone}: a null zone removes the range.
base::Result<Document> UpdateZoneKeyRange(CommandEnv& env) {
  if (base::Error err = NotOnRouter(env)) return base::Unexpected(err);
  base::Result<std::pair<std::string, std::string>> ns = NamespaceArg(env);
  if (!ns) return base::Unexpected(ns.error());
  const Value* min = env.body.Get("min");
  const Value* max = env.body.Get("max");
  const Value* zone = env.body.Get("zone");
  // The zone has to be present even for a removal, where it is an explicit null. Leaving it out is
  // an error, so a forgotten argument cannot delete a range.
  if (min == nullptr || max == nullptr || min->type != Type::kDocument ||
      max->type != Type::kDocument || zone == nullptr ||
      (zone->type != Type::kString && zone->type != Type::kNull)) {
    return base::Unexpected(CmdError(kFailedToParse, "updateZoneKeyRange takes min, max and zone"));
  }
  // Ranges are half-open, so equal bounds would cover nothing and are rejected together with
  // reversed ones.
  if (CompareDocuments(min->doc, max->doc) >= 0) {
    return base::Unexpected(CmdError(kFailedToParse, "min must be less than max"));
  }
  std::string ns_text = ns->first + "." + ns->second;
  base::MutexLock lock(env.state.store.mu);
  EnsureConfigMetadata(env);
  if (zone->type == Type::kString) {
    // A zone has no document of its own; it exists only as a tag on a shard. So addShardToZone
    // must come before a range can name the zone. The check runs ahead of the removal below, and
    // an unknown zone leaves the existing ranges as they were.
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
    // A range is identified by namespace and min alone; its max is not compared. If [0, 10) is
    // assigned to one zone and the command then sends [0, 20) with another, the old range is
    // removed and the new one takes its place. A removal likewise works whatever max is given, and
    // succeeds when nothing matches.
    if (dns != nullptr && dns->str == ns_text && dmin != nullptr && dmin->type == Type::kDocument &&
        CompareDocuments(dmin->doc, min->doc) == 0) {
      (*tags)->Remove(rid);
    }
  }
  // A null zone stops after the removal above; only a named zone is written back.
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
  base::Result<std::pair<std::string, std::string>> ns = NamespaceArg(env);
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
  // The collection may not exist yet if nothing was ever sharded. The id then stays unset and the
  // error below covers both cases.
  if (colls != nullptr) rid = colls->FindById(Value::String(ns_text));
  if (!rid) {
    return base::Unexpected(
        CmdError(kNamespaceNotFound, fmt::format("collection {} is not sharded", ns_text)));
  }
  Document doc = *colls->ParseRecord(*rid);
  // Removing the field first means it occurs at most once, however often the command is repeated.
  // Migrations are allowed by the field's absence, so only the false case is stored, and
  // MoveRangeTo refuses to move when it finds it.
  doc.Remove("permitMigrations");
  if (allow->num == 0) doc.Append("permitMigrations", Value::Bool(false));
  if (base::Error err = colls->Replace(*rid, std::move(doc), true)) return base::Unexpected(err);
  env.RecordWrite();
  return Document();
}

// What the chunk commands change: a sharded collection's routing table, entry and shards.
struct ShardedNamespace {
  // A snapshot taken by LoadSharded. It stays accurate only while the router store's mu is held,
  // because other commands rewrite the same config documents under that lock.
  std::string db, coll, ns;
  RoutingTable table;
  Document entry;  // its config.collections document
};

// The sharded collection named by the command's first field (moveRange: "db.coll"); 118 when it
// is not sharded. REQUIRES: the router store's mu is held.
base::Result<ShardedNamespace> LoadSharded(CommandEnv& env) REQUIRES(env.state.store.mu) {
  base::Result<std::pair<std::string, std::string>> ns = NamespaceArg(env);
  if (!ns) return base::Unexpected(ns.error());
  ShardedNamespace out;
  out.db = ns->first;
  out.coll = ns->second;
  out.ns = out.db + "." + out.coll;
  std::optional<RoutingTable> table = LoadRoutingTable(env, out.ns);
  Collection* colls = env.state.store.GetCollection("config", "collections");
  std::optional<int64_t> rid =
      colls != nullptr ? colls->FindById(Value::String(out.ns)) : std::nullopt;
  // All three are needed: a routing table, at least one chunk, and the entry. Callers can then
  // rely on the table having chunks and may update the entry without looking for it again
  // defensively.
  if (!table || table->chunks.empty() || !rid) {
    return base::Unexpected(
        CmdError(kNamespaceNotSharded, fmt::format("Collection {} is not sharded", out.ns)));
  }
  out.table = std::move(*table);
  out.entry = *colls->ParseRecord(*rid);
  return out;
}

// Resolves a shard name to the server state of its current primary. The result is null both for an
// unknown shard and for a shard that has no primary, and the registry itself must exist.
ServerState* ShardPrimary(CommandEnv& env, std::string_view shard) {
  const ShardHandle* h = env.state.data->shards->Find(shard);
  return h != nullptr ? h->primary() : nullptr;
}

// Moves the documents of db.coll whose key value lies in [min, max) from one shard's store to
// another's, making the collection there (its UUID and indexes) when it is missing. A move is
// no write of the collection's: it leaves no change in either history, so no stream sees an
// insert or a delete; what it leaves is the documents' current versions on their new shard.
// All or nothing. REQUIRES: both stores' mu are held.
base::Error MoveDocuments(Store& from, Store& to, const ShardedNamespace& sn, const Document& min,
                          const Document& max) REQUIRES(from.mu, to.mu) {
  Collection* source = from.GetCollection(sn.db, sn.coll);
  // No collection on the source shard means no documents to move, which is a success.
  if (source == nullptr) return nullptr;
  Collection* dest = to.GetCollection(sn.db, sn.coll);
  if (dest == nullptr) {
    // Taking over the source's options and UUID keeps this the same collection on both shards.
    base::Result<Collection*> made = to.Create(sn.db, sn.coll, source->options(), source->uuid());
    if (!made) return made.error();
    dest = *made;
    for (const Index& index : source->indexes()) {
      if (index.name == "_id_") continue;
      bool created = false;
      if (base::Error err = dest->CreateIndex(index.spec, &created, true)) {
        (void)to.changes().TakePending();
        return err;
      }
    }
  }
  // The record ids are gathered before anything is changed. The range test includes min and
  // excludes max, so for [0, 10) a document with key 0 moves and one with key 10 stays in the next
  // chunk.
  std::vector<int64_t> moving;
  for (int64_t rid : source->RecordIds()) {
    DocPtr d = source->GetStored(rid);
    // The comparison uses the routing table's current key, so the bounds passed in must follow
    // that key and not one about to replace it.
    const Document key = ShardKeyOf(sn.table.key, d->tree());
    if (CompareDocuments(min, key) <= 0 && CompareDocuments(key, max) < 0) moving.push_back(rid);
  }
  // Holds the _ids put into the destination so far, which is what a rollback needs to find them
  // again.
  std::vector<Value> inserted;
  for (int64_t rid : moving) {
    DocPtr d = source->GetStored(rid);
    if (base::Error err = dest->Insert(d)) {
      // Nothing has been removed from the source yet, so undoing the inserts in the destination is
      // enough to return the documents to where they were. The pending changes are then dropped so
      // that neither the inserts nor their removal reach the history.
      for (const Value& id : inserted) {
        if (std::optional<int64_t> back = dest->FindById(id)) dest->Remove(*back);
      }
      (void)to.changes().TakePending();
      return err;
    }
    inserted.push_back(*d->tree().Get("_id"));
  }
  // Removal starts only once every insert has succeeded. Dropping the pending changes of both
  // stores afterwards is what hides the move from change streams.
  for (int64_t rid : moving) source->Remove(rid);
  (void)from.changes().TakePending();
  (void)to.changes().TakePending();
  return nullptr;
}

// Records a sharding event of the collection in a shard's history at ts. REQUIRES: the store's
// mu is held.
void RecordShardingEvent(Store& store, const ShardedNamespace& sn, std::string_view type,
                         Document description, const Value& ts) REQUIRES(store.mu) {
  Collection* c = store.GetCollection(sn.db, sn.coll);
  // An event is reported through the collection, so a shard that has no copy of it records
  // nothing.
  if (c == nullptr) return;
  Document event;
  event.Append("operationType", Value::String(type))
      .Append("operationDescription", Value::Doc(std::move(description)));
  c->ReportCatalogChange(ChangeKind::kSharding, std::move(event));
  // Gives the event just reported its time. MoveRangeTo passes the same ts for both of its events,
  // so they share one time across the two shards.
  store.changes().Stamp(ts);
}

// Both shards' primaries with their stores locked, the lower-numbered shard's first.
class SCOPED_CAPABILITY TwoShards {
 public:
  // The two states must differ, since locking one store's mu twice would hang. MoveRangeTo returns
  // early when source and target are equal, and ReshardCollection skips the primary. Callers
  // compute a_first from ShardIndex, so two moves in opposite directions between the same shards
  // lock in the same order and cannot deadlock.
  TwoShards(ServerState* a, ServerState* b, bool a_first) ACQUIRE(a->store.mu, b->store.mu)
      : first_(a_first ? a : b), second_(a_first ? b : a) {
    first_->store.mu.lock();
    second_->store.mu.lock();
  }
  ~TwoShards() RELEASE() {
    second_->store.mu.unlock();
    first_->store.mu.unlock();
  }
  // A copy would unlock both stores a second time when destroyed.
  TwoShards(const TwoShards&) = delete;
  TwoShards& operator=(const TwoShards&) = delete;

 private:
  ServerState* first_;
  ServerState* second_;
};

// Gives a shard's position in the registry, used to order locks. An unknown name yields the number
// of shards, which sorts after every real position.
size_t ShardIndex(const CommandEnv& env, std::string_view name) {
  const std::vector<ShardHandle>& all = env.state.data->shards->shards();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].name == name) return i;
  }
  return all.size();
}

// Tells whether a shard owns at least one chunk in the given list. MoveRangeTo asks it of the old
// layout for the target and of the new layout for the source, to see which shard gains its first
// chunk or gives up its last.
bool HoldsChunks(const std::vector<ChunkRange>& chunks, std::string_view shard) {
  return std::any_of(chunks.begin(), chunks.end(),
                     [&](const ChunkRange& c) { return c.shard == shard; });
}

// Rewrites the collection's config.chunks as `chunks` (bounds in order), each with a new lastmod.
// REQUIRES: the router store's mu is held.
base::Error WriteChunks(CommandEnv& env, const ShardedNamespace& sn,
                        const std::vector<ChunkRange>& chunks) REQUIRES(env.state.store.mu) {
  base::Result<Collection*> coll = Config(env, "chunks");
  if (!coll) return coll.error();
  // Used as it is when the collection has no stored chunks yet.
  uint32_t major = 1;
  for (int64_t rid : (*coll)->RecordIds()) {
    const std::optional<Document> c = (*coll)->ParseRecord(rid);
    const Value* u = c ? c->Get("uuid") : nullptr;
    // Chunks belong to a collection by UUID, not by name, so those of other collections in
    // config.chunks are passed over.
    if (u == nullptr || CompareValues(*u, sn.table.uuid) != 0) continue;
    if (const Value* lm = c->Get("lastmod"); lm != nullptr && lm->type == Type::kTimestamp) {
      // A timestamp holds its major part in the upper 32 bits. Taking the highest old major plus 1
      // puts every new chunk above every old one: old chunks at (3, 0) and (3, 1) are replaced by
      // ones starting at (4, 0). The value is read before the record is removed.
      major = std::max(major, static_cast<uint32_t>(static_cast<uint64_t>(lm->num) >> 32) + 1);
    }
    (*coll)->Remove(rid);
  }
  uint32_t minor = 0;
  // The list must be the complete layout, as the old chunks are gone by now. Chunks that did not
  // change are written again too, with a new _id and version.
  for (const ChunkRange& ch : chunks) {
    Document chunk;
    chunk.Append("_id", NewObjectId())
        .Append("uuid", sn.table.uuid)
        .Append("min", Value::Doc(ch.min))
        .Append("max", Value::Doc(ch.max))
        .Append("shard", Value::String(ch.shard))
        .Append("lastmod", Value::Timestamp(major, minor++));
    if (base::Error err = (*coll)->Insert(std::move(chunk))) return err;
  }
  return nullptr;
}

// Moves [min, max) of a sharded collection to `to`: the range must lie within one chunk, which
// is split at its bounds when they are not the chunk's. The documents move between the shards'
// stores while routed commands wait, and the chunks are rewritten in the same step.
base::Result<Document> MoveRangeTo(CommandEnv& env, const std::optional<Document>& find,
                                   const std::optional<Document>& min_arg,
                                   const std::optional<Document>& max_arg, const Value* to) {
  if (to == nullptr || to->type != Type::kString) {
    return base::Unexpected(
        CmdError(kFailedToParse, fmt::format("{} needs the shard to move to", env.name)));
  }
  // With no registry there is only one store, so there is nowhere to move documents to.
  if (env.state.data->shards == nullptr) return base::Unexpected(NotImplemented(env.name));
  // Taken before the router store's mu and held until return, so routed commands see the documents
  // and chunks either both before or both after the move.
  PlacementWriter placement(env.state.data->shards->placement_mu());
  base::MutexLock lock(env.state.store.mu);
  base::Result<ShardedNamespace> sn = LoadSharded(env);
  if (!sn) return base::Unexpected(sn.error());
  if (env.state.data->shards->Find(to->str) == nullptr) {
    return base::Unexpected(CmdError(kShardNotFound, fmt::format("Shard {} not found", to->str)));
  }
  // Checked before the range is examined, so even a move that would turn out to do nothing is
  // refused while migrations are disallowed.
  if (const Value* permit = sn->entry.Get("permitMigrations");
      permit != nullptr && permit->type == Type::kBoolean && permit->num == 0) {
    return base::Unexpected(CmdError(
        kConflictingOperationInProgress,
        fmt::format("Collection {} has migrations disallowed (setAllowMigrations)", sn->ns)));
  }
  // The point used to find the chunk: the shard key taken from the find document, or else the
  // range's min. When find is empty, min_arg must be set, which MoveChunk and MoveRange both check
  // before calling.
  const Document probe = find ? ShardKeyOf(sn->table.key, *find) : *min_arg;
  std::vector<ChunkRange> chunks = sn->table.chunks;
  auto it = std::find_if(chunks.begin(), chunks.end(), [&](const ChunkRange& c) {
    return CompareDocuments(c.min, probe) <= 0 && CompareDocuments(probe, c.max) < 0;
  });
  if (it == chunks.end()) {
    return base::Unexpected(CmdError(kBadValue, "no chunk holds the range to move"));
  }
  // With find the whole chunk moves, so its own bounds are used. With a min and no max the range
  // runs to the chunk's end.
  Document min = find ? it->min : *min_arg;
  Document max = max_arg ? *max_arg : it->max;
  // The probe already places min inside the chunk, so only the upper bound has to be compared with
  // it. The size test requires bounds with as many fields as the shard key, so for the key {a: 1,
  // b: 1} a min of {a: 5} is refused.
  if (CompareDocuments(min, max) >= 0 || CompareDocuments(max, it->max) > 0 ||
      min.size() != sn->table.key.size() || max.size() != sn->table.key.size()) {
    return base::Unexpected(
        CmdError(kBadValue, "the range to move must lie within one chunk and follow the key"));
  }
  const std::string from = it->shard;
  // The range is already where it should be. Returning here makes a repeated move succeed without
  // splitting the chunk, and guarantees two different shards for TwoShards below.
  if (from == to->str) return Document();
  // Split the chunk at the range's bounds and give the middle to the new shard.
  ChunkRange whole = *it;
  // The position is noted before erase invalidates the iterator, so the pieces can go back to the
  // same place and keep the list in key order.
  size_t at = static_cast<size_t>(it - chunks.begin());
  chunks.erase(it);
  std::vector<ChunkRange> pieces;
  // Moving [20, 50) out of a chunk [0, 100) leaves [0, 20) on the old shard, [20, 50) on the new
  // one and [50, 100) on the old one. A side piece that would be empty is left out, so moving a
  // whole chunk yields one piece.
  if (CompareDocuments(whole.min, min) < 0) pieces.push_back({whole.min, min, from});
  pieces.push_back({min, max, to->str});
  if (CompareDocuments(max, whole.max) < 0) pieces.push_back({max, whole.max, from});
  chunks.insert(chunks.begin() + static_cast<std::ptrdiff_t>(at), pieces.begin(), pieces.end());

  ServerState* src = ShardPrimary(env, from);
  ServerState* dst = ShardPrimary(env, to->str);
  // Up to this point only local copies have changed, so an error here leaves the metadata and the
  // documents untouched.
  if (src == nullptr || dst == nullptr) {
    return base::Unexpected(CmdError(6, "a shard of the move has no primary"));
  }
  // Asked of the layout before the move. The new layout in `chunks` always shows the target as an
  // owner.
  const bool had_chunks = HoldsChunks(sn->table.chunks, to->str);
  const Value ts = env.WriteTime();
  {
    TwoShards stores(src, dst, ShardIndex(env, from) < ShardIndex(env, to->str));
    if (base::Error err = MoveDocuments(src->store, dst->store, *sn, min, max)) {
      return base::Unexpected(err);
    }
    if (!had_chunks) {
      Document d;
      d.Append("fromShardId", Value::String(from)).Append("toShardId", Value::String(to->str));
      RecordShardingEvent(dst->store, *sn, "migrateChunkToNewShard", std::move(d), ts);
    }
    // Asked of the new layout. If the source still owns any chunk, for example a side piece of the
    // split, it is not told that its last chunk left.
    if (!HoldsChunks(chunks, from)) {
      Document d;
      d.Append("shardId", Value::String(from));
      RecordShardingEvent(src->store, *sn, "migrateLastChunkFromShard", std::move(d), ts);
    }
  }
  // Comes after the documents have moved, so a failed move returns without touching config.chunks.
  if (base::Error err = WriteChunks(env, *sn, chunks)) return base::Unexpected(err);
  env.RecordWrite();
  return Document();
}

// {moveChunk: "db.coll", find | bounds: [min, max], to}
base::Result<Document> MoveChunk(CommandEnv& env) {
  if (base::Error err = NotOnRouter(env)) return base::Unexpected(err);
  base::Result<std::optional<Document>> find = DocArg(env, "find");
  if (!find) return base::Unexpected(find.error());
  std::optional<Document> min, max;
  // min and max are set together or not at all, which lets the test below look at min alone.
  if (const Value* bounds = env.body.Get("bounds")) {
    if (bounds->type != Type::kArray || bounds->Items().size() != 2 ||
        bounds->Items()[0]->type != Type::kDocument ||
        bounds->Items()[1]->type != Type::kDocument) {
      return base::Unexpected(CmdError(kTypeMismatch, "moveChunk bounds must be [min, max]"));
    }
    min = bounds->Items()[0]->doc;
    max = bounds->Items()[1]->doc;
  }
  // True when both forms are given and also when neither is, so exactly one gets through.
  if (!*find == !min) {
    return base::Unexpected(
        CmdError(kFailedToParse, "moveChunk takes exactly one of find and bounds"));
  }
  return MoveRangeTo(env, *find, min, max, env.body.Get("to"));
}

// {moveRange: "db.coll", min, max (optional: the chunk's), toShard}
base::Result<Document> MoveRange(CommandEnv& env) {
  if (base::Error err = NotOnRouter(env)) return base::Unexpected(err);
  base::Result<std::optional<Document>> min = DocArg(env, "min");
  if (!min) return base::Unexpected(min.error());
  base::Result<std::optional<Document>> max = DocArg(env, "max");
  if (!max) return base::Unexpected(max.error());
  // Only min is required. A missing max is passed on unset, and MoveRangeTo then uses the end of
  // the chunk that holds min.
  if (!*min) {
    return base::Unexpected(
        CmdError(kFailedToParse, "BSON field 'moveRange.min' is missing but a required field"));
  }
  return MoveRangeTo(env, std::nullopt, *min, *max, env.body.Get("toShard"));
}

// {split: "db.coll", middle}: the chunk holding `middle` becomes two at it, on the same shard;
// only the metadata changes. A split at a chunk's own min does nothing, as on a real router.
// The median splits of `find` and `bounds` are not served.
base::Result<Document> Split(CommandEnv& env) {
  if (base::Error err = NotOnRouter(env)) return base::Unexpected(err);
  base::Result<std::optional<Document>> middle = DocArg(env, "middle");
  if (!middle) return base::Unexpected(middle.error());
  if (!*middle) {
    if (env.body.Get("find") != nullptr || env.body.Get("bounds") != nullptr) {
      return base::Unexpected(NotImplemented("split at a chunk's median (find or bounds)"));
    }
    return base::Unexpected(CmdError(kFailedToParse, "split needs middle"));
  }
  if (env.state.data->shards == nullptr) return base::Unexpected(NotImplemented(env.name));
  PlacementWriter placement(env.state.data->shards->placement_mu());
  base::MutexLock lock(env.state.store.mu);
  base::Result<ShardedNamespace> sn = LoadSharded(env);
  if (!sn) return base::Unexpected(sn.error());
  const Document& at = **middle;
  // Only the number of fields is compared with the shard key, so for a two-field key the split
  // point must give both values.
  if (at.size() != sn->table.key.size()) {
    return base::Unexpected(CmdError(kBadValue, "split point must follow the shard key"));
  }
  std::vector<ChunkRange> chunks = sn->table.chunks;
  auto it = std::find_if(chunks.begin(), chunks.end(), [&](const ChunkRange& c) {
    return CompareDocuments(c.min, at) <= 0 && CompareDocuments(at, c.max) < 0;
  });
  if (it == chunks.end()) {
    return base::Unexpected(CmdError(kBadValue, "no chunk holds the split point"));
  }
  if (CompareDocuments(it->min, at) == 0) return Document();
  // The upper half is built before it->max is overwritten, because it needs the old max. Splitting
  // [0, 100) at 40 gives [0, 40) and [40, 100), inserted side by side so the list stays in key
  // order.
  ChunkRange upper{at, it->max, it->shard};
  it->max = at;
  chunks.insert(it + 1, std::move(upper));
  // Every chunk of the collection is rewritten with a higher major version, not just the two
  // halves.
  if (base::Error err = WriteChunks(env, *sn, chunks)) return base::Unexpected(err);
  env.RecordWrite();
  return Document();
}

// The collection's entry with a new key (and whatever else `set` holds), its chunks `chunks`,
// and an event of `type` on the database's primary shard. REQUIRES: the router store's mu is
// held.
base::Error ChangeShardKey(CommandEnv& env, const ShardedNamespace& sn, const Document& key,
                           const std::vector<ChunkRange>& chunks, std::string_view type,
                           Document description) REQUIRES(env.state.store.mu) {
  Collection* colls = env.state.store.GetCollection("config", "collections");
  // The entry must exist, as the id is dereferenced unchecked. Callers get that from LoadSharded
  // and hold the store's mu from then on.
  std::optional<int64_t> rid = colls->FindById(Value::String(sn.ns));
  // Starts from the stored entry, so the fields not set below carry over, a permitMigrations of
  // false among them. Only the key, the epoch and the timestamp change.
  Document entry = sn.entry;
  entry.Set("key", Value::Doc(key));
  entry.Set("lastmodEpoch", NewObjectId());
  entry.Set("timestamp", env.WriteTime());
  if (base::Error err = colls->Replace(*rid, std::move(entry), true)) return err;
  // The old chunks are still found here because the collection's UUID does not change along with
  // its key.
  if (base::Error err = WriteChunks(env, sn, chunks)) return err;
  base::Result<std::string> primary = DatabasePrimary(env, sn.db);
  if (!primary) return primary.error();
  // The event goes to the primary shard only. If that shard has no primary at the moment, the key
  // change still succeeds and no event is recorded.
  if (ServerState* st = ShardPrimary(env, *primary)) {
    base::MutexLock shard_lock(st->store.mu);
    RecordShardingEvent(st->store, sn, type, std::move(description), env.WriteTime());
  }
  env.RecordWrite();
  return nullptr;
}

// Parses and checks the `key` argument shared by refineCollectionShardKey and reshardCollection. A
// missing or empty key is an error, and each field must be the number 1 or the string "hashed".
// The message uses env.name, so it names whichever command was sent.
base::Result<Document> NewShardKey(CommandEnv& env) {
  base::Result<std::optional<Document>> key = DocArg(env, "key");
  if (!key) return base::Unexpected(key.error());
  if (!*key || (*key)->empty()) {
    return base::Unexpected(
        CmdError(kFailedToParse,
                 fmt::format("BSON field '{}.key' is missing but a required field", env.name)));
  }
  for (const Field& f : (*key)->fields()) {
    bool ranged = f.value.IsNumber() && f.value.AsDouble() == 1;
    bool hash = f.value.type == Type::kString && f.value.str == "hashed";
    if (!ranged && !hash) {
      return base::Unexpected(CmdError(kBadValue, fmt::format("Unsupported shard key pattern {}",
                                                              ToDebugString(Value::Doc(**key)))));
    }
  }
  return **key;
}

// {refineCollectionShardKey: "db.coll", key}: the key gains fields after the current ones; each
// chunk bound takes MinKey in them (MaxKey where the bound is the key space's top). Metadata
// only: no document moves, as none changes its chunk.
base::Result<Document> RefineCollectionShardKey(CommandEnv& env) {
  if (base::Error err = NotOnRouter(env)) return base::Unexpected(err);
  base::Result<Document> key = NewShardKey(env);
  if (!key) return base::Unexpected(key.error());
  if (env.state.data->shards == nullptr) return base::Unexpected(NotImplemented(env.name));
  PlacementWriter placement(env.state.data->shards->placement_mu());
  base::MutexLock lock(env.state.store.mu);
  base::Result<ShardedNamespace> sn = LoadSharded(env);
  if (!sn) return base::Unexpected(sn.error());
  const Document& old = sn->table.key;
  // The new key must be strictly longer and begin with the current fields in the same order and
  // with the same values. {a: 1} may become {a: 1, b: 1}, but neither {b: 1, a: 1} nor {a: 1}
  // itself.
  bool extends = key->size() > old.size();
  for (size_t i = 0; extends && i < old.size(); ++i) {
    extends = key->fields()[i].key == old.fields()[i].key &&
              CompareValues(key->fields()[i].value, old.fields()[i].value) == 0;
  }
  if (!extends) {
    return base::Unexpected(
        CmdError(kInvalidOptions,
                 fmt::format("refineCollectionShardKey: the new key {} must extend the "
                             "current key {}",
                             ToDebugString(Value::Doc(*key)), ToDebugString(Value::Doc(old)))));
  }
  // Going from {a: 1} to {a: 1, b: 1}, the bound {a: 5} becomes {a: 5, b: MinKey}. Every document
  // with a = 5 sorts at or after that, so it stays in the upper chunk as before. The bound {a:
  // MaxKey} gets MaxKey in b as well, so the last chunk still reaches the end of the key space.
  auto extend = [&](const Document& bound) {
    bool top = std::all_of(bound.fields().begin(), bound.fields().end(),
                           [](const Field& f) { return f.value.type == Type::kMaxKey; });
    Document out = bound;
    for (size_t i = old.size(); i < key->size(); ++i) {
      out.Append(key->fields()[i].key, Bound(top ? Type::kMaxKey : Type::kMinKey));
    }
    return out;
  };
  std::vector<ChunkRange> chunks;
  for (const ChunkRange& c : sn->table.chunks)
    chunks.push_back({extend(c.min), extend(c.max), c.shard});
  Document d;
  d.Append("shardKey", Value::Doc(*key)).Append("oldShardKey", Value::Doc(old));
  // The extended chunks keep their shards, so metadata and documents still agree without touching
  // any shard's data.
  if (base::Error err =
          ChangeShardKey(env, *sn, *key, chunks, "refineCollectionShardKey", std::move(d))) {
    return base::Unexpected(err);
  }
  return Document();
}

// {reshardCollection: "db.coll", key, unique}: the collection takes the new key with one chunk
// on the database's primary shard, where its documents from the other shards move (without
// insert or delete events); the collection keeps its UUID.
base::Result<Document> ReshardCollection(CommandEnv& env) {
  if (base::Error err = NotOnRouter(env)) return base::Unexpected(err);
  base::Result<Document> key = NewShardKey(env);
  if (!key) return base::Unexpected(key.error());
  if (env.state.data->shards == nullptr) return base::Unexpected(NotImplemented(env.name));
  PlacementWriter placement(env.state.data->shards->placement_mu());
  base::MutexLock lock(env.state.store.mu);
  base::Result<ShardedNamespace> sn = LoadSharded(env);
  if (!sn) return base::Unexpected(sn.error());
  base::Result<std::string> primary = DatabasePrimary(env, sn->db);
  if (!primary) return base::Unexpected(primary.error());
  ServerState* home = ShardPrimary(env, *primary);
  if (home == nullptr) return base::Unexpected(CmdError(6, "the primary shard has no primary"));
  // The bounds follow the old key, because MoveDocuments compares them with keys taken by the
  // table's current pattern. The new key comes in only after the moves.
  const Document all_min = KeyBound(sn->table.key, Bound(Type::kMinKey));
  const Document all_max = KeyBound(sn->table.key, Bound(Type::kMaxKey));
  for (const std::string& shard : sn->table.shards) {
    if (shard == *primary) continue;
    ServerState* st = ShardPrimary(env, shard);
    if (st == nullptr) continue;
    // Each pair of stores is locked for one shard's move and released before the next. The
    // placement writer held above keeps routed commands out between them.
    TwoShards stores(st, home, ShardIndex(env, shard) < ShardIndex(env, *primary));
    if (base::Error err = MoveDocuments(st->store, home->store, *sn, all_min, all_max)) {
      return base::Unexpected(err);
    }
  }
  // One chunk over the whole space of the new key, on the shard that now receives the documents.
  std::vector<ChunkRange> chunks = {
      {KeyBound(*key, Bound(Type::kMinKey)), KeyBound(*key, Bound(Type::kMaxKey)), *primary}};
  Document d;
  d.Append("reshardUUID", sn->table.uuid)
      .Append("shardKey", Value::Doc(*key))
      .Append("oldShardKey", Value::Doc(sn->table.key));
  // Passed on into the event's description only when the client gave it.
  if (const Value* u = env.body.Get("unique")) d.Append("unique", *u);
  if (base::Error err = ChangeShardKey(env, *sn, *key, chunks, "reshardCollection", std::move(d))) {
    return base::Unexpected(err);
  }
  return Document();
}

// Maps command names to handlers and the option names each one takes. balancerStart and
// balancerStop share a handler that looks at env.name, and the all-lowercase spellings of
// enableSharding and shardCollection are separate rows, so a change to one row's options has to be
// repeated in its twin.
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
    {"moveChunk",
     MoveChunk,
     true,
     false,
     {"find", "bounds", "to", "_waitForDelete", "_secondaryThrottle", "forceJumbo"}},
    {"moveRange",
     MoveRange,
     true,
     false,
     {"min", "max", "toShard", "_waitForDelete", "_secondaryThrottle", "forceJumbo"}},
    {"split", Split, true, false, {"middle", "find", "bounds"}},
    {"refineCollectionShardKey", RefineCollectionShardKey, true, false, {"key"}},
    {"reshardCollection",
     ReshardCollection,
     true,
     false,
     {"key", "unique", "numInitialChunks", "collation", "forceRedistribution"}},
};

}  // namespace

// Returns null on a router, so handlers can test it and go on. Elsewhere it answers as if the
// command were unknown, quoting the name the client used.
base::Error NotOnRouter(const CommandEnv& env) {
  if (env.state.topology->kind() == DeploymentKind::kRouter) return nullptr;
  return CmdError(kCommandNotFound, fmt::format("no such command: '{}'", env.name));
}

// Creates and fills config.version and config.shards when they are empty, and does nothing off a
// router. Handlers call it with the store's mu held before they read these collections. Documents
// already there are left alone, so zone tags and the cluster id survive repeated calls.
void EnsureConfigMetadata(CommandEnv& env) {
  if (env.state.topology->kind() != DeploymentKind::kRouter) return;
  bool wrote = false;
  base::Result<Collection*> version = env.state.store.GetOrCreate("config", "version");
  if (version && (*version)->size() == 0) {
    Document doc;
    doc.Append("_id", Value::Int32(1)).Append("clusterId", NewObjectId());
    // Insert returns null on success, so the negation means a document was written. The insert
    // stands on the left of the || so that it runs even when `wrote` is already true.
    wrote = !(*version)->Insert(std::move(doc)) || wrote;
  }
  base::Result<Collection*> shards = env.state.store.GetOrCreate("config", "shards");
  // With a registry there is one document per shard, named as in the registry. Otherwise the
  // branch below describes this server as the only shard, so listShards has an entry in both
  // layouts.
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
  // A write is recorded only if something was inserted, so a plain read such as listShards does
  // not count as a write once the metadata exists.
  if (wrote) env.RecordWrite();
}

// Looks up the shard name stored as the database's primary, creating the metadata and the
// database's entry first if needed. Asking can therefore assign a primary, and later calls return
// the same stored one. The caller must hold the router store's mu.
base::Result<std::string> DatabasePrimary(CommandEnv& env, std::string_view db) {
  EnsureConfigMetadata(env);
  if (base::Error err = EnsureDatabaseEntry(env, db)) return base::Unexpected(err);
  Collection* dbs = env.state.store.GetCollection("config", "databases");
  std::optional<int64_t> rid = dbs->FindById(Value::String(db));
  const std::optional<Document> entry = rid ? dbs->ParseRecord(*rid) : std::nullopt;
  const Value* primary = entry ? entry->Get("primary") : nullptr;
  // An entry made by EnsureDatabaseEntry has a string here, so this catches an entry that was
  // written or altered in some other way.
  if (primary == nullptr || primary->type != Type::kString) {
    return base::Unexpected(
        CmdError(kInternalError, fmt::format("database {} has no primary", db)));
  }
  return primary->str;
}

// The span points at the static table above, so it stays valid for the life of the program.
std::span<const CommandSpec> RouterCommands() { return kRouter; }

}  // namespace testcluster
