#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/tandry/metricsdk/periodic_reader.h"
#include "internal/tandry/tdotel/attributes.h"
#include "internal/tandry/tdotel/exposition_check_test.h"
#include "internal/tandry/tdotel/instruments.h"
#include "internal/tandry/tdotel/resource.h"
#include "internal/tandry/tdotel/sdk.h"
#include "internal/webserver/test_support_test.h"
#include "shared/logger/log_files.h"

namespace tandry::tdotel {
namespace sdk_env_test {

namespace fs = std::filesystem;

const bool kCurlReady = [] { return curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK; }();

std::vector<std::string> MetricsLogMessages(const std::string& dir) {
  std::vector<std::string> out;
  std::ifstream in(fs::path(dir) / shared::logger::kMetricsLogFileName);
  for (std::string line; std::getline(in, line);) {
    out.push_back(nlohmann::json::parse(line).at("message").get<std::string>());
  }
  return out;
}

TEST(SetupOTelSDK, TheProcessPageAndMetricsLogOnce) {
  ASSERT_TRUE(kCurlReady);
  ASSERT_EQ(setenv("OTEL_RESOURCE_ATTRIBUTES", "deployment=prod,service.name=other", 1), 0);
  ASSERT_EQ(setenv("OTEL_SERVICE_NAME", "svc", 1), 0);
  std::string tmpl = (fs::temp_directory_path() / "tdotel_env_test.XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());

  webserver::testing::RunningServer server;
  webserver::testing::Client client(server.Port());
  // Before the set-up the page is empty, as a registry without collectors is.
  webserver::testing::HTTPResponse before = client.Do("GET", "/metrics");
  EXPECT_EQ(before.status, 200);
  EXPECT_EQ(before.body, "");

  // Made before the set-up, it records once the readers are attached.
  const shared::logger::Logger logger;
  metricsdk::Int64Counter unavailable = Int64Counter(logger, "tandry_src_unavailable");
  base::Result<ShutdownFunc> shutdown = SetupOTelSDK(logger, dir, false);
  ASSERT_TRUE(shutdown.has_value()) << shutdown.error().Message();
  SetOTelGlobalAttributes("5f1c", "inst-1");
  unavailable.Add(2, WithGlobalAttributes());

  webserver::testing::HTTPResponse page = client.Do("GET", "/metrics");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(exposition_check::Check(page.body), "");
  const std::string host = Hostname();
  const std::string target_info =
      "# HELP target_info Target metadata\n# TYPE target_info gauge\n"
      "target_info{deployment=\"prod\"," +
      (host.empty() ? std::string() : "host_name=\"" + host + "\",") +
      "service_name=\"tandry\"} 1\n";
  EXPECT_NE(page.body.find(target_info), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("tandry_src_unavailable_total{otel_scope_name=\"tandry\","
                           "otel_scope_version=\"\",tandry_id=\"inst-1\","
                           "tandry_session_uuid=\"5f1c\"} 2\n"),
            std::string::npos)
      << page.body;

  // A second set-up attaches nothing and hands back the first shutdown: calling it shuts the
  // first SDK down (one last export), so the first one's own call finds it done.
  base::Result<ShutdownFunc> again = SetupOTelSDK(logger, dir, true);
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ((*again)(base::Context::Background()), nullptr);
  EXPECT_TRUE(base::Is((*shutdown)(base::Context::Background()), metricsdk::ErrReaderShutdown));

  std::vector<std::string> messages = MetricsLogMessages(dir);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("tandry_src_unavailable{tandry_id=\"inst-1\","
                             "tandry_session_uuid=\"5f1c\"} 2 "),
            std::string::npos)
      << messages[0];
  EXPECT_EQ(client.Do("GET", "/metrics").body, "");

  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace sdk_env_test
}  // namespace tandry::tdotel
