// Index build sizing: the tables, the parallelism rules in their order, and the batch size
// computed from test deployments (a replica set's index-build memory, a router's host cores).

#include "internal/tandry/util/indexbuildconfig/indexbuildconfig.h"

#include <gtest/gtest.h>

#include "quarro-driver/quarro/client_for_test.h"
#include "shared/logger/logger.h"

namespace tandry::util::indexbuildconfig {
namespace indexbuildconfig_test {

namespace tc = testcluster;

// Checks the step tables and the parallelism rules with plain values, then runs
// ComputeCreateIndexesBatchSize against clusters started by the BatchSize fixture. The fixture
// owns the cluster and the driver client, so Start has to succeed before SetMegabytes, which
// connects to the cluster's first member. A destination counts as outside the service until a test
// calls SetIsVantor(true), and the tests use that to reach both the refusal and the sizing.
tdcontext::C Ctx() {
  return tdcontext::New(base::Context(), {}, shared::logger::NewLogger(nullptr, eventlog::Disabled),
                        std::make_shared<const tdcontext::HiddenFlagValues>());
}

// Both limits are cut to two seconds so that a query that keeps failing ends the test soon.
retry::Settings Quick() {
  retry::Settings s;
  s.RetryDurationLimit = s.LongRetryDurationLimit = std::chrono::seconds(2);
  s.useQuickRetryingForTest = true;
  return s;
}

TEST(Sizing, Tables) {
  // One input column feeds both tables. The values sit on each side of the steps, such as 31 and
  // 32 for cores or 399 and 400 for megabytes.
  struct Case {
    int64_t input;
    int cores, megabytes;
  } cases[] = {{32, 6, 2},  {31, 5, 2},   {8, 5, 2},   {7, 4, 2},   {4, 4, 2},
               {3, 2, 2},   {0, 2, 2},    {400, 6, 4}, {399, 6, 2}, {511, 6, 4},
               {512, 6, 5}, {1023, 6, 5}, {1024, 6, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // Rows of 1000 and more are meant for the megabyte table; their cores column is not checked.
    if (c.input < 1000) {
      EXPECT_EQ(c.cores, BatchSizeForCores(static_cast<int32_t>(c.input)));
    }
    EXPECT_EQ(c.megabytes, BatchSizeForMegabytes(c.input));
  }
}

TEST(Sizing, ParallelismRulesInOrder) {
  // Rows set several conditions at once to pin the order: a flag of 7 loses to existing data
  // outside the service, while a flag of 3 beats the disaggregated rule.
  struct Case {
    const char* name;
    bool vantor, may_hold_data, disagg;
    std::optional<int> flag;
    int want;
  } cases[] = {
      {"outside the service with data, flag ignored", false, true, false, 7, 1},
      {"in the service with data, the flag", true, true, false, 7, 7},
      {"the flag over disaggregated storage", false, false, true, 3, 3},
      {"disaggregated", true, false, true, std::nullopt, 1},
      {"default", false, false, false, std::nullopt, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, ResolveCreateIndexesDegreeOfParallelism(Ctx(), c.vantor, c.may_hold_data,
                                                              c.disagg, c.flag));
  }
}

class BatchSize : public ::testing::Test {
 protected:
  // Gives null on failure. The checks are EXPECT because gtest's ASSERT macros need a function
  // returning void, so callers must test the result themselves.
  std::shared_ptr<const dbtypes::DestinationClient> Start(tc::ClusterOptions o, bool router) {
    auto c = tc::Cluster::Start(std::move(o));
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) return nullptr;
    // Replaces the cluster of an earlier call, which is why a test that calls Start in a loop
    // disconnects its client first.
    cluster_ = std::move(*c);
    std::string host = router ? cluster_->RouterAddresses()[0] : cluster_->MemberAddresses()[0];
    auto co = quarro::options::Client();
    co->ApplyURI("quarrodb://" + host + "/");
    auto lib = quarro::Client::Connect({co});
    EXPECT_TRUE(lib);
    if (!lib) return nullptr;
    lib_ = *lib;
    return dbtypes::NewDestinationClient({lib_, co, {8, 0}, std::nullopt, {}});
  }
  // Changes the limit the running server reports, so one replica set can serve several cases. A
  // failed ASSERT here leaves only this helper, not the test that called it.
  void SetMegabytes(int32_t mb) {
    auto raw = tc::RawClient::Connect(cluster_->member_port(0));
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->Command("admin", tc::D({{"testClusterSetProbeFacts", tc::I(1)},
                                             {"maxIndexBuildMemoryUsageMegabytes", tc::I(mb)}})));
  }
  void TearDown() override {
    // lib_ is null when Start failed early or the test has already disconnected.
    if (lib_) (void)lib_->Disconnect(base::Context());
  }
  std::unique_ptr<tc::Cluster> cluster_;
  std::shared_ptr<quarro::Client> lib_;
};

TEST_F(BatchSize, ReplicaSetByIndexBuildMemory) {
  tc::ClusterOptions o;
  o.repl_set = "rs0";
  o.members.resize(1);
  auto dst = Start(std::move(o), false);
  ASSERT_TRUE(dst);
  auto [n, err] = ComputeCreateIndexesBatchSize(Ctx(), Quick(), dst);
  EXPECT_EQ(0, n);
  EXPECT_NE(nullptr, base::As<NonVantorDestinationError>(err));
  EXPECT_EQ("non-vantor destination", err.Message());

  // The same client now passes the first check, so the sizes below come from the server's memory
  // limit.
  dst->SetIsVantor(true);
  for (auto [mb, want] : {std::pair{400, 4}, {399, 2}, {1024, 6}}) {
    SCOPED_TRACE(mb);
    SetMegabytes(mb);
    auto [size, e] = ComputeCreateIndexesBatchSize(Ctx(), Quick(), dst);
    ASSERT_FALSE(e) << e.Message();
    EXPECT_EQ(want, size);
  }
}

TEST_F(BatchSize, ShardedByCores) {
  for (auto [cores, want] : {std::pair{8, 5}, {0, 2}}) {
    SCOPED_TRACE(cores);
    tc::ClusterOptions o;
    o.repl_set = "rs0";
    o.members.resize(1);
    o.routers = 1;
    o.server.host_info.num_cores = cores;
    // Available cores stay 0 in both rounds, yet 8 cores must give 5, so the result has to follow
    // num_cores. With both at 0 the lowest step, 2, is expected.
    o.server.host_info.num_cores_available = 0;
    auto dst = Start(std::move(o), true);
    ASSERT_TRUE(dst);
    dst->SetIsVantor(true);
    auto [size, e] = ComputeCreateIndexesBatchSize(Ctx(), Quick(), dst);
    ASSERT_FALSE(e) << e.Message();
    EXPECT_EQ(want, size);
    (void)lib_->Disconnect(base::Context());
    // Cleared so that TearDown doesn't disconnect the same client a second time.
    lib_ = nullptr;
  }
}

}  // namespace indexbuildconfig_test
}  // namespace tandry::util::indexbuildconfig
