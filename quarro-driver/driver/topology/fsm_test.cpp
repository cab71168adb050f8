/*
 * Feeds sequences of made-up server replies to the state machine and compares the topology that
 * comes out. Reply builds the descriptions, Seed() prepares a fresh machine, and Entries() reduces
 * a server list to address, kind and error text for comparison. The table tests use a new machine
 * per row, so rows are independent, while the replies inside a row build on each other and their
 * order matters. The other tests follow wire-version errors across several updates and check that
 * a list returned earlier stays as it was.
 */
#include "quarro-driver/driver/topology/fsm.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quarro::topology {
namespace fsm_test {

using description::Server;
using description::ServerKind;
using description::TopologyKind;

// A server description as a hello reply would give it, built field by field.
struct Reply {
  // The order of the fields is fixed by their use: designated initializers must name them in
  // declaration order, so moving one breaks rows further down.
  std::string addr = {};
  ServerKind kind = ServerKind::Unknown;
  std::string set_name = {};
  std::vector<std::string> members = {};  // canonical texts
  std::optional<std::string> me = {};     // CanonicalAddr; addr when absent
  uint8_t election_id = 0;                // the last byte; all zero when 0
  uint32_t set_version = 0;
  // A maximum of 21 puts a reply under the rules that compare election ids first, and the range
  // overlaps the supported one, 8 to 25 by the error texts below. A row that needs the older rules
  // has to give its own range, such as 0 to 16.
  std::optional<description::VersionRange> wire = description::VersionRange{0, 21};
  std::optional<int64_t> session_timeout = {};

  // Starts from the blank description for the address, so whatever Reply has no field for keeps
  // its default.
  Server Build() const {
    Server s = description::NewDefaultServer(address::Address(addr));
    s.Kind = kind;
    s.SetName = set_name;
    std::vector<address::Address> list;
    for (const std::string& m : members) list.emplace_back(m);
    s.Members = std::move(list);
    // With the fallback a server knows itself by the address it was reached at. Only rows that set
    // me to something else reach the branches that remove a replica set member for a mismatched
    // address.
    s.CanonicalAddr = address::Address(me.value_or(addr));
    // Ids are compared from the first byte on, so with zeros in front this byte alone decides the
    // order: id 1 sorts below id 2.
    s.ElectionID[11] = election_id;
    s.SetVersion = set_version;
    // An unknown server never carries a range, even though the field has a default, so the
    // compatibility check passes over it.
    s.WireVersion = kind == ServerKind::Unknown ? std::nullopt : wire;
    s.SessionTimeoutMinutes = session_timeout;
    return s;
  }
};

// One entry of a server list: address text, kind and error text ("" for none).
struct Entry {
  std::string addr;
  ServerKind kind;
  std::string error;
  // Comparing two vectors of entries needs this, and it covers the error text as well as address
  // and kind.
  friend bool operator==(const Entry&, const Entry&) = default;
};

// GoogleTest picks this operator up for its failure output; without it a mismatch would be printed
// as raw bytes.
std::ostream& operator<<(std::ostream& os, const Entry& e) {
  return os << "{" << e.addr << " " << description::String(e.kind) << " \"" << e.error << "\"}";
}

Entry EntryOf(const Server& s) {
  // Takes the raw address rather than the canonical one, so a test can see which spelling the list
  // kept.
  return {s.Addr.Raw(), s.Kind, s.LastError ? s.LastError.Message() : ""};
}

std::vector<Entry> Entries(const description::ServerList& list) {
  std::vector<Entry> out;
  for (const Server& s : list) out.push_back(EntryOf(s));
  return out;
}

// Seeds the machine the way the topology does before its first apply.
void Seed(fsm& machine, TopologyKind kind, std::string set_name, std::vector<std::string> seeds) {
  std::vector<Server> servers;
  for (const std::string& addr : seeds) {
    servers.push_back(description::NewDefaultServer(address::Address(addr)));
  }
  // Written straight into the public description, which is only meaningful before the first apply.
  // On a fresh machine the election maxima stay at zero and the session timeout stays absent.
  machine.Topology.Servers = std::move(servers);
  machine.Topology.SetName = std::move(set_name);
  machine.Topology.Kind = kind;
}

constexpr ServerKind U = ServerKind::Unknown;
constexpr ServerKind P = ServerKind::RSPrimary;
constexpr ServerKind S = ServerKind::RSSecondary;
// These two must match the texts in fsm.cpp word for word, since entries are compared by error
// text.
const std::string kNewPrimary = "was a primary, but a new primary was discovered";
const std::string kStale = "was a primary, but its set version or election id is stale";

// Covers the transitions for each topology kind. In the row where a new primary blanks the old
// one, a:1 is accepted first with id 1 and version 1. Then b:1 arrives with id 2, which is greater
// and so not stale: a:1 is found as the old primary and becomes a blank with the error text, b:1
// takes its own entry, and c:1, named by b:1 but not listed, is appended as a blank. The kind ends
// as ReplicaSetWithPrimary.
TEST(FSM, FoldsReplySequencesIntoTheTopology) {
  // The stale rows differ in what happens to b:1. At wire 17, id 1 against the accepted 2 is stale
  // although its version 5 is greater, and b:1 keeps its seeded blank without an error. At wire
  // 16, id 3 with version 2 against 2 and 3 is stale because of the version, and b:1 is replaced
  // by a blank carrying kStale.
  const struct {
    const char* name;
    TopologyKind kind;
    std::string set_name;
    std::vector<std::string> seeds;
    // Each address must still be listed when its reply is applied, or the reply is passed over;
    // the row for z:1 relies on exactly that.
    std::vector<Reply> replies;
    TopologyKind want_kind;
    std::string want_set_name;
    // Compared in list order: surviving entries keep their relative places, and added members
    // follow in the order the reply names them.
    std::vector<Entry> want_servers;
    // Can differ from the stored entry: a removed standalone and a rejected primary are both
    // reported as they described themselves, while a member of the wrong set in a single topology
    // is reported as the blank.
    Entry want_reported;  // of the last reply
  } cases[] = {
      {"standalone among two seeds is removed",
       TopologyKind::Unknown,
       "",
       {"a:1", "b:1"},
       {{.addr = "a:1", .kind = ServerKind::Standalone}},
       TopologyKind::Unknown,
       "",
       {{"b:1", U, ""}},
       {"a:1", ServerKind::Standalone, ""}},
      {"a lone standalone makes a single topology",
       TopologyKind::Unknown,
       "",
       {"a:1"},
       {{.addr = "a:1", .kind = ServerKind::Standalone}},
       TopologyKind::Single,
       "",
       {{"a:1", ServerKind::Standalone, ""}},
       {"a:1", ServerKind::Standalone, ""}},
      {"a router makes a sharded topology",
       TopologyKind::Unknown,
       "",
       {"a:1", "b:1"},
       {{.addr = "a:1", .kind = ServerKind::Quarros}},
       TopologyKind::Sharded,
       "",
       {{"a:1", ServerKind::Quarros, ""}, {"b:1", U, ""}},
       {"a:1", ServerKind::Quarros, ""}},
      {"single with a set name blanks a member of another set",
       TopologyKind::Single,
       "rs0",
       {"a:1"},
       {{.addr = "a:1", .kind = S, .set_name = "rs1", .session_timeout = 30}},
       TopologyKind::Single,
       "rs0",
       {{"a:1", U, ""}},
       {"a:1", U, ""}},
      {"single with a set name keeps a member of that set",
       TopologyKind::Single,
       "rs0",
       {"a:1"},
       {{.addr = "a:1", .kind = S, .set_name = "rs0"}},
       TopologyKind::Single,
       "rs0",
       {{"a:1", S, ""}},
       {"a:1", S, ""}},
      {"single with a set name removes a standalone",
       TopologyKind::Single,
       "rs0",
       {"a:1"},
       {{.addr = "a:1", .kind = ServerKind::Standalone}},
       TopologyKind::Single,
       "rs0",
       {},
       {"a:1", ServerKind::Standalone, ""}},
      {"single without a set name keeps a router",
       TopologyKind::Single,
       "",
       {"a:1"},
       {{.addr = "a:1", .kind = ServerKind::Quarros}},
       TopologyKind::Single,
       "",
       {{"a:1", ServerKind::Quarros, ""}},
       {"a:1", ServerKind::Quarros, ""}},
      {"sharded keeps routers and unknowns only",
       TopologyKind::Sharded,
       "",
       {"a:1", "b:1", "c:1", "d:1", "e:1", "f:1"},
       {{.addr = "a:1", .kind = S, .set_name = "rs0"},
        {.addr = "b:1", .kind = ServerKind::Quarros},
        {.addr = "c:1", .kind = U},
        {.addr = "d:1", .kind = ServerKind::Standalone},
        {.addr = "e:1", .kind = P, .set_name = "rs0"},
        {.addr = "f:1", .kind = ServerKind::RSGhost}},
       TopologyKind::Sharded,
       "",
       {{"b:1", ServerKind::Quarros, ""}, {"c:1", U, ""}},
       {"f:1", ServerKind::RSGhost, ""}},
      {"a secondary names the set and its members",
       TopologyKind::Unknown,
       "",
       {"a:1"},
       {{.addr = "a:1", .kind = S, .set_name = "rs0", .members = {"a:1", "b:1", "c:1"}}},
       TopologyKind::ReplicaSetNoPrimary,
       "rs0",
       {{"a:1", S, ""}, {"b:1", U, ""}, {"c:1", U, ""}},
       {"a:1", S, ""}},
      {"a member of another set is removed",
       TopologyKind::ReplicaSetNoPrimary,
       "rs0",
       {"a:1", "b:1"},
       {{.addr = "a:1", .kind = S, .set_name = "rs1", .members = {"x:1"}}},
       TopologyKind::ReplicaSetNoPrimary,
       "rs0",
       {{"b:1", U, ""}},
       {"a:1", S, ""}},
      {"a member whose own address differs is removed, its members still added",
       TopologyKind::ReplicaSetNoPrimary,
       "rs0",
       {"a:1"},
       {{.addr = "a:1", .kind = S, .set_name = "rs0", .members = {"b:1"}, .me = "a.example:1"}},
       TopologyKind::ReplicaSetNoPrimary,
       "rs0",
       {{"b:1", U, ""}},
       {"a:1", S, ""}},
      {"a primary sets the member list",
       TopologyKind::ReplicaSetNoPrimary,
       "rs0",
       {"a:1", "c:1"},
       {{.addr = "a:1",
         .kind = P,
         .set_name = "rs0",
         .members = {"a:1", "b:1"},
         .election_id = 1,
         .set_version = 1}},
       TopologyKind::ReplicaSetWithPrimary,
       "rs0",
       {{"a:1", P, ""}, {"b:1", U, ""}},
       {"a:1", P, ""}},
      {"a primary in an unknown topology learns the set name",
       TopologyKind::Unknown,
       "",
       {"a:1"},
       {{.addr = "a:1", .kind = P, .set_name = "rs0", .members = {"a:1"}}},
       TopologyKind::ReplicaSetWithPrimary,
       "rs0",
       {{"a:1", P, ""}},
       {"a:1", P, ""}},
      {"a primary of another set is removed",
       TopologyKind::ReplicaSetWithPrimary,
       "rs0",
       {"a:1", "b:1"},
       {{.addr = "b:1", .kind = P, .set_name = "rs1", .members = {"b:1"}}},
       TopologyKind::ReplicaSetNoPrimary,
       "rs0",
       {{"a:1", U, ""}},
       {"b:1", P, ""}},
      {"a new primary blanks the old one",
       TopologyKind::ReplicaSetNoPrimary,
       "rs0",
       {"a:1", "b:1"},
       {{.addr = "a:1",
         .kind = P,
         .set_name = "rs0",
         .members = {"a:1", "b:1"},
         .election_id = 1,
         .set_version = 1},
        {.addr = "b:1",
         .kind = P,
         .set_name = "rs0",
         .members = {"a:1", "b:1", "c:1"},
         .election_id = 2,
         .set_version = 1}},
       TopologyKind::ReplicaSetWithPrimary,
       "rs0",
       {{"a:1", U, kNewPrimary}, {"b:1", P, ""}, {"c:1", U, ""}},
       {"b:1", P, ""}},
      {"from wire 17 a lower election id is rejected untouched",
       TopologyKind::ReplicaSetNoPrimary,
       "rs0",
       {"a:1", "b:1"},
       {{.addr = "a:1",
         .kind = P,
         .set_name = "rs0",
         .members = {"a:1", "b:1"},
         .election_id = 2,
         .set_version = 1,
         .wire = description::VersionRange{0, 17}},
        {.addr = "b:1",
         .kind = P,
         .set_name = "rs0",
         .members = {"b:1"},
         .election_id = 1,
         .set_version = 5,
         .wire = description::VersionRange{0, 17}}},
       TopologyKind::ReplicaSetWithPrimary,
       "rs0",
       {{"a:1", P, ""}, {"b:1", U, ""}},
       {"b:1", P, ""}},
      {"from wire 17 an equal id with a lower set version is rejected",
       TopologyKind::ReplicaSetNoPrimary,
       "rs0",
       {"a:1", "b:1"},
       {{.addr = "a:1",
         .kind = P,
         .set_name = "rs0",
         .members = {"a:1", "b:1"},
         .election_id = 2,
         .set_version = 3,
         .wire = description::VersionRange{0, 21}},
        {.addr = "b:1",
         .kind = P,
         .set_name = "rs0",
         .members = {"b:1"},
         .election_id = 2,
         .set_version = 2,
         .wire = description::VersionRange{0, 21}}},
       TopologyKind::ReplicaSetWithPrimary,
       "rs0",
       {{"a:1", P, ""}, {"b:1", U, ""}},
       {"b:1", P, ""}},
      {"below wire 17 a stale primary is replaced by a blank",
       TopologyKind::ReplicaSetNoPrimary,
       "rs0",
       {"a:1", "b:1"},
       {{.addr = "a:1",
         .kind = P,
         .set_name = "rs0",
         .members = {"a:1", "b:1"},
         .election_id = 2,
         .set_version = 3,
         .wire = description::VersionRange{0, 16}},
        {.addr = "b:1",
         .kind = P,
         .set_name = "rs0",
         .members = {"b:1"},
         .election_id = 3,
         .set_version = 2,
         .wire = description::VersionRange{0, 16}}},
       TopologyKind::ReplicaSetWithPrimary,
       "rs0",
       {{"a:1", P, ""}, {"b:1", U, kStale}},
       {"b:1", P, ""}},
      {"below wire 17 a primary without an election id is accepted",
       TopologyKind::ReplicaSetNoPrimary,
       "rs0",
       {"a:1", "b:1"},
       {{.addr = "a:1",
         .kind = P,
         .set_name = "rs0",
         .members = {"a:1", "b:1"},
         .election_id = 2,
         .set_version = 3,
         .wire = description::VersionRange{0, 16}},
        {.addr = "b:1",
         .kind = P,
         .set_name = "rs0",
         .members = {"a:1", "b:1"},
         .election_id = 0,
         .set_version = 1,
         .wire = description::VersionRange{0, 16}}},
       TopologyKind::ReplicaSetWithPrimary,
       "rs0",
       {{"a:1", U, kNewPrimary}, {"b:1", P, ""}},
       {"b:1", P, ""}},
      {"a secondary after the primary is kept",
       TopologyKind::ReplicaSetNoPrimary,
       "rs0",
       {"a:1", "b:1"},
       {{.addr = "a:1", .kind = P, .set_name = "rs0", .members = {"a:1", "b:1"}},
        {.addr = "b:1", .kind = S, .set_name = "rs0", .members = {"a:1", "b:1"}}},
       TopologyKind::ReplicaSetWithPrimary,
       "rs0",
       {{"a:1", P, ""}, {"b:1", S, ""}},
       {"b:1", S, ""}},
      {"the primary turning secondary leaves no primary",
       TopologyKind::ReplicaSetNoPrimary,
       "rs0",
       {"a:1"},
       {{.addr = "a:1", .kind = P, .set_name = "rs0", .members = {"a:1"}},
        {.addr = "a:1", .kind = S, .set_name = "rs0", .members = {"a:1"}}},
       TopologyKind::ReplicaSetNoPrimary,
       "rs0",
       {{"a:1", S, ""}},
       {"a:1", S, ""}},
      {"with a primary, a mismatched member address is removed",
       TopologyKind::ReplicaSetNoPrimary,
       "rs0",
       {"a:1", "b:1"},
       {{.addr = "a:1", .kind = P, .set_name = "rs0", .members = {"a:1", "b:1"}},
        {.addr = "b:1", .kind = S, .set_name = "rs0", .me = "b.example:1"}},
       TopologyKind::ReplicaSetWithPrimary,
       "rs0",
       {{"a:1", P, ""}},
       {"b:1", S, ""}},
      {"the primary going unknown",
       TopologyKind::ReplicaSetNoPrimary,
       "rs0",
       {"a:1"},
       {{.addr = "a:1", .kind = P, .set_name = "rs0", .members = {"a:1"}},
        {.addr = "a:1", .kind = U}},
       TopologyKind::ReplicaSetNoPrimary,
       "rs0",
       {{"a:1", U, ""}},
       {"a:1", U, ""}},
      {"an address the machine does not list changes nothing",
       TopologyKind::ReplicaSetNoPrimary,
       "rs0",
       {"a:1"},
       {{.addr = "z:1", .kind = P, .set_name = "rs0", .members = {"z:1"}}},
       TopologyKind::ReplicaSetNoPrimary,
       "rs0",
       {{"a:1", U, ""}},
       {"z:1", P, ""}},
      {"addresses are found by their canonical text",
       TopologyKind::Unknown,
       "",
       {"a:27017"},
       {{.addr = "A", .kind = ServerKind::Quarros}},
       TopologyKind::Sharded,
       "",
       {{"A", ServerKind::Quarros, ""}},
       {"A", ServerKind::Quarros, ""}},
      {"a load balancer changes nothing",
       TopologyKind::LoadBalanced,
       "",
       {"a:1"},
       {{.addr = "a:1", .kind = ServerKind::LoadBalancer}},
       TopologyKind::LoadBalanced,
       "",
       {{"a:1", U, ""}},
       {"a:1", ServerKind::LoadBalancer, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fsm machine;
    Seed(machine, c.kind, c.set_name, c.seeds);
    std::pair<description::Topology, Server> last;
    // Overwritten by each reply, so the checks see the state after the whole sequence and not the
    // steps between.
    for (const Reply& r : c.replies) last = machine.apply(r.Build());
    EXPECT_EQ(last.first.Kind, c.want_kind) << description::String(last.first.Kind);
    EXPECT_EQ(last.first.SetName, c.want_set_name);
    EXPECT_EQ(Entries(last.first.Servers), c.want_servers);
    EXPECT_EQ(EntryOf(last.second), c.want_reported);
    // The ranges used in the rows all overlap the supported one, so no row should leave an error
    // or clear the flag.
    EXPECT_EQ(last.first.CompatibilityErr, nullptr);
    EXPECT_TRUE(machine.compatible.load());
    // The machine keeps what it returned.
    EXPECT_TRUE(machine.Topology.Servers.SameAs(last.first.Servers));
  }
}

// Checks which maxima remain after two primaries have reported. The row without wire ranges tells
// the two rule sets apart: a:1 sets id 2 and version 5, then b:1 brings id 3 and version 4.
// Without a range the older rules apply, version 4 is below 5, and the maxima stay 2 and 5. Under
// the rules from wire 17 the greater id would have won and left 3 and 4.
TEST(FSM, ElectionIdAndSetVersionMaxima) {
  // At wire 16 an unset half switches the stale check off. Id 7 with version 0 after 2 and 5
  // changes neither maximum, as 0 does not exceed 5. Id 0 with version 8 keeps id 2 but raises the
  // version to 8.
  const struct {
    const char* name;
    std::vector<Reply> primaries;  // each reports from a:1 or b:1, wire 0..21 unless given
    uint8_t want_election_id;
    uint32_t want_set_version;
  } cases[] = {
      {"from wire 17 a greater id wins even with a lower set version",
       {{.addr = "a:1", .election_id = 1, .set_version = 5},
        {.addr = "b:1", .election_id = 2, .set_version = 2}},
       2,
       2},
      {"from wire 17 a stale primary leaves both alone",
       {{.addr = "a:1", .election_id = 2, .set_version = 5},
        {.addr = "b:1", .election_id = 1, .set_version = 9}},
       2,
       5},
      {"below wire 17 a set version 0 leaves the id alone",
       {{.addr = "a:1",
         .election_id = 2,
         .set_version = 5,
         .wire = description::VersionRange{0, 16}},
        {.addr = "b:1",
         .election_id = 7,
         .set_version = 0,
         .wire = description::VersionRange{0, 16}}},
       2,
       5},
      {"below wire 17 a zero id still raises the set version",
       {{.addr = "a:1",
         .election_id = 2,
         .set_version = 5,
         .wire = description::VersionRange{0, 16}},
        {.addr = "b:1",
         .election_id = 0,
         .set_version = 8,
         .wire = description::VersionRange{0, 16}}},
       2,
       8},
      {"below wire 17 a newer pair is taken",
       {{.addr = "a:1",
         .election_id = 2,
         .set_version = 5,
         .wire = description::VersionRange{0, 16}},
        {.addr = "b:1",
         .election_id = 3,
         .set_version = 6,
         .wire = description::VersionRange{0, 16}}},
       3,
       6},
      {"no wire range counts as below 17",
       {{.addr = "a:1", .election_id = 2, .set_version = 5, .wire = std::nullopt},
        {.addr = "b:1", .election_id = 3, .set_version = 4, .wire = std::nullopt}},
       2,
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fsm machine;
    // Both addresses are seeded because a reply from an unlisted one returns before the election
    // id is looked at.
    Seed(machine, TopologyKind::ReplicaSetNoPrimary, "rs0", {"a:1", "b:1"});
    // A copy, since the fields shared by all rows are filled in here and the table is const.
    for (Reply r : c.primaries) {
      r.kind = P;
      // Must equal the seeded name: a primary of another set is removed before its id and version
      // are compared.
      r.set_name = "rs0";
      // Both servers are named so that accepting a:1 does not drop b:1 from the list, which would
      // make the second reply count for nothing.
      r.members = {"a:1", "b:1"};
      machine.apply(r.Build());
    }
    description::ObjectID want{};
    // The same byte that Build() sets, with the rest zero.
    want[11] = c.want_election_id;
    EXPECT_EQ(machine.maxElectionID, want);
    EXPECT_EQ(machine.maxSetVersion, c.want_set_version);
  }
}

// Takes one machine through an incompatible server, an unrelated update and the server's upgrade,
// then uses two fresh machines for the opposite case and for an unlisted address.
TEST(FSM, IncompatibleWireVersionsAreReportedUntilTheyGo) {
  fsm machine;
  Seed(machine, TopologyKind::ReplicaSetNoPrimary, "rs0", {"a:1", "b:2"});
  // The highest version it speaks, 7, is below the supported minimum of 8. The reply names no
  // members, so the list stays at the two seeds.
  const Server old =
      Reply{.addr = "a:1", .kind = S, .set_name = "rs0", .wire = description::VersionRange{0, 7}}
          .Build();
  auto [topology, reported] = machine.apply(old);
  ASSERT_NE(topology.CompatibilityErr, nullptr);
  EXPECT_EQ(topology.CompatibilityErr.Message(),
            "server at a:1 reports wire version 7, but this version of the driver requires at "
            "least 8 (QuarroDB 4.2)");
  // Both are assigned from the same error in apply().
  EXPECT_EQ(machine.compatibilityErr, topology.CompatibilityErr);
  EXPECT_FALSE(machine.compatible.load());
  EXPECT_EQ(EntryOf(reported), EntryOf(old));
  // The update is not undone by the error: a:1 is stored as a secondary, range included, which is
  // why the next apply finds it again.
  EXPECT_EQ(Entries(topology.Servers), (std::vector<Entry>{{"a:1", S, ""}, {"b:2", U, ""}}));

  // Every update checks the whole list again: while the old server is listed the error stays.
  auto [again, _] = machine.apply(Reply{.addr = "b:2", .kind = U}.Build());
  ASSERT_NE(again.CompatibilityErr, nullptr);
  // The text still names a:1 although b:2 reported, because b:2 is unknown and has no range to
  // object to.
  EXPECT_EQ(again.CompatibilityErr.Message(), topology.CompatibilityErr.Message());

  // The default range 0 to 21 replaces the old one. With no offending entry left, apply() runs
  // through to its end, where the flag and the stored error are reset.
  auto [fixed, ok] = machine.apply(Reply{.addr = "a:1", .kind = S, .set_name = "rs0"}.Build());
  EXPECT_EQ(fixed.CompatibilityErr, nullptr);
  EXPECT_EQ(machine.compatibilityErr, nullptr);
  EXPECT_TRUE(machine.compatible.load());
  EXPECT_EQ(EntryOf(ok), (Entry{"a:1", S, ""}));

  // A server that needs a newer client.
  fsm newer;
  Seed(newer, TopologyKind::Unknown, "", {"c:3"});
  // Its maximum of 30 passes the first test, being at least 8, and its minimum of 26 then exceeds
  // the supported maximum of 25.
  auto [future, unused] = newer.apply(Reply{
      .addr = "c:3", .kind = ServerKind::Standalone, .wire = description::VersionRange{26, 30}}
                                          .Build());
  ASSERT_NE(future.CompatibilityErr, nullptr);
  EXPECT_EQ(future.CompatibilityErr.Message(),
            "server at c:3 requires wire version 26, but this version of the driver only supports "
            "up to 25");
  EXPECT_EQ(future.Kind, TopologyKind::Single);  // the transition itself still happens

  // An address the machine does not list is not checked at all.
  fsm unlisted;
  Seed(unlisted, TopologyKind::Unknown, "", {"c:3"});
  // A range of 0 to 7 would produce an error if it were looked at, so the null result shows that
  // apply() returned before the check.
  auto [clean, unused2] = unlisted.apply(
      Reply{.addr = "d:4", .kind = ServerKind::Standalone, .wire = description::VersionRange{0, 7}}
          .Build());
  EXPECT_EQ(clean.CompatibilityErr, nullptr);
}

// Follows the timeout through several replies. In the row where absent stays absent, a:1 first
// gives 30. Then b:1, a secondary without a timeout, makes the result absent. When a:1 reports 30
// again there is no old value to keep, so the walk starts at 30, meets the entry of b:1 without
// one, and ends absent.
TEST(FSM, SessionTimeoutIsTheSmallestOfTheDataBearingServers) {
  const struct {
    const char* name;
    std::vector<Reply> replies;
    // The arbiter rows show where a kind counts. An arbiter's 5 is the result when it reports
    // first, as the walk starts from the reporting server and finds only blanks. After a primary's
    // 30 the same 5 is ignored, because an old value gives way only to a data-bearing server.
    std::optional<int64_t> want;
  } cases[] = {
      {"the first data-bearing value", {{.addr = "a:1", .kind = P, .session_timeout = 30}}, 30},
      {"a smaller one replaces it",
       {{.addr = "a:1", .kind = P, .session_timeout = 30},
        {.addr = "b:1", .kind = S, .session_timeout = 20}},
       20},
      {"a larger one leaves it",
       {{.addr = "a:1", .kind = P, .session_timeout = 30},
        {.addr = "b:1", .kind = S, .session_timeout = 40}},
       30},
      {"non-data-bearing servers never change it",
       {{.addr = "a:1", .kind = P, .session_timeout = 30},
        {.addr = "c:1", .kind = ServerKind::RSArbiter, .session_timeout = 5},
        {.addr = "c:1", .kind = ServerKind::RSGhost}},
       30},
      {"a data-bearing server without one makes it absent",
       {{.addr = "a:1", .kind = P, .session_timeout = 30}, {.addr = "b:1", .kind = S}},
       std::nullopt},
      {"absent stays absent while a listed data-bearing server has none",
       {{.addr = "a:1", .kind = P, .session_timeout = 30},
        {.addr = "b:1", .kind = S},
        {.addr = "a:1", .kind = P, .session_timeout = 30}},
       std::nullopt},
      {"the reporting server starts the walk whatever its kind",
       {{.addr = "c:1", .kind = ServerKind::RSArbiter, .session_timeout = 5}},
       5},
      {"unknown and arbiter entries of the list never count",
       {{.addr = "c:1", .kind = ServerKind::RSArbiter},
        {.addr = "a:1", .kind = U},
        {.addr = "b:1", .kind = S, .session_timeout = 12}},
       12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fsm machine;
    // The set name is left empty and learned from the first primary, secondary or arbiter to
    // report, so that the shared name rs0 is accepted.
    Seed(machine, TopologyKind::ReplicaSetNoPrimary, "", {"a:1", "b:1", "c:1"});
    description::Topology last;
    for (Reply r : c.replies) {
      r.set_name = "rs0";
      // A primary's member list replaces the known set, so all three are named to keep each seeded
      // address listed for later replies.
      r.members = {"a:1", "b:1", "c:1"};
      last = machine.apply(r.Build()).first;
    }
    EXPECT_EQ(last.SessionTimeoutMinutes, c.want);
  }
}

// The first apply yields a:1 as secondary and b:1 as a blank. The second makes b:1 primary with
// itself as the only member, which drops a:1 from the machine's list, so a list shared with the
// first result would visibly change.
TEST(FSM, AListHandedOutEarlierIsNeverModified) {
  fsm machine;
  Seed(machine, TopologyKind::Unknown, "", {"a:1"});
  const description::Topology first =
      machine
          .apply(
              Reply{.addr = "a:1", .kind = S, .set_name = "rs0", .members = {"a:1", "b:1"}}.Build())
          .first;
  // Copies the entries out as text, so the expectation cannot change along with the list it is
  // compared to.
  const std::vector<Entry> before = Entries(first.Servers);
  machine.apply(Reply{.addr = "b:1", .kind = P, .set_name = "rs0", .members = {"b:1"}}.Build());
  EXPECT_EQ(Entries(first.Servers), before);
  // The contents alone could match by chance in a milder update; this asks that the machine has
  // moved on to another list.
  EXPECT_FALSE(first.Servers.SameAs(machine.Topology.Servers));
  EXPECT_EQ(Entries(machine.Topology.Servers), (std::vector<Entry>{{"b:1", P, ""}}));
}

}  // namespace fsm_test
}  // namespace quarro::topology
