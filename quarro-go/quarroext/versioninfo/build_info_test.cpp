// Build information read from a test server: with and without versionArray, and the storage kind
// beside it; the decoding as a table.

#include "quarro-go/quarroext/versioninfo/build_info.h"

#include <gtest/gtest.h>

#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/quarro/client_for_test.h"

namespace quarrogo::quarroext::versioninfo {
namespace build_info_test {

namespace tc = testcluster;
using quarro::bson::A;
using quarro::bson::D;

// The inputs show where each array came from. Version "x" holds no number, so 9, 1 can only be the
// reply's own array; "8.0.4-rc1" with an empty array must go through the text, where the piece
// "4-rc1" ends the parse.
TEST(DecodeBuildInfo, DerivesAndPadsTheArray) {
  struct Case {
    const char* name;
    D reply;
    std::vector<int64_t> want;  // empty: an error
  } cases[] = {
      {"array given",
       D{{"version", "8.0.4"}, {"versionArray", A{int32_t{8}, int32_t{0}, int32_t{4}, int32_t{0}}}},
       {8, 0, 4, 0}},
      {"short array padded",
       D{{"version", "x"}, {"versionArray", A{int32_t{9}, int32_t{1}}}},
       {9, 1, 0, 0}},
      {"no array", D{{"version", "7.0.2"}}, {7, 0, 2, 0}},
      {"empty array", D{{"version", "8.0.4-rc1"}, {"versionArray", A{}}}, {8, 0, 0, 0}},
      {"mistyped array", D{{"version", "8.0.4"}, {"versionArray", "8.0"}}, {}},
      {"mistyped entry", D{{"version", "8.0.4"}, {"versionArray", A{"8"}}}, {}},
      {"mistyped version", D{{"version", int32_t{8}}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = quarro::bson::Marshal(c.reply);
    ASSERT_TRUE(bytes);
    base::Result<VersionInfo> got = DecodeBuildInfo(*bytes);
    // An empty list can stand for an error because a successful decode gives at least four
    // entries.
    if (c.want.empty()) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(c.want, got->VersionArray);
    }
  }
}

class BuildInfoFromServer : public quarro::testing::ClientFixture {};

TEST_F(BuildInfoFromServer, VersionWithoutArrayAndStorageKind) {
  tc::ClusterOptions o;
  o.server.version = "7.0.2";
  auto c = tc::Cluster::Start(std::move(o));
  ASSERT_TRUE(c) << c.error().Message();
  std::unique_ptr<tc::Cluster> cluster = std::move(*c);
  auto co = quarro::options::Client();
  co->ApplyURI("quarrodb://" + cluster->MemberAddresses()[0] + "/");
  auto lib = quarro::Client::Connect({co});
  ASSERT_TRUE(lib);
  std::shared_ptr<quarro::Client> client = *lib;
  // Sends a command over a raw connection of its own, apart from the client under test. A failed
  // ASSERT in here returns from the lambda only, so the test itself goes on.
  auto admin = [&](tc::Document cmd) {
    auto raw = tc::RawClient::Connect(cluster->member_port(0));
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->Command("admin", std::move(cmd)));
  };

  // The first read takes place before the server's answers are changed and serves as the attached
  // case.
  auto [info, err] = GetFromClient(base::Context(), *client);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ("7.0.2", info.Version);
  EXPECT_EQ((std::vector<int64_t>{7, 0, 2, 0}), info.VersionArray);
  EXPECT_FALSE(info.StorageType.IsDisagg());

  // Makes the same server leave versionArray out of its reply and report the "layered" engine,
  // which is read as disaggregated storage.
  admin(tc::D({{"testClusterSetProbeFacts", tc::I(1)},
               {"versionArray", tc::Value::Bool(false)},
               {"storageEngineType", tc::S("layered")}}));
  // Assigns to the same two variables, so the checks below see the second read only.
  std::tie(info, err) = GetFromClient(base::Context(), *client);
  ASSERT_FALSE(err) << err.Message();
  // Derived from the text and padded, as the server sent no array.
  EXPECT_EQ((std::vector<int64_t>{7, 0, 2, 0}), info.VersionArray);
  EXPECT_TRUE(info.StorageType.IsDisagg());
  // The server version keeps 7 and 0 and the storage kind; the patch number 2 plays no part in it.
  EXPECT_TRUE(versions::ServerVersion(7, 0, serverstorage::DisaggregatedStorage)
                  .Equals(info.ServerVersion()));
  (void)client->Disconnect(base::Context());
}

TEST_F(BuildInfoFromServer, FailedCommandIsWrapped) {
  Start("rs0");
  // A fatal failure inside a helper ends only that helper, so it has to be looked for here before
  // going on.
  ASSERT_FALSE(HasFatalFailure());
  // Makes a single buildInfo command fail with code 8.
  Admin(tc::D({{"configureFailPoint", tc::S("failCommand")},
               {"mode", tc::Obj({{"times", tc::I(1)}})},
               {"data", tc::Obj({{"failCommands", tc::Arr({tc::S("buildInfo")})},
                                 {"errorCode", tc::I(8)}})}}));
  auto [info, err] = GetFromClient(base::Context(), *client_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("run buildInfo command: ")) << err.Message();
  // Nothing was decoded: a decoded reply would have at least four entries.
  EXPECT_TRUE(info.VersionArray.empty());
}

}  // namespace build_info_test
}  // namespace quarrogo::quarroext::versioninfo
