/*
 * Maps the records for a connection's authentication status to their BSON field names and provides
 * two fixed resources. ConnectionStatus holds an AuthInfo, which lists the user's roles and
 * privileges; a privilege pairs a resource with its actions.
 */
#include "internal/tandry/util/auth/auth.h"

#include "base/reflect/describe.h"

namespace tandry::util::auth {

TANDRY_DEFINE_RECORD(Resource, "auth.Resource", TANDRY_FIELD(Cluster, "bson:\"cluster,omitempty\""),
                     TANDRY_FIELD(Database, "bson:\"db,omitempty\""),
                     TANDRY_FIELD(Collection, "bson:\"collection,omitempty\""))
TANDRY_DEFINE_RECORD(Privilege, "auth.Privilege", TANDRY_FIELD(Resource, "bson:\"resource\""),
                     TANDRY_FIELD(Actions, "bson:\"actions\""))
TANDRY_DEFINE_RECORD(Role, "auth.Role", TANDRY_FIELD(RoleName, "bson:\"role\""),
                     TANDRY_FIELD(DB, "bson:\"db\""))
TANDRY_DEFINE_RECORD(AuthInfo, "auth.AuthInfo",
                     TANDRY_FIELD(AuthenticatedUserRoles, "bson:\"authenticatedUserRoles\""),
                     TANDRY_FIELD(AuthenticatedUserPrivileges,
                                  "bson:\"authenticatedUserPrivileges\""))
TANDRY_DEFINE_RECORD(ConnectionStatus, "auth.ConnectionStatus",
                     TANDRY_FIELD(AuthInfo, "bson:\"authInfo\""))

const Resource& AnyDBResource() {
  // Database and collection are set to empty strings, not left unset; only the cluster field is
  // absent.
  static const Resource r{.Cluster = std::nullopt, .Database = "", .Collection = ""};
  return r;
}

const Resource& ClusterResource() {
  // The reverse case: only the cluster flag is set.
  static const Resource r{.Cluster = true, .Database = std::nullopt, .Collection = std::nullopt};
  return r;
}

}  // namespace tandry::util::auth
