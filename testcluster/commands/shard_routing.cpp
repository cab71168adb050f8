// A sharded deployment's router: user commands go to the shards that hold what they name, through
// each shard primary's own command handling, and their replies come back merged. Commands on an
// unsharded collection (and database-level ones) go whole to the database's primary shard; those
// on a sharded collection are split by the shard key (inserts by each document's chunk; reads and
// writes by what the filter fixes of the key, else to every shard holding chunks).
//
// The router holds no lock of its own store while a shard runs a command, and a read's results
// are gathered whole before the router's cursor hands them out, so no shard is held between
// batches.

#include "testcluster/commands/shard_routing.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <set>

#include "testcluster/commands/change_stream.h"
#include "testcluster/commands/commands_internal.h"
#include "testcluster/commands/router_metadata.h"
#include "testcluster/commands/sessions.h"
#include "testcluster/commands/write_ops.h"
#include "testcluster/core/buffer_pool.h"
#include "testcluster/core/errors.h"
#include "testcluster/query/compare.h"
#include "testcluster/query/key_string.h"
#include "testcluster/query/matcher.h"
#include "testcluster/query/pipeline.h"
#include "testcluster/query/query.h"
#include "testcluster/query/update.h"

namespace testcluster {
namespace {

constexpr int32_t kShardKeyNotFound = 61;
constexpr int32_t kShardKeyUpdateRequiresFullShardKeyInQuery = 31025;

bool IsHashed(const Value& v) { return v.type == Type::kString && v.str == "hashed"; }

Value HashOf(const Value& v) {
  base::Result<std::string> ks = KeyString(v, nullptr);
  return Value::Int64(ks ? HashKeyString(*ks) : 0);
}

Document Without(const Document& body, std::initializer_list<std::string_view> drop) {
  Document out;
  for (const Field& f : body.fields()) {
    if (std::find(drop.begin(), drop.end(), f.key) == drop.end()) out.Append(f.key, f.value);
  }
  return out;
}

int64_t NumberOf(const Document& d, std::string_view field) {
  const Value* v = d.Get(field);
  int64_t n = 0;
  if (v != nullptr && !v->AsInt64(&n)) n = static_cast<int64_t>(v->AsDouble());
  return n;
}

// A batch's documents, whether the shard sent them as stored documents or as values.
std::vector<DocPtr> BatchDocuments(const Value* batch) {
  std::vector<DocPtr> out;
  if (batch == nullptr) return out;
  if (batch->stored_items != nullptr) return *batch->stored_items;
  for (const Value* v : batch->Items()) out.push_back(StoredDocument::FromTree(v->doc));
  return out;
}

// A shard's reply as the router's handler result: its own ok, $clusterTime and operationTime
// go (the router adds its own), and a failure becomes the same error.
base::Result<Document> ReplyResult(Document reply) {
  bool ok = NumberOf(reply, "ok") == 1 || (reply.Get("ok") && reply.Get("ok")->AsDouble() == 1);
  if (ok) return Without(reply, {"ok", "$clusterTime", "operationTime"});
  const Value* msg = reply.Get("errmsg");
  std::vector<std::string> labels;
  if (const Value* l = reply.Get("errorLabels"); l != nullptr && l->type == Type::kArray) {
    for (const Value* v : l->Items()) labels.push_back(v->str);
  }
  Document extra = Without(reply, {"ok", "errmsg", "code", "codeName", "errorLabels",
                                   "topologyVersion", "$clusterTime", "operationTime"});
  return base::Unexpected(base::MakeError<CommandError>(
      static_cast<int32_t>(NumberOf(reply, "code")), msg != nullptr ? msg->str : "",
      std::move(labels), std::move(extra)));
}

// The session a routed command runs in on this thread: a transaction's statements reach each
// shard as that shard's part of the transaction (the first one it sees starts it at the
// transaction's snapshot time), a retryable write's parts reach the shards as plain writes (the
// router keeps the reply a retry is answered from, as one write may send a shard several parts).
struct RoutedSession {
  RouterSession* txn = nullptr;  // its mu is held by this thread while set
  bool retryable = false;
  std::optional<Value> read_at;  // a snapshot read's time on every shard
};
thread_local RoutedSession tl_session;

// A snapshot read outside a transaction without atClusterTime: every shard reads at the time
// the router chose.
class ReadTimeScope {
 public:
  explicit ReadTimeScope(CommandEnv& env) {
    const Value* rc = env.body.Get("readConcern");
    if (tl_session.txn != nullptr || rc == nullptr || rc->type != Type::kDocument ||
        rc->doc.Get("atClusterTime") != nullptr) {
      return;
    }
    const Value* level = rc->doc.Get("level");
    if (level != nullptr && level->type == Type::kString && level->str == "snapshot") {
      tl_session.read_at = env.state.clock.Now();
    }
  }
  ~ReadTimeScope() { tl_session.read_at.reset(); }
  ReadTimeScope(const ReadTimeScope&) = delete;
  ReadTimeScope& operator=(const ReadTimeScope&) = delete;
};

class SessionScope {
 public:
  SessionScope(RouterSession* txn, bool retryable) {
    tl_session.txn = txn;
    tl_session.retryable = retryable;
  }
  ~SessionScope() { tl_session = RoutedSession(); }
  SessionScope(const SessionScope&) = delete;
  SessionScope& operator=(const SessionScope&) = delete;
};

// The body as the shard is to see it in the thread's session. The session's mu is held by this
// thread whenever tl_session.txn is set (SessionScope's users), which the analysis cannot follow
// through the thread-local pointer.
Document ForShard(std::string_view shard, Document body) NO_THREAD_SAFETY_ANALYSIS {
  if (tl_session.read_at) {
    if (const Value* rc = body.Get("readConcern"); rc != nullptr && rc->type == Type::kDocument) {
      Document at = rc->doc;
      at.Append("atClusterTime", *tl_session.read_at);
      body.Set("readConcern", Value::Doc(std::move(at)));
    }
  }
  if (tl_session.retryable) return Without(body, {"lsid", "txnNumber"});
  RouterSession* s = tl_session.txn;
  if (s == nullptr || body.Get("txnNumber") == nullptr) return body;
  Document out = Without(body, {"startTransaction", "readConcern"});
  if (std::find(s->participants.begin(), s->participants.end(), shard) == s->participants.end()) {
    s->participants.emplace_back(shard);
    Document rc;
    rc.Append("level", Value::String("snapshot")).Append("atClusterTime", s->snapshot);
    out.Append("startTransaction", Value::Bool(true))
        .Append("readConcern", Value::Doc(std::move(rc)));
  }
  return out;
}

// Runs body on the shard's primary as a client of that member would, and returns its reply.
// Runs req on the shard's primary as a client of that member would, and returns its reply.
// Touches no thread-local state, so several shards may run their parts at once.
base::Result<Document> RunPrepared(const CommandEnv& env, std::string_view shard,
                                   const Request& req) {
  const ShardHandle* h = env.state.data->shards->Find(shard);
  if (h == nullptr) {
    return base::Unexpected(CmdError(kShardNotFound, fmt::format("Shard {} not found", shard)));
  }
  ServerState* st = h->primary();
  if (st == nullptr) {
    return base::Unexpected(
        CmdError(kHostUnreachable, fmt::format("shard {} has no primary", shard)));
  }
  ConnState conn = env.conn;
  Outcome out = RunCommand(*st, conn, req);
  if (out.close_connection) {
    return base::Unexpected(
        CmdError(kHostUnreachable, fmt::format("connection to shard {} closed", shard)));
  }
  if (out.after_reply) out.after_reply();
  return std::move(out.reply);
}

base::Result<Document> RunOnShard(CommandEnv& env, std::string_view shard, std::string_view db,
                                  Document body) {
  Request req;
  req.db = std::string(db);
  req.body = ForShard(shard, std::move(body));
  return RunPrepared(env, shard, req);
}

// The session fields a shard needs to let a later command continue one started by the router.
void CopySession(const Document& from, Document& to) {
  for (std::string_view f : {"lsid", "txnNumber", "autocommit"}) {
    if (const Value* v = from.Get(f)) to.Append(f, *v);
  }
}

// Every document of a cursor reply, getMores included; `opened_with` is the command that opened
// the cursor, whose session (or none) its getMores carry, as the shard serves them in no other.
base::Result<std::vector<DocPtr>> Drain(CommandEnv& env, std::string_view shard,
                                        std::string_view db, const Document& opened_with,
                                        Document reply) {
  std::vector<DocPtr> out;
  bool first = true;
  for (;;) {
    base::Result<Document> r = ReplyResult(std::move(reply));
    if (!r) return base::Unexpected(r.error());
    const Value* cursor = r->Get("cursor");
    if (cursor == nullptr || cursor->type != Type::kDocument) return out;
    for (DocPtr& d : BatchDocuments(cursor->doc.Get(first ? "firstBatch" : "nextBatch"))) {
      out.push_back(std::move(d));
    }
    first = false;
    int64_t id = NumberOf(cursor->doc, "id");
    if (id == 0) return out;
    const Value* ns = cursor->doc.Get("ns");
    std::string coll = ns != nullptr ? ns->str.substr(ns->str.find('.') + 1) : "";
    Document more;
    more.Append("getMore", Value::Int64(id)).Append("collection", Value::String(coll));
    CopySession(opened_with, more);
    base::Result<Document> next = RunOnShard(env, shard, db, std::move(more));
    if (!next) return base::Unexpected(next.error());
    reply = std::move(*next);
  }
}

// The body as sent, with an insert's documents sequence folded back in.
Document FullBody(const CommandEnv& env) {
  Document body = env.body;
  for (const DocumentSequence& seq : env.request.raw_sequences) {
    std::vector<Value> docs;
    for (std::span<const uint8_t> d : seq.documents) {
      base::Result<Document> parsed = ParseDocument(d);
      docs.push_back(Value::Doc(parsed ? std::move(*parsed) : Document()));
    }
    body.Set(seq.identifier, Value::Array(std::move(docs)));
  }
  return body;
}

// The whole command on one shard; a cursor it leaves open is the shard's, and its getMores
// go there.
base::Result<Document> Forward(CommandEnv& env, const std::string& shard, Document body) {
  base::Result<Document> reply = RunOnShard(env, shard, env.request.db, std::move(body));
  if (!reply) return base::Unexpected(reply.error());
  base::Result<Document> r = ReplyResult(std::move(*reply));
  if (r) {
    if (const Value* c = r->Get("cursor"); c != nullptr && c->type == Type::kDocument) {
      if (int64_t id = NumberOf(c->doc, "id"); id != 0) {
        std::optional<std::string> session = OwnerOf(env).session;
        const bool shard_has_session = session && !tl_session.retryable;
        env.state.data->shards->RememberCursor(id, {shard, std::move(session), shard_has_session});
      }
    }
  }
  return r;
}

// getMore and killCursors of cursors a shard holds.
std::optional<base::Result<Document>> RouteCursorCommand(CommandEnv& env) {
  ShardRegistry& registry = *env.state.data->shards;
  if (env.name == "getMore") {
    int64_t id = 0;
    if (!env.body.fields()[0].value.AsInt64(&id)) return std::nullopt;
    std::optional<ShardCursor> held = registry.CursorShard(id);
    if (!held) return std::nullopt;
    if (base::Error err = CheckCursorSession(id, held->session, OwnerOf(env).session, true)) {
      return base::Result<Document>(base::Unexpected(err));
    }
    // The shard's cursor carries the session it reached the shard with.
    base::Result<Document> r =
        Forward(env, held->shard,
                held->shard_has_session
                    ? env.body
                    : Without(env.body, {"lsid", "txnNumber", "autocommit", "startTransaction"}));
    const Value* c = r ? r->Get("cursor") : nullptr;
    if (!r || (c != nullptr && NumberOf(c->doc, "id") == 0)) registry.ForgetCursor(id);
    return r;
  }
  const Value* ids = env.body.Get("cursors");
  if (ids == nullptr || ids->type != Type::kArray) return std::nullopt;
  bool any = false;
  for (const Value* v : ids->Items())
    any = any || (v->type == Type::kInt64 && registry.CursorShard(v->num));
  if (!any) return std::nullopt;
  std::vector<Value> killed, not_found;
  const std::string ns = fmt::format("{}.{}", env.request.db, env.body.fields()[0].value.str);
  for (const Value* v : ids->Items()) {
    std::optional<ShardCursor> held =
        v->type == Type::kInt64 ? registry.CursorShard(v->num) : std::nullopt;
    if (!held) {
      base::Result<bool> k = env.state.cursors.Kill(v->num, ns, OwnerOf(env));
      (k && *k ? killed : not_found).push_back(*v);
      continue;
    }
    Document body = Without(env.body, {"cursors"});
    body.Append("cursors", Value::Array({*v}));
    base::Result<Document> r = Forward(env, held->shard, std::move(body));
    registry.ForgetCursor(v->num);
    (r && r->Get("cursorsKilled") && !r->Get("cursorsKilled")->Items().empty() ? killed : not_found)
        .push_back(*v);
  }
  Document reply;
  reply.Append("cursorsKilled", Value::Array(std::move(killed)))
      .Append("cursorsNotFound", Value::Array(std::move(not_found)))
      .Append("cursorsAlive", Value::Array({}))
      .Append("cursorsUnknown", Value::Array({}));
  return reply;
}

// The first field's value a filter fixes: equality values, or a range.
struct FieldTarget {
  std::vector<Value> equal;  // empty: no equality
  std::optional<Value> lo;
  std::optional<Value> hi;
};

FieldTarget FieldTargetOf(const Value* v) {
  FieldTarget t;
  if (v == nullptr || v->type == Type::kArray || v->type == Type::kRegex) return t;
  if (v->type != Type::kDocument || v->doc.empty() || !v->doc.fields()[0].key.starts_with('$')) {
    t.equal.push_back(*v);
    return t;
  }
  for (const Field& op : v->doc.fields()) {
    if (op.key == "$eq" && op.value.type != Type::kArray && op.value.type != Type::kRegex) {
      t.equal = {op.value};
    } else if (op.key == "$in" && op.value.type == Type::kArray && v->doc.size() == 1) {
      for (const Value* item : op.value.Items()) {
        if (item->type == Type::kArray || item->type == Type::kRegex) return FieldTarget();
        t.equal.push_back(*item);
      }
      if (t.equal.empty()) return FieldTarget();
    } else if (op.key == "$gt" || op.key == "$gte") {
      t.lo = op.value;
    } else if (op.key == "$lt" || op.key == "$lte") {
      t.hi = op.value;
    }
  }
  return t;
}

std::vector<std::string> InShardOrder(const RoutingTable& table,
                                      const std::set<std::string>& picked) {
  std::vector<std::string> out;
  for (const std::string& s : table.shards) {
    if (picked.contains(s)) out.push_back(s);
  }
  return out;
}

}  // namespace

Document ShardKeyOf(const Document& key, const Document& doc) {
  Document out;
  for (const Field& f : key.fields()) {
    const Value* v = LookupPath(doc, f.key);
    Value value = v != nullptr ? *v : Value::Null();
    out.Append(f.key, IsHashed(f.value) ? HashOf(value) : std::move(value));
  }
  return out;
}

const ChunkRange* ChunkFor(const RoutingTable& table, const Document& key_value) {
  for (const ChunkRange& c : table.chunks) {
    if (CompareDocuments(c.min, key_value) <= 0 && CompareDocuments(key_value, c.max) < 0) {
      return &c;
    }
  }
  return table.chunks.empty() ? nullptr : &table.chunks.back();
}

std::vector<std::string> TargetShards(const RoutingTable& table, const Document& filter,
                                      bool* full_key) {
  if (full_key != nullptr) *full_key = false;
  std::vector<FieldTarget> targets;
  bool all_equal = true;
  for (const Field& f : table.key.fields()) {
    targets.push_back(FieldTargetOf(filter.Get(f.key)));
    all_equal = all_equal && !targets.back().equal.empty();
  }
  std::set<std::string> picked;
  if (all_equal) {
    size_t combinations = 1;
    for (const FieldTarget& t : targets) combinations *= t.equal.size();
    if (combinations <= 256) {
      if (full_key != nullptr) *full_key = combinations == 1;
      for (size_t n = 0; n < combinations; ++n) {
        Document kv;
        size_t rest = n;
        for (size_t i = 0; i < targets.size(); ++i) {
          const Field& f = table.key.fields()[i];
          const Value& v = targets[i].equal[rest % targets[i].equal.size()];
          rest /= targets[i].equal.size();
          kv.Append(f.key, IsHashed(f.value) ? HashOf(v) : v);
        }
        if (const ChunkRange* c = ChunkFor(table, kv)) picked.insert(c->shard);
      }
      return InShardOrder(table, picked);
    }
  }
  // A ranged first field narrows the chunks by their bounds on it.
  const Field& first = table.key.fields()[0];
  const FieldTarget& t = targets[0];
  if (!IsHashed(first.value) && (!t.equal.empty() || t.lo || t.hi)) {
    for (const ChunkRange& c : table.chunks) {
      const Value& cmin = c.min.fields()[0].value;
      const Value& cmax = c.max.fields()[0].value;
      bool hit = false;
      if (!t.equal.empty()) {
        for (const Value& v : t.equal) {
          hit = hit || (CompareValues(cmin, v) <= 0 && CompareValues(v, cmax) <= 0);
        }
      } else {
        hit = (!t.lo || CompareValues(cmax, *t.lo) >= 0) &&
              (!t.hi || CompareValues(cmin, *t.hi) <= 0);
      }
      if (hit) picked.insert(c.shard);
    }
    return InShardOrder(table, picked);
  }
  return table.shards;
}

std::optional<RoutingTable> LoadRoutingTable(CommandEnv& env, const std::string& ns) {
  return LoadRoutingTable(env.state, ns);
}

std::optional<RoutingTable> LoadRoutingTable(ServerState& state, const std::string& ns) {
  Collection* colls = state.store.GetCollection("config", "collections");
  std::optional<int64_t> rid = colls != nullptr ? colls->FindById(Value::String(ns)) : std::nullopt;
  const std::optional<Document> entry = rid ? colls->ParseRecord(*rid) : std::nullopt;
  const Value* key = entry ? entry->Get("key") : nullptr;
  const Value* uuid = entry ? entry->Get("uuid") : nullptr;
  if (key == nullptr || key->type != Type::kDocument || uuid == nullptr) return std::nullopt;
  RoutingTable table;
  table.key = key->doc;
  table.uuid = *uuid;
  for (const Field& f : table.key.fields()) {
    if (IsHashed(f.value)) table.hashed = f.key;
  }
  if (Collection* chunks = state.store.GetCollection("config", "chunks")) {
    for (const DocPtr& stored : chunks->Snapshot()) {
      Document c = stored->tree();
      const Value* cu = c.Get("uuid");
      const Value* min = c.Get("min");
      const Value* max = c.Get("max");
      const Value* shard = c.Get("shard");
      if (cu == nullptr || CompareValues(*cu, *uuid) != 0 || min == nullptr || max == nullptr ||
          shard == nullptr) {
        continue;
      }
      table.chunks.push_back({min->doc, max->doc, shard->str});
    }
  }
  std::sort(table.chunks.begin(), table.chunks.end(), [](const ChunkRange& a, const ChunkRange& b) {
    return CompareDocuments(a.min, b.min) < 0;
  });
  std::set<std::string> holding;
  for (const ChunkRange& c : table.chunks) holding.insert(c.shard);
  for (const ShardHandle& h : state.data->shards->shards()) {
    if (holding.contains(h.name)) table.shards.push_back(h.name);
  }
  return table;
}

namespace {

struct Routed {
  std::string db;
  std::string coll;
  std::string ns;
  RoutingTable table;
};

// An insert whose documents came as a checked sequence, each with its _id first, into a
// collection whose key fields are all top-level: each document's key is read from its bytes, and
// each shard gets its documents as one sequence in a slab of their own. An ordered insert whose
// part fails on one shard takes back, on the others, what it wrote past the first failure, so it
// ends as an ordered insert would (those documents come and go in the shards' histories). nullopt
// leaves the insert to the general path.
std::optional<base::Result<Document>> ShardedInsertSequence(CommandEnv& env, const Routed& r,
                                                            bool ordered) {
  const DocumentSequence* seq = nullptr;
  for (const DocumentSequence& s : env.request.raw_sequences) {
    if (s.identifier == "documents") seq = &s;
  }
  if (seq == nullptr || seq->documents.empty() || tl_session.txn != nullptr) return std::nullopt;
  for (const Field& f : r.table.key.fields()) {
    if (f.key.find('.') != std::string::npos) return std::nullopt;
  }
  const size_t count = seq->documents.size();
  std::vector<const ChunkRange*> owner(count);
  std::vector<uint64_t> id_hashes(count);  // 0: not known
  // A key of one field: its value compared with the chunks' bounds on it, no key document made.
  const bool one_field = r.table.key.size() == 1;
  const Field& key_field = r.table.key.fields()[0];
  auto chunk_of = [&](const Value& v) -> const ChunkRange* {
    auto it = std::upper_bound(r.table.chunks.begin(), r.table.chunks.end(), v,
                               [](const Value& x, const ChunkRange& c) {
                                 return CompareValues(x, c.min.fields()[0].value) < 0;
                               });
    return it == r.table.chunks.begin() ? nullptr : &*(it - 1);
  };
  for (size_t i = 0; i < count; ++i) {
    // The connection checked the sequence's documents as they came (ValidateDocument).
    std::span<const uint8_t> d = seq->documents[i];
    if (one_field) {
      std::optional<TopLevelElement> e = FindTopLevel(d, key_field.key);
      if (key_field.key == "_id" && (!e || e->begin != 4)) return std::nullopt;
      const Value* id_value = e ? &e->value : nullptr;
      std::optional<TopLevelElement> id;
      if (key_field.key != "_id") {
        id = FindTopLevel(d, "_id");
        if (!id || id->begin != 4) return std::nullopt;
        id_value = &id->value;
      }
      // The _id index's hash, which the shard's insert then need not work out again; an _id
      // of a type no _id may have is left to the shard to refuse.
      const Type t = id_value->type;
      id_hashes[i] = t == Type::kArray || t == Type::kRegex || t == Type::kUndefined
                         ? 0
                         : IdTable::Hash(*id_value);
      Value v = e ? std::move(e->value) : Value::Null();
      owner[i] = chunk_of(IsHashed(key_field.value) ? HashOf(v) : v);
      if (owner[i] == nullptr) return std::nullopt;
      continue;
    }
    Document kv;
    for (const Field& f : r.table.key.fields()) {
      std::optional<TopLevelElement> e = FindTopLevel(d, f.key);
      if (f.key == "_id" && (!e || e->begin != 4)) return std::nullopt;
      Value v = e ? std::move(e->value) : Value::Null();
      kv.Append(f.key, IsHashed(f.value) ? HashOf(v) : std::move(v));
    }
    if (r.table.key.Get("_id") == nullptr) {
      std::optional<TopLevelElement> id = FindTopLevel(d, "_id");
      if (!id || id->begin != 4) return std::nullopt;
    }
    owner[i] = ChunkFor(r.table, kv);
    if (owner[i] == nullptr) return std::nullopt;
  }
  struct Part {
    std::string shard;
    std::vector<size_t> indexes;
    Request req;
    base::Result<Document> reply = Document();
  };
  std::vector<Part> parts;
  for (size_t i = 0; i < count; ++i) {
    auto it = std::find_if(parts.begin(), parts.end(),
                           [&](const Part& p) { return p.shard == owner[i]->shard; });
    if (it == parts.end()) {
      parts.push_back({owner[i]->shard, {}, {}});
      it = parts.end() - 1;
    }
    it->indexes.push_back(i);
  }
  // Each part's documents are copied into one slab of their own, which the shard's documents
  // view (one allocation, from the pool, for the part rather than one per document).
  for (Part& p : parts) {
    p.req.db = r.db;
    p.req.body = ForShard(p.shard, env.body);
    size_t bytes = 0;
    for (size_t i : p.indexes) bytes += seq->documents[i].size();
    p.req.slab = SlabOver(BufferPool::Global().Get(bytes), bytes, p.indexes.size());
    std::span<uint8_t> fill = p.req.slab->fill();
    DocumentSequence part;
    part.identifier = "documents";
    part.documents.reserve(p.indexes.size());
    size_t at = 0;
    for (size_t i : p.indexes) {
      std::span<const uint8_t> d = seq->documents[i];
      std::memcpy(fill.data() + at, d.data(), d.size());
      part.documents.emplace_back(fill.data() + at, d.size());
      at += d.size();
    }
    part.checked = part.documents.size();
    part.id_hashes.reserve(p.indexes.size());
    for (size_t i : p.indexes) part.id_hashes.push_back(id_hashes[i]);
    p.req.raw_sequences.push_back(std::move(part));
  }
  // One shard after another: at once they contend for the allocator and the page tables of the
  // one process and end slower.
  for (Part& p : parts) p.reply = RunPrepared(env, p.shard, p.req);
  int64_t n = 0;
  std::vector<Document> errors;
  std::vector<size_t> stopped(parts.size());  // how many of each part's documents were tried
  for (size_t k = 0; k < parts.size(); ++k) {
    Part& p = parts[k];
    if (!p.reply) return base::Result<Document>(base::Unexpected(p.reply.error()));
    base::Result<Document> res = ReplyResult(std::move(*p.reply));
    if (!res) return base::Result<Document>(base::Unexpected(res.error()));
    n += NumberOf(*res, "n");
    stopped[k] = p.indexes.size();
    if (const Value* we = res->Get("writeErrors"); we != nullptr && we->type == Type::kArray) {
      for (const Value* e : we->Items()) {
        Document mapped = e->doc;
        size_t at = static_cast<size_t>(NumberOf(mapped, "index"));
        if (at < p.indexes.size()) {
          mapped.Set("index", Value::Int32(static_cast<int32_t>(p.indexes[at])));
          stopped[k] = std::min(stopped[k], at);
        }
        errors.push_back(std::move(mapped));
      }
    }
  }
  std::sort(errors.begin(), errors.end(), [](const Document& a, const Document& b) {
    return NumberOf(a, "index") < NumberOf(b, "index");
  });
  if (ordered && !errors.empty()) {
    const auto first = static_cast<size_t>(NumberOf(errors[0], "index"));
    errors.resize(1);
    for (size_t k = 0; k < parts.size(); ++k) {
      std::vector<Value> ids;
      for (size_t j = 0; j < stopped[k]; ++j) {
        size_t i = parts[k].indexes[j];
        if (i <= first) continue;
        std::optional<TopLevelElement> id = FindTopLevel(seq->documents[i], "_id");
        if (id) ids.push_back(std::move(id->value));
      }
      if (ids.empty()) continue;
      Document del;
      del.Append("delete", Value::String(r.coll))
          .Append("deletes",
                  Value::Array({Value::Doc(
                      Document()
                          .Append("q", Value::Doc(Document().Append(
                                           "_id", Value::Doc(Document().Append(
                                                      "$in", Value::Array(std::move(ids)))))))
                          .Append("limit", Value::Int32(0)))}));
      base::Result<Document> reply = RunOnShard(env, parts[k].shard, r.db, std::move(del));
      if (!reply) return base::Result<Document>(base::Unexpected(reply.error()));
      base::Result<Document> res = ReplyResult(std::move(*reply));
      if (res) n -= NumberOf(*res, "n");
    }
  }
  Document out;
  out.Append("n", Value::Int32(static_cast<int32_t>(n)));
  if (!errors.empty()) {
    std::vector<Value> ev;
    for (Document& e : errors) ev.push_back(Value::Doc(std::move(e)));
    out.Append("writeErrors", Value::Array(std::move(ev)));
  }
  return base::Result<Document>(std::move(out));
}

base::Result<Document> ShardedInsert(CommandEnv& env, const Routed& r) {
  {
    base::Result<bool> ordered = BoolArg(env, "ordered", true);
    if (!ordered) return base::Unexpected(ordered.error());
    if (std::optional<base::Result<Document>> fast = ShardedInsertSequence(env, r, *ordered)) {
      return std::move(*fast);
    }
  }
  Document body = FullBody(env);
  const Value* docs = body.Get("documents");
  if (docs == nullptr || docs->type != Type::kArray) {
    return base::Unexpected(
        CmdError(kFailedToParse, "BSON field 'insert.documents' is missing but a required field"));
  }
  base::Result<bool> ordered = BoolArg(env, "ordered", true);
  if (!ordered) return base::Unexpected(ordered.error());
  std::vector<Document> all;
  std::vector<std::string> owner;
  for (const Value* v : docs->Items()) {
    base::Result<Document> d = WithIdFirst(v->doc);
    if (!d) return base::Unexpected(d.error());
    const ChunkRange* c = ChunkFor(r.table, ShardKeyOf(r.table.key, *d));
    owner.push_back(c != nullptr ? c->shard : r.table.shards.front());
    all.push_back(std::move(*d));
  }
  // Ordered: runs of consecutive documents of one shard, one after another; unordered: one
  // batch per shard.
  std::vector<std::pair<std::string, std::vector<size_t>>> groups;
  for (size_t i = 0; i < all.size(); ++i) {
    auto it = groups.end();
    if (*ordered) {
      if (!groups.empty() && groups.back().first == owner[i]) it = groups.end() - 1;
    } else {
      it = std::find_if(groups.begin(), groups.end(),
                        [&](const auto& g) { return g.first == owner[i]; });
    }
    if (it == groups.end()) {
      groups.push_back({owner[i], {}});
      it = groups.end() - 1;
    }
    it->second.push_back(i);
  }
  int64_t n = 0;
  std::vector<Document> errors;
  for (const auto& [shard, indexes] : groups) {
    std::vector<Value> part;
    for (size_t i : indexes) part.push_back(Value::Doc(all[i]));
    Document b = Without(body, {"documents"});
    b.Append("documents", Value::Array(std::move(part)));
    base::Result<Document> reply = RunOnShard(env, shard, r.db, std::move(b));
    if (!reply) return base::Unexpected(reply.error());
    base::Result<Document> res = ReplyResult(std::move(*reply));
    if (!res) return base::Unexpected(res.error());
    n += NumberOf(*res, "n");
    if (const Value* we = res->Get("writeErrors"); we != nullptr && we->type == Type::kArray) {
      for (const Value* e : we->Items()) {
        Document mapped = e->doc;
        size_t at = static_cast<size_t>(NumberOf(mapped, "index"));
        mapped.Set("index",
                   Value::Int32(static_cast<int32_t>(at < indexes.size() ? indexes[at] : at)));
        errors.push_back(std::move(mapped));
      }
      if (*ordered && !we->Items().empty()) break;
    }
  }
  std::sort(errors.begin(), errors.end(), [](const Document& a, const Document& b) {
    return NumberOf(a, "index") < NumberOf(b, "index");
  });
  Document out;
  out.Append("n", Value::Int32(static_cast<int32_t>(n)));
  if (!errors.empty()) {
    std::vector<Value> ev;
    for (Document& e : errors) ev.push_back(Value::Doc(std::move(e)));
    out.Append("writeErrors", Value::Array(std::move(ev)));
  }
  return out;
}

base::Result<Document> ShardedFind(CommandEnv& env, const Routed& r) {
  base::Result<std::optional<Document>> filter = FilterArg(env);
  if (!filter) return base::Unexpected(filter.error());
  base::Result<std::optional<Document>> sort = DocArg(env, "sort");
  if (!sort) return base::Unexpected(sort.error());
  base::Result<std::optional<int64_t>> skip = IntArg(env, "skip");
  if (!skip) return base::Unexpected(skip.error());
  base::Result<std::optional<int64_t>> limit = IntArg(env, "limit");
  if (!limit) return base::Unexpected(limit.error());
  base::Result<std::optional<int64_t>> batch_size = IntArg(env, "batchSize");
  if (!batch_size) return base::Unexpected(batch_size.error());
  base::Result<bool> single_batch = BoolArg(env, "singleBatch", false);
  if (!single_batch) return base::Unexpected(single_batch.error());
  int64_t skip_n = skip->value_or(0);
  int64_t limit_n = limit->value_or(0);
  if (skip_n < 0 || limit_n < 0) {
    return base::Unexpected(CmdError(kBadValue, "skip and limit must be non-negative"));
  }
  Document body = Without(env.body, {"skip", "limit", "batchSize", "singleBatch"});
  if (limit_n > 0) body.Append("limit", Value::Int64(skip_n + limit_n));
  std::vector<DocPtr> all;
  for (const std::string& shard : TargetShards(r.table, filter->value_or(Document()))) {
    base::Result<Document> reply = RunOnShard(env, shard, r.db, body);
    if (!reply) return base::Unexpected(reply.error());
    base::Result<std::vector<DocPtr>> docs = Drain(env, shard, r.db, body, std::move(*reply));
    if (!docs) return base::Unexpected(docs.error());
    all.insert(all.end(), docs->begin(), docs->end());
  }
  if (*sort && !(*sort)->empty()) {
    std::vector<Document> trees;
    trees.reserve(all.size());
    for (const DocPtr& d : all) trees.push_back(d->tree());
    std::vector<const Document*> order;
    for (const Document& t : trees) order.push_back(&t);
    SortDocuments(order, **sort);
    std::vector<DocPtr> sorted;
    for (const Document* t : order) sorted.push_back(all[static_cast<size_t>(t - trees.data())]);
    all = std::move(sorted);
  }
  std::deque<DocPtr> results;
  for (size_t i = static_cast<size_t>(skip_n); i < all.size(); ++i) {
    if (limit_n > 0 && static_cast<int64_t>(results.size()) >= limit_n) break;
    results.push_back(all[i]);
  }
  int64_t bs = batch_size->value_or(101);
  bool single = *single_batch || (limit_n > 0 && bs >= limit_n);
  if (bs == 0 && !single) {
    return CursorReply(
        r.ns, "firstBatch",
        env.state.cursors.OpenWithoutFirstBatch(OwnerOf(env), r.ns, std::move(results)));
  }
  base::Result<Batch> batch =
      env.state.cursors.Open(OwnerOf(env), r.ns, std::move(results), bs, single);
  if (!batch) return base::Unexpected(batch.error());
  return CursorReply(r.ns, "firstBatch", std::move(*batch));
}

base::Result<Document> ShardedCount(CommandEnv& env, const Routed& r) {
  base::Result<std::optional<Document>> query = DocArg(env, "query");
  if (!query) return base::Unexpected(query.error());
  int64_t skip = NumberOf(env.body, "skip");
  int64_t limit = NumberOf(env.body, "limit");
  Document body = Without(env.body, {"skip", "limit"});
  int64_t total = 0;
  for (const std::string& shard : TargetShards(r.table, query->value_or(Document()))) {
    base::Result<Document> reply = RunOnShard(env, shard, r.db, body);
    if (!reply) return base::Unexpected(reply.error());
    base::Result<Document> res = ReplyResult(std::move(*reply));
    if (!res) return base::Unexpected(res.error());
    total += NumberOf(*res, "n");
  }
  int64_t n = std::max<int64_t>(0, total - std::max<int64_t>(0, skip));
  if (limit != 0) n = std::min(n, std::abs(limit));
  Document out;
  out.Append("n", Value::Int32(static_cast<int32_t>(n)));
  return out;
}

base::Result<Document> ShardedDistinct(CommandEnv& env, const Routed& r) {
  base::Result<std::optional<Document>> query = DocArg(env, "query");
  if (!query) return base::Unexpected(query.error());
  std::vector<Value> values;
  for (const std::string& shard : TargetShards(r.table, query->value_or(Document()))) {
    base::Result<Document> reply = RunOnShard(env, shard, r.db, env.body);
    if (!reply) return base::Unexpected(reply.error());
    base::Result<Document> res = ReplyResult(std::move(*reply));
    if (!res) return base::Unexpected(res.error());
    const Value* got = res->Get("values");
    if (got == nullptr) continue;
    for (const Value* v : got->Items()) {
      bool seen = std::any_of(values.begin(), values.end(),
                              [&](const Value& had) { return ValuesEqual(had, *v); });
      if (!seen) values.push_back(*v);
    }
  }
  Document out;
  out.Append("values", Value::Array(std::move(values)));
  return out;
}

// Whether an update may change the shard key: a replacement, an operator on a key path (or on a
// path above or below one), or a pipeline with a stage that may write one ($set, $addFields and
// $unset name what they write, a replica's delta its top-level fields; $project and the
// replacing stages may write anything).
bool MayChangeKey(const RoutingTable& table, const Value* u) {
  if (u == nullptr) return false;
  auto overlaps = [](std::string_view a, std::string_view b) {
    const std::string_view& shorter = a.size() <= b.size() ? a : b;
    const std::string_view& longer = a.size() <= b.size() ? b : a;
    return longer.starts_with(shorter) &&
           (longer.size() == shorter.size() || longer[shorter.size()] == '.');
  };
  auto writes_key = [&](std::string_view path) {
    return std::any_of(table.key.fields().begin(), table.key.fields().end(),
                       [&](const Field& k) { return overlaps(path, k.key); });
  };
  if (u->type == Type::kArray) {
    for (const Value* stage : u->Items()) {
      if (stage->type != Type::kDocument || stage->doc.size() != 1) return true;
      const Field& spec = stage->doc.fields()[0];
      if (spec.key == "$set" || spec.key == "$addFields") {
        if (spec.value.type != Type::kDocument) return true;
        for (const Field& f : spec.value.doc.fields()) {
          if (writes_key(f.key)) return true;
        }
      } else if (spec.key == "$unset") {
        if (spec.value.type == Type::kString) {
          if (writes_key(spec.value.str)) return true;
          continue;
        }
        if (spec.value.type != Type::kArray) return true;
        for (const Value* path : spec.value.Items()) {
          if (path->type != Type::kString || writes_key(path->str)) return true;
        }
      } else if (spec.key == "$_internalApplyOplogUpdate") {
        const Value* update =
            spec.value.type == Type::kDocument ? spec.value.doc.Get("oplogUpdate") : nullptr;
        const Value* diff = update != nullptr && update->type == Type::kDocument
                                ? update->doc.Get("diff")
                                : nullptr;
        if (diff == nullptr || diff->type != Type::kDocument) return true;
        for (const Field& part : diff->doc.fields()) {
          if (part.key == "d" || part.key == "u" || part.key == "i") {
            if (part.value.type != Type::kDocument) return true;
            for (const Field& f : part.value.doc.fields()) {
              if (writes_key(f.key)) return true;
            }
          } else if (!part.key.starts_with('s') || writes_key(part.key.substr(1))) {
            return true;
          }
        }
      } else {
        return true;
      }
    }
    return false;
  }
  if (u->type != Type::kDocument) return false;
  if (!IsOperatorUpdate(u->doc)) return true;
  for (const Field& op : u->doc.fields()) {
    if (op.value.type != Type::kDocument) continue;
    for (const Field& path : op.value.doc.fields()) {
      if (writes_key(path.key)) return true;
      if (op.key == "$rename" && path.value.type == Type::kString && writes_key(path.value.str)) {
        return true;
      }
    }
  }
  return false;
}

// The document a key change takes to another shard: removed from its shard and written, changed,
// on the shard its new key belongs to, as parts of the write's transaction or retryable write
// (which holds the placement lock alone, so no routed reader sees it on both or on neither).
base::Error MoveForKeyChange(CommandEnv& env, const Routed& r, const std::string& from,
                             const std::string& to, const Document& before, const Document& after) {
  auto run = [&](const std::string& shard, Document body) -> base::Result<Document> {
    CopySession(env.body, body);
    base::Result<Document> reply = RunOnShard(env, shard, r.db, std::move(body));
    if (!reply) return base::Unexpected(reply.error());
    return ReplyResult(std::move(*reply));
  };
  auto write_error = [](const Document& res) -> base::Error {
    const Value* we = res.Get("writeErrors");
    if (we == nullptr || we->type != Type::kArray || we->Items().empty()) return nullptr;
    const Document& e = we->Items()[0]->doc;
    const Value* msg = e.Get("errmsg");
    return CmdError(static_cast<int32_t>(NumberOf(e, "code")), msg != nullptr ? msg->str : "");
  };
  Document id;
  id.Append("_id", *before.Get("_id"));
  Document del;
  del.Append("delete", Value::String(r.coll))
      .Append("deletes",
              Value::Array({Value::Doc(
                  Document().Append("q", Value::Doc(id)).Append("limit", Value::Int32(1)))}));
  base::Result<Document> removed = run(from, std::move(del));
  if (!removed) return removed.error();
  if (base::Error err = write_error(*removed)) return err;
  Document ins;
  ins.Append("insert", Value::String(r.coll))
      .Append("documents", Value::Array({Value::Doc(after)}));
  base::Result<Document> inserted = run(to, std::move(ins));
  base::Error err = !inserted ? inserted.error() : write_error(*inserted);
  if (err && tl_session.retryable) {
    // Put the document back where it was: the write fails whole.
    Document back;
    back.Append("insert", Value::String(r.coll))
        .Append("documents", Value::Array({Value::Doc(before)}));
    (void)run(from, std::move(back));
  }
  return err;
}

// Checks a statement that may change the key against the documents it matches now: a changed
// key needs the full key in the filter (31025), and a document the change would take to another
// shard needs a transaction or a retryable write (20), in which it moves there (*moved).
base::Error CheckKeyChange(CommandEnv& env, const Routed& r, const Document& stmt,
                           const std::vector<std::string>& targets, bool full, bool multi,
                           bool* moved, Document* moved_before = nullptr,
                           Document* moved_after = nullptr) {
  *moved = false;
  if (!MayChangeKey(r.table, stmt.Get("u"))) return nullptr;
  // The statement as the shards parse and apply it, so that every update form (a replacement,
  // operators or a pipeline) is judged by the document it would write.
  base::Result<UpdateStatement> parsed = ParseUpdateStatement(stmt);
  if (!parsed) return nullptr;  // the shard reports it
  const Value* q = stmt.Get("q");
  for (const std::string& shard : targets) {
    Document find;
    find.Append("find", Value::String(r.coll))
        .Append("filter", q != nullptr ? *q : Value::Doc(Document()));
    if (!multi) find.Append("limit", Value::Int64(1));
    CopySession(env.body, find);
    base::Result<Document> reply = RunOnShard(env, shard, r.db, find);
    if (!reply) return reply.error();
    base::Result<std::vector<DocPtr>> docs = Drain(env, shard, r.db, find, std::move(*reply));
    if (!docs) return nullptr;  // the write itself reports it
    for (const DocPtr& d : *docs) {
      const Document before = d->tree();
      base::Result<Document> after = ApplyStatement(before, *parsed, false);
      if (!after) return nullptr;  // the write itself reports it
      const Document new_key = ShardKeyOf(r.table.key, *after);
      if (CompareDocuments(ShardKeyOf(r.table.key, before), new_key) == 0) continue;
      if (!full) {
        return CmdError(kShardKeyUpdateRequiresFullShardKeyInQuery,
                        "Shard key update is not allowed without specifying the full shard key "
                        "in the query");
      }
      const ChunkRange* to = ChunkFor(r.table, new_key);
      if (to == nullptr || to->shard == shard) continue;
      if (env.body.Get("txnNumber") == nullptr) {
        return CmdError(kIllegalOperation,
                        "Must run update to shard key field in a multi-statement transaction or "
                        "with retryWrites: true.");
      }
      if (multi) return NotImplemented("a multi-document update that moves documents");
      if (base::Error err = MoveForKeyChange(env, r, shard, to->shard, before, *after)) return err;
      *moved = true;
      if (moved_before != nullptr) *moved_before = before;
      if (moved_after != nullptr) *moved_after = *after;
      return nullptr;
    }
    if (!multi && !docs->empty()) break;
  }
  return nullptr;
}

// update and delete: each statement goes to the shards its filter targets; one that may change
// a single document stops at the first shard that matched.
base::Result<Document> ShardedWrite(CommandEnv& env, const Routed& r) {
  const bool update = env.name == "update";
  const std::string_view list = update ? "updates" : "deletes";
  const Value* statements = env.body.Get(list);
  if (statements == nullptr || statements->type != Type::kArray) {
    return base::Unexpected(CmdError(
        kFailedToParse,
        fmt::format("BSON field '{}.{}' is missing but a required field", env.name, list)));
  }
  base::Result<bool> ordered = BoolArg(env, "ordered", true);
  if (!ordered) return base::Unexpected(ordered.error());
  int64_t n = 0, modified = 0;
  std::vector<Value> upserted, errors;
  int32_t index = 0;
  for (const Value* stmt : statements->Items()) {
    const int32_t at = index++;
    if (stmt->type != Type::kDocument) {
      return base::Unexpected(
          CmdError(kTypeMismatch, fmt::format("{} entries must be objects", list)));
    }
    const Value* q = stmt->doc.Get("q");
    Document filter = q != nullptr && q->type == Type::kDocument ? q->doc : Document();
    bool multi = update ? (stmt->doc.Get("multi") != nullptr && Truthy(*stmt->doc.Get("multi")))
                        : NumberOf(stmt->doc, "limit") == 0;
    bool upsert = update && stmt->doc.Get("upsert") != nullptr && Truthy(*stmt->doc.Get("upsert"));
    bool full = false;
    std::vector<std::string> targets = TargetShards(r.table, filter, &full);
    if (upsert && !full) {
      Document e;
      e.Append("index", Value::Int32(at))
          .Append("code", Value::Int32(kShardKeyNotFound))
          .Append("codeName", Value::String("ShardKeyNotFound"))
          .Append("errmsg",
                  Value::String(fmt::format("Failed to target upsert by query :: could not "
                                            "extract exact shard key from {}",
                                            ToDebugString(Value::Doc(filter)))));
      errors.push_back(Value::Doc(std::move(e)));
      if (*ordered) break;
      continue;
    }
    if (update) {
      bool moved = false;
      base::Error err = CheckKeyChange(env, r, stmt->doc, targets, full, multi, &moved);
      if (moved) {
        n += 1;
        modified += 1;
        continue;
      }
      if (err) {
        const CommandError* ce = base::As<CommandError>(err);
        Document e;
        e.Append("index", Value::Int32(at))
            .Append("code", Value::Int32(ce != nullptr ? ce->code() : kInternalError))
            .Append("errmsg", Value::String(err.Message()));
        errors.push_back(Value::Doc(std::move(e)));
        if (*ordered) break;
        continue;
      }
    }
    bool failed = false;
    for (const std::string& shard : targets) {
      Document b = Without(env.body, {list});
      b.Append(list, Value::Array({*stmt}));
      base::Result<Document> reply = RunOnShard(env, shard, r.db, std::move(b));
      if (!reply) return base::Unexpected(reply.error());
      base::Result<Document> res = ReplyResult(std::move(*reply));
      if (!res) return base::Unexpected(res.error());
      int64_t got = NumberOf(*res, "n");
      n += got;
      modified += NumberOf(*res, "nModified");
      if (const Value* u = res->Get("upserted"); u != nullptr && u->type == Type::kArray) {
        for (const Value* e : u->Items()) {
          Document mapped = e->doc;
          mapped.Set("index", Value::Int32(at));
          upserted.push_back(Value::Doc(std::move(mapped)));
        }
      }
      if (const Value* we = res->Get("writeErrors"); we != nullptr && we->type == Type::kArray) {
        for (const Value* e : we->Items()) {
          Document mapped = e->doc;
          mapped.Set("index", Value::Int32(at));
          errors.push_back(Value::Doc(std::move(mapped)));
          failed = true;
        }
      }
      if (failed || (!multi && got > 0)) break;
    }
    if (failed && *ordered) break;
  }
  Document out;
  out.Append("n", Value::Int32(static_cast<int32_t>(n)));
  if (update) out.Append("nModified", Value::Int32(static_cast<int32_t>(modified)));
  if (!upserted.empty()) out.Append("upserted", Value::Array(std::move(upserted)));
  if (!errors.empty()) out.Append("writeErrors", Value::Array(std::move(errors)));
  return out;
}

base::Result<Document> ShardedFindAndModify(CommandEnv& env, const Routed& r) {
  base::Result<std::optional<Document>> query = DocArg(env, "query");
  if (!query) return base::Unexpected(query.error());
  bool full = false;
  std::vector<std::string> targets = TargetShards(r.table, query->value_or(Document()), &full);
  const Value* upsert = env.body.Get("upsert");
  if (upsert != nullptr && Truthy(*upsert) && !full) {
    return base::Unexpected(
        CmdError(kShardKeyNotFound, "Query for sharded findAndModify must contain the shard key"));
  }
  // A key change that takes the document to another shard moves it (or is refused) here.
  if (const Value* update = env.body.Get("update"); MayChangeKey(r.table, update)) {
    Document stmt;
    stmt.Append("q", Value::Doc(query->value_or(Document()))).Append("u", *update);
    if (const Value* af = env.body.Get("arrayFilters")) stmt.Append("arrayFilters", *af);
    bool moved = false;
    Document before, after;
    if (base::Error err =
            CheckKeyChange(env, r, stmt, targets, full, false, &moved, &before, &after)) {
      return base::Unexpected(err);
    }
    if (moved) {
      const Value* want_new = env.body.Get("new");
      Document leo;
      leo.Append("n", Value::Int32(1)).Append("updatedExisting", Value::Bool(true));
      Document out;
      out.Append("lastErrorObject", Value::Doc(std::move(leo)))
          .Append("value", Value::Doc(want_new != nullptr && Truthy(*want_new) ? after : before));
      return out;
    }
  }
  base::Result<Document> last = base::Unexpected(CmdError(kInternalError, "no shard targeted"));
  for (const std::string& shard : targets) {
    last = Forward(env, shard, env.body);
    if (!last) return last;
    const Value* leo = last->Get("lastErrorObject");
    if (leo != nullptr && leo->type == Type::kDocument && NumberOf(leo->doc, "n") > 0) break;
  }
  return last;
}

// An aggregate over several shards: each runs the leading $match, the router the rest of the
// pipeline over what they sent (stages reading other collections read them from the database's
// primary shard).
base::Result<Document> ShardedAggregate(CommandEnv& env, const Routed& r,
                                        const std::vector<std::string>& targets) {
  const Value* pipeline = env.body.Get("pipeline");
  if (pipeline == nullptr || pipeline->type != Type::kArray) {
    return base::Unexpected(CmdError(
        kFailedToParse, "BSON field 'aggregate.pipeline' is missing but a required field"));
  }
  std::vector<const Value*> stages = pipeline->Items();
  for (const Value* stage : stages) {
    base::Result<std::string_view> name = StageName(*stage);
    if (!name) return base::Unexpected(name.error());
    static constexpr std::string_view kShardOnly[] = {
        "$out",        "$merge",       "$changeStream",      "$collStats",
        "$indexStats", "$listCatalog", "$listSearchIndexes", "$documents",
        "$currentOp",  "$sample"};
    if (std::find(std::begin(kShardOnly), std::end(kShardOnly), *name) != std::end(kShardOnly)) {
      return base::Unexpected(
          NotImplemented(fmt::format("aggregate with {} over several shards", *name)));
    }
  }
  std::vector<Value> first;
  if (!stages.empty() && stages[0]->doc.Get("$match") != nullptr) {
    first.push_back(*stages[0]);
    stages.erase(stages.begin());
  }
  Document body;
  body.Append("aggregate", Value::String(r.coll))
      .Append("pipeline", Value::Array(std::move(first)))
      .Append("cursor", Value::Doc(Document()));
  for (std::string_view f : {"hint", "let", "collectionUUID", "readConcern", "startTransaction"}) {
    if (const Value* v = env.body.Get(f)) body.Append(f, *v);
  }
  CopySession(env.body, body);
  std::vector<DocPtr> all;
  for (const std::string& shard : targets) {
    base::Result<Document> reply = RunOnShard(env, shard, r.db, body);
    if (!reply) return base::Unexpected(reply.error());
    base::Result<std::vector<DocPtr>> docs = Drain(env, shard, r.db, body, std::move(*reply));
    if (!docs) return base::Unexpected(docs.error());
    all.insert(all.end(), docs->begin(), docs->end());
  }
  StageContext context;
  context.read_collection = [&](std::string_view coll) -> base::Result<std::vector<Document>> {
    std::string primary;
    {
      base::MutexLock lock(env.state.store.mu);
      base::Result<std::string> p = DatabasePrimary(env, r.db);
      if (!p) return base::Unexpected(p.error());
      primary = *p;
    }
    Document find;
    find.Append("find", Value::String(coll));
    CopySession(env.body, find);
    base::Result<Document> reply = RunOnShard(env, primary, r.db, find);
    if (!reply) return base::Unexpected(reply.error());
    base::Result<std::vector<DocPtr>> docs = Drain(env, primary, r.db, find, std::move(*reply));
    if (!docs) return base::Unexpected(docs.error());
    std::vector<Document> out;
    for (const DocPtr& d : *docs) out.push_back(d->tree());
    return out;
  };
  base::Result<std::vector<DocPtr>> results = RunStagesOverStored(std::move(all), stages, context);
  if (!results) return base::Unexpected(results.error());
  int64_t batch_size = 101;
  if (const Value* c = env.body.Get("cursor"); c != nullptr && c->type == Type::kDocument) {
    if (const Value* bs = c->doc.Get("batchSize")) bs->AsInt64(&batch_size);
  }
  std::deque<DocPtr> queue(results->begin(), results->end());
  base::Result<Batch> batch =
      env.state.cursors.Open(OwnerOf(env), r.ns, std::move(queue), batch_size, false);
  if (!batch) return base::Unexpected(batch.error());
  return CursorReply(r.ns, "firstBatch", std::move(*batch));
}

// Drops the routing entries of the sharded collection ns (config.collections and its chunks).
// REQUIRES: the router store's mu is held.
void ForgetSharding(CommandEnv& env, const std::string& ns, const Value& uuid)
    REQUIRES(env.state.store.mu) {
  if (Collection* colls = env.state.store.GetCollection("config", "collections")) {
    if (std::optional<int64_t> rid = colls->FindById(Value::String(ns))) colls->Remove(*rid);
  }
  if (Collection* chunks = env.state.store.GetCollection("config", "chunks")) {
    for (int64_t rid : chunks->RecordIds()) {
      const std::optional<Document> c = chunks->ParseRecord(rid);
      const Value* u = c ? c->Get("uuid") : nullptr;
      if (u != nullptr && CompareValues(*u, uuid) == 0) chunks->Remove(rid);
    }
  }
}

// createIndexes, dropIndexes, collMod and drop: on every shard holding the collection.
base::Result<Document> Broadcast(CommandEnv& env, const Routed& r) {
  std::optional<base::Result<Document>> first;
  for (const std::string& shard : r.table.shards) {
    base::Result<Document> res = Forward(env, shard, env.body);
    if (!res) return res;
    if (!first) first = std::move(res);
  }
  if (env.name == "drop") {
    base::MutexLock lock(env.state.store.mu);
    ForgetSharding(env, r.ns, r.table.uuid);
    env.RecordWrite();
  }
  return first ? std::move(*first) : Document();
}

// Client bulkWrite through the router: each entry goes, as a bulkWrite of its own, to the shard
// its namespace and key name (an unsharded namespace's database primary; an insert's chunk owner;
// an update's or delete's targeted shards, one after another until one matched when it may change
// one document only), and the entries come back at their positions with the counts summed. A
// malformed command goes whole to one shard, which refuses it before writing anything.
base::Result<Document> RouteBulkWrite(CommandEnv& env) {
  const Value* ns_info = env.body.Get("nsInfo");
  const Value* ops = env.body.Get("ops");
  const std::vector<ShardHandle>& all = env.state.data->shards->shards();
  auto whole = [&]() { return Forward(env, all.front().name, env.body); };
  if (ns_info == nullptr || ns_info->type != Type::kArray || ops == nullptr ||
      ops->type != Type::kArray || ops->Items().empty()) {
    return whole();
  }
  std::vector<const Value*> infos = ns_info->Items();
  std::vector<Routed> routed(infos.size());
  std::vector<std::string> primaries(infos.size());
  {
    base::MutexLock lock(env.state.store.mu);
    for (size_t k = 0; k < infos.size(); ++k) {
      const Value* ns = infos[k]->type == Type::kDocument ? infos[k]->doc.Get("ns") : nullptr;
      size_t dot = ns != nullptr && ns->type == Type::kString ? ns->str.find('.') : 0;
      if (ns == nullptr || dot == 0 || dot == std::string::npos) return whole();
      routed[k].db = ns->str.substr(0, dot);
      routed[k].coll = ns->str.substr(dot + 1);
      routed[k].ns = ns->str;
      base::Result<std::string> primary = DatabasePrimary(env, routed[k].db);
      if (!primary) return base::Unexpected(primary.error());
      primaries[k] = *primary;
      if (std::optional<RoutingTable> t = LoadRoutingTable(env, ns->str)) {
        routed[k].table = std::move(*t);
      }
    }
  }
  base::Result<bool> ordered = BoolArg(env, "ordered", true);
  if (!ordered) return whole();
  base::Result<bool> errors_only = BoolArg(env, "errorsOnly", false);
  if (!errors_only) return whole();
  struct Counts {
    int64_t errors = 0, inserted = 0, matched = 0, modified = 0, upserted = 0, deleted = 0;
  } counts;
  std::deque<DocPtr> entries;
  auto error_entry = [](size_t i, int32_t code, std::string_view name, std::string message) {
    Document e;
    e.Append("ok", Value::Double(0))
        .Append("idx", Value::Int32(static_cast<int32_t>(i)))
        .Append("code", Value::Int32(code));
    if (!name.empty()) e.Append("codeName", Value::String(name));
    e.Append("errmsg", Value::String(message)).Append("n", Value::Int32(0));
    return e;
  };
  std::vector<const Value*> items = ops->Items();
  for (size_t i = 0; i < items.size(); ++i) {
    const Value* item = items[i];
    if (item->type != Type::kDocument || item->doc.empty()) return whole();
    const Field& kind = item->doc.fields()[0];
    int64_t index = 0;
    if (!kind.value.AsInt64(&index) || index < 0 || static_cast<size_t>(index) >= infos.size()) {
      return whole();
    }
    const Routed& r = routed[static_cast<size_t>(index)];
    Document op = item->doc;
    op.fields()[0].value = Value::Int32(0);
    std::vector<std::string> targets;
    bool one = true;  // stops at the first shard that matched
    std::optional<Document> entry;
    if (r.table.chunks.empty()) {
      targets.push_back(primaries[static_cast<size_t>(index)]);
    } else if (kind.key == "insert") {
      const Value* doc = op.Get("document");
      if (doc == nullptr || doc->type != Type::kDocument) return whole();
      base::Result<Document> with_id = WithIdFirst(doc->doc);
      if (!with_id) return whole();
      const ChunkRange* c = ChunkFor(r.table, ShardKeyOf(r.table.key, *with_id));
      targets.push_back(c != nullptr ? c->shard : r.table.shards.front());
      op.Set("document", Value::Doc(std::move(*with_id)));
    } else {
      const Value* f = op.Get("filter");
      if (f == nullptr || f->type != Type::kDocument) return whole();
      bool full = false;
      targets = TargetShards(r.table, f->doc, &full);
      const Value* multi = op.Get("multi");
      one = multi == nullptr || !Truthy(*multi);
      const Value* upsert = op.Get("upsert");
      if (kind.key == "update" && upsert != nullptr && Truthy(*upsert) && !full) {
        entry = error_entry(i, kShardKeyNotFound, "ShardKeyNotFound",
                            "Failed to target upsert by query :: could not extract exact shard "
                            "key");
      } else if (kind.key == "update") {
        Document stmt;
        stmt.Append("q", *f);
        if (const Value* u = op.Get("updateMods")) stmt.Append("u", *u);
        if (const Value* af = op.Get("arrayFilters")) stmt.Append("arrayFilters", *af);
        bool moved = false;
        if (base::Error err = CheckKeyChange(env, r, stmt, targets, full, !one, &moved)) {
          const CommandError* ce = base::As<CommandError>(err);
          entry = error_entry(i, ce != nullptr ? ce->code() : kInternalError, "", err.Message());
        } else if (moved) {
          Document e;
          e.Append("ok", Value::Double(1))
              .Append("idx", Value::Int32(static_cast<int32_t>(i)))
              .Append("n", Value::Int32(1))
              .Append("nModified", Value::Int32(1));
          entry = std::move(e);
          ++counts.matched;
          ++counts.modified;
        }
      }
    }
    // The entry to each target in turn, keeping the reply entry that failed or matched.
    for (size_t t = 0; !entry && t < targets.size(); ++t) {
      const bool last = t + 1 == targets.size();
      Document body;
      body.Append("bulkWrite", Value::Int32(1))
          .Append("ops", Value::Array({Value::Doc(op)}))
          .Append("nsInfo", Value::Array({*infos[static_cast<size_t>(index)]}))
          .Append("ordered", Value::Bool(true));
      for (std::string_view k : {"let", "bypassDocumentValidation"}) {
        if (const Value* v = env.body.Get(k)) body.Append(k, *v);
      }
      CopySession(env.body, body);
      base::Result<Document> reply = RunOnShard(env, targets[t], "admin", std::move(body));
      if (!reply) return base::Unexpected(reply.error());
      base::Result<Document> res = ReplyResult(std::move(*reply));
      if (!res) return base::Unexpected(res.error());
      counts.inserted += NumberOf(*res, "nInserted");
      counts.matched += NumberOf(*res, "nMatched");
      counts.modified += NumberOf(*res, "nModified");
      counts.upserted += NumberOf(*res, "nUpserted");
      counts.deleted += NumberOf(*res, "nDeleted");
      const Value* cursor = res->Get("cursor");
      const Value* batch = cursor != nullptr ? cursor->doc.Get("firstBatch") : nullptr;
      std::vector<DocPtr> docs = BatchDocuments(batch);
      if (docs.empty()) continue;
      Document got = docs[0]->tree();
      got.Set("idx", Value::Int32(static_cast<int32_t>(i)));
      const Value* ok = got.Get("ok");
      const bool failed = ok == nullptr || ok->AsDouble() != 1;
      if (failed || (one && NumberOf(got, "n") > 0) || last) entry = std::move(got);
    }
    if (!entry) {
      entry = Document();
      entry->Append("ok", Value::Double(1))
          .Append("idx", Value::Int32(static_cast<int32_t>(i)))
          .Append("n", Value::Int32(0));
    }
    const Value* ok = entry->Get("ok");
    const bool failed = ok == nullptr || ok->AsDouble() != 1;
    if (failed) ++counts.errors;
    if (failed || !*errors_only) entries.push_back(StoredDocument::FromTree(std::move(*entry)));
    if (failed && *ordered) break;
  }
  int64_t batch_size = 0;
  if (const Value* c = env.body.Get("cursor"); c != nullptr && c->type == Type::kDocument) {
    if (const Value* bs = c->doc.Get("batchSize")) bs->AsInt64(&batch_size);
  }
  constexpr std::string_view kNs = "admin.$cmd.bulkWrite";
  base::Result<Batch> batch =
      env.state.cursors.Open(OwnerOf(env), std::string(kNs), std::move(entries), batch_size, false);
  if (!batch) return base::Unexpected(batch.error());
  Document out = CursorReply(kNs, "firstBatch", std::move(*batch));
  out.Append("nErrors", Value::Int32(static_cast<int32_t>(counts.errors)))
      .Append("nInserted", Value::Int32(static_cast<int32_t>(counts.inserted)))
      .Append("nMatched", Value::Int32(static_cast<int32_t>(counts.matched)))
      .Append("nModified", Value::Int32(static_cast<int32_t>(counts.modified)))
      .Append("nUpserted", Value::Int32(static_cast<int32_t>(counts.upserted)))
      .Append("nDeleted", Value::Int32(static_cast<int32_t>(counts.deleted)));
  return out;
}

// {aggregate, ..., $_passthroughToShard: {shard}}: the aggregate runs on that shard alone, and
// so do its getMores.
base::Result<Document> PassThroughToShard(CommandEnv& env) {
  const Value* to = env.body.Get("$_passthroughToShard");
  const Value* shard = to->type == Type::kDocument ? to->doc.Get("shard") : nullptr;
  if (shard == nullptr || shard->type != Type::kString) {
    return base::Unexpected(CmdError(
        kTypeMismatch, "BSON field '$_passthroughToShard.shard' is missing but a required field"));
  }
  if (env.state.data->shards->Find(shard->str) == nullptr) {
    return base::Unexpected(
        CmdError(kShardNotFound, fmt::format("Shard {} not found", shard->str)));
  }
  return Forward(env, shard->str, Without(env.body, {"$_passthroughToShard"}));
}

// listDatabases over the shards: a database held by several counts their sizes together and is
// empty only when it is empty everywhere; the shards' local databases are theirs alone.
base::Result<Document> RoutedListDatabases(CommandEnv& env) {
  struct Entry {
    std::string name;
    int64_t size = 0;
    bool empty = true;
  };
  std::vector<Entry> entries;
  bool name_only = env.body.Get("nameOnly") != nullptr && Truthy(*env.body.Get("nameOnly"));
  for (const ShardHandle& h : env.state.data->shards->shards()) {
    base::Result<Document> reply = RunOnShard(env, h.name, env.request.db, env.body);
    if (!reply) return base::Unexpected(reply.error());
    base::Result<Document> res = ReplyResult(std::move(*reply));
    if (!res) return base::Unexpected(res.error());
    const Value* dbs = res->Get("databases");
    if (dbs == nullptr) continue;
    for (const Value* d : dbs->Items()) {
      const Value* name = d->doc.Get("name");
      if (name == nullptr || name->str == "local") continue;
      auto it = std::find_if(entries.begin(), entries.end(),
                             [&](const Entry& e) { return e.name == name->str; });
      if (it == entries.end()) {
        entries.push_back({name->str});
        it = entries.end() - 1;
      }
      it->size += NumberOf(d->doc, "sizeOnDisk");
      const Value* empty = d->doc.Get("empty");
      it->empty = it->empty && (empty == nullptr || Truthy(*empty));
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  std::vector<Value> out;
  int64_t total = 0;
  for (const Entry& e : entries) {
    Document d;
    d.Append("name", Value::String(e.name));
    if (!name_only) {
      d.Append("sizeOnDisk", Value::Int64(e.size)).Append("empty", Value::Bool(e.empty));
    }
    total += e.size;
    out.push_back(Value::Doc(std::move(d)));
  }
  Document r;
  r.Append("databases", Value::Array(std::move(out)));
  if (!name_only) r.Append("totalSize", Value::Int64(total));
  return r;
}

// The row with `shard` placed after the field `after` (at the end when it has none).
Document WithShard(const Document& row, std::string_view after, const std::string& shard) {
  Document out;
  bool placed = false;
  for (const Field& f : row.fields()) {
    if (f.key == "shard") continue;
    out.Append(f.key, f.value);
    if (!placed && f.key == after) {
      out.Append("shard", Value::String(shard));
      placed = true;
    }
  }
  if (!placed) out.Append("shard", Value::String(shard));
  return out;
}

bool IsPerShardStage(std::string_view name) {
  return name == "$collStats" || name == "$indexStats" || name == "$listCatalog";
}

// The first stage's name of an aggregate's pipeline, or empty.
std::string_view FirstStage(const Document& body) {
  const Value* pipeline = body.Get("pipeline");
  if (pipeline == nullptr || pipeline->type != Type::kArray || pipeline->Items().empty()) return {};
  const Value* stage = pipeline->Items()[0];
  if (stage->type != Type::kDocument || stage->doc.empty()) return {};
  return stage->doc.fields()[0].key;
}

// An aggregate that starts with $collStats, $indexStats or $listCatalog: the first stage runs on
// each shard holding the collection (each shard, for a database's or the deployment's catalog),
// every row it gives names its shard, and the router runs the rest of the pipeline over them.
base::Result<Document> PerShardStage(CommandEnv& env) {
  const std::string& db = env.request.db;
  const Value& first = env.body.fields()[0].value;
  const Value* pipeline = env.body.Get("pipeline");
  std::vector<const Value*> stages = pipeline->Items();
  const std::string_view stage = stages[0]->doc.fields()[0].key;
  std::vector<std::string> targets;
  std::string ns;
  PlacementReader placement(env.state.data->shards->placement_mu());
  if (first.type == Type::kString) {
    ns = db + "." + first.str;
    base::MutexLock lock(env.state.store.mu);
    std::optional<RoutingTable> table = LoadRoutingTable(env, ns);
    if (table && !table->shards.empty()) {
      targets = table->shards;
    } else {
      base::Result<std::string> primary = DatabasePrimary(env, db);
      if (!primary) return base::Unexpected(primary.error());
      targets.push_back(*primary);
    }
  } else {
    ns = db + ".$cmd.aggregate";
    for (const ShardHandle& h : env.state.data->shards->shards()) targets.push_back(h.name);
  }
  Document body;
  for (const Field& f : env.body.fields()) {
    if (f.key == "pipeline") {
      body.Append("pipeline", Value::Array({*stages[0]}));
    } else if (f.key == "cursor") {
      body.Append("cursor", Value::Doc(Document()));
    } else if (f.key != "lsid" && f.key != "txnNumber" && f.key != "autocommit" &&
               f.key != "startTransaction" && f.key != "$db") {
      body.Append(f.key, f.value);
    }
  }
  const std::string_view after = stage == "$collStats"    ? "ns"
                                 : stage == "$indexStats" ? "accesses"
                                                          : "type";
  std::vector<Document> rows;
  for (const std::string& shard : targets) {
    base::Result<Document> reply = RunOnShard(env, shard, db, body);
    if (!reply) return base::Unexpected(reply.error());
    base::Result<std::vector<DocPtr>> docs = Drain(env, shard, db, body, std::move(*reply));
    if (!docs) return base::Unexpected(docs.error());
    for (const DocPtr& d : *docs) rows.push_back(WithShard(d->tree(), after, shard));
  }
  stages.erase(stages.begin());
  StageContext context;
  base::Result<std::vector<Document>> out = RunStages(std::move(rows), stages, context);
  if (!out) return base::Unexpected(out.error());
  int64_t batch_size = 101;
  if (const Value* c = env.body.Get("cursor"); c != nullptr && c->type == Type::kDocument) {
    if (const Value* bs = c->doc.Get("batchSize")) bs->AsInt64(&batch_size);
  }
  std::deque<DocPtr> queue;
  for (Document& d : *out) queue.push_back(StoredDocument::FromTree(std::move(d)));
  base::Result<Batch> batch =
      env.state.cursors.Open(OwnerOf(env), ns, std::move(queue), batch_size, false);
  if (!batch) return base::Unexpected(batch.error());
  return CursorReply(ns, "firstBatch", std::move(*batch));
}

bool IsPassedOn(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "find",          "insert",        "update",      "delete",
      "findAndModify", "findandmodify", "count",       "distinct",
      "aggregate",     "create",        "drop",        "dropDatabase",
      "createIndexes", "dropIndexes",   "listIndexes", "listCollections",
      "collMod",       "dbStats",       "collStats",   "validate"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// Holds the placement lock shared, or alone for a write that may move a document.
class PlacementLock {
 public:
  PlacementLock(PlacementMutex& mu, bool exclusive) NO_THREAD_SAFETY_ANALYSIS
      : mu_(mu),
        exclusive_(exclusive) {
    if (exclusive_) {
      mu_.lock();
    } else {
      mu_.lock_shared();
    }
  }
  ~PlacementLock() NO_THREAD_SAFETY_ANALYSIS {
    if (exclusive_) {
      mu_.unlock();
    } else {
      mu_.unlock_shared();
    }
  }
  PlacementLock(const PlacementLock&) = delete;
  PlacementLock& operator=(const PlacementLock&) = delete;

 private:
  PlacementMutex& mu_;
  const bool exclusive_;
};

// Moves the config.collections entry of a renamed sharded collection to its new name; its
// chunks stay with its UUID. REQUIRES: the router store's mu is held.
base::Error MoveShardingEntry(CommandEnv& env, const std::string& from, const std::string& to)
    REQUIRES(env.state.store.mu) {
  Collection* colls = env.state.store.GetCollection("config", "collections");
  std::optional<int64_t> rid = colls ? colls->FindById(Value::String(from)) : std::nullopt;
  if (!rid) return nullptr;
  std::optional<Document> entry = colls->ParseRecord(*rid);
  colls->Remove(*rid);
  if (!entry) return nullptr;
  entry->Set("_id", Value::String(to));
  return colls->Insert(std::move(*entry));
}

// renameCollection through the router. An unsharded collection is renamed by its database's
// primary shard, which must be the target database's too (a target database without an entry is
// placed there), so that a rename into another database is that shard's copy, rename and drop.
// A sharded collection is renamed within its database on every shard holding it (the primary
// first, whose answer is the reply) and its routing entry moves to the new name. A sharded
// target that dropTarget replaces loses its routing entries and its parts on other shards.
// A malformed command is left to the router's own handling, which refuses it.
std::optional<base::Result<Document>> RoutedRename(CommandEnv& env) {
  using R = base::Result<Document>;
  auto split = [](const Value* v) -> std::optional<std::pair<std::string, std::string>> {
    size_t dot = v != nullptr && v->type == Type::kString ? v->str.find('.') : std::string::npos;
    if (dot == std::string::npos) return std::nullopt;
    return std::pair{v->str.substr(0, dot), v->str.substr(dot + 1)};
  };
  auto from = split(&env.body.fields()[0].value);
  auto to = split(env.body.Get("to"));
  if (!from || !to) return std::nullopt;
  const std::string from_ns = from->first + "." + from->second;
  const std::string to_ns = to->first + "." + to->second;
  const Value* drop_target = env.body.Get("dropTarget");
  // Moving a routing entry changes where routed commands go: they wait.
  PlacementLock placement(env.state.data->shards->placement_mu(), true);
  std::string primary;
  std::optional<RoutingTable> source, target;
  {
    base::MutexLock lock(env.state.store.mu);
    source = LoadRoutingTable(env, from_ns);
    if (source && source->chunks.empty()) source.reset();
    target = LoadRoutingTable(env, to_ns);
    if (target && target->chunks.empty()) target.reset();
    if (source && to->first != from->first) {
      return R(base::Unexpected(CmdError(
          kIllegalOperation,
          fmt::format("Cannot rename the sharded collection {} into another database", from_ns))));
    }
    base::Result<std::string> p = DatabasePrimary(env, from->first);
    if (!p) return R(base::Unexpected(p.error()));
    primary = *p;
    if (base::Error err = EnsureDatabaseEntry(env, to->first, primary)) {
      return R(base::Unexpected(err));
    }
    base::Result<std::string> dest = DatabasePrimary(env, to->first);
    if (!dest) return R(base::Unexpected(dest.error()));
    if (*dest != primary) {
      return R(base::Unexpected(CmdError(
          kIllegalOperation,
          fmt::format("Source and destination collections must be on the same database primary "
                      "shard: {} is on {}, {} on {}",
                      from->first, primary, to->first, *dest))));
    }
    env.RecordWrite();  // the target database's entry, when it was made
  }
  if (target && (drop_target == nullptr || !Truthy(*drop_target))) {
    return R(base::Unexpected(CmdError(kNamespaceExists, "target namespace exists")));
  }
  std::vector<std::string> shards{primary};
  if (source) {
    for (const std::string& s : source->shards) {
      if (s != primary) shards.push_back(s);
    }
  }
  std::optional<R> reply;
  for (const std::string& shard : shards) {
    R res = Forward(env, shard, env.body);
    if (shard == primary) {
      if (!res) return res;
      reply = std::move(res);
      continue;
    }
    const CommandError* ce = res ? nullptr : base::As<CommandError>(res.error());
    if (!res && (ce == nullptr || ce->code() != kNamespaceNotFound)) return res;
  }
  if (target) {
    for (const std::string& shard : target->shards) {
      if (std::find(shards.begin(), shards.end(), shard) != shards.end()) continue;
      Document drop;
      drop.Append("drop", Value::String(to->second));
      (void)RunOnShard(env, shard, to->first, std::move(drop));
    }
  }
  if (source || target) {
    base::MutexLock lock(env.state.store.mu);
    if (target) ForgetSharding(env, to_ns, target->uuid);
    if (source) {
      if (base::Error err = MoveShardingEntry(env, from_ns, to_ns)) return R(base::Unexpected(err));
    }
    env.RecordWrite();
  }
  return reply ? std::move(*reply) : R(Document());
}

std::optional<base::Result<Document>> RouteCommand(CommandEnv& env, bool exclusive) {
  if (env.name == "getMore" || env.name == "killCursors") return RouteCursorCommand(env);
  if (env.name == "renameCollection") return RoutedRename(env);
  if (env.name == "aggregate" && env.body.Get("$_passthroughToShard") != nullptr) {
    return PassThroughToShard(env);
  }
  if (env.name == "aggregate" && OpensChangeStream(env.body)) return std::nullopt;
  if (env.name == "listDatabases") return RoutedListDatabases(env);
  if (env.name == "bulkWrite") {
    PlacementLock placement(env.state.data->shards->placement_mu(), exclusive);
    return RouteBulkWrite(env);
  }
  if (env.name == "aggregate" && IsPerShardStage(FirstStage(env.body)) &&
      env.request.db != "config" && env.request.db != "local" &&
      (env.request.db != "admin" || FirstStage(env.body) == "$listCatalog")) {
    return PerShardStage(env);
  }
  const std::string& db = env.request.db;
  if (db == "admin" || db == "config" || db == "local" || !IsPassedOn(env.name)) {
    return std::nullopt;
  }
  const Value& first = env.body.fields()[0].value;
  std::string primary;
  std::optional<RoutingTable> table;
  Routed r;
  PlacementLock placement(env.state.data->shards->placement_mu(), exclusive);
  // A snapshot read sees one time on every shard.
  ReadTimeScope read_time(env);
  {
    base::MutexLock lock(env.state.store.mu);
    base::Result<std::string> p = DatabasePrimary(env, db);
    if (!p) return base::Result<Document>(base::Unexpected(p.error()));
    primary = *p;
    if (first.type == Type::kString) {
      r.db = db;
      r.coll = first.str;
      r.ns = db + "." + first.str;
      table = LoadRoutingTable(env, r.ns);
    }
  }
  if (env.name == "dropDatabase") {
    std::optional<base::Result<Document>> out;
    for (const ShardHandle& h : env.state.data->shards->shards()) {
      base::Result<Document> res = Forward(env, h.name, env.body);
      if (!res) return res;
      if (h.name == primary) out = std::move(res);
    }
    base::MutexLock lock(env.state.store.mu);
    if (Collection* dbs = env.state.store.GetCollection("config", "databases")) {
      if (std::optional<int64_t> rid = dbs->FindById(Value::String(db))) dbs->Remove(*rid);
    }
    env.RecordWrite();
    return out ? std::move(*out) : base::Result<Document>(Document());
  }
  if (!table || table->chunks.empty()) return Forward(env, primary, FullBody(env));
  r.table = std::move(*table);
  const std::string_view name = env.name;
  if (name == "insert") return ShardedInsert(env, r);
  if (name == "find") return ShardedFind(env, r);
  if (name == "count") return ShardedCount(env, r);
  if (name == "distinct") return ShardedDistinct(env, r);
  if (name == "update" || name == "delete") return ShardedWrite(env, r);
  if (name == "findAndModify" || name == "findandmodify") return ShardedFindAndModify(env, r);
  if (name == "createIndexes" || name == "dropIndexes" || name == "collMod" || name == "drop") {
    return Broadcast(env, r);
  }
  if (name == "aggregate") {
    const Value* pipeline = env.body.Get("pipeline");
    Document match;
    if (pipeline != nullptr && pipeline->type == Type::kArray && !pipeline->Items().empty()) {
      const Value* stage = pipeline->Items()[0];
      if (stage->type == Type::kDocument && stage->doc.Get("$match") != nullptr &&
          stage->doc.Get("$match")->type == Type::kDocument) {
        match = stage->doc.Get("$match")->doc;
      }
    }
    std::vector<std::string> targets = TargetShards(r.table, match);
    if (targets.size() == 1) return Forward(env, targets[0], env.body);
    return ShardedAggregate(env, r, targets);
  }
  // Listings and statistics of one collection: its first shard's answer.
  return Forward(env, r.table.shards.front(), env.body);
}

base::Error NoSuchTransaction(int64_t n) {
  return base::MakeError<CommandError>(
      kNoSuchTransaction,
      fmt::format("Transaction with {{ txnNumber: {} }} is not in progress on this router", n),
      std::vector<std::string>{"TransientTransactionError"});
}

// A shard's refusal to commit its part, as the router answers it: a write conflict or a
// transaction the shard no longer has means the whole transaction may be retried.
base::Error CommitRefusal(const base::Error& err) {
  const CommandError* ce = base::As<CommandError>(err);
  if (ce == nullptr || (ce->code() != kWriteConflict && ce->code() != kNoSuchTransaction)) {
    return err;
  }
  std::vector<std::string> labels = ce->labels();
  if (std::find(labels.begin(), labels.end(), "TransientTransactionError") == labels.end()) {
    labels.emplace_back("TransientTransactionError");
  }
  return base::MakeError<CommandError>(ce->code(), err.Message(), std::move(labels));
}

// Sends commitTransaction or abortTransaction to every shard the transaction reached.
//
// A commit over several shards is all or none. While routed commands wait (the placement lock,
// held exclusively), every participant is first asked with prepareTransaction whether its part
// can commit: the same checks as its commit (the transaction still open, its lifetime, the
// commit fail point, and its apply tried and put back: write conflicts, duplicate keys), after
// which the shard keeps the part prepared but holds no lock. When one refuses, all abort and the
// refusal is the answer. When all agree, each commits at one time chosen after the last agreed, and
// no routed reader sees the transaction done on one shard and not yet on another.
//
// What the placement lock guarantees between a shard's check and its apply: no routed command
// runs, so no write through a router can conflict with a prepared part, and a prepared part
// neither expires nor consults the fail point again. What it does not: a command sent to a
// shard directly in between can still write one of the part's documents, and that shard's
// apply then refuses with a write conflict. If no shard has applied yet, the rest abort; once
// one has, the rest still commit (the decision was made), and the answer carries the error.
base::Result<Document> EndTransaction(CommandEnv& env, RouterSession& s, int64_t n, bool commit)
    REQUIRES(s.mu) {
  if (n != s.txn_number || !s.in_txn) {
    if (commit && n == s.txn_number && s.committed) return Document();
    return base::Unexpected(NoSuchTransaction(n));
  }
  auto end = [&](const std::string& shard, std::string_view name, std::optional<Value> at,
                 bool past_fail_points = false) -> base::Result<Document> {
    Document body;
    body.Append(name, Value::Int32(1));
    CopySession(env.body, body);
    if (at) body.Append("commitTimestamp", *at);
    Request req;
    req.db = "admin";
    req.body = ForShard(shard, std::move(body));
    req.past_fail_points = past_fail_points;
    base::Result<Document> reply = RunPrepared(env, shard, req);
    if (!reply) return base::Unexpected(reply.error());
    return ReplyResult(std::move(*reply));
  };
  s.in_txn = false;
  std::vector<std::string> participants = std::move(s.participants);
  s.participants.clear();
  auto abort_from = [&](size_t first) {
    for (size_t j = first; j < participants.size(); ++j) {
      (void)end(participants[j], "abortTransaction", {});
    }
  };
  if (!commit) {
    abort_from(0);
    return Document();
  }
  if (participants.size() <= 1) {
    const Value at = env.state.clock.Tick();
    if (!participants.empty()) {
      base::Result<Document> r = end(participants[0], "commitTransaction", at);
      if (!r) return r;
    }
    s.committed = true;
    env.operation_time = at;
    return Document();
  }
  PlacementWriter placement(env.state.data->shards->placement_mu());
  for (const std::string& shard : participants) {
    base::Result<Document> r = end(shard, "prepareTransaction", {});
    if (!r) {
      abort_from(0);  // the refusing shard has aborted its part already; the others now do
      return base::Unexpected(CommitRefusal(r.error()));
    }
  }
  const Value at = env.state.clock.Tick();
  std::optional<base::Error> failed;
  for (size_t i = 0; i < participants.size(); ++i) {
    base::Result<Document> r = end(participants[i], "commitTransaction", at, true);
    if (r) continue;
    if (i == 0) {
      abort_from(1);
      return base::Unexpected(CommitRefusal(r.error()));
    }
    if (!failed) failed = r.error();
  }
  if (failed) return base::Unexpected(*failed);
  s.committed = true;
  env.operation_time = at;
  return Document();
}

}  // namespace

std::optional<base::Result<Document>> RouteToShards(CommandEnv& env) {
  if (env.state.data->shards == nullptr || env.state.topology->kind() != DeploymentKind::kRouter) {
    return std::nullopt;
  }
  const Value* lsid = env.body.Get("lsid");
  const Value* txn = env.body.Get("txnNumber");
  int64_t n = 0;
  if (lsid == nullptr || txn == nullptr || !txn->AsInt64(&n)) return RouteCommand(env, false);
  base::Result<std::string> key = SessionKey(*lsid);
  if (!key) return std::nullopt;  // the session rules refuse it
  std::shared_ptr<RouterSession> session = env.state.data->shards->Session(*key);
  base::MutexLock lock(session->mu);
  const bool ends = env.name == "commitTransaction" || env.name == "abortTransaction";
  if (ends) return EndTransaction(env, *session, n, env.name == "commitTransaction");
  if (env.body.Get("autocommit") != nullptr) {
    if (env.body.Get("startTransaction") != nullptr) {
      if (n <= session->txn_number) {
        return base::Result<Document>(base::Unexpected(CmdError(
            kConflictingOperationInProgress,
            fmt::format("Cannot start a transaction at given transaction number {}: it is not "
                        "newer than {}",
                        n, session->txn_number))));
      }
      if (session->in_txn) (void)EndTransaction(env, *session, session->txn_number, false);
      session->txn_number = n;
      session->in_txn = true;
      session->committed = false;
      session->participants.clear();
      const Value* rc = env.body.Get("readConcern");
      const Value* at =
          rc != nullptr && rc->type == Type::kDocument ? rc->doc.Get("atClusterTime") : nullptr;
      session->snapshot = at != nullptr ? *at : env.state.clock.Now();
    } else if (n != session->txn_number || !session->in_txn) {
      return base::Result<Document>(base::Unexpected(NoSuchTransaction(n)));
    }
    std::optional<base::Result<Document>> r;
    {
      SessionScope scope(session.get(), false);
      r = RouteCommand(env, false);
    }
    if (r && (!*r || (*r)->Get("writeErrors") != nullptr)) {
      // A failed statement ends the transaction on every shard it reached.
      (void)EndTransaction(env, *session, n, false);
    }
    return r;
  }
  if (!commands_internal::RetryableWriteCommand(env.name)) return RouteCommand(env, false);
  if (n < session->retry_number) {
    return base::Result<Document>(base::Unexpected(CmdError(
        kTransactionTooOld,
        fmt::format("Retryable write with txnNumber {} is prohibited on this session because a "
                    "newer retryable write with txnNumber {} has already started",
                    n, session->retry_number))));
  }
  if (n == session->retry_number && session->retry_reply) {
    return base::Result<Document>(*session->retry_reply);
  }
  session->retry_number = n;
  session->retry_reply.reset();
  const bool may_move = env.name == "update" || env.name == "findAndModify" ||
                        env.name == "findandmodify" || env.name == "bulkWrite";
  std::optional<base::Result<Document>> r;
  {
    SessionScope scope(nullptr, true);
    r = RouteCommand(env, may_move);
  }
  if (r && *r) session->retry_reply = **r;
  return r;
}

PlacementMutex::PlacementMutex() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&rw_, &attr);
  pthread_rwlockattr_destroy(&attr);
}
PlacementMutex::~PlacementMutex() { pthread_rwlock_destroy(&rw_); }
void PlacementMutex::lock() { pthread_rwlock_wrlock(&rw_); }
void PlacementMutex::unlock() { pthread_rwlock_unlock(&rw_); }
void PlacementMutex::lock_shared() { pthread_rwlock_rdlock(&rw_); }
void PlacementMutex::unlock_shared() { pthread_rwlock_unlock(&rw_); }

}  // namespace testcluster
