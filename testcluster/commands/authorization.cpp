/*
 * Decides whether a signed-in user may run a command, and lists what that user may do.
 * CheckAuthorized turns the command into an action and the database it needs it on, and RolesGrant
 * looks for that action in the grants of the user's roles. PrivilegesOf walks the same role table
 * to build privilege documents, so a change to the table alters both the check and the listing.
 * The table is built once and only read afterwards.
 */
#include "testcluster/commands/authorization.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "testcluster/auth/session.h"
#include "testcluster/auth/user_store.h"
#include "testcluster/core/errors.h"

namespace testcluster {

namespace {

// Where a grant holds: on the database the role was given on, on every database, or on the cluster
// as a whole. RolesGrant never matches a cluster grant; those appear only in what PrivilegesOf
// lists.
enum class GrantScope { kOwnDatabase, kAnyDatabase, kCluster };

struct Grant {
  GrantScope scope;
  // Views, not copies: the names must be string literals or otherwise outlive the table.
  std::vector<std::string_view> actions;
};

struct RoleEntry {
  std::string_view role;
  std::vector<Grant> grants;
};

const std::vector<std::string_view> kReadActions = {"find",      "listCollections", "listIndexes",
                                                    "collStats", "dbStats",         "changeStream"};
const std::vector<std::string_view> kWriteActions = {
    "insert",         "update",      "remove",    "createCollection",
    "dropCollection", "createIndex", "dropIndex", "renameCollectionSameDB"};
const std::vector<std::string_view> kDbAdminActions = {
    "collMod",      "createCollection", "createIndex",           "dropCollection",
    "dropDatabase", "dropIndex",        "listCollections",       "listIndexes",
    "collStats",    "dbStats",          "renameCollectionSameDB"};
const std::vector<std::string_view> kClusterMonitorActions = {
    "serverStatus", "hostInfo",      "replSetGetStatus", "listDatabases",
    "getParameter", "connPoolStats", "listShards"};
const std::vector<std::string_view> kClusterManagerActions = {
    "appendOplogNote", "enableSharding", "splitChunk",
    "moveChunk",       "listShards",     "setUserWriteBlockMode"};

// Joins the lists in the order given and keeps the first of any repeated action, so a role built
// from overlapping lists names each action once.
std::vector<std::string_view> Join(std::initializer_list<const std::vector<std::string_view>*> l) {
  std::vector<std::string_view> out;
  for (const auto* v : l) {
    for (std::string_view a : *v) {
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
  }
  return out;
}

// The built-in roles this server knows. Roles not listed grant nothing.
const std::vector<RoleEntry>& Roles() {
  // Built on the first call from the action lists above. Those are set up at program start, so a
  // static initializer in another source file must not call this, as the lists may not exist yet.
  static const std::vector<RoleEntry> roles = [] {
    const auto read_write = Join({&kReadActions, &kWriteActions});
    const auto cluster_admin = Join({&kClusterMonitorActions, &kClusterManagerActions});
    return std::vector<RoleEntry>{
        {"read", {{GrantScope::kOwnDatabase, kReadActions}}},
        {"readWrite", {{GrantScope::kOwnDatabase, read_write}}},
        {"dbAdmin", {{GrantScope::kOwnDatabase, kDbAdminActions}}},
        {"readAnyDatabase",
         {{GrantScope::kAnyDatabase, kReadActions}, {GrantScope::kCluster, {"listDatabases"}}}},
        {"readWriteAnyDatabase",
         {{GrantScope::kAnyDatabase, read_write}, {GrantScope::kCluster, {"listDatabases"}}}},
        {"dbAdminAnyDatabase",
         {{GrantScope::kAnyDatabase, kDbAdminActions}, {GrantScope::kCluster, {"listDatabases"}}}},
        {"clusterMonitor", {{GrantScope::kCluster, kClusterMonitorActions}}},
        // As a real server's: sharding a database needs enableSharding on it as well.
        {"clusterManager",
         {{GrantScope::kCluster, kClusterManagerActions},
          {GrantScope::kAnyDatabase, {"enableSharding"}}}},
        {"clusterAdmin", {{GrantScope::kCluster, cluster_admin}}},
        {"backup",
         {{GrantScope::kAnyDatabase, kReadActions}, {GrantScope::kCluster, {"listDatabases"}}}},
        {"restore",
         {{GrantScope::kAnyDatabase, Join({&kWriteActions, &kReadActions})},
          {GrantScope::kAnyDatabase, {"bypassDocumentValidation"}},
          {GrantScope::kCluster, {"bypassWriteBlockingMode", "listDatabases"}}}},
    };
  }();
  return roles;
}

// Roles that may do anything.
bool IsSuperuser(const auth::User& user) {
  // Both names count only when granted on admin. A root role on another database is not in the
  // table either, so it grants nothing.
  for (const auth::Role& r : user.roles) {
    if (r.db == "admin" && (r.role == "root" || r.role == "__system")) return true;
  }
  return false;
}

// Matches by name alone and ignores the database the role was granted on, which callers have to
// check for each grant. An unknown role gives null.
const RoleEntry* FindRole(const auth::Role& role) {
  for (const RoleEntry& e : Roles()) {
    if (e.role == role.role) return &e;
  }
  return nullptr;
}

struct CommandAction {
  std::string_view command;
  std::string_view action;
};

// The commands this server guards, each with the action it needs on its database.
constexpr CommandAction kCommandActions[] = {
    {"dropDatabase", "dropDatabase"},
    {"drop", "dropCollection"},
    {"create", "createCollection"},
    {"collMod", "collMod"},
    {"createIndexes", "createIndex"},
    {"dropIndexes", "dropIndex"},
    {"insert", "insert"},
    {"update", "update"},
    {"delete", "remove"},
};

// Empty names are wildcards in a privilege's resource: an empty db stands for every database and
// an empty collection for every collection in it.
Value Resource(GrantScope scope, std::string_view db) {
  Document r;
  if (scope == GrantScope::kCluster) {
    r.Append("cluster", Value::Bool(true));
  } else {
    r.Append("db", Value::String(scope == GrantScope::kAnyDatabase ? "" : db))
        .Append("collection", Value::String(""));
  }
  return Value::Doc(std::move(r));
}

}  // namespace

// "delete" gives "remove", for example, while "find" is not in the table and gives an empty view,
// which CheckAuthorized takes to mean that no action is needed.
std::string_view RequiredAction(std::string_view command) {
  for (const CommandAction& c : kCommandActions) {
    if (c.command == command) return c.action;
  }
  return {};
}

// One matching grant is enough, and roles can only add rights, never take them away. With
// readWrite on "app", insert is granted on "app" but not on "logs"; with readWriteAnyDatabase on
// admin it is granted on both.
bool RolesGrant(const auth::User& user, std::string_view action, std::string_view db) {
  if (IsSuperuser(user)) return true;
  for (const auth::Role& role : user.roles) {
    const RoleEntry* entry = FindRole(role);
    // An unknown role is passed over, so the user's other roles still count.
    if (entry == nullptr) continue;
    for (const Grant& g : entry->grants) {
      // Roles over every database or the cluster take effect only when granted on admin.
      const bool applies = g.scope == GrantScope::kOwnDatabase
                               ? role.db == db
                               : g.scope == GrantScope::kAnyDatabase && role.db == "admin";
      if (applies && std::find(g.actions.begin(), g.actions.end(), action) != g.actions.end()) {
        return true;
      }
    }
  }
  return false;
}

base::Error CheckAuthorized(const CommandEnv& env) {
  std::string_view action = RequiredAction(env.name);
  if (action.empty()) return nullptr;
  // Holding the shared pointer keeps the user object alive until the check is done.
  std::shared_ptr<const auth::User> user = env.conn.auth->user();
  // Without a signed-in user there are no roles to consult, and the command passes this check.
  if (user == nullptr) return nullptr;
  if (RolesGrant(*user, action, env.request.db)) return nullptr;
  // Doubled braces print as single ones, so the text reads "not authorized on app to execute
  // command { insert: ... }".
  return CmdError(kUnauthorized,
                  fmt::format("not authorized on {} to execute command {{ {}: ... }}",
                              env.request.db, env.name));
}

// A superuser gets two documents, one for every database and one for the cluster. Anyone else gets
// one for each grant in effect, and grants on the same resource are not merged.
std::vector<Value> PrivilegesOf(const auth::User& user) {
  std::vector<Value> out;
  if (IsSuperuser(user)) {
    std::vector<Value> all;
    // The three lists hold 6, 8 and 11 actions, but 9 of the last are already in the first two, so
    // 16 remain.
    for (std::string_view a : Join({&kReadActions, &kWriteActions, &kDbAdminActions})) {
      all.push_back(Value::String(a));
    }
    // Granted on every database too, as a real server's root has them.
    all.push_back(Value::String("enableSharding"));
    // Neither this nor enableSharding is in the three joined lists, so both are added by hand.
    all.push_back(Value::String("bypassDocumentValidation"));
    Document any;
    any.Append("resource", Resource(GrantScope::kAnyDatabase, ""))
        .Append("actions", Value::Array(all));
    out.push_back(Value::Doc(std::move(any)));
    std::vector<Value> cluster;
    for (std::string_view a : Join({&kClusterMonitorActions, &kClusterManagerActions})) {
      cluster.push_back(Value::String(a));
    }
    // In neither of the two cluster lists, so it is added by hand too.
    cluster.push_back(Value::String("bypassWriteBlockingMode"));
    Document c;
    c.Append("resource", Resource(GrantScope::kCluster, ""))
        .Append("actions", Value::Array(cluster));
    out.push_back(Value::Doc(std::move(c)));
    return out;
  }
  for (const auth::Role& role : user.roles) {
    const RoleEntry* entry = FindRole(role);
    if (entry == nullptr) continue;
    for (const Grant& g : entry->grants) {
      // The same rule as in RolesGrant: a grant wider than one database counts only when the role
      // was given on admin. Change the two together, or the listing will no longer agree with the
      // check.
      if (g.scope != GrantScope::kOwnDatabase && role.db != "admin") continue;
      std::vector<Value> actions;
      for (std::string_view a : g.actions) actions.push_back(Value::String(a));
      Document p;
      p.Append("resource", Resource(g.scope, role.db)).Append("actions", Value::Array(actions));
      out.push_back(Value::Doc(std::move(p)));
    }
  }
  return out;
}

}  // namespace testcluster
