// getShardMap, getDefaultRWConcern, vantorVersion and the facts the cluster probes read
// (probe_support.h), with testClusterSetProbeFacts to change them.

#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "testcluster/commands/commands.h"
#include "testcluster/commands/probe_support.h"
#include "testcluster/commands/router_metadata.h"
#include "testcluster/core/errors.h"

namespace testcluster {
namespace {

constexpr int32_t kDefaultIndexBuildMemoryMB = 200;
constexpr int64_t kDefaultOplogMaxSizeBytes = int64_t{1} << 30;
constexpr std::string_view kDefaultEngineType = "file";

Document Facts(const ServerState& state) { return state.data->probe_facts.Get(); }

// { getShardMap: 1 }: every shard's connection text under its name, and the config servers'.
base::Result<Document> GetShardMap(CommandEnv& env) {
  if (base::Error err = NotOnRouter(env)) return base::Unexpected(err);
  Document map, hosts, conn_strings;
  {
    base::MutexLock lock(env.state.store.mu);
    EnsureConfigMetadata(env);
    if (const Collection* shards = env.state.store.GetCollection("config", "shards")) {
      for (const DocPtr& d : shards->Snapshot()) {
        Document shard = d->tree();
        const Value* id = shard.Get("_id");
        const Value* host = shard.Get("host");
        if (id == nullptr || id->type != Type::kString || host == nullptr ||
            host->type != Type::kString) {
          continue;
        }
        map.Append(id->str, *host);
        conn_strings.Append(host->str, *id);
        std::string_view list = host->str;
        if (size_t slash = list.find('/'); slash != std::string_view::npos) {
          list.remove_prefix(slash + 1);
        }
        while (!list.empty()) {
          size_t comma = list.find(',');
          hosts.Append(list.substr(0, comma), *id);
          if (comma == std::string_view::npos) break;
          list.remove_prefix(comma + 1);
        }
      }
    }
  }
  std::string config = fmt::format("configRepl/{}", env.state.me);
  map.Append("config", Value::String(config));
  conn_strings.Append(config, Value::String("config"));
  Document r;
  r.Append("map", Value::Doc(std::move(map)))
      .Append("hosts", Value::Doc(std::move(hosts)))
      .Append("connStrings", Value::Doc(std::move(conn_strings)));
  return r;
}

// { getDefaultRWConcern: 1 }: the implicit defaults, as no setDefaultRWConcern has run.
base::Result<Document> GetDefaultRWConcern(CommandEnv& env) {
  bool standalone = env.state.topology->kind() == DeploymentKind::kStandalone;
  Document read;
  read.Append("level", Value::String("local"));
  Document write;
  if (standalone) {
    write.Append("w", Value::Int32(1));
  } else {
    write.Append("w", Value::String("majority"));
  }
  write.Append("wtimeout", Value::Int32(0));
  Document r;
  r.Append("defaultReadConcern", Value::Doc(std::move(read)))
      .Append("defaultWriteConcern", Value::Doc(std::move(write)))
      .Append("defaultReadConcernSource", Value::String("implicit"))
      .Append("defaultWriteConcernSource", Value::String("implicit"))
      .Append("localUpdateWallClockTime", Value::DateTime(WallMillis()));
  return r;
}

// { vantorVersion: 1 }: a cloud proxy answers it; a plain server does not know the command.
base::Result<Document> VantorVersion(CommandEnv& env) {
  Document facts = Facts(env.state);
  const Value* v = facts.Get("vantorProxy");
  if (v == nullptr || v->type != Type::kBoolean || v->num == 0) {
    return base::Unexpected(CmdError(kCommandNotFound, "no such command: 'vantorVersion'"));
  }
  Document r;
  r.Append("vantorVersion", Value::String("1.0.0"));
  return r;
}

// { testClusterSetProbeFacts: 1, maxIndexBuildMemoryUsageMegabytes: <any value>,
//   memLimitMB: <number>, versionArray: <bool>, storageEngineType: <string>,
//   oplogMaxSizeBytes: <number>, fcvVersion: <string>, fcvPreviousVersion: <string>,
//   fcvTargetVersion: <string>, vantorProxy: <bool>, querySettings: [<document>...] }: what every
// server of the deployment reports from now on (a null puts a fact back to its default).
base::Result<Document> SetProbeFacts(CommandEnv& env) {
  Document facts;
  for (size_t i = 1; i < env.body.size(); ++i) {
    const Field& f = env.body.fields()[i];
    if (f.key == "$db") continue;
    bool ok = f.value.type == Type::kNull;
    if (f.key == "maxIndexBuildMemoryUsageMegabytes") {
      ok = true;
    } else if (f.key == "memLimitMB" || f.key == "oplogMaxSizeBytes") {
      ok = ok || f.value.IsNumber();
    } else if (f.key == "versionArray") {
      ok = ok || f.value.type == Type::kBoolean;
    } else if (f.key == "storageEngineType" || f.key == "fcvVersion" ||
               f.key == "fcvPreviousVersion" || f.key == "fcvTargetVersion") {
      ok = ok || f.value.type == Type::kString;
    } else if (f.key == "vantorProxy") {
      ok = ok || f.value.type == Type::kBoolean;
    } else if (f.key == "querySettings") {
      ok = ok || f.value.type == Type::kArray;
      for (const Value* item :
           f.value.type == Type::kArray ? f.value.Items() : std::vector<const Value*>{}) {
        ok = ok && item->type == Type::kDocument;
      }
    }
    if (!ok) {
      return base::Unexpected(CmdError(
          kTypeMismatch, fmt::format("testClusterSetProbeFacts.{} has the wrong type", f.key)));
    }
    facts.Append(f.key, f.value);
  }
  env.state.data->probe_facts.Merge(facts);
  return Document();
}

const CommandSpec kProbeSupport[] = {
    {"getShardMap", GetShardMap, true, false, {}},
    {"getDefaultRWConcern", GetDefaultRWConcern, true, false, {"inMemory"}},
    {"testClusterSetProbeFacts",
     SetProbeFacts,
     true,
     false,
     {"maxIndexBuildMemoryUsageMegabytes", "memLimitMB", "versionArray", "storageEngineType",
      "oplogMaxSizeBytes", "fcvVersion", "fcvPreviousVersion", "fcvTargetVersion", "vantorProxy",
      "querySettings"}},
    {"vantorVersion", VantorVersion, true, false, {}},
};

}  // namespace

std::span<const CommandSpec> ProbeSupportCommands() { return kProbeSupport; }

Value IndexBuildMemoryParameter(const ServerState& state) {
  Document facts = Facts(state);
  if (const Value* v = facts.Get("maxIndexBuildMemoryUsageMegabytes")) return *v;
  return Value::Int32(kDefaultIndexBuildMemoryMB);
}

int64_t MemLimitMB(const ServerState& state) {
  Document facts = Facts(state);
  if (const Value* v = facts.Get("memLimitMB"); v != nullptr && v->IsNumber()) {
    return static_cast<int64_t>(v->AsDouble());
  }
  return state.options.host_info.mem_size_mb;
}

bool BuildInfoHasVersionArray(const ServerState& state) {
  Document facts = Facts(state);
  const Value* v = facts.Get("versionArray");
  return v == nullptr || v->type != Type::kBoolean || v->num != 0;
}

Document FeatureCompatibilityDocument(const ServerState& state) {
  Document facts = Facts(state);
  std::string version;
  if (const Value* v = facts.Get("fcvVersion"); v != nullptr && v->type == Type::kString) {
    version = v->str;
  } else {
    const std::string& binary = state.options.version;
    size_t first = binary.find('.');
    size_t second = first == std::string::npos ? first : binary.find('.', first + 1);
    version = binary.substr(0, second);
  }
  Document d;
  d.Append("_id", Value::String("featureCompatibilityVersion"))
      .Append("version", Value::String(version));
  const std::pair<std::string_view, std::string_view> transition[] = {
      {"fcvPreviousVersion", "previousVersion"}, {"fcvTargetVersion", "targetVersion"}};
  for (const auto& [fact, key] : transition) {
    if (const Value* v = facts.Get(fact); v != nullptr && v->type == Type::kString) {
      d.Append(std::string(key), *v);
    }
  }
  return d;
}

base::Result<std::vector<Document>> QuerySettingsRows(const CommandEnv& env, const Value& spec) {
  const std::string& v = env.state.options.version;
  if (std::atoi(v.c_str()) < 8) {
    return base::Unexpected(CmdError(40324, "Unrecognized pipeline stage name: '$querySettings'"));
  }
  if (env.request.db != "admin") {
    return base::Unexpected(
        CmdError(kInvalidNamespace, "$querySettings must be run against the 'admin' database"));
  }
  if (spec.type != Type::kDocument) {
    return base::Unexpected(
        CmdError(kFailedToParse, "$querySettings stage expects a document as argument"));
  }
  std::vector<Document> rows;
  Document facts = Facts(env.state);
  if (const Value* list = facts.Get("querySettings"); list != nullptr) {
    for (const Value* item : list->Items()) rows.push_back(item->doc);
  }
  return rows;
}

Document ReplSetSettings(const ServerState& state) {
  Document defaults;
  defaults.Append("w", Value::Int32(1)).Append("wtimeout", Value::Int32(0));
  Document s;
  s.Append("chainingAllowed", Value::Bool(true))
      .Append("heartbeatIntervalMillis", Value::Int32(2000))
      .Append("heartbeatTimeoutSecs", Value::Int32(10))
      .Append("electionTimeoutMillis", Value::Int32(10000))
      .Append("catchUpTimeoutMillis", Value::Int32(-1))
      .Append("catchUpTakeoverDelayMillis", Value::Int32(30000))
      .Append("getLastErrorModes", Value::Doc({}))
      .Append("getLastErrorDefaults", Value::Doc(std::move(defaults)))
      .Append("replicaSetId", state.data->replica_set_id);
  return s;
}

bool ReconfigSettingsAccepted(const ServerState& state, const Document& settings) {
  Document ours = ReplSetSettings(state);
  for (const Field& f : settings.fields()) {
    const Value* mine = ours.Get(f.key);
    if (mine == nullptr) return false;
    if (f.key == "replicaSetId" && (f.value.type != Type::kObjectId || f.value.str != mine->str)) {
      return false;
    }
  }
  return true;
}

Document EngineSection(const ServerState& state) {
  Document facts = Facts(state);
  std::string type(kDefaultEngineType);
  if (const Value* v = facts.Get("storageEngineType"); v != nullptr && v->type == Type::kString) {
    type = v->str;
  }
  Document section;
  if (!type.empty()) section.Append("type", Value::String(type));
  return section;
}

std::optional<Document> SystemCollStats(const CommandEnv& env, std::string_view db,
                                        std::string_view coll, bool storage, bool count,
                                        int64_t scale) {
  bool version = db == "admin" && coll == "system.version";
  bool oplog = db == "local" && coll == "oplog.rs" &&
               env.state.topology->kind() == DeploymentKind::kReplicaSet;
  if (!version && !oplog) return std::nullopt;
  int64_t docs = version ? 1 : 0;
  Document r;
  r.Append("ns", Value::String(fmt::format("{}.{}", db, coll)))
      .Append("host", Value::String(env.state.me))
      .Append("localTime", Value::DateTime(WallMillis()));
  if (storage) {
    Document s;
    s.Append("size", Value::Int64(0))
        .Append("count", Value::Int64(docs))
        .Append("storageSize", Value::Int64(0))
        .Append("freeStorageSize", Value::Int64(0))
        .Append("capped", Value::Bool(oplog));
    if (oplog) {
      int64_t max = kDefaultOplogMaxSizeBytes;
      Document facts = Facts(env.state);
      if (const Value* v = facts.Get("oplogMaxSizeBytes"); v != nullptr && v->IsNumber()) {
        max = static_cast<int64_t>(v->AsDouble());
      }
      s.Append("max", Value::Int64(0)).Append("maxSize", Value::Int64(max / scale));
    }
    s.Append("tessitor", Value::Doc(EngineSection(env.state)))
        .Append("nindexes", Value::Int64(oplog ? 0 : 1))
        .Append("totalIndexSize", Value::Int64(0))
        .Append("totalSize", Value::Int64(0))
        .Append("indexSizes", Value::Doc({}))
        .Append("scaleFactor", Value::Int64(scale));
    r.Append("storageStats", Value::Doc(std::move(s)));
  }
  if (count) r.Append("count", Value::Int64(docs));
  return r;
}

}  // namespace testcluster
