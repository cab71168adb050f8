/*
 * Checks SDK setup end to end and the merging of resource attributes. The setup test runs each
 * combination of options and failures on its own provider, manual clock and temporary directory,
 * captures the logger's output in memory, then adds to a counter and shuts down to see what
 * reaches the page and the metrics log. The resource test feeds a fake environment through parsing
 * and building and compares the resulting text.
 */
#include "internal/tandry/tdotel/sdk.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/manual_clock.h"
#include "base/thread_annotations.h"
#include "eventlog/writer.h"
#include "shared/logger/log_files.h"

namespace tandry::tdotel {
namespace sdk_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Keeps log output as parsed JSON. It relies on each Write carrying one whole JSON document, as
// the parser throws on a partial one. The mutex lets the test read while another thread logs.
class LinesWriter final : public eventlog::Writer {
 public:
  eventlog::WriteResult Write(std::span<const char> p) override {
    base::MutexLock lock(mu_);
    lines_.push_back(Json::parse(std::string(p.begin(), p.end())));
    return {p.size(), nullptr};
  }
  std::vector<std::string> LevelsAndMessages() {
    base::MutexLock lock(mu_);
    std::vector<std::string> out;
    for (const Json& line : lines_) {
      // A missing field becomes an empty string instead of an exception, so an odd line merely
      // fails to match.
      out.push_back(line.value("level", "") + " " + line.value("message", ""));
    }
    return out;
  }

 private:
  base::Mutex mu_;
  std::vector<Json> lines_ GUARDED_BY(mu_);
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tdotel_sdk_test.XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Reads one JSON object per line and returns the message fields in file order. A file that cannot
// be opened gives an empty vector, while a line without a message throws.
std::vector<std::string> MetricsLogMessages(const std::string& dir) {
  std::vector<std::string> out;
  std::ifstream in(fs::path(dir) / shared::logger::kMetricsLogFileName);
  for (std::string line; std::getline(in, line);) {
    out.push_back(Json::parse(line).at("message").get<std::string>());
  }
  return out;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// These constants have the form LevelsAndMessages builds: level, one space, message.
constexpr char kSetting[] = "info Setting OTel Prometheus exporter and custom File exporter.";
constexpr char kSkipping[] =
    "info Skipping creating metrics file exporter because user started tandry with "
    "disableMetricsLog: true";
constexpr char kNoPrometheus[] =
    "warn failed to initialize Prometheus exporter; Tandry will still attempt to initialize the "
    "file exporter";

TEST(SetupOTelSDK, ExportersByOptionsAndFailures) {
  struct Case {
    const char* name;
    bool disable_logging;
    bool scrape_fails;
    // want_file also decides whether a periodic reader is expected, since one is made only for a
    // file exporter.
    bool want_scrape, want_file;
    std::string want_error;
    std::vector<std::string> want_lines;
  };
  // Only the last case leaves no exporter at all, and so is the only one that expects an error.
  const std::vector<Case> cases = {
      {"both exporters", false, false, true, true, "", {kSetting}},
      {"metrics logging disabled", true, false, true, false, "", {kSetting, kSkipping}},
      {"scrape exporter fails", false, true, false, true, "", {kSetting, kNoPrometheus}},
      {"scrape exporter fails, logging disabled",
       true,
       true,
       false,
       false,
       "failed to initialize both Prometheus and File metrics exporters",
       {kSetting, kNoPrometheus, kSkipping}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock and provider are declared before sdk and so destroyed after it; the SDK's parts
    // are built on references or pointers to them. A new provider for each case keeps counts from
    // carrying over.
    base::ManualClock clock;
    metricsdk::MeterProvider provider(clock);
    TempDir dir;
    auto out = std::make_shared<LinesWriter>();
    // A fixed host name and an empty environment keep the running machine's settings out of the
    // result.
    SDKTarget target{.provider = &provider,
                     .clock = &clock,
                     .new_scrape_exporter = nullptr,
                     .hostname = [] { return std::string("host-1"); },
                     .getenv = [](const char*) -> const char* { return nullptr; }};
    if (c.scrape_fails) {
      target.new_scrape_exporter =
          [](metricsdk::MeterProvider&,
             const shared::logger::Logger&) -> base::Result<std::shared_ptr<ScrapeExporter>> {
        return base::Unexpected(base::New("registry refused the collector"));
      };
    }
    base::Result<OTelSDK> sdk =
        SetupOTelSDKForTest(shared::logger::NewLogger(out, eventlog::DebugLevel), dir.Path(),
                            c.disable_logging, target);
    std::vector<std::string> lines = out->LevelsAndMessages();
    for (const std::string& want : c.want_lines) EXPECT_TRUE(Contains(lines, want)) << want;
    // Also proves the skip line is absent when logging is enabled, which the loop above cannot
    // show.
    EXPECT_EQ(Contains(lines, kSkipping), c.disable_logging);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(sdk.has_value());
      EXPECT_EQ(sdk.error().Message(), c.want_error);
      // A failed setup returns no SDK, so there is nothing to export or shut down.
      continue;
    }
    ASSERT_TRUE(sdk.has_value()) << sdk.error().Message();
    EXPECT_EQ(sdk->scrape != nullptr, c.want_scrape);
    EXPECT_EQ(sdk->file != nullptr, c.want_file);
    EXPECT_EQ(sdk->periodic != nullptr, c.want_file);

    // The page shows this counter with a _total suffix, while the metrics log below keeps the
    // plain name.
    provider.GetMeter("tandry").Int64Counter("tandry_src_unavailable").Add(1);
    if (sdk->scrape) {
      EXPECT_NE(sdk->scrape->Page().body.find("tandry_src_unavailable_total{otel_scope_name="),
                std::string::npos);
    }
    // The shutdown exports once more, then the page and the metrics log stop.
    ASSERT_EQ(sdk->shutdown(base::Context::Background()), nullptr);
    if (sdk->file) {
      std::vector<std::string> messages = MetricsLogMessages(dir.Path());
      // The clock is never advanced, so no 30-second interval passes and the single message is the
      // shutdown's last export.
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_EQ(messages[0],
                "# HELP tandry_src_unavailable \n# TYPE tandry_src_unavailable counter\n"
                "tandry_src_unavailable 1 1700000000000\n");
    }
    // After shutdown the exporter object still answers, but with an empty page.
    if (sdk->scrape) {
      EXPECT_EQ(sdk->scrape->Page().body, "");
    }
  }
}

TEST(BuildResource, OursWinOverTheEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string host;
    // The attributes as key=value pairs in key order, joined by commas.
    std::string want;
    std::string want_error;
  };
  // In the third case spaces around keys and values are trimmed, %2C decodes to a comma so team
  // becomes "a,b", and service.name stays tandry although both variables set another. A bad pair
  // does not discard the rest: deployment=prod survives next to "lonely", and "50%zz" is kept
  // undecoded. An empty host name leaves host.name out.
  const std::vector<Case> cases = {
      {"no environment", {}, "host-1", "host.name=host-1,service.name=tandry", ""},
      {"no host name", {}, "", "service.name=tandry", ""},
      {"attributes and service name",
       {{"OTEL_RESOURCE_ATTRIBUTES", " deployment = prod ,service.name=other,team=a%2Cb"},
        {"OTEL_SERVICE_NAME", "svc"}},
       "host-1",
       "deployment=prod,host.name=host-1,service.name=tandry,team=a,b",
       ""},
      {"a pair without a value",
       {{"OTEL_RESOURCE_ATTRIBUTES", "deployment=prod,lonely"}},
       "h",
       "deployment=prod,host.name=h,service.name=tandry",
       "partial resource: missing value: [lonely]"},
      {"a value that cannot be decoded",
       {{"OTEL_RESOURCE_ATTRIBUTES", "k=50%zz"}},
       "h",
       "host.name=h,k=50%zz,service.name=tandry",
       "invalid URL escape \"%zz\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvironmentResource env = ResourceFromEnvironment([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      // The pointer refers into c.env, which outlives the parsing; null stands for an unset
      // variable.
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(env.err ? env.err.Message() : "", c.want_error);
    // Built even when env.err is set, as the setup code does, to show which attributes survive an
    // error.
    Resource r = BuildResource(env.attributes, [&] { return c.host; });
    EXPECT_EQ(r.attributes.ToString(), c.want);
    EXPECT_EQ(r.schema_url, "https://opentelemetry.io/schemas/1.40.0");
  }
}

}  // namespace sdk_test
}  // namespace tandry::tdotel
