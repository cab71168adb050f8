// The parser on the real replies of the test cluster: a standalone and a one-member replica set,
// each asked with hello and with the legacy isMaster, over a raw wire connection.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/time.h"
#include "quarro-driver/internal/driverutil/compare.h"
#include "quarro-driver/internal/driverutil/server_description.h"
#include "testcluster/core/value.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"

namespace quarro::driverutil {
namespace live_hello_test {

using namespace std::chrono_literals;
using description::Server;
using description::ServerKind;

// The reply to `command` (hello or isMaster) from a fresh test cluster, as the bytes on the wire.
struct LiveReply {
  // Moved out of Ask so the test can still read its address; null when a step of Ask failed.
  std::unique_ptr<testcluster::Server> server;
  std::vector<uint8_t> bytes;
};

// Failures are recorded with EXPECT and followed by a plain return, because gtest's ASSERT macros
// cannot be used in a function that returns a value. The caller sees the failure as a null server.
LiveReply Ask(const std::string& repl_set, std::string_view command) {
  testcluster::ServerOptions options;
  options.repl_set = repl_set;
  auto server = testcluster::Server::Start(options);
  EXPECT_TRUE(server) << server.error().Message();
  if (!server) return {};
  auto client = testcluster::RawClient::Connect((*server)->port());
  EXPECT_TRUE(client) << client.error().Message();
  if (!client) return {};
  testcluster::Document cmd;
  cmd.Append(command, testcluster::Value::Int32(1));
  cmd.Append("helloOk", testcluster::Value::Bool(true));
  auto reply = client->Command("admin", std::move(cmd));
  EXPECT_TRUE(reply) << reply.error().Message();
  if (!reply) return {};
  // The client hands back a decoded document, so it is encoded again to give the parser raw BSON.
  return {std::move(*server), testcluster::EncodeDocument(*reply)};
}

TEST(NewServerDescription, ReadsTheTestClustersReplies) {
  const struct {
    const char* repl_set;
    const char* command;
    ServerKind kind;
  } cases[] = {
      {"", "hello", ServerKind::Standalone},
      {"", "isMaster", ServerKind::Standalone},
      {"rs0", "hello", ServerKind::RSPrimary},
      {"rs0", "isMaster", ServerKind::RSPrimary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.repl_set) + " " + c.command);
    // Read before the server starts, so it is a lower bound for the last write. The comparison
    // below cuts it to whole milliseconds: with a start at 5.0007 s and a write at 5.0009 s
    // reported as 5.000 s, the uncut bound would fail.
    const base::Time before = base::Time::Now();
    LiveReply live = Ask(c.repl_set, c.command);
    // Ends the whole test, not just this row, since the lines below dereference the server.
    ASSERT_NE(live.server, nullptr);
    const std::string me = live.server->address();
    const Server s = NewServerDescription(address::Address(me), live.bytes);

    ASSERT_EQ(s.LastError, nullptr);
    EXPECT_EQ(s.Kind, c.kind) << description::String(s.Kind);
    EXPECT_EQ(s.WireVersion, (description::VersionRange{0, 21}));
    EXPECT_EQ(s.MaxDocumentSize, 16u * 1024 * 1024);
    EXPECT_EQ(s.MaxMessageSize, 48000000u);
    EXPECT_EQ(s.MaxBatchCount, 100000u);
    EXPECT_EQ(s.SessionTimeoutMinutes, 30);
    EXPECT_TRUE(s.HelloOK);
    EXPECT_FALSE(s.ReadOnly);
    ASSERT_TRUE(s.TopologyVersion.has_value());
    EXPECT_EQ(s.TopologyVersion->Counter, 0);
    // The identifier's value is not known in advance, so the test asks just that it was filled in.
    EXPECT_NE(s.TopologyVersion->ProcessID, description::ObjectID{});
    EXPECT_FALSE(s.ServiceID.has_value());
    EXPECT_FALSE(IsServerLoadBalanced(s));
    // Holds through the reply's "me" or, if it has none, through the address passed in, which is
    // the same text.
    EXPECT_EQ(s.CanonicalAddr.Raw(), me);
    // The two descriptions take LastUpdateTime from separate readings of the real clock, so this
    // also expects EqualServers not to count that difference.
    EXPECT_TRUE(EqualServers(s, NewServerDescription(address::Address(me), live.bytes)));

    if (c.kind == ServerKind::RSPrimary) {
      EXPECT_EQ(s.SetName, "rs0");
      EXPECT_EQ(s.SetVersion, 1u);
      EXPECT_EQ(s.Primary.Raw(), me);
      EXPECT_EQ(*s.Hosts, std::vector<std::string>{me});
      // Guards the front() call below, which is undefined on an empty list.
      ASSERT_EQ(s.Members.size(), 1u);
      EXPECT_EQ(s.Members->front().Raw(), me);
      EXPECT_NE(s.ElectionID, description::ObjectID{});
      // The last write is the server's clock reading, in whole milliseconds.
      EXPECT_GE(s.LastWriteTime, before.Truncate(1ms));
      EXPECT_LE(s.LastWriteTime, base::Time::Now());
    } else {
      // Without a set name or member lists in the reply, Finish has nothing to collect and the
      // fields keep their empty defaults.
      EXPECT_TRUE(s.SetName.empty());
      EXPECT_TRUE(s.Hosts.empty());
      EXPECT_TRUE(s.Members.empty());
      EXPECT_TRUE(s.LastWriteTime.IsZero());
    }
  }
}

}  // namespace live_hello_test
}  // namespace quarro::driverutil
