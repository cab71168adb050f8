// Replica-set management: replSetStepDown, replSetReconfig, replSetGetConfig and
// replSetMaintenance as a real server answers them, and commands of this test server's own for
// what a real one has no command for: testClusterRestart (restart the member that receives it,
// away for a while, possibly with other versions), testClusterSetLag (how far its last write
// trails the primary's) and testClusterTruncateHistory (drop the change history before a time).

#include <fmt/format.h>

#include "testcluster/commands/command_env.h"
#include "testcluster/commands/probe_support.h"
#include "testcluster/core/errors.h"

namespace testcluster {
namespace {

constexpr int32_t kInvalidReplicaSetConfig = 93;

base::Error NotAReplicaSet(const CommandEnv& env) {
  if (env.state.topology->kind() == DeploymentKind::kReplicaSet) return nullptr;
  return CmdError(kNoReplicationEnabled, "not running with --replSet");
}

base::Result<Document> StepDown(CommandEnv& env) {
  if (base::Error err = NotAReplicaSet(env)) return base::Unexpected(err);
  if (!env.body.fields()[0].value.IsNumber()) {
    return base::Unexpected(CmdError(kTypeMismatch, "replSetStepDown takes a number of seconds"));
  }
  base::Result<bool> force = BoolArg(env, "force", false);
  if (!force) return base::Unexpected(force.error());
  if (base::Error err = env.state.topology->StepDown(env.state.member_id, *force)) {
    return base::Unexpected(err);
  }
  return Document();
}

base::Result<Document> Maintenance(CommandEnv& env) {
  if (base::Error err = NotAReplicaSet(env)) return base::Unexpected(err);
  bool enable = Truthy(env.body.fields()[0].value);
  if (base::Error err = env.state.topology->SetMaintenance(env.state.member_id, enable)) {
    return base::Unexpected(err);
  }
  return Document();
}

Document ConfigDocument(const Topology& topology) {
  std::vector<Value> members;
  for (const MemberConfig& m : topology.Config()) {
    Document tags;
    for (const auto& [k, v] : m.tags) tags.Append(k, Value::String(v));
    Document d;
    d.Append("_id", Value::Int32(m.id))
        .Append("host", Value::String(m.host))
        .Append("arbiterOnly", Value::Bool(m.arbiter_only))
        .Append("buildIndexes", Value::Bool(true))
        .Append("hidden", Value::Bool(m.hidden))
        .Append("priority", Value::Double(m.priority))
        .Append("tags", Value::Doc(std::move(tags)))
        .Append("secondaryDelaySecs", Value::Int64(0))
        .Append("votes", Value::Int32(m.votes));
    members.push_back(Value::Doc(std::move(d)));
  }
  Document config;
  config.Append("_id", Value::String(topology.set_name()))
      .Append("version", Value::Int32(static_cast<int32_t>(topology.SetVersion())))
      .Append("protocolVersion", Value::Int64(1))
      .Append("writeConcernMajorityJournalDefault", Value::Bool(true))
      .Append("members", Value::Array(std::move(members)));
  return config;
}

base::Result<Document> GetConfig(CommandEnv& env) {
  if (base::Error err = NotAReplicaSet(env)) return base::Unexpected(err);
  Document r;
  Document config = ConfigDocument(*env.state.topology);
  config.Append("settings", Value::Doc(ReplSetSettings(env.state)));
  r.Append("config", Value::Doc(std::move(config)));
  return r;
}

base::Error BadConfig(std::string message) {
  return CmdError(kInvalidReplicaSetConfig, std::move(message));
}

// One entry of a configuration's members array.
base::Result<MemberConfig> ParseMember(const Value& entry, size_t index) {
  if (entry.type != Type::kDocument) {
    return base::Unexpected(BadConfig(fmt::format("members.{} must be an object", index)));
  }
  MemberConfig m;
  bool have_id = false;
  for (const Field& f : entry.doc.fields()) {
    const Value& v = f.value;
    int64_t n = 0;
    if (f.key == "_id") {
      if (!v.AsInt64(&n)) {
        return base::Unexpected(BadConfig(fmt::format("members.{}._id must be a number", index)));
      }
      m.id = static_cast<int>(n);
      have_id = true;
    } else if (f.key == "host") {
      if (v.type != Type::kString) {
        return base::Unexpected(BadConfig(fmt::format("members.{}.host must be a string", index)));
      }
      m.host = v.str;
    } else if (f.key == "arbiterOnly") {
      m.arbiter_only = Truthy(v);
    } else if (f.key == "hidden") {
      m.hidden = Truthy(v);
    } else if (f.key == "priority") {
      if (!v.IsNumber()) {
        return base::Unexpected(
            BadConfig(fmt::format("members.{}.priority must be a number", index)));
      }
      m.priority = v.AsDouble();
    } else if (f.key == "votes") {
      if (!v.AsInt64(&n)) {
        return base::Unexpected(BadConfig(fmt::format("members.{}.votes must be a number", index)));
      }
      m.votes = static_cast<int>(n);
    } else if (f.key == "tags") {
      if (v.type != Type::kDocument) {
        return base::Unexpected(BadConfig(fmt::format("members.{}.tags must be an object", index)));
      }
      for (const Field& t : v.doc.fields()) {
        if (t.value.type != Type::kString) {
          return base::Unexpected(
              BadConfig(fmt::format("tags must be strings, members.{}.tags.{}", index, t.key)));
        }
        m.tags.emplace_back(t.key, t.value.str);
      }
    } else if ((f.key == "buildIndexes" && Truthy(v)) ||
               ((f.key == "secondaryDelaySecs" || f.key == "slaveDelay") && v.AsInt64(&n) &&
                n == 0)) {
      // The defaults, which is all this server keeps.
    } else {
      return base::Unexpected(NotImplemented(fmt::format("replica set member field '{}'", f.key)));
    }
  }
  if (!have_id || m.host.empty()) {
    return base::Unexpected(BadConfig(fmt::format("members.{} needs both _id and host", index)));
  }
  return m;
}

base::Result<Document> Reconfig(CommandEnv& env) {
  if (base::Error err = NotAReplicaSet(env)) return base::Unexpected(err);
  MemberView self = env.state.View();
  if (self.state != MemberState::kPrimary) {
    return base::Unexpected(CmdError(
        kNotWritablePrimary,
        fmt::format("replSetReconfig should only be run on a writable PRIMARY. Current state {};",
                    MemberStateName(self.state))));
  }
  base::Result<bool> force = BoolArg(env, "force", false);
  if (!force) return base::Unexpected(force.error());
  if (*force) return base::Unexpected(NotImplemented("replSetReconfig with force"));
  const Value& config = env.body.fields()[0].value;
  if (config.type != Type::kDocument) {
    return base::Unexpected(CmdError(kTypeMismatch, "replSetReconfig takes a configuration"));
  }
  int64_t version = 0;
  std::vector<MemberConfig> members;
  for (const Field& f : config.doc.fields()) {
    if (f.key == "_id") {
      if (f.value.type != Type::kString || f.value.str != self.set_name) {
        return base::Unexpected(BadConfig(fmt::format(
            "Attempting to reconfigure a replica set with name {}, but command line reports {}; "
            "rejecting",
            f.value.type == Type::kString ? f.value.str : ToDebugString(f.value), self.set_name)));
      }
    } else if (f.key == "version") {
      if (!f.value.AsInt64(&version) || version < 1) {
        return base::Unexpected(BadConfig("version field value must be a positive number"));
      }
    } else if (f.key == "members") {
      if (f.value.type != Type::kArray) {
        return base::Unexpected(BadConfig("members must be an array"));
      }
      for (const Field& e : f.value.doc.fields()) {
        base::Result<MemberConfig> m = ParseMember(e.value, members.size());
        if (!m) return base::Unexpected(m.error());
        members.push_back(std::move(*m));
      }
    } else if (f.key == "protocolVersion" || f.key == "term" ||
               f.key == "writeConcernMajorityJournalDefault") {
      // Accepted as a real server reports them; they change nothing here.
    } else if (f.key == "settings" && f.value.type == Type::kDocument &&
               ReconfigSettingsAccepted(env.state, f.value.doc)) {
    } else {
      return base::Unexpected(
          NotImplemented(fmt::format("replica set configuration field '{}'", f.key)));
    }
  }
  if (version == 0) return base::Unexpected(BadConfig("version field value is missing"));
  Topology& topology = *env.state.topology;
  if (base::Error err = topology.CheckReconfig(members, version)) return base::Unexpected(err);
  std::vector<MemberConfig> added;
  for (const MemberConfig& m : members) {
    if (!topology.FindMember(m.host)) added.push_back(m);
  }
  if (!added.empty()) {
    if (env.state.control == nullptr) {
      return base::Unexpected(
          NotImplemented("adding members to a replica set that runs outside a cluster"));
    }
    if (base::Error err = env.state.control->StartMembers(added)) return base::Unexpected(err);
  }
  if (base::Error err = topology.Reconfig(std::move(members), version)) {
    return base::Unexpected(err);
  }
  return Document();
}

// { testClusterRestart: 1, awayMS, version, minWireVersion, maxWireVersion, oldServer }
base::Result<Document> Restart(CommandEnv& env) {
  if (env.state.control == nullptr) {
    return base::Unexpected(NotImplemented("restarting a server that runs outside a cluster"));
  }
  RestartOptions restart;
  base::Result<std::optional<int64_t>> away = IntArg(env, "awayMS");
  if (!away) return base::Unexpected(away.error());
  restart.away = std::chrono::milliseconds(away->value_or(0));
  for (const char* key : {"minWireVersion", "maxWireVersion"}) {
    base::Result<std::optional<int64_t>> n = IntArg(env, key);
    if (!n) return base::Unexpected(n.error());
    if (*n) {
      (std::string_view(key) == "minWireVersion" ? restart.min_wire_version
                                                 : restart.max_wire_version) =
          static_cast<int32_t>(**n);
    }
  }
  if (const Value* v = env.body.Get("version")) {
    if (v->type != Type::kString) {
      return base::Unexpected(CmdError(kTypeMismatch, "version must be a string"));
    }
    restart.version = v->str;
  }
  if (const Value* old = env.body.Get("oldServer")) restart.old_server = Truthy(*old);
  env.after_reply = [control = env.state.control, id = env.state.member_id, restart] {
    (void)control->RestartLater(id, restart);
  };
  return Document();
}

// { testClusterSetLag: 1, lagMS }
base::Result<Document> SetLag(CommandEnv& env) {
  if (base::Error err = NotAReplicaSet(env)) return base::Unexpected(err);
  base::Result<std::optional<int64_t>> lag = IntArg(env, "lagMS");
  if (!lag) return base::Unexpected(lag.error());
  if (!*lag || **lag < 0) {
    return base::Unexpected(CmdError(kBadValue, "lagMS must be a non-negative number"));
  }
  env.state.topology->SetLag(env.state.member_id, **lag);
  return Document();
}

// The numeric state replSetGetStatus reports beside stateStr.
int32_t StateNumber(MemberState state) {
  switch (state) {
    case MemberState::kPrimary:
      return 1;
    case MemberState::kSecondary:
      return 2;
    case MemberState::kRecovering:
      return 3;
    case MemberState::kArbiter:
      return 7;
    case MemberState::kUninitialized:
      return 0;
    case MemberState::kRemoved:
      return 10;
    case MemberState::kDown:
      return 8;
  }
  return 6;
}

// {replSetGetStatus: 1}: the set as this member sees it: every configured member's state,
// health (0 while it is down) and last write (the cluster time and wall clock, each trailing by
// the member's lag), and the count of writable voting members (voters that hold data).
base::Result<Document> GetStatus(CommandEnv& env) {
  if (base::Error err = NotAReplicaSet(env)) return base::Unexpected(err);
  MemberView self = env.state.View();
  if (self.state == MemberState::kUninitialized) {
    return base::Unexpected(CmdError(94, "no replset config has been received"));
  }
  Value now = env.state.clock.Now();
  int64_t wall = WallMillis();
  std::vector<Value> members;
  int32_t voting = 0, writable_voting = 0;
  for (const MemberConfig& m : env.state.topology->Config()) {
    MemberView v = env.state.topology->View(m.id);
    if (m.votes > 0) ++voting;
    if (m.votes > 0 && !m.arbiter_only) ++writable_voting;
    int64_t lag_seconds = (v.lag_ms + 999) / 1000;
    uint64_t bits = static_cast<uint64_t>(now.num);
    auto seconds = static_cast<uint32_t>(bits >> 32);
    seconds = seconds > lag_seconds ? seconds - static_cast<uint32_t>(lag_seconds) : 0;
    Document optime;
    optime
        .Append("ts",
                lag_seconds > 0 ? Value::Timestamp(seconds, static_cast<uint32_t>(bits)) : now)
        .Append("t", Value::Int64(self.term));
    bool down = v.state == MemberState::kDown;
    Document d;
    d.Append("_id", Value::Int32(m.id))
        .Append("name", Value::String(m.host))
        .Append("health", Value::Double(down ? 0 : 1))
        .Append("state", Value::Int32(StateNumber(v.state)))
        .Append("stateStr",
                Value::String(down ? "(not reachable/healthy)" : MemberStateName(v.state)));
    if (!m.arbiter_only) {
      d.Append("optime", Value::Doc(optime))
          .Append("optimeDate", Value::DateTime(down ? 0 : wall - v.lag_ms));
    }
    if (m.id == env.state.member_id) d.Append("self", Value::Bool(true));
    members.push_back(Value::Doc(std::move(d)));
  }
  Document r;
  r.Append("set", Value::String(self.set_name))
      .Append("date", Value::DateTime(wall))
      .Append("myState", Value::Int32(StateNumber(self.state)))
      .Append("term", Value::Int64(self.term))
      .Append("majorityVoteCount", Value::Int32(voting / 2 + 1))
      .Append("writeMajorityCount", Value::Int32(writable_voting / 2 + 1))
      .Append("votingMembersCount", Value::Int32(voting))
      .Append("writableVotingMembersCount", Value::Int32(writable_voting))
      .Append("members", Value::Array(std::move(members)));
  return r;
}

// { testClusterTruncateHistory: 1, before: timestamp }: the change history before that time is
// dropped, as if the oplog had rolled over it.
base::Result<Document> TruncateHistory(CommandEnv& env) {
  const Value* before = env.body.Get("before");
  if (before == nullptr || before->type != Type::kTimestamp) {
    return base::Unexpected(
        CmdError(kTypeMismatch, "testClusterTruncateHistory.before must be a timestamp"));
  }
  size_t dropped = env.state.store.changes().TruncateBefore(*before);
  Document r;
  r.Append("dropped", Value::Int64(static_cast<int64_t>(dropped)));
  return r;
}

// Replica-set commands of a real server that this one does not build.
base::Result<Document> NotBuilt(CommandEnv& env) {
  return base::Unexpected(NotImplemented(env.name));
}

const CommandSpec kRepl[] = {
    {"replSetStepDown", StepDown, true, false, {"secondaryCatchUpPeriodSecs", "force"}},
    {"replSetReconfig", Reconfig, true, false, {"force"}},
    {"replSetGetConfig", GetConfig, true, false, {"commitmentStatus"}},
    {"replSetMaintenance", Maintenance, true, false, {}},
    {"testClusterRestart",
     Restart,
     true,
     false,
     {"awayMS", "version", "minWireVersion", "maxWireVersion", "oldServer"}},
    {"testClusterSetLag", SetLag, true, false, {"lagMS"}},
    {"testClusterTruncateHistory", TruncateHistory, true, false, {"before"}},
    {"replSetGetStatus", GetStatus, true, false, {"initialSync"}},
    {"replSetInitiate", NotBuilt, true, false, {}},
    {"replSetFreeze", NotBuilt, true, false, {}},
    {"replSetSyncFrom", NotBuilt, true, false, {}},
};

}  // namespace

std::span<const CommandSpec> ReplicationCommands() { return kRepl; }

}  // namespace testcluster
