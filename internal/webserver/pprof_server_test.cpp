#include "internal/webserver/pprof_server.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/format.h"
#include "internal/webserver/test_support_test.h"

namespace tandry::webserver {
namespace pprof_server_test {

using testing::Client;
using testing::HTTPResponse;

TEST(PprofServer, ServesWhatTheProcessKnowsAndRefusesTheRest) {
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_ALL), CURLE_OK);
  auto writer = std::make_shared<testing::LinesWriter>();
  auto [ctx, cancel] =
      tdcontext::New(base::Context(), {}, shared::logger::NewLogger(writer, eventlog::DebugLevel),
                     std::make_shared<hiddenflags::HiddenFlagValues>())
          .WithCancel();
  PprofServer server(0);
  std::thread run([&, ctx = ctx] { server.RunPprofServer(ctx); });
  while (server.BoundPortForTest() == 0) std::this_thread::yield();
  Client client(server.BoundPortForTest());

  struct Case {
    const char* path;
    long status;
    std::string contains;
  };
  const std::vector<Case> cases = {
      {"/debug/pprof/", 200, "<a href=\"heap\">"},
      {"/debug/pprof/cmdline", 403,
       R"({"error":"Command line information is forbidden due to potential password exposure."})"},
      {"/debug/pprof/heap", 200, "<malloc"},
      {"/debug/pprof/goroutine", 200, "threads: total "},
      {"/debug/pprof/threadcreate", 200, "threads: total "},
      {"/debug/pprof/symbol", 200, "num_symbols: 1"},
      {"/debug/pprof/allocs", 501, "allocs profile is not available"},
      {"/debug/pprof/block", 501, "block profile is not available"},
      {"/debug/pprof/mutex", 501, "mutex profile is not available"},
      {"/debug/pprof/trace", 501, "trace profile is not available"},
      {"/debug/pprof/nothing", 404, "Unknown profile"},
      {"/debug/pprof/profile?seconds=soon", 400, "invalid seconds"},
      {"/debug/pprof/profile?seconds=1", 200, "# cpu samples: "},
      {"/elsewhere", 404, "404 page not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HTTPResponse r = client.Do("GET", c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.contains), std::string::npos) << r.body.substr(0, 300);
  }
  // A function of a shared library: its name is in the dynamic symbol table.
  const std::string addr = base::Sprintf("0x%x", reinterpret_cast<uintptr_t>(&curl_easy_init));
  HTTPResponse sym = client.Do("GET", "/debug/pprof/symbol?" + addr + "+junk");
  EXPECT_EQ(sym.body, addr + " curl_easy_init\n");
  EXPECT_EQ(client.Do("POST", "/debug/pprof/heap", "{}").status, 405);

  cancel(base::New("test over"));
  run.join();
  EXPECT_EQ(writer->WithMessage("Pprof server has been shut down.").size(), 1u);
  EXPECT_EQ(writer->WithMessage("Running pprof server.").size(), 1u);
}

}  // namespace pprof_server_test
}  // namespace tandry::webserver
