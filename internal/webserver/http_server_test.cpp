// HttpServer under clients that do not read their answers: the write limit, the bound on unsent
// bytes, and who makes room at the descriptor limit. Played over raw sockets against a server
// whose handler answers at once with bodies of a chosen size.

#include "internal/webserver/http_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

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

TEST(HttpServer, PipelinedRequestsWaitWhileAnswersAreUnsent) {
  HttpServerOptions options;
  options.max_unsent_bytes = 64 << 10;
  ServerOnThread server(options, 32 << 10);
  ASSERT_TRUE(server.ok());
  constexpr int kRequests = 60;
  RawConn conn(server.Port(), 16 << 10);
  ASSERT_TRUE(conn.Send(Requests("/big", kRequests)));
  ASSERT_TRUE(ServerOnThread::Eventually([&] { return server.Handled() > 0; }));
  // The client reads nothing for a while: a few answers fill its buffers and the bound, and the
  // other requests wait unread.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(server.Handled(), kRequests / 3);
  // Once it reads, every answer comes.
  for (int i = 0; i < kRequests; ++i) {
    const std::string answer = conn.ReadAnswer();
    ASSERT_EQ(StatusOf(answer), 200) << "answer " << i;
    ASSERT_EQ(BodyOf(answer).size(), size_t{32} << 10) << "answer " << i;
  }
  EXPECT_EQ(server.Handled(), kRequests);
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

}  // namespace http_server_test
}  // namespace tandry::webserver
