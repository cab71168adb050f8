#include "internal/webserver/webserver.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/tandry/resumedata/state.h"
#include "internal/webserver/test_support_test.h"
#include "quarro-go/quarroext/redact.h"

namespace tandry::webserver {
namespace webserver_test {

using testing::Client;
using testing::HTTPResponse;
using testing::Json;
using testing::RunningServer;
namespace labelederror = shared::labelederror;

const bool kCurlReady = [] { return curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK; }();

WebServerOptions RemoteOptions() {
  WebServerOptions o;
  o.accept_remote_api_request = true;
  return o;
}

// 8-4-4-4-12 lower-case hex digits, version 4.
bool IsCanonicalUUID(const std::string& s) {
  if (s.size() != 36 || s[14] != '4') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    if (!dash && std::isupper(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

constexpr char kMinimalStart[] = R"({"source":"cluster0","destination":"cluster1"})";

TEST(WebServer, AnswersBodiesRoutesAndMethods) {
  ASSERT_TRUE(kCurlReady);
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::string body;
    long status;
    std::string answer;
    const char* called;  // the operation that ran, or ""
  };
  const std::vector<Case> cases = {
      {"empty pause body", "POST", "/api/v1/pause", "", 400,
       R"({"error":"Received Empty request body, expected {}"})", ""},
      {"empty object runs the pause", "POST", "/api/v1/pause", " {} ", 200, R"({"success":true})",
       "Pause"},
      {"a key in a pause body", "POST", "/api/v1/commit", R"({"now":true})", 400,
       R"({"error":"json: unknown field \"now\""})", ""},
      {"a NUL byte after the object", "POST", "/api/v1/pause", std::string("{}\0x", 4), 400,
       R"({"error":"json: invalid character NUL at offset 2"})", ""},
      {"a list as pause body", "POST", "/api/v1/resume", "[]", 400,
       R"({"error":"json: cannot unmarshal array into value of type api.EmptyRequest"})", ""},
      {"two unknown start keys, sorted", "POST", "/api/v1/start",
       R"({"source":"cluster0","destination":"cluster1","zeta":1,"alpha":2})", 400,
       R"({"error":"Unrecognized keys in request: alpha, zeta"})", ""},
      {"one unknown key replaces the missing source", "POST", "/api/v1/start",
       R"({"destination":"cluster1","zeta":1})", 400,
       R"({"error":"Unrecognized key in request: zeta"})", ""},
      {"missing destination", "POST", "/api/v1/start", R"({"source":"cluster0"})", 400,
       R"({"error":"Key: 'StartRequest.Destination' Error:Field validation for 'Destination' failed on the 'required' tag"})",
       ""},
      {"both required fields missing", "POST", "/api/v1/start", R"({"reversible":true})", 400,
       R"({"error":"Key: 'StartRequest.Source' Error:Field validation for 'Source' failed on the 'required' tag\nKey: 'StartRequest.Destination' Error:Field validation for 'Destination' failed on the 'required' tag"})",
       ""},
      {"sharding without entries", "POST", "/api/v1/start",
       R"({"source":"cluster0","destination":"cluster1","sharding":{}})", 400,
       R"({"error":"Key: 'StartRequest.Sharding.ShardingEntries' Error:Field validation for 'ShardingEntries' failed on the 'required' tag"})",
       ""},
      {"capitals and unknown nested keys", "POST", "/api/v1/start",
       R"({"SOURCE":"cluster0","Destination":"cluster1","sharding":{"shardingEntries":[],"bogus":1},)"
       R"("includeNamespaces":[{"database":"db","nope":true}]})",
       200, R"({"success":true})", "Start"},
      {"canonical numbers", "POST", "/api/v1/start",
       R"({"source":"cluster0","destination":"cluster1","sharding":{"shardingEntries":[{"database":"d","collection":"c","shardCollection":{"key":[{"a":{"$numberInt":"1"}}]}}]}})",
       200, R"({"success":true})", "Start"},
      {"wrong type", "POST", "/api/v1/start", R"({"source":5,"destination":"cluster1"})", 400, "",
       ""},
      {"empty start body", "POST", "/api/v1/start", "", 400, R"({"error":"invalid JSON input"})",
       ""},
      {"GET on the start path", "GET", "/api/v1/start", "", 405, "405 method not allowed", ""},
      {"POST on progress", "POST", "/api/v1/progress", "{}", 405, "405 method not allowed", ""},
      {"unknown path", "GET", "/api/v2/start", "", 404, "404 page not found", ""},
  };
  RunningServer server;
  ASSERT_EQ(server.ready_err(), nullptr);
  Client client(server.Port());
  size_t calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPResponse r = client.Do(c.method, c.path, c.body);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, c.status);
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer);
    } else {
      EXPECT_EQ(r.body.rfind(R"({"error":")", 0), 0u) << r.body;
    }
    if (c.status == 200 || c.status == 400) {
      EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
    }
    std::vector<testing::FakeTandry::Call> seen = server.fake().Calls();
    if (*c.called != '\0') {
      ASSERT_EQ(seen.size(), calls + 1);
      EXPECT_EQ(seen.back().op, c.called);
      ++calls;
    } else {
      EXPECT_EQ(seen.size(), calls);
    }
  }
  // Connections were kept alive and reused between requests.
  EXPECT_LT(client.ConnectsSoFar(), static_cast<long>(cases.size()));
  // What the start handler bound from the capitalised request.
  std::vector<api::StartRequest> starts = server.fake().Starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].Source, "cluster0");
  EXPECT_EQ(starts[0].Destination, "cluster1");
  ASSERT_TRUE(starts[0].Sharding && starts[0].Sharding->ShardingEntries);
  EXPECT_TRUE(starts[0].Sharding->ShardingEntries->empty());
  ASSERT_TRUE(starts[0].IncludeNamespaces.has_value());
  ASSERT_EQ(starts[0].IncludeNamespaces->size(), 1u);
  EXPECT_EQ((*starts[0].IncludeNamespaces)[0].Database, "db");
  EXPECT_TRUE(starts[0].ExtraArgs.empty());
}

TEST(WebServer, TraceIdIsEchoedOrMadeAndLogged) {
  RunningServer server;
  Client client(server.Port());
  HTTPResponse given = client.Do("POST", "/api/v1/pause", "{}", {"trace-id: my-trace"});
  EXPECT_EQ(given.headers["trace-id"], "my-trace");
  EXPECT_EQ(server.fake().Calls().at(0).trace_id, "my-trace");

  HTTPResponse made = client.Do("GET", "/api/v1/progress", "", {"Trace-Id:"});
  const std::string id = made.headers["trace-id"];
  EXPECT_TRUE(IsCanonicalUUID(id)) << id;
  EXPECT_EQ(server.fake().Calls().at(1).trace_id, id);

  std::vector<Json> received = server.log().WithMessage("Received request.");
  std::vector<Json> sent = server.log().WithMessage("Sent response.");
  ASSERT_EQ(received.size(), 2u);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(received[0]["uri"], "/api/v1/pause");
  EXPECT_EQ(received[0]["method"], "POST");
  EXPECT_EQ(received[0]["clientIP"], "127.0.0.1");
  EXPECT_EQ(received[0]["traceID"], "my-trace");
  EXPECT_EQ(received[0]["body"], "{}");
  EXPECT_EQ(received[1]["traceID"], id);
  EXPECT_EQ(sent[1]["traceID"], id);
  EXPECT_EQ(sent[0]["status"], 200);
  EXPECT_EQ(sent[0]["body"], R"({"success":true})");
  // The time taken as a duration text: a number and a unit, such as "1.5ms" or "750µs".
  ASSERT_TRUE(sent[0]["latency"].is_string()) << sent[0].dump();
  const std::string latency = sent[0]["latency"].get<std::string>();
  EXPECT_TRUE(std::regex_match(latency, std::regex(R"(([0-9]+(\.[0-9]+)?(ns|µs|ms|s|m|h))+)")))
      << latency;
  // The operation's own lines carry the trace identifier too.
}

// A Trace-Id goes on every line of its operation (of a whole sync, for a start): one that is too
// long, or holds a character the log would have to escape, is replaced by a new one, which the
// answer and the operation get, and the replacement is logged once, without the given value.
TEST(WebServer, AnUnusableTraceIdIsReplacedAndTheReplacementLogged) {
  struct Case {
    std::string name;
    std::string given;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"the longest kept", std::string(kMaxTraceIDBytes, 'a'), true},
      {"every allowed character", "Az09._:-", true},
      {"one byte too long", std::string(kMaxTraceIDBytes + 1, 'a'), false},
      {"a huge header", std::string(60000, 'x'), false},
      {"a blank inside", "my trace", false},
      {"a quote", "a\"b", false},
      {"a slash", "a/b", false},
      {"a byte beyond ASCII", "trace\xc3\xa9", false},
  };
  RunningServer server;
  Client client(server.Port());
  size_t replaced = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPResponse r = client.Do("POST", "/api/v1/pause", "{}", {"Trace-Id: " + c.given});
    ASSERT_EQ(r.error, "");
    const std::string used = r.headers["trace-id"];
    EXPECT_EQ(server.fake().Calls().back().trace_id, used);
    EXPECT_EQ(server.log().WithMessage("Received request.").back()["traceID"], used);
    std::vector<Json> lines = server.log().WithMessage(
        "Replaced an unusable Trace-Id with a new one; a Trace-Id has at most 128 characters, "
        "each a letter, a digit or one of \"._:-\".");
    if (c.kept) {
      EXPECT_EQ(used, c.given);
      EXPECT_EQ(lines.size(), replaced);
      continue;
    }
    EXPECT_TRUE(IsCanonicalUUID(used)) << used;
    ASSERT_EQ(lines.size(), ++replaced);
    EXPECT_EQ(lines.back()["level"], "warn");
    EXPECT_EQ(lines.back()["traceID"], used);
    EXPECT_EQ(lines.back()["givenTraceIDBytes"], c.given.size());
  }
  EXPECT_EQ(server.log().All().find(std::string(200, 'x')), std::string::npos);
}

TEST(WebServer, ClientIPIsTheSocketPeer) {
  RunningServer server;
  Client client(server.Port());
  client.Do("GET", "/api/v1/progress", "", {"X-Forwarded-For: 10.1.2.3", "X-Real-IP: 10.1.2.4"});
  std::vector<Json> received = server.log().WithMessage("Received request.");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["clientIP"], "127.0.0.1");
}

TEST(WebServer, ProgressAnswersAndErrors) {
  RunningServer server;
  Client client(server.Port());
  HTTPResponse ok = client.Do("GET", "/api/v1/progress");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"progress":{"state":"IDLE","info":{"b":1,"a":2}},"success":true})");

  server.fake().progress_error = labelederror::Newf("no metadata yet");
  HTTPResponse failed = client.Do("GET", "/api/v1/progress");
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.body,
            R"({"success":false,"error":"ProgressError","errorDescription":"no metadata yet"})");
  // Never fatal: the server still serves.
  EXPECT_EQ(client.Do("GET", "/api/v1/progress").status, 200);
}

TEST(WebServer, MetricsAreServedButNotLogged) {
  RunningServer server;
  Client client(server.Port());
  HTTPResponse r = client.Do("GET", "/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_FALSE(r.headers["trace-id"].empty());
  EXPECT_TRUE(server.log().WithMessage("Received request.").empty());
  EXPECT_TRUE(server.log().WithMessage("Sent response.").empty());
}

TEST(WebServer, OneOperationAtATimeWhileProgressIsServed) {
  RunningServer server;
  testing::Latch entered;
  testing::Latch release;
  server.fake().pause_entered = &entered;
  server.fake().pause_release = &release;
  HTTPResponse first;
  std::thread slow([&] {
    Client c(server.Port());
    first = c.Do("POST", "/api/v1/pause", "{}");
  });
  entered.Wait();
  Client other(server.Port());
  for (const char* path : {"/api/v1/start", "/api/v1/resume", "/api/v1/commit"}) {
    SCOPED_TRACE(path);
    HTTPResponse busy = other.Do(
        "POST", path,
        path == std::string("/api/v1/start") ? std::string(kMinimalStart) : std::string("{}"));
    EXPECT_EQ(busy.status, 200);
    EXPECT_EQ(
        busy.body,
        R"({"success":false,"error":"RequestInProgress","errorDescription":"another request is currently in progress"})");
  }
  HTTPResponse progress = other.Do("GET", "/api/v1/progress");
  EXPECT_EQ(progress.status, 200);
  release.Open();
  slow.join();
  EXPECT_EQ(first.body, R"({"success":true})");
  // The lock is free again, and a refused body frees it too.
  EXPECT_EQ(other.Do("POST", "/api/v1/reverse", "{\"x\":1}").status, 400);
  EXPECT_EQ(other.Do("POST", "/api/v1/reverse", "{}").body, R"({"success":true})");
  std::vector<std::string> ops;
  for (const auto& c : server.fake().Calls()) ops.push_back(c.op);
  EXPECT_EQ(ops, (std::vector<std::string>{"GetProgress", "Pause", "Reverse"}));
}

TEST(WebServer, NamedErrorsAnswerAndKeepServing) {
  struct Case {
    const char* name;
    labelederror::LabeledError err;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"named kind, wrapped twice",
       labelederror::Wrap(labelederror::NewFromErrorWithMsg(
                              base::MakeError<testing::ChosenKindError>(false), "inner"),
                          "outer"),
       R"({"success":false,"error":"ChosenKind","errorDescription":"outer: inner: chosen failure"})"},
      {"a state move the table refuses",
       labelederror::Wrap(
           resumedata::validateStateTransition(resumedata::StateIdle, resumedata::StateCommitted),
           "commit"),
       R"({"success":false,"error":"InvalidStateTransition","errorDescription":"commit: )" +
           resumedata::validateStateTransition(resumedata::StateIdle, resumedata::StateCommitted)
               .Message() +
           R"("})"},
      {"lock's own kind",
       labelederror::NewFromError(base::MakeError<api::RequestInProgressError>()),
       R"({"success":false,"error":"RequestInProgress","errorDescription":"another request is currently in progress"})"},
  };
  RunningServer server;
  Client client(server.Port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.fake().op_error = c.err;
    HTTPResponse r = client.Do("POST", "/api/v1/commit", "{}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.answer);
  }
  server.fake().op_error = nullptr;
  EXPECT_EQ(client.Do("POST", "/api/v1/commit", "{}").body, R"({"success":true})");
}

TEST(WebServer, ConnectionStringSecretsAreNeitherLoggedNorEchoed) {
  RunningServer server;
  const std::string uri = "quarrodb://eve:PASSWORD@127.0.0.1:1/?proxyPassword=PROXYPW";
  server.fake().op_error = labelederror::NewFromErrorWithMsg(
      base::MakeError<testing::ChosenKindError>(false), "the identifier '" + uri + "'");
  Client client(server.Port());
  HTTPResponse r =
      client.Do("POST", "/api/v1/start", R"({"source":")" + uri + R"(","destination":"cluster1"})");
  EXPECT_EQ(
      r.body,
      R"({"success":false,"error":"ChosenKind","errorDescription":"the identifier )"
      R"('quarrodb://eve:<REDACTED>@127.0.0.1:1/?proxyPassword=<REDACTED>': chosen failure"})");
  // A body that does not bind is answered with the decoder's message, which may quote it.
  HTTPResponse unbound =
      client.Do("POST", "/api/v1/start", R"({"source":")" + uri + R"(","destination":5})");
  EXPECT_EQ(unbound.status, 400);
  EXPECT_EQ(unbound.body.find("PASSWORD"), std::string::npos) << unbound.body;

  std::vector<Json> received = server.log().WithMessage("Received request.");
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0]["body"],
            R"({"source":"quarrodb://eve:<REDACTED>@127.0.0.1:1/?proxyPassword=<REDACTED>",)"
            R"("destination":"cluster1"})");
  const std::string all = server.log().All();
  EXPECT_EQ(all.find("PASSWORD"), std::string::npos) << all;
  EXPECT_EQ(all.find("PROXYPW"), std::string::npos) << all;
  EXPECT_EQ(server.fake().Starts().size(), 1u);
}

// Start bodies that carry the secret "Secret1" in the ways a client may send it. Whether the body
// binds or not, and whatever the operation answers (here an error that quotes what it was given,
// as the coordinator's refusal of an unknown cluster does), neither a log line nor an answer
// shows the secret.
TEST(WebServer, SecretsInBodiesAreNeitherLoggedNorAnswered) {
  struct Case {
    std::string name;
    std::string body;
    std::string quoted;  // what the operation's error quotes, decoded; "" when it is not called
  };
  const std::string uri = "quarrodb://eve:Secret1@127.0.0.1:1/";
  const std::vector<Case> cases = {
      {"plain", R"({"source":")" + uri + R"(","destination":"cluster1"})", uri},
      {"escaped slashes",
       R"({"source":"quarrodb:\/\/eve:Secret1@127.0.0.1:1\/","destination":"cluster1"})", uri},
      {"URL-encoded password",
       R"({"source":"quarrodb://eve:Secret1%21%40@127.0.0.1:1/","destination":"cluster1"})",
       "quarrodb://eve:Secret1%21%40@127.0.0.1:1/"},
      {"an option's secret",
       R"({"source":"quarrodb://127.0.0.1:1/?proxyPassword=Secret1","destination":"cluster1"})",
       "quarrodb://127.0.0.1:1/?proxyPassword=Secret1"},
      {"unknown password key",
       R"({"source":"cluster0","destination":"cluster1","password":"Secret1"})", ""},
      {"nested object and array",
       R"({"source":"cluster0","destination":"cluster1","includeNamespaces":[{"database":"db",)"
       R"("collections":["quarrodb:\/\/u:Secret1@h\/"],"credentials":{"k":["Secret1"]}}]})",
       "quarrodb://u:Secret1@h/"},
      {"does not bind", R"({"source":"quarrodb:\/\/eve:Secret1@h\/","destination":5})", ""},
      {"not JSON", "source=quarrodb://eve:Secret1@127.0.0.1:1/&password=Secret1", ""},
      {"a blank in the password",
       R"({"source":"quarrodb://eve:pre Secret1@127.0.0.1:1/","destination":"cluster1"})",
       "quarrodb://eve:pre Secret1@127.0.0.1:1/"},
      {"unknown keys named like secrets",
       R"({"source":"cluster0","destination":"cluster1","db_pass":"Secret1","pass":"Secret1",)"
       R"("pw":"Secret1","passcode":"Secret1","accessKey":"Secret1","sasl_pass":"Secret1",)"
       R"("auth":"Secret1","session_key":"Secret1"})",
       ""},
  };
  RunningServer server;
  Client client(server.Port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.fake().op_error = labelederror::NewFromErrorWithMsg(
        base::MakeError<testing::ChosenKindError>(false),
        "the cluster identifier '" + c.quoted + "' is neither cluster0 nor cluster1");
    const size_t calls = server.fake().Calls().size();
    HTTPResponse r = client.Do("POST", "/api/v1/start", c.body);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.body.find("Secret1"), std::string::npos) << r.body;
    if (!c.quoted.empty()) {
      EXPECT_EQ(server.fake().Calls().size(), calls + 1);
      EXPECT_NE(r.body.find("<REDACTED>"), std::string::npos) << r.body;
    } else {
      EXPECT_EQ(r.status, 400);
    }
  }
  std::vector<Json> received = server.log().WithMessage("Received request.");
  std::vector<Json> sent = server.log().WithMessage("Sent response.");
  ASSERT_EQ(received.size(), cases.size());
  ASSERT_EQ(sent.size(), cases.size());
  const std::string all = server.log().All();
  EXPECT_EQ(all.find("Secret1"), std::string::npos) << all;
  // What stays readable: the redacted document, and the length of a body that is not JSON.
  EXPECT_EQ(received[1]["body"],
            R"({"source":"quarrodb://eve:<REDACTED>@127.0.0.1:1/","destination":"cluster1"})");
  EXPECT_EQ(received[4]["body"],
            R"({"source":"cluster0","destination":"cluster1","password":"<REDACTED>"})");
  EXPECT_EQ(received[7]["body"], "<" + std::to_string(cases[7].body.size()) + " bytes, not JSON>");
}

// The start request's own keys name no secret, whatever the user's names in them: a shard key
// on a field named like a secret is logged as it is, and an unknown key so named is not.
TEST(WebServer, AStartRequestsOwnKeysAreLoggedAsTheyAre) {
  RunningServer server;
  Client client(server.Port());
  const std::string known =
      R"({"source":"cluster0","destination":"cluster1","sharding":{"shardingEntries":[)"
      R"({"database":"app","collection":"sessions","shardCollection":{"key":[)"
      R"({"authToken":"hashed"},{"sessionKey":1}]}}]},"includeNamespaces":[{"database":"app",)"
      R"("collections":["sessions"]}]})";
  ASSERT_EQ(client.Do("POST", "/api/v1/start", known).status, 200);
  const std::string unknown = R"({"source":"cluster0","destination":"cluster1","key":"Secret1"})";
  ASSERT_EQ(client.Do("POST", "/api/v1/start", unknown).status, 400);
  std::vector<Json> received = server.log().WithMessage("Received request.");
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0]["body"], known);
  EXPECT_EQ(received[1]["body"],
            R"({"source":"cluster0","destination":"cluster1","key":"<REDACTED>"})");
}

// What one request adds to the log is bounded: a start body of 15 MB (thousands of namespaces)
// and an answer that quotes a megabyte are each logged cut to a few KiB, with their whole
// lengths.
TEST(WebServer, WhatOneRequestAddsToTheLogIsBounded) {
  ASSERT_TRUE(kCurlReady);
  RunningServer server;
  std::string body = R"({"source":"cluster0","destination":"cluster1","includeNamespaces":[)";
  const std::string collection(1000, 'c');
  for (int i = 0; body.size() < 15'000'000; ++i) {
    if (i > 0) body += ',';
    body +=
        R"({"database":"db)" + std::to_string(i) + R"(","collections":[")" + collection + R"("]})";
  }
  body += "]}";
  server.fake().op_error = labelederror::NewFromErrorWithMsg(
      base::MakeError<testing::ChosenKindError>(false), "refused: " + std::string(1 << 20, 'x'));
  Client client(server.Port());
  HTTPResponse r = client.Do("POST", "/api/v1/start", body);
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(server.fake().Starts().size(), 1u);
  ASSERT_GT(r.body.size(), size_t{1} << 20);

  std::vector<Json> received = server.log().WithMessage("Received request.");
  std::vector<Json> sent = server.log().WithMessage("Sent response.");
  ASSERT_EQ(received.size(), 1u);
  ASSERT_EQ(sent.size(), 1u);
  const std::string logged = received[0]["body"];
  EXPECT_LE(logged.size(), quarrogo::quarroext::kMaxLoggedTextBytes + 3);
  EXPECT_EQ(logged.substr(0, logged.size() - 3), body.substr(0, logged.size() - 3));
  EXPECT_TRUE(logged.ends_with("...")) << logged.substr(0, 200);
  EXPECT_EQ(received[0]["bodyBytes"], body.size());
  EXPECT_LE(sent[0]["body"].get<std::string>().size(),
            quarrogo::quarroext::kMaxLoggedTextBytes + 3);
  EXPECT_EQ(sent[0]["bodyBytes"], r.body.size());
  // Every line of the request together: a few KiB.
  EXPECT_LT(server.log().All().size(), size_t{32} << 10);
}

// Unusable Trace-Ids are replaced on every request, but a flood of them costs a few lines: the
// first of each window are logged, the rest counted into one line once the window is over.
TEST(WebServer, AFloodOfUnusableTraceIdsIsCountedRatherThanLogged) {
  WebServerOptions options;
  options.warnings_logged_per_window = 2;
  options.warning_report_window = std::chrono::milliseconds(300);
  RunningServer server(options);
  Client client(server.Port());
  constexpr int kRequests = 100;
  for (int i = 0; i < kRequests; ++i) {
    HTTPResponse r = client.Do("GET", "/api/v1/progress", "", {"Trace-Id: not usable"});
    ASSERT_EQ(r.status, 200);
    ASSERT_TRUE(IsCanonicalUUID(r.headers["trace-id"]));
  }
  const auto accounted = [&](size_t* one_by_one) {
    *one_by_one = server.log()
                      .WithMessage(
                          "Replaced an unusable Trace-Id with a new one; a Trace-Id has "
                          "at most 128 characters, each a letter, a digit or one of "
                          "\"._:-\".")
                      .size();
    uint64_t counted = 0;
    for (const Json& line : server.log().WithMessage(
             "More requests carried an unusable Trace-Id than are logged one by one.")) {
      EXPECT_EQ(line["level"], "warn");
      counted += line["count"].get<uint64_t>();
    }
    return *one_by_one + counted;
  };
  size_t one_by_one = 0;
  for (int i = 0; i < 1000 && accounted(&one_by_one) < kRequests; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(accounted(&one_by_one), static_cast<size_t>(kRequests)) << server.log().All();
  // Two a window: a handful of lines, however slow the machine.
  EXPECT_LT(one_by_one, static_cast<size_t>(kRequests) / 4);
}

TEST(WebServer, FatalErrorIsAnsweredThenShutsTheServerDown) {
  struct Case {
    const char* name;
    labelederror::LabeledError err;
    std::string error_name;
  };
  const std::vector<Case> cases = {
      {"no API kind", labelederror::Newf("disk on fire"), "APIError"},
      {"fatal kind", labelederror::NewFromError(base::MakeError<testing::ChosenKindError>(true)),
       "ChosenKind"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningServer server;
    server.fake().op_error = c.err;
    Client client(server.Port());
    HTTPResponse r = client.Do("POST", "/api/v1/start", kMinimalStart);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(
        r.body,
        Json({{"success", false}, {"error", c.error_name}, {"errorDescription", c.err.Message()}})
            .dump());
    labelederror::LabeledError result = server.Wait();
    ASSERT_TRUE(result);
    EXPECT_EQ(result.Message(),
              "received an unrecoverable error in the operational API handler: " + c.err.Message());
    // The operation ran on a context the shutdown did not cancel.
    EXPECT_FALSE(server.fake().Calls().at(0).ctx_done);
    EXPECT_EQ(server.log().WithMessage("Web server has been shut down.").size(), 1u);
    // The listener is closed.
    Client late(server.Port());
    EXPECT_NE(late.Do("GET", "/api/v1/progress").error, "");
  }
}

TEST(WebServer, ExceptionInAHandlerAnswers500AndFreesTheLock) {
  RunningServer server;
  server.fake().throw_in_op = true;
  Client client(server.Port());
  HTTPResponse r = client.Do("POST", "/api/v1/pause", "{}");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  server.fake().throw_in_op = false;
  EXPECT_EQ(client.Do("POST", "/api/v1/pause", "{}").body, R"({"success":true})");
  std::vector<Json> sent = server.log().WithMessage("Sent response.");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["status"], 500);
}

TEST(WebServer, OversizedBodyIsRefusedBeforeTheOperation) {
  RunningServer server;
  Client client(server.Port());
  std::string body = std::string(kMinimalStart);
  body.insert(body.size() - 1, ",\"pad\":\"" + std::string(kMaxRequestBodyBytes, 'x') + "\"");
  HTTPResponse r = client.Do("POST", "/api/v1/start", body);
  EXPECT_EQ(r.status, 413);
  EXPECT_TRUE(server.fake().Calls().empty());
  Client next(server.Port());
  EXPECT_EQ(next.Do("POST", "/api/v1/start", kMinimalStart).body, R"({"success":true})");
}

TEST(WebServer, ShutdownWaitsForRequestsInFlightAndClosesIdleConnections) {
  RunningServer server;
  testing::Latch entered;
  testing::Latch release;
  server.fake().pause_entered = &entered;
  server.fake().pause_release = &release;
  Client idle(server.Port());
  ASSERT_EQ(idle.Do("GET", "/api/v1/progress").status, 200);  // the connection stays open
  HTTPResponse in_flight;
  Client busy(server.Port());
  std::thread slow([&] { in_flight = busy.Do("POST", "/api/v1/pause", "{}"); });
  entered.Wait();
  server.Stop("stop signal");
  release.Open();
  slow.join();
  EXPECT_EQ(in_flight.body, R"({"success":true})");
  EXPECT_EQ(server.Wait(), nullptr);
  // Finished within the limit, not by the limit: kept-alive connections were closed.
  EXPECT_EQ(server.log().WithMessage("Web server has been shut down.").size(), 1u);
  EXPECT_TRUE(server.log().WithMessage("Web server could not gracefully shut down.").empty());
  std::vector<Json> down = server.log().WithMessage("Web server was shut down.");
  ASSERT_EQ(down.size(), 1u);
  EXPECT_NE(down[0].dump().find("stop signal"), std::string::npos) << down[0].dump();
}

TEST(WebServer, RemoteModeNeedsTheBearerToken) {
  ASSERT_EQ(unsetenv(kAPITokenEnv), 0);
  {
    RunningServer refused(RemoteOptions());
    ASSERT_NE(refused.ready_err(), nullptr);
    EXPECT_NE(refused.ready_err().Message().find(kAPITokenEnv), std::string::npos);
  }
  ASSERT_EQ(setenv(kAPITokenEnv, "s3cret-token", 1), 0);
  RunningServer server(RemoteOptions());
  ASSERT_EQ(server.ready_err(), nullptr);
  Client client(server.Port());
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    long status;
  };
  const std::vector<Case> cases = {
      {"no header", {}, 401},
      {"wrong token", {"Authorization: Bearer s3cret-tokem"}, 401},
      {"prefix of the token", {"Authorization: Bearer s3cret"}, 401},
      {"other scheme", {"Authorization: Basic s3cret-token"}, 401},
      {"right token", {"Authorization: Bearer s3cret-token"}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPResponse r = client.Do("POST", "/api/v1/pause", "{}", c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(r.body, R"({"error":"unauthorized"})");
    }
  }
  EXPECT_EQ(client.Do("GET", "/metrics").status, 401);
  EXPECT_EQ(server.fake().Calls().size(), 1u);
  EXPECT_EQ(server.log().All().find("s3cret"), std::string::npos);
  unsetenv(kAPITokenEnv);
}

TEST(WebServer, ListenFailureIsReported) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  testing::FakeTandry fake;
  WebServerOptions options;
  options.port = port;
  WebServer server(options, fake);
  tdcontext::C ctx = tdcontext::New(base::Context(), {}, shared::logger::Logger(),
                                    std::make_shared<hiddenflags::HiddenFlagValues>());
  labelederror::LabeledError err = server.Run(ctx);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind(base::Sprintf("failed to listen on localhost:%d: ", port), 0), 0u)
      << err.Message();
  EXPECT_EQ(server.WaitForReady(base::Context()), err.ToError());
  close(fd);
}

}  // namespace webserver_test
}  // namespace tandry::webserver

namespace tandry::webserver {
namespace webserver_test {

TEST(WebServer, StartFailpointErrorIsReturned) {
  testing::FakeTandry fake;
  WebServerOptions options;
  options.port = 0;
  WebServer server(options, fake);
  tdcontext::C ctx = tdcontext::New(base::Context(), {}, shared::logger::Logger(),
                                    std::make_shared<hiddenflags::HiddenFlagValues>());
  ctx.EnableFailpoint("WebServerStart", nullptr, false, base::New("injected start failure"));
  shared::labelederror::LabeledError err = server.Run(ctx);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "injected start failure");
  // The listener had opened (and is closed again).
  EXPECT_EQ(server.WaitForReady(base::Context()), nullptr);
}

}  // namespace webserver_test
}  // namespace tandry::webserver
