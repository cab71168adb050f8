// A process that ends with a client still connected. The client's monitors go on checking the
// server while the process's static objects are destroyed; whatever they use must still be there,
// so the process ends as its main function asked.

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "base/context.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/options/client_options.h"
#include "testcluster/server.h"

namespace quarro {
namespace client_at_exit_test {

// The server goes with the process's static objects, as a program's own would. It was made
// before the library's lazily made statics, so it goes after them: its end wakes the monitors,
// which reconnect and say hello while the process is ending.
testcluster::Server& ServerOfTheProcess() {
  static std::unique_ptr<testcluster::Server> server = [] {
    auto s = testcluster::Server::Start({});
    if (!s) std::_Exit(3);
    return std::move(*s);
  }();
  return *server;
}

[[noreturn]] void ConnectAndLeaveConnected() {
  auto options = options::Client();
  options->ApplyURI("quarrodb://" + ServerOfTheProcess().address() + "/");
  auto client = Client::Connect({options});
  if (!client) std::_Exit(4);
  if ((*client)->Ping(base::Context())) std::_Exit(5);
  // Never disconnected; held from static storage so that the leak checker counts it as reachable.
  static auto* kept = new std::shared_ptr<Client>(std::move(*client));
  (void)kept;
  std::exit(0);
}

TEST(ClientAtExit, AClientLeftConnectedLetsTheProcessEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The monitors' timing decides what they touch during the exit; a few runs catch more of it.
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    EXPECT_EXIT(ConnectAndLeaveConnected(), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace client_at_exit_test
}  // namespace quarro
