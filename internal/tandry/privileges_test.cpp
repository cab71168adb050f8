// The privilege checks over real clients of two test clusters: the user count (admin.system.users,
// an Unauthorized read counting as one user), the exact-resource rule, the messages naming both
// clusters' missing actions, and the write-blocking actions on the cluster resource.

#include <gtest/gtest.h>

#include "internal/tandry/coordinator_errors.h"
#include "internal/tandry/coordinator_fixture_for_test.h"
#include "shared/labelederror/label.h"

namespace tandry {
namespace privileges_test {

using coordinator_fixture::Side;
using util::auth::Privilege;
using util::auth::Resource;
namespace bson = quarro::bson;

// Builds a grant on the resource that CheckCommonlyMissingPrivileges compares with; the two
// helpers below build grants that must not match it.
Privilege AnyDB(std::vector<std::string> actions) {
  return {util::auth::AnyDBResource(), std::move(actions)};
}
Privilege OnDB(std::string db, std::vector<std::string> actions) {
  return {Resource{std::nullopt, std::move(db), std::string()}, std::move(actions)};
}
Privilege OnCluster(std::vector<std::string> actions) {
  return {util::auth::ClusterResource(), std::move(actions)};
}

// Each test drives td_ against the src_ and dst_ clusters. Grants are passed in as plain lists, so
// a test varies them freely, while the user count comes from the clusters and is steered with
// AddUser and FailNext.
class PrivilegeChecks : public coordinator_fixture::CoordinatorTest {
 protected:
  void SetUp() override { ConnectRecorded(); }

  // A user on the side (once: later calls find it there).
  static void AddUser(const Side& s) {
    // The second createUser for the same name is rejected by the server because the user exists.
    // Not expecting success lets a loop call this for each case.
    Run(s, "admin", bson::D{{"createUser", "someone"}, {"pwd", "secret"}, {"roles", bson::A{}}},
        /*expect_ok=*/false);
  }
  // Arms the server's failCommand fail point on that side: the next `times` runs of the command
  // fail with the given code. The tests pass 1, so a single user count uses it up and later
  // commands run normally.
  static void FailNext(const Side& s, const std::string& command, int code, int times = 100) {
    Run(s, "admin",
        bson::D{
            {"configureFailPoint", "failCommand"},
            {"mode", bson::D{{"times", int32_t{times}}}},
            {"data", bson::D{{"failCommands", bson::A{command}}, {"errorCode", int32_t{code}}}}});
  }
  LabeledError Common(const std::vector<Privilege>& src, const std::vector<Privilege>& dst) {
    return td_->CheckCommonlyMissingPrivileges(ctx_, td_->GetSrcClient(), td_->GetDstClient(), src,
                                               dst);
  }
};

TEST_F(PrivilegeChecks, UserCountReadsTheUserList) {
  // Must run before AddUser, as it relies on a destination that has no users yet.
  EXPECT_EQ(0, td_->userCount(ctx_, td_->GetDstClient()).first);
  AddUser(dst_);
  auto [n, err] = td_->userCount(ctx_, td_->GetDstClient());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(1, n);

  // The count reaches the server as an aggregate command, so that is the command to fail.
  FailNext(src_, "aggregate", 13, 1);
  auto [unauthorized, uerr] = td_->userCount(ctx_, td_->GetSrcClient());
  EXPECT_FALSE(uerr);
  // This test adds a user to the destination only, so the 1 for the source comes from the refused
  // read and not from a real count.
  EXPECT_EQ(1, unauthorized);

  // The failure is armed for one run only. If userCount retried this code, the second attempt
  // would succeed and the error expected below would not appear.
  FailNext(src_, "aggregate", 2, 1);
  auto [failed, ferr] = td_->userCount(ctx_, td_->GetSrcClient());
  ASSERT_TRUE(ferr);
  EXPECT_TRUE(ferr.Message().starts_with("getting user count")) << ferr.Message();
  EXPECT_TRUE(ferr.Labels().Contains(shared::labelederror::kUnclassifiedError));
}

TEST_F(PrivilegeChecks, CommonlyMissingActionsOnTheAnyDatabaseResource) {
  // The same four actions as kDestinationAnyDBActions. An action added there has to be added here
  // too, or the cases that expect the destination to pass will fail.
  const std::vector<Privilege> full_dst = {
      AnyDB({"enableSharding", "insert", "createCollection", "bypassDocumentValidation"})};
  struct Case {
    std::string name;
    bool users;
    std::vector<Privilege> src;
    std::vector<Privilege> dst;
    std::string want;  // empty: passes
  };
  // The case without users has to stay first: users added by a later case remain on the clusters
  // for the rest of the loop, and the empty grants would then be reported as missing.
  const Case cases[] = {
      {"no users: no access control", false, {}, {}, ""},
      {"everything granted", true, {AnyDB({"find", "changeStream"})}, full_dst, ""},
      {"granted across several privileges",
       true,
       {AnyDB({"changeStream"})},
       {AnyDB({"insert", "enableSharding"}),
        AnyDB({"createCollection", "bypassDocumentValidation"})},
       ""},
      {"a named database does not count",
       true,
       {OnDB("app", {"changeStream"})},
       full_dst,
       "Missing privileges: Source: AnyDB: [changeStream]; Destination: AnyDB: []"},
      {"the cluster resource does not count",
       true,
       {OnCluster({"changeStream"})},
       full_dst,
       "Missing privileges: Source: AnyDB: [changeStream]; Destination: AnyDB: []"},
      {"both missing, in ascending order",
       true,
       {},
       {AnyDB({"insert"})},
       "Missing privileges: Source: AnyDB: [changeStream]; Destination: AnyDB: "
       "[bypassDocumentValidation createCollection enableSharding]"},
      {"only the destination missing",
       true,
       {AnyDB({"changeStream"})},
       {},
       "Missing privileges: Source: AnyDB: []; Destination: AnyDB: [bypassDocumentValidation "
       "createCollection enableSharding insert]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.users) {
      AddUser(src_);
      AddUser(dst_);
    }
    LabeledError err = Common(c.src, c.dst);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      // An assertion, not an expectation, because the lines below read the error.
      ASSERT_TRUE(err);
      EXPECT_EQ(c.want, err.Message());
      // Callers can tell missing privileges from other failures by the error's type, so the type
      // is checked as well as the text.
      const MissingPrivilegesError* kind = base::As<MissingPrivilegesError>(err.ToError());
      ASSERT_NE(nullptr, kind);
      EXPECT_TRUE(kind->Fatal());
    }
  }
}

TEST_F(PrivilegeChecks, RefusedUserListCountsAsUsersAndOtherFailuresStopTheCheck) {
  // No users are defined, but the list cannot be read: the checks run as if users exist.
  FailNext(src_, "aggregate", 13, 1);
  // One failure per side is enough, because each side's check counts the users once.
  FailNext(dst_, "aggregate", 13, 1);
  // The source is given no grants and the destination all four. An error that names only
  // changeStream shows that the source was compared despite having no users, and that the
  // destination passed on its grants.
  LabeledError missing = Common(
      {}, {AnyDB({"enableSharding", "insert", "createCollection", "bypassDocumentValidation"})});
  ASSERT_TRUE(missing);
  EXPECT_EQ("Missing privileges: Source: AnyDB: [changeStream]; Destination: AnyDB: []",
            missing.Message());

  struct Case {
    std::string name;
    const Side* side;
    std::string want;
  };
  // With no users defined, the side that is not made to fail counts zero and passes despite its
  // empty grants. In the destination case the source check therefore goes through first, and the
  // failure seen is the destination's.
  const Case cases[] = {
      {"source", &src_, "Failed to check for missing privileges on source anyDB resource"},
      {"destination", &dst_,
       "Failed to check for missing privileges on destination anyDB resource"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FailNext(*c.side, "aggregate", 2, 1);
    LabeledError err = Common({}, {});
    ASSERT_TRUE(err);
    EXPECT_EQ(c.want, err.Message());
    EXPECT_TRUE(err.Labels().Contains(shared::labelederror::kUnclassifiedError));
    // A check that could not be carried out must not look like a finding of missing privileges.
    EXPECT_EQ(nullptr, base::As<MissingPrivilegesError>(err.ToError()));
  }
}

TEST_F(PrivilegeChecks, WriteBlockingNeedsBothActionsOnTheClusterResource) {
  // Without a user the count would be zero and each case would pass, whatever was granted.
  AddUser(dst_);
  struct Case {
    std::string name;
    std::vector<Privilege> available;
    std::string missing;  // empty: passes
  };
  // The last case grants both actions, but on the any-database resource, and still expects both as
  // missing, since only the cluster resource counts here. The names come back sorted, not in the
  // order granted.
  const Case cases[] = {
      {"both granted", {OnCluster({"setUserWriteBlockMode", "bypassWriteBlockingMode"})}, ""},
      {"one granted", {OnCluster({"setUserWriteBlockMode"})}, "[bypassWriteBlockingMode]"},
      {"granted on any database only",
       {AnyDB({"setUserWriteBlockMode", "bypassWriteBlockingMode"})},
       "[bypassWriteBlockingMode setUserWriteBlockMode]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LabeledError err = td_->findWriteBlockingAuthzError(ctx_, td_->GetDstClient(), c.available);
    if (c.missing.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err);
    // The side's name appears twice in the message, once for the cluster and once for the URI to
    // change, so the comparison covers the full text.
    EXPECT_EQ("missing privileges (" + c.missing +
                  ") to enable user write blocking on the destination; please run tandry with a "
                  "destination URI that includes a role that is authorized with the "
                  "setUserWriteBlockMode and bypassWriteBlockingMode privileges",
              err.Message());
    EXPECT_NE(nullptr, base::As<MissingPrivilegesError>(err.ToError()));
  }

  // The failed count ends the check before any grants are compared, so the empty list passed below
  // plays no part. The expected text shows the outer message followed by the one from userCount.
  FailNext(src_, "aggregate", 2, 1);
  LabeledError err = td_->findWriteBlockingAuthzError(ctx_, td_->GetSrcClient(), {});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with(
      "failed to check privileges for user write blocking on the source cluster: getting user "
      "count"))
      << err.Message();
}

}  // namespace privileges_test
}  // namespace tandry
