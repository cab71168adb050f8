// Commit and pause through the REST routes of a server over the real coordinator: a lag above
// the threshold answered by name with both numbers, a commit that goes ahead at the threshold, and
// a pause of a committing sync refused by name.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/tandry/commit_fixture_for_test.h"
#include "internal/webserver/test_support_test.h"
#include "internal/webserver/webserver.h"

// Cases name only the fields they set; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tandry {
namespace commit_rest_test {

using commit_fixture::Seed;
namespace phase = resumedata::phase;
namespace wt = webserver::testing;

class CommitThroughREST : public commit_fixture::CommitFixture {
 protected:
  // Serves td_ on a free port of 127.0.0.1 until the end of the test.
  void Serve() {
    server_ = std::make_unique<webserver::WebServer>(webserver::WebServerOptions{.port = 0}, *td_);
    auto [ctx, cancel] = ctx_.WithCancel();
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx] { (void)server_->Run(ctx); });
    ASSERT_EQ(nullptr, server_->WaitForReady(base::Context()));
  }
  void TearDown() override {
    if (thread_.joinable()) {
      cancel_(base::New("test over"));
      thread_.join();
    }
    server_.reset();
    CommitFixture::TearDown();
  }
  wt::Json Post(const std::string& route) {
    wt::Client client(server_->BoundPort());
    wt::HTTPResponse r = client.Do("POST", "/api/v1/" + route, "{}");
    EXPECT_EQ(200, r.status) << r.error;
    return wt::Json::parse(r.body.empty() ? "{}" : r.body);
  }

  std::unique_ptr<webserver::WebServer> server_;
  base::CancelFunc cancel_;
  std::thread thread_;
};

TEST_F(CommitThroughREST, TheLagThresholdAndAPauseAfterCommitAreAnsweredByName) {
  ASSERT_NO_FATAL_FAILURE(SeedSync({.state = resumedata::StateRunning,
                                    .phase = phase::ChangeEventApplication,
                                    .commitTs = false}));
  int lag = 31;
  td_->CommitHooks.OverallLag = [&](const tdcontext::C&) -> std::optional<std::chrono::seconds> {
    return std::chrono::seconds(lag);
  };
  ASSERT_NO_FATAL_FAILURE(Serve());

  wt::Json refused = Post("commit");
  EXPECT_EQ(false, refused["success"]);
  EXPECT_EQ("LagTimeTooHigh", refused["error"]);
  EXPECT_EQ("tandry lag time greater than allowed threshold (actual: 31s, threshold: 30s)",
            refused["errorDescription"]);
  EXPECT_EQ(resumedata::StateRunning, Persisted().CurrentState);

  lag = 30;
  EXPECT_EQ(true, Post("commit")["success"]);
  EXPECT_EQ(resumedata::StateCommitting, Persisted().CurrentState);

  wt::Json pause = Post("pause");
  EXPECT_EQ(false, pause["success"]);
  EXPECT_EQ("InvalidStateTransition", pause["error"]);
  EXPECT_EQ(resumedata::StateCommitting, Persisted().CurrentState);
}

}  // namespace commit_rest_test
}  // namespace tandry
