// The admin facts: ping, buildInfo, hostInfo, getParameter, endSessions, configureFailPoint and
// listDatabases.

#include <chrono>

#include <fmt/format.h>

#include "testcluster/commands/command_env.h"
#include "testcluster/commands/probe_support.h"
#include "testcluster/core/errors.h"
#include "testcluster/query/matcher.h"

namespace testcluster {
namespace {

// Answers administrative commands from the server's options, fail points, session catalog and
// store. A handler takes the command's CommandEnv and returns either the body of the reply or an
// error, and the kAdmin table at the end binds command names to handlers. endSessions and
// configureFailPoint change shared state, while the rest put together a report. Of the handlers
// here, only listDatabases takes the store's lock itself, because it walks the databases and their
// collections.
base::Result<Document> Ping(CommandEnv&) { return Document(); }

// Reads the leading dot-separated numbers and pads with zeros to at least three, which lets
// BuildInfo index parts 0 to 2 unchecked. "7.0.5-rc1" gives {7, 0, 5} and "8.1" gives {8, 1, 0}.
std::vector<int> VersionParts(std::string_view version) {
  std::vector<int> parts;
  int n = 0;
  bool digits = false;
  for (char c : version) {
    if (c >= '0' && c <= '9') {
      n = n * 10 + (c - '0');
      digits = true;
    } else {
      // The number before a separator is stored before the break, so the 5 of "7.0.5-rc1" is kept.
      // Clearing digits then stops the push after the loop from adding it twice.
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
  if (BuildInfoHasVersionArray(env.state)) {
    r.Append("versionArray", Value::Array({Value::Int32(parts[0]), Value::Int32(parts[1]),
                                           Value::Int32(parts[2]), Value::Int32(0)}));
  }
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
  // The number of available cores falls back to num_cores when the option is zero or negative.
  system.Append("currentTime", Value::DateTime(WallMillis()))
      .Append("hostname", Value::String(h.hostname))
      .Append("cpuAddrSize", Value::Int32(64))
      .Append("memSizeMB", Value::Int64(h.mem_size_mb))
      .Append("memLimitMB", Value::Int64(MemLimitMB(env.state)))
      .Append("numCores", Value::Int32(h.num_cores))
      .Append("numCoresAvailableToProcess",
              Value::Int32(h.num_cores_available > 0 ? h.num_cores_available : h.num_cores))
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

// Builds every parameter it knows, then copies the requested ones, so the reply keeps the order of
// this list and not that of the request.
base::Result<Document> GetParameter(CommandEnv& env) {
  Document fcv;
  // Get's result is dereferenced unchecked: the compatibility document must have a "version"
  // field.
  fcv.Append("version", *FeatureCompatibilityDocument(env.state).Get("version"));
  Document known;
  known.Append("featureCompatibilityVersion", Value::Doc(std::move(fcv)));
  known.Append("logLevel", Value::Int32(0));
  known.Append("transactionLifetimeLimitSeconds",
               Value::Int32(env.state.options.transaction_lifetime_limit_seconds));
  known.Append("maxBSONDepth", Value::Int32(200));
  known.Append("maxIndexBuildMemoryUsageMegabytes", IndexBuildMemoryParameter(env.state));

  const Value& first = env.body.fields()[0].value;
  bool all = first.type == Type::kString && first.str == "*";
  if (first.type == Type::kDocument) {
    return base::Unexpected(NotImplemented("getParameter with options"));
  }
  Document r;
  for (const Field& k : known.fields()) {
    // Only the presence of a key counts, not its value: {getParameter: 1, logLevel: 0} still
    // returns logLevel.
    if (all || env.body.Get(k.key) != nullptr) r.Append(k.key, k.value);
  }
  if (r.empty()) return base::Unexpected(CmdError(kInvalidOptions, "no option found to get"));
  return r;
}

// Works in two passes: all ids are turned into keys before the first session is ended, so one
// malformed id fails the command with no session ended.
base::Result<Document> EndSessions(CommandEnv& env) {
  const Value& ids = env.body.fields()[0].value;
  if (ids.type != Type::kArray) {
    return base::Unexpected(CmdError(kTypeMismatch, "endSessions takes an array of session ids"));
  }
  std::vector<std::string> keys;
  for (const Field& f : ids.doc.fields()) {
    base::Result<std::string> key = SessionKey(f.value);
    if (!key) return base::Unexpected(key.error());
    keys.push_back(std::move(*key));
  }
  for (const std::string& key : keys) env.state.data->sessions.End(key);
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
    // Held for the whole walk, since the loop refers to databases and collections inside the
    // store.
    base::MutexLock lock(env.state.store.mu);
    for (const auto& [name, db] : env.state.store.databases()) {
      int64_t size = 0;
      for (const auto& [cname, coll] : db.collections) {
        size += coll->DocumentBytes();
      }
      Document entry;
      entry.Append("name", Value::String(name));
      if (!*name_only) {
        entry.Append("sizeOnDisk", Value::Int64(size)).Append("empty", Value::Bool(size == 0));
      }
      // The filter sees all three fields even under nameOnly, so {sizeOnDisk: {$gt: 0}} works
      // there although the entry returned has only a name.
      Document probe;
      probe.Append("name", Value::String(name))
          .Append("sizeOnDisk", Value::Int64(size))
          .Append("empty", Value::Bool(size == 0));
      // Skipping comes before the sum, so totalSize covers just the databases listed.
      if (*filter && !Matches(**filter, probe)) continue;
      total += size;
      dbs.push_back(Value::Doc(std::move(entry)));
    }
  }
  Document r;
  r.Append("databases", Value::Array(std::move(dbs)));
  if (!*name_only) {
    r.Append("totalSize", Value::Int64(total));
    // Integer division rounds down: 1,500,000 bytes report 1, and anything under 1,048,576 reports
    // 0.
    r.Append("totalSizeMb", Value::Int64(total / (1024 * 1024)));
  }
  return r;
}

// The names listed for getParameter are the keys that GetParameter builds; keep the two in step
// when adding one.
const CommandSpec kAdmin[] = {
    {"ping", Ping, false, false, {}},
    {"buildInfo", BuildInfo, false, false, {}},
    {"buildinfo", BuildInfo, false, false, {}},
    {"hostInfo", HostInfoCmd, false, false, {}},
    {"getParameter",
     GetParameter,
     true,
     false,
     {"featureCompatibilityVersion", "logLevel", "transactionLifetimeLimitSeconds", "maxBSONDepth",
      "maxIndexBuildMemoryUsageMegabytes"}},
    {"endSessions", EndSessions, false, false, {}},
    {"configureFailPoint", ConfigureFailPoint, true, false, {"mode", "data"}},
    {"listDatabases",
     ListDatabases,
     true,
     false,
     {"filter", "nameOnly", "authorizedDatabases"},
     Access::kRead},
};

}  // namespace

// The span views a constant array that lives as long as the program, so callers may keep it.
std::span<const CommandSpec> AdminCommands() { return kAdmin; }

}  // namespace testcluster
