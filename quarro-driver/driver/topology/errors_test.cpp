/*
 * Checks the exact texts of both error kinds, with and without a cause, and that a cause can be
 * found through a selection error.
 */
#include "quarro-driver/driver/topology/errors.h"

#include <gtest/gtest.h>

#include "base/context.h"

namespace quarro::topology {
namespace errors_test {

TEST(ConnectionError, Text) {
  struct Case {
    const char* name;
    base::Error err;
    std::string want;
  };
  // The dial row shows the order of the parts: handshake (init is true), then the message, then
  // the cause "refused". Its empty id still leaves the parentheses in place, giving
  // "connection()".
  const Case cases[] = {
      {"no parts", NewConnectionError("db1:27017[-1]", nullptr, false, ""),
       "connection(db1:27017[-1])"},
      {"dial failure",
       NewConnectionError("", base::New("refused"), true, "failed to connect to db1:27017"),
       "connection() error occurred during connection handshake: failed to connect to "
       "db1:27017: refused"},
      // A context deadline is not a socket timeout: no "client timed out" part.
      {"read timeout", NewConnectionError("db1:27017[-2]", base::ErrDeadlineExceeded, false, ""),
       "connection(db1:27017[-2]) context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Message(), c.want);
  }
}

TEST(ServerSelectionError, TextAndChain) {
  auto e = std::make_shared<ServerSelectionError>();
  // Only the kind is set, so the server list prints as empty brackets.
  e->Desc.Kind = description::TopologyKind::ReplicaSetNoPrimary;
  EXPECT_EQ(e->Message(),
            "server selection error: current topology: { Type: ReplicaSetNoPrimary, Servers: [] }");
  e->Wrapped = base::ErrDeadlineExceeded;
  // The error shares ownership of e, and the cause was set before this point, so the text below
  // includes it.
  base::Error err(e);
  EXPECT_EQ(err.Message(),
            "server selection error: context deadline exceeded, current topology: { Type: "
            "ReplicaSetNoPrimary, Servers: [] }");
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded));
  EXPECT_EQ(description::String(description::TopologyKind::ReplicaSetNoPrimary),
            "ReplicaSetNoPrimary");
  EXPECT_EQ(description::String(static_cast<description::TopologyKind>(7)), "Unknown");
}

}  // namespace errors_test
}  // namespace quarro::topology
