/*
 * Checks the chain of message errors end to end, from combined text to causes and recorded stacks,
 * and the texts of signal errors. The chain has two wrappers over one root, so a direct cause and
 * a root cause are different errors.
 */
#include "quarro-go/sharederrors/message_error.h"

#include <csignal>

#include <gtest/gtest.h>

#include "quarro-go/sharederrors/caught_signal_error.h"

namespace quarrogo::sharederrors {
namespace message_error_test {

TEST(MessageError, ChainTextsCausesAndStacks) {
  base::Error root = NewMessageError("no shards found");
  base::Error mid = WrapWithMessage(root, "listing shards");
  base::Error top = WrapWithMessage(mid, "checking source");

  EXPECT_EQ(top.Message(), "checking source: listing shards: no shards found");
  EXPECT_EQ(top.Cause(), mid);
  EXPECT_EQ(base::RootCause(top), root);
  EXPECT_TRUE(base::Is(top, root));
  // A message error has no cause, which is what ends the RootCause walk above.
  EXPECT_EQ(root.Cause(), nullptr);

  for (const base::Error& e : {root, mid, top}) {
    const StackTracer* tracer = base::As<StackTracer>(e);
    ASSERT_NE(tracer, nullptr);
    EXPECT_FALSE(tracer->StackTrace().empty());
    // Holds even without exported symbols, because Frames falls back to the hexadecimal address.
    EXPECT_FALSE(tracer->StackTrace().Frames().front().function.empty());
  }
}

TEST(MessageError, WrapOfNullIsNull) { EXPECT_EQ(WrapWithMessage(nullptr, "context"), nullptr); }

TEST(CaughtSignalError, NamesTheSignal) {
  EXPECT_EQ(NewCaughtSignalError(SIGTERM).Message(), "received os signal: SIGTERM");
  EXPECT_EQ(NewCaughtSignalError(SIGINT).Message(), "received os signal: SIGINT");
}

}  // namespace message_error_test
}  // namespace quarrogo::sharederrors
