// The collection copy phase survives SIGKILL. Two quarro-testd processes hold the source and the
// destination; the phase runs in a child process (this test binary, re-run on its child test),
// which reports the points it passes on its standard output. The parent kills it right after a
// chosen point (while sampling, inside a partition, between partitions) and starts it again until
// a run completes. Then every partition is done, each collection's partitions chain without a
// gap, and the destination holds the source's documents byte for byte.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/tandry/coordinator_fixture_for_test.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/partitions/partition.h"
#include "internal/tandry/partitions/store.h"
#include "internal/tandry/resumedata/phase/phase.h"
#include "internal/tandry/statistics/collection_stats.h"
#include "internal/tandry/statistics/stats.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/testd_process_for_test.h"

extern char** environ;

namespace tandry {
namespace collection_copy_kill_test {

namespace bson = quarro::bson;
namespace pt = partitions;
namespace tc = testcluster;
using coordinator_fixture::QuickRetries;
using quarrogo::uuid::UUID;

constexpr const char* kDB = "db";
constexpr int kCollections = 4;
constexpr int kDocsPerCollection = 1500;
constexpr int kPartitionSize = 48 * 1024;
constexpr const char* kChildEnv = "TANDRY_COLLECTION_COPY_KILL_CHILD";
constexpr const char* kMarker = "KILLPOINT ";

// Each process of a test logs into a directory of its own, removed when the process is done.
std::filesystem::path LogDir(pid_t pid) {
  return std::filesystem::temp_directory_path() / ("collection_copy_kill_" + std::to_string(pid));
}

std::string CollName(int i) { return "k" + std::to_string(i); }

using testd_process::PortOf;
using testd_process::RunOn;

UUID UUIDOf(uint16_t port, const std::string& coll) {
  return testd_process::UUIDOf(port, kDB, coll);
}
std::pair<size_t, uint64_t> CountAndHash(uint16_t port, const std::string& coll) {
  return testd_process::CountAndHash(port, kDB, coll);
}

using testd_process::TestdProcess;

// A coordinator over both clusters for set-up and checks, with the collections in its UUID map.
class Coordinator {
 public:
  Coordinator(const tdcontext::C& ctx, const std::string& src, const std::string& dst) : ctx_(ctx) {
    tdoptions::Options o;
    o.Cluster0 = src;
    o.Cluster1 = dst;
    o.Verbosity = "INFO";
    o.LogPath = LogDir(::getpid()).string();
    o.DisableTelemetry = true;
    auto [td, c, err] = NewTandry(ctx, o);
    EXPECT_FALSE(err) << err.Message();
    td_ = std::move(td);
    td_->SetRetrySettings(QuickRetries());
    LabeledError cerr =
        td_->createClientsAndConnectToClusters(ctx, QuickRetries(), src, dst, "coordinator");
    EXPECT_FALSE(cerr) << cerr.Message();
    td_->SetUUIDMap(std::make_shared<globalstate::GlobalUUIDMap>(QuickRetries()));
  }
  ~Coordinator() {
    td_->DisconnectSrcClients(ctx_);
    td_->DisconnectDstClients(ctx_);
  }
  // The collections k0.. of both sides in the UUID map and the statistics.
  void Register(uint16_t src_port, uint16_t dst_port) {
    for (int i = 0; i < kCollections; ++i) {
      const UUID src = UUIDOf(src_port, CollName(i));
      const UUID dst = UUIDOf(dst_port, CollName(i));
      td_->GetUUIDMap()->InsertCachedEntry(
          ctx_, globalstate::NewUUIDEntryWithOpts(kDB, CollName(i), CollName(i), src, dst, {}));
      td_->Stats->AddCollectionStats(
          statistics::NewCollectionStats(QuickRetries(), "coordinator", kDocsPerCollection * 300,
                                         kDocsPerCollection, src, 1, 0, 0, 0, 0));
    }
  }
  Tandry& td() { return *td_; }

 private:
  const tdcontext::C& ctx_;
  std::unique_ptr<Tandry> td_;
};

tdcontext::C NewCtx(std::shared_ptr<util::dbtypes::testing::LinesWriter> lines,
                    int partition_size) {
  auto flags = std::make_shared<hiddenflags::HiddenFlagValues>();
  flags->PartitionSizeInBytes = partition_size;
  return tdcontext::New(base::Context(), {}, shared::logger::NewLogger(lines, eventlog::InfoLevel),
                        flags);
}

// The child: one run of the phase, reporting the points it passes. Run only by the parent below.
TEST(CollectionCopyKillChild, DISABLED_RunsThePhase) {
  const char* env = std::getenv(kChildEnv);
  if (env == nullptr) GTEST_SKIP() << "run by CollectionCopyKill only";
  const std::string arg(env);
  const size_t bar = arg.find('|');
  const std::string src = arg.substr(0, bar);
  const std::string dst = arg.substr(bar + 1);
  auto lines = std::make_shared<util::dbtypes::testing::LinesWriter>();
  const tdcontext::C ctx = NewCtx(lines, kPartitionSize);
  Coordinator coordinator(ctx, src, dst);
  Tandry& td = coordinator.td();
  auto host = [](const std::string& uri) { return uri.substr(11, uri.find('/', 11) - 11); };
  coordinator.Register(PortOf(host(src)), PortOf(host(dst)));
  auto smd = std::make_shared<syncedmetadata::SyncedMetadata>();
  ASSERT_FALSE(smd->Restore(ctx, "coordinator", QuickRetries(), td.GetDstClient()));
  td.SetSyncedMetaData(smd);

  for (const char* point :
       {"SampleAndCreatePartitionFailpoint", "BufferServiceInsertFailpoint", "PartitionFinished"}) {
    const std::string line = std::string(kMarker) + point + "\n";
    ctx.EnableCallbackFailpoint(point, [line](quarrogo::failpoints::Failpoint&) {
      (void)!::write(STDOUT_FILENO, line.data(), line.size());
    });
  }
  LabeledError err = td.runCollectionCopy(ctx);
  ASSERT_FALSE(err) << err.Message();
}

// Runs the child until it reaches the after-th report of point (then kills it) or ends; true
// when it ended by itself with success.
bool RunChild(const std::string& src, const std::string& dst, const std::string& point, int after,
              bool* killed) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<std::string> args = {"/proc/self/exe",
                                   "--gtest_filter=CollectionCopyKillChild.DISABLED_RunsThePhase",
                                   "--gtest_also_run_disabled_tests"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.push_back(*e);
  env_text.push_back(std::string(kChildEnv) + "=" + src + "|" + dst);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return false;
  }
  std::string buffer;
  int seen = 0;
  *killed = false;
  char chunk[4096];
  const std::string want = std::string(kMarker) + point;
  while (!*killed) {
    const ssize_t n = ::read(fds[0], chunk, sizeof(chunk));
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
      const std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (!point.empty() && line == want && ++seen == after) {
        ::kill(pid, SIGKILL);
        *killed = true;
        break;
      }
    }
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::error_code ignored;
  std::filesystem::remove_all(LogDir(pid), ignored);
  return !*killed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(CollectionCopyKill, SurvivesSigkillAtEveryKindOfPoint) {
  struct LogDirRemover {
    ~LogDirRemover() {
      std::error_code ignored;
      std::filesystem::remove_all(LogDir(::getpid()), ignored);
    }
  } remove_log_dir;
  TestdProcess src_proc("collection_copy_kill_test", "src");
  TestdProcess dst_proc("collection_copy_kill_test", "dst");
  ASSERT_FALSE(src_proc.address().empty());
  ASSERT_FALSE(dst_proc.address().empty());
  const std::string src = src_proc.uri("src");
  const std::string dst = dst_proc.uri("dst");
  const uint16_t src_port = PortOf(src_proc.address());
  const uint16_t dst_port = PortOf(dst_proc.address());

  // The source's documents, the destination's empty collections, and the persisted sync.
  std::mt19937 rng(std::random_device{}());
  for (int i = 0; i < kCollections; ++i) {
    RunOn(dst_port, kDB, bson::D{{"create", CollName(i)}});
    for (int start = 0; start < kDocsPerCollection; start += 500) {
      bson::A docs;
      for (int id = start; id < start + 500; ++id) {
        docs.push_back(bson::D{{"_id", int32_t{id * 7 + i}},
                               {"v", static_cast<int64_t>(rng())},
                               {"pad", std::string(200 + rng() % 100, 'p')}});
      }
      RunOn(src_port, kDB, bson::D{{"insert", CollName(i)}, {"documents", docs}});
    }
  }
  auto lines = std::make_shared<util::dbtypes::testing::LinesWriter>();
  const tdcontext::C ctx = NewCtx(lines, kPartitionSize);
  {
    Coordinator coordinator(ctx, src, dst);
    Tandry& td = coordinator.td();
    auto [ts, err] = td.FetchSourceLastOpTimeForPartition(ctx);
    ASSERT_FALSE(err) << err.Message();
    globalstate::Options o;
    o.ChangeStreamStartAtTs = ts;
    o.Coordinator = "coordinator";
    o.Replicators = {{"coordinator"}};
    auto gs = std::make_shared<globalstate::GlobalState>(globalstate::New(o));
    (*gs->TandryIDToShardMap)["coordinator"] = {};
    td.SetSyncedMetaData(
        coordinator_fixture::Holder("coordinator", resumedata::phase::CollectionCopy, gs));
    ASSERT_FALSE(td.PersistTandryDataForTest(
        ctx, td.GetDstClient(),
        syncedmetadata::InsertGlobalState | syncedmetadata::InsertResumeData, {}));
    ASSERT_FALSE(pt::CreatePartitionColl(ctx, td.Retryer(), *td.GetDstClient()));
  }

  // Kills at each kind of point in turn, at a random report of it; the runs after them go on
  // unkilled until one completes.
  const std::vector<std::string> points = {"SampleAndCreatePartitionFailpoint",
                                           "BufferServiceInsertFailpoint", "PartitionFinished",
                                           "BufferServiceInsertFailpoint", "PartitionFinished"};
  int kills = 0;
  bool completed = false;
  for (size_t run = 0; run < points.size() + 3 && !completed; ++run) {
    const std::string point = run < points.size() ? points[run] : "";
    const int after = 1 + static_cast<int>(rng() % 4);
    bool killed = false;
    SCOPED_TRACE("run " + std::to_string(run) + " at " + point + " #" + std::to_string(after));
    completed = RunChild(src, dst, point, after, &killed);
    if (killed) ++kills;
    // A run that was to be killed but ended first (its point came fewer times) is a success too.
    if (!killed && !completed) FAIL() << "the child failed";
  }
  ASSERT_TRUE(completed);
  EXPECT_GE(kills, 1);

  // Every partition done, chained per collection, and the documents byte for byte.
  Coordinator coordinator(ctx, src, dst);
  coordinator.Register(src_port, dst_port);
  for (int i = 0; i < kCollections; ++i) {
    SCOPED_TRACE(CollName(i));
    const UUID uuid = UUIDOf(src_port, CollName(i));
    const bson::D filter{{"_id.srcUUID", bson::Value::Of(uuid)}};
    auto [parts, err] = pt::GetPartitionsWithFilterWithRetryer(
        ctx, QuickRetries(), *coordinator.td().GetDstClient(),
        base::reflect::Value::OfConst(filter));
    ASSERT_FALSE(err) << err.Message();
    ASSERT_FALSE(parts.empty());
    std::sort(parts.begin(), parts.end(), [](const PartitionPtr& a, const PartitionPtr& b) {
      return a->Key.Lower.AsInt64() < b->Key.Lower.AsInt64();
    });
    EXPECT_EQ(i, parts.front()->Key.Lower.AsInt64());
    EXPECT_EQ((kDocsPerCollection - 1) * 7 + i, parts.back()->Upper.AsInt64());
    for (size_t k = 0; k < parts.size(); ++k) {
      EXPECT_EQ(pt::PartitionPhaseDone, parts[k]->GetPhase()) << parts[k]->String();
      if (k > 0) {
        EXPECT_TRUE(parts[k]->Key.Lower.Equal(parts[k - 1]->Upper)) << parts[k]->String();
      }
    }
    const auto want = CountAndHash(src_port, CollName(i));
    EXPECT_EQ(static_cast<size_t>(kDocsPerCollection), want.first);
    EXPECT_EQ(want, CountAndHash(dst_port, CollName(i)));
  }
}

}  // namespace collection_copy_kill_test
}  // namespace tandry
