// The REST server under clients that misframe, dawdle or hold connections: played over raw
// sockets against a server with a fake coordinator.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "internal/tandry/metricsdk/meter_provider.h"
#include "internal/tandry/tdotel/scrape_exporter.h"
#include "internal/webserver/test_support_test.h"
#include "internal/webserver/webserver.h"

namespace tandry::webserver {
namespace webserver_connections_test {

using testing::BodyOf;
using testing::Client;
using testing::HeaderOf;
using testing::HTTPResponse;
using testing::Json;
using testing::RawConn;
using testing::RunningServer;
using testing::StatusOf;

const bool kCurlReady = [] { return curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK; }();

TEST(WebServer, MisframedRequestsAreRefusedAndTheConnectionClosed) {
  RunningServer server;
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::string pause = "POST /api/v1/pause HTTP/1.1\r\nHost: t\r\n";
  const std::vector<Case> cases = {
      {"two different lengths", pause + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{} ", 400},
      {"a negative length", pause + "Content-Length: -5\r\n\r\n{}", 400},
      {"a length past 64 bits", pause + "Content-Length: 99999999999999999999\r\n\r\n{}", 400},
      {"the largest length, 2 bytes sent", pause + "Content-Length: 9223372036854775807\r\n\r\n{}",
       413},
      {"a length and chunked",
       pause + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400},
      {"an unknown coding", pause + "Transfer-Encoding: gzip\r\n\r\n{}", 400},
      {"a folded field", pause + "X-A: 1\r\n  more\r\nContent-Length: 2\r\n\r\n{}", 400},
      {"a bad chunk", pause + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", 400},
      {"a head too large", pause + "X-A: " + std::string(kMaxRequestHeadBytes, 'a') + "\r\n\r\n",
       431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(server.Port());
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.Send(c.request));
    const std::string answer = conn.ReadAnswer();
    EXPECT_EQ(StatusOf(answer), c.status) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(conn.EndsWithinGuard());
  }
  // None of them reached the coordinator, and the server still serves.
  EXPECT_TRUE(server.fake().Calls().empty());
  Client client(server.Port());
  EXPECT_EQ(client.Do("POST", "/api/v1/pause", "{}").body, R"({"success":true})");
}

TEST(WebServer, ChunkedAndPipelinedRequestsAreServedInOrder) {
  RunningServer server;
  RawConn conn(server.Port());
  ASSERT_TRUE(conn.connected());
  ASSERT_TRUE(conn.Send(
      "POST /api/v1/pause HTTP/1.1\r\nTransfer-Encoding: "
      "chunked\r\n\r\n1\r\n{\r\n1\r\n}\r\n0\r\n\r\n"
      "GET /api/v1/progress HTTP/1.1\r\nTrace-Id: second\r\n\r\n"
      "POST /api/v1/resume HTTP/1.1\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"));
  const std::string first = conn.ReadAnswer();
  const std::string second = conn.ReadAnswer();
  const std::string third = conn.ReadAnswer();
  EXPECT_EQ(BodyOf(first), R"({"success":true})") << first;
  EXPECT_NE(second.find("Trace-Id: second\r\n"), std::string::npos) << second;
  EXPECT_EQ(BodyOf(third), R"({"success":true})") << third;
  EXPECT_TRUE(conn.EndsWithinGuard());
  std::vector<std::string> ops;
  for (const auto& call : server.fake().Calls()) ops.push_back(call.op);
  EXPECT_EQ(ops, (std::vector<std::string>{"Pause", "GetProgress", "Resume"}));
}

TEST(WebServer, OperationalBodiesAreNotReadWhileAnOperationRuns) {
  RunningServer server;
  testing::Latch entered;
  testing::Latch release;
  server.fake().pause_entered = &entered;
  server.fake().pause_release = &release;
  Client busy(server.Port());
  HTTPResponse paused;
  std::thread pause([&] { paused = busy.Do("POST", "/api/v1/pause", "{}"); });
  entered.Wait();

  // A 15 MB start whose body is never sent: refused on its head, the body unread.
  RawConn start(server.Port());
  ASSERT_TRUE(start.Send("POST /api/v1/start HTTP/1.1\r\nContent-Length: 15000000\r\n\r\n{"));
  const std::string answer = start.ReadAnswer();
  EXPECT_EQ(StatusOf(answer), 200) << answer;
  EXPECT_EQ(Json::parse(BodyOf(answer))["error"], "RequestInProgress") << answer;
  EXPECT_TRUE(start.EndsWithinGuard());
  // Progress is still answered.
  Client progress(server.Port());
  EXPECT_EQ(progress.Do("GET", "/api/v1/progress").status, 200);
  release.Open();
  pause.join();
  EXPECT_EQ(paused.body, R"({"success":true})");

  // While the bound of start bodies is coming, one more start is refused on its head.
  std::vector<std::unique_ptr<RawConn>> slow_starts;
  for (int i = 0; i < kMaxStartBodiesRead; ++i) {
    slow_starts.push_back(std::make_unique<RawConn>(server.Port()));
    ASSERT_TRUE(slow_starts.back()->Send(
        "POST /api/v1/start HTTP/1.1\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n\r\n"));
    // The interim answer says the server took the head and waits for the body.
    EXPECT_EQ(StatusOf(slow_starts.back()->ReadAnswer()), 100);
    ASSERT_TRUE(slow_starts.back()->Send("{"));
  }
  RawConn one_more(server.Port());
  ASSERT_TRUE(one_more.Send("POST /api/v1/start HTTP/1.1\r\nContent-Length: 1000\r\n\r\n{"));
  const std::string refused = one_more.ReadAnswer();
  EXPECT_EQ(Json::parse(BodyOf(refused))["error"], "RequestInProgress") << refused;

  // Bodies of the small operations are bounded far below a start's.
  Client client(server.Port());
  HTTPResponse big = client.Do("POST", "/api/v1/resume", std::string(kMaxSmallBodyBytes + 1, ' '));
  EXPECT_EQ(big.status, 413);
  std::vector<std::string> ops;
  for (const auto& call : server.fake().Calls()) ops.push_back(call.op);
  EXPECT_EQ(ops, (std::vector<std::string>{"GetProgress", "Pause"}));
}

TEST(WebServer, StartBodiesThatDoNotArriveKeepNoOtherStartOut) {
  ASSERT_TRUE(kCurlReady);
  RunningServer server;
  // One start claims the largest body and sends a byte of it; another sends its body a byte at
  // a time. The interim answers say that the server read their heads and waits for the bodies.
  RawConn claims(server.Port());
  ASSERT_TRUE(claims.Send(
      "POST /api/v1/start HTTP/1.1\r\nContent-Length: " + std::to_string(kMaxRequestBodyBytes) +
      "\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(StatusOf(claims.ReadAnswer()), 100);
  ASSERT_TRUE(claims.Send("{"));
  const std::string body = R"({"source":"cluster0","destination":"cluster1"})";
  RawConn dribbles(server.Port());
  ASSERT_TRUE(dribbles.Send("POST /api/v1/start HTTP/1.1\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(StatusOf(dribbles.ReadAnswer()), 100);
  ASSERT_TRUE(dribbles.Send(body.substr(0, 3)));

  // A whole start beside them runs.
  Client client(server.Port());
  HTTPResponse started = client.Do("POST", "/api/v1/start", body);
  EXPECT_EQ(started.body, R"({"success":true})");
  ASSERT_EQ(server.fake().Starts().size(), 1u);

  // The dribbled body, once whole, takes the free slot and runs too.
  ASSERT_TRUE(dribbles.Send(body.substr(3)));
  EXPECT_EQ(BodyOf(dribbles.ReadAnswer()), R"({"success":true})");
  EXPECT_EQ(server.fake().Starts().size(), 2u);
}

TEST(WebServer, ARequestSentBeforeAHalfCloseIsServedAndAnswered) {
  struct Case {
    const char* name;
    std::string requests;
    std::vector<std::string> bodies;  // of the answers, in order
    std::vector<std::string> ops;     // the calls on the coordinator
  };
  const std::string pause = "POST /api/v1/pause HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}";
  const std::string progress = "GET /api/v1/progress HTTP/1.1\r\n\r\n";
  const std::vector<Case> cases = {
      {"a pause", pause, {R"({"success":true})"}, {"Pause"}},
      {"a pause that asks to close",
       "POST /api/v1/pause HTTP/1.1\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}",
       {R"({"success":true})"},
       {"Pause"}},
      {"pipelined requests",
       pause + progress,
       {R"({"success":true})",
        R"({"progress":{"state":"IDLE","info":{"b":1,"a":2}},"success":true})"},
       {"Pause", "GetProgress"}},
      {"a whole request and part of one",
       pause + "POST /api/v1/resume HTTP/1.1\r\nContent-Le",
       {R"({"success":true})"},
       {"Pause"}},
      {"part of a body", "POST /api/v1/pause HTTP/1.1\r\nContent-Length: 2\r\n\r\n{", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningServer server;
    RawConn conn(server.Port());
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.Send(c.requests));
    conn.HalfClose();
    for (const std::string& body : c.bodies) {
      const std::string answer = conn.ReadFinalAnswer();
      EXPECT_EQ(StatusOf(answer), 200) << answer;
      EXPECT_EQ(BodyOf(answer), body) << answer;
    }
    // Then the server ends the connection.
    EXPECT_TRUE(conn.EndsWithinGuard());
    std::vector<std::string> ops;
    for (const auto& call : server.fake().Calls()) ops.push_back(call.op);
    EXPECT_EQ(ops, c.ops);
  }
}

// A script may send an operation whole and exit at once, closing its socket: the operation
// still runs and is logged, only its answer is lost. Each request waits on its worker until the
// server has seen its client gone, so that the client is gone before any handling starts.
TEST(WebServer, AnOperationWhoseClientClosedAtOnceRunsAndIsLogged) {
  WebServerOptions options;
  options.before_handling_for_test = [](const HttpResponder& responder) {
    auto gone = std::make_shared<std::promise<void>>();
    std::future<void> seen = gone->get_future();
    responder.OnClientGone([gone] { gone->set_value(); });
    ASSERT_EQ(seen.wait_for(std::chrono::milliseconds(testing::kGuardMillis)),
              std::future_status::ready);
  };
  RunningServer server(options);
  const auto post = [](const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  struct Case {
    std::string op, path, body;
  };
  const std::vector<Case> cases = {
      {"Pause", "/api/v1/pause", "{}"},
      {"Resume", "/api/v1/resume", "{}"},
      {"Commit", "/api/v1/commit", "{}"},
      {"Reverse", "/api/v1/reverse", "{}"},
      {"Start", "/api/v1/start", R"({"source":"cluster0","destination":"cluster1"})"},
      {"Pause", "/api/v1/pause", "{}"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.path);
    {
      RawConn conn(server.Port());
      ASSERT_TRUE(conn.Send(post(c.path, c.body)));
    }  // closed without reading anything
    // The answer, which nobody reads, is still logged once the operation has ended.
    for (int k = 0; k < 1000 && server.log().WithMessage("Sent response.").size() <= i; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::vector<testing::FakeTandry::Call> calls = server.fake().Calls();
    ASSERT_EQ(calls.size(), i + 1);
    EXPECT_EQ(calls.back().op, c.op);
    std::vector<Json> received = server.log().WithMessage("Received request.");
    ASSERT_EQ(received.size(), i + 1);
    EXPECT_EQ(received.back()["uri"], c.path);
    EXPECT_EQ(received.back()["body"], c.body);
  }
}

// The request target is logged as a body is: a parameter named like a secret and a connection
// string in the query show no secret, in "Received request." as in "Refused request.".
TEST(WebServer, SecretsInTargetsAreNotLogged) {
  RunningServer server;
  const std::string start = R"({"source":"cluster0","destination":"cluster1"})";
  struct Case {
    std::string request;
    int status;
    std::string message, logged;
  };
  const std::vector<Case> cases = {
      {"POST /api/v1/start?password=Secret1 HTTP/1.1\r\nContent-Length: " +
           std::to_string(start.size()) + "\r\n\r\n" + start,
       200, "Received request.", "/api/v1/start?password=<REDACTED>"},
      {"GET /api/v1/progress?token=Secret1&u=quarrodb://u:Secret1@h/ HTTP/1.1\r\n\r\n", 200,
       "Received request.", "/api/v1/progress?token=<REDACTED>&u=quarrodb://u:<REDACTED>@h/"},
      {"GET /api/v1/progress?u=quarrodb%3A%2F%2Fu%3Apre%20Secret1%40h%2F HTTP/1.1\r\n\r\n", 200,
       "Received request.", "/api/v1/progress?u=quarrodb://u:<REDACTED>@h/"},
      {"POST /api/v1/start?db_pass=Secret1 HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n", 413,
       "Refused request.", "/api/v1/start?db_pass=<REDACTED>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    RawConn conn(server.Port());
    ASSERT_TRUE(conn.Send(c.request));
    const std::string answer = conn.ReadFinalAnswer();
    ASSERT_EQ(StatusOf(answer), c.status) << answer;
    const std::string trace_id = HeaderOf(answer, "Trace-Id");
    std::vector<Json> lines;
    for (Json& line : server.log().WithMessage(c.message)) {
      if (line.value("traceID", "") == trace_id) lines.push_back(std::move(line));
    }
    ASSERT_EQ(lines.size(), 1u) << server.log().All();
    EXPECT_EQ(lines[0]["uri"], c.logged);
  }
  const std::string all = server.log().All();
  EXPECT_EQ(all.find("Secret1"), std::string::npos) << all;
}

TEST(WebServer, RefusalsCarryATraceIdAndAreLogged) {
  RunningServer server;
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string method;  // logged with the uri when the head was read
  };
  const std::string pause = "POST /api/v1/pause HTTP/1.1\r\n";
  const std::vector<Case> cases = {
      {"two lengths", pause + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{} ", 400, ""},
      {"a body too large, on its head", pause + "Content-Length: 100000\r\n\r\n", 413, "POST"},
      {"a chunked body too large",
       pause + "Transfer-Encoding: chunked\r\n\r\n10001\r\n" + std::string(0x10001, ' '), 413,
       "POST"},
      {"a head too large", pause + "X-A: " + std::string(kMaxRequestHeadBytes, 'a') + "\r\n\r\n",
       431, ""},
      {"a coding before chunked", pause + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501, ""},
      {"HTTP/2.0", "GET /api/v1/progress HTTP/2.0\r\n\r\n", 505, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(server.Port());
    ASSERT_TRUE(conn.Send(c.request));
    const std::string answer = conn.ReadAnswer();
    ASSERT_EQ(StatusOf(answer), c.status) << answer;
    const std::string trace_id = HeaderOf(answer, "Trace-Id");
    ASSERT_FALSE(trace_id.empty()) << answer;
    std::vector<Json> lines;
    for (Json& line : server.log().WithMessage("Refused request.")) {
      if (line.value("traceID", "") == trace_id) lines.push_back(std::move(line));
    }
    ASSERT_EQ(lines.size(), 1u) << server.log().All();
    EXPECT_EQ(lines[0]["level"], "warn");
    EXPECT_EQ(lines[0]["status"], c.status);
    EXPECT_EQ(lines[0]["reason"], BodyOf(answer));
    EXPECT_EQ(lines[0]["clientIP"], "127.0.0.1");
    EXPECT_EQ(lines[0]["method"], c.method);
    EXPECT_EQ(lines[0]["uri"], c.method.empty() ? "" : "/api/v1/pause");
  }
  // Two refusals never share a trace ID.
  std::set<std::string> ids;
  for (const Json& line : server.log().WithMessage("Refused request.")) ids.insert(line["traceID"]);
  EXPECT_EQ(ids.size(), cases.size());
}

TEST(WebServer, AFloodOfRefusalsIsCountedRatherThanLogged) {
  WebServerOptions options;
  options.http.refusals_reported_per_window = 2;
  options.http.refusal_report_window = std::chrono::milliseconds(300);
  RunningServer server(options);
  constexpr int kRefusals = 100;
  for (int i = 0; i < kRefusals; ++i) {
    RawConn conn(server.Port());
    ASSERT_TRUE(conn.Send("GET /api/v1/progress HTTP/9.9\r\n\r\n"));
    ASSERT_EQ(StatusOf(conn.ReadAnswer()), 505);
  }
  // Every refusal is either logged or counted in a summary once its window is over.
  const auto accounted = [&](size_t* one_by_one) {
    *one_by_one = server.log().WithMessage("Refused request.").size();
    uint64_t counted = 0;
    for (const Json& line :
         server.log().WithMessage("More requests were refused than are logged one by one.")) {
      counted += line["count"].get<uint64_t>();
    }
    return *one_by_one + counted;
  };
  size_t one_by_one = 0;
  for (int i = 0; i < 1000 && accounted(&one_by_one) < kRefusals; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(accounted(&one_by_one), static_cast<size_t>(kRefusals)) << server.log().All();
  // Two a window: a handful of lines, however slow the machine.
  EXPECT_LT(one_by_one, static_cast<size_t>(kRefusals) / 4);
}

// Raises the soft limit on open files as far as the hard limit allows; false when it stays below
// want.
bool RaiseOpenFileLimit(rlim_t want) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= want) return true;
  lim.rlim_cur = std::min(want, lim.rlim_max);
  return setrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur >= want;
}

TEST(WebServer, SlowAndIdleClientsDoNotStarveTheOperations) {
  ASSERT_TRUE(kCurlReady);
  constexpr int kIdle = 2000;
  constexpr int kSlow = 200;
  if (!RaiseOpenFileLimit(2 * (kIdle + kSlow) + 512)) {
    GTEST_SKIP() << "the open-file limit cannot be raised for this many connections";
  }
  // A cap above them all: here every one of them is held, none evicted.
  WebServerOptions options;
  options.http.max_connections = kIdle + kSlow + 16;
  RunningServer server(options);
  // Idle keep-alive connections: one answered request each, then nothing.
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawConn>(server.Port()));
    ASSERT_TRUE(idle.back()->connected());
    ASSERT_TRUE(idle.back()->Send("GET /api/v1/progress HTTP/1.1\r\n\r\n"));
  }
  for (auto& c : idle) ASSERT_EQ(StatusOf(c->ReadAnswer()), 200);
  // Slow clients: a head sent a byte at a time, never finished while the test runs.
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<RawConn>(server.Port()));
    ASSERT_TRUE(slow.back()->connected());
  }
  std::atomic<bool> stop{false};
  std::thread dribble([&] {
    const std::string head = "POST /api/v1/pause HTTP/1.1\r\nX-Slow: ";
    for (size_t i = 0; !stop.load(); ++i) {
      for (auto& c : slow) c->Send(std::string(1, i < head.size() ? head[i] : 'x'));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  Client client(server.Port());
  for (const char* path : {"/api/v1/progress", "/api/v1/pause", "/api/v1/commit"}) {
    SCOPED_TRACE(path);
    const auto start = std::chrono::steady_clock::now();
    HTTPResponse r = client.Do(std::string(path) == "/api/v1/progress" ? "GET" : "POST", path,
                               std::string(path) == "/api/v1/progress" ? "" : "{}");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 200) << r.error;
    std::printf("%s answered in %.1f ms beside %d idle and %d slow connections\n", path,
                std::chrono::duration<double, std::milli>(took).count(), kIdle, kSlow);
  }
  stop.store(true);
  dribble.join();
}

TEST(WebServer, TheWholeHeadMustArriveWithinTheHeaderLimit) {
  WebServerOptions options;
  options.http.header_timeout = std::chrono::milliseconds(300);
  RunningServer server(options);
  RawConn conn(server.Port());
  ASSERT_TRUE(conn.connected());
  // A byte every 20 ms keeps every single read well inside the limit; the head as a whole is
  // never done, and the server ends the connection.
  std::atomic<bool> stop{false};
  std::thread dribble([&] {
    const std::string head = "GET /api/v1/progress HTTP/1.1\r\nX-Slow: ";
    for (size_t i = 0; !stop.load(); ++i) {
      if (!conn.Send(std::string(1, i < head.size() ? head[i] : 'x'))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  EXPECT_TRUE(conn.EndsWithinGuard());
  stop.store(true);
  dribble.join();
  EXPECT_TRUE(server.fake().Calls().empty());
}

TEST(WebServer, ScrapesWhoseClientsLeftHoldNeitherProgressNorShutdown) {
  // The process's metrics page over a collection that blocks until the test lets it finish.
  metricsdk::MeterProvider provider(base::RealClock(), metricsdk::AttributeSet{});
  metricsdk::Meter meter = provider.GetMeter("tandry");
  auto gauge = meter.Int64ObservableGauge("tandry_slow");
  std::atomic<int> collections{0};
  testing::Latch release;
  metricsdk::Registration reg = meter.RegisterCallback(
      [&](metricsdk::Observer& o) -> base::Error {
        ++collections;
        release.Wait();
        o.ObserveInt64(gauge, 1, metricsdk::AttributeSet{});
        return nullptr;
      },
      {gauge});
  tdotel::SetProcessScrapeExporter(
      std::make_shared<tdotel::ScrapeExporter>(provider, shared::logger::Logger()));
  struct Restore {
    testing::Latch& release;
    metricsdk::Registration& reg;
    ~Restore() {
      release.Open();
      tdotel::SetProcessScrapeExporter(nullptr);
      reg.Unregister();
    }
  };
  {
    RunningServer server;
    Restore restore{release, reg};
    {
      std::vector<std::unique_ptr<RawConn>> scrapes;
      for (int i = 0; i < 100; ++i) {
        scrapes.push_back(std::make_unique<RawConn>(server.Port()));
        ASSERT_TRUE(scrapes.back()->Send("GET /metrics HTTP/1.1\r\n\r\n"));
      }
      while (collections.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }  // the 100 clients go away, one collection still running

    Client client(server.Port());
    HTTPResponse progress = client.Do("GET", "/api/v1/progress");
    EXPECT_EQ(progress.status, 200) << progress.error;
    server.Stop("stop signal");
    EXPECT_EQ(server.Wait(), nullptr);
    EXPECT_EQ(server.log().WithMessage("Web server has been shut down.").size(), 1u);
    EXPECT_TRUE(server.log().WithMessage("Web server could not gracefully shut down.").empty());
  }
}

}  // namespace webserver_connections_test
}  // namespace tandry::webserver
