/*
 * Checks listing, elections, counters, waits and reconfiguration on a six-member replica set.
 * GoogleTest builds a new fixture for each test, so `t_` starts in term 1 with set version 1 and
 * all counters at 0, and the expected numbers follow from the changes the test itself makes.
 * Failures are compared by error code through `Code`.
 */
#include "testcluster/topology/topology.h"

#include <thread>

#include <gtest/gtest.h>

#include "testcluster/core/errors.h"

namespace testcluster {
namespace topology_test {

// Id 3 gets the host "h3:1". The default priority makes the member electable, so passive, hidden
// and arbiter members must be given priority 0.
MemberConfig Member(int id, double priority = 1) {
  MemberConfig c;
  c.id = id;
  c.host = "h" + std::to_string(id) + ":1";
  c.priority = priority;
  return c;
}

// h0, h1, h2 electable; h3 passive; h4 hidden; h5 arbiter. h0 is primary.
class TopologyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) t_.AddMember(Member(i), MemberState::kSecondary);
    t_.AddMember(Member(3, 0), MemberState::kSecondary);
    MemberConfig hidden = Member(4, 0);
    hidden.hidden = true;
    t_.AddMember(hidden, MemberState::kSecondary);
    MemberConfig arbiter = Member(5, 0);
    arbiter.arbiter_only = true;
    t_.AddMember(arbiter, MemberState::kArbiter);
    // h0, h1 and h2 tie at priority 1, so the first one added wins.
    t_.ElectInitialPrimary();
  }

  // -1 stands for an error that is not a `CommandError`; it equals none of the codes the tests
  // expect.
  int32_t Code(const base::Error& err) {
    const CommandError* ce = base::As<CommandError>(err);
    return ce == nullptr ? -1 : ce->code();
  }

  Topology t_{DeploymentKind::kReplicaSet, "rs0"};
};

TEST_F(TopologyTest, ListsMembersByRole) {
  MemberView v = t_.View(1);
  EXPECT_EQ(v.hosts, (std::vector<std::string>{"h0:1", "h1:1", "h2:1"}));
  EXPECT_EQ(v.passives, std::vector<std::string>{"h3:1"});
  EXPECT_EQ(v.arbiters, std::vector<std::string>{"h5:1"});
  EXPECT_EQ(v.primary, "h0:1");
  EXPECT_EQ(v.state, MemberState::kSecondary);
  EXPECT_FALSE(v.election_id);
  EXPECT_EQ(v.data_bearing, 5);  // the hidden member bears data; the arbiter does not
  EXPECT_TRUE(t_.View(4).self.hidden);
  // An assertion that ends the test, because the next line dereferences the optional.
  ASSERT_TRUE(t_.View(0).election_id);
  EXPECT_EQ(ToDebugString(*t_.View(0).election_id), ToDebugString(ElectionId(1)));
}

TEST_F(TopologyTest, StepDownElectsTheNextMemberInANewTerm) {
  ASSERT_FALSE(t_.StepDown(0, false));
  MemberView v = t_.View(1);
  EXPECT_EQ(v.state, MemberState::kPrimary);
  EXPECT_EQ(v.term, 2);
  ASSERT_TRUE(v.election_id);
  EXPECT_GT(v.election_id->str, ElectionId(1).str);  // byte order: a later term compares greater
  EXPECT_EQ(t_.View(0).state, MemberState::kSecondary);
  EXPECT_EQ(t_.View(0).counter, 1);

  // Passives, hidden members and arbiters are never elected; the next one wraps around.
  ASSERT_FALSE(t_.StepDown(1, false));
  // After h2 the scan meets h3, h4 and h5, none of them electable, and wraps round to h0.
  ASSERT_FALSE(t_.StepDown(2, false));
  EXPECT_EQ(t_.View(0).state, MemberState::kPrimary);

  // h1 gave up the role two step-downs ago and is a plain secondary now.
  EXPECT_EQ(Code(t_.StepDown(1, false)), kNotWritablePrimary);
}

TEST_F(TopologyTest, StepDownWithNobodyElectableNeedsForce) {
  // With h1 recovering and h2 down, the remaining members are the passive, the hidden one and the
  // arbiter, so h0 has no possible successor.
  t_.SetState(1, MemberState::kRecovering);
  t_.MarkDown(2);
  base::Error err = t_.StepDown(0, false);
  EXPECT_EQ(Code(err), 262);
  EXPECT_TRUE(err.Message().starts_with("No electable secondaries caught up as of "))
      << err.Message();
  EXPECT_EQ(t_.View(0).state, MemberState::kPrimary);
  ASSERT_FALSE(t_.StepDown(0, true));
  // Asked through h3 to show that the other members see the missing primary too.
  EXPECT_EQ(t_.View(3).primary, "");
}

TEST_F(TopologyTest, EveryChangeRaisesEveryCounterAndARestartStartsAtZero) {
  EXPECT_EQ(t_.Counter(3), 0);
  t_.MarkDown(0);  // the primary goes away: h1 takes over
  EXPECT_EQ(t_.View(1).state, MemberState::kPrimary);
  EXPECT_EQ(t_.Counter(3), 1);
  t_.MarkUp(0);
  // h1 became primary meanwhile and keeps the role when h0 returns.
  EXPECT_EQ(t_.View(0).state, MemberState::kSecondary);
  // The epoch is 2 by now, one for each half of the restart. h0 counts from 2 and reads 0, while
  // h3 counts from 0 and reads 2.
  EXPECT_EQ(t_.Counter(0), 0);
  EXPECT_EQ(t_.Counter(3), 2);
  t_.SetLag(3, 5000);  // not a topology change
  EXPECT_EQ(t_.Counter(3), 2);
  EXPECT_EQ(t_.View(3).lag_ms, 5000);
}

TEST_F(TopologyTest, AwaitChangeReturnsOnAChangeOrAStaleCounter) {
  std::atomic<bool> stop{false};
  // Far beyond the 10 seconds allowed below, so a wait that ends only at its deadline fails the
  // test.
  auto far = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // A stale counter returns at once.
  t_.SetState(2, MemberState::kRecovering);
  t_.AwaitChange(1, 0, far, stop);
  // A current one waits until something changes.
  std::thread changer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    t_.SetState(2, MemberState::kSecondary);
  });
  auto start = std::chrono::steady_clock::now();
  // There is no race with the thread: if its change comes first, the counter is already 2 and the
  // call returns at once.
  t_.AwaitChange(1, 1, far, stop);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  changer.join();
  EXPECT_EQ(t_.Counter(1), 2);
}

TEST_F(TopologyTest, ReconfigChecksTheConfigurationAndRaisesTheSetVersion) {
  struct Case {
    const char* name;
    std::vector<MemberConfig> members;
    int64_t version;
    int32_t code;
  };
  MemberConfig hidden_electable = Member(1);
  hidden_electable.hidden = true;
  MemberConfig arbiter_electable = Member(1);
  arbiter_electable.arbiter_only = true;
  MemberConfig moved = Member(1);
  moved.host = "elsewhere:1";
  // The set starts at version 1, so version 2 is acceptable and each case but the first fails for
  // its members alone.
  const Case cases[] = {
      {"same version", {Member(0)}, 1, 103},
      {"no members", {}, 2, 93},
      {"duplicate id", {Member(0), Member(0)}, 2, 93},
      {"hidden with priority", {Member(0), hidden_electable}, 2, 93},
      {"arbiter with priority", {Member(0), arbiter_electable}, 2, 93},
      {"nobody electable", {Member(0, 0)}, 2, 93},
      {"the primary removed", {Member(1)}, 2, 103},
      {"a member moved", {Member(0), moved}, 2, 103},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Code(t_.Reconfig(c.members, c.version)), c.code);
  }
  // Rejected configurations must leave the version untouched, otherwise later cases with version 2
  // would fail for the wrong reason.
  EXPECT_EQ(t_.SetVersion(), 1);

  // Version 0 means one above the current, here 2. The call drops h2 to h5 and adds h7.
  ASSERT_FALSE(t_.Reconfig({Member(0), Member(1), Member(7)}, 0));
  EXPECT_EQ(t_.SetVersion(), 2);
  MemberView v = t_.View(0);
  EXPECT_EQ(v.hosts, (std::vector<std::string>{"h0:1", "h1:1", "h7:1"}));
  EXPECT_TRUE(v.passives.empty());
  EXPECT_EQ(t_.View(2).state, MemberState::kRemoved);
  EXPECT_EQ(t_.View(7).state, MemberState::kSecondary);
  // h7 joins with a start epoch of 1, and the same change raises the epoch from 0 to 1, so its
  // counter is 0.
  EXPECT_EQ(t_.Counter(7), 0);
}

}  // namespace topology_test
}  // namespace testcluster
