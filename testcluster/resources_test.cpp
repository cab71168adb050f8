// What a server holds of the machine: descriptors released as connections end, a server out of
// descriptors that keeps serving and accepts again once they free up without spinning a core,
// and memory about the stored bytes under whole-collection queries. Counts come from /proc
// (descriptors, CPU ticks, resident memory), never from timing.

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

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testcluster/core/values_for_test.h"
#include "testcluster/log_for_test.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"
#include "testcluster/wire/wire.h"

namespace testcluster {
namespace resources_test {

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
// A quarro-testd process on a port of its own; prepare runs in the child before the exec. A test
// that stops early kills it on the way out.
struct Testd {
  Testd() = default;
  Testd(pid_t p, uint16_t q) : pid(p), port(q) {}
  Testd(const Testd&) = delete;
  Testd& operator=(const Testd&) = delete;
  ~Testd() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  pid_t pid = -1;
  uint16_t port = 0;
};
Testd StartTestd(void (*prepare)()) {
  int out[2];
  if (pipe(out) != 0) return {};
  pid_t pid = fork();
  if (pid < 0) return {};
  if (pid == 0) {
    prepare();
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execl(QUARRO_TESTD_PATH, "quarro-testd", "--port", "0", nullptr);
    _exit(127);
  }
  close(out[1]);
  FILE* f = fdopen(out[0], "r");
  char line[512] = {};
  bool ready = fgets(line, sizeof(line), f) != nullptr;
  fclose(f);
  std::string text = line;
  size_t at = text.find("\"port\":");
  if (!ready || at == std::string::npos) return {pid, 0};
  return {pid, static_cast<uint16_t>(std::stoi(text.substr(at + 7)))};
}

// Stops the server as SIGTERM does: it must exit cleanly.
::testing::AssertionResult Stop(Testd& t) {
  if (kill(t.pid, SIGTERM) != 0) return ::testing::AssertionFailure() << "kill failed";
  int status = 0;
  if (waitpid(t.pid, &status, 0) != t.pid) return ::testing::AssertionFailure() << "no child";
  t.pid = -1;
  if (!WIFEXITED(status)) return ::testing::AssertionFailure() << "status " << status;
  return ::testing::AssertionSuccess();
}

// quarro-testd with a limit of 64 descriptors and 100 clients at once: the connection it has
// keeps being answered, and once every client has gone it answers a new one and is idle.
TEST(ServerResources, OutOfDescriptorsServesAgainOnceTheyFreeUp) {
  Testd testd = StartTestd([] {
    rlimit limit{64, 64};
    setrlimit(RLIMIT_NOFILE, &limit);
  });
  ASSERT_GT(testd.pid, 0);
  ASSERT_NE(testd.port, 0);
  pid_t pid = testd.pid;
  uint16_t port = testd.port;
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

  EXPECT_TRUE(Stop(testd));
}

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"), or -1.
long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// A command whose reply may take long on a loaded machine (a whole-collection scan under the
// sanitizers): RawClient::Command with a generous read bound.
base::Result<Document> SlowCommand(RawClient& c, std::string_view db, Document command) {
  return c.Command(db, std::move(command), std::chrono::minutes(5));
}

// 100,000 documents of about 1 KiB, each of many small fields (their trees take about ten times
// the bytes), then whole-collection counts, a sorted find and a sorted aggregate: the server's
// resident memory, at its peak, stays under twice the stored bytes and a fixed slack above what
// it held before the inserts.
TEST(ServerResources, WholeCollectionQueriesHoldAboutTheStoredBytes) {
  Testd testd = StartTestd([] {
    // Freed memory the sanitizer would hold back for its checks would count as held.
    std::string options = getenv("ASAN_OPTIONS") != nullptr ? getenv("ASAN_OPTIONS") : "";
    options += ":quarantine_size_mb=16:thread_local_quarantine_size_kb=256";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
  });
  ASSERT_GT(testd.pid, 0);
  ASSERT_NE(testd.port, 0);
  auto c = RawClient::Connect(testd.port);
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE(Hello(*c));
  const long before_kib = StatusKiB(testd.pid, "VmRSS");
  ASSERT_GT(before_kib, 0);

  constexpr int kDocuments = 100000;
  constexpr int kBatch = 1000;
  // Every document has the same fields and lengths, so all take as many bytes as the first.
  std::vector<std::string> names;
  for (int f = 0; f < 38; ++f) names.push_back(fmt::format("f{:02}", f));
  size_t stored = 0;
  for (int b = 0; b < kDocuments / kBatch; ++b) {
    std::vector<Value> docs;
    docs.reserve(kBatch);
    for (int i = b * kBatch; i < (b + 1) * kBatch; ++i) {
      Document d = D({{"_id", I(i)}, {"n", I(i % 97)}});
      char value[32];
      for (int f = 0; f < 38; ++f) {
        const int n = std::snprintf(value, sizeof(value), "value %06d %04d", i, f);
        d.Append(names[static_cast<size_t>(f)], S(std::string(value, static_cast<size_t>(n))));
      }
      if (stored == 0) stored = EncodeDocument(d).size() * kDocuments;
      docs.push_back(Value::Doc(std::move(d)));
    }
    auto r = SlowCommand(*c, "db", D({{"insert", S("c")}, {"documents", Arr(std::move(docs))}}));
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->Get("n")->num, kBatch) << ToDebugString(*r);
  }
  ASSERT_GT(stored, size_t{100} * 1000 * 1000);

  const Value count_all =
      Arr({Obj({{"$match", Obj({})}}),
           Obj({{"$group", Obj({{"_id", I(1)}, {"n", Obj({{"$sum", I(1)}})}})}})});
  struct Query {
    const char* name;
    Document command;
    bool counts;  // answers n, or a first batch of one {_id, n}
  };
  const Query queries[] = {
      {"aggregate count", D({{"aggregate", S("c")}, {"pipeline", count_all}, {"cursor", Obj({})}}),
       true},
      {"count with a filter",
       D({{"count", S("c")}, {"query", Obj({{"n", Obj({{"$gte", I(0)}})}})}}), true},
      {"sorted find", D({{"find", S("c")}, {"sort", Obj({{"f07", I(-1)}})}, {"batchSize", I(2)}}),
       false},
      {"sorted aggregate",
       D({{"aggregate", S("c")},
          {"pipeline", Arr({Obj({{"$match", Obj({{"n", Obj({{"$lt", I(90)}})}})}}),
                            Obj({{"$sort", Obj({{"f11", I(1)}})}}), Obj({{"$limit", I(3)}})})},
          {"cursor", Obj({})}}),
       false},
  };
  const long limit_kib = before_kib + static_cast<long>(2 * stored / 1024) + 96 * 1024;
  for (const Query& q : queries) {
    SCOPED_TRACE(q.name);
    auto r = SlowCommand(*c, "db", q.command);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->Get("ok")->AsDouble(), 1) << ToDebugString(*r);
    const Value* n = r->Get("n");
    if (const Value* cursor = r->Get("cursor")) {
      const Value* first = cursor->doc.Get("firstBatch");
      ASSERT_NE(first, nullptr);
      ASSERT_FALSE(first->doc.empty());
      if (q.counts) n = first->doc.fields()[0].value.doc.Get("n");
    }
    if (q.counts) {
      ASSERT_NE(n, nullptr);
      EXPECT_EQ(n->num, kDocuments);
    }
    long peak_kib = StatusKiB(testd.pid, "VmHWM");
    EXPECT_LT(peak_kib, limit_kib)
        << "peak " << peak_kib / 1024 << " MiB, before the inserts " << before_kib / 1024
        << " MiB, stored " << (stored >> 20) << " MiB";
  }
  EXPECT_TRUE(Stop(testd));
}
#endif

}  // namespace resources_test
}  // namespace testcluster
