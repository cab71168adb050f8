// The run action's pieces in process: the version printout and the panic capture of
// runTandryWithCtx, which shuts the REST server down before the panic becomes the error.

#include "tandry-cmd/app.h"

#include <sstream>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quarro-go/qbuild/qbuild.h"
#include "shared/build/build.h"
#include "tandry-cmd/process_for_test.h"

namespace tandry::cmd {
namespace app_test {

using testing::HasSubstr;

TEST(PrintVersion, LinesInOrder) {
  std::ostringstream out;
  PrintVersion(out);
  std::string want =
      "version: 1.22.0\ngit version: " + std::string(shared::build::GitCommit()) + "\n";
  if (!quarrogo::qbuild::GetBuildTags().empty()) want += "build tags: ";
  EXPECT_TRUE(out.str().starts_with(want)) << out.str();
  EXPECT_TRUE(out.str().ends_with("   os: linux\n   arch: amd64\n   compiler: " +
                                  std::string(shared::build::CompilerName()) + "\n"))
      << out.str();
}

TEST(RunTandryWithCtx, APanicBecomesTheErrorAfterTheServerShutDown) {
  auto hidden = std::make_shared<const hiddenflags::HiddenFlagValues>();
  tdcontext::C bootstrap = tdcontext::New(
      base::Context(), {}, shared::logger::NewLogger(nullptr, eventlog::DebugLevel), hidden);
  tdoptions::Options options;
  options.Cluster0 = "quarrodb://127.0.0.1:1/";
  options.Cluster1 = "quarrodb://127.0.0.1:2/";
  options.Verbosity = "ERROR";
  options.DisableTelemetry = true;
  const int port = testing_support::FreeLoopbackPort();
  options.Port = port;
  auto [td, configured, err] = NewTandry(bootstrap, options);
  ASSERT_FALSE(err);

  bool answered_before_panic = false;
  configured.EnableCallbackFailpoint("InitializeAndRun", [&](quarrogo::failpoints::Failpoint&) {
    answered_before_panic = !testing_support::HttpGet(port, "/api/v1/progress").empty();
    throw std::runtime_error("boom");
  });
  LabeledError run_err = runTandryWithCtx(configured, configured, *td);
  ASSERT_TRUE(run_err);
  EXPECT_EQ(run_err.Message(), "tandry panicked unexpectedly: boom");
  EXPECT_TRUE(answered_before_panic);
  // The server is gone: nothing listens on the port any more.
  EXPECT_EQ(testing_support::HttpGet(port, "/api/v1/progress"), "");
}

}  // namespace app_test
}  // namespace tandry::cmd
