// What a server holds of the machine: descriptors released as connections end, a server out of
// descriptors that keeps serving and accepts again once they free up without spinning a core.
// Counts come from /proc (descriptors, CPU ticks), never from timing.

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testcluster/core/values_for_test.h"
#include "testcluster/log_for_test.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"

namespace testcluster {
namespace {

// Open descriptors of a process ("self" for this one).
int CountDescriptors(const std::string& pid) {
  std::string dir = "/proc/" + pid + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the directory stream's own
}

// User plus system CPU ticks a process has used, from /proc/PID/stat.
long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t end = text.rfind(')');  // the command name may hold spaces
  if (end == std::string::npos) return -1;
  std::istringstream rest(text.substr(end + 2));
  std::string field;
  long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// A socket connected to 127.0.0.1:port, or -1.
int Dial(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Closes with a reset rather than a goodbye, as a client that crashed does.
void Abort(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  close(fd);
}

::testing::AssertionResult Hello(RawClient& c) {
  base::Result<Document> r = c.Command("admin", D({{"hello", I(1)}}));
  if (!r) return ::testing::AssertionFailure() << r.error().Message();
  if (r->Get("ok") == nullptr || r->Get("ok")->dbl != 1) {
    return ::testing::AssertionFailure() << ToDebugString(*r);
  }
  return ::testing::AssertionSuccess();
}

// Waits, up to a generous bound, for pred to hold; the bound only keeps a broken server from
// hanging the test.
template <typename Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

TEST(ServerResources, AbruptDisconnectsLeaveNoDescriptorsBehind) {
  CapturedLog log;
  ServerOptions o;
  o.log = log.log();
  auto server = Server::Start(o);
  ASSERT_TRUE(server) << server.error().Message();
  {
    auto warm = RawClient::Connect((*server)->port());
    ASSERT_TRUE(warm);
    ASSERT_TRUE(Hello(*warm));
  }
  ASSERT_TRUE(Eventually([&] { return CountDescriptors("self") >= 0; }));
  int before = CountDescriptors("self");
  for (int i = 0; i < 200; ++i) {
    int fd = Dial((*server)->port());
    ASSERT_GE(fd, 0);
    if (i % 2 == 0) {
      const uint8_t half_header[] = {200, 0, 0, 0, 1, 0};  // a message cut off mid-header
      ASSERT_EQ(write(fd, half_header, sizeof(half_header)), 6);
    }
    Abort(fd);
  }
  // No further connection comes: the server gives every descriptor back on its own.
  EXPECT_TRUE(Eventually([&] { return CountDescriptors("self") <= before; }))
      << CountDescriptors("self") << " descriptors open, " << before << " before";
}

#ifdef QUARRO_TESTD_PATH
// quarro-testd with a limit of 64 descriptors and 100 clients at once: the connection it has
// keeps being answered, and once every client has gone it answers a new one and is idle.
TEST(ServerResources, OutOfDescriptorsServesAgainOnceTheyFreeUp) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit limit{64, 64};
    setrlimit(RLIMIT_NOFILE, &limit);
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execl(QUARRO_TESTD_PATH, "quarro-testd", "--port", "0", nullptr);
    _exit(127);
  }
  close(out[1]);
  FILE* f = fdopen(out[0], "r");
  char line[512] = {};
  ASSERT_NE(fgets(line, sizeof(line), f), nullptr);
  fclose(f);
  std::string text = line;
  size_t at = text.find("\"port\":");
  ASSERT_NE(at, std::string::npos) << text;
  uint16_t port = static_cast<uint16_t>(std::stoi(text.substr(at + 7)));
  std::string child = std::to_string(pid);

  {
    auto warm = RawClient::Connect(port);  // one connection served and ended before the crowd
    ASSERT_TRUE(warm) << warm.error().Message();
    ASSERT_TRUE(Hello(*warm));
  }
  auto first = RawClient::Connect(port);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(Hello(*first));
  std::vector<int> crowd;
  for (int i = 0; i < 100; ++i) {
    int fd = Dial(port);  // beyond the server's limit the kernel's backlog still takes them
    if (fd >= 0) crowd.push_back(fd);
  }
  EXPECT_GT(crowd.size(), 64u);
  ASSERT_TRUE(Eventually([&] { return CountDescriptors(child) >= 60; }));
  EXPECT_TRUE(Hello(*first)) << "a server at its limit keeps answering what it has";

  for (int fd : crowd) close(fd);
  EXPECT_TRUE(Eventually([&] { return CountDescriptors(child) < 20; }))
      << CountDescriptors(child) << " descriptors held after every client left";
  auto late = RawClient::Connect(port);
  ASSERT_TRUE(late) << late.error().Message();
  EXPECT_TRUE(Hello(*late));

  // Idle: over a second, a server spinning on its listener would use about 100 ticks.
  long ticks = CpuTicks(pid);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(CpuTicks(pid) - ticks, 30);

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
}
#endif

}  // namespace
}  // namespace testcluster
