/*
 * Turns one request document into one reply document. RunCommand looks up the command by the
 * body's first key, passes it through a fixed series of checks, hands it to the handler from the
 * command tables, and adds the status and clock fields to whatever comes back. The argument
 * helpers below it are for handlers: they return errors as values, and RunCommand makes those into
 * error replies. ClusterState is shared by the connections and also provides a sleep that shutdown
 * can cut short.
 */
#include "testcluster/commands.h"

#include <chrono>

#include <fmt/format.h>

#include "testcluster/command_env.h"
#include "testcluster/errors.h"
#include "testcluster/matcher.h"

namespace testcluster {
namespace {

// Fields any command may carry: routing, session, clock, concern and API fields the client adds.
constexpr std::string_view kGenericFields[] = {
    "$db",         "lsid",           "$clusterTime", "txnNumber",  "$readPreference",
    "readConcern", "writeConcern",   "comment",      "maxTimeMS",  "apiVersion",
    "apiStrict",   "apiDeprecationErrors"};

// Compares the exact, case-sensitive name with each table in turn; the first match wins and an
// unknown name gives null. The pointer leads into a table, so the tables must outlive the command.
const CommandSpec* FindCommand(std::string_view name) {
  for (auto table : {HandshakeCommands(), AdminCommands(), DdlCommands(), CrudCommands()}) {
    for (const CommandSpec& spec : table) {
      if (spec.name == name) return &spec;
    }
  }
  return nullptr;
}

// Returns null when the body is acceptable. The first field is skipped because it is the command
// itself; each later key must be a generic field or one the command's spec lists.
base::Error CheckGenericFields(const CommandSpec& spec, const Document& body) {
  bool first = true;
  for (const Field& f : body.fields()) {
    if (first) {
      first = false;
      continue;
    }
    bool known = false;
    for (std::string_view g : kGenericFields) known = known || f.key == g;
    for (std::string_view s : spec.fields) known = known || f.key == s;
    if (known) continue;
    // Reached only when the spec does not list these fields. Transaction fields get an answer that
    // says what is unsupported instead of being called unknown.
    if (f.key == "autocommit" || f.key == "startTransaction") return NotImplemented("transactions");
    return CmdError(kUnknownField,
                    fmt::format("BSON field '{}.{}' is an unknown field.", spec.name, f.key));
  }
  // The loop above accepts readConcern by its key alone, so its contents are checked here. For
  // example, {readConcern: {foo: 1}} is refused with a message that names 'readConcern.foo'.
  if (const Value* rc = body.Get("readConcern")) {
    if (rc->type != Type::kDocument) return CmdError(kTypeMismatch, "readConcern must be an object");
    for (const Field& f : rc->doc.fields()) {
      if (f.key == "level") {
        std::string_view level = f.value.str;
        // A valid level that is not supported, so it must be caught before the test below calls it
        // invalid.
        if (level == "snapshot") return NotImplemented("readConcern level \"snapshot\"");
        if (level != "local" && level != "majority" && level != "available" &&
            level != "linearizable") {
          return CmdError(kFailedToParse, fmt::format("invalid read concern level '{}'", level));
        }
      } else if (f.key == "atClusterTime") {
        return NotImplemented("readConcern atClusterTime");
      } else if (f.key != "afterClusterTime" && f.key != "afterOpTime" &&
                 f.key != "provenance") {
        return CmdError(kUnknownField,
                        fmt::format("BSON field 'readConcern.{}' is an unknown field.", f.key));
      }
    }
  }
  return nullptr;
}

// Builds the error part of a reply. An error that is not a CommandError has no code of its own and
// is reported as kInternalError. Extra fields follow the standard four, and errorLabels appears
// only when there are labels.
void AppendErrorFields(Document& reply, const base::Error& err) {
  const CommandError* ce = base::As<CommandError>(err);
  int32_t code = ce != nullptr ? ce->code() : kInternalError;
  reply.Append("ok", Value::Double(0));
  reply.Append("errmsg", Value::String(err.Message()));
  reply.Append("code", Value::Int32(code));
  reply.Append("codeName", Value::String(CodeName(code)));
  if (ce != nullptr) {
    for (const Field& f : ce->extra().fields()) reply.Append(f.key, f.value);
    if (!ce->labels().empty()) {
      std::vector<Value> labels;
      for (const std::string& l : ce->labels()) labels.push_back(Value::String(l));
      reply.Append("errorLabels", Value::Array(std::move(labels)));
    }
  }
}

}  // namespace

// The log is read from the member options, not from opts, which has been moved from by then. This
// works because options is declared before log and so is initialized first.
ClusterState::ClusterState(ServerOptions opts)
    : options(std::move(opts)),
      process_id(NewObjectId()),
      log(options.log != nullptr ? options.log : std::make_shared<ServerLog>()) {
  // The election id of a primary that won the first election of term one.
  uint8_t election[12] = {0x7f, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 1};
  election_id = Value::ObjectId(std::span<const uint8_t, 12>(election, 12));
}

// True means the full time passed. wait_for returns the predicate's value, hence the negation; it
// tests the predicate before waiting, so after Shutdown this returns false at once.
bool ClusterState::SleepFor(int64_t ms) {
  std::unique_lock<std::mutex> lock(sleep_mu_);
  return !sleep_cv_.wait_for(lock, std::chrono::milliseconds(ms),
                             [this] { return shutting_down_.load(); });
}

void ClusterState::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(sleep_mu_);
    // Set under the mutex. Otherwise the change could fall between a sleeper's test of the flag
    // and its wait, the notification would be lost, and the sleeper would stay for its full time.
    shutting_down_.store(true);
  }
  sleep_cv_.notify_all();
}

// The view points into the body's first key, so the body must outlive it. An empty body gives an
// empty name, which RunCommand refuses.
std::string_view CommandName(const Document& body) {
  return body.empty() ? std::string_view() : std::string_view(body.fields()[0].key);
}

// The order of the checks decides which error a request with several problems gets: empty body,
// unknown command, legacy message, wrong database, bad fields, injected error. The handler runs
// only when all of them pass.
Outcome RunCommand(ClusterState& state, ConnState& conn, const Request& request) {
  Outcome out;
  std::string_view name = CommandName(request.body);
  CommandEnv env{state, conn, request, request.body, name, std::nullopt, false};
  base::Result<Document> result;
  const CommandSpec* spec = FindCommand(name);
  std::optional<FailAction> fail;
  // configureFailPoint is exempt, since a failpoint could otherwise block the very command that
  // turns it off.
  if (spec != nullptr && name != "configureFailPoint") {
    fail = state.failpoints.Check(name, conn.app_name);
  }
  // The delay comes before everything else, so a failpoint with block_ms 500 and close_connection
  // waits half a second and then closes.
  if (fail && fail->block_ms > 0) state.SleepFor(fail->block_ms);
  // The handler has not run and no reply is built, so the command leaves no effect behind.
  if (fail && fail->close_connection) {
    out.close_connection = true;
    return out;
  }
  if (name.empty()) {
    result = base::Unexpected(CmdError(kFailedToParse, "empty command document"));
  } else if (spec == nullptr) {
    result = base::Unexpected(
        CmdError(kCommandNotFound, fmt::format("no such command: '{}'", name)));
  } else if (request.legacy && !spec->handshake) {
    result = base::Unexpected(CmdError(
        352, fmt::format("Unsupported OP_QUERY command: {}. The client driver may require an "
                         "upgrade.",
                         name)));
  } else if (spec->admin_only && request.db != "admin") {
    result = base::Unexpected(CmdError(
        13, fmt::format("{} may only be run against the admin database.", name)));
  } else if (base::Error err = CheckGenericFields(*spec, request.body)) {
    result = base::Unexpected(err);
  } else if (fail && fail->error_code) {
    // Placed after the checks, so a malformed request still gets its own error. The handler is
    // skipped, so an injected error means nothing was changed.
    result = base::Unexpected(base::MakeError<CommandError>(
        *fail->error_code, fmt::format("Failing command {} via 'failCommand' failpoint", name),
        fail->error_labels));
  } else {
    result = spec->handler(env);
  }

  Document& reply = out.reply;
  if (result) {
    reply = std::move(*result);
    out.more_to_come = env.more_to_come;
    reply.Append("ok", Value::Double(1));
    // Attached after the handler has succeeded: the write took effect and ok stays 1, with only
    // the write concern reported as failed. A failpoint that also sets error_code never gets here.
    if (fail && fail->write_concern_error) {
      reply.Append("writeConcernError", Value::Doc(*fail->write_concern_error));
      if (!fail->error_labels.empty()) {
        std::vector<Value> labels;
        for (const std::string& l : fail->error_labels) labels.push_back(Value::String(l));
        reply.Append("errorLabels", Value::Array(std::move(labels)));
      }
    }
  } else {
    AppendErrorFields(reply, result.error());
  }
  // A handler may set the time its work took place; otherwise the clock's current time is used.
  // Error replies carry both time fields as well.
  Value time = env.operation_time ? *env.operation_time : state.clock.Now();
  reply.Append("$clusterTime", Value::Doc(ClusterClock::ClusterTimeDocument(state.clock.Now())));
  reply.Append("operationTime", time);
  return out;
}

// Reads the command's own value, as "a" in {find: "a"}. It needs a body with at least one field,
// which RunCommand has made sure of before any handler runs.
base::Result<std::string> CollectionArg(const CommandEnv& env) {
  const Value& v = env.body.fields()[0].value;
  if (v.type != Type::kString) {
    return base::Unexpected(CmdError(
        kInvalidNamespace,
        fmt::format("collection name has invalid type {}", TypeName(v.type))));
  }
  if (base::Error err = ValidateCollectionName(env.request.db, v.str)) {
    return base::Unexpected(err);
  }
  return v.str;
}

// Has three outcomes: an empty optional when the field is missing, the document when it is there,
// and an error when it has another type. Callers must test the result before the optional.
base::Result<std::optional<Document>> DocArg(const CommandEnv& env, std::string_view field) {
  const Value* v = env.body.Get(field);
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
  // Numbers are accepted along with booleans, and Truthy settles which of them count as true.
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
  if (filter && *filter) {
    // Checked up front, so a bad filter is refused even when the collection holds no document to
    // match against.
    if (base::Error err = ValidateFilter(**filter)) return base::Unexpected(err);
  }
  return filter;
}

Document CursorReply(std::string_view ns, std::string_view batch_key, Batch batch) {
  std::vector<Value> items;
  items.reserve(batch.documents.size());
  // The batch was taken by value, so its documents can be moved out instead of copied.
  for (Document& d : batch.documents) items.push_back(Value::Doc(std::move(d)));
  Document cursor;
  cursor.Append(batch_key, Value::Array(std::move(items)))
      .Append("id", Value::Int64(batch.cursor_id))
      .Append("ns", Value::String(ns));
  Document reply;
  reply.Append("cursor", Value::Doc(std::move(cursor)));
  return reply;
}

}  // namespace testcluster
