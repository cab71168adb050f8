// The handshake: hello and its old names isMaster and ismaster. The reply describes this server
// in its deployment (a standalone, a router, a router behind a load balancer, or a replica-set
// member in any of its states); an awaitable hello waits for a topology change, and with the
// exhaust flag the connection streams one reply per change until the client goes away. In the
// old-server mode there is no hello command, no helloOk and no topologyVersion.

#include <chrono>

#include <fmt/format.h>

#include "testcluster/auth/session.h"
#include "testcluster/commands/command_env.h"
#include "testcluster/core/errors.h"

namespace testcluster {
namespace {

// The compressors both sides know, in the client's order of preference.
void NegotiateCompression(CommandEnv& env) {
  const Value* list = env.body.Get("compression");
  if (list == nullptr || list->type != Type::kArray) return;
  env.conn.compressors.clear();
  for (const Field& f : list->doc.fields()) {
    if (f.value.type != Type::kString) continue;
    std::optional<CompressorId> id = CompressorFromName(f.value.str);
    if (id && *id != CompressorId::kNoop) env.conn.compressors.push_back(*id);
  }
}

void RememberAppName(CommandEnv& env) {
  const Value* client = env.body.Get("client");
  if (client == nullptr || client->type != Type::kDocument) return;
  const Value* app = client->doc.Get("application");
  if (app == nullptr || app->type != Type::kDocument) return;
  if (const Value* n = app->doc.Get("name"); n != nullptr && n->type == Type::kString) {
    env.conn.app_name = n->str;
  }
}

// A monitor sends the topologyVersion it last saw and how long the server may hold the reply.
// While that version is this server's current one, the reply waits for a change (or the time);
// an older counter or another process's id is answered at once. With the exhaust flag, the
// connection then keeps streaming replies.
base::Error AwaitTopologyChange(CommandEnv& env) {
  const Value* tv = env.body.Get("topologyVersion");
  const Value* await = env.body.Get("maxAwaitTimeMS");
  if (tv == nullptr && await == nullptr) return nullptr;
  if (tv == nullptr || await == nullptr) {
    return CmdError(kBadValue, "topologyVersion must be provided with maxAwaitTimeMS");
  }
  int64_t ms = 0;
  if (!await->AsInt64(&ms) || ms < 0) {
    return CmdError(kBadValue, "maxAwaitTimeMS must be a non-negative integer");
  }
  if (tv->type != Type::kDocument) {
    return CmdError(kTypeMismatch, "topologyVersion must be an object");
  }
  const Value* pid = tv->doc.Get("processId");
  const Value* counter = tv->doc.Get("counter");
  int64_t seen = 0;
  bool same_process =
      pid != nullptr && pid->type == Type::kObjectId && pid->str == env.state.process_id.str;
  if (same_process && counter != nullptr && counter->AsInt64(&seen)) {
    env.state.topology->AwaitChange(
        env.state.member_id, seen, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms),
        env.state.shutdown_flag());
  }
  env.more_to_come = env.request.exhaust_allowed && !env.state.shutting_down();
  return nullptr;
}

// { opTime: { ts, t }, lastWriteDate, majorityOpTime, majorityWriteDate }, trailing the cluster
// clock and the wall clock by the member's lag.
Document LastWrite(const ServerState& state, const MemberView& v) {
  Value ts = state.clock.Now();
  int64_t lag_seconds = (v.lag_ms + 999) / 1000;
  if (lag_seconds > 0) {
    uint64_t bits = static_cast<uint64_t>(ts.num);
    uint32_t seconds = static_cast<uint32_t>(bits >> 32);
    seconds = seconds > lag_seconds ? seconds - static_cast<uint32_t>(lag_seconds) : 0;
    ts = Value::Timestamp(seconds, static_cast<uint32_t>(bits));
  }
  int64_t date = WallMillis() - v.lag_ms;
  Document optime;
  optime.Append("ts", ts).Append("t", Value::Int64(v.term));
  Document last;
  last.Append("opTime", Value::Doc(optime))
      .Append("lastWriteDate", Value::DateTime(date))
      .Append("majorityOpTime", Value::Doc(optime))
      .Append("majorityWriteDate", Value::DateTime(date));
  return last;
}

Value Strings(const std::vector<std::string>& items) {
  std::vector<Value> out;
  for (const std::string& s : items) out.push_back(Value::String(s));
  return Value::Array(std::move(out));
}

void AppendReplicaSetFields(const ServerState& state, const MemberView& v, Document& r) {
  if (v.state == MemberState::kUninitialized || v.state == MemberState::kRemoved) {
    r.Append("secondary", Value::Bool(false));
    r.Append("info", Value::String("Does not have a valid replica set config"));
    r.Append("isreplicaset", Value::Bool(true));
    return;
  }
  r.Append("hosts", Strings(v.hosts));
  if (!v.passives.empty()) r.Append("passives", Strings(v.passives));
  if (!v.arbiters.empty()) r.Append("arbiters", Strings(v.arbiters));
  r.Append("setName", Value::String(v.set_name));
  r.Append("setVersion", Value::Int32(static_cast<int32_t>(v.set_version)));
  r.Append("secondary", Value::Bool(v.state == MemberState::kSecondary));
  if (v.self.arbiter_only) r.Append("arbiterOnly", Value::Bool(true));
  if (!v.self.arbiter_only && v.self.priority == 0) r.Append("passive", Value::Bool(true));
  if (v.self.hidden) r.Append("hidden", Value::Bool(true));
  if (!v.self.tags.empty()) {
    Document tags;
    for (const auto& [k, val] : v.self.tags) tags.Append(k, Value::String(val));
    r.Append("tags", Value::Doc(std::move(tags)));
  }
  if (!v.primary.empty()) r.Append("primary", Value::String(v.primary));
  r.Append("me", Value::String(state.me));
  if (v.election_id) r.Append("electionId", *v.election_id);
  if (!v.self.arbiter_only) r.Append("lastWrite", Value::Doc(LastWrite(state, v)));
}

// saslSupportedMechs "db.user": that user's mechanisms (nothing for an unknown user).
// speculativeAuthenticate: the first step of a SCRAM conversation or an X.509 authentication;
// when it fails the reply leaves the field out and the client authenticates the ordinary way.
base::Error AppendAuthFields(CommandEnv& env, Document& r) {
  if (const Value* who = env.body.Get("saslSupportedMechs")) {
    base::Result<std::optional<Value>> mechs = env.conn.auth->SupportedMechanisms(*who);
    if (!mechs) return mechs.error();
    if (*mechs) r.Append("saslSupportedMechs", std::move(**mechs));
  }
  if (const Value* spec = env.body.Get("speculativeAuthenticate")) {
    if (std::optional<Document> reply = env.conn.auth->Speculate(*spec)) {
      r.Append("speculativeAuthenticate", Value::Doc(std::move(*reply)));
    }
  }
  return nullptr;
}

base::Result<Document> Hello(CommandEnv& env) {
  ServerState& state = env.state;
  const ServerOptions& o = state.options;
  if (o.old_server && env.name == "hello") {
    return base::Unexpected(CmdError(kCommandNotFound, "no such command: 'hello'"));
  }
  const Value* lb = env.body.Get("loadBalanced");
  bool lb_asked = lb != nullptr && Truthy(*lb);
  if (o.load_balanced && !lb_asked) {
    return base::Unexpected(CmdError(
        kLoadBalancerSupportMismatch,
        "The server is being accessed through a load balancer, but this driver does not have "
        "load balancing enabled"));
  }
  if (!o.load_balanced && lb_asked) {
    return base::Unexpected(
        CmdError(kLoadBalancerSupportMismatch, "The server is not configured for load balancing"));
  }
  RememberAppName(env);
  NegotiateCompression(env);
  // Old servers know neither awaitable hellos nor topology versions and answer at once.
  if (!o.old_server) {
    if (base::Error err = AwaitTopologyChange(env)) return base::Unexpected(err);
  }

  MemberView v = state.View();
  Document r;
  if (const Value* ok = env.body.Get("helloOk"); ok != nullptr && Truthy(*ok) && !o.old_server) {
    r.Append("helloOk", Value::Bool(true));
  }
  if (!o.old_server) r.Append("topologyVersion", Value::Doc(state.TopologyVersion()));
  bool writable = v.kind != DeploymentKind::kReplicaSet || v.state == MemberState::kPrimary;
  r.Append(env.name == "hello" ? "isWritablePrimary" : "ismaster", Value::Bool(writable));
  if (v.kind == DeploymentKind::kRouter) r.Append("msg", Value::String("isdbgrid"));
  if (v.kind == DeploymentKind::kReplicaSet) AppendReplicaSetFields(state, v, r);
  if (o.load_balanced) r.Append("serviceId", state.process_id);
  r.Append("maxBsonObjectSize", Value::Int32(o.max_bson_object_size));
  r.Append("maxMessageSizeBytes", Value::Int32(o.max_message_size_bytes));
  r.Append("maxWriteBatchSize", Value::Int32(o.max_write_batch_size));
  r.Append("localTime", Value::DateTime(WallMillis()));
  r.Append("logicalSessionTimeoutMinutes", Value::Int32(o.logical_session_timeout_minutes));
  r.Append("connectionId", Value::Int64(env.conn.connection_id));
  r.Append("minWireVersion", Value::Int32(o.min_wire_version));
  r.Append("maxWireVersion", Value::Int32(o.max_wire_version));
  r.Append("readOnly", Value::Bool(false));
  if (!env.conn.compressors.empty()) {
    std::vector<Value> names;
    for (CompressorId id : env.conn.compressors) names.push_back(Value::String(CompressorName(id)));
    r.Append("compression", Value::Array(std::move(names)));
  }
  if (base::Error err = AppendAuthFields(env, r)) return base::Unexpected(err);
  return r;
}

// Every field the client's handshake and monitors send.
const std::vector<std::string_view> kHelloFields = {"helloOk",
                                                    "client",
                                                    "compression",
                                                    "topologyVersion",
                                                    "maxAwaitTimeMS",
                                                    "saslSupportedMechs",
                                                    "speculativeAuthenticate",
                                                    "loadBalanced",
                                                    "backpressure",
                                                    "hostInfo"};

const CommandSpec kHandshake[] = {
    {"hello", Hello, false, true, kHelloFields, Access::kAlways, true},
    {"isMaster", Hello, false, true, kHelloFields, Access::kAlways, true},
    {"ismaster", Hello, false, true, kHelloFields, Access::kAlways, true},
};

}  // namespace

std::span<const CommandSpec> HandshakeCommands() { return kHandshake; }

}  // namespace testcluster
