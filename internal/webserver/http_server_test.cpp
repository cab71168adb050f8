// HttpServer under clients that do not read their answers: the write limit, the bound on unsent
// bytes, and who makes room at the descriptor limit. Played over raw sockets against a server
// whose handler answers at once with bodies of a chosen size.

#include "internal/webserver/http_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/webserver/test_support_test.h"

namespace tandry::webserver {
namespace http_server_test {

using testing::BodyOf;
using testing::RawConn;
using testing::StatusOf;

// An HttpServer on 127.0.0.1 port 0, served on a thread of its own. "/big" is answered with
// big_bytes of body, anything else with "ok".
class ServerOnThread {
 public:
  explicit ServerOnThread(HttpServerOptions options, size_t big_bytes = 1 << 20)
      : big_(big_bytes, 'b'),
        srv_(
            options, [](const HttpRequest&) { return BodyPlan{.max_bytes = 1 << 10}; },
            [this](HttpRequest req, HttpResponder responder) {
              ++handled_;
              responder.Send(HttpResponse{.status = 200,
                                          .content_type = "text/plain",
                                          .body = req.path == "/big" ? big_ : "ok",
                                          .headers = {}});
            }) {
    listen_err_ = srv_.Listen("127.0.0.1", 0);
    if (!listen_err_) thread_ = std::thread([this] { srv_.Serve(); });
  }
  ~ServerOnThread() {
    srv_.Close();
    if (thread_.joinable()) thread_.join();
  }

  bool ok() const { return !listen_err_; }
  int Port() const { return srv_.Port(); }
  int Handled() const { return handled_.load(); }
  size_t Open() const { return srv_.OpenConnectionsForTest(); }
  size_t Waiting() const { return srv_.WaitingForClientForTest(); }
  size_t Cap() const { return srv_.MaxConnections(); }
  void Shutdown() { srv_.Shutdown(); }

  // Waits, within a generous guard, until pred holds.
  template <typename Pred>
  static bool Eventually(Pred pred) {
    for (int i = 0; i < 2000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }

 private:
  const std::string big_;
  std::atomic<int> handled_{0};
  HttpServer srv_;
  base::Error listen_err_;
  std::thread thread_;
};

std::string Requests(const std::string& path, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "GET " + path + " HTTP/1.1\r\n\r\n";
  return out;
}

TEST(HttpServer, ClientsThatStopReadingAreClosedAfterTheWriteLimit) {
  HttpServerOptions options;
  options.write_timeout = std::chrono::milliseconds(300);
  ServerOnThread server(options);
  ASSERT_TRUE(server.ok());
  // Each asks for megabytes it never reads.
  std::vector<std::unique_ptr<RawConn>> clients;
  constexpr int kClients = 4;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawConn>(server.Port(), 4096));
    ASSERT_TRUE(clients.back()->connected());
    ASSERT_TRUE(clients.back()->Send(Requests("/big", 4)));
  }
  ASSERT_TRUE(ServerOnThread::Eventually([&] { return server.Handled() >= kClients; }));
  EXPECT_TRUE(ServerOnThread::Eventually([&] { return server.Open() == 0; }))
      << server.Open() << " connections still held";

  // A client that reads gets every answer: the limit is on progress, not on the whole answer.
  RawConn reader(server.Port());
  ASSERT_TRUE(reader.Send(Requests("/big", 2) + Requests("/small", 1)));
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(BodyOf(reader.ReadAnswer()).size(), size_t{1} << 20) << "answer " << i;
  }
  EXPECT_EQ(BodyOf(reader.ReadAnswer()), "ok");
  EXPECT_EQ(server.Open(), 1u);
}

// The length of the answer ServerOnThread gives to "/big" with a body of body_bytes.
size_t AnswerBytes(size_t body_bytes) {
  return std::string("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                     std::to_string(body_bytes) + "\r\n\r\n")
             .size() +
         body_bytes;
}

TEST(HttpServer, PipelinedRequestsWaitWhileAnswersAreUnsent) {
  // A client that pipelines and reads nothing has its answers written until they fill its
  // receive buffer and then the server's bound: of bytes for long answers, of answers for short
  // ones (each answered request is two lines of the REST server's log).
  struct Case {
    const char* name;
    size_t body_bytes;
    int requests;
    size_t max_unsent_bytes;
    int rcvbuf;  // the client's; the kernel doubles it
  };
  const Case cases[] = {
      {"long answers stop at the bytes", 32 << 10, 60, 64 << 10, 16 << 10},
      {"short answers stop at their number", 1 << 10, 2000, 1 << 20, 4 << 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServerOptions options;
    options.max_unsent_bytes = c.max_unsent_bytes;
    ServerOnThread server(options, c.body_bytes);
    ASSERT_TRUE(server.ok());
    RawConn conn(server.Port(), c.rcvbuf);
    ASSERT_TRUE(conn.Send(Requests("/big", c.requests)));
    ASSERT_TRUE(ServerOnThread::Eventually([&] { return server.Waiting() == 1; }));
    // What the client's buffer holds, then the bytes' bound and one answer, or the answers'.
    const size_t answer = AnswerBytes(c.body_bytes);
    const size_t in_client = 2 * static_cast<size_t>(c.rcvbuf) / answer + 1;
    const size_t in_server =
        std::min(c.max_unsent_bytes / answer + 1, options.max_unsent_answers) + 1;
    // (One answer either way for the kernel's rounding of buffers.)
    EXPECT_LE(static_cast<size_t>(server.Handled()), in_client + in_server + 2);
    // Once it reads, every answer comes.
    for (int i = 0; i < c.requests; ++i) {
      const std::string got = conn.ReadAnswer();
      ASSERT_EQ(StatusOf(got), 200) << "answer " << i;
      ASSERT_EQ(BodyOf(got).size(), c.body_bytes) << "answer " << i;
    }
    EXPECT_EQ(server.Handled(), c.requests);
  }
}

// The descriptors this process has open, by number.
std::vector<int> OpenDescriptors() {
  std::vector<int> out;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  const int own = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != own) out.push_back(fd);
  }
  closedir(dir);
  return out;
}

// Lowers the soft limit on open files to what is open now and fills every free number below
// it, so that the next accept fails for want of a descriptor; restores both when destroyed.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (int fd : OpenDescriptors()) highest = std::max(highest, fd);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest) + 1;
    ok_ = setrlimit(RLIMIT_NOFILE, &low) == 0;
    while (ok_) {
      const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fillers_.push_back(fd);
    }
  }
  ~DescriptorsExhausted() {
    for (int fd : fillers_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
  std::vector<int> fillers_;
};

TEST(HttpServer, AtTheDescriptorLimitStalledWritersMakeRoomForANewClient) {
  ServerOnThread server(HttpServerOptions{});
  ASSERT_TRUE(server.ok());
  // Clients that asked for answers they do not read, holding their connections.
  constexpr int kStalled = 4;
  std::vector<std::unique_ptr<RawConn>> stalled;
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(std::make_unique<RawConn>(server.Port(), 4096));
    ASSERT_TRUE(stalled.back()->Send(Requests("/big", 8)));
  }
  ASSERT_TRUE(ServerOnThread::Eventually([&] { return server.Handled() >= kStalled; }));
  // The operator's clients, their sockets made before the descriptors run out.
  RawConn first(server.Port(), 0, /*later=*/true);
  RawConn second(server.Port(), 0, /*later=*/true);
  {
    DescriptorsExhausted exhausted;
    ASSERT_TRUE(exhausted.ok());
    ASSERT_TRUE(first.Connect());
    ASSERT_TRUE(first.Send(Requests("/progress", 1)));
    EXPECT_EQ(BodyOf(first.ReadAnswer()), "ok");
    // Another new client takes the room of a second stalled writer, not of the first client,
    // now kept alive and idle.
    ASSERT_TRUE(second.Connect());
    ASSERT_TRUE(second.Send(Requests("/progress", 1)));
    EXPECT_EQ(BodyOf(second.ReadAnswer()), "ok");
    ASSERT_TRUE(first.Send(Requests("/progress", 1)));
    EXPECT_EQ(BodyOf(first.ReadAnswer()), "ok");
  }
  EXPECT_EQ(server.Open(), static_cast<size_t>(kStalled));
}

TEST(HttpServer, AtTheDescriptorLimitAnIdleClientGoesBeforeOneReadingALongAnswer) {
  HttpServerOptions options;
  options.max_unsent_bytes = 64 << 10;
  constexpr size_t kLong = 4 << 20;
  ServerOnThread server(options, kLong);
  ASSERT_TRUE(server.ok());
  RawConn reader(server.Port(), 64 << 10);
  ASSERT_TRUE(reader.Send(Requests("/big", 1)));
  RawConn idle(server.Port());
  ASSERT_TRUE(idle.Send(Requests("/progress", 1)));
  EXPECT_EQ(BodyOf(idle.ReadAnswer()), "ok");
  // The reader takes more of its answer than the socket buffers hold, so the server has written
  // to it since the other client went idle.
  ASSERT_TRUE(reader.Take(1 << 20));
  RawConn newcomer(server.Port(), 0, /*later=*/true);
  {
    DescriptorsExhausted exhausted;
    ASSERT_TRUE(exhausted.ok());
    ASSERT_TRUE(newcomer.Connect());
    ASSERT_TRUE(newcomer.Send(Requests("/progress", 1)));
    EXPECT_EQ(BodyOf(newcomer.ReadAnswer()), "ok");
  }
  // The idle client made room; the long answer comes whole.
  EXPECT_TRUE(idle.EndsWithinGuard());
  EXPECT_EQ(BodyOf(reader.ReadAnswer()).size(), kLong);
}

TEST(HttpServer, TheConnectionCapIsAShareOfTheOpenFileLimit) {
  struct Case {
    uint64_t limit;
    size_t cap;
  };
  const Case cases[] = {{0, kMaxConnections}, {8, kMinConnections},      {64, 16}, {200, 50},
                        {1024, 256},          {1 << 20, kMaxConnections}};
  for (const Case& c : cases) {
    EXPECT_EQ(DefaultMaxConnections(c.limit), c.cap) << "limit " << c.limit;
  }
  // Listen reads the soft limit; a cap that is given is kept.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  for (int fd : OpenDescriptors()) highest = std::max(highest, fd);
  const rlim_t limit = std::max<rlim_t>(400, static_cast<rlim_t>(highest) + 64);
  if (limit >= 4 * kMaxConnections || saved.rlim_max < limit) {
    GTEST_SKIP() << "too many files open";
  }
  rlimit low = saved;
  low.rlim_cur = limit;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  size_t derived = 0;
  {
    ServerOnThread server(HttpServerOptions{});
    derived = server.ok() ? server.Cap() : 0;
  }
  size_t given = 0;
  {
    HttpServerOptions options;
    options.max_connections = 7;
    ServerOnThread server(options);
    given = server.ok() ? server.Cap() : 0;
  }
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(derived, limit / 4);
  EXPECT_EQ(given, 7u);
}

TEST(HttpServer, AtTheCapNewClientsTakeTheRoomOfTheFrontsOwn) {
  HttpServerOptions options;
  options.max_connections = 8;
  ServerOnThread server(options);
  ASSERT_TRUE(server.ok());
  // Kept-alive clients fill the cap.
  std::vector<std::unique_ptr<RawConn>> idle;
  for (size_t i = 0; i < options.max_connections; ++i) {
    idle.push_back(std::make_unique<RawConn>(server.Port()));
    ASSERT_TRUE(idle.back()->Send(Requests("/progress", 1)));
    ASSERT_EQ(BodyOf(idle.back()->ReadAnswer()), "ok");
  }
  // Many more connect and send nothing: each takes the room of an earlier one, idle ones first,
  // and none is held beyond the cap.
  std::vector<std::unique_ptr<RawConn>> silent;
  for (int i = 0; i < 40; ++i) {
    silent.push_back(std::make_unique<RawConn>(server.Port()));
    ASSERT_TRUE(silent.back()->connected());
    ASSERT_LE(server.Open(), options.max_connections);
  }
  // An operator's request still gets in and is answered.
  RawConn op(server.Port());
  ASSERT_TRUE(op.Send(Requests("/progress", 1)));
  EXPECT_EQ(BodyOf(op.ReadAnswer()), "ok");
  for (auto& c : idle) EXPECT_TRUE(c->EndsWithinGuard());
  EXPECT_LE(server.Open(), options.max_connections);
  // The newest silent ones, and the operator's, are held: the cap's room, no more.
  EXPECT_EQ(server.Open(), options.max_connections);
}

TEST(HttpServer, NoInterimAnswerGoesToAnHTTP10Client) {
  struct Case {
    const char* version;
    bool interim;
  };
  for (const Case c : {Case{"HTTP/1.0", false}, Case{"HTTP/1.1", true}}) {
    SCOPED_TRACE(c.version);
    ServerOnThread server(HttpServerOptions{});
    ASSERT_TRUE(server.ok());
    RawConn conn(server.Port());
    ASSERT_TRUE(conn.Send(std::string("POST /op ") + c.version +
                          "\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n{}"));
    std::string answer = conn.ReadAnswer();
    if (c.interim) {
      EXPECT_EQ(StatusOf(answer), 100) << answer;
      answer = conn.ReadAnswer();
    }
    EXPECT_EQ(StatusOf(answer), 200) << answer;
    EXPECT_EQ(BodyOf(answer), "ok");
  }
}

TEST(HttpServer, AtShutdownAnswersWaitingForTheClientAreNotDestroyed) {
  ServerOnThread server(HttpServerOptions{}, 1 << 10);
  ASSERT_TRUE(server.ok());
  RawConn conn(server.Port(), 4096);
  ASSERT_TRUE(conn.Send(Requests("/big", 2000)));
  ASSERT_TRUE(ServerOnThread::Eventually([&] { return server.Waiting() == 1; }));
  // More requests come that the server leaves unread.
  ASSERT_TRUE(conn.Send(Requests("/big", 10)));
  server.Shutdown();
  // Every answer written comes whole, then the server's orderly end.
  const int handled = server.Handled();
  for (int i = 0; i < handled; ++i) {
    const std::string answer = conn.ReadAnswer();
    ASSERT_EQ(StatusOf(answer), 200) << "answer " << i << " of " << handled;
    ASSERT_EQ(BodyOf(answer).size(), size_t{1} << 10) << "answer " << i;
  }
  EXPECT_TRUE(conn.EndsWithinGuard());
  EXPECT_FALSE(conn.WasReset());
  EXPECT_TRUE(ServerOnThread::Eventually([&] { return server.Open() == 0; }));
}

}  // namespace http_server_test
}  // namespace tandry::webserver
