// The coordinator's six clients against two test replica sets: the three time-out flavours, a
// cluster identifier that cannot be read, a failed later step that closes what the call opened,
// the cluster identifiers of the start request, and the reversal of the roles, in-process and
// against two quarro-testd processes reached through their connection strings alone.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/tandry/coordinator_errors.h"
#include "internal/tandry/coordinator_fixture_for_test.h"
#include "internal/tandry/testd_process_for_test.h"
#include "internal/tandry/util/dbtypes/client.h"

namespace tandry {
namespace cluster_clients_test {

namespace tc = testcluster;
using bson_D = quarro::bson::D;
using coordinator_fixture::CoordinatorTest;
using coordinator_fixture::Json;
using coordinator_fixture::QuickRetries;
using coordinator_fixture::Side;

class ClusterClients : public CoordinatorTest {
 protected:
  void FailCommand(const Side& s, const std::string& command, int code, int times = 100) {
    Run(s, "admin",
        bson_D{{"configureFailPoint", "failCommand"},
               {"mode", bson_D{{"times", int32_t{times}}}},
               {"data",
                bson_D{{"failCommands", quarro::bson::A{command}}, {"errorCode", int32_t{code}}}}});
  }
};

TEST_F(ClusterClients, TimeOutsOfTheThreeFlavours) {
  struct Case {
    std::string name;
    std::string src_query;  // appended to the source's connection string
    base::Duration normal, long_timeout;
  };
  const std::vector<Case> cases = {
      {"defaults", "", std::chrono::seconds(300), std::chrono::seconds(15000)},
      {"timeoutMS 1000", "&timeoutMS=1000", std::chrono::seconds(1), std::chrono::seconds(50)},
  };
  ASSERT_NO_FATAL_FAILURE(StartClusters());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src_uri = src_.uri + c.src_query;
    ASSERT_NO_FATAL_FAILURE(MakeTandry(src_uri, dst_.uri));
    LabeledError err =
        td_->createClientsAndConnectToClusters(ctx_, QuickRetries(), src_uri, dst_.uri, "id");
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(c.normal, td_->GetSrcClient()->Timeout());
    EXPECT_EQ(c.long_timeout, td_->GetLongTimeoutSrcClient()->Timeout());
    EXPECT_EQ(base::Duration(std::chrono::hours(240)),
              td_->GetExtraLongTimeoutSrcClient()->Timeout());
    // The destination never had a timeoutMS.
    EXPECT_EQ(base::Duration(std::chrono::seconds(300)), td_->GetDstClient()->Timeout());
    EXPECT_EQ(base::Duration(std::chrono::seconds(15000)),
              td_->GetLongTimeoutDstClient()->Timeout());
    EXPECT_EQ(base::Duration(std::chrono::hours(240)),
              td_->GetExtraLongTimeoutDstClient()->Timeout());
    EXPECT_EQ(src_uri, td_->SrcURI());
    EXPECT_EQ(dst_.uri, td_->DstURI());
    EXPECT_EQ(src_.cluster->MemberAddresses()[0], td_->RedactedSrcURI);
    EXPECT_NE(quarro::bson::ObjectID{}, td_->SrcClusterID);
    EXPECT_NE(td_->SrcClusterID, td_->DstClusterID);
    EXPECT_NE(nullptr, td_->SrcTopologyCache());
    std::vector<Json> line =
        lines_->WithMessage("Successfully initialized long timeout source and destination clients");
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(base::FormatDuration(c.long_timeout),
              line.back().value("longTimeoutSrcClient.Timeout", ""));
    TearDown();
  }
}

TEST_F(ClusterClients, UnreadableClusterIDIsZeroAndTheStartGoesOn) {
  ASSERT_NO_FATAL_FAILURE(StartClusters());
  ASSERT_NO_FATAL_FAILURE(MakeTandry(src_.uri, dst_.uri));
  FailCommand(src_, "replSetGetConfig", 8);  // not transient
  LabeledError err = td_->createClientsAndConnectToClusters(ctx_, QuickRetries(), src_.uri,
                                                            dst_.uri, "coordinator");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(quarro::bson::ObjectID{}, td_->SrcClusterID);
  EXPECT_NE(quarro::bson::ObjectID{}, td_->DstClusterID);
  std::vector<Json> debug = lines_->WithMessage(
      "Could not get clusterID for source cluster; this only impacts telemetry, and does not "
      "otherwise affect the migration.");
  ASSERT_EQ(1u, debug.size());
  EXPECT_EQ("debug", debug[0].value("level", ""));
  EXPECT_TRUE(debug[0].contains("handledError"));
}

TEST_F(ClusterClients, FailedLaterStepClosesEveryClientOfTheCall) {
  ASSERT_NO_FATAL_FAILURE(StartClusters());
  ASSERT_NO_FATAL_FAILURE(MakeTandry(src_.uri, dst_.uri));
  FailCommand(dst_, "connectionStatus", 8);
  LabeledError err = td_->createClientsAndConnectToClusters(ctx_, QuickRetries(), src_.uri,
                                                            dst_.uri, "coordinator");
  ASSERT_TRUE(err);
  EXPECT_EQ(nullptr, td_->GetSrcClient());
  EXPECT_EQ(nullptr, td_->GetDstClient());
  // Both normal clients had connected; both were closed again.
  std::vector<std::string> closed_sides;
  for (const Json& l : lines_->WithMessage("Pool connection closed.")) {
    closed_sides.push_back(l.value("clusterType", ""));
  }
  EXPECT_NE(closed_sides.end(), std::find(closed_sides.begin(), closed_sides.end(), "src"));
  EXPECT_NE(closed_sides.end(), std::find(closed_sides.begin(), closed_sides.end(), "dst"));
}

TEST_F(ClusterClients, ClusterIdentifiersOfTheStartRequest) {
  ASSERT_NO_FATAL_FAILURE(MakeTandry("quarrodb://a:1/", "quarrodb://b:2/"));
  EXPECT_EQ("quarrodb://a:1/", td_->getURIWithIdentifier("cluster0").first);
  EXPECT_EQ("quarrodb://b:2/", td_->getURIWithIdentifier("cluster1").first);
  for (std::string_view bad : {"cluster2", "", "Cluster0"}) {
    SCOPED_TRACE(bad);
    auto [uri, err] = td_->getURIWithIdentifier(bad);
    ASSERT_TRUE(err);
    EXPECT_EQ("", uri);
    EXPECT_EQ("the identifier '" + std::string(bad) + "' must be one of cluster0 or cluster1",
              err.Message());
    const auto* invalid = base::As<InvalidInputError>(err.ToError());
    ASSERT_NE(nullptr, invalid);
    EXPECT_FALSE(invalid->Fatal());
  }
  EXPECT_EQ("the identifier 'x' must be cluster0", InvalidInputError("x", {"cluster0"}).Message());
  // A connection string given as an identifier is not echoed with its secrets.
  auto [uri, err] =
      td_->getURIWithIdentifier("quarrodb://eve:PASSWORD@127.0.0.1:1/?proxyPassword=PP");
  ASSERT_TRUE(err);
  EXPECT_EQ(
      "the identifier 'quarrodb://127.0.0.1:1/?proxyPassword=<REDACTED>' must be one of cluster0 "
      "or cluster1",
      err.Message());
}

TEST_F(ClusterClients, ReverseMakesTheOldDestinationTheSource) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  const auto old_src = td_->GetSrcClient();
  LabeledError err = td_->RecreateAndReverseClients(ctx_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(dst_.uri, td_->SrcURI());
  EXPECT_EQ(src_.uri, td_->DstURI());
  EXPECT_NE(old_src, td_->GetSrcClient());
  EXPECT_EQ(dst_.uri, td_->GetSrcClient()->GetClientOptions()->GetURI());
  EXPECT_EQ("source", td_->GetSrcClient()->ClientType().String());
  // The new source's monitors log as "src" against the old destination's member.
  bool src_line_on_old_dst = false;
  for (const Json& l : lines_->WithMessage("Pool created.")) {
    if (l.value("clusterType", "") == "src" &&
        l.dump().find(dst_.cluster->MemberAddresses()[0]) != std::string::npos) {
      src_line_on_old_dst = true;
    }
  }
  EXPECT_TRUE(src_line_on_old_dst);
}

using testd_process::TestdProcess;

TEST_F(ClusterClients, ReverseAgainstTwoServerProcesses) {
  TestdProcess p0("cluster_clients_test", "rs0");
  TestdProcess p1("cluster_clients_test", "rs1");
  ASSERT_FALSE(p0.address().empty());
  ASSERT_FALSE(p1.address().empty());
  const std::string cluster0 = "quarrodb://" + p0.address() + "/?replicaSet=rs0";
  const std::string cluster1 = "quarrodb://" + p1.address() + "/?replicaSet=rs1";
  ASSERT_NO_FATAL_FAILURE(MakeTandry(cluster0, cluster1));
  td_->SetRetrySettings(QuickRetries());
  LabeledError err =
      td_->createClientsAndConnectToClusters(ctx_, QuickRetries(), cluster0, cluster1, "id");
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(td_->GetSrcClient()->Ping(ctx_));

  ASSERT_FALSE(td_->RecreateAndReverseClients(ctx_));
  EXPECT_EQ(cluster1, td_->SrcURI());
  EXPECT_EQ(cluster0, td_->DstURI());
  EXPECT_EQ(p1.address(), td_->RedactedSrcURI);
  EXPECT_FALSE(td_->GetSrcClient()->Ping(ctx_));
  EXPECT_FALSE(td_->GetExtraLongTimeoutDstClient()->Ping(ctx_));

  // Reversing again brings the first roles back.
  ASSERT_FALSE(td_->RecreateAndReverseClients(ctx_));
  EXPECT_EQ(cluster0, td_->SrcURI());
  EXPECT_EQ(cluster1, td_->DstURI());
  EXPECT_FALSE(td_->GetDstClient()->Ping(ctx_));
  TearDown();
}

}  // namespace cluster_clients_test
}  // namespace tandry
