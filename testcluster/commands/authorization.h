// Role-based authorization (not part of the library's interface): the actions each built-in role
// grants and on what (its own database, every database or the cluster), the action each guarded
// command needs, and the privileges connectionStatus reports for a user's roles. A connection
// without a user (access control off) and a user with root or __system on admin may do anything;
// commands without an entry in the table need no action. Pure functions over fixed tables.

#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "testcluster/commands/command_env.h"
#include "testcluster/core/value.h"

namespace testcluster {

namespace auth {
struct User;
}  // namespace auth

// The action the command needs on its database, or empty when it needs none.
std::string_view RequiredAction(std::string_view command);

// Whether user's roles grant action on database db.
bool RolesGrant(const auth::User& user, std::string_view action, std::string_view db);

// 13 Unauthorized when the connection's user lacks the command's action on the request's
// database: "not authorized on <db> to execute command { <name>: ... }".
[[nodiscard]] base::Error CheckAuthorized(const CommandEnv& env);

// One {resource: {db, collection} | {cluster: true}, actions: [...]} per grant of user's roles.
std::vector<Value> PrivilegesOf(const auth::User& user);

}  // namespace testcluster
