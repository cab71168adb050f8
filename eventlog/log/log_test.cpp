#include "eventlog/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace eventlog::log {
namespace log_test {

TEST(DefaultLogger, WritesToStderrWithTimeAfterTheFields) {
  testing::internal::CaptureStderr();
  Logger().Warn().Str("k", "v").Msg("careful");
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_THAT(out, testing::MatchesRegex(R"(\{"level":"warn","k":"v","time":"[0-9]{4}-[0-9]{2}-)"
                                         R"([0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z",)"
                                         R"("message":"careful"\}\s)"));
  EXPECT_EQ(TraceLevel, Logger().GetLevel());
}

// A death test because the fatal action closes the default logger's writer, which is the
// process's standard error descriptor.
TEST(DefaultLoggerDeathTest, FatalEndsTheProcessWithStatusOne) {
  EXPECT_EXIT(Fatal().Msg("cannot start"), testing::ExitedWithCode(1), "cannot start");
}

}  // namespace log_test
}  // namespace eventlog::log
