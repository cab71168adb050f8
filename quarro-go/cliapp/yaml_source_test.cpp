/*
 * Runs LoadYAMLSource against a loopback server and checks both ends of the path: a good file must
 * reach the flags through ApplyInputSource, and a failed fetch must give an error with the
 * expected text. Each test builds its own ConfigServer, which already accepts requests when its
 * constructor returns, and asks it for an address with URL(). Failure texts are compared only up
 * to the part this code words itself, since what follows may come from the network or TLS library.
 */
#include "quarro-go/cliapp/yaml_source.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <thread>

#include "testsupport/pki_for_test.h"

namespace quarrogo::cliapp {
namespace yaml_source_test {

// A loopback server for configuration files: fixed routes over plain HTTP or HTTPS.
class ConfigServer {
 public:
  // A null pki gives plain HTTP; otherwise the server presents the certificate and key that pki
  // holds.
  explicit ConfigServer(const testsupport::PkiForTest* pki = nullptr) {
    if (pki == nullptr) {
      server_ = std::make_unique<httplib::Server>();
    } else {
      server_ = std::make_unique<httplib::SSLServer>(pki->Path("server.crt").c_str(),
                                                     pki->Path("server.key").c_str());
    }
    scheme_ = pki == nullptr ? "http" : "https";
    server_->Get("/conf.yaml", [](const httplib::Request&, httplib::Response& res) {
      // The list entry stands in single quotes so that YAML reads the JSON text as one string, not
      // as a nested mapping.
      res.set_content("port: 4321\nhotDocIDs:\n  - '{\"db\": \"a\"}'\n", "application/yaml");
    });
    server_->Get("/missing",
                 [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server_->Get("/big", [](const httplib::Request&, httplib::Response& res) {
      // The body is 3 + 1048577 + 1 = 1048581 bytes, just over the default MaxBytes of 1048576.
      res.set_content("k: " + std::string((1 << 20) + 1, 'x') + "\n", "application/yaml");
    });
    server_->Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/passwd");
    });
    // Binding before the thread starts means port_ is final before another thread runs, and a port
    // chosen by the system lets test processes run side by side.
    port_ = server_->bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until the server stops, so it needs its own thread; the loop below
    // holds the constructor back until requests can be served.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ConfigServer() {
    // Stopping first lets listen_after_bind return, so that join can finish; destroying a thread
    // that is still joinable would terminate the process.
    server_->stop();
    thread_.join();
  }
  // userinfo must bring its own trailing "@", as in "user:password@".
  std::string URL(const std::string& path, const std::string& userinfo = "") const {
    return scheme_ + "://" + userinfo + "127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  int port_ = 0;
  std::thread thread_;
};

// The default port differs from the 4321 in the file, so a value that was never applied shows up.
std::vector<Flag> Flags() {
  return {Flag{.Name = "port", .Kind = FlagKind::kInt, .Default = 27182},
          Flag{.Name = "hotDocIDs", .Kind = FlagKind::kStringSlice}};
}

// A failed ASSERT leaves only this helper, not the calling test, but it does keep *src from being
// read when there is no value.
void ExpectConfigApplied(const base::Result<InputSource>& src) {
  ASSERT_TRUE(src.has_value()) << src.error().Message();
  Context ctx(Flags());
  ASSERT_FALSE(ApplyInputSource(*src, ctx, {}));
  EXPECT_EQ(ctx.Int("port"), 4321);
  EXPECT_EQ(ctx.StringSlice("hotDocIDs"), (std::vector<std::string>{"{\"db\": \"a\"}"}));
}

TEST(LoadYAMLSource, FetchesOverHTTPAndHTTPS) {
  ConfigServer plain;
  ExpectConfigApplied(LoadYAMLSource(base::Context(), plain.URL("/conf.yaml"), {}));

  const testsupport::PkiForTest* pki = testsupport::PkiForTest::Get();
  // A null pki would make ConfigServer fall back to plain HTTP, and the HTTPS half would no longer
  // test TLS.
  ASSERT_NE(pki, nullptr);
  ConfigServer tls(pki);
  SourceOptions options;
  options.Transport.CAFile = pki->Path("ca.pem");
  ExpectConfigApplied(LoadYAMLSource(base::Context(), tls.URL("/conf.yaml"), options));
  // Without the test CA the server is not trusted.
  base::Result<InputSource> untrusted = LoadYAMLSource(base::Context(), tls.URL("/conf.yaml"), {});
  ASSERT_FALSE(untrusted.has_value());
  // rfind with position 0 returns 0 only if the message starts with this text.
  EXPECT_EQ(
      untrusted.error().Message().rfind(
          "Unable to load Yaml file '" + tls.URL("/conf.yaml") + "': inner error: \n'Get \"", 0),
      0u)
      << untrusted.error().Message();
}

TEST(LoadYAMLSource, FetchFailuresShowTheAddressWithoutCredentials) {
  ConfigServer server;
  struct Case {
    std::string path;
    std::string message_start;
  };
  const std::string shown_missing = server.URL("/missing");
  // The expected texts are built from URL() without userinfo, while the loop below requests the
  // same paths with it.
  const Case cases[] = {
      {"/missing", "Unable to load Yaml file '" + shown_missing + "': inner error: \n'GET " +
                       shown_missing + ": 404"},
      {"/big", "Unable to load Yaml file '" + server.URL("/big") +
                   "': inner error: \n'the file is larger than 1048576 bytes'"},
      {"/to-file", "Unable to load Yaml file '" + server.URL("/to-file") +
                       "': inner error: \n'Get \"" + server.URL("/to-file") + "\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    base::Result<InputSource> src =
        LoadYAMLSource(base::Context(), server.URL(c.path, "user:s3cret@"), {});
    ASSERT_FALSE(src.has_value());
    const std::string message = src.error().Message();
    EXPECT_EQ(message.substr(0, c.message_start.size()), c.message_start) << message;
    EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
  }
}

TEST(LoadYAMLSource, TheFetchEndsWithItsTimeLimit) {
  ConfigServer server;
  SourceOptions options;
  // A limit of zero has run out before the fetch can finish, so no slow route is needed.
  options.FetchTimeout = base::Duration(0);
  base::Result<InputSource> src =
      LoadYAMLSource(base::Context(), server.URL("/conf.yaml"), options);
  ASSERT_FALSE(src.has_value());
  EXPECT_NE(src.error().Message().find("deadline"), std::string::npos) << src.error().Message();
}

}  // namespace yaml_source_test
}  // namespace quarrogo::cliapp
