/*
 * Decides, apart from running a command, whether this member may serve it and what its reply must
 * add. RunCommand calls the two refusing checks before the handler, and the write concern and
 * label functions while it builds the reply. The functions change nothing on the server: they read
 * the command's environment, and null, nullopt or an empty list means there is nothing to refuse
 * or add.
 */
#include "testcluster/commands/command_rules.h"

#include <fmt/format.h>

#include "testcluster/auth/session.h"
#include "testcluster/auth/user_store.h"
#include "testcluster/core/errors.h"

namespace testcluster {
namespace {

// A $readPreference whose mode is not "primary" lets a secondary serve a read.
bool SecondaryAllowed(const Document& body) {
  const Value* pref = body.Get("$readPreference");
  // A missing or malformed preference counts as primary-only, so a secondary refuses the read.
  if (pref == nullptr || pref->type != Type::kDocument) return false;
  const Value* mode = pref->doc.Get("mode");
  return mode != nullptr && mode->type == Type::kString && mode->str != "primary";
}

bool IsInternalDatabase(std::string_view db) {
  return db == "admin" || db == "config" || db == "local";
}

// The databases a bulkWrite writes: those of its nsInfo namespaces.
bool WritesUserDatabase(const CommandEnv& env) {
  // Other commands write the database they are sent to; a bulkWrite names its targets only in
  // nsInfo, so one entry on a user database is enough to count.
  if (env.name != "bulkWrite") return !IsInternalDatabase(env.request.db);
  const Value* ns_info = env.body.Get("nsInfo");
  if (ns_info == nullptr || ns_info->type != Type::kArray) return false;
  for (const Value* item : ns_info->Items()) {
    const Value* ns = item->type == Type::kDocument ? item->doc.Get("ns") : nullptr;
    if (ns == nullptr || ns->type != Type::kString) continue;
    // The database is the text before the first dot: "app.orders.old" gives "app". Without a dot,
    // find returns npos and substr keeps the whole string.
    if (!IsInternalDatabase(std::string_view(ns->str).substr(0, ns->str.find('.')))) return true;
  }
  return false;
}

}  // namespace

// The role has to be held on admin; a role of the same name on another database grants no bypass.
bool MayBypassWriteBlocking(const auth::User& user) {
  for (const auth::Role& role : user.roles) {
    if (role.db == "admin" &&
        (role.role == "root" || role.role == "restore" || role.role == "__system")) {
      return true;
    }
  }
  return false;
}

base::Error CheckUserWritesAllowed(const CommandEnv& env, Access access) {
  if (access != Access::kWrite || !env.state.data->user_writes_blocked.load()) return nullptr;
  if (env.name == "appendOplogNote" || env.name == "setUserWriteBlockMode") return nullptr;
  if (!WritesUserDatabase(env)) return nullptr;
  std::shared_ptr<const auth::User> user = env.conn.auth->user();
  // A connection without a user has no roles to bypass with, so it falls through to the refusal.
  if (user != nullptr && MayBypassWriteBlocking(*user)) return nullptr;
  return CmdError(kUserWritesBlocked, "User writes blocked");
}

base::Error CheckMemberCanServe(const CommandEnv& env, Access access) {
  if (access == Access::kAlways) return nullptr;
  // One view is taken for all the tests below, so kind and state come from the same moment.
  MemberView v = env.state.View();
  if (v.kind != DeploymentKind::kReplicaSet || v.state == MemberState::kPrimary) return nullptr;
  if (access == Access::kWrite) return CmdError(kNotWritablePrimary, "not primary");
  if (v.state == MemberState::kSecondary) {
    if (SecondaryAllowed(env.body)) return nullptr;
    return CmdError(kNotPrimaryNoSecondaryOk, "not primary and secondaryOk=false");
  }
  return CmdError(kNotPrimaryOrSecondary, "node is not in primary or recovering state");
}

std::optional<Document> UnsatisfiableWriteConcern(const CommandEnv& env) {
  const Value* wc = env.body.Get("writeConcern");
  if (wc == nullptr || wc->type != Type::kDocument) return std::nullopt;
  const Value* w = wc->doc.Get("w");
  if (w == nullptr) return std::nullopt;
  MemberView v = env.state.View();
  if (v.kind != DeploymentKind::kReplicaSet) return std::nullopt;
  int32_t code = 0;
  std::string message;
  int64_t n = 0;
  if (w->AsInt64(&n)) {
    // With 3 data-bearing members, w: 3 passes and w: 4 is reported.
    if (n <= v.data_bearing) return std::nullopt;
    code = kUnsatisfiableWriteConcern;
    message = "Not enough data-bearing nodes";
  } else if (w->type == Type::kString && w->str != "majority") {
    code = kUnknownReplWriteConcern;
    message =
        fmt::format("No write concern mode named '{}' found in replica set configuration", w->str);
  } else {
    return std::nullopt;
  }
  // The reply echoes the client's concern, so the provenance is added to a copy and the request's
  // body stays as it came.
  Document concern = wc->doc;
  concern.Append("provenance", Value::String("clientSupplied"));
  Document info;
  info.Append("writeConcern", Value::Doc(std::move(concern)));
  Document e;
  e.Append("code", Value::Int32(code))
      .Append("codeName", Value::String(CodeName(code)))
      .Append("errmsg", Value::String(message))
      .Append("errInfo", Value::Doc(std::move(info)));
  return e;
}

bool IsRetryableWrite(const CommandEnv& env) {
  std::string_view n = env.name;
  if (n == "commitTransaction" || n == "abortTransaction") return true;
  bool write = n == "insert" || n == "update" || n == "delete" || n == "findAndModify" ||
               n == "findandmodify" || n == "bulkWrite";
  // The presence of autocommit, whatever its value, marks a statement inside a transaction, which
  // is not retryable on its own.
  return write && env.body.Get("txnNumber") != nullptr && env.body.Get("autocommit") == nullptr;
}

std::vector<std::string> AutomaticLabels(const CommandEnv& env, int32_t code) {
  if (env.state.options.max_wire_version < 9 || !IsRetryableCode(code) || !IsRetryableWrite(env)) {
    return {};
  }
  return {"RetryableWriteError"};
}

}  // namespace testcluster
