// The tandry executable as a process: its exit codes, its output, its signals and its log files,
// against two quarro-testd replica sets started here.

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quarro-driver/driver/auth/scram_peer_for_test.h"
#include "tandry-cmd/process_for_test.h"

namespace tandry::cmd {
namespace tandry_process_test {

using testing::HasSubstr;
using testing::Not;
using testing_support::FreeLoopbackPort;
using testing_support::HttpGet;
using testing_support::Process;

// The body of a POST of json to path through libcurl; empty when the request failed.
std::string CurlPost(int port, const std::string& path, const std::string& json) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return "";
  std::string body;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, json.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) -> size_t {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
      });
  const CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return rc == CURLE_OK ? body : "";
}

constexpr const char* kTandry = TANDRY_PATH;
constexpr const char* kTestd = QUARRO_TESTD_PATH;
constexpr const char* kPassword = "s3cretPassw0rdXYZ";

// One replica set of one member; its address once it is ready.
class TestCluster {
 public:
  explicit TestCluster(const std::string& name)
      : proc_(kTestd, {kTestd, "--port", "0", "--replSet", name, "--members", "1"}) {
    if (!proc_.WaitForStdout("\"port\":")) return;
    std::string out = proc_.Stdout();
    size_t at = out.find("\"address\":\"");
    if (at == std::string::npos) return;
    at += 11;
    address_ = out.substr(at, out.find('"', at) - at);
  }
  ~TestCluster() {
    proc_.Signal(SIGTERM);
    proc_.Wait(std::chrono::seconds(20));
  }
  const std::string& address() const { return address_; }

 private:
  Process proc_;
  std::string address_;
};

// Each test gets clusters of its own: a test that starts a sync leaves its metadata on them, and a
// later tandry on the same clusters would continue that sync instead of waiting idle.
class TandryProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster0_ = std::make_unique<TestCluster>("rs0");
    cluster1_ = std::make_unique<TestCluster>("rs1");
    ASSERT_FALSE(cluster0_->address().empty());
    ASSERT_FALSE(cluster1_->address().empty());
    dir_ = std::filesystem::temp_directory_path() /
           ("tandry_process_test_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Cluster0() const { return "quarrodb://" + cluster0_->address() + "/?replicaSet=rs0"; }
  std::string Cluster1() const { return "quarrodb://" + cluster1_->address() + "/?replicaSet=rs1"; }

  // tandry with both connection strings, a free --port and the extra arguments.
  std::unique_ptr<Process> StartTandry(std::vector<std::string> extra = {}) {
    port_ = FreeLoopbackPort();
    std::vector<std::string> args = {kTandry,    "--cluster0", Cluster0(),           "--cluster1",
                                     Cluster1(), "--port",     std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Process>(kTandry, args);
  }

  // StartTandry under a shell's "ulimit <limit>" (such as "-n 256"); the process is tandry's
  // own, the shell having handed it over.
  std::unique_ptr<Process> StartTandryWithLimit(const std::string& limit,
                                                std::vector<std::string> extra = {}) {
    port_ = FreeLoopbackPort();
    const std::string script = "ulimit " + limit + " && exec \"$0\" \"$@\"";
    std::vector<std::string> args = {
        "/bin/sh",  "-c",         script,     kTandry,  "--cluster0",
        Cluster0(), "--cluster1", Cluster1(), "--port", std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Process>("/bin/sh", args);
  }

  // Asks for the progress until the REST server answers and initialization has ended (bounded).
  std::string ProgressOnceReady(Process& p) {
    std::string answer;
    for (int i = 0; i < 1200 && p.started(); ++i) {
      answer = HttpGet(port_, "/api/v1/progress");
      if (answer.find("\"IDLE\"") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return answer;
  }

  // Starts a sync through the REST API with tandry run with args, and kills that tandry
  // (SIGKILL) once replication has reached its first phase; metrics, when given, receives the
  // /metrics page served just before the kill.
  void StartASyncAndKillIt(const std::vector<std::string>& args, std::string* metrics = nullptr) {
    Process first(kTandry, args);
    ASSERT_THAT(ProgressOnceReady(first), HasSubstr("\"state\":\"IDLE\""));
    ASSERT_EQ(R"({"success":true})",
              CurlPost(port_, "/api/v1/start", R"({"source":"cluster0","destination":"cluster1"})"))
        << first.Stderr();
    ASSERT_TRUE(first.WaitForStderr("Starting initializing collections and indexes phase."))
        << first.Stderr();
    if (metrics != nullptr) *metrics = HttpGet(port_, "/metrics");
    first.Signal(SIGKILL);
    EXPECT_EQ(first.Wait(), 128 + SIGKILL);
  }

  std::unique_ptr<TestCluster> cluster0_;
  std::unique_ptr<TestCluster> cluster1_;
  std::filesystem::path dir_;
  int port_ = 0;
};

TEST_F(TandryProcess, VersionAndHelpExitZero) {
  {
    Process p(kTandry, {kTandry, "--version"});
    ASSERT_EQ(p.Wait(), 0) << p.Stderr();
    std::string out = p.Stdout();
    EXPECT_TRUE(out.starts_with("version: 1.22.0\ngit version: ")) << out;
    EXPECT_THAT(out, HasSubstr("\n   toolchain: "));
    EXPECT_THAT(out, HasSubstr("\n   os: linux\n   arch: amd64\n   compiler: "));
    // This build records no tags.
    EXPECT_THAT(out, Not(HasSubstr("build tags:")));
  }
  {
    Process p(kTandry, {kTandry, "--help"});
    ASSERT_EQ(p.Wait(), 0) << p.Stderr();
    EXPECT_THAT(p.Stdout(), HasSubstr("tandry [global options]"));
    EXPECT_THAT(p.Stdout(), HasSubstr("--cluster0"));
    EXPECT_THAT(p.Stdout(), Not(HasSubstr("--pprofPort")));
  }
}

TEST_F(TandryProcess, EarlyErrorsExitOneWithTheFatalLine) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no flags", {}, "missing required options: --cluster0 and --cluster1"},
      {"only cluster0",
       {"--cluster0", Cluster0()},
       "missing required options: --cluster0 and --cluster1"},
      {"bogus verbosity",
       {"--cluster0", Cluster0(), "--cluster1", Cluster1(), "--port",
        std::to_string(FreeLoopbackPort()), "--verbosity", "bogus"},
       "bogus is not in the allowed verbosity levels: {TRACE, DEBUG, INFO, WARN, ERROR, FATAL, "
       "PANIC}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {kTandry};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Process p(kTandry, args);
    ASSERT_EQ(p.Wait(), 1) << p.Stderr();
    EXPECT_THAT(p.Stderr(), HasSubstr(c.want));
    EXPECT_THAT(p.Stderr(), HasSubstr("\"level\":\"fatal\""));
    // The standard output is a pipe, not a terminal: no help text.
    EXPECT_EQ(p.Stdout(), "");
  }
  Process p(kTandry, {kTandry});
  ASSERT_EQ(p.Wait(), 1);
  EXPECT_THAT(p.Stderr(), HasSubstr("Tandry exited with an error."));
  EXPECT_THAT(p.Stderr(), HasSubstr("tandry exited during initialization"));
  EXPECT_THAT(p.Stderr(), HasSubstr("invalidUserInputError"));
}

TEST_F(TandryProcess, ServesProgressAndExitsZeroOnSigterm) {
  auto p = StartTandry();
  std::string answer = ProgressOnceReady(*p);
  EXPECT_THAT(answer, HasSubstr("200 OK"));
  EXPECT_THAT(answer, HasSubstr("\"state\":\"IDLE\""));
  EXPECT_THAT(answer, HasSubstr("\"tandryID\":\"coordinator\""));
  EXPECT_THAT(answer, HasSubstr("\"success\":true"));
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Stderr();
  EXPECT_THAT(p->Stderr(), HasSubstr("Web server was shut down."));
  EXPECT_THAT(p->Stderr(), HasSubstr("received os signal"));
  EXPECT_THAT(p->Stderr(), HasSubstr("\"Version info\""));
  EXPECT_THAT(p->Stderr(), HasSubstr("\"Tandry Options\""));
  EXPECT_THAT(p->Stderr(), HasSubstr("\"Tandry HiddenFlags\""));
}

// The soft open-file limit handed down goes up to the hard one at start, and the line that says
// so tells the REST server's share of it.
TEST_F(TandryProcess, RaisesTheSoftOpenFileLimitToTheHardOne) {
  rlimit mine{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max == RLIM_INFINITY || mine.rlim_max <= 512) {
    GTEST_SKIP() << "the hard open-file limit leaves nothing to raise";
  }
  auto p = StartTandryWithLimit("-S -n 512");
  ASSERT_THAT(ProgressOnceReady(*p), HasSubstr("\"state\":\"IDLE\"")) << p->Stderr();
  std::ifstream limits("/proc/" + std::to_string(p->pid()) + "/limits");
  std::string line;
  while (std::getline(limits, line) && !line.starts_with("Max open files")) {
  }
  const std::string hard = std::to_string(mine.rlim_max);
  EXPECT_THAT(line, testing::MatchesRegex("Max open files +" + hard + " +" + hard + " +files *"));
  EXPECT_THAT(p->Stderr(), HasSubstr(R"("openFileLimit":)" + hard + R"(,"hardOpenFileLimit":)" +
                                     hard + R"(,"raisedFrom":512,"restConnections":)"));
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Stderr();
}

TEST_F(TandryProcess, SigpipeIsIgnoredAndASecondSigintChangesNothing) {
  auto p = StartTandry();
  ASSERT_THAT(ProgressOnceReady(*p), HasSubstr("\"IDLE\""));
  p->Signal(SIGPIPE);
  EXPECT_THAT(HttpGet(port_, "/api/v1/progress"), HasSubstr("\"IDLE\""));
  p->Signal(SIGINT);
  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait(), 0) << p->Stderr();
  EXPECT_THAT(p->Stderr(), HasSubstr("Web server was shut down."));
}

TEST_F(TandryProcess, Sigusr1RotatesTheLogFile) {
  auto p = StartTandry({"--logPath", dir_.string()});
  ASSERT_THAT(ProgressOnceReady(*p), HasSubstr("\"IDLE\""));
  auto backups = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      if (e.path().filename() != "tandry.log") ++n;
    }
    return n;
  };
  ASSERT_TRUE(std::filesystem::exists(dir_ / "tandry.log"));
  const int before = backups();
  p->Signal(SIGUSR1);
  for (int i = 0; i < 400 && backups() == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_GT(backups(), before);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Stderr();
}

TEST_F(TandryProcess, FatalLogFileHoldsOnlyTheFatalLineAndTheDelayKeepsTheProcess) {
  // The REST server cannot listen on a port that is taken: a fatal start-up error.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int taken = ntohs(addr.sin_port);

  const auto start = std::chrono::steady_clock::now();
  Process p(kTandry, {kTandry, "--cluster0", Cluster0(), "--cluster1", Cluster1(), "--port",
                      std::to_string(taken), "--fatalLogPath", dir_.string(),
                      "--fatalErrorDelayBeforeExitSecs", "2"});
  ASSERT_EQ(p.Wait(), 1) << p.Stderr();
  ::close(fd);
  // The delay writer sleeps before the process may end.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_THAT(p.Stderr(), HasSubstr("Web server failed to start"));

  std::ifstream in(dir_ / "tandry_fatal.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("\"level\":\"fatal\""));
  EXPECT_THAT(lines[0], HasSubstr("Tandry exited with an error."));
  EXPECT_THAT(lines[0], HasSubstr("\"tandryID\":\"coordinator\""));
}

TEST_F(TandryProcess, ConfigFileSuppliesTheConnectionStrings) {
  port_ = FreeLoopbackPort();
  const std::filesystem::path config = dir_ / "tandry.yaml";
  {
    std::ofstream out(config);
    out << "cluster0: \"" << Cluster0() << "\"\n"
        << "cluster1: \"" << Cluster1() << "\"\n"
        << "port: " << port_ << "\n"
        << "id: fromConfig\n";
  }
  Process p(kTandry, {kTandry, "--config", config.string()});
  std::string answer = ProgressOnceReady(p);
  EXPECT_THAT(answer, HasSubstr("\"tandryID\":\"fromConfig\""));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
}

TEST_F(TandryProcess, ConfigKeysThatNameNoFlagAreWarnedOnStderrAndInTheLog) {
  port_ = FreeLoopbackPort();
  const std::filesystem::path config = dir_ / "tandry.yaml";
  {
    std::ofstream out(config);
    out << "cluster0: \"" << Cluster0() << "\"\n"
        << "cluster1: \"" << Cluster1() << "\"\n"
        << "port: " << port_ << "\n"
        << "disableTelemtry: true\n"
        << "logPath: " << dir_.string() << "\n";
  }
  Process p(kTandry, {kTandry, "--config", config.string()});
  // The file is still read: the connection strings, the port and the log's place apply.
  EXPECT_THAT(ProgressOnceReady(p), HasSubstr("\"IDLE\""));
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(), 0) << p.Stderr();
  const std::string warning =
      R"(unknown configuration key \"disableTelemtry\" (no such flag; did you mean \"disableTelemetry\"?))";
  EXPECT_THAT(p.Stderr(), HasSubstr("tandry: warning: unknown configuration key "
                                    "\"disableTelemtry\" (no such flag; did you mean "
                                    "\"disableTelemetry\"?)\n"));
  std::ifstream in(dir_ / "tandry.log");
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(log, HasSubstr(warning));
  EXPECT_THAT(log, HasSubstr(R"("key":"disableTelemtry","nearestFlag":"disableTelemetry")"));
}

TEST_F(TandryProcess, APasswordInAConnectionStringIsNeverWritten) {
  port_ = FreeLoopbackPort();
  const std::string with_password =
      "quarrodb://ada:" + std::string(kPassword) + "@" + cluster0_->address() + "/?replicaSet=rs0";
  Process p(kTandry, {kTandry, "--cluster0", with_password, "--cluster1", Cluster1(), "--port",
                      std::to_string(port_), "--logPath", dir_.string()});
  // The user does not exist: initialization connects to both clusters to find the sync's
  // direction, fails to authenticate and ends the process, naming the cluster but never the
  // password.
  std::string answer = HttpGet(port_, "/api/v1/progress");
  EXPECT_EQ(p.Wait(std::chrono::seconds(180)), 1) << p.Stderr();
  EXPECT_THAT(p.Stderr(), HasSubstr("Authentication failed"));
  EXPECT_THAT(p.Stdout() + p.Stderr() + answer, Not(HasSubstr(kPassword)));
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_THAT(content, Not(HasSubstr(kPassword))) << e.path();
  }
}

// A start request over HTTP runs the whole start: the instance is elected coordinator and the
// process still ends normally on a stop signal.
TEST_F(TandryProcess, StartThroughTheRESTAPIElectsTheCoordinator) {
  // The clusters run without users: a write block would hold back the sync's own metadata writes
  // once replication begins.
  auto p = StartTandry({"--disableWriteBlocking"});
  ASSERT_THAT(ProgressOnceReady(*p), HasSubstr("\"state\":\"IDLE\""));
  EXPECT_EQ(R"({"success":true})",
            CurlPost(port_, "/api/v1/start", R"({"source":"cluster0","destination":"cluster1"})"))
      << p->Stderr();
  EXPECT_THAT(HttpGet(port_, "/api/v1/progress"), HasSubstr("\"state\":\"RUNNING\""));
  // Replication has reached its first phase, whose work this build waits in.
  EXPECT_TRUE(p->WaitForStderr("Starting initializing collections and indexes phase."));
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Stderr();
  EXPECT_THAT(p->Stderr(), HasSubstr("Start handler called."));
  EXPECT_THAT(p->Stderr(),
              HasSubstr("The global state document was successfully created. This tandry is now "
                        "the coordinator."));
}

// A sync killed with SIGKILL inside a phase continues from the persisted phase when the same
// command line starts again: the restart finds the sync's direction on the clusters, connects,
// and walks on from there instead of waiting for a start request.
TEST_F(TandryProcess, AKilledSyncContinuesFromItsPersistedPhase) {
  port_ = FreeLoopbackPort();
  const std::vector<std::string> args = {
      kTandry,  "--cluster0",          Cluster0(),         "--cluster1", Cluster1(),
      "--port", std::to_string(port_), "--syncStartDelay", "0",          "--disableWriteBlocking"};
  ASSERT_NO_FATAL_FAILURE(StartASyncAndKillIt(args));

  Process second(kTandry, args);
  ASSERT_TRUE(second.WaitForStderr("Starting initializing collections and indexes phase."))
      << second.Stderr();
  EXPECT_THAT(HttpGet(port_, "/api/v1/progress"), HasSubstr("\"state\":\"RUNNING\""));
  EXPECT_THAT(second.Stderr(), HasSubstr("\"phase\":\"initializing collections and indexes\""));
  EXPECT_THAT(second.Stderr(), Not(HasSubstr("Start handler called.")));
  second.Signal(SIGTERM);
  EXPECT_EQ(second.Wait(), 0) << second.Stderr();
}

// At a small open-file limit that cannot be raised, REST clients far past the front's cap leave
// the sync the descriptors it needs: a resume while hundreds of connections are held (more than
// the limit itself) connects to both clusters at once and replication goes on.
TEST_F(TandryProcess, RESTClientsPastTheCapLeaveAResumeItsDescriptors) {
  auto p = StartTandryWithLimit("-n 256", {"--syncStartDelay", "0", "--disableWriteBlocking"});
  ASSERT_THAT(ProgressOnceReady(*p), HasSubstr("\"state\":\"IDLE\"")) << p->Stderr();
  EXPECT_THAT(p->Stderr(),
              HasSubstr(R"("openFileLimit":256,"hardOpenFileLimit":256,"restConnections":64)"));
  ASSERT_EQ(R"({"success":true})",
            CurlPost(port_, "/api/v1/start", R"({"source":"cluster0","destination":"cluster1"})"))
      << p->Stderr();
  ASSERT_TRUE(p->WaitForStderr("Starting change event application phase.")) << p->Stderr();
  ASSERT_EQ(R"({"success":true})", CurlPost(port_, "/api/v1/pause", "{}")) << p->Stderr();

  // Clients that connect and send nothing, each holding its connection.
  std::vector<int> held;
  for (int i = 0; i < 300; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << i;
  }
  EXPECT_EQ(R"({"success":true})", CurlPost(port_, "/api/v1/resume", "{}")) << p->Stderr();
  EXPECT_THAT(HttpGet(port_, "/api/v1/progress"), HasSubstr("\"state\":\"RUNNING\""));
  for (int fd : held) ::close(fd);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Stderr();
  EXPECT_THAT(p->Stderr(), HasSubstr("Resume handler called."));
  EXPECT_THAT(p->Stderr(), Not(HasSubstr("Too many open files")));
}

// Each distinct label that names the sync or the instance on the gauges of a /metrics page that
// are read at each scrape (the phase and the change event application stage), as `key="value"`.
// (A measurement recorded before the names were known keeps the placeholders, on either road.)
std::set<std::string> NamingLabels(const std::string& page) {
  std::set<std::string> out;
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("tandry_phase{", 0) != 0 && line.rfind("tandry_cea_stage{", 0) != 0) continue;
    for (const std::string key : {"tandry_id=\"", "tandry_session_uuid=\""}) {
      const size_t at = line.find(key);
      if (at == std::string::npos) {
        out.insert(key + "<missing>");
        continue;
      }
      const size_t value = at + key.size();
      out.insert(key + line.substr(value, line.find('"', value) - value) + "\"");
    }
  }
  return out;
}

// A restarted sync's metrics name the same sync and instance as before the restart: dashboards
// keep matching, and the instances of one sync stay apart.
TEST_F(TandryProcess, ARestartedSyncsMetricsCarryTheSameNames) {
  port_ = FreeLoopbackPort();
  const std::vector<std::string> args = {
      kTandry,  "--cluster0",          Cluster0(),         "--cluster1", Cluster1(),
      "--port", std::to_string(port_), "--syncStartDelay", "0",          "--disableWriteBlocking"};
  std::string before;
  ASSERT_NO_FATAL_FAILURE(StartASyncAndKillIt(args, &before));
  const std::set<std::string> names = NamingLabels(before);
  ASSERT_EQ(names.size(), 2u) << before;
  for (const std::string& n : names) EXPECT_THAT(n, Not(HasSubstr("UNDEFINED"))) << n;

  // The restarted sync goes on from wherever the first one was; its gauges appear once it has
  // read the persisted state.
  Process second(kTandry, args);
  std::string after;
  for (int i = 0; i < 1200 && second.started(); ++i) {
    after = HttpGet(port_, "/metrics");
    if (!NamingLabels(after).empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(NamingLabels(after), names) << after;
  second.Signal(SIGTERM);
  EXPECT_EQ(second.Wait(), 0) << second.Stderr();
}

// A pause sent as soon as a restarted sync's REST server answers is refused as too early, with the
// progress saying INITIALIZING, never as a pause of an idle instance. The restart delay holds the
// restarted tandry before it reads the persisted state, so the pause always lands there.
TEST_F(TandryProcess, APauseRightAfterARestartIsRefusedAsStillInitializing) {
  port_ = FreeLoopbackPort();
  auto args = [&](const std::string& delay) {
    return std::vector<std::string>{kTandry,
                                    "--cluster0",
                                    Cluster0(),
                                    "--cluster1",
                                    Cluster1(),
                                    "--port",
                                    std::to_string(port_),
                                    "--syncStartDelay",
                                    delay,
                                    "--disableWriteBlocking"};
  };
  ASSERT_NO_FATAL_FAILURE(StartASyncAndKillIt(args("0")));

  Process second(kTandry, args("3600"));
  std::string reply;
  for (int i = 0; i < 1200 && reply.empty() && second.started(); ++i) {
    reply = CurlPost(port_, "/api/v1/pause", "{}");
    if (reply.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_THAT(reply, HasSubstr("\"success\":false")) << second.Stderr();
  EXPECT_THAT(reply, HasSubstr("\"error\":\"TandryNotInitialized\""));
  EXPECT_THAT(HttpGet(port_, "/api/v1/progress"), HasSubstr("\"state\":\"INITIALIZING\""));
  second.Signal(SIGTERM);
  EXPECT_EQ(second.Wait(), 0) << second.Stderr();
  EXPECT_THAT(second.Stderr(), HasSubstr("Pause handler called."));
}

// A server whose SCRAM iteration count would keep the login hashing for minutes ends the start at
// once: the fatal line names the count, and nothing was hashed for the server to check.
TEST(TandryLogin, AServerAskingForTooManyIterationsEndsTheStartNamingTheCount) {
  quarro::auth::ScramPeerForTest peer0(2'000'000'000);
  quarro::auth::ScramPeerForTest peer1(2'000'000'000);
  Process p(kTandry, {kTandry, "--cluster0", "quarrodb://ada:pencil@" + peer0.address() + "/",
                      "--cluster1", "quarrodb://ada:pencil@" + peer1.address() + "/", "--port",
                      std::to_string(FreeLoopbackPort())});
  EXPECT_EQ(p.Wait(), 1) << p.Stderr();
  EXPECT_THAT(p.Stderr(),
              HasSubstr("server requested iteration count 2000000000, above the maximum 10000000"));
  EXPECT_THAT(p.Stderr(), HasSubstr("\"level\":\"fatal\""));
  EXPECT_GE(peer0.SaslStarts() + peer1.SaslStarts(), 1);
  EXPECT_EQ(peer0.SaslContinues() + peer1.SaslContinues(), 0);
}

}  // namespace tandry_process_test
}  // namespace tandry::cmd
