// testClusterGenerate and testClusterWorkload (workload.h): data made inside the server, written
// through RunCommand as a client's writes are.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <tuple>

#include <fmt/format.h>

#include "testcluster/auth/session.h"
#include "testcluster/commands/command_env.h"
#include "testcluster/commands/workload.h"
#include "testcluster/commands/workload_internal.h"
#include "testcluster/core/errors.h"
#include "testcluster/query/id_range.h"

namespace testcluster {
namespace {

// Fills collections with generated documents and keeps a background load of writes going, both on
// request by command. Each statement goes through RunWorkloadCommand, which turns a failed reply
// or a write error into an error value. A start request is read into a WorkloadSpec, with each
// namespace's _id range looked up first, and the Workload built from it runs one thread for writes
// and, if asked, a second for DDL. The server's current workload is guarded by workload_mu; the
// stop flag, counters, quiet time and count of running threads are guarded by the workload's own
// mu_. Stopping sets the flag, wakes the threads and joins them, and the stopped workload stays in
// place so that its final counts can still be read.
constexpr int64_t kMaxGenerateCount = 100'000'000;
// 16,776,192 bytes. The size asked for covers the whole encoded document, and a replace may still
// add a move key's value on top of it.
constexpr int64_t kMaxDocumentBytes = 16 * 1024 * 1024 - 1024;
// A soft bound: it is tested before a document is added, so a batch can pass it by up to one
// document.
constexpr size_t kGenerateBatchBytes = 4 * 1024 * 1024;
constexpr double kMaxOpsPerSecond = 100'000;

using workload_internal::RunWorkloadCommand;
using workload_internal::WorkloadFirstBatch;

// The numeric _id at one end of the collection (direction 1: smallest, -1: largest), if any.
base::Result<std::optional<double>> EndId(ServerState& state, ConnState& conn, std::string_view db,
                                          std::string_view coll, int32_t direction) {
  // Without this filter the end of the sort order could be an _id of another type, such as a
  // string, which has no number to count on from.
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
  base::Result<Document> reply = RunWorkloadCommand(state, conn, db, std::move(find));
  if (!reply) return base::Unexpected(reply.error());
  std::vector<Document> docs = WorkloadFirstBatch(*reply);
  // Finding no numeric _id is a result and not an error, so that IdRange can start an empty range
  // at 0.
  if (docs.empty() || docs[0].Get("_id") == nullptr) return std::optional<double>();
  return std::optional<double>(docs[0].Get("_id")->AsDouble());
}

// [lowest, next) of the numeric _ids of a collection: next is one past the largest.
base::Error IdRange(ServerState& state, ConnState& conn, WorkloadNamespace& ns) {
  base::Result<std::optional<double>> low = EndId(state, conn, ns.db, ns.collection, 1);
  if (!low) return low.error();
  base::Result<std::optional<double>> high = EndId(state, conn, ns.db, ns.collection, -1);
  if (!high) return high.error();
  // Casting NaN or an out-of-range double to int64_t is undefined. 9.0e18 lies below the int64_t
  // maximum of about 9.22e18, so the + 1 below cannot overflow either.
  auto clamp = [](double d) {
    if (std::isnan(d)) return 0.0;
    return std::clamp(d, -9.0e18, 9.0e18);
  };
  // Rounding goes inwards to whole numbers: _ids from 2.5 to 7.5 give lowest 3 and next 8. With no
  // numeric _id both ends are 0, an empty range.
  ns.lowest_id = *low ? static_cast<int64_t>(std::ceil(clamp(**low))) : 0;
  ns.next_id = *high ? static_cast<int64_t>(std::floor(clamp(**high))) + 1 : 0;
  // The ends come from two separate reads, and documents may go in between: a lowest _id of 5
  // followed by no document at all would give next 0. Raising it keeps next - lowest from being
  // negative, which the choice of a target relies on.
  if (ns.next_id < ns.lowest_id) ns.next_id = ns.lowest_id;
  return nullptr;
}

Document CountsDocument(const WorkloadCounts& c) {
  Document d;
  d.Append("inserts", Value::Int64(c.inserts))
      .Append("updates", Value::Int64(c.updates))
      .Append("deletes", Value::Int64(c.deletes))
      .Append("replaces", Value::Int64(c.replaces))
      .Append("transactions", Value::Int64(c.transactions))
      .Append("moves", Value::Int64(c.moves));
  Document forms;
  // The enum value is the index into moves_by_form, so the names and the counts stay in step only
  // while both follow the order of MoveForm. Forms with a count of 0 are listed too.
  for (int i = 0; i < workload_internal::kMoveForms; ++i) {
    forms.Append(workload_internal::MoveFormName(static_cast<workload_internal::MoveForm>(i)),
                 Value::Int64(c.moves_by_form[static_cast<size_t>(i)]));
  }
  d.Append("moveForms", Value::Doc(std::move(forms)))
      .Append("ddl", Value::Int64(c.ddl))
      .Append("errors", Value::Int64(c.errors));
  if (!c.last_error.empty()) d.Append("lastError", Value::String(c.last_error));
  return d;
}

// An integer argument, or fallback when it is absent, held to [low, high] with both ends allowed.
// Zero passes when low is 0, as it is for count and for the weights; the fallback goes through the
// same check.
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
  // Tested apart from PositiveArg, whose fallback of 0 would turn a forgotten count into a
  // successful run that inserts nothing. An explicit count of 0 is accepted.
  if (env.body.Get("count") == nullptr) {
    return base::Unexpected(CmdError(kFailedToParse, "testClusterGenerate needs a count"));
  }
  base::Result<int64_t> count = PositiveArg(env, "count", 0, 0, kMaxGenerateCount);
  if (!count) return base::Unexpected(count.error());
  base::Result<int64_t> size = PositiveArg(env, "size", 1024, 1, kMaxDocumentBytes);
  if (!size) return base::Unexpected(size.error());
  // Kept optional rather than defaulted, because 0 is a seed like any other and differs from
  // having none.
  base::Result<std::optional<int64_t>> seed = IntArg(env, "seed");
  if (!seed) return base::Unexpected(seed.error());
  WorkloadNamespace ns{.db = env.request.db, .collection = *coll};
  // The range is read once, before the first batch. The _ids are then counted from it, so another
  // writer adding numeric _ids meanwhile can collide with them.
  if (base::Error err = IdRange(env.state, env.conn, ns)) return base::Unexpected(err);
  std::mt19937_64 random(*seed ? static_cast<uint64_t>(**seed) : std::random_device{}());
  int64_t inserted = 0;
  while (inserted < *count) {
    std::vector<Value> docs;
    size_t bytes = 0;
    // A batch ends at whichever bound comes first. At 1024 bytes a document that is 1000
    // documents; at 1 MiB it is 4, as 4 * 1,048,576 reaches kGenerateBatchBytes. Since bytes
    // starts at 0, each batch holds at least one document and the outer loop moves on.
    while (inserted + static_cast<int64_t>(docs.size()) < *count && bytes < kGenerateBatchBytes &&
           docs.size() < 1000) {
      // next_id stays at the first _id of the run. With next_id 501, 1000 documents inserted and 2
      // already in this batch, the _id is 1503.
      const int64_t id = ns.next_id + inserted + static_cast<int64_t>(docs.size());
      // Exactly one draw per document, so the contents for a seed do not depend on where the
      // batches are cut. Without a seed, the time is left to the wall clock.
      Document d =
          GeneratedDocument(id, *size, random(), *seed ? std::optional<int64_t>(id) : std::nullopt);
      // Adds the size asked for and not the encoded one. Documents asked to be smaller than their
      // fixed fields come out larger than this, and there the limit of 1000 holds the batch down.
      bytes += static_cast<size_t>(*size);
      docs.push_back(Value::Doc(std::move(d)));
    }
    // Taken now because docs is moved into the command below.
    size_t n = docs.size();
    Document insert;
    insert.Append("insert", Value::String(*coll))
        .Append("documents", Value::Array(std::move(docs)));
    base::Result<Document> reply =
        RunWorkloadCommand(env.state, env.conn, env.request.db, std::move(insert));
    // The command's own code is passed on where there is one, so a caller can still tell the
    // causes apart. The number in the message covers the batches that succeeded, not what the
    // failing one may have stored.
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
    // There may be no collection, for instance after a count of 0 on a name not yet in use.
    if (Collection* c = env.store().GetCollection(env.request.db, *coll)) {
      // The word struct is needed: the function IdRange above hides the type of the same name. The
      // call is made for its effect on the collection, and its records are dropped.
      const struct IdRange everything {};
      (void)c->RecordsInIdRange(everything, false, 0);
    }
  }
  Document r;
  // With nothing inserted, lastId is one below firstId: a count of 0 on an empty collection
  // reports 0 and -1.
  r.Append("inserted", Value::Int64(inserted))
      .Append("firstId", Value::Int64(ns.next_id))
      .Append("lastId", Value::Int64(ns.next_id + inserted - 1));
  return r;
}

// ddl: {rate: R (above 0), databases: ["db", ...] (not empty), crossDatabase: bool,
//   hashedIndexes: bool, cappedSize: "int" (the default) or "long"}.
base::Result<WorkloadDDLSpec> ReadDDLSpec(const Value& ddl) {
  if (ddl.type != Type::kDocument) {
    return base::Unexpected(CmdError(kTypeMismatch, "testClusterWorkload.ddl must be a document"));
  }
  WorkloadDDLSpec spec;
  // Walking the fields, rather than looking up the known ones, lets a misspelt name be refused in
  // the last branch. Optional fields that are absent keep the defaults of WorkloadDDLSpec.
  for (const Field& f : ddl.doc.fields()) {
    if (f.key == "rate") {
      // Written as !(x > 0) so that NaN is refused too: x <= 0 would be false for it and let it
      // through.
      if (!f.value.IsNumber() || !(f.value.AsDouble() > 0) || f.value.AsDouble() > 1000) {
        return base::Unexpected(
            CmdError(kBadValue, "testClusterWorkload.ddl.rate must be above 0 and at most 1000"));
      }
      spec.ops_per_second = f.value.AsDouble();
    } else if (f.key == "databases") {
      if (f.value.type != Type::kArray) {
        return base::Unexpected(
            CmdError(kTypeMismatch, "testClusterWorkload.ddl.databases must be an array"));
      }
      for (const Value* v : f.value.Items()) {
        if (v->type != Type::kString) {
          return base::Unexpected(CmdError(
              kTypeMismatch, "testClusterWorkload.ddl.databases must hold database names"));
        }
        // The validator takes a database and a collection together; \"dyn0\" fills the second
        // place so that the database name can be checked alone.
        if (base::Error err = ValidateCollectionName(v->str, "dyn0")) return base::Unexpected(err);
        spec.databases.push_back(v->str);
      }
    } else if (f.key == "crossDatabase") {
      if (f.value.type != Type::kBoolean) {
        return base::Unexpected(
            CmdError(kTypeMismatch, "testClusterWorkload.ddl.crossDatabase must be a bool"));
      }
      spec.cross_database = f.value.num != 0;
    } else if (f.key == "hashedIndexes") {
      if (f.value.type != Type::kBoolean) {
        return base::Unexpected(
            CmdError(kTypeMismatch, "testClusterWorkload.ddl.hashedIndexes must be a bool"));
      }
      spec.hashed_indexes = f.value.num != 0;
    } else if (f.key == "cappedSize") {
      if (f.value.type != Type::kString || (f.value.str != "int" && f.value.str != "long")) {
        return base::Unexpected(
            CmdError(kBadValue, "testClusterWorkload.ddl.cappedSize must be \"int\" or \"long\""));
      }
      spec.capped_size_long = f.value.str == "long";
    } else {
      return base::Unexpected(
          CmdError(kBadValue, fmt::format("testClusterWorkload.ddl has no field {}", f.key)));
    }
  }
  // A rate above 0 is also how the constructor and WorkloadStatus tell that DDL was asked for, so
  // a ddl document must not get past here without one.
  if (spec.ops_per_second <= 0 || spec.databases.empty()) {
    return base::Unexpected(CmdError(
        kBadValue, "testClusterWorkload.ddl needs a rate and a non-empty array of databases"));
  }
  // Refused at the start, as otherwise the option would be accepted and have no effect.
  if (spec.cross_database && !workload_internal::DDLMix::HasCrossDatabaseKind()) {
    return base::Unexpected(
        CmdError(kBadValue,
                 "testClusterWorkload.ddl.crossDatabase: no kind renames across "
                 "databases yet"));
  }
  return spec;
}

base::Result<WorkloadSpec> ReadWorkloadSpec(CommandEnv& env) {
  WorkloadSpec spec;
  const Value* list = env.body.Get("namespaces");
  if (list == nullptr || list->type != Type::kArray || list->doc.empty()) {
    return base::Unexpected(CmdError(
        kBadValue, "testClusterWorkload start needs namespaces: a non-empty array of \"db.coll\""));
  }
  for (const Value* v : list->Items()) {
    // The first dot splits the name, so \"db.a.b\" is collection \"a.b\" of database \"db\". A
    // value that is not a string takes the same error path as one without a dot; \".c\" and
    // \"db.\" are refused for their empty half.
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
    // As with the ddl rate, the negated comparison also refuses NaN. The rate is a divisor in Run,
    // so 0 must not get through.
    if (!rate->IsNumber() || !(rate->AsDouble() > 0) || rate->AsDouble() > kMaxOpsPerSecond) {
      return base::Unexpected(
          CmdError(kBadValue, fmt::format("testClusterWorkload.rate must be above 0 and at most {}",
                                          kMaxOpsPerSecond)));
    }
    spec.ops_per_second = rate->AsDouble();
  }
  // The fallback applies to each weight by itself. A start without weights mixes inserts, updates
  // and deletes evenly, while one with insert: 5 alone gives 5 to 1 to 1; to have inserts only,
  // update and delete must be set to 0.
  for (auto [field, weight, fallback] :
       {std::tuple{"insert", &spec.insert_weight, 1}, std::tuple{"update", &spec.update_weight, 1},
        std::tuple{"delete", &spec.delete_weight, 1},
        std::tuple{"replace", &spec.replace_weight, 0},
        std::tuple{"transaction", &spec.transaction_weight, 0},
        std::tuple{"move", &spec.move_weight, 0}}) {
    base::Result<int64_t> w = PositiveArg(env, field, fallback, 0, 1'000'000);
    if (!w) return base::Unexpected(w.error());
    *weight = *w;
  }
  // Run takes a random number modulo this sum, so 0 would be a division by zero. Six weights of at
  // most 1,000,000 cannot overflow it.
  if (spec.insert_weight + spec.update_weight + spec.delete_weight + spec.replace_weight +
          spec.transaction_weight + spec.move_weight ==
      0) {
    return base::Unexpected(CmdError(
        kBadValue,
        "testClusterWorkload: insert, update, delete, replace, transaction and move are all 0"));
  }
  if (const Value* ddl = env.body.Get("ddl"); ddl != nullptr) {
    base::Result<WorkloadDDLSpec> d = ReadDDLSpec(*ddl);
    if (!d) return base::Unexpected(d.error());
    spec.ddl = std::move(*d);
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
  bool movable = false;
  for (WorkloadNamespace& ns : spec.namespaces) {
    // These reads run on the caller's connection, before the workload has one of its own.
    if (base::Error err = IdRange(env.state, env.conn, ns)) return base::Unexpected(err);
    if (spec.move_weight > 0) {
      // Looked up only when moves have a weight. Otherwise move_key is left as it was, and Run
      // sets up no key lookup for replaces.
      ns.move_key = workload_internal::MoveKeyOf(env.state, ns.db, ns.collection);
      movable = movable || !ns.move_key.empty();
    }
    base::MutexLock lock(env.store().mu);
    const Collection* c = env.store().GetCollection(ns.db, ns.collection);
    // Read once at the start. A collection that does not exist yet counts as not capped, and stays
    // so for this workload even if it is created capped later.
    ns.capped = c != nullptr && c->capped();
  }
  // One movable namespace is enough, as Run sends the moves drawn for the others to it. This check
  // is also what keeps Run's list of movable namespaces from being empty when it is used as a
  // modulus.
  if (spec.move_weight > 0 && !movable) {
    return base::Unexpected(
        CmdError(kBadValue,
                 "testClusterWorkload.move needs a router and a namespace sharded by a range of "
                 "one field other than _id"));
  }
  return spec;
}

// Takes null for a server that has had no workload: it then reports running false and zero counts,
// without namespaces or rate. The spec is read without a lock because the threads do not change
// it.
Document WorkloadStatus(const std::shared_ptr<Workload>& w) {
  Document r;
  r.Append("running", Value::Bool(w != nullptr && w->running()));
  Document counts = CountsDocument(w != nullptr ? w->counts() : WorkloadCounts{});
  // The counts are laid flat beside running instead of nested, so a new counter must not share a
  // name with the fields added here.
  for (Field& f : counts.fields()) r.Append(f.key, std::move(f.value));
  if (w != nullptr) {
    std::vector<Value> names;
    for (const WorkloadNamespace& ns : w->spec().namespaces) {
      names.push_back(Value::String(ns.db + "." + ns.collection));
    }
    r.Append("namespaces", Value::Array(std::move(names)))
        .Append("rate", Value::Double(w->spec().ops_per_second));
    if (w->spec().ddl.ops_per_second > 0) {
      std::vector<Value> dbs;
      for (const std::string& db : w->spec().ddl.databases) dbs.push_back(Value::String(db));
      Document ddl;
      ddl.Append("rate", Value::Double(w->spec().ddl.ops_per_second))
          .Append("databases", Value::Array(std::move(dbs)));
      r.Append("ddlSpec", Value::Doc(std::move(ddl)));
    }
  }
  return r;
}

// { testClusterWorkload: "start", namespaces: ["db.coll", ...], rate, insert, update, delete,
//   replace, transaction, move, size, updateForms,
//   ddl: {rate, databases, crossDatabase, hashedIndexes, cappedSize} }
//   |
// { testClusterWorkload: "stop" } | { testClusterWorkload: "status" } on admin.
base::Result<Document> WorkloadCommand(CommandEnv& env) {
  // The first field of a command is its name, and here its value is the action. A value that is
  // not a string becomes an empty action and ends in the error below.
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
      // Only the pointer is copied under the lock. Stop waits for the operation in progress, and
      // holding workload_mu for that long would block status and start. The copy also keeps the
      // workload alive if a start replaces it meanwhile.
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
  // Done before workload_mu is taken, since reading the spec runs find commands for each
  // namespace.
  base::Result<WorkloadSpec> spec = ReadWorkloadSpec(env);
  if (!spec) return base::Unexpected(spec.error());
  // Held from the check to the assignment, so that two starts at once cannot both find nothing
  // running.
  base::MutexLock lock(state.workload_mu);
  if (state.workload != nullptr && state.workload->running()) {
    return base::Unexpected(CmdError(kIllegalOperation, "a workload is already running"));
  }
  if (state.shutting_down()) {
    return base::Unexpected(CmdError(kShutdownInProgress, "the server is shutting down"));
  }
  // The workload acts as the user who started it. Dropping the previous one here may run its
  // destructor, which joins its threads; they have already counted themselves out, so that wait is
  // short.
  state.workload = std::make_shared<Workload>(state, env.conn.auth->user(), std::move(*spec));
  return WorkloadStatus(state.workload);
}

const CommandSpec kWorkload[] = {
    {"testClusterGenerate", Generate, false, false, {"count", "size", "seed"}},
    {"testClusterWorkload",
     WorkloadCommand,
     true,
     false,
     {"namespaces", "rate", "insert", "update", "delete", "replace", "transaction", "move", "size",
      "ddl", "updateForms"}},
};

}  // namespace

// The span points into the static table, so it stays valid for the life of the program.
std::span<const CommandSpec> WorkloadCommands() { return kWorkload; }

Document GeneratedDocument(int64_t id, int64_t bytes, uint64_t random,
                           std::optional<int64_t> millis) {
  // All fields but n, t and pad follow from the _id. For 1010, x is 10, y is 505.0, the name is
  // doc-1010 and the tags are a2 and b9. The shift for n drops one bit so that the value fits
  // int64_t without a sign.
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
  // The fields so far are encoded to learn their length, and pad fills the rest. If they take 190
  // bytes and 256 are wanted, pad gets 56 letters: 190 + 10 + 56. When too little room is left,
  // pad is empty and the document is longer than asked.
  int64_t have = static_cast<int64_t>(EncodeDocument(d).size());
  int64_t pad = std::max<int64_t>(0, bytes - have - kPadOverhead);
  std::string text(static_cast<size_t>(pad), 'a');
  // The shifts and xors below would keep a state of 0 at 0 for ever; setting the lowest bit rules
  // that out.
  uint64_t x = random | 1;
  // The letters are derived from the one random value passed in, so the padding's length does not
  // change how many numbers the caller's generator has given out.
  for (char& c : text) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>('a' + x % 26);
  }
  d.Append("pad", Value::String(text));
  return d;
}

namespace workload_internal {

// Runs body as one command on conn and returns its reply, or an error if the command or its first
// failed statement reports one. Callers therefore need not look into the reply for failures.
base::Result<Document> RunWorkloadCommand(ServerState& state, ConnState& conn, std::string_view db,
                                          Document body) {
  Request request{.db = std::string(db), .body = std::move(body)};
  Outcome out = RunCommand(state, conn, request);
  // No network layer sits between this call and its reply, so work put off until after the reply
  // is run here, whether or not the command succeeded.
  if (out.after_reply) out.after_reply();
  Document& reply = out.reply;
  const Value* ok = reply.Get("ok");
  if (ok == nullptr || !Truthy(*ok)) {
    const Value* code = reply.Get("code");
    const Value* msg = reply.Get("errmsg");
    return base::Unexpected(CmdError(code != nullptr ? static_cast<int32_t>(code->num) : kBadValue,
                                     msg != nullptr ? msg->str : std::string("command failed")));
  }
  // A write command can answer ok while single statements failed, and those are listed here. Just
  // the first is reported, which is enough for the single-statement writes of the workload.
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
  // reply is a reference into out, so without the move the whole document would be copied.
  return std::move(reply);
}

// The documents of a cursor reply's first batch, copied so that they outlive the reply; empty when
// there is no cursor or batch. Later batches are not fetched, which suits finds with a small
// limit.
std::vector<Document> WorkloadFirstBatch(const Document& reply) {
  std::vector<Document> out;
  const Value* cursor = reply.Get("cursor");
  const Value* batch = cursor != nullptr ? cursor->doc.Get("firstBatch") : nullptr;
  if (batch == nullptr) return out;
  // A batch comes in one of two shapes: shared stored documents, or a plain array of values. Both
  // must be handled, or some replies would look empty.
  if (batch->stored_items != nullptr) {
    for (const DocPtr& d : *batch->stored_items) out.push_back(d->tree());
  } else {
    for (const Value* v : batch->Items()) out.push_back(v->doc);
  }
  return out;
}

}  // namespace workload_internal

namespace {

// The order matters: RunTransaction picks kinds by number, 0 for insert, 1 for update and 3 for
// replace.
enum class CrudKind { kInsert, kUpdate, kDelete, kReplace, kTransaction, kMove };

std::string_view CrudKindName(CrudKind k) {
  switch (k) {
    case CrudKind::kInsert:
      return "insert";
    case CrudKind::kUpdate:
      return "update";
    case CrudKind::kDelete:
      return "delete";
    case CrudKind::kReplace:
      return "replace";
    case CrudKind::kTransaction:
      return "transaction";
    case CrudKind::kMove:
      return "move";
  }
  return "write";
}

// The update of one document: n and t set, v incremented (the size stays, so capped collections
// take it).
Document UpdateModifier(std::mt19937_64& random) {
  // The increment makes v the number of these updates since the document was inserted or last
  // replaced, as GeneratedDocument starts it at 0.
  Document set;
  set.Append("n", Value::Int64(static_cast<int64_t>(random() >> 1)))
      .Append("t", Value::DateTime(WallMillis()));
  Document inc;
  inc.Append("v", Value::Int64(1));
  Document u;
  u.Append("$set", Value::Doc(std::move(set))).Append("$inc", Value::Doc(std::move(inc)));
  return u;
}

// The move key's value of a document of a namespace with one (workload.h), nullopt when unknown.
using KeyLookup = std::function<std::optional<Value>(const WorkloadNamespace& ns, int64_t id)>;

// The command of one write of `kind` (not a transaction or a move) to ns; an insert takes
// ns.next_id. With operator_updates, an update of a collection that is not capped takes one of
// the forms of workload_updates.cpp. A replace in a namespace with a move key keeps the
// document's value of it (from key_of), in its filter as well, as moves change it.
Document WriteCommand(CrudKind kind, WorkloadNamespace& ns, int64_t document_bytes,
                      std::mt19937_64& random, bool operator_updates = false,
                      const KeyLookup& key_of = nullptr) {
  const int64_t span = ns.next_id - ns.lowest_id;
  // This changes the local copy only. A caller that counts by kind has to make the same test
  // itself, as Run does.
  if (span <= 0) kind = CrudKind::kInsert;  // nothing to change yet
  // Lowest 10, next 15 and a draw of 7 give 10 + 7 % 5 = 12. Deletes do not narrow the range, so
  // the target may already be gone; the write then simply matches nothing.
  const int64_t target =
      span > 0 ? ns.lowest_id + static_cast<int64_t>(random() % static_cast<uint64_t>(span)) : 0;
  Document q;
  q.Append("_id", Value::Int64(target));
  Document body;
  // Capped collections fall through to the plain $set and $inc, which keep a document's size.
  if (kind == CrudKind::kUpdate && operator_updates && !ns.capped) {
    body.Append("update", Value::String(ns.collection))
        .Append("updates", Value::Array({Value::Doc(OperatorUpdateStatement(
                               OperatorUpdateTarget(ns.lowest_id, ns.next_id, random()), random(),
                               random() % OperatorUpdateFormCount()))}));
    return body;
  }
  switch (kind) {
    case CrudKind::kUpdate:
    case CrudKind::kReplace: {
      Document u;
      if (kind == CrudKind::kUpdate) {
        u = UpdateModifier(random);
      } else {
        // Without _id: the document keeps its own (of whichever numeric type it has).
        u = GeneratedDocument(target, document_bytes, random());
        u.Remove("_id");
        if (!ns.move_key.empty() && key_of) {
          // With an unknown or null key the replacement goes out without one, and the filter is
          // the _id alone.
          if (std::optional<Value> key = key_of(ns, target); key && key->type != Type::kNull) {
            q.Append(ns.move_key, *key);
            u.Set(ns.move_key, *key);
          }
        }
      }
      Document statement;
      statement.Append("q", Value::Doc(std::move(q))).Append("u", Value::Doc(std::move(u)));
      body.Append("update", Value::String(ns.collection))
          .Append("updates", Value::Array({Value::Doc(std::move(statement))}));
      break;
    }
    case CrudKind::kDelete: {
      Document statement;
      statement.Append("q", Value::Doc(std::move(q))).Append("limit", Value::Int32(1));
      body.Append("delete", Value::String(ns.collection))
          .Append("deletes", Value::Array({Value::Doc(std::move(statement))}));
      break;
    }
    // Just inserts are meant to arrive here; a transaction or move passed by mistake would become
    // an insert as well.
    default:
      // next_id moves on while the command is built, before its outcome is known. Failed inserts
      // and aborted transactions therefore leave gaps in the _ids.
      body.Append("insert", Value::String(ns.collection))
          .Append("documents", Value::Array({Value::Doc(
                                   GeneratedDocument(ns.next_id++, document_bytes, random()))}));
      break;
  }
  return body;
}

// One committed transaction of 2 to 4 writes (inserts, updates, replaces) over the namespaces,
// in a session of its own; aborted when a statement fails.
base::Error RunTransaction(ServerState& state, ConnState& conn,
                           std::vector<WorkloadNamespace>& namespaces, int64_t document_bytes,
                           std::mt19937_64& random, const KeyLookup& key_of) {
  // A new session for each transaction is what lets txnNumber be 1 every time.
  const Value lsid = workload_internal::NewWorkloadLsid(random);
  // Adds the session fields that each statement of the transaction must carry, commit and abort
  // included. startTransaction goes with the first statement alone.
  auto session = [&](Document body, bool first) {
    body.Append("lsid", lsid).Append("txnNumber", Value::Int64(1));
    if (first) body.Append("startTransaction", Value::Bool(true));
    body.Append("autocommit", Value::Bool(false));
    return body;
  };
  const int writes = 2 + static_cast<int>(random() % 3);
  for (int i = 0; i < writes; ++i) {
    WorkloadNamespace& ns = namespaces[random() % namespaces.size()];
    // One draw in three gives 0, an insert. The others give 1 + 2 * 0 or 1 + 2 * 1, an update or a
    // replace, so each kind has about a third and a delete (2) cannot come up.
    const CrudKind kind = static_cast<CrudKind>(random() % 3 == 0 ? 0 : 1 + 2 * (random() % 2));
    base::Result<Document> r = RunWorkloadCommand(
        state, conn, ns.db,
        session(WriteCommand(kind, ns, document_bytes, random, false, key_of), i == 0));
    // The outcome of the abort is ignored, so that the caller sees the error that caused it.
    if (!r) {
      Document abort;
      abort.Append("abortTransaction", Value::Int32(1));
      (void)RunWorkloadCommand(state, conn, "admin", session(std::move(abort), false));
      return r.error();
    }
  }
  Document commit;
  commit.Append("commitTransaction", Value::Int32(1));
  // A failed commit is returned as it is, with no abort sent after it.
  base::Result<Document> r =
      RunWorkloadCommand(state, conn, "admin", session(std::move(commit), false));
  return r ? nullptr : r.error();
}

// Makes conn look like a client's connection, with an id and an application name of its own, and
// returns a session acting as user. The caller must store the session in conn.auth before running
// commands.
std::shared_ptr<auth::AuthSession> WorkloadAuth(ServerState& state, ConnState& conn,
                                                std::shared_ptr<const auth::User> user,
                                                std::string_view app_name) {
  conn.connection_id = state.next_connection_id.fetch_add(1);
  conn.app_name = std::string(app_name);
  auto session = std::make_shared<auth::AuthSession>(state.auth);
  session->ActAs(std::move(user));
  return session;
}

}  // namespace

// The threads use this as soon as they start, so spec_ and running_ have to be ready by then.
Workload::Workload(ServerState& state, std::shared_ptr<const auth::User> user, WorkloadSpec spec)
    : state_(state), spec_(std::move(spec)) {
  {
    base::MutexLock lock(mu_);
    // Set before either thread exists: a thread that ended early would otherwise have its
    // decrement overwritten, and running() would stay true.
    running_ = spec_.ddl.ops_per_second > 0 ? 2 : 1;
  }
  if (spec_.ddl.ops_per_second > 0) {
    // This thread takes a copy of user because the next one moves it away; the order of the two
    // matters.
    ddl_thread_ = std::thread([this, user]() mutable { RunDDL(std::move(user)); });
  }
  thread_ = std::thread([this, user = std::move(user)]() mutable { Run(std::move(user)); });
}

Workload::~Workload() { Stop(); }

// Can be called more than once and from several threads, and returns when both workload threads
// have ended. It must not be called from one of them, which would then join itself.
void Workload::Stop() {
  {
    base::MutexLock lock(mu_);
    // Set under mu_, so that a thread between testing the flag and going to sleep cannot miss the
    // wake-up.
    stop_ = true;
  }
  cv_.notify_all();
  // A second mutex, because the threads need mu_ to finish and joining them while holding it would
  // deadlock. It makes a second Stop wait for the first, after which nothing is left to join.
  base::MutexLock join(join_mu_);
  if (thread_.joinable()) thread_.join();
  if (ddl_thread_.joinable()) ddl_thread_.join();
}

// True until both threads have left their loops, so it can still be true for a while after the
// stop flag is set.
bool Workload::running() const {
  base::MutexLock lock(mu_);
  return running_ > 0;
}

WorkloadCounts Workload::counts() const {
  base::MutexLock lock(mu_);
  return counts_;
}

// Sleeps until the given time or a stop, and returns false when the calling loop should end. A
// time already past does not sleep but still checks for the stop. It takes mu_, so callers must
// not hold it.
bool Workload::WaitUntil(std::chrono::steady_clock::time_point until) {
  base::MutexLock lock(mu_);
  cv_.wait_until(lock, until, [this]() REQUIRES(mu_) { return stop_; });
  return !stop_ && !state_.shutting_down();
}

void Workload::CountError(std::string text) {
  base::MutexLock lock(mu_);
  ++counts_.errors;
  // Only the latest text is kept, while the counter covers all failures.
  counts_.last_error = std::move(text);
}

void Workload::Run(std::shared_ptr<const auth::User> user) {
  ConnState conn;
  conn.auth = WorkloadAuth(state_, conn, std::move(user), "testClusterWorkload");
  // A copy of its own: next_id advances as documents are inserted, while spec_ stays unchanged for
  // WorkloadStatus to read from other threads.
  std::vector<WorkloadNamespace> namespaces = spec_.namespaces;
  std::mt19937_64 random(std::random_device{}());
  const std::pair<CrudKind, int64_t> weights[] = {
      {CrudKind::kInsert, spec_.insert_weight},
      {CrudKind::kUpdate, spec_.update_weight},
      {CrudKind::kDelete, spec_.delete_weight},
      {CrudKind::kReplace, spec_.replace_weight},
      {CrudKind::kTransaction, spec_.transaction_weight},
      {CrudKind::kMove, spec_.move_weight},
  };
  // Moves, and the move keys that replaces keep, when the workload moves documents.
  std::optional<workload_internal::ShardMover> mover;
  // Left empty when nothing moves, which WriteCommand takes as having no key to keep.
  KeyLookup key_of;
  std::vector<size_t> movable;  // the namespaces with a move key
  if (spec_.move_weight > 0) {
    mover.emplace(state_, conn, random);
    // A failed lookup counts as an unknown key, not as an error of the write. The reference to
    // mover is valid because both live until Run returns.
    key_of = [&mover](const WorkloadNamespace& ns, int64_t id) -> std::optional<Value> {
      base::Result<std::optional<Value>> key = mover->KeyOf(ns, id);
      return key ? *key : std::nullopt;
    };
    for (size_t i = 0; i < namespaces.size(); ++i) {
      if (!namespaces[i].move_key.empty()) movable.push_back(i);
    }
  }
  uint64_t moves_tried = 0;
  int64_t total = 0;
  for (const auto& [kind, w] : weights) total += w;
  // A rate of 250 gives 4,000,000 ns between operations.
  const auto interval = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / spec_.ops_per_second));
  auto next = std::chrono::steady_clock::now();
  for (uint64_t op = 0;; ++op) {
    if (!WaitUntil(next)) break;
    {
      // A DDL kind's quiet second holds every write.
      std::chrono::steady_clock::time_point quiet;
      {
        base::MutexLock lock(mu_);
        // Copied out under the lock and waited for without it, as WaitUntil locks mu_ itself.
        quiet = quiet_until_;
      }
      if (quiet > std::chrono::steady_clock::now()) {
        if (!WaitUntil(quiet)) break;
        // The schedule starts afresh, so the writes held back are not made up for in a burst.
        next = std::chrono::steady_clock::now();
      }
    }
    // The next time is counted from the planned one and not from now, so short delays are caught
    // up and the average rate holds. At 100 a second, an operation of 50 ms is followed by several
    // without a pause.
    next += interval;
    auto now = std::chrono::steady_clock::now();
    if (now - next > std::chrono::seconds(1)) next = now;  // behind: no burst to catch up

    // Namespaces take turns by operation number, and the kind is drawn separately.
    WorkloadNamespace* picked = &namespaces[op % namespaces.size()];
    int64_t pick = static_cast<int64_t>(random() % static_cast<uint64_t>(total));
    CrudKind kind = CrudKind::kInsert;
    // Walks the weights, taking each off the draw until it fits. With 5, 1 and 1, a draw of 5 is
    // not below 5, becomes 0 and falls on update. The draw is below the total, so some kind always
    // matches.
    for (const auto& [k, w] : weights) {
      if (pick < w) {
        kind = k;
        break;
      }
      pick -= w;
    }
    // A namespace without a move key cannot take a move, so the movable ones take turns at it
    // instead.
    if (kind == CrudKind::kMove && picked->move_key.empty()) {
      picked = &namespaces[movable[moves_tried % movable.size()]];
    }
    WorkloadNamespace& ns = *picked;
    base::Error err;
    auto form = workload_internal::MoveForm::kUpdate;
    if (kind == CrudKind::kTransaction) {
      err = RunTransaction(state_, conn, namespaces, spec_.document_bytes, random, key_of);
    } else if (kind == CrudKind::kMove) {
      // The forms take turns too. The counter also rises for moves that fail or find nothing, so
      // one form that keeps failing does not hold up the others.
      form =
          static_cast<workload_internal::MoveForm>(moves_tried++ % workload_internal::kMoveForms);
      base::Result<bool> moved = mover->Move(ns, form);
      if (!moved) {
        err = moved.error();
      } else if (!*moved) {
        // Counted neither as a move nor as an error.
        continue;  // nothing to move (the document picked is gone)
      }
    } else {
      // The same test as in WriteCommand, made here so that the insert it turns into is counted
      // and reported as one.
      if (ns.next_id - ns.lowest_id <= 0) kind = CrudKind::kInsert;
      // A failed insert's _id is not tried again.
      base::Result<Document> reply = RunWorkloadCommand(
          state_, conn, ns.db,
          WriteCommand(kind, ns, spec_.document_bytes, random, spec_.operator_updates, key_of));
      if (!reply) err = reply.error();
    }
    if (err) {
      std::string what(CrudKindName(kind));
      if (kind == CrudKind::kMove)
        what += fmt::format(" ({})", workload_internal::MoveFormName(form));
      CountError(fmt::format("{} on {}.{}: {}", what, ns.db, ns.collection, err.Message()));
      continue;
    }
    // Taken after the operation has finished, so status requests do not wait for a command to run.
    base::MutexLock lock(mu_);
    switch (kind) {
      case CrudKind::kInsert:
        ++counts_.inserts;
        break;
      case CrudKind::kUpdate:
        ++counts_.updates;
        break;
      case CrudKind::kDelete:
        ++counts_.deletes;
        break;
      case CrudKind::kReplace:
        ++counts_.replaces;
        break;
      case CrudKind::kTransaction:
        ++counts_.transactions;
        break;
      case CrudKind::kMove:
        ++counts_.moves;
        ++counts_.moves_by_form[static_cast<size_t>(form)];
        break;
    }
  }
  // Must come last: once both threads have done this, running() is false and a new start may
  // replace this workload.
  base::MutexLock lock(mu_);
  --running_;
}

void Workload::RunDDL(std::shared_ptr<const auth::User> user) {
  ConnState conn;
  conn.auth = WorkloadAuth(state_, conn, std::move(user), "testClusterWorkload DDL");
  std::mt19937_64 random(std::random_device{}());
  // Lives across all steps, so the mix can carry what it has made from one to the next.
  workload_internal::DDLMix mix(spec_.ddl);
  // What a DDL step may use of this thread. sleep returns false when the workload is ending, so a
  // step can give up early. The references point at locals of this function, so host must not
  // outlive it.
  workload_internal::DDLHost host{
      .state = state_,
      .conn = conn,
      .random = random,
      .document_bytes = spec_.document_bytes,
      .sleep =
          [this](std::chrono::milliseconds d) {
            return WaitUntil(std::chrono::steady_clock::now() + d);
          },
      .quiet =
          [this](std::chrono::milliseconds d) {
            base::MutexLock lock(mu_);
            // The write thread reads this before its next operation; a write already under way is
            // not waited for.
            quiet_until_ = std::chrono::steady_clock::now() + d;
          },
  };
  const auto interval =
      std::chrono::nanoseconds(static_cast<int64_t>(1e9 / spec_.ddl.ops_per_second));
  auto next = std::chrono::steady_clock::now();
  while (WaitUntil(next)) {
    next += interval;
    const workload_internal::DDLMix::Outcome out = mix.Step(host);
    const auto now = std::chrono::steady_clock::now();
    // The same rule as in Run: a step that put the schedule more than a second behind is not
    // followed by a burst.
    if (now - next > std::chrono::seconds(1)) next = now;
    // A failed step adds to the errors and not to ddl, and the loop goes on with the next one.
    if (out.err) {
      CountError(fmt::format("ddl {}: {}", out.kind, out.err.Message()));
      continue;
    }
    base::MutexLock lock(mu_);
    ++counts_.ddl;
  }
  base::MutexLock lock(mu_);
  --running_;
}

}  // namespace testcluster
