// Change event application survives SIGKILL. Two quarro-testd processes hold the source and the
// destination; a writer changes the source's documents (inserts, replaces, updates, deletes) the
// whole time. The phase runs in a child process (this test binary, re-run on its child test) with
// the test applier, reporting the points it passes on its standard output; the parent kills it
// at a random moment after the groups start (while reading), after a random applied event (while
// dispatching and applying) or right at a checkpoint, and starts it again. Once the writer has
// stopped, commit is persisted and a last run ends at the commit time. The destination then
// holds the source's documents byte for byte.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/tandry/cea_test_applier_for_test.h"
#include "internal/tandry/change_event_application.h"
#include "internal/tandry/coordinator_fixture_for_test.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/resumedata/phase/phase.h"
#include "internal/tandry/resumedata/resume_data.h"
#include "internal/tandry/statistics/stats.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/testd_process_for_test.h"

// Two tests share one binary here: CEAKill acts as parent and CEAKillChild is the body it re-runs
// through RunChild, once per planned kill and once more to finish. The parent hands over both
// cluster URIs in an environment variable and reads marker lines back through a pipe. No progress
// passes between runs in memory: each child restores its position from the metadata stored on the
// destination, which the parent must persist before the first run. Commit may be set only after
// the writer has been joined, so that the last run covers each write.
extern char** environ;

namespace tandry {
namespace change_event_application_kill_test {

namespace bson = quarro::bson;
namespace tc = testcluster;
using coordinator_fixture::QuickRetries;
using quarrogo::uuid::UUID;

constexpr const char* kDB = "db";
constexpr const char* kColl = "k";
// A small id range makes the writer hit the same documents again and again, so the order of events
// on one id matters to the final comparison.
constexpr int kDocIDs = 200;
constexpr const char* kChildEnv = "TANDRY_CEA_KILL_CHILD";
// RunChild compares whole lines with this prefix plus a point name, so the trailing space belongs
// to the protocol, and gtest's own output on the same stream is passed over.
constexpr const char* kMarker = "KILLPOINT ";

// Each process of a test logs into a directory of its own, removed when the process is done.
std::filesystem::path LogDir(pid_t pid) {
  return std::filesystem::temp_directory_path() / ("cea_kill_" + std::to_string(pid));
}

using testd_process::CountAndHash;
using testd_process::PortOf;
using testd_process::RunOn;

UUID UUIDOf(uint16_t port) { return testd_process::UUIDOf(port, kDB, kColl); }
std::pair<size_t, uint64_t> CountAndHash(uint16_t port) { return CountAndHash(port, kDB, kColl); }

tdcontext::C NewCtx(std::shared_ptr<util::dbtypes::testing::LinesWriter> lines) {
  auto flags = std::make_shared<hiddenflags::HiddenFlagValues>();
  // Checkpoints one second apart let a run that is to die at its third checkpoint get there well
  // within the 30 seconds RunChild allows it.
  flags->DispatcherCheckpointIntervalSecs = 1;
  // The phase runs alone, outside a replication run, which would start the oplog monitor.
  flags->DisableOplogMonitor = true;
  return tdcontext::New(base::Context(), {}, shared::logger::NewLogger(lines, eventlog::InfoLevel),
                        flags);
}

std::unique_ptr<Tandry> NewCoordinator(const tdcontext::C& ctx, const std::string& src,
                                       const std::string& dst) {
  tdoptions::Options o;
  o.Cluster0 = src;
  o.Cluster1 = dst;
  o.Verbosity = "INFO";
  o.LogPath = LogDir(::getpid()).string();
  o.DisableTelemetry = true;
  auto [td, c, err] = NewTandry(ctx, o);
  EXPECT_FALSE(err) << err.Message();
  td->SetRetrySettings(QuickRetries());
  EXPECT_FALSE(td->createClientsAndConnectToClusters(ctx, QuickRetries(), src, dst, "coordinator"));
  td->SetUUIDMap(std::make_shared<globalstate::GlobalUUIDMap>(QuickRetries()));
  // The explicit move is required: td is a structured binding, which a return statement does not
  // move implicitly, and a unique_ptr cannot be copied.
  return std::move(td);
}

// One write call per line keeps reports from several applier threads whole, since POSIX makes
// small pipe writes atomic. It also bypasses stdio buffering, so a report is in the pipe before a
// SIGKILL can discard it. The result is dropped on purpose.
void Write(const std::string& line) { (void)!::write(STDOUT_FILENO, line.data(), line.size()); }

// The child: one run of the phase from the persisted state. Run only by the parent below.
TEST(CEAKillChild, DISABLED_RunsThePhase) {
  const char* env = std::getenv(kChildEnv);
  // The DISABLED_ prefix keeps this test out of normal runs; this check also covers someone
  // running disabled tests by hand, where no URIs are supplied.
  if (env == nullptr) GTEST_SKIP() << "run by CEAKill only";
  const std::string arg(env);
  const size_t bar = arg.find('|');
  const std::string src = arg.substr(0, bar);
  const std::string dst = arg.substr(bar + 1);
  auto lines = std::make_shared<util::dbtypes::testing::LinesWriter>();
  const tdcontext::C ctx = NewCtx(lines);
  std::unique_ptr<Tandry> td = NewCoordinator(ctx, src, dst);
  // Takes the host and port out of a URI by skipping an 11-character scheme prefix and stopping at
  // the next slash. A scheme of another length would need a different offset.
  auto host = [](const std::string& uri) { return uri.substr(11, uri.find('/', 11) - 11); };
  const uint16_t src_port = PortOf(host(src));
  const uint16_t dst_port = PortOf(host(dst));
  // Each child starts with a new UUID map, so the namespace is entered again. The UUIDs stay the
  // same from run to run because the parent created both collections before the first child.
  ASSERT_TRUE(td->GetUUIDMap()->InsertCachedEntry(
      ctx, globalstate::NewUUIDEntryWithOpts(kDB, kColl, kColl, UUIDOf(src_port), UUIDOf(dst_port),
                                             {})));
  auto smd = std::make_shared<syncedmetadata::SyncedMetadata>();
  // This is the resume step: it loads what the parent stored at first, or what an earlier, killed
  // child last persisted.
  ASSERT_FALSE(smd->Restore(ctx, "coordinator", QuickRetries(), td->GetDstClient()));
  td->SetSyncedMetaData(smd);
  size_t streams = 0;
  bson::Timestamp start_at{};
  // The stream count comes from the stored resume data, four as the parent sets it up, and must be
  // known before the last-applied timestamps are initialised below.
  smd->CallWithReadData([&](const resumedata::ResumeData* rd, const globalstate::GlobalState* gs) {
    streams = rd->CRUDResumeInfo.size();
    start_at = gs->ChangeStreamStartAtTs;
  });
  td->Stats->InitLastAppliedCrudTs(static_cast<int>(streams), start_at);
  td->LoadSettings->NumEventApplierThreads = 8;
  td->CEAFactories = cea_test_applier::TestFactories(
      [](const cea::types::ParsedEvent&) { Write(std::string(kMarker) + "APPLIED\n"); });
  // The hot-document hook serves as the signal that the phase has got under way. Returning no
  // group and no error gives the driver nothing to wait for, so the phase carries on as usual.
  td->CEAFactories->FlagNonExistentHotDocs = [](const tdcontext::C&, bson::Timestamp) {
    Write(std::string(kMarker) + "STARTED\n");
    return std::pair<std::optional<tdroutinegroup::Group>, LabeledError>();
  };
  ctx.EnableCallbackFailpoint(
      std::string(cea::kCheckpointFailpoint),
      [](quarrogo::failpoints::Failpoint&) { Write(std::string(kMarker) + "CHECKPOINT\n"); });
  auto [phase, cancel] = ctx.WithCancel();
  LabeledError err = td->RunChangeEventApplication(phase, nullptr);
  cancel();
  ASSERT_FALSE(err) << err.Message();
}

// Runs the child until the after-th report of point (then, after delay, kills it), until limit
// passes (then kills it too) or until it ends; true when it ended by itself with success.
bool RunChild(const std::string& src, const std::string& dst, const std::string& point, int after,
              std::chrono::milliseconds delay, std::chrono::seconds limit, bool* killed) {
  // The child's standard output becomes the write end of this pipe. Both original descriptors are
  // closed in the child, and the parent closes its own write end after the spawn; otherwise the
  // read below would never see end of file.
  int fds[2];
  if (::pipe(fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=CEAKillChild.DISABLED_*",
                                   "--gtest_also_run_disabled_tests"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.push_back(*e);
  env_text.push_back(std::string(kChildEnv) + "=" + src + "|" + dst);
  std::vector<char*> envp;
  // Pointers are taken only once env_text is complete, because a later push_back could reallocate
  // the vector and leave them dangling. The same holds for args and argv.
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string want = std::string(kMarker) + point;
  std::string buffer;
  int seen = 0;
  bool kill_now = false;
  char chunk[4096];
  while (!kill_now) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill_now = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the deadline check decides
    // whether to kill.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(fds[0], chunk, sizeof(chunk));
    // End of file means the child has closed its output, normally by exiting; the loop then ends
    // without a kill and the exit status decides the result.
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t nl;
    // A read may end in the middle of a line or hold several, so only complete lines are taken out
    // and the rest waits in the buffer for the next read.
    while ((nl = buffer.find('\n')) != std::string::npos) {
      const std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (!point.empty() && line == want && ++seen == after) kill_now = true;
    }
  }
  if (kill_now) {
    // The child keeps working during the delay. Should it exit meanwhile, its pid cannot be reused
    // before waitpid reaps it, so the signal cannot hit another process.
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
  }
  *killed = kill_now;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A killed child cannot remove its own log directory, so the parent does it, using the child's
  // pid to find the name.
  std::error_code ignored;
  std::filesystem::remove_all(LogDir(pid), ignored);
  // A killed run returns false even when the kill was planned; callers tell the cases apart
  // through killed, which is also true when the time limit ran out.
  return !kill_now && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(CEAKill, SurvivesSigkillWhileReadingDispatchingAndBetweenCheckpoints) {
  // Declared first and so destroyed last, after the coordinator that logs into the directory; it
  // also runs when an ASSERT leaves the test early.
  struct LogDirRemover {
    ~LogDirRemover() {
      std::error_code ignored;
      std::filesystem::remove_all(LogDir(::getpid()), ignored);
    }
  } remove_log_dir;
  testd_process::TestdProcess src_proc("cea_kill_test", "src");
  testd_process::TestdProcess dst_proc("cea_kill_test", "dst");
  ASSERT_FALSE(src_proc.address().empty());
  ASSERT_FALSE(dst_proc.address().empty());
  const std::string src = src_proc.uri("src");
  const std::string dst = dst_proc.uri("dst");
  const uint16_t src_port = PortOf(src_proc.address());
  const uint16_t dst_port = PortOf(dst_proc.address());
  RunOn(src_port, kDB, bson::D{{"create", kColl}});
  RunOn(dst_port, kDB, bson::D{{"create", kColl}});

  auto lines = std::make_shared<util::dbtypes::testing::LinesWriter>();
  const tdcontext::C ctx = NewCtx(lines);
  std::unique_ptr<Tandry> td = NewCoordinator(ctx, src, dst);
  {
    // The start timestamp is taken before the writer exists, so each of its writes lies after it.
    // The destination collection starts empty and can be filled only by applied change events.
    auto [ts, err] = td->FetchSourceLastOpTimeForPartition(ctx);
    ASSERT_FALSE(err) << err.Message();
    globalstate::Options o;
    o.ChangeStreamStartAtTs = ts;
    o.Coordinator = "coordinator";
    o.Replicators = {{"coordinator"}};
    auto gs = std::make_shared<globalstate::GlobalState>(globalstate::New(o));
    (*gs->TandryIDToShardMap)["coordinator"] = {};
    auto smd =
        coordinator_fixture::Holder("coordinator", resumedata::phase::ChangeEventApplication, gs);
    smd->CallWithWriteData([](resumedata::ResumeData* rd, globalstate::GlobalState*) {
      rd->CurrentState = resumedata::StateRunning;
      rd->DirectionMapping = {"cluster0", "cluster1"};
      rd->CRUDResumeInfo.resize(4);
    });
    td->SetSyncedMetaData(smd);
    ASSERT_FALSE(td->PersistTandryDataForTest(
        ctx, td->GetDstClient(),
        syncedmetadata::InsertGlobalState | syncedmetadata::InsertResumeData, {}));
  }

  // The writer: random inserts, replaces, updates and deletes until told to stop.
  std::atomic<bool> stop{false};
  std::atomic<int> ops{0};
  std::thread writer([&] {
    // The fixed seed repeats the sequence of operations, while the kill points below are drawn
    // from random_device and differ from one test run to the next.
    std::mt19937 rng(12345);
    while (!stop.load()) {
      const int32_t id = static_cast<int32_t>(rng() % kDocIDs);
      const int64_t v = static_cast<int64_t>(rng());
      switch (rng() % 4) {
        case 0:
        case 1:  // an upserting replace stands for insert and replace
          // The padding is 64 to 127 characters long, so document sizes vary: v = 130 gives 64 +
          // 130 % 64 = 66.
          RunOn(src_port, kDB,
                bson::D{{"update", kColl},
                        {"updates",
                         bson::A{bson::D{{"q", bson::D{{"_id", id}}},
                                         {"u", bson::D{{"_id", id},
                                                       {"v", v},
                                                       {"pad", std::string(64 + v % 64, 'p')}}},
                                         {"upsert", true}}}}});
          break;
        // Without upsert, an update of an id that is absent at the moment changes nothing; the
        // same goes for the delete below.
        case 2:
          RunOn(
              src_port, kDB,
              bson::D{{"update", kColl},
                      {"updates", bson::A{bson::D{{"q", bson::D{{"_id", id}}},
                                                  {"u", bson::D{{"$set", bson::D{{"w", v}}}}}}}}});
          break;
        default:
          RunOn(src_port, kDB,
                bson::D{{"delete", kColl},
                        {"deletes",
                         bson::A{bson::D{{"q", bson::D{{"_id", id}}}, {"limit", int32_t{1}}}}}});
      }
      ++ops;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  std::mt19937 rng(std::random_device{}());
  struct Kill {
    std::string point;
    int max_after;
  };
  const std::vector<Kill> kills = {{"STARTED", 1},   {"APPLIED", 200}, {"CHECKPOINT", 3},
                                   {"APPLIED", 500}, {"STARTED", 1},   {"CHECKPOINT", 2}};
  int killed_runs = 0;
  for (size_t run = 0; run < kills.size(); ++run) {
    // The result lies in 1 to max_after: for APPLIED with 200, a draw of 1234 gives 1 + 1234 % 200
    // = 35, so the child dies after its 35th applied event. With a maximum of 1 it is the first
    // report.
    const int after = 1 + static_cast<int>(rng() % static_cast<uint32_t>(kills[run].max_after));
    // STARTED is reported once per run, so a random wait of 0 to 1499 ms spreads those kills over
    // the reading that follows. The other points are hit by count and killed at once.
    const auto delay = std::chrono::milliseconds(kills[run].point == "STARTED" ? rng() % 1500 : 0);
    SCOPED_TRACE("run " + std::to_string(run) + " at " + kills[run].point + " #" +
                 std::to_string(after));
    bool killed = false;
    const bool ok =
        RunChild(src, dst, kills[run].point, after, delay, std::chrono::seconds(30), &killed);
    ASSERT_TRUE(killed || ok) << "the child failed";
    if (killed) ++killed_runs;
  }
  stop = true;
  writer.join();
  EXPECT_GT(ops.load(), 100);
  // Two of the six runs may end without a kill; fewer than four kills would prove too little about
  // restarting.
  EXPECT_GE(killed_runs, 4);

  // Commit at the source's current time; the last run ends there.
  {
    // Taken after the writer has been joined, so the commit time is not earlier than its last
    // write.
    auto [commit, err] = td->FetchSourceLastOpTimeForPartition(ctx);
    ASSERT_FALSE(err) << err.Message();
    // The metadata is restored into a new object because the children have moved the stored state
    // on since this coordinator first persisted it.
    auto smd = std::make_shared<syncedmetadata::SyncedMetadata>();
    ASSERT_FALSE(smd->Restore(ctx, "coordinator", QuickRetries(), td->GetDstClient()));
    ASSERT_FALSE(smd->CallWithWriteDataAndPersist(
        ctx, syncedmetadata::UpdateStateField | syncedmetadata::UpdateGlobalState,
        td->GetDstClient(), td->Retryer(),
        [&](const tdcontext::C&, resumedata::ResumeData* rd,
            globalstate::GlobalState* gs) -> LabeledError {
          rd->CurrentState = resumedata::StateCommitting;
          gs->ChangeStreamCommitTs = commit;
          return nullptr;
        }));
  }
  bool killed = false;
  // An empty point matches no line, so only the child's own exit or the 120-second limit ends this
  // run, and running into the limit counts as failure.
  ASSERT_TRUE(RunChild(src, dst, "", 0, {}, std::chrono::seconds(120), &killed))
      << "the last run did not end at the commit time";

  const auto want = CountAndHash(src_port);
  // Two empty collections would compare equal, so the source must hold at least one document for
  // the next check to mean anything.
  EXPECT_GT(want.first, 0u);
  EXPECT_EQ(want, CountAndHash(dst_port));
  td->DisconnectSrcClients(ctx);
  td->DisconnectDstClients(ctx);
  td.reset();
  WaitForTasks();
}

}  // namespace change_event_application_kill_test
}  // namespace tandry
