// The per-cluster start-up lines against a test replica set (source) and a test router
// (destination): one "Cluster topology" line per cluster, the facts handed back, and probe
// failures as warnings only.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/tandry/client_creation.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "testcluster/cluster.h"

namespace tandry {
namespace cluster_report_test {

namespace tc = testcluster;
using Json = nlohmann::json;
using testing::HasSubstr;

// An in-memory sink for the logger. Each Write call becomes one entry, so WithMessage can parse an
// entry as one JSON document only if a call carries one whole line. The mutex covers both writing
// and reading, because lines may arrive while a test looks at them.
class captureLines final : public eventlog::Writer {
 public:
  // The bytes are copied because the span belongs to the caller; reporting the full size with no
  // error counts as a complete write.
  eventlog::WriteResult Write(std::span<const char> p) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(p.data(), p.size());
    return {.n = p.size(), .err = nullptr};
  }
  std::vector<Json> WithMessage(const std::string& message) const {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (const std::string& l : lines_) {
      // With exceptions turned off, malformed text gives a discarded value, which is not an object
      // and is skipped instead of ending the test.
      Json j = Json::parse(l, nullptr, false);
      if (j.is_object() && j.value("message", "") == message) out.push_back(std::move(j));
    }
    return out;
  }
  std::string All() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const std::string& l : lines_) out += l;
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(ReportClientInfoInLog, OneTopologyLinePerClusterAndTheFacts) {
  tc::ClusterOptions rs;
  rs.repl_set = "rs0";
  rs.members.resize(1);
  auto src_cluster = tc::Cluster::Start(std::move(rs));
  ASSERT_TRUE(src_cluster) << src_cluster.error().Message();
  tc::ClusterOptions router;
  router.routers = 1;
  auto dst_cluster = tc::Cluster::Start(std::move(router));
  ASSERT_TRUE(dst_cluster) << dst_cluster.error().Message();

  auto lines = std::make_shared<captureLines>();
  tdcontext::C ctx =
      tdcontext::New(base::Context(), {}, shared::logger::NewLogger(lines, eventlog::DebugLevel),
                     std::make_shared<const hiddenflags::HiddenFlagValues>());
  tdoptions::Options options;
  options.Cluster0 = "quarrodb://" + (*src_cluster)->MemberAddresses()[0] + "/?replicaSet=rs0";
  options.Cluster1 = "quarrodb://" + (*dst_cluster)->RouterAddresses()[0] + "/";
  options.Verbosity = "DEBUG";
  options.DisableTelemetry = true;
  // Both retry limits are cut to five seconds, so that an unreachable cluster fails the test soon.
  options.RetryDurationLimit = options.LongRetryDurationLimit = std::chrono::seconds(5);
  auto [td, configured, err] = NewTandry(ctx, options);
  ASSERT_FALSE(err);
  configured = configured.WithLogger(ctx.GetLogger());  // the lines go to memory

  auto [src, src_err] = createSrcClientFromURI(configured, td->RetrySettings(), options.Cluster0,
                                               std::nullopt, "coordinator", td->ProcessUUID);
  ASSERT_FALSE(src_err) << src_err.Message();
  auto [dst, dst_err] = createDstClientFromURI(configured, td->RetrySettings(), options.Cluster1,
                                               std::nullopt, "coordinator", td->ProcessUUID);
  ASSERT_FALSE(dst_err) << dst_err.Message();
  td->SetSrcClient(src);
  td->SetDstClient(dst);
  // Only the ordinary source client has been set, and the long-timeout getter is expected to hand
  // back that same client.
  EXPECT_EQ(td->GetLongTimeoutSrcClient(), src);

  ClientInfoForTelemetry facts = td->reportClientInfoInLog(configured, "8.0", "8.0");
  EXPECT_EQ(facts.srcNodeType, std::optional<std::string>("replset"));
  EXPECT_EQ(facts.dstNodeType, std::optional<std::string>("sharded"));
  // For the sharded destination the size stays unset, which differs from a reported size of zero.
  EXPECT_FALSE(facts.dstOplogSize.has_value());

  std::vector<Json> topology = lines->WithMessage("Cluster topology");
  // The assertion stops the test before the indexing below could run past the end. The indexes
  // also fix the order: source first, then destination.
  ASSERT_EQ(topology.size(), 2u) << lines->All();
  EXPECT_EQ(topology[0]["peer"], "source");
  EXPECT_EQ(topology[0]["quarroVersion"], "8.0");
  EXPECT_EQ(topology[0]["topologyType"], "replset");
  EXPECT_EQ(topology[1]["peer"], "destination");
  EXPECT_EQ(topology[1]["topologyType"], "sharded");
  // Every failed probe is a warning that says the sync is not affected.
  for (const std::string& l : {lines->All()}) {
    size_t at = 0;
    // With no failed probe nothing matches and the check passes.
    while ((at = l.find("for logging purposes.", at)) != std::string::npos) {
      EXPECT_THAT(l.substr(at), HasSubstr("This will not impact sync functionality"));
      // Moves past the start of this match; otherwise find would return the same position forever.
      at += 1;
    }
  }
  // Both cluster objects live until the end of the scope, so the clients disconnect while their
  // servers are still there.
  td->DisconnectSrcClients(configured);
  td->DisconnectDstClients(configured);
}

}  // namespace cluster_report_test
}  // namespace tandry
