// The handshake and the admin facts: hello and its old names, ping, buildInfo, hostInfo,
// getParameter, endSessions, configureFailPoint and listDatabases.

#include <chrono>

#include <fmt/format.h>

#include "testcluster/command_env.h"
#include "testcluster/errors.h"
#include "testcluster/matcher.h"

namespace testcluster {
namespace {

// Wall-clock milliseconds since the Unix epoch, the form DateTime values take in the replies. It
// reads the system clock and not state.clock, which supplies the optime in Hello, so the two need
// not agree.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The compressors both sides know, in the client's order of preference.
void NegotiateCompression(CommandEnv& env) {
  // Without a compression array the connection keeps the list an earlier handshake gave it. With
  // one, even an empty one, the old list is dropped and rebuilt, so repeated handshakes don't pile
  // up entries. Items that are not strings, unknown names and noop are skipped without an error.
  const Value* list = env.body.Get("compression");
  if (list == nullptr || list->type != Type::kArray) return;
  env.conn.compressors.clear();
  for (const Field& f : list->doc.fields()) {
    if (f.value.type != Type::kString) continue;
    std::optional<CompressorId> id = CompressorFromName(f.value.str);
    if (id && *id != CompressorId::kNoop) env.conn.compressors.push_back(*id);
  }
}

// The counter is fixed at 0, and AwaitTopologyChange treats only 0 together with this process id
// as current. The two must change together: with another counter here, a monitor echoing it would
// never be made to wait and would get its replies back to back.
Document TopologyVersion(const ClusterState& state) {
  Document tv;
  tv.Append("processId", state.process_id).Append("counter", Value::Int64(0));
  return tv;
}

// A streaming monitor sends the topologyVersion it last saw and how long the server may hold
// the reply. This server's topology never changes, so a current version waits the full time.
base::Error AwaitTopologyChange(CommandEnv& env) {
  const Value* tv = env.body.Get("topologyVersion");
  const Value* await = env.body.Get("maxAwaitTimeMS");
  // Neither field means a plain handshake, answered at once. One without the other is an error, so
  // past the next check both pointers can be dereferenced.
  if (tv == nullptr && await == nullptr) return nullptr;
  if (tv == nullptr || await == nullptr) {
    return CmdError(kBadValue, "topologyVersion must be provided with maxAwaitTimeMS");
  }
  int64_t ms = 0;
  if (!await->AsInt64(&ms) || ms < 0) {
    return CmdError(kBadValue, "maxAwaitTimeMS must be a non-negative integer");
  }
  if (tv->type != Type::kDocument) return CmdError(kTypeMismatch, "topologyVersion must be an object");
  const Value* pid = tv->doc.Get("processId");
  const Value* counter = tv->doc.Get("counter");
  // A version from another process, or one with a missing or mistyped part, is not an error: it
  // counts as out of date, so the reply goes out without a wait and carries the version to send
  // next time.
  bool current = pid != nullptr && pid->type == Type::kObjectId &&
                 pid->str == env.state.process_id.str && counter != nullptr &&
                 counter->IsNumber() && counter->AsDouble() == 0;
  if (current) env.state.SleepFor(ms);
  // Evaluated after the sleep, so a shutdown that began during the wait ends the stream with this
  // reply. Streaming also needs the client's consent in the request, and it applies to a stale
  // version as well as a current one.
  env.more_to_come = env.request.exhaust_allowed && !env.state.shutting_down();
  return nullptr;
}

// Serves all three handshake names. It first records what the client says about itself on the
// connection, then waits if a monitor asked for that, and only then builds the reply.
base::Result<Document> Hello(CommandEnv& env) {
  if (const Value* lb = env.body.Get("loadBalanced"); lb != nullptr && Truthy(*lb)) {
    return base::Unexpected(NotImplemented("load-balanced mode"));
  }
  if (const Value* client = env.body.Get("client"); client != nullptr &&
                                                     client->type == Type::kDocument) {
    if (const Value* app = client->doc.Get("application");
        app != nullptr && app->type == Type::kDocument) {
      if (const Value* n = app->doc.Get("name"); n != nullptr && n->type == Type::kString) {
        env.conn.app_name = n->str;
      }
    }
  }
  NegotiateCompression(env);
  // The wait comes before any of the reply is built, so localTime and lastWrite describe the
  // moment the reply leaves and not the moment the request came in.
  if (base::Error err = AwaitTopologyChange(env)) return base::Unexpected(err);

  const ServerOptions& o = env.state.options;
  bool repl = !o.repl_set.empty();
  Document r;
  if (const Value* ok = env.body.Get("helloOk"); ok != nullptr && Truthy(*ok)) {
    r.Append("helloOk", Value::Bool(true));
  }
  r.Append("topologyVersion", Value::Doc(TopologyVersion(env.state)));
  // The name the command was called by picks the field: hello gets isWritablePrimary, both older
  // spellings get ismaster.
  r.Append(env.name == "hello" ? "isWritablePrimary" : "ismaster", Value::Bool(true));
  // With an empty repl_set none of these fields is sent, and the reply describes a standalone
  // server. Otherwise it describes a set of one member, which is its own primary.
  if (repl) {
    r.Append("hosts", Value::Array({Value::String(env.state.me)}));
    r.Append("setName", Value::String(o.repl_set));
    r.Append("setVersion", Value::Int32(1));
    r.Append("secondary", Value::Bool(false));
    r.Append("primary", Value::String(env.state.me));
    r.Append("me", Value::String(env.state.me));
    r.Append("electionId", env.state.election_id);
    // One clock reading serves both opTime and majorityOpTime, so the majority point never trails
    // the last write.
    Value now = env.state.clock.Now();
    Document optime;
    optime.Append("ts", now).Append("t", Value::Int64(1));
    Document last_write;
    last_write.Append("opTime", Value::Doc(optime))
        .Append("lastWriteDate", Value::DateTime(NowMillis()))
        .Append("majorityOpTime", Value::Doc(optime))
        .Append("majorityWriteDate", Value::DateTime(NowMillis()));
    r.Append("lastWrite", Value::Doc(std::move(last_write)));
  }
  r.Append("maxBsonObjectSize", Value::Int32(o.max_bson_object_size));
  r.Append("maxMessageSizeBytes", Value::Int32(o.max_message_size_bytes));
  r.Append("maxWriteBatchSize", Value::Int32(o.max_write_batch_size));
  r.Append("localTime", Value::DateTime(NowMillis()));
  r.Append("logicalSessionTimeoutMinutes", Value::Int32(o.logical_session_timeout_minutes));
  r.Append("connectionId", Value::Int64(env.conn.connection_id));
  r.Append("minWireVersion", Value::Int32(o.min_wire_version));
  r.Append("maxWireVersion", Value::Int32(o.max_wire_version));
  r.Append("readOnly", Value::Bool(false));
  // Reads the connection's list and not this request's, so a later handshake without a compression
  // field still reports what was agreed before.
  if (!env.conn.compressors.empty()) {
    std::vector<Value> names;
    for (CompressorId id : env.conn.compressors) names.push_back(Value::String(CompressorName(id)));
    r.Append("compression", Value::Array(std::move(names)));
  }
  return r;
}

base::Result<Document> Ping(CommandEnv&) { return Document(); }

// Splits a version into its numbers, stopping at the first character that is neither a digit nor a
// dot: "7.0.5-rc1" gives 7, 0, 5 and "7.1" gives 7, 1, 0. The result has at least three parts,
// which lets callers index 0 to 2 unchecked, but it may have more.
std::vector<int> VersionParts(std::string_view version) {
  std::vector<int> parts;
  int n = 0;
  bool digits = false;
  for (char c : version) {
    if (c >= '0' && c <= '9') {
      n = n * 10 + (c - '0');
      digits = true;
    } else {
      if (digits) parts.push_back(n);
      n = 0;
      digits = false;
      if (c != '.') break;
    }
  }
  if (digits) parts.push_back(n);
  while (parts.size() < 3) parts.push_back(0);
  return parts;
}

base::Result<Document> BuildInfo(CommandEnv& env) {
  const ServerOptions& o = env.state.options;
  std::vector<int> parts = VersionParts(o.version);
  Document r;
  r.Append("version", Value::String(o.version));
  r.Append("gitVersion", Value::String("0000000000000000000000000000000000000000"));
  r.Append("versionArray", Value::Array({Value::Int32(parts[0]), Value::Int32(parts[1]),
                                         Value::Int32(parts[2]), Value::Int32(0)}));
  r.Append("modules", Value::Array({}));
  r.Append("bits", Value::Int32(64));
  r.Append("debug", Value::Bool(false));
  r.Append("maxBsonObjectSize", Value::Int32(o.max_bson_object_size));
  r.Append("storageEngines", Value::Array({Value::String("inMemory")}));
  return r;
}

base::Result<Document> HostInfoCmd(CommandEnv& env) {
  const HostInfo& h = env.state.options.host_info;
  Document system;
  system.Append("currentTime", Value::DateTime(NowMillis()))
      .Append("hostname", Value::String(h.hostname))
      .Append("cpuAddrSize", Value::Int32(64))
      .Append("memSizeMB", Value::Int64(h.mem_size_mb))
      .Append("memLimitMB", Value::Int64(h.mem_size_mb))
      .Append("numCores", Value::Int32(h.num_cores))
      .Append("cpuArch", Value::String(h.cpu_arch))
      .Append("numaEnabled", Value::Bool(false));
  Document os;
  os.Append("type", Value::String(h.os_type))
      .Append("name", Value::String(h.os_name))
      .Append("version", Value::String(h.os_version));
  Document r;
  r.Append("system", Value::Doc(std::move(system)))
      .Append("os", Value::Doc(std::move(os)))
      .Append("extra", Value::Doc({}));
  return r;
}

base::Result<Document> GetParameter(CommandEnv& env) {
  std::vector<int> parts = VersionParts(env.state.options.version);
  Document fcv;
  // Only major and minor count here: version "7.0.5" gives "7.0".
  fcv.Append("version", Value::String(fmt::format("{}.{}", parts[0], parts[1])));
  Document known;
  known.Append("featureCompatibilityVersion", Value::Doc(std::move(fcv)));
  known.Append("logLevel", Value::Int32(0));
  known.Append("transactionLifetimeLimitSeconds", Value::Int32(60));
  known.Append("maxBSONDepth", Value::Int32(200));

  // The first field is the command itself, so its value is the argument: "*" asks for every known
  // parameter. Otherwise parameters are picked by the presence of their names in the body,
  // whatever their values, so {getParameter: 1, logLevel: 0} still returns logLevel.
  const Value& first = env.body.fields()[0].value;
  bool all = first.type == Type::kString && first.str == "*";
  if (first.type == Type::kDocument) {
    return base::Unexpected(NotImplemented("getParameter with options"));
  }
  Document r;
  for (const Field& k : known.fields()) {
    if (all || env.body.Get(k.key) != nullptr) r.Append(k.key, k.value);
  }
  if (r.empty()) return base::Unexpected(CmdError(kInvalidOptions, "no option found to get"));
  return r;
}

// Checks only that the argument is an array; the ids are not looked at and no session state
// changes.
base::Result<Document> EndSessions(CommandEnv& env) {
  const Value& ids = env.body.fields()[0].value;
  if (ids.type != Type::kArray) {
    return base::Unexpected(CmdError(kTypeMismatch, "endSessions takes an array of session ids"));
  }
  return Document();
}

base::Result<Document> ConfigureFailPoint(CommandEnv& env) {
  if (base::Error err = env.state.failpoints.Configure(env.body)) return base::Unexpected(err);
  return Document();
}

base::Result<Document> ListDatabases(CommandEnv& env) {
  base::Result<std::optional<Document>> filter = FilterArg(env);
  if (!filter) return base::Unexpected(filter.error());
  base::Result<bool> name_only = BoolArg(env, "nameOnly", false);
  if (!name_only) return base::Unexpected(name_only.error());

  std::vector<Value> dbs;
  int64_t total = 0;
  {
    // Held for the whole scan, which encodes each document to learn its size. The time other users
    // of the store wait therefore grows with the amount of data, even with nameOnly.
    std::lock_guard<std::mutex> lock(env.state.store.mu);
    for (const auto& [name, db] : env.state.store.databases()) {
      int64_t size = 0;
      for (const auto& [cname, coll] : db.collections) {
        for (const Document* d : coll->NaturalOrder()) {
          size += static_cast<int64_t>(EncodeDocument(*d).size());
        }
      }
      Document entry;
      entry.Append("name", Value::String(name));
      if (!*name_only) {
        entry.Append("sizeOnDisk", Value::Int64(size)).Append("empty", Value::Bool(size == 0));
      }
      // The filter runs on this full entry and not on the one returned, so a filter on sizeOnDisk
      // or empty works with nameOnly too.
      Document probe;
      probe.Append("name", Value::String(name))
          .Append("sizeOnDisk", Value::Int64(size))
          .Append("empty", Value::Bool(size == 0));
      if (*filter && !Matches(**filter, probe)) continue;
      // Added after the filter, so totalSize covers only the databases listed.
      total += size;
      dbs.push_back(Value::Doc(std::move(entry)));
    }
  }
  Document r;
  r.Append("databases", Value::Array(std::move(dbs)));
  if (!*name_only) {
    r.Append("totalSize", Value::Int64(total));
    // Integer division rounds down: 3000000 bytes give 2, and anything under 1048576 gives 0.
    r.Append("totalSizeMb", Value::Int64(total / (1024 * 1024)));
  }
  return r;
}

// Must stay above kHandshake, whose entries read it: objects in one file are initialized in the
// order they are defined.
const std::vector<std::string_view> kHelloFields = {
    "helloOk", "client", "compression", "topologyVersion", "maxAwaitTimeMS",
    "saslSupportedMechs", "speculativeAuthenticate", "loadBalanced", "hostInfo"};

const CommandSpec kHandshake[] = {
    {"hello", Hello, false, true, kHelloFields},
    {"isMaster", Hello, false, true, kHelloFields},
    {"ismaster", Hello, false, true, kHelloFields},
};

const CommandSpec kAdmin[] = {
    {"ping", Ping, false, false, {}},
    {"buildInfo", BuildInfo, false, false, {}},
    {"buildinfo", BuildInfo, false, false, {}},
    {"hostInfo", HostInfoCmd, false, false, {}},
    {"getParameter", GetParameter, true, false,
     {"featureCompatibilityVersion", "logLevel", "transactionLifetimeLimitSeconds",
      "maxBSONDepth"}},
    {"endSessions", EndSessions, false, false, {}},
    {"configureFailPoint", ConfigureFailPoint, true, false, {"mode", "data"}},
    {"listDatabases", ListDatabases, true, false, {"filter", "nameOnly", "authorizedDatabases"}},
};

}  // namespace

// The spans point into arrays with static storage, so callers may keep them while the program
// runs. A static initializer in another file must not call these, since the arrays may not be
// filled yet.
std::span<const CommandSpec> HandshakeCommands() { return kHandshake; }
std::span<const CommandSpec> AdminCommands() { return kAdmin; }

}  // namespace testcluster
