// The workload's moves (workload.h): a document of a collection sharded by a range of one field
// other than _id gets a key value of a chunk that another shard owns, by an update whose filter
// holds the whole key, so the router moves it to that shard within the write. The forms take
// turns: a retryable update, a retryable findAndModify and a transaction. The chunks are read
// from the router's config store at each move, so a chunk moved meanwhile is followed.
//
// Documents move one way only, from the first shard holding chunks to the others (and so at most
// once): no shard's stream then holds both the delete of a document that left and the insert of
// one that came, and in a transaction's events, which share one time, the delete of the first
// shard comes before the insert of another. A sync with one instance per source shard applies
// each shard's events on its own, so a document moved back and forth could reach a destination,
// whose chunks differ from the source's, in another order than it was written.

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "testcluster/commands/shard_routing.h"
#include "testcluster/commands/workload_internal.h"
#include "testcluster/core/errors.h"

namespace testcluster::workload_internal {
namespace {

// The values a new key is drawn from next to an open end of the key's range.
constexpr int64_t kOpenEndSpread = 1000;
// How many documents a move picks at most to find one to move.
constexpr int kPicks = 16;

// A whole number in [min, max) of a chunk's bounds on field, drawn from random; nullopt when
// the bounds are not numbers, MinKey or MaxKey, or hold no whole number.
std::optional<int64_t> ValueIn(const ChunkRange& chunk, const std::string& field, uint64_t random) {
  const Value* lo = chunk.min.Get(field);
  const Value* hi = chunk.max.Get(field);
  if (lo == nullptr || hi == nullptr) return std::nullopt;
  const bool open_lo = lo->type == Type::kMinKey;
  const bool open_hi = hi->type == Type::kMaxKey;
  if ((!open_lo && !lo->IsNumber()) || (!open_hi && !hi->IsNumber()) || (open_lo && open_hi)) {
    return std::nullopt;
  }
  // Bounds far from zero are left alone: nothing here needs them, and they would overflow.
  constexpr double kLimit = 1e15;
  if ((!open_lo && std::abs(lo->AsDouble()) > kLimit) ||
      (!open_hi && std::abs(hi->AsDouble()) > kLimit)) {
    return std::nullopt;
  }
  const auto spread = static_cast<int64_t>(random % kOpenEndSpread);
  if (open_lo) return static_cast<int64_t>(std::ceil(hi->AsDouble())) - 1 - spread;
  const auto first = static_cast<int64_t>(std::ceil(lo->AsDouble()));
  if (open_hi) return first + spread;
  const auto end = static_cast<int64_t>(std::ceil(hi->AsDouble()));  // one past the last
  if (end <= first) return std::nullopt;
  return first + static_cast<int64_t>(random % static_cast<uint64_t>(end - first));
}

}  // namespace

std::string_view MoveFormName(MoveForm form) {
  switch (form) {
    case MoveForm::kUpdate:
      return "update";
    case MoveForm::kFindAndModify:
      return "findAndModify";
    case MoveForm::kTransaction:
      return "transaction";
  }
  return "move";
}

Value NewWorkloadLsid(std::mt19937_64& random) {
  std::array<uint8_t, 16> id{};
  for (uint8_t& b : id) b = static_cast<uint8_t>(random());
  id[6] = static_cast<uint8_t>((id[6] & 0x0f) | 0x40);
  id[8] = static_cast<uint8_t>((id[8] & 0x3f) | 0x80);
  Document lsid;
  lsid.Append("id", Value::Binary(4, id));
  return Value::Doc(std::move(lsid));
}

std::string MoveKeyOf(ServerState& state, const std::string& db, const std::string& coll) {
  if (state.data->shards == nullptr || state.topology->kind() != DeploymentKind::kRouter) {
    return "";
  }
  base::MutexLock lock(state.store.mu);
  std::optional<RoutingTable> table = LoadRoutingTable(state, db + "." + coll);
  if (!table || !table->hashed.empty() || table->key.size() != 1) return "";
  const Field& f = table->key.fields()[0];
  if (f.key == "_id" || f.key.find('.') != std::string::npos) return "";
  return f.key;
}

ShardMover::ShardMover(ServerState& state, ConnState& conn, std::mt19937_64& random)
    : state_(state), conn_(conn), random_(random), lsid_(NewWorkloadLsid(random)) {}

Document ShardMover::InSession(Document body) {
  body.Append("lsid", lsid_).Append("txnNumber", Value::Int64(++txn_number_));
  return body;
}

base::Result<std::optional<Value>> ShardMover::KeyOf(const WorkloadNamespace& ns, int64_t id) {
  Document filter;
  filter.Append("_id", Value::Int64(id));
  Document projection;
  projection.Append(ns.move_key, Value::Int32(1));
  Document find;
  find.Append("find", Value::String(ns.collection))
      .Append("filter", Value::Doc(std::move(filter)))
      .Append("projection", Value::Doc(std::move(projection)))
      .Append("limit", Value::Int32(1));
  base::Result<Document> reply = RunWorkloadCommand(state_, conn_, ns.db, std::move(find));
  if (!reply) return base::Unexpected(reply.error());
  std::vector<Document> docs = WorkloadFirstBatch(*reply);
  if (docs.empty()) return std::optional<Value>();
  const Value* key = docs[0].Get(ns.move_key);
  return std::optional<Value>(key != nullptr ? *key : Value::Null());
}

base::Result<bool> ShardMover::Move(const WorkloadNamespace& ns, MoveForm form) {
  const int64_t span = ns.next_id - ns.lowest_id;
  if (span <= 0) return false;
  const std::string name = ns.db + "." + ns.collection;
  // The chunks now; a document of the first shard holding chunks and a value of another's.
  std::optional<RoutingTable> table;
  {
    base::MutexLock lock(state_.store.mu);
    table = LoadRoutingTable(state_, name);
  }
  if (!table || table->shards.size() < 2) return false;
  const std::string& from = table->shards.front();
  std::vector<const ChunkRange*> targets;
  for (const ChunkRange& c : table->chunks) {
    if (c.shard != from) targets.push_back(&c);
  }
  std::optional<int64_t> value;
  for (size_t tries = 0; tries < targets.size() && !value; ++tries) {
    value = ValueIn(*targets[random_() % targets.size()], ns.move_key, random_());
  }
  if (!value) return false;
  int64_t id = 0;
  std::optional<Value> old;
  for (int tries = 0; tries < kPicks && !old; ++tries) {
    id = ns.lowest_id + static_cast<int64_t>(random_() % static_cast<uint64_t>(span));
    base::Result<std::optional<Value>> key = KeyOf(ns, id);
    if (!key) return base::Unexpected(key.error());
    if (!*key) continue;  // deleted
    Document key_value;
    key_value.Append(ns.move_key, **key);
    const ChunkRange* chunk = ChunkFor(*table, ShardKeyOf(table->key, key_value));
    if (chunk != nullptr && chunk->shard == from) old = std::move(*key);
  }
  if (!old) return false;

  Document q;
  q.Append("_id", Value::Int64(id)).Append(ns.move_key, *old);
  Document set;
  set.Append(ns.move_key, Value::Int64(*value));
  Document u;
  u.Append("$set", Value::Doc(std::move(set)));
  auto update = [&] {
    Document statement;
    statement.Append("q", Value::Doc(q)).Append("u", Value::Doc(u));
    Document body;
    body.Append("update", Value::String(ns.collection))
        .Append("updates", Value::Array({Value::Doc(std::move(statement))}));
    return body;
  };
  auto moved = [](const Document& reply) {
    const Value* n = reply.Get("nModified");
    return n != nullptr && n->IsNumber() && n->AsDouble() == 1;
  };
  switch (form) {
    case MoveForm::kUpdate: {
      base::Result<Document> r = RunWorkloadCommand(state_, conn_, ns.db, InSession(update()));
      if (!r) return base::Unexpected(r.error());
      return moved(*r);
    }
    case MoveForm::kFindAndModify: {
      Document body;
      body.Append("findAndModify", Value::String(ns.collection))
          .Append("query", Value::Doc(q))
          .Append("update", Value::Doc(u))
          .Append("new", Value::Bool(true));
      base::Result<Document> r =
          RunWorkloadCommand(state_, conn_, ns.db, InSession(std::move(body)));
      if (!r) return base::Unexpected(r.error());
      const Value* doc = r->Get("value");
      return doc != nullptr && doc->type == Type::kDocument;
    }
    case MoveForm::kTransaction: {
      Document body = InSession(update());
      const Value txn = *body.Get("txnNumber");
      body.Append("startTransaction", Value::Bool(true)).Append("autocommit", Value::Bool(false));
      auto end = [&](std::string_view command) {
        Document d;
        d.Append(command, Value::Int32(1))
            .Append("lsid", lsid_)
            .Append("txnNumber", txn)
            .Append("autocommit", Value::Bool(false));
        return RunWorkloadCommand(state_, conn_, "admin", std::move(d));
      };
      base::Result<Document> r = RunWorkloadCommand(state_, conn_, ns.db, std::move(body));
      if (!r || !moved(*r)) {
        (void)end("abortTransaction");
        if (!r) return base::Unexpected(r.error());
        return false;
      }
      base::Result<Document> committed = end("commitTransaction");
      if (!committed) return base::Unexpected(committed.error());
      return true;
    }
  }
  return base::Unexpected(CmdError(kBadValue, "unknown move form"));
}

}  // namespace testcluster::workload_internal
