// testClusterGenerate and testClusterWorkload (workload.h): data made inside the server, written
// through RunCommand as a client's writes are.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>

#include <fmt/format.h>

#include "testcluster/auth/session.h"
#include "testcluster/commands/command_env.h"
#include "testcluster/commands/workload.h"
#include "testcluster/core/errors.h"
#include "testcluster/query/id_range.h"

namespace testcluster {
namespace {

constexpr int64_t kMaxGenerateCount = 100'000'000;
constexpr int64_t kMaxDocumentBytes = 16 * 1024 * 1024 - 1024;
constexpr size_t kGenerateBatchBytes = 4 * 1024 * 1024;
constexpr double kMaxOpsPerSecond = 100'000;

// Runs one command on the state as the connection's user; a failed reply, or the first write
// error of one that succeeded, becomes an error.
base::Result<Document> RunInternal(ServerState& state, ConnState& conn, std::string_view db,
                                   Document body) {
  Request request{.db = std::string(db), .body = std::move(body)};
  Outcome out = RunCommand(state, conn, request);
  if (out.after_reply) out.after_reply();
  Document& reply = out.reply;
  const Value* ok = reply.Get("ok");
  if (ok == nullptr || !Truthy(*ok)) {
    const Value* code = reply.Get("code");
    const Value* msg = reply.Get("errmsg");
    return base::Unexpected(CmdError(code != nullptr ? static_cast<int32_t>(code->num) : kBadValue,
                                     msg != nullptr ? msg->str : std::string("command failed")));
  }
  if (const Value* we = reply.Get("writeErrors"); we != nullptr) {
    std::vector<const Value*> items = we->Items();
    if (!items.empty() && items[0]->type == Type::kDocument) {
      const Value* code = items[0]->doc.Get("code");
      const Value* msg = items[0]->doc.Get("errmsg");
      return base::Unexpected(
          CmdError(code != nullptr ? static_cast<int32_t>(code->num) : kBadValue,
                   msg != nullptr ? msg->str : std::string("write error")));
    }
  }
  return std::move(reply);
}

// The documents of a reply's cursor.firstBatch, stored or built.
std::vector<Document> FirstBatch(const Document& reply) {
  std::vector<Document> out;
  const Value* cursor = reply.Get("cursor");
  const Value* batch = cursor != nullptr ? cursor->doc.Get("firstBatch") : nullptr;
  if (batch == nullptr) return out;
  if (batch->stored_items != nullptr) {
    for (const DocPtr& d : *batch->stored_items) out.push_back(d->tree());
  } else {
    for (const Value* v : batch->Items()) out.push_back(v->doc);
  }
  return out;
}

// The numeric _id at one end of the collection (direction 1: smallest, -1: largest), if any.
base::Result<std::optional<double>> EndId(ServerState& state, ConnState& conn, std::string_view db,
                                          std::string_view coll, int32_t direction) {
  Document type;
  type.Append("$type", Value::String("number"));
  Document filter;
  filter.Append("_id", Value::Doc(std::move(type)));
  Document sort;
  sort.Append("_id", Value::Int32(direction));
  Document projection;
  projection.Append("_id", Value::Int32(1));
  Document find;
  find.Append("find", Value::String(coll))
      .Append("filter", Value::Doc(std::move(filter)))
      .Append("sort", Value::Doc(std::move(sort)))
      .Append("projection", Value::Doc(std::move(projection)))
      .Append("limit", Value::Int32(1));
  base::Result<Document> reply = RunInternal(state, conn, db, std::move(find));
  if (!reply) return base::Unexpected(reply.error());
  std::vector<Document> docs = FirstBatch(*reply);
  if (docs.empty() || docs[0].Get("_id") == nullptr) return std::optional<double>();
  return std::optional<double>(docs[0].Get("_id")->AsDouble());
}

// [lowest, next) of the numeric _ids of a collection: next is one past the largest.
base::Error IdRange(ServerState& state, ConnState& conn, WorkloadNamespace& ns) {
  base::Result<std::optional<double>> low = EndId(state, conn, ns.db, ns.collection, 1);
  if (!low) return low.error();
  base::Result<std::optional<double>> high = EndId(state, conn, ns.db, ns.collection, -1);
  if (!high) return high.error();
  auto clamp = [](double d) {
    if (std::isnan(d)) return 0.0;
    return std::clamp(d, -9.0e18, 9.0e18);
  };
  ns.lowest_id = *low ? static_cast<int64_t>(std::ceil(clamp(**low))) : 0;
  ns.next_id = *high ? static_cast<int64_t>(std::floor(clamp(**high))) + 1 : 0;
  if (ns.next_id < ns.lowest_id) ns.next_id = ns.lowest_id;
  return nullptr;
}

Document CountsDocument(const WorkloadCounts& c) {
  Document d;
  d.Append("inserts", Value::Int64(c.inserts))
      .Append("updates", Value::Int64(c.updates))
      .Append("deletes", Value::Int64(c.deletes))
      .Append("errors", Value::Int64(c.errors));
  if (!c.last_error.empty()) d.Append("lastError", Value::String(c.last_error));
  return d;
}

base::Result<int64_t> PositiveArg(const CommandEnv& env, std::string_view field, int64_t fallback,
                                  int64_t low, int64_t high) {
  base::Result<std::optional<int64_t>> v = IntArg(env, field);
  if (!v) return base::Unexpected(v.error());
  int64_t n = v->value_or(fallback);
  if (n < low || n > high) {
    return base::Unexpected(CmdError(
        kBadValue, fmt::format("{}.{} must be between {} and {}", env.name, field, low, high)));
  }
  return n;
}

// { testClusterGenerate: "<collection>", count, size (bytes, default 1024), seed } on a database:
// inserts count generated documents, _ids counting on from the largest numeric one. With a seed the
// documents depend on it and their _ids only (`t` is the _id in milliseconds after the epoch), so
// two deployments given the same command hold the same bytes.
base::Result<Document> Generate(CommandEnv& env) {
  base::Result<std::string> coll = CollectionArg(env);
  if (!coll) return base::Unexpected(coll.error());
  if (env.body.Get("count") == nullptr) {
    return base::Unexpected(CmdError(kFailedToParse, "testClusterGenerate needs a count"));
  }
  base::Result<int64_t> count = PositiveArg(env, "count", 0, 0, kMaxGenerateCount);
  if (!count) return base::Unexpected(count.error());
  base::Result<int64_t> size = PositiveArg(env, "size", 1024, 1, kMaxDocumentBytes);
  if (!size) return base::Unexpected(size.error());
  base::Result<std::optional<int64_t>> seed = IntArg(env, "seed");
  if (!seed) return base::Unexpected(seed.error());
  WorkloadNamespace ns{.db = env.request.db, .collection = *coll};
  if (base::Error err = IdRange(env.state, env.conn, ns)) return base::Unexpected(err);
  std::mt19937_64 random(*seed ? static_cast<uint64_t>(**seed) : std::random_device{}());
  int64_t inserted = 0;
  while (inserted < *count) {
    std::vector<Value> docs;
    size_t bytes = 0;
    while (inserted + static_cast<int64_t>(docs.size()) < *count && bytes < kGenerateBatchBytes &&
           docs.size() < 1000) {
      const int64_t id = ns.next_id + inserted + static_cast<int64_t>(docs.size());
      Document d =
          GeneratedDocument(id, *size, random(), *seed ? std::optional<int64_t>(id) : std::nullopt);
      bytes += static_cast<size_t>(*size);
      docs.push_back(Value::Doc(std::move(d)));
    }
    size_t n = docs.size();
    Document insert;
    insert.Append("insert", Value::String(*coll))
        .Append("documents", Value::Array(std::move(docs)));
    base::Result<Document> reply =
        RunInternal(env.state, env.conn, env.request.db, std::move(insert));
    if (!reply) {
      const CommandError* ce = base::As<CommandError>(reply.error());
      return base::Unexpected(
          CmdError(ce != nullptr ? ce->code() : kBadValue,
                   fmt::format("testClusterGenerate stopped after {} documents: {}", inserted,
                               reply.error().Message())));
    }
    inserted += static_cast<int64_t>(n);
  }
  {
    // The collection's range reads find its _id order made, as a server's _id index always is.
    // Built at the first one instead, it cost a sync's partitioning about 0.25 s a million
    // documents twice before any document was copied: in the transaction that reads the least and
    // greatest _id (on the transaction's copy of the store, which then goes) and again for the
    // sample of _ids. Once made, the order is kept up to date by the writes.
    base::MutexLock lock(env.store().mu);
    if (Collection* c = env.store().GetCollection(env.request.db, *coll)) {
      const struct IdRange everything {};
      (void)c->RecordsInIdRange(everything, false, 0);
    }
  }
  Document r;
  r.Append("inserted", Value::Int64(inserted))
      .Append("firstId", Value::Int64(ns.next_id))
      .Append("lastId", Value::Int64(ns.next_id + inserted - 1));
  return r;
}

base::Result<WorkloadSpec> ReadWorkloadSpec(CommandEnv& env) {
  WorkloadSpec spec;
  const Value* list = env.body.Get("namespaces");
  if (list == nullptr || list->type != Type::kArray || list->doc.empty()) {
    return base::Unexpected(CmdError(
        kBadValue, "testClusterWorkload start needs namespaces: a non-empty array of \"db.coll\""));
  }
  for (const Value* v : list->Items()) {
    size_t dot = v->type == Type::kString ? v->str.find('.') : std::string::npos;
    if (dot == std::string::npos || dot == 0 || dot + 1 == v->str.size()) {
      return base::Unexpected(CmdError(
          kInvalidNamespace,
          fmt::format("testClusterWorkload: {} is no \"db.coll\" namespace", ToDebugString(*v))));
    }
    std::string db = v->str.substr(0, dot);
    std::string coll = v->str.substr(dot + 1);
    if (base::Error err = ValidateCollectionName(db, coll)) return base::Unexpected(err);
    spec.namespaces.push_back({.db = db, .collection = coll});
  }
  if (const Value* rate = env.body.Get("rate"); rate != nullptr) {
    if (!rate->IsNumber() || !(rate->AsDouble() > 0) || rate->AsDouble() > kMaxOpsPerSecond) {
      return base::Unexpected(
          CmdError(kBadValue, fmt::format("testClusterWorkload.rate must be above 0 and at most {}",
                                          kMaxOpsPerSecond)));
    }
    spec.ops_per_second = rate->AsDouble();
  }
  for (auto [field, weight] :
       {std::pair{"insert", &spec.insert_weight}, std::pair{"update", &spec.update_weight},
        std::pair{"delete", &spec.delete_weight}}) {
    base::Result<int64_t> w = PositiveArg(env, field, 1, 0, 1'000'000);
    if (!w) return base::Unexpected(w.error());
    *weight = *w;
  }
  if (spec.insert_weight + spec.update_weight + spec.delete_weight == 0) {
    return base::Unexpected(
        CmdError(kBadValue, "testClusterWorkload: insert, update and delete are all 0"));
  }
  base::Result<int64_t> size = PositiveArg(env, "size", 256, 1, kMaxDocumentBytes);
  if (!size) return base::Unexpected(size.error());
  spec.document_bytes = *size;
  if (const Value* forms = env.body.Get("updateForms"); forms != nullptr) {
    if (forms->type != Type::kString || (forms->str != "set" && forms->str != "operators")) {
      return base::Unexpected(
          CmdError(kBadValue, "testClusterWorkload.updateForms must be \"set\" or \"operators\""));
    }
    spec.operator_updates = forms->str == "operators";
  }
  for (WorkloadNamespace& ns : spec.namespaces) {
    if (base::Error err = IdRange(env.state, env.conn, ns)) return base::Unexpected(err);
    base::MutexLock lock(env.store().mu);
    const Collection* c = env.store().GetCollection(ns.db, ns.collection);
    ns.capped = c != nullptr && c->capped();
  }
  return spec;
}

Document WorkloadStatus(const std::shared_ptr<Workload>& w) {
  Document r;
  r.Append("running", Value::Bool(w != nullptr && w->running()));
  Document counts = CountsDocument(w != nullptr ? w->counts() : WorkloadCounts{});
  for (Field& f : counts.fields()) r.Append(f.key, std::move(f.value));
  if (w != nullptr) {
    std::vector<Value> names;
    for (const WorkloadNamespace& ns : w->spec().namespaces) {
      names.push_back(Value::String(ns.db + "." + ns.collection));
    }
    r.Append("namespaces", Value::Array(std::move(names)))
        .Append("rate", Value::Double(w->spec().ops_per_second));
  }
  return r;
}

// { testClusterWorkload: "start", namespaces: ["db.coll", ...], rate, insert, update, delete,
//   size, updateForms } | { testClusterWorkload: "stop" } | { testClusterWorkload: "status" } on
//   admin.
base::Result<Document> WorkloadCommand(CommandEnv& env) {
  const Value& action = env.body.fields()[0].value;
  std::string_view what = action.type == Type::kString ? std::string_view(action.str) : "";
  ServerState& state = env.state;
  if (what == "status") {
    base::MutexLock lock(state.workload_mu);
    return WorkloadStatus(state.workload);
  }
  if (what == "stop") {
    std::shared_ptr<Workload> w;
    {
      base::MutexLock lock(state.workload_mu);
      w = state.workload;
    }
    if (w != nullptr) w->Stop();
    return WorkloadStatus(w);
  }
  if (what != "start") {
    return base::Unexpected(
        CmdError(kBadValue, "testClusterWorkload takes \"start\", \"stop\" or \"status\""));
  }
  base::Result<WorkloadSpec> spec = ReadWorkloadSpec(env);
  if (!spec) return base::Unexpected(spec.error());
  base::MutexLock lock(state.workload_mu);
  if (state.workload != nullptr && state.workload->running()) {
    return base::Unexpected(CmdError(kIllegalOperation, "a workload is already running"));
  }
  if (state.shutting_down()) {
    return base::Unexpected(CmdError(kShutdownInProgress, "the server is shutting down"));
  }
  state.workload = std::make_shared<Workload>(state, env.conn.auth->user(), std::move(*spec));
  return WorkloadStatus(state.workload);
}

const CommandSpec kWorkload[] = {
    {"testClusterGenerate", Generate, false, false, {"count", "size", "seed"}},
    {"testClusterWorkload",
     WorkloadCommand,
     true,
     false,
     {"namespaces", "rate", "insert", "update", "delete", "size", "updateForms"}},
};

}  // namespace

std::span<const CommandSpec> WorkloadCommands() { return kWorkload; }

Document GeneratedDocument(int64_t id, int64_t bytes, uint64_t random,
                           std::optional<int64_t> millis) {
  Document sub;
  sub.Append("x", Value::Int32(static_cast<int32_t>(id % 1000)))
      .Append("y", Value::Double(static_cast<double>(id) * 0.5));
  Document d;
  d.Append("_id", Value::Int64(id))
      .Append("seq", Value::Int64(id))
      .Append("n", Value::Int64(static_cast<int64_t>(random >> 1)))
      .Append("v", Value::Int64(0))
      .Append("t", Value::DateTime(millis.value_or(WallMillis())))
      .Append("name", Value::String(fmt::format("doc-{}", id)))
      .Append("tags", Value::Array({Value::String(fmt::format("a{}", id % 7)),
                                    Value::String(fmt::format("b{}", id % 11))}))
      .Append("sub", Value::Doc(std::move(sub)));
  // The pad element costs its type byte, "pad\0", the length and the closing NUL.
  constexpr int64_t kPadOverhead = 1 + 4 + 4 + 1;
  int64_t have = static_cast<int64_t>(EncodeDocument(d).size());
  int64_t pad = std::max<int64_t>(0, bytes - have - kPadOverhead);
  std::string text(static_cast<size_t>(pad), 'a');
  uint64_t x = random | 1;
  for (char& c : text) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>('a' + x % 26);
  }
  d.Append("pad", Value::String(text));
  return d;
}

Workload::Workload(ServerState& state, std::shared_ptr<const auth::User> user, WorkloadSpec spec)
    : state_(state), spec_(std::move(spec)) {
  thread_ = std::thread([this, user = std::move(user)]() mutable { Run(std::move(user)); });
}

Workload::~Workload() { Stop(); }

void Workload::Stop() {
  {
    base::MutexLock lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  base::MutexLock join(join_mu_);
  if (thread_.joinable()) thread_.join();
}

bool Workload::running() const {
  base::MutexLock lock(mu_);
  return !done_;
}

WorkloadCounts Workload::counts() const {
  base::MutexLock lock(mu_);
  return counts_;
}

void Workload::Run(std::shared_ptr<const auth::User> user) {
  ConnState conn;
  conn.connection_id = state_.next_connection_id.fetch_add(1);
  conn.app_name = "testClusterWorkload";
  conn.auth = std::make_shared<auth::AuthSession>(state_.auth);
  conn.auth->ActAs(std::move(user));
  std::vector<WorkloadNamespace> namespaces = spec_.namespaces;
  std::mt19937_64 random(std::random_device{}());
  const int64_t total = spec_.insert_weight + spec_.update_weight + spec_.delete_weight;
  const auto interval = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / spec_.ops_per_second));
  auto next = std::chrono::steady_clock::now();
  for (uint64_t op = 0;; ++op) {
    {
      base::MutexLock lock(mu_);
      cv_.wait_until(lock, next, [this]() REQUIRES(mu_) { return stop_; });
      if (stop_ || state_.shutting_down()) break;
    }
    next += interval;
    auto now = std::chrono::steady_clock::now();
    if (now - next > std::chrono::seconds(1)) next = now;  // behind: no burst to catch up

    WorkloadNamespace& ns = namespaces[op % namespaces.size()];
    int64_t pick = static_cast<int64_t>(random() % static_cast<uint64_t>(total));
    Document body;
    int kind = pick < spec_.insert_weight                         ? 0
               : pick < spec_.insert_weight + spec_.update_weight ? 1
                                                                  : 2;
    int64_t span = ns.next_id - ns.lowest_id;
    if (kind != 0 && span <= 0) kind = 0;  // nothing to change yet
    int64_t target =
        span > 0 ? ns.lowest_id + static_cast<int64_t>(random() % static_cast<uint64_t>(span)) : 0;
    Document q;
    q.Append("_id", Value::Int64(target));
    if (kind == 0) {
      body.Append("insert", Value::String(ns.collection))
          .Append("documents", Value::Array({Value::Doc(GeneratedDocument(
                                   ns.next_id, spec_.document_bytes, random()))}));
    } else if (kind == 1 && spec_.operator_updates && !ns.capped) {
      body.Append("update", Value::String(ns.collection))
          .Append("updates", Value::Array({Value::Doc(OperatorUpdateStatement(
                                 OperatorUpdateTarget(ns.lowest_id, ns.next_id, random()), random(),
                                 random() % OperatorUpdateFormCount()))}));
    } else if (kind == 1) {
      Document set;
      set.Append("n", Value::Int64(static_cast<int64_t>(random() >> 1)))
          .Append("t", Value::DateTime(WallMillis()));
      Document inc;
      inc.Append("v", Value::Int64(1));
      Document u;
      u.Append("$set", Value::Doc(std::move(set))).Append("$inc", Value::Doc(std::move(inc)));
      Document statement;
      statement.Append("q", Value::Doc(std::move(q))).Append("u", Value::Doc(std::move(u)));
      body.Append("update", Value::String(ns.collection))
          .Append("updates", Value::Array({Value::Doc(std::move(statement))}));
    } else {
      Document statement;
      statement.Append("q", Value::Doc(std::move(q))).Append("limit", Value::Int32(1));
      body.Append("delete", Value::String(ns.collection))
          .Append("deletes", Value::Array({Value::Doc(std::move(statement))}));
    }
    base::Result<Document> reply = RunInternal(state_, conn, ns.db, std::move(body));
    if (kind == 0) ++ns.next_id;  // a failed insert's _id is not tried again
    base::MutexLock lock(mu_);
    if (!reply) {
      ++counts_.errors;
      counts_.last_error = fmt::format("{} on {}.{}: {}",
                                       kind == 0   ? "insert"
                                       : kind == 1 ? "update"
                                                   : "delete",
                                       ns.db, ns.collection, reply.error().Message());
    } else {
      ++(kind == 0 ? counts_.inserts : kind == 1 ? counts_.updates : counts_.deletes);
    }
  }
  base::MutexLock lock(mu_);
  done_ = true;
}

}  // namespace testcluster
