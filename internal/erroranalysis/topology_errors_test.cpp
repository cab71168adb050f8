/*
 * Pins the exact text of both topology error kinds, with and without a cause, and checks that the
 * cause can be found through the chain. The errors are filled in directly, so no connection or
 * server selection takes place.
 */
#include "internal/erroranalysis/topology_errors.h"

#include <gtest/gtest.h>

#include "base/context.h"

namespace erroranalysis {
namespace {

TEST(ConnectionError, Text) {
  struct Case {
    const char* name;
    ConnectionError err;
    std::string want;
  };
  auto make = [](std::string id, bool init, std::string message, base::Error wrapped) {
    ConnectionError e;
    e.connection_id = std::move(id);
    e.init = init;
    e.message = std::move(message);
    e.wrapped = std::move(wrapped);
    return e;
  };
  // The cases go from no parts to all three. An empty id still prints its parentheses, and the
  // read timeout shows the cause following the id directly when there is neither a handshake flag
  // nor a message.
  const Case cases[] = {
      {"no parts", make("db1:27017[-1]", false, "", nullptr), "connection(db1:27017[-1])"},
      {"dial failure", make("", true, "failed to connect to db1:27017", base::New("refused")),
       "connection() error occurred during connection handshake: failed to connect to "
       "db1:27017: refused"},
      {"read timeout", make("db1:27017[-2]", false, "", base::ErrDeadlineExceeded),
       "connection(db1:27017[-2]) context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Message(), c.want);
  }
}

TEST(ServerSelectionError, TextAndChain) {
  auto e = std::make_shared<ServerSelectionError>();
  e->desc = {TopologyKind::ReplicaSetNoPrimary, "Type: ReplicaSetNoPrimary"};
  EXPECT_EQ(e->Message(),
            "server selection error: current topology: { Type: ReplicaSetNoPrimary }");
  // The same object gains a cause only after its first text was checked, so both forms are
  // compared with an identical topology.
  e->wrapped = base::ErrDeadlineExceeded;
  base::Error err(e);
  EXPECT_EQ(err.Message(),
            "server selection error: context deadline exceeded, current topology: { Type: "
            "ReplicaSetNoPrimary }");
  // Is can match the cause only because Unwrap returns it.
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded));
  EXPECT_EQ(quarro::description::String(TopologyKind::ReplicaSetNoPrimary), "ReplicaSetNoPrimary");
  // A value cast from a plain integer still gets a printable text.
  EXPECT_EQ(quarro::description::String(static_cast<TopologyKind>(7)), "Unknown");
}

}  // namespace
}  // namespace erroranalysis
