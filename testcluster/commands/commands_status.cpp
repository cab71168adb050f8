// Status and maintenance commands of a real server: appendOplogNote, serverStatus, dbStats,
// connectionStatus and setUserWriteBlockMode, with this server's own testClusterSetReported for
// the statistics a test wants reported instead of measured (reported_values.h).

#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>

#include "testcluster/auth/session.h"
#include "testcluster/auth/user_store.h"
#include "testcluster/commands/authorization.h"
#include "testcluster/commands/command_env.h"
#include "testcluster/commands/command_rules.h"
#include "testcluster/commands/oplog_notes.h"
#include "testcluster/commands/shard_registry.h"
#include "testcluster/core/errors.h"

namespace testcluster {
namespace {

// {appendOplogNote: 1, data: {...}, maxClusterTime}: a no-op note in this replica set's history
// at the next cluster time, which the reply's operationTime reports. It changes no document, so
// no change stream shows it, but it moves the set's newest time on (a router's merged stream
// waits for every shard's). A maxClusterTime below the set's own newest entry (not the clock,
// which other sets of a sharded deployment move too) fails 209; the reply still has the time.
// On a router of a sharded deployment every shard takes the note, and the router fails 209 only
// when every shard did, with the highest of their times.
// The router's appendOplogNote: the command on every shard's primary.
base::Result<Document> AppendOplogNoteOnShards(CommandEnv& env) {
  // Sends the note to one shard after another and sorts the replies into accepted, refused as
  // stale and failed. A missing primary or any other failure ends the loop at once, and the shards
  // already visited keep their note. The highest time counts accepting and refusing shards alike.
  uint64_t highest = 0;
  size_t refused = 0;
  std::string message;
  const std::vector<ShardHandle>& shards = env.state.data->shards->shards();
  for (const ShardHandle& h : shards) {
    ServerState* primary = h.primary();
    if (primary == nullptr) {
      return base::Unexpected(
          CmdError(kHostUnreachable, fmt::format("shard {} has no primary", h.name)));
    }
    // A fresh copy for each shard, so that what the command assigns in its connection state does
    // not replace the client's own.
    ConnState conn = env.conn;
    Request req;
    req.db = "admin";
    for (const Field& f : env.body.fields()) {
      // Only the command's own fields are passed on. Session fields such as lsid stay behind, and
      // the copy keeps the body's order.
      if (f.key == "appendOplogNote" || f.key == "data" || f.key == "maxClusterTime") {
        req.body.Append(f.key, f.value);
      }
    }
    Outcome out = RunCommand(*primary, conn, req);
    // The reply is consumed right here, so work the command left for after its reply has to be run
    // by this loop.
    if (out.after_reply) out.after_reply();
    const Document& reply = out.reply;
    const Value* time = reply.Get("operationTime");
    if (time != nullptr && time->type == Type::kTimestamp) {
      // The time is one 64-bit number with the seconds in the upper half and the increment in the
      // lower, so comparing the numbers compares the times.
      highest = std::max(highest, static_cast<uint64_t>(time->num));
    }
    const Value* ok = reply.Get("ok");
    if (ok != nullptr && ok->AsDouble() == 1) continue;
    const Value* code = reply.Get("code");
    const Value* errmsg = reply.Get("errmsg");
    // Only a stale cluster time is counted as a refusal and lets the loop go on. A failed reply
    // without a code is reported as an internal error.
    if (code == nullptr || code->num != kStaleClusterTime) {
      return base::Unexpected(
          CmdError(code != nullptr ? static_cast<int32_t>(code->num) : kInternalError,
                   fmt::format("appendOplogNote failed on shard {}: {}", h.name,
                               errmsg != nullptr ? errmsg->str : "")));
    }
    ++refused;
    // Keeps the first refusal's text, which the router's own error repeats if all the shards
    // refuse.
    if (message.empty() && errmsg != nullptr) message = errmsg->str;
  }
  // Splits the number again: 0x0000000500000002 becomes Timestamp(5, 2). It is set before the
  // result is chosen, so a refusal by every shard carries it too.
  env.operation_time =
      Value::Timestamp(static_cast<uint32_t>(highest >> 32), static_cast<uint32_t>(highest));
  // Without the test for an empty list, zero refusals out of zero shards would count as refused by
  // all.
  if (!shards.empty() && refused == shards.size()) {
    return base::Unexpected(CmdError(kStaleClusterTime, message));
  }
  return Document();
}

// Checks the arguments first, so that a router rejects a malformed command before any shard has
// taken the note. On other servers it compares maxClusterTime with the newest entry and then
// writes the note.
base::Result<Document> AppendOplogNote(CommandEnv& env) {
  const Value* data = env.body.Get("data");
  if (data == nullptr || data->type != Type::kDocument) {
    return base::Unexpected(CmdError(
        data == nullptr ? kFailedToParse : kTypeMismatch,
        data == nullptr ? "BSON field 'appendOplogNote.data' is missing but a required field"
                        : "BSON field 'appendOplogNote.data' must be an object"));
  }
  const Value* max = env.body.Get("maxClusterTime");
  if (max != nullptr && max->type != Type::kTimestamp) {
    return base::Unexpected(CmdError(
        kTypeMismatch, fmt::format("BSON field 'appendOplogNote.maxClusterTime' is the wrong "
                                   "type '{}', expected type 'timestamp'",
                                   TypeName(max->type))));
  }
  if (env.state.data->shards != nullptr && env.state.topology->kind() == DeploymentKind::kRouter) {
    return AppendOplogNoteOnShards(env);
  }
  ChangeLog& log = env.state.store.changes();
  if (max != nullptr) {
    uint64_t newest = log.NewestPoint().ts_bits;
    // A strict comparison: with the newest entry at (5, 2), a maxClusterTime of (5, 1) fails and
    // (5, 2) still passes.
    if (static_cast<uint64_t>(max->num) < newest) {
      Value at =
          Value::Timestamp(static_cast<uint32_t>(newest >> 32), static_cast<uint32_t>(newest));
      env.operation_time = at;
      return base::Unexpected(
          CmdError(kStaleClusterTime,
                   fmt::format("maxClusterTime value {} is less than the newest entry's time {}",
                               ToDebugString(*max), ToDebugString(at))));
    }
  }
  env.operation_time = WriteOplogNote(*env.state.data);
  return Document();
}

// The value at a dotted path of d, or null.
const Value* AtPath(const Document& d, std::string_view path) {
  // Follows one path segment per call: "dbStats.fsUsedSize" looks up dbStats, then fsUsedSize
  // inside it. Without a dot, substr takes the whole path. A field whose own name contains a dot
  // cannot be reached.
  size_t dot = path.find('.');
  const Value* v = d.Get(path.substr(0, dot));
  // Returning here on npos also keeps the dot + 1 below from wrapping round to 0, which would
  // repeat the same path without end.
  if (v == nullptr || dot == std::string_view::npos) return v;
  if (v->type != Type::kDocument) return nullptr;
  return AtPath(v->doc, path.substr(dot + 1));
}

// Puts `over`'s fields into d: documents merge into documents, other values replace.
void Overlay(Document& d, const Document& over) {
  // Changes d in place. {mem: {bits: 64, resident: 0}} overlaid with {mem: {resident: 5}} keeps
  // bits and changes resident; if either side is not a document, the new value replaces the old
  // one whole.
  for (const Field& f : over.fields()) {
    Value* have = d.Get(f.key);
    if (have != nullptr && have->type == Type::kDocument && f.value.type == Type::kDocument) {
      Overlay(have->doc, f.value.doc);
    } else {
      d.Set(f.key, f.value);
    }
  }
}

Value Int64Value(int64_t n) { return Value::Int64(n); }

base::Result<Document> ServerStatus(CommandEnv& env) {
  const ServerOptions& o = env.state.options;
  // Held in a local for the whole call, because the pointer taken from it further down points into
  // this document.
  Document reported = env.state.reported.Get();
  // All the uptime fields come from this one reading and so agree: 2500 ms gives uptime 2.0,
  // uptimeMillis 2500 and uptimeEstimate 2, as the division drops the fraction before the
  // conversion to double.
  int64_t uptime_ms = SteadyMillis() - env.state.started_ms;
  Document r;
  r.Append("host", Value::String(env.state.me))
      .Append("version", Value::String(o.version))
      .Append("process", Value::String("quarro-testd"))
      .Append("pid", Int64Value(getpid()))
      .Append("uptime", Value::Double(static_cast<double>(uptime_ms / 1000)))
      .Append("uptimeMillis", Int64Value(uptime_ms))
      .Append("uptimeEstimate", Int64Value(uptime_ms / 1000))
      .Append("localTime", Value::DateTime(WallMillis()));
  Document opcounters;
  for (const char* k : {"insert", "query", "update", "delete", "getmore", "command"}) {
    opcounters.Append(k, Int64Value(0));
  }
  r.Append("opcounters", Value::Doc(std::move(opcounters)));
  Document query_executor;
  query_executor.Append("scannedObjects", Int64Value(env.state.scanned_objects.load()));
  Document metrics;
  metrics.Append("queryExecutor", Value::Doc(std::move(query_executor)));
  r.Append("metrics", Value::Doc(std::move(metrics)));
  Document connections;
  // The current count is fixed at 1, and available leaves that one out: a max_conns of 100 gives
  // 99. The cap of 1000000 also keeps the number within an int32.
  connections.Append("current", Value::Int32(1))
      .Append("available",
              Value::Int32(static_cast<int32_t>(std::min<int64_t>(o.max_conns, 1000000) - 1)))
      .Append("totalCreated", Int64Value(env.state.next_connection_id.load() - 1));
  r.Append("connections", Value::Doc(std::move(connections)));
  Document extra;
  extra.Append("note", Value::String("fields vary by platform"))
      .Append("user_time_us", Int64Value(0))
      .Append("system_time_us", Int64Value(0));
  r.Append("extra_info", Value::Doc(std::move(extra)));
  Document mem;
  mem.Append("bits", Value::Int32(64))
      .Append("resident", Value::Int32(0))
      .Append("virtual", Value::Int32(0))
      .Append("supported", Value::Bool(true));
  r.Append("mem", Value::Doc(std::move(mem)));
  Document queue;
  queue.Append("total", Value::Int32(0))
      .Append("readers", Value::Int32(0))
      .Append("writers", Value::Int32(0));
  Document global;
  // In microseconds, hence the factor of 1000 on the milliseconds.
  global.Append("totalTime", Int64Value(uptime_ms * 1000))
      .Append("currentQueue", Value::Doc(std::move(queue)));
  r.Append("globalLock", Value::Doc(std::move(global)));
  // Builds a new document on each call, since write and read each need one of their own.
  auto tickets = [] {
    Document normal;
    normal.Append("totalTimeQueuedMicros", Int64Value(0));
    Document t;
    t.Append("out", Value::Int32(0))
        .Append("available", Value::Int32(128))
        .Append("totalTickets", Value::Int32(128))
        .Append("queueLength", Int64Value(0))
        .Append("normalPriority", Value::Doc(std::move(normal)));
    return Value::Doc(std::move(t));
  };
  Document execution;
  execution.Append("write", tickets()).Append("read", tickets());
  Document queues;
  queues.Append("execution", Value::Doc(std::move(execution)));
  r.Append("queues", Value::Doc(std::move(queues)));
  if (const Value* set = reported.Get("serverStatus");
      set != nullptr && set->type == Type::kDocument) {
    // Runs after all the sections are built, so a test's values win over them, and before the
    // removal below, so a section the request turns off stays out even when a test set it.
    Overlay(r, set->doc);
  }
  // A serverStatus field given as 0 leaves the section out: {repl: 0}.
  for (size_t i = 1; i < env.body.size(); ++i) {
    const Field& f = env.body.fields()[i];
    if (f.value.IsNumber() && f.value.AsDouble() == 0) r.Remove(f.key);
  }
  return r;
}

// The bytes of the file system the server runs in, or the sizes a test set.
std::pair<int64_t, int64_t> FileSystemSizes(const CommandEnv& env, const Document& reported) {
  // Each size is settled on its own, from the weakest source to the strongest: the file system,
  // then the server's options, then what testClusterSetReported stored. In the options 0 means not
  // set.
  int64_t used = env.state.options.reported_sizes.fs_used_size;
  int64_t total = env.state.options.reported_sizes.fs_total_size;
  if (used == 0 || total == 0) {
    struct statvfs st {};
    if (statvfs(".", &st) == 0) {
      // statvfs counts its blocks in units of f_frsize. With 1000 blocks, 400 of them free, and a
      // unit of 4096, used is 600 * 4096 = 2457600. If the call fails, a size not set elsewhere
      // stays 0.
      int64_t block = static_cast<int64_t>(st.f_frsize);
      if (total == 0) total = static_cast<int64_t>(st.f_blocks) * block;
      if (used == 0) used = static_cast<int64_t>(st.f_blocks - st.f_bfree) * block;
    }
  }
  int64_t n = 0;
  // n is taken over only when AsInt64 succeeds, so a reported value that is no usable integer
  // leaves the earlier size in place.
  if (const Value* v = AtPath(reported, "dbStats.fsUsedSize"); v != nullptr && v->AsInt64(&n))
    used = n;
  if (const Value* v = AtPath(reported, "dbStats.fsTotalSize"); v != nullptr && v->AsInt64(&n))
    total = n;
  return {used, total};
}

// Sums the database's collections under the store's lock, then works out the sizes from those
// totals. The index size uses the average number of indexes per collection: 10 objects, 3 indexes
// and 2 collections give 10 * 3 * 16 / 2 = 240 bytes.
base::Result<Document> DbStats(CommandEnv& env) {
  if (base::Error err = ValidateDatabaseName(env.request.db)) return base::Unexpected(err);
  int64_t scale = 1;
  if (const Value* s = env.body.Get("scale")) {
    if (!s->IsNumber()) {
      return base::Unexpected(CmdError(kTypeMismatch, "scale has to be a number"));
    }
    double d = s->AsDouble();
    // Written as a negation so that NaN, for which every comparison is false, is rejected too.
    // Fractions below 1 fail as well, which keeps the truncated scale from being 0 and the
    // divisions below from dividing by it.
    if (!(d >= 1)) {
      return base::Unexpected(CmdError(kBadValue, "Scale factor must be greater than zero"));
    }
    scale = static_cast<int64_t>(d);
  }
  int64_t collections = 0, views = 0, objects = 0, data_size = 0, indexes = 0;
  {
    // The lock covers only the counting; the file system is asked after it is released.
    base::MutexLock lock(env.state.store.mu);
    auto db = env.state.store.databases().find(env.request.db);
    // A database that does not exist is no error: all the counts stay 0.
    if (db != env.state.store.databases().end()) {
      for (const auto& [name, c] : db->second.collections) {
        if (c->is_view()) {
          // A view adds to this count only, as it has no documents or indexes of its own to add
          // up.
          ++views;
          continue;
        }
        ++collections;
        objects += static_cast<int64_t>(c->size());
        indexes += static_cast<int64_t>(c->indexes().size());
        data_size += c->DocumentBytes();
      }
    }
  }
  // The in-memory store keeps documents as they are: storage is the data, an index entry is
  // counted at a fixed 16 bytes.
  int64_t index_size = objects * indexes * 16 / std::max<int64_t>(collections, 1);
  Document reported = env.state.reported.Get();
  auto [fs_used, fs_total] = FileSystemSizes(env, reported);
  Document r;
  // The data and index sizes are divided as integers, each on its own. With 1500 bytes of data,
  // 700 of index and a scale of 1000, dataSize is 1, indexSize 0 and totalSize 2, so the parts
  // need not add up to the total. avgObjSize is not scaled.
  r.Append("db", Value::String(env.request.db))
      .Append("collections", Int64Value(collections))
      .Append("views", Int64Value(views))
      .Append("objects", Int64Value(objects))
      .Append("avgObjSize",
              Value::Double(objects == 0 ? 0 : static_cast<double>(data_size) / objects))
      .Append("dataSize", Value::Double(static_cast<double>(data_size / scale)))
      .Append("storageSize", Value::Double(static_cast<double>(data_size / scale)))
      .Append("indexes", Int64Value(indexes))
      .Append("indexSize", Value::Double(static_cast<double>(index_size / scale)))
      .Append("totalSize", Value::Double(static_cast<double>((data_size + index_size) / scale)))
      .Append("scaleFactor", Int64Value(scale))
      // The filesystem figures keep their fraction, as a real server's do.
      .Append("fsUsedSize",
              Value::Double(static_cast<double>(fs_used) / static_cast<double>(scale)))
      .Append("fsTotalSize",
              Value::Double(static_cast<double>(fs_total) / static_cast<double>(scale)));
  return r;
}

// Builds the two-string documents of connectionStatus, such as {user, db} and {role, db}, with the
// fields in the order given.
Value Obj2(std::string_view k1, std::string_view v1, std::string_view k2, std::string_view v2) {
  Document d;
  d.Append(k1, Value::String(v1)).Append(k2, Value::String(v2));
  return Value::Doc(std::move(d));
}

base::Result<Document> ConnectionStatus(CommandEnv& env) {
  base::Result<bool> show = BoolArg(env, "showPrivileges", false);
  if (!show) return base::Unexpected(show.error());
  // The shared pointer keeps this user alive until the reply is built, even if the session's user
  // changes meanwhile. Null means that nobody is logged in, and the arrays stay empty.
  std::shared_ptr<const auth::User> user = env.conn.auth->user();
  std::vector<Value> users, roles, privileges;
  if (user != nullptr) {
    users.push_back(Obj2("user", user->name, "db", user->db));
    for (const auth::Role& role : user->roles) {
      roles.push_back(Obj2("role", role.role, "db", role.db));
    }
    if (*show) privileges = PrivilegesOf(*user);
  }
  Document info;
  info.Append("authenticatedUsers", Value::Array(std::move(users)))
      .Append("authenticatedUserRoles", Value::Array(std::move(roles)));
  // Without showPrivileges the field is left out altogether; with it, a connection without a user
  // gets an empty array.
  if (*show) info.Append("authenticatedUserPrivileges", Value::Array(std::move(privileges)));
  Document r;
  r.Append("authInfo", Value::Doc(std::move(info)));
  return r;
}

base::Result<Document> SetUserWriteBlockMode(CommandEnv& env) {
  const Value* global = env.body.Get("global");
  // One check covers a missing field and a wrong type; only the error code tells the two apart.
  if (global == nullptr || global->type != Type::kBoolean) {
    return base::Unexpected(
        CmdError(global == nullptr ? kFailedToParse : kTypeMismatch,
                 "BSON field 'setUserWriteBlockMode.global' must be given as a boolean"));
  }
  // Set on this server first, whatever its kind; num holds the boolean as a number.
  env.state.data->user_writes_blocked.store(global->num != 0);
  // A router passes the mode on to its shards, so their own members refuse user writes too.
  if (env.state.data->shards != nullptr && env.state.topology->kind() == DeploymentKind::kRouter) {
    for (const ShardHandle& h : env.state.data->shards->shards()) {
      if (ServerState* st = h.primary()) st->data->user_writes_blocked.store(global->num != 0);
    }
  }
  return Document();
}

// {testClusterSetReported: 1, serverStatus: {...}, dbStats: {fsUsedSize, fsTotalSize},
//  collStats: {"db.coll": {size, storageSize, count, totalIndexSize, nindexes,
//                          formatVersion: {<index name>: n}}}}: what this server reports from
// now on in place of what it measures (a null removes a setting).
base::Result<Document> SetReported(CommandEnv& env) {
  // The settings are gathered here and merged only once every field has passed, so one bad field
  // leaves the reported values unchanged.
  Document values;
  for (size_t i = 1; i < env.body.size(); ++i) {
    const Field& f = env.body.fields()[i];
    // $db is a string and would fail the document check below.
    if (f.key == "$db") continue;
    // This also refuses a null in place of a whole section, so a null that removes a setting has
    // to stand inside one.
    if (f.value.type != Type::kDocument) {
      return base::Unexpected(CmdError(
          kTypeMismatch, fmt::format("testClusterSetReported.{} must be a document", f.key)));
    }
    values.Append(f.key, f.value);
  }
  env.state.reported.Merge(values);
  return Document();
}

// dbStats and dbstats share one handler, so both spellings give the same reply.
const CommandSpec kStatus[] = {
    {"appendOplogNote", AppendOplogNote, true, false, {"data", "maxClusterTime"}, Access::kWrite},
    {"serverStatus",
     ServerStatus,
     false,
     false,
     {"repl", "metrics", "locks", "opcounters", "tessitor", "mirroredReads"}},
    {"dbStats", DbStats, false, false, {"scale", "freeStorage"}, Access::kRead},
    {"dbstats", DbStats, false, false, {"scale", "freeStorage"}, Access::kRead},
    {"connectionStatus", ConnectionStatus, false, false, {"showPrivileges"}},
    {"setUserWriteBlockMode", SetUserWriteBlockMode, true, false, {"global"}, Access::kWrite},
    {"testClusterSetReported", SetReported, true, false, {"serverStatus", "dbStats", "collStats"}},
};

}  // namespace

std::span<const CommandSpec> StatusCommands() { return kStatus; }

}  // namespace testcluster
