/*
 * Takes one request from its body to its finished reply, and holds the server state's start and
 * shutdown and the argument readers that handlers share. RunCommand looks up the command, applies
 * a matching fail point and maxTimeMS, passes the request through a fixed chain of checks, and
 * then lets the shard routing or the session layer run the handler. Success and failure both come
 * back as one result, which is turned into the reply with its ok, error, label and clock fields.
 * The order of the checks decides which error a client sees when several apply.
 */
#include "testcluster/commands/commands.h"

#include <chrono>

#include <fmt/format.h>

#include "testcluster/auth/session.h"
#include "testcluster/commands/authorization.h"
#include "testcluster/commands/command_env.h"
#include "testcluster/commands/command_rules.h"
#include "testcluster/commands/shard_routing.h"
#include "testcluster/commands/workload.h"
#include "testcluster/core/errors.h"
#include "testcluster/query/matcher.h"

namespace testcluster {
namespace {

// Fields any command may carry: routing, session, clock, concern and API fields the client adds.
constexpr std::string_view kGenericFields[] = {"$db",
                                               "lsid",
                                               "$clusterTime",
                                               "txnNumber",
                                               "autocommit",
                                               "startTransaction",
                                               "$readPreference",
                                               "readConcern",
                                               "writeConcern",
                                               "comment",
                                               "maxTimeMS",
                                               "apiVersion",
                                               "apiStrict",
                                               "apiDeprecationErrors"};

// bulkWrite exists from wire version 25 on.
const CommandSpec* FindCommand(std::string_view name, int32_t max_wire_version) {
  // Below version 25 the name is treated as unknown, so the client gets the same "no such command"
  // error as for a misspelled one.
  if (name == "bulkWrite" && max_wire_version < 25) return nullptr;
  for (auto table : {HandshakeCommands(), AuthCommands(), AdminCommands(), ReplicationCommands(),
                     DdlCommands(), CrudCommands(), TransactionCommands(), AggregateCommands(),
                     BulkWriteCommands(), SearchIndexCommands(), StatusCommands(), RouterCommands(),
                     ProbeSupportCommands(), WorkloadCommands()}) {
    for (const CommandSpec& spec : table) {
      // The pointer refers to an entry of the command's table, so it stays usable after the loop's
      // span is gone. Names are compared exactly, case included.
      if (spec.name == name) return &spec;
    }
  }
  return nullptr;
}

// rawData is known from wire version 27 on.
base::Error CheckGenericFields(const CommandSpec& spec, const Document& body,
                               int32_t max_wire_version) {
  // The first field is the command itself, such as insert: "orders"; its key was already matched
  // by FindCommand and is not looked up among the options.
  bool first = true;
  for (const Field& f : body.fields()) {
    if (first) {
      first = false;
      continue;
    }
    bool known = false;
    for (std::string_view g : kGenericFields) known = known || f.key == g;
    for (std::string_view s : spec.fields) known = known || f.key == s;
    // A rawData field passes at version 27 and fails as unknown at 26, unless the command lists it
    // itself.
    known = known || (f.key == "rawData" && max_wire_version >= 27);
    if (known) continue;
    return CmdError(kUnknownField,
                    fmt::format("BSON field '{}.{}' is an unknown field.", spec.name, f.key));
  }
  // Only the shape of readConcern is checked here: its type, its field names and the level. The
  // values of the time fields are not looked at.
  if (const Value* rc = body.Get("readConcern")) {
    if (rc->type != Type::kDocument)
      return CmdError(kTypeMismatch, "readConcern must be an object");
    for (const Field& f : rc->doc.fields()) {
      if (f.key == "level") {
        std::string_view level = f.value.str;
        if (level != "snapshot" && level != "local" && level != "majority" &&
            level != "available" && level != "linearizable") {
          return CmdError(kFailedToParse, fmt::format("invalid read concern level '{}'", level));
        }
      } else if (f.key != "atClusterTime" && f.key != "afterClusterTime" &&
                 f.key != "afterOpTime" && f.key != "provenance") {
        return CmdError(kUnknownField,
                        fmt::format("BSON field 'readConcern.{}' is an unknown field.", f.key));
      }
    }
  }
  return nullptr;
}

Value Labels(const std::vector<std::string>& labels) {
  std::vector<Value> out;
  for (const std::string& l : labels) out.push_back(Value::String(l));
  return Value::Array(std::move(out));
}

// `{ok: 0, errmsg, code, codeName, ...extra, errorLabels, topologyVersion}`. The labels are the
// error's own, or the server's automatic ones when the error gave none.
void AppendErrorFields(const CommandEnv& env, Document& reply, const base::Error& err,
                       bool labels_given) {
  // An error that is not a CommandError has no code of its own and is reported as kInternalError,
  // without extra fields.
  const CommandError* ce = base::As<CommandError>(err);
  int32_t code = ce != nullptr ? ce->code() : kInternalError;
  reply.Append("ok", Value::Double(0));
  reply.Append("errmsg", Value::String(err.Message()));
  reply.Append("code", Value::Int32(code));
  reply.Append("codeName", Value::String(CodeName(code)));
  std::vector<std::string> labels;
  if (ce != nullptr) {
    for (const Field& f : ce->extra().fields()) reply.Append(f.key, f.value);
    labels = ce->labels();
  }
  // labels_given is true when a fail point supplied a label list. Even an empty list then stops
  // the automatic labels, so a test can ask for a retryable code without its label.
  if (!labels_given && labels.empty()) labels = AutomaticLabels(env, code);
  if (!labels.empty()) reply.Append("errorLabels", Labels(labels));
  if (CarriesTopologyVersion(code) && !env.state.options.old_server) {
    reply.Append("topologyVersion", Value::Doc(env.state.TopologyVersion()));
  }
}

// Adds a writeConcernError (from a fail point, or one the set cannot satisfy) to a reply that
// succeeded, with its labels and, for the not-primary and shutdown codes, the topologyVersion.
void AppendWriteConcernError(const CommandEnv& env, Document& reply, Document wce,
                             const std::optional<std::vector<std::string>>& given_labels) {
  // The code is read before wce is moved into the reply below. A missing or non-numeric code
  // leaves 0 for the label and topologyVersion lookups.
  int64_t code = 0;
  if (const Value* c = wce.Get("code")) c->AsInt64(&code);
  std::vector<std::string> labels =
      given_labels ? *given_labels : AutomaticLabels(env, static_cast<int32_t>(code));
  reply.Append("writeConcernError", Value::Doc(std::move(wce)));
  if (!labels.empty()) reply.Append("errorLabels", Labels(labels));
  if (CarriesTopologyVersion(static_cast<int32_t>(code)) && !env.state.options.old_server) {
    reply.Append("topologyVersion", Value::Doc(env.state.TopologyVersion()));
  }
}

}  // namespace

// Members are initialized in the order the class declares them, not the order written here. data
// has to come before store, clock and auth, which are taken from it, topology before cursors, and
// options before log, since opts has been moved from by then.
ServerState::ServerState(ServerOptions opts, ServerContext context)
    : options(std::move(opts)),
      data(std::move(context.data)),
      store(data->store),
      clock(data->clock),
      auth(*data->auth),
      topology(std::move(context.topology)),
      member_id(context.member_id),
      control(context.control),
      cursors(topology->kind() == DeploymentKind::kRouter),
      process_id(NewObjectId()),
      log(options.log != nullptr ? options.log : std::make_shared<ServerLog>()),
      started_ms(SteadyMillis()) {}

// processId is generated once per ServerState, so a client can tell a restarted server from a
// changed topology; the counter is this member's own in the shared topology.
Document ServerState::TopologyVersion() const {
  Document tv;
  tv.Append("processId", process_id).Append("counter", Value::Int64(topology->Counter(member_id)));
  return tv;
}

// Returns true when the full time passed and false when shutdown cut it short. wait_for yields the
// predicate's value, so a spurious wakeup does not end the sleep, and a sleep begun after shutdown
// returns at once.
bool ServerState::SleepFor(int64_t ms) {
  base::MutexLock lock(sleep_mu_);
  return !sleep_cv_.wait_for(lock, std::chrono::milliseconds(ms),
                             [this] { return shutting_down_.load(); });
}

void ServerState::Shutdown() {
  {
    // The flag is set under the sleepers' mutex. Otherwise a sleeper could test it, miss the
    // notification before it starts waiting, and sleep its whole time.
    base::MutexLock lock(sleep_mu_);
    shutting_down_.store(true);
  }
  sleep_cv_.notify_all();
  topology->Wake();  // ends this server's waiting hellos
  std::shared_ptr<Workload> w;
  {
    // The pointer is copied under the lock and Stop is called after releasing it, so stopping does
    // not hold up other users of workload_mu; the copy keeps the workload alive meanwhile.
    base::MutexLock lock(workload_mu);
    w = workload;
  }
  if (w != nullptr) w->Stop();
}

ServerState::~ServerState() {
  base::MutexLock lock(workload_mu);
  // Shutdown leaves workload set, so Stop can be called here a second time on the same workload.
  if (workload != nullptr) workload->Stop();
}

int64_t SteadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t WallMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The key of the first field names the command, so field order in the body matters. The view
// points into body, which must outlive it; an empty body gives an empty name, which RunCommand
// reports as a parse failure.
std::string_view CommandName(const Document& body) {
  return body.empty() ? std::string_view() : std::string_view(body.fields()[0].key);
}

// Runs in three stages: fail point and time limit, the chain of checks ending in the handler, and
// the reply. The first branch of the chain that applies sets the result, and the handler is
// reached only when none refuses. Two exits return no reply and ask for the connection to be
// closed: a fail point that closes before the command runs, and a reply lost after it ran.
Outcome RunCommand(ServerState& state, ConnState& conn, const Request& request) {
  Outcome out;
  std::string_view name = CommandName(request.body);
  CommandEnv env{state, conn, request, request.body, name, std::nullopt, false, nullptr};
  base::Result<Document> result;
  const CommandSpec* spec = FindCommand(name, state.options.max_wire_version);
  std::optional<FailAction> fail;
  // configureFailPoint is exempt, so a fail point cannot keep a client from changing or turning
  // off fail points.
  if (spec != nullptr && name != "configureFailPoint" && !request.past_fail_points) {
    fail = state.failpoints.Check(name, conn.app_name);
  }
  // maxTimeMS bounds the command, a fail point's block included.
  std::optional<int64_t> max_time_ms;
  // An unknown command skips this check, so it is reported as unknown even when its maxTimeMS is
  // malformed too. Zero is accepted and means no limit, as max_time_ms then stays empty.
  if (const Value* mt = request.body.Get("maxTimeMS"); mt != nullptr && spec != nullptr) {
    int64_t ms = 0;
    if (!mt->AsInt64(&ms) || ms < 0 || ms > INT32_MAX) {
      result = base::Unexpected(
          CmdError(kBadValue, fmt::format("{} value for maxTimeMS is out of range [0, 2147483647]",
                                          ToDebugString(*mt))));
    } else if (ms > 0) {
      max_time_ms = ms;
    }
  }
  bool timed_out = false;
  if (fail && fail->block_ms > 0) {
    // With maxTimeMS 50 and a block of 200, the command sleeps 50 ms and then fails as expired.
    // With both at 200 it sleeps the full block and goes on, since only a smaller limit times out.
    if (max_time_ms && *max_time_ms < fail->block_ms) {
      state.SleepFor(*max_time_ms);
      timed_out = true;
    } else {
      state.SleepFor(fail->block_ms);
    }
  }
  // A timeout wins over closing: the client then gets the expiry error instead of a dropped
  // connection. When the connection is closed here, the command has not run.
  if (fail && fail->close_connection && !timed_out) {
    out.close_connection = true;
    return out;
  }
  std::optional<std::vector<std::string>> given_labels;
  if (fail) given_labels = fail->error_labels;
  // result starts out as a success, so an error at this point can only come from the maxTimeMS
  // check above.
  if (!result) {
    // maxTimeMS was malformed
  } else if (timed_out) {
    result = base::Unexpected(CmdError(kMaxTimeMSExpired, "operation exceeded time limit"));
  } else if (name.empty()) {
    result = base::Unexpected(CmdError(kFailedToParse, "empty command document"));
  } else if (spec == nullptr) {
    result =
        base::Unexpected(CmdError(kCommandNotFound, fmt::format("no such command: '{}'", name)));
  } else if (request.legacy && !spec->handshake) {
    result = base::Unexpected(CmdError(
        352, fmt::format("Unsupported OP_QUERY command: {}. The client driver may require an "
                         "upgrade.",
                         name)));
  } else if (state.options.auth && !spec->without_auth && !conn.auth->IsAuthenticated()) {
    // Authentication is tested before the admin-only and field checks, so an unauthenticated
    // client learns nothing about those from the error.
    result = base::Unexpected(
        CmdError(kUnauthorized, fmt::format("Command {} requires authentication", name)));
  } else if (spec->admin_only && request.db != "admin") {
    result = base::Unexpected(CmdError(
        kUnauthorized, fmt::format("{} may only be run against the admin database.", name)));
  } else if (base::Error err =
                 CheckGenericFields(*spec, request.body, state.options.max_wire_version)) {
    result = base::Unexpected(err);
  } else if (fail && fail->error_code && fail->fail_documents.empty()) {
    // The injected error comes after the authentication and field checks but before the member's
    // state and the user's privileges are tested. A malformed command therefore keeps its real
    // error, while a well-formed one gets the injected error even on a member that could not serve
    // it. When fail_documents is set, the code does not fail the whole command; the handler
    // receives those documents instead.
    Document extra = fail->extra_info.value_or(Document());
    result = base::Unexpected(base::MakeError<CommandError>(
        *fail->error_code,
        fail->errmsg.value_or(fmt::format("Failing command {} via 'failCommand' failpoint", name)),
        fail->error_labels.value_or(std::vector<std::string>{}), std::move(extra)));
    // A killed plan ends its cursor: the next getMore finds none.
    const Value* collection = request.body.Get("collection");
    int64_t id = 0;
    // A getMore carries the cursor id in its first field and the collection beside it. The handler
    // has not checked these fields, so their types are tested here, and a malformed request kills
    // nothing.
    if (name == "getMore" && *fail->error_code == kQueryPlanKilled && collection != nullptr &&
        collection->type == Type::kString && request.body.fields()[0].value.AsInt64(&id)) {
      (void)state.cursors.Kill(id, fmt::format("{}.{}", request.db, collection->str), OwnerOf(env));
    }
  } else if (base::Error err = CheckMemberCanServe(env, spec->access)) {
    result = base::Unexpected(err);
  } else if (base::Error err = CheckAuthorized(env)) {
    result = base::Unexpected(err);
  } else if (base::Error err = CheckUserWritesAllowed(env, spec->access)) {
    result = base::Unexpected(err);
  } else {
    // The pointer refers to the local fail, which outlives the handler's run.
    if (fail && !fail->fail_documents.empty()) env.failing_documents = &*fail;
    // An empty optional means the command is not routed and runs on this server; otherwise the
    // routed result stands, whether success or error.
    if (std::optional<base::Result<Document>> routed = RouteToShards(env)) {
      result = std::move(*routed);
    } else {
      result = RunWithSession(env, *spec);
    }
    // Set only after the command has run, so its effects stay while the client sees a dropped
    // connection, as in a network failure after a write.
    if (fail && fail->close_after_command) env.lost_reply = true;
  }
  if (env.lost_reply) {  // the write is applied; its reply never leaves
    out.close_connection = true;
    return out;
  }

  Document& reply = out.reply;
  if (result) {
    reply = std::move(*result);
    // Room for ok, $clusterTime and operationTime (and a write concern error) at once.
    reply.fields().reserve(reply.size() + 4);
    // Streaming and the after-reply action are taken over only on success; a failed command
    // triggers neither.
    out.more_to_come = env.more_to_come;
    out.after_reply = std::move(env.after_reply);
    reply.Append("ok", Value::Double(1));
    std::optional<Document> wce;
    if (fail && fail->write_concern_error) {
      // A fail point's write concern error replaces the computed one. The reply keeps ok: 1 in
      // both cases, because the write itself was applied. spec cannot be null here, since an
      // unknown command has already produced an error.
      wce = *fail->write_concern_error;
    } else if (spec->access == Access::kWrite) {
      wce = UnsatisfiableWriteConcern(env);
    }
    if (wce) AppendWriteConcernError(env, reply, std::move(*wce), given_labels);
  } else {
    AppendErrorFields(env, reply, result.error(), given_labels.has_value());
  }
  // A write reports the tick it was stamped with; a command that recorded none reports the clock's
  // current time. Failed replies carry both times as well.
  Value time = env.operation_time ? *env.operation_time : state.clock.Now();
  reply.Append("$clusterTime", Value::Doc(ClusterClock::ClusterTimeDocument(state.clock.Now())));
  if (!fail || !fail->omit_operation_time) reply.Append("operationTime", time);
  return out;
}

base::Result<std::string> CollectionArg(const CommandEnv& env) {
  // Reads the first field without a test for an empty body, which RunCommand has already refused.
  const Value& v = env.body.fields()[0].value;
  if (v.type != Type::kString) {
    return base::Unexpected(CmdError(
        kInvalidNamespace, fmt::format("collection name has invalid type {}", TypeName(v.type))));
  }
  if (base::Error err = ValidateCollectionName(env.request.db, v.str)) {
    return base::Unexpected(err);
  }
  return v.str;
}

base::Result<std::optional<Document>> DocArg(const CommandEnv& env, std::string_view field) {
  const Value* v = env.body.Get(field);
  // An absent field is a success holding an empty optional, so callers can tell it from an empty
  // document and from an error. The document returned is a copy.
  if (v == nullptr) return std::optional<Document>();
  if (v->type != Type::kDocument) {
    return base::Unexpected(CmdError(
        kTypeMismatch, fmt::format("BSON field '{}.{}' is the wrong type '{}', expected type "
                                   "'object'",
                                   env.name, field, TypeName(v->type))));
  }
  return std::optional<Document>(v->doc);
}

base::Result<std::optional<int64_t>> IntArg(const CommandEnv& env, std::string_view field) {
  const Value* v = env.body.Get(field);
  // Absence is kept apart from an explicit 0, which lets each caller choose its own default.
  if (v == nullptr) return std::optional<int64_t>();
  int64_t n = 0;
  if (!v->AsInt64(&n)) {
    return base::Unexpected(CmdError(
        kTypeMismatch, fmt::format("BSON field '{}.{}' is the wrong type '{}', expected types "
                                   "'[long, int, decimal, double']",
                                   env.name, field, TypeName(v->type))));
  }
  return std::optional<int64_t>(n);
}

base::Result<bool> BoolArg(const CommandEnv& env, std::string_view field, bool fallback) {
  const Value* v = env.body.Get(field);
  if (v == nullptr) return fallback;
  // Numbers are accepted as well as booleans and converted by Truthy; other types, strings
  // included, fail rather than fall back.
  if (v->type != Type::kBoolean && !v->IsNumber()) {
    return base::Unexpected(CmdError(
        kTypeMismatch, fmt::format("BSON field '{}.{}' is the wrong type '{}', expected type "
                                   "'bool'",
                                   env.name, field, TypeName(v->type))));
  }
  return Truthy(*v);
}

base::Result<std::optional<Document>> FilterArg(const CommandEnv& env) {
  base::Result<std::optional<Document>> filter = DocArg(env, "filter");
  // The first test is for a successful read and the second for a filter being present. Validating
  // here makes a malformed filter fail before the listing starts.
  if (filter && *filter) {
    if (base::Error err = ValidateFilter(**filter)) return base::Unexpected(err);
  }
  return filter;
}

base::Error CheckCollation(const CommandEnv& env) {
  const Value* c = env.body.Get("collation");
  if (c == nullptr) return nullptr;
  // locale has to be the only field: {locale: "simple", strength: 1} is refused along with the
  // real collations.
  if (c->type == Type::kDocument && c->doc.size() == 1) {
    const Value* locale = c->doc.Get("locale");
    if (locale != nullptr && locale->type == Type::kString && locale->str == "simple") {
      return nullptr;
    }
  }
  return NotImplemented(fmt::format("{} option 'collation'", env.name));
}

// Takes the batch by value and moves its documents and token into the reply, so callers should
// hand it over with std::move to avoid a copy. The resume token appears only when the batch has
// one.
Document CursorReply(std::string_view ns, std::string_view batch_key, Batch batch) {
  Document cursor;
  cursor.Append(batch_key, Value::StoredArray(std::move(batch.documents)));
  if (batch.post_batch_resume_token) {
    cursor.Append("postBatchResumeToken", Value::Doc(std::move(*batch.post_batch_resume_token)));
  }
  cursor.Append("id", Value::Int64(batch.cursor_id)).Append("ns", Value::String(ns));
  Document reply;
  reply.Append("cursor", Value::Doc(std::move(cursor)));
  return reply;
}

}  // namespace testcluster
