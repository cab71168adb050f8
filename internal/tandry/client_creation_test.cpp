// One cluster client from a connection string, against a test replica set: the refused concern
// before any connection, the time-out override and the readings of a good client, and a failed
// storage reading that closes the client it had connected.

#include "internal/tandry/client_creation.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/thread_annotations.h"
#include "eventlog/writer.h"
#include "quarro-driver/quarro/client_for_test.h"
#include "shared/logger/logger.h"

namespace tandry {
namespace client_creation_test {

namespace lbl = shared::labelederror;
namespace tc = testcluster;
using Json = nlohmann::json;

class Lines final : public eventlog::Writer {
 public:
  eventlog::WriteResult Write(std::span<const char> p) override {
    base::MutexLock lock(mu_);
    lines_.emplace_back(p.data(), p.size());
    return {p.size(), nullptr};
  }
  std::vector<Json> WithMessage(const std::string& message) const {
    base::MutexLock lock(mu_);
    std::vector<Json> out;
    for (const std::string& l : lines_) {
      Json j = Json::parse(l, nullptr, false);
      if (j.is_object() && j.value("message", "") == message) out.push_back(std::move(j));
    }
    return out;
  }

 private:
  mutable base::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

class OneClient : public ::testing::Test {
 protected:
  void SetUp() override {
    tc::ClusterOptions o;
    o.repl_set = "rs0";
    o.members.resize(3);
    auto c = tc::Cluster::Start(std::move(o));
    ASSERT_TRUE(c) << c.error().Message();
    cluster_ = std::move(*c);
    uri_ = "quarrodb://" + cluster_->MemberAddresses()[0] + "/?replicaSet=rs0";
  }
  void Admin(tc::Document cmd) {
    auto raw = tc::RawClient::Connect(cluster_->member_port(0));
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->Command("admin", std::move(cmd)));
  }
  retry::Settings Quick() {
    retry::Settings s;
    s.RetryDurationLimit = s.LongRetryDurationLimit = std::chrono::seconds(2);
    s.useQuickRetryingForTest = true;
    return s;
  }

  std::unique_ptr<tc::Cluster> cluster_;
  std::string uri_;
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  tdcontext::C ctx_ =
      tdcontext::New(base::Context(), {}, shared::logger::NewLogger(lines_, eventlog::TraceLevel),
                     std::make_shared<const tdcontext::HiddenFlagValues>());
  quarrogo::uuid::UUID process_ = quarrogo::uuid::UUID::New();
};

TEST_F(OneClient, RefusedWriteConcernFailsBeforeConnecting) {
  std::string uri = "quarrodb://user:s3cret@" + cluster_->MemberAddresses()[0] + "/?w=1";
  auto [client, err] = createSrcClientFromURI(ctx_, Quick(), uri, std::nullopt, "id", process_);
  ASSERT_TRUE(err);
  EXPECT_EQ(nullptr, client);
  EXPECT_TRUE(err.Message().starts_with("failed to create source client options for URI " +
                                        cluster_->MemberAddresses()[0] + ": "))
      << err.Message();
  EXPECT_EQ(std::string::npos, err.Message().find("s3cret"));
  EXPECT_TRUE(err.Labels().Contains(lbl::kInvalidConnectionStringError));
  EXPECT_TRUE(lines_->WithMessage("Command started.").empty());
}

TEST_F(OneClient, TimeOutOverrideAndReadings) {
  auto [dst, err] =
      createDstClientFromURI(ctx_, Quick(), uri_, std::chrono::seconds(5), "id", process_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(std::chrono::seconds(5), dst->Timeout());
  EXPECT_EQ("7.0", dst->GetVersion().String());
  EXPECT_FALSE(dst->StorageType().IsDisagg());
  EXPECT_EQ("destination", dst->ClientType().String());
  std::vector<Json> started = lines_->WithMessage("Pool created.");
  ASSERT_FALSE(started.empty());
  for (const Json& l : started) EXPECT_EQ("dst", l.value("clusterType", "")) << l.dump();
  (void)dst->Disconnect(ctx_);

  // Without an override the options' default stays.
  auto [src, serr] = createSrcClientFromURI(ctx_, Quick(), uri_, std::nullopt, "id", process_);
  ASSERT_FALSE(serr) << serr.Message();
  EXPECT_EQ(std::chrono::seconds(300), src->Timeout());
  (void)src->Disconnect(ctx_);
}

TEST_F(OneClient, FailedStorageReadingClosesTheClient) {
  Admin(tc::D({{"testClusterSetProbeFacts", tc::I(1)}, {"storageEngineType", tc::S("layered")}}));
  // The build information's own storage reading passes; the one after it fails for good.
  Admin(tc::D({{"configureFailPoint", tc::S("failCommand")},
               {"mode", tc::Obj({{"skip", tc::I(1)}, {"times", tc::I(1)}})},
               {"data", tc::Obj({{"failCommands", tc::Arr({tc::S("aggregate")})},
                                 {"errorCode", tc::I(2)}})}}));
  auto [src, err] = createSrcClientFromURI(ctx_, Quick(), uri_, std::nullopt, "id", process_);
  ASSERT_TRUE(err);
  EXPECT_EQ(nullptr, src);
  EXPECT_TRUE(err.Message().starts_with("failed to fetch src cluster storage type: "))
      << err.Message();
  std::vector<Json> closed = lines_->WithMessage("Pool connection closed.");
  ASSERT_FALSE(closed.empty());
  EXPECT_EQ("src", closed.front().value("clusterType", ""));
}

}  // namespace client_creation_test
}  // namespace tandry
