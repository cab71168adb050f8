// The checks over the source's data against in-process test clusters whose statistics a test
// sets: the destination's free space against the source's estimated size, the estimator's
// concurrency, the legacy index refusal and the persisted query settings warning.

#include "internal/tandry/disk_space.h"

#include <gtest/gtest.h>

#include <limits>

#include "internal/tandry/coordinator_fixture_for_test.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/listcatalogspec/listcatalogspec.h"

// Cases name only the fields they set; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tandry {
namespace disk_space_test {

using coordinator_fixture::Side;
namespace api = webserver::api;
namespace bson = quarro::bson;
namespace tc = testcluster;
using quarrogo::versions::ServerVersion;

// Runs the coordinator's checks against two in-process clusters and judges them by the returned
// error, the log lines written and the commands the recorder saw. Use() must come first, since it
// starts the clusters and installs the clients. A test then creates namespaces, sets the sizes the
// clusters report and takes a timestamp with Now(), after the creates so that a listing at that
// time includes them. Log lines pile up over a test, so repeated checks compare counts before and
// after.
constexpr int64_t kGiB = int64_t{1} << 30;

using coordinator_fixture::KindName;

// Installs its own clients in the coordinator, which lets a test choose the version and storage
// kind the checks see and record the commands they send.
class DestinationDiskSpace : public coordinator_fixture::CoordinatorTest {
 protected:
  // A source of the given server version and host, a destination, and a coordinator over
  // recorded clients of both.
  void Use(const std::string& src_version, tc::HostInfo host = {}) {
    tc::ServerOptions o;
    o.version = src_version;
    o.host_info = host;
    // A fatal assertion only leaves the function it is in, so each nested helper is wrapped, and
    // the tests wrap Use() likewise. Otherwise a test would run on without its clusters.
    ASSERT_NO_FATAL_FAILURE(StartSide(src_, false, o));
    ASSERT_NO_FATAL_FAILURE(StartSide(dst_, false));
    ASSERT_NO_FATAL_FAILURE(MakeTandry(src_.uri, dst_.uri));
    base::Result<ServerVersion> v = quarrogo::versions::ParseAnyServerVersion(src_version);
    ASSERT_TRUE(v.has_value());
    // The monitor is put on the options before connecting so that the client is built with it. A
    // failed connection is noted with EXPECT and gives a null client, as ASSERT cannot be used in
    // a lambda that returns a value.
    auto fields = [&](const Side& s, ServerVersion version) {
      auto co = util::dbtypes::testing::SyncOptions(s.uri, "majority");
      co->SetMonitor(recorder_.monitor());
      auto client = quarro::Client::Connect({co});
      EXPECT_TRUE(client.has_value()) << client.error().Message();
      return util::dbtypes::ClientFields{client ? *client : nullptr,
                                         co,
                                         version,
                                         util::dbtypes::CreatePerClientVersionFlags(version),
                                         {}};
    };
    // The version flags come from the version passed here, not from asking the server. The
    // destination is given 7.0 whatever the source's version.
    td_->SetSrcClient(util::dbtypes::NewSourceClient(fields(src_, *v)));
    td_->SetDstClient(util::dbtypes::NewDestinationClient(fields(dst_, ServerVersion(7, 0))));
  }

  // The same clients with another storage kind.
  void SetStorage(bool src_disagg, bool dst_disagg) {
    // Reuses the connected client and its options, so commands still reach the recorder. The
    // version flags are left unset, unlike in Use().
    auto with = [](auto client, bool disagg) {
      util::dbtypes::ClientFields f{
          client->GetClient(), client->GetClientOptions(), client->GetVersion(), std::nullopt,
          disagg ? quarrogo::quarroext::serverstorage::DisaggregatedStorage
                 : quarrogo::quarroext::serverstorage::AttachedStorage};
      return f;
    };
    // Both clients are replaced on each call, so the side passed as false goes back to attached
    // storage.
    td_->SetSrcClient(util::dbtypes::NewSourceClient(with(td_->GetSrcClient(), src_disagg)));
    td_->SetDstClient(util::dbtypes::NewDestinationClient(with(td_->GetDstClient(), dst_disagg)));
  }

  void Create(const std::string& db, const std::string& coll) {
    Run(src_, db, bson::D{{"create", coll}});
  }
  // The view names c1 as its base whether or not the test has created that collection; the
  // views-only test has not.
  void CreateView(const std::string& db, const std::string& view) {
    Run(src_, db, bson::D{{"create", view}, {"viewOn", "c1"}, {"pipeline", bson::A{}}});
  }
  // The whole namespace, such as app.c1, is a single key, and the estimate adds both sizes for it.
  void SetCollSizes(const std::string& ns, int64_t storage, int64_t index) {
    Run(src_, "admin",
        bson::D{{"testClusterSetReported", int32_t{1}},
                {"collStats",
                 bson::D{{ns, bson::D{{"storageSize", storage}, {"totalIndexSize", index}}}}}});
  }
  // Free space is the difference: 75 GiB used of 200 GiB leaves 125 GiB.
  void SetDisk(int64_t used, int64_t total) {
    Run(dst_, "admin",
        bson::D{{"testClusterSetReported", int32_t{1}},
                {"dbStats", bson::D{{"fsUsedSize", used}, {"fsTotalSize", total}}}});
  }
  // By default only the next matching command fails. The tests rely on code 2 not being retried,
  // since a second try would succeed. A mode with skip lets that many commands through first.
  static void FailCommand(const Side& s, const std::string& name, int32_t code,
                          bson::D mode = bson::D{{"times", int32_t{1}}}) {
    Run(s, "admin",
        bson::D{{"configureFailPoint", "failCommand"},
                {"mode", mode},
                {"data", bson::D{{"failCommands", bson::A{name}}, {"errorCode", code}}}});
  }

  // Uses EXPECT because the function returns a value; on failure the test goes on with whatever
  // timestamp came back.
  bson::Timestamp Now() {
    auto [ts, err] = td_->getInitialStartTimestamp(ctx_);
    EXPECT_FALSE(err) << err.Message();
    return ts;
  }

  size_t Count(const std::string& message) const { return lines_->WithMessage(message).size(); }
};

// Written only when the comparison is reached, so its absence shows that the check ended earlier.
constexpr std::string_view kChecked =
    "Checked the destination's free disk space against the estimated source data size.";

// The source stays at 80 GiB of data and 20 GiB of indexes, so each comparison needs 100 * 1.25 =
// 125 GiB. Only the destination, the request and the failpoints change between cases.
TEST_F(DestinationDiskSpace, FreeSpaceAgainstTheEstimateWithItsMargin) {
  ASSERT_NO_FATAL_FAILURE(Use("7.0.18"));
  Create("app", "c1");
  CreateView("app", "v");
  SetCollSizes("app.c1", 80 * kGiB, 20 * kGiB);
  const bson::Timestamp ts = Now();
  // The check looks only at whether this pointer is null, so an empty state is enough to stand for
  // a sync that has already started.
  globalstate::GlobalState persisted;

  struct Case {
    std::string name;
    int64_t used = 0, total = 0;
    bool follower = false, skip = false, disk_full = false, fail_db_stats = false;
    std::string line;     // written once ("" for none)
    std::string message;  // the refusal, "" for a pass
    bool reads = true;    // whether the filesystem was read
  };
  // The first two cases lie on either side of the limit: 200 - 75 leaves exactly 125 GiB and
  // passes, while 124.99 GiB is refused. The skipped, follower and unreadable cases report a full
  // disk, so they would be refused if the comparison were made; their passing shows that it was
  // not. The case without a filesystem size leaves used and total at 0.
  const std::vector<Case> cases = {
      {.name = "125 GiB free for 100 GiB",
       .used = 75 * kGiB,
       .total = 200 * kGiB,
       .line = std::string(kChecked)},
      {.name = "124.99 GiB free",
       .used = 200 * kGiB - static_cast<int64_t>(124.99 * kGiB),
       .total = 200 * kGiB,
       .line = std::string(kChecked),
       .message = "the destination cluster's filesystem has 124.99 GiB free, but the migration "
                  "requires an estimated 125.00 GiB (source data and index size with a 1.25x "
                  "safety margin). Free up disk space on the destination and retry /start, or set "
                  "skipDiskSpaceCheck to true in the /start request to bypass this check"},
      {.name = "the disk-full failpoint",
       .used = 0,
       .total = 1000 * kGiB,
       .disk_full = true,
       .line = std::string(kChecked),
       .message = "the destination cluster's filesystem has 0.00 GiB free, but the migration "
                  "requires an estimated 125.00 GiB"},
      {.name = "skipped on request",
       .used = 200 * kGiB,
       .total = 200 * kGiB,
       .skip = true,
       .line = "Skipping the destination disk space check because skipDiskSpaceCheck is set.",
       .reads = false},
      {.name = "a follower",
       .used = 200 * kGiB,
       .total = 200 * kGiB,
       .follower = true,
       .reads = false},
      {.name = "no filesystem size",
       .line = "Skipping the destination disk space check because the destination did not "
               "report its filesystem size."},
      {.name = "the filesystem cannot be read",
       .used = 200 * kGiB,
       .total = 200 * kGiB,
       .fail_db_stats = true,
       .line = "Skipping the destination disk space check because the destination's disk space "
               "could not be fetched."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetDisk(c.used, c.total);
    // Armed after SetDisk, so the single failure falls on the check's own read.
    if (c.fail_db_stats) FailCommand(dst_, "dbStats", 2);
    // Each case gets a context with its own failpoints, so the full disk of one case does not
    // carry over to the next.
    tdcontext::C ctx = ctx_.WithNewFailpoints();
    if (c.disk_full) ctx.EnableFailpoint("DestinationDiskFull", {}, false, base::New("full"));
    api::StartRequest request;
    request.SkipDiskSpaceCheck = c.skip;
    const size_t lines = c.line.empty() ? 0 : Count(c.line);
    const size_t checked = Count(std::string(kChecked));
    // Cleared just before the call, so the Sent() tests below see the commands of this case alone.
    recorder_.Clear();

    LabeledError err = td_->checkSufficientDestinationDiskSpace(
        ctx, c.follower ? &persisted : nullptr, ts, nullptr, request);
    if (c.message.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ("InsufficientDestinationDiskSpace", KindName(err));
      // Compared as a prefix because the failpoint case gives only the start of the message, up to
      // the required size.
      EXPECT_TRUE(err.Message().starts_with(c.message)) << err.Message();
      EXPECT_TRUE(err.Labels().Empty());
    }
    if (!c.line.empty()) {
      EXPECT_EQ(lines + 1, Count(c.line));
    }
    // Cases that end early must not add a comparison line. This includes the follower, which
    // expects no line at all.
    if (c.line != kChecked) {
      EXPECT_EQ(checked, Count(std::string(kChecked)));
    }
    EXPECT_EQ(c.reads, !Sent("dbStats").empty());
    // When the filesystem is not read, the source must not have been listed or measured either.
    if (!c.reads) {
      EXPECT_TRUE(Sent("aggregate").empty());
    }
  }
  // The first line comes from the first case. The log must hold the bare estimate of 100 GiB, with
  // the margin applied only to the required figure.
  std::vector<coordinator_fixture::Json> checked_lines = lines_->WithMessage(std::string(kChecked));
  ASSERT_FALSE(checked_lines.empty());
  EXPECT_EQ(100 * kGiB, checked_lines[0]["estimatedSourceSizeBytes"].get<int64_t>());
  EXPECT_DOUBLE_EQ(125.0, checked_lines[0]["requiredDestinationGiB"].get<double>());
  EXPECT_DOUBLE_EQ(125.0, checked_lines[0]["freeDestinationGiB"].get<double>());
}

// With a full disk and only a view, the estimate is 0 and the check passes on the comparison
// itself.
TEST_F(DestinationDiskSpace, ViewsOnlyNeedNothingAndDisaggregatedStorageSkips) {
  ASSERT_NO_FATAL_FAILURE(Use("7.0.18"));
  CreateView("app", "v");
  SetDisk(10 * kGiB, 10 * kGiB);
  const bson::Timestamp ts = Now();
  auto [estimate, eerr] = td_->estimateSourceOnDiskSizeBytes(ctx_, ts, nullptr);
  ASSERT_FALSE(eerr) << eerr.Message();
  EXPECT_EQ(0, estimate);
  // 0 GiB required against 0 free: equal passes.
  EXPECT_FALSE(td_->checkSufficientDestinationDiskSpace(ctx_, nullptr, ts, nullptr, {}));

  SetDisk(10 * kGiB, 10 * kGiB);
  for (auto [src, dst, line] :
       {std::tuple{true, false,
                   "Skipping the destination disk space check because the source cluster uses "
                   "disaggregated storage."},
        std::tuple{false, true,
                   "Skipping the destination disk space check because the destination cluster "
                   "uses disaggregated storage."}}) {
    SCOPED_TRACE(line);
    SetStorage(src, dst);
    recorder_.Clear();
    // Nothing is required here, so a pass alone would prove little. The skip shows in the log line
    // and in the filesystem never being read.
    EXPECT_FALSE(td_->checkSufficientDestinationDiskSpace(ctx_, nullptr, ts, nullptr, {}));
    EXPECT_EQ(1u, Count(line));
    EXPECT_TRUE(Sent("dbStats").empty());
  }
}

// Three collections of 10 GiB each give 30 GiB; one that has vanished gives 20, and one that
// cannot be read gives an error and no figure.
TEST_F(DestinationDiskSpace, EstimateCountsADroppedCollectionAsNothingAndKeepsAFailure) {
  ASSERT_NO_FATAL_FAILURE(Use("7.0.18"));
  Create("app", "c1");
  Create("app", "c2");
  Create("app", "c3");
  SetCollSizes("app.c1", 10 * kGiB, 0);
  SetCollSizes("app.c2", 10 * kGiB, 0);
  SetCollSizes("app.c3", 10 * kGiB, 0);
  const bson::Timestamp ts = Now();

  auto [all, err] = td_->estimateSourceOnDiskSizeBytes(ctx_, ts, nullptr);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(30 * kGiB, all);

  // The aggregations of the listing pass; the first statistics read finds its collection gone.
  recorder_.Clear();
  // Runs the listing on its own only to count the aggregations it sends, so that the failures
  // below can be placed right after them.
  auto [dbs, specs, lerr] = listcatalogspec::GetDBNamesAndSpecs(
      ctx_, coordinator_fixture::QuickRetries(), *td_->GetSrcClient(), ts, nullptr);
  ASSERT_FALSE(lerr) << lerr.Message();
  const int32_t listing = static_cast<int32_t>(Sent("aggregate").size());
  // The reads run concurrently, so which collection meets the failure is not fixed. Equal sizes
  // make the answer the same for each: 30 - 10 = 20 GiB.
  FailCommand(src_, "aggregate", 26, bson::D{{"skip", listing}, {"times", int32_t{1}}});
  auto [dropped, derr] = td_->estimateSourceOnDiskSizeBytes(ctx_, ts, nullptr);
  ASSERT_FALSE(derr) << derr.Message();
  EXPECT_EQ(20 * kGiB, dropped);

  FailCommand(src_, "aggregate", 2, bson::D{{"skip", listing}, {"times", int32_t{1}}});
  auto [none, ferr] = td_->estimateSourceOnDiskSizeBytes(ctx_, ts, nullptr);
  ASSERT_TRUE(ferr);
  // The other collections may already have been added when the failure came, yet the figure
  // returned is 0.
  EXPECT_EQ(0, none);
  EXPECT_TRUE(
      ferr.Message().starts_with("failed to estimate the total size of source "
                                 "collections: "))
      << ferr.Message();
  // The start is refused with the estimate's error.
  SetDisk(0, 1000 * kGiB);
  // Armed again because the previous call used up its one failure. The destination has 1000 GiB
  // free, so only the failed estimate can refuse the start. The filesystem read goes to the other
  // cluster and does not disturb the skip count.
  FailCommand(src_, "aggregate", 2, bson::D{{"skip", listing}, {"times", int32_t{1}}});
  LabeledError refused = td_->checkSufficientDestinationDiskSpace(ctx_, nullptr, ts, nullptr, {});
  ASSERT_TRUE(refused);
  EXPECT_TRUE(
      refused.Message().starts_with("failed to estimate the total size of source "
                                    "collections: "))
      << refused.Message();
}

// Tries the addition alone at its limits, then the same limit through a whole estimate and check.
TEST_F(DestinationDiskSpace, TheRunningTotalSaturates) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(3, SaturatingAdd(1, 2));
  EXPECT_EQ(kMax, SaturatingAdd(kMax, 0));
  EXPECT_EQ(kMax, SaturatingAdd(kMax, 1));
  EXPECT_EQ(kMax, SaturatingAdd(kMax - 5, 10));

  ASSERT_NO_FATAL_FAILURE(Use("7.0.18"));
  Create("app", "c1");
  Create("app", "c2");
  // Each collection comes to INT64_MAX - 5, which still fits, and adding the second passes the
  // maximum. A wrapped total would turn negative and pass the check; the held one is refused
  // against 1000 GiB.
  SetCollSizes("app.c1", kMax - 10, 5);
  SetCollSizes("app.c2", kMax - 10, 5);
  SetDisk(0, 1000 * kGiB);
  const bson::Timestamp ts = Now();
  auto [estimate, err] = td_->estimateSourceOnDiskSizeBytes(ctx_, ts, nullptr);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(kMax, estimate);
  LabeledError refused = td_->checkSufficientDestinationDiskSpace(ctx_, nullptr, ts, nullptr, {});
  ASSERT_TRUE(refused);
  EXPECT_EQ("InsufficientDestinationDiskSpace", KindName(refused));
}

TEST_F(DestinationDiskSpace, EstimatorConcurrencyFollowsTheSourcesCores) {
  struct Case {
    std::string name;
    int32_t cores, available;
    bool fail;
    int want;
  };
  // With 0 usable cores reported, the plain core count is used; otherwise the usable count wins,
  // as 12 does over 128. The failing case has 8 cores, which would give 8, so 16 can only be the
  // default.
  const Case cases[] = {
      {"2 cores", 2, 0, false, 4},
      {"128 cores", 128, 0, false, 64},
      {"usable cores before cores", 128, 12, false, 12},
      {"no host information", 8, 0, true, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tc::HostInfo host;
    host.num_cores = c.cores;
    host.num_cores_available = c.available;
    // The host's figures are fixed when the server starts, so each case needs new clusters.
    ASSERT_NO_FATAL_FAILURE(Use("7.0.18", host));
    // Armed after Use(), so that setting up cannot consume the failure meant for the estimator.
    if (c.fail) FailCommand(src_, "hostInfo", 2);
    const std::string kWarning =
        "Could not fetch the source's host info; using the default source size estimator "
        "concurrency.";
    // Warnings from earlier cases stay in the log, so the test looks for growth by one or none.
    const size_t before = Count(kWarning);
    EXPECT_EQ(c.want, td_->sourceSizeEstimatorConcurrency(ctx_));
    std::vector<coordinator_fixture::Json> warned = lines_->WithMessage(kWarning);
    EXPECT_EQ(before + (c.fail ? 1u : 0u), warned.size());
    if (c.fail && !warned.empty()) {
      EXPECT_EQ(16, warned.back()["concurrency"]);
    }
    // The clients are disconnected and the coordinator dropped before the clusters they talk to
    // are replaced.
    td_->DisconnectSrcClients(ctx_);
    td_->DisconnectDstClients(ctx_);
    td_.reset();
    src_ = Side();
    dst_ = Side();
  }
}

// The first call passes with a plain collection and a view, so the later refusal comes from the
// reported index format alone.
TEST_F(DestinationDiskSpace, LegacyIndexesRefuseAReversibleSync) {
  ASSERT_NO_FATAL_FAILURE(Use("7.0.18"));
  Create("app", "c1");
  CreateView("app", "v");
  const bson::Timestamp ts = Now();
  EXPECT_FALSE(td_->checkIndexVersion(ctx_, ts, nullptr));

  Run(src_, "admin",
      bson::D{{"testClusterSetReported", int32_t{1}},
              {"collStats",
               bson::D{{"app.c1", bson::D{{"formatVersion", bson::D{{"_id_", int32_t{11}}}}}}}}});
  LabeledError err = td_->checkIndexVersion(ctx_, ts, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(
      "contains unsupported legacy index(es) [_id_] for collection `c1` in database `app`. you "
      "must resync all nodes in the source cluster. see "
      "https://www.quarrodb.com/docs/tandry/reference/api/reverse/#steps for details",
      err.Message());
  EXPECT_TRUE(err.Labels().Empty());

  // Lets the two aggregations of the listing through, so the third, the index read of c1, fails.
  // The legacy format is still reported, but the failed read must be returned as such and name its
  // collection.
  FailCommand(src_, "aggregate", 2, bson::D{{"skip", int32_t{2}}, {"times", int32_t{1}}});
  LabeledError failed = td_->checkIndexVersion(ctx_, ts, nullptr);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed.Message().starts_with("failed to check legacy indexes: ")) << failed.Message();
  EXPECT_EQ("app", failed.Database());
  EXPECT_EQ("c1", failed.Collection());

  // Disaggregated storage keeps no legacy formats.
  SetStorage(true, false);
  // The cluster still reports the legacy index of c1, so the pass comes from the storage kind
  // alone.
  EXPECT_FALSE(td_->checkIndexVersion(ctx_, ts, nullptr));
}

TEST_F(DestinationDiskSpace, PersistedQuerySettingsAreOnlyWarnedAbout) {
  const std::string note =
      "tandry does not copy persisted query settings, so if you need them copied, do so "
      "manually. For more details, see: "
      "https://www.quarrodb.com/docs/manual/reference/command/setQuerySettings/";
  // The source's version must be one that turns on the query settings flag, or the calls below
  // would return without logging.
  ASSERT_NO_FATAL_FAILURE(Use("8.0.5"));
  td_->WarnAboutPersistedQuerySettingsIfNeeded(ctx_);
  std::vector<coordinator_fixture::Json> none =
      lines_->WithMessage("Source contains no persisted query settings.");
  ASSERT_EQ(1u, none.size());
  EXPECT_EQ(0, none[0]["persistedQuerySettingsCount"]);
  EXPECT_EQ("info", none[0]["level"]);

  // The documents' contents do not matter, since only their number is asked for: three settings
  // must be logged as 3.
  Run(src_, "admin",
      bson::D{{"testClusterSetProbeFacts", int32_t{1}},
              {"querySettings", bson::A{bson::D{{"n", 1}}, bson::D{{"n", 2}}, bson::D{{"n", 3}}}}});
  td_->WarnAboutPersistedQuerySettingsIfNeeded(ctx_);
  std::vector<coordinator_fixture::Json> some =
      lines_->WithMessage("Source contains persisted query settings. " + note);
  ASSERT_EQ(1u, some.size());
  EXPECT_EQ(3, some[0]["persistedQuerySettingsCount"]);
  EXPECT_EQ("warn", some[0]["level"]);

  // The source still holds three settings, but after a failed read the log must give null and not
  // an old or zero count.
  FailCommand(src_, "aggregate", 2);
  td_->WarnAboutPersistedQuerySettingsIfNeeded(ctx_);
  std::vector<coordinator_fixture::Json> failed = lines_->WithMessage(
      "Failed to determine if source has persisted query settings. Check this manually. " + note);
  ASSERT_EQ(1u, failed.size());
  EXPECT_TRUE(failed[0]["persistedQuerySettingsCount"].is_null());

  // Without the version flag, nothing is asked and nothing is said.
  auto src = td_->GetSrcClient();
  // Keeps the connection and changes only the version and the flags derived from it, so the server
  // would still answer if asked.
  td_->SetSrcClient(util::dbtypes::NewSourceClient(
      {src->GetClient(),
       src->GetClientOptions(),
       ServerVersion(7, 0),
       util::dbtypes::CreatePerClientVersionFlags(ServerVersion(7, 0)),
       {}}));
  recorder_.Clear();
  td_->WarnAboutPersistedQuerySettingsIfNeeded(ctx_);
  EXPECT_TRUE(Sent("aggregate").empty());
  // The one line counted here is from the first call of the test; the last call must not add
  // another.
  EXPECT_EQ(1u, lines_->WithMessage("Source contains no persisted query settings.").size());
}

}  // namespace disk_space_test
}  // namespace tandry
