// The records with which the server's connection status describes a user's roles and privileges,
// and the two resources the privilege checks look actions up against. Plain values, fixed at
// start-up; safe to read from any thread.

#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/reflect/type.h"

namespace tandry::util::auth {

struct Resource {
  std::optional<bool> Cluster;            // "cluster"
  std::optional<std::string> Database;    // "db"
  std::optional<std::string> Collection;  // "collection"
  friend bool operator==(const Resource&, const Resource&) = default;
};

struct Privilege {
  auth::Resource Resource;           // "resource"
  std::vector<std::string> Actions;  // "actions"
};

struct Role {
  // The role's name; a C++ member may not share its record's name.
  std::string RoleName;  // "role"
  std::string DB;        // "db"
};

struct AuthInfo {
  std::vector<auth::Role> AuthenticatedUserRoles;      // "authenticatedUserRoles"
  std::vector<Privilege> AuthenticatedUserPrivileges;  // "authenticatedUserPrivileges"
};

struct ConnectionStatus {
  auth::AuthInfo AuthInfo;  // "authInfo"
};

TANDRY_DESCRIBED(Resource);
TANDRY_DESCRIBED(Privilege);
TANDRY_DESCRIBED(Role);
TANDRY_DESCRIBED(AuthInfo);
TANDRY_DESCRIBED(ConnectionStatus);

// Every collection of every database: database and collection present and empty.
const Resource& AnyDBResource();
// The cluster as a whole: cluster present and true.
const Resource& ClusterResource();

}  // namespace tandry::util::auth
