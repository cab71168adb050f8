// The checks of both clusters on the connect road, against in-process test clusters of chosen
// versions, storage kinds, topologies and host facts: the version pairs with their patch and
// feature compatibility levels, the guardrails of disaggregated storage, the proxy refusals and
// the standalone refusal, each in its place in the sequence.

#include "internal/tandry/preflight_checks.h"

#include <gtest/gtest.h>

#include "internal/tandry/coordinator_fixture_for_test.h"
#include "internal/tandry/start_checks.h"
#include "shared/labelederror/label.h"

// Cases name only the fields they set; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tandry {
namespace preflight_checks_test {

using coordinator_fixture::Side;
namespace bson = quarro::bson;
namespace lbl = shared::labelederror;
namespace tc = testcluster;
using quarrogo::quarroext::versioninfo::VersionInfo;

// One side of a case: its server, deployment and facts.
struct SideSpec {
  // The default equals the minimum patch of the 7.0 line that the cases below expect, so a side
  // that names no version passes the version check and its case reaches the later ones.
  std::string version = "7.0.18";
  bool router = false;
  bool standalone = false;
  bool layered = false;  // disaggregated storage
  // Names added on top of the shard the fixture already has: one name makes a side of 2 shards,
  // two names make 3.
  std::vector<std::string> extra_shards;
  int32_t cores = 4;
  int32_t mem_mb = 8192;
  // Reports a memory limit of 0, which makes the sizing check fall back on mem_mb.
  bool mem_limit_zero = false;
  bool proxy = false;
  // An empty string sends no fact, so the test server keeps the value it has from its start. A
  // target set beside fcv stands for an upgrade or downgrade that has not ended.
  std::string fcv, fcv_target;
  // Makes the probe for a proxy fail with an error that does not identify a proxy, to tell a
  // failed probe from a positive one.
  bool fail_vantor_version = false;
};

// One row of a table. A side left out is a default replica set on 7.0.18, so a row shows just what
// makes it pass or fail.
struct Case {
  std::string name;
  SideSpec src, dst;
  // Runs before the connect and may be empty. Reset puts the defaults back, so a flag set here
  // lasts for one case.
  std::function<void(hiddenflags::HiddenFlagValues&)> flags;
  std::string message;      // "" when the connect succeeds; else a prefix of the message
  // Left false, the labels are not looked at; it does not assert that they are absent.
  bool user_input = false;  // carries nonTransientError and invalidUserInputError
};

// Drives the real connect call against two fresh clusters for each row, so a refusal shows both
// its message and its place among the checks. RunCases applies the flags, Connect starts both
// sides and connects, and Reset clears the state before the next row.
class PreflightChecks : public coordinator_fixture::CoordinatorTest {
 protected:
  // Returns void because the ASSERT macros need it; a failure therefore leaves only this method,
  // and Connect has to look for it. The facts are set by commands once the server is up, and
  // before any Tandry connects to it.
  static void Start(Side& s, const SideSpec& spec) {
    tc::ServerOptions server;
    server.version = spec.version;
    server.host_info.num_cores = spec.cores;
    server.host_info.mem_size_mb = spec.mem_mb;
    // A standalone is started here, not through StartSide, as a cluster with a single member. The
    // router field has no effect on this branch, and the address and raw port are filled in by
    // hand.
    if (spec.standalone) {
      tc::ClusterOptions o;
      o.server = std::move(server);
      o.members.resize(1);
      auto c = tc::Cluster::Start(std::move(o));
      ASSERT_TRUE(c.has_value()) << c.error().Message();
      s.cluster = std::move(*c);
      s.uri = "quarrodb://" + s.cluster->MemberAddresses()[0] + "/";
      s.raw_port = s.cluster->member_port(0);
    } else {
      ASSERT_NO_FATAL_FAILURE(StartSide(s, spec.router, std::move(server)));
    }
    // The command name goes in first and the optional facts are appended after it. A fact is sent
    // only if its field was set, so the others stay as the server has them.
    bson::D facts{{"testClusterSetProbeFacts", int32_t{1}}};
    if (spec.layered) facts.push_back({"storageEngineType", "layered"});
    if (spec.mem_limit_zero) facts.push_back({"memLimitMB", int32_t{0}});
    if (spec.proxy) facts.push_back({"vantorProxy", true});
    if (!spec.fcv.empty()) facts.push_back({"fcvVersion", spec.fcv});
    if (!spec.fcv_target.empty()) facts.push_back({"fcvTargetVersion", spec.fcv_target});
    Run(s, "admin", facts);
    if (!spec.extra_shards.empty()) {
      Run(s, "admin", bson::D{{"listShards", int32_t{1}}});
      bson::A docs;
      // These rows are written straight into config.shards and this code starts no server for
      // them. They serve the checks that count shards, not ones that would reach a shard by its
      // host.
      for (const std::string& n : spec.extra_shards) {
        docs.push_back(bson::D{{"_id", n}, {"host", n + "/h:1"}});
      }
      Run(s, "config", bson::D{{"insert", "shards"}, {"documents", docs}});
    }
    // Set last, after the other commands of the setup. The mode is alwaysOn so that a repeated
    // attempt meets the same error; a single failure could be hidden by a retry.
    if (spec.fail_vantor_version) {
      Run(s, "admin",
          bson::D{{"configureFailPoint", "failCommand"},
                  {"mode", "alwaysOn"},
                  {"data", bson::D{{"failCommands", bson::A{"vantorVersion"}},
                                   {"errorCode", int32_t{2}}}}});
    }
  }

  // Both sides started and connected through the whole connect road; its error.
  LabeledError Connect(const SideSpec& src, const SideSpec& dst) {
    Start(src_, src);
    Start(dst_, dst);
    // Catches a failed ASSERT inside Start, which did not stop this method. The flag covers the
    // whole running test, so after one failed start the later rows of the table also end here,
    // before td_ is made.
    if (::testing::Test::HasFatalFailure()) return lbl::Newf("clusters did not start");
    MakeTandry(src_.uri, dst_.uri);
    return td_->createClientsAndConnectToClusters(ctx_, coordinator_fixture::QuickRetries(),
                                                  src_.uri, dst_.uri, "coordinator");
  }

  // Each case on fresh clusters through the connect road.
  void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The flags have to be in place before Connect, as the checks run during the connect call.
      if (c.flags) c.flags(*hidden_);
      LabeledError err = Connect(c.src, c.dst);
      // There are three outcomes: success is wanted, an error is wanted and came, or an error is
      // wanted and none came. The last is reported without ending the test, so the loop still
      // reaches Reset and the remaining rows run.
      if (c.message.empty()) {
        EXPECT_FALSE(err) << err.Message();
      } else if (err) {
        // Only the start is compared, since the tail may carry wrapped text from below. The proxy
        // probe row, for instance, ends its expected text at a colon.
        EXPECT_TRUE(err.Message().starts_with(c.message)) << err.Message();
        if (c.user_input) {
          EXPECT_TRUE(err.Labels().Contains(lbl::kNonTransientError));
          EXPECT_TRUE(err.Labels().Contains(lbl::kInvalidUserInputError));
        }
      } else {
        ADD_FAILURE() << "accepted";
      }
      Reset();
    }
  }

  // Takes down one case in the order clients, Tandry, clusters, so that no client is still
  // connected when its cluster goes away. It also works after a failed start, when td_ is null and
  // only the sides and flags need clearing.
  void Reset() {
    if (td_) {
      td_->DisconnectSrcClients(ctx_);
      td_->DisconnectDstClients(ctx_);
      td_.reset();
    }
    // Assigning an empty Side gives up the old cluster along with its address, so nothing started
    // for one row can be reached from the next.
    src_ = Side();
    dst_ = Side();
    *hidden_ = hiddenflags::HiddenFlagValues();
  }
};

TEST_F(PreflightChecks, VersionPairsPatchLevelsAndFeatureCompatibility) {
  // Version pair, patch level and feature compatibility refusals share this prefix, while the
  // standalone refusal lacks it. The message thus shows which step stopped the connect.
  const std::string kPrefix = "source and destination version compatibility check: ";
  // Patches compare as numbers: 6.0.100 passes a minimum of 6.0.24, though as text it would sort
  // below it. Feature compatibility is judged differently by line: 7.0 with 6.0 passes, 5.0 with
  // 4.4 does not. The 4.4.30 standalone has two reasons for refusal and must report its version,
  // which pins the standalone check behind the version check.
  const std::vector<Case> cases = {
      {.name = "6.0 to 7.0", .src = {.version = "6.0.24"}, .dst = {.version = "7.0.18"}},
      {.name = "5.0 to 6.0",
       .src = {.version = "5.0.29"},
       .dst = {.version = "6.0.24"},
       .message = kPrefix + "The source version: 5.0 to destination version: 6.0 is not supported"},
      {.name = "4.4 source",
       .src = {.version = "4.4.30"},
       .dst = {.version = "7.0.18"},
       .message = kPrefix + "The source version: 4.4 is not supported"},
      {.name = "6.0.23",
       .src = {.version = "6.0.23"},
       .dst = {.version = "7.0.18"},
       .message = kPrefix +
                  "source cluster version check: server version is not at minimum patch version. "
                  "Expected version 6.0.24, but server is version 6.0.23"},
      {.name = "6.0.100 compared by number",
       .src = {.version = "6.0.100"},
       .dst = {.version = "8.0.5"}},
      {.name = "a destination below its line's minimum",
       .src = {.version = "7.0.18"},
       .dst = {.version = "7.0.17"},
       .message = kPrefix +
                  "destination cluster version check: server version is not at minimum patch "
                  "version. Expected version 7.0.18, but server is version 7.0.17"},
      {.name = "5.0 binary with feature compatibility 4.4",
       .src = {.version = "5.0.29", .fcv = "4.4"},
       .dst = {.version = "7.0.18"},
       .message = kPrefix +
                  "server FCV check for the source: server FCV: 4.4 does not match the binary "
                  "version: 5.0.29"},
      {.name = "7.0 binary with feature compatibility 6.0",
       .src = {.version = "7.0.18", .fcv = "6.0"},
       .dst = {.version = "7.0.18"}},
      {.name = "8.0 binary with feature compatibility 5.0",
       .src = {.version = "8.0.5"},
       .dst = {.version = "8.0.5", .fcv = "5.0"},
       .message = kPrefix +
                  "server FCV check for the destination: server FCV: 5.0 is less than the minimum "
                  "supported FCV: 6.0"},
      {.name = "an upgrade in progress",
       .src = {.version = "7.0.18"},
       .dst = {.version = "8.0.5", .fcv = "7.0", .fcv_target = "8.0"},
       .message = kPrefix +
                  "server FCV check for the destination: cluster is undergoing version upgrade or "
                  "downgrade"},
      {.name = "an unsupported pair with the version check skipped",
       .src = {.version = "5.0.29"},
       .dst = {.version = "6.0.24"},
       .flags = [](hiddenflags::HiddenFlagValues& h) { h.SkipSrcAndDstVersionsCheck = true; }},
      {.name = "a standalone source with an unsupported version: the version first",
       .src = {.version = "4.4.30", .standalone = true},
       .dst = {.version = "7.0.18"},
       .message = kPrefix + "The source version: 4.4 is not supported"},
      {.name = "a standalone source is refused last",
       .src = {.standalone = true},
       .message = "host is not a replica set or sharded cluster"},
      {.name = "a standalone destination",
       .dst = {.standalone = true},
       .message = "host is not a replica set or sharded cluster"},
  };
  RunCases(cases);
}

TEST_F(PreflightChecks, ProxiesAreRefused) {
  // The last row has two faults, an unsupported source version and a proxy destination. Expecting
  // the proxy message fixes the order: both sides are probed for a proxy before versions are
  // compared.
  const std::vector<Case> cases = {
      {.name = "source proxy",
       .src = {.proxy = true},
       .message = "Vantor Serverless or Free / Shared Tier is not supported as source"},
      {.name = "destination proxy",
       .dst = {.proxy = true},
       .message = "Vantor Serverless or Free / Shared Tier is not supported as destination"},
      {.name = "another failure",
       .src = {.fail_vantor_version = true},
       .message = "failed to check if source cluster is Vantor Serverless or Free / Shared Tier: "
                  "received an unexpected error while checking for Vantor Proxy: "},
      // Even with the version check skipped, the proxy refusal comes first.
      {.name = "a proxy before versions",
       .src = {.version = "4.4.30"},
       .dst = {.proxy = true},
       .message = "Vantor Serverless or Free / Shared Tier is not supported as destination"},
  };
  RunCases(cases);
}

TEST_F(PreflightChecks, DisaggregatedStorageGuardrails) {
  // One disaggregated side is enough to trigger the topology, shard count and sizing rules, as the
  // row with 8 source cores against 4 shows. In the last two rows the feature compatibility
  // version replaces the binary version: 9.0.0 on both sides is refused when the destination is at
  // 8.0, while 9.1.0 at 9.0 passes against 9.0.0.
  const std::vector<Case> cases = {
      {.name = "a sharded source to a disaggregated destination",
       .src = {.router = true},
       .dst = {.layered = true},
       .message = "check DSC topology requirements: cannot migrate from a sharded cluster to a "
                  "disaggregated storage (DSC) cluster",
       .user_input = true},
      {.name = "the same with the guardrails off",
       .src = {.router = true},
       .dst = {.layered = true},
       .flags = [](hiddenflags::HiddenFlagValues& h) { h.DisableDSCGuardrails = true; }},
      {.name = "a sharded disaggregated destination",
       .dst = {.router = true, .layered = true},
       .message = "check DSC topology requirements: cannot migrate to a sharded disaggregated "
                  "storage (DSC) cluster",
       .user_input = true},
      {.name = "a disaggregated replica set to a sharded cluster",
       .src = {.layered = true},
       .dst = {.router = true},
       .message = "source and destination clusters must have the same topology when either "
                  "cluster uses disaggregated storage: source is replset, destination is sharded",
       .user_input = true},
      {.name = "2 shards against 3",
       .src = {.router = true, .layered = true, .extra_shards = {"shard1"}},
       .dst = {.router = true, .extra_shards = {"shard1", "shard2"}},
       .message = "source and destination clusters must have the same number of shards when "
                  "either cluster uses disaggregated storage: source has 2 shards, destination "
                  "has 3 shards",
       .user_input = true},
      {.name = "fewer destination cores",
       .src = {.layered = true, .cores = 8},
       .dst = {.cores = 4},
       .message = "destination cluster must have at least as many CPU cores as the source cluster "
                  "when either cluster uses disaggregated storage: source has 8 cores, "
                  "destination has 4 cores",
       .user_input = true},
      {.name = "memory size stands in for a zero limit",
       .src = {.layered = true, .mem_mb = 8192},
       .dst = {.layered = true, .mem_mb = 4096, .mem_limit_zero = true},
       .message = "destination cluster must have at least as much memory as the source cluster "
                  "when either cluster uses disaggregated storage: source has 8192 MB, "
                  "destination has 4096 MB",
       .user_input = true},
      {.name = "sizing switched off",
       .src = {.layered = true, .cores = 8},
       .dst = {.cores = 4},
       .flags = [](hiddenflags::HiddenFlagValues& h) { h.DisableDSCClusterSizingCheck = true; }},
      {.name = "disaggregated clusters compare feature compatibility versions",
       .src = {.version = "9.0.0", .layered = true},
       .dst = {.version = "9.0.0", .layered = true, .fcv = "8.0"},
       .message = "source and destination version compatibility check: The source version: 9.0 "
                  "to destination version: 8.0 is not supported"},
      {.name = "equal feature compatibility versions pass",
       .src = {.version = "9.0.0", .layered = true},
       .dst = {.version = "9.1.0", .layered = true, .fcv = "9.0"}},
  };
  RunCases(cases);
  // Counted over the whole table: one row sets each flag, so each line must appear once. A second
  // one would mean that a flag leaked into another row or that a single connect logged it twice.
  EXPECT_EQ(1u, lines_->WithMessage("Skipping all DSC guardrails due to hidden flag").size());
  EXPECT_EQ(1u, lines_->WithMessage("Skipping DSC cluster sizing check due to hidden flag").size());
}

TEST(checkPatchVersionForServer, ComparesPositionByPosition) {
  // Hides the Case of the enclosing namespace, whose fields describe whole clusters; here a bare
  // version is enough.
  struct Case {
    std::string name;
    VersionInfo info;
    bool ok;
  };
  // The list {8, 0} fails because it runs out before the patch position, so a missing number does
  // not count as good enough. The 8.0 line therefore has a minimum, and the 8.0.0 row passes only
  // on account of its disaggregated storage.
  const Case cases[] = {
      {"equal", {"6.0.24", {6, 0, 24, 0}, {}}, true},
      {"below", {"6.0.23", {6, 0, 23, 0}, {}}, false},
      {"three digits", {"6.0.100", {6, 0, 100, 0}, {}}, true},
      {"a list that ends first", {"8.0", {8, 0}, {}}, false},
      {"a line without a minimum", {"9.0.0", {9, 0, 0, 0}, {}}, true},
      {"disaggregated storage",
       {"8.0.0", {8, 0, 0, 0}, quarrogo::quarroext::serverstorage::DisaggregatedStorage},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LabeledError err = checkPatchVersionForServer(c.info);
    EXPECT_EQ(c.ok, !err) << (err ? err.Message() : "");
  }
}

}  // namespace preflight_checks_test
}  // namespace tandry
