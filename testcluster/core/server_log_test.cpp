/*
 * Runs ServerLog with a sink that collects the lines in a vector, then checks their JSON text and
 * the limit on repeats. The timestamp changes from run to run, so a line's start and end are
 * compared rather than the whole.
 */
#include "testcluster/core/server_log.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testcluster {
namespace server_log_test {

TEST(ServerLog, WritesOneJsonLinePerWarning) {
  std::vector<std::string> lines;
  ServerLog log([&](std::string_view l) { lines.emplace_back(l); });
  log.Warning(7, "127.0.0.1:5000", "Operation isn't supported", {{"opCode", int64_t{2002}}});
  log.Warning(0, "[::1]:6000", "Connection refused", {{"why", "a \"quoted\"\n\xff text"}});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("{\"t\":{\"$date\":\"")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(
      "\"s\":\"W\",\"c\":\"NETWORK\",\"ctx\":\"conn7\",\"msg\":\"Operation isn't supported\","
      "\"attr\":{\"connectionId\":7,\"remote\":\"127.0.0.1:5000\",\"opCode\":2002}}"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with(
      "\"ctx\":\"listener\",\"msg\":\"Connection refused\",\"attr\":{\"remote\":\"[::1]:6000\","
      "\"why\":\"a \\\"quoted\\\"\\u000a\\ufffd text\"}}"))
      << lines[1];
}

TEST(ServerLog, CutsRepeatedLinesOfOneConnectionShort) {
  std::vector<std::string> lines;
  ServerLog log([&](std::string_view l) { lines.emplace_back(l); });
  // Calls one to five are written, the sixth becomes the notice and the other 44 add nothing,
  // provided the loop ends within one window.
  for (int i = 0; i < 50; ++i) log.Warning(3, "peer", "same fault");
  log.Warning(3, "peer", "another fault");
  // Connection 4 has its own budget for this message, although connection 3 has used up its own.
  log.Warning(4, "peer", "same fault");
  // Five lines, one saying the rest are suppressed, then the other message and connection.
  ASSERT_EQ(lines.size(), static_cast<size_t>(ServerLog::kLinesPerWindow) + 3);
  EXPECT_NE(lines[5].find("\"msg\":\"Suppressing further log lines like this one for a while\""),
            std::string::npos);
  EXPECT_NE(lines[5].find("\"message\":\"same fault\""), std::string::npos) << lines[5];
  EXPECT_NE(lines[6].find("another fault"), std::string::npos);
  EXPECT_NE(lines[7].find("\"ctx\":\"conn4\""), std::string::npos);

  // A connection that ended starts afresh under the same id.
  log.ConnectionEnded(3);
  log.Warning(3, "peer", "same fault");
  EXPECT_EQ(lines.size(), static_cast<size_t>(ServerLog::kLinesPerWindow) + 4);
}

}  // namespace server_log_test
}  // namespace testcluster
