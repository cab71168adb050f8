/*
 * Decodes a sample connection status reply into the auth records, checks that its two privileges
 * compare equal to ClusterResource and AnyDBResource, then encodes both resources back to text.
 */
#include "internal/tandry/util/auth/auth.h"

#include <gtest/gtest.h>

#include "quarro-driver/bson/extjson.h"

namespace tandry::util::auth {
namespace auth_test {

TEST(ConnectionStatus, ReadsTheServerReplyAndMatchesTheTwoResources) {
  ConnectionStatus status;
  // The call returns an error, so false means success. The fields authenticatedUsers and ok have
  // no member in the records, and decoding must pass over them.
  ASSERT_FALSE(quarro::bson::UnmarshalExtJSON(
      R"({"authInfo": {"authenticatedUsers": [],
          "authenticatedUserRoles": [{"role": "root", "db": "admin"}],
          "authenticatedUserPrivileges": [
            {"resource": {"cluster": true}, "actions": ["setUserWriteBlockMode"]},
            {"resource": {"db": "", "collection": ""}, "actions": ["find", "insert"]}]},
          "ok": 1})",
      false, status));
  const AuthInfo& info = status.AuthInfo;
  ASSERT_EQ(info.AuthenticatedUserRoles.size(), 1u);
  EXPECT_EQ(info.AuthenticatedUserRoles[0].RoleName, "root");
  EXPECT_EQ(info.AuthenticatedUserRoles[0].DB, "admin");
  ASSERT_EQ(info.AuthenticatedUserPrivileges.size(), 2u);
  EXPECT_EQ(info.AuthenticatedUserPrivileges[0].Resource, ClusterResource());
  EXPECT_EQ(info.AuthenticatedUserPrivileges[1].Resource, AnyDBResource());
  EXPECT_EQ(info.AuthenticatedUserPrivileges[1].Actions,
            (std::vector<std::string>{"find", "insert"}));
  EXPECT_NE(AnyDBResource(), ClusterResource());

  // An unset optional must leave no field behind: the text of AnyDBResource has no cluster key,
  // and that of ClusterResource has neither db nor collection.
  base::Result<std::string> text = quarro::bson::MarshalExtJSON(AnyDBResource(), false, false);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"db":"","collection":""})");
  text = quarro::bson::MarshalExtJSON(ClusterResource(), false, false);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"cluster":true})");
}

}  // namespace auth_test
}  // namespace tandry::util::auth
