/*
 * Drives command-line arguments through the flag table, its checks and the conversion to a
 * HiddenFlagValues record, and compares the outcome with expected values. FromArgs is the path for
 * the parsing tests: parse, check, convert, with an error from either of the first two stages as
 * the result. LogLine writes a record through an event into a CaptureWriter, so that tests can
 * compare the log text. The copy and log-form tests start from a default record instead and change
 * its fields directly.
 */
#include "internal/tandry/hiddenflags/hiddenflags.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "eventlog/event.h"
#include "eventlog/writer.h"
#include "quarro-go/cliapp/app.h"

namespace tandry::hiddenflags {
namespace hiddenflags_test {

using quarrogo::cliapp::App;
using quarrogo::cliapp::Context;

// The flags parsed and checked as the program does: the first failing check's message, or the
// record.
base::Result<HiddenFlagValues> FromArgs(std::vector<std::string> args) {
  App app{.Name = "t", .Flags = HiddenFlagCLIDefinitions()};
  // The program name goes in front, as in argv, so that the cases need to list only flags.
  args.insert(args.begin(), "t");
  std::ostringstream out;
  bool done = false;
  base::Result<Context> ctx = app.Parse(args, out, &done);
  // Parse errors and failed checks leave by the same channel, so a test sees only the message and
  // not the stage it came from.
  if (!ctx) return base::Unexpected(ctx.error());
  // Checks run on the parsed context before the record is built. The order shows in
  // collectionCopyBurstSizeMB: 10 is refused even without a rate limit, although the conversion
  // would then have ignored the value.
  if (base::Error err = App::RunChecks(*ctx)) return base::Unexpected(err);
  return NewHiddenFlagValues(*ctx);
}

// Gathers what an event writes in one string. The level plays no part: both overloads end up
// appending the same bytes to out.
class CaptureWriter final : public eventlog::LevelWriter {
 public:
  eventlog::WriteResult Write(std::span<const char> p) override {
    return WriteLevel(eventlog::NoLevel, p);
  }
  eventlog::WriteResult WriteLevel(eventlog::Level, std::span<const char> p) override {
    out.append(p.data(), p.size());
    // Reports the whole span as written, without an error, so the event sees a complete write.
    return {p.size(), nullptr};
  }
  std::string out;
};

// Gives the JSON line of a record. The fields go straight into the event and not under a key, so
// the line opens with the record's first group. The writer receives the text at Send, so out must
// be read after it.
std::string LogLine(const HiddenFlagValues& v) {
  auto w = std::make_shared<CaptureWriter>();
  eventlog::Event e = eventlog::Event::New(w, eventlog::InfoLevel);
  v.MarshalEventObject(e);
  e.Send();
  return w->out;
}

// Pins the size of the table, three of its positions and the uniqueness of its names. Positions
// matter because the first failing check in table order supplies the message a user sees.
TEST(HiddenFlagCLIDefinitions, SixtySixHiddenFlagsWithUniqueNames) {
  std::vector<quarrogo::cliapp::Flag> flags = HiddenFlagCLIDefinitions();
  // An assertion that stops the test, since front, index 20 and back below need those elements to
  // exist.
  ASSERT_EQ(flags.size(), 66u);
  EXPECT_EQ(flags.front().Name, "numParallelPartitions");
  EXPECT_EQ(flags[20].Name, "retainAllMetadataAfterCommit");
  EXPECT_EQ(flags.back().Name, "clusterHealthAlertCooldownPeriod");
  std::set<std::string> names;
  for (const auto& f : flags) {
    EXPECT_TRUE(f.Hidden) << f.Name;
    names.insert(f.Name);
  }
  // The set drops repeated names, so its size equals the table's only when no name occurs twice.
  EXPECT_EQ(names.size(), 66u);
}

// Defaults exist twice, in the flag table and in a default-constructed record, and must be changed
// together. Comparing log lines covers what the log form writes; the single checks afterwards pin
// chosen fields to their actual numbers.
TEST(NewHiddenFlagValues, DefaultsMatchTheDefaultRecord) {
  base::Result<HiddenFlagValues> v = FromArgs({});
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  HiddenFlagValues d;
  EXPECT_EQ(LogLine(*v), LogLine(d));
  EXPECT_EQ(v->NumCRUDChangeStreams, 4);
  // 100 * 1024 * 1024 bytes.
  EXPECT_EQ(v->PartitionSizeInBytes, 104857600);
  EXPECT_EQ(v->SlowOperationWarningThreshold, std::chrono::seconds(60));
  EXPECT_EQ(v->CRUDEventBatchFlushInterval, std::chrono::milliseconds(100));
  EXPECT_EQ(v->SyncStartDelay, std::chrono::seconds(120));
  EXPECT_EQ(v->ClusterHealthCooldownPeriod, std::chrono::hours(3));
  EXPECT_EQ(v->Orchestrator, "noOrchestrator");
  EXPECT_TRUE(v->ReportVerificationDocumentMismatches);
  EXPECT_FALSE(v->EnableTTLIndexVerification);
  EXPECT_FALSE(v->EnableCollectionCopyRateLimit);
  // An option that was not given stays empty, which keeps it apart from a number the user chose.
  EXPECT_FALSE(v->NumParallelCreateIndexBatches.has_value());
  EXPECT_EQ(v->LoadLevel, 0);
  EXPECT_EQ(v->VerifierMemoryRateGBPerMillionDocs, 0.5);
}

TEST(HiddenFlagChecks, RefuseWithTheirMessagesInTableOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // empty: accepted
  };
  const std::string skip = "skipPresplittingAndPauseAfterInitializingCollections";
  const std::string tess = "useTessitorSamplingForPresplitting";
  const std::string index = "useIndexSamplingForPresplitting";
  // The range cases lie below their lower bounds, such as 1 against 2 to 6000. Among the namespace
  // cases ".b" fails on its empty database, while "a." passes with an empty collection. In the
  // clash case the index flag comes first on the command line and holds a.b, the other holds c.d
  // and a.b: only the shared a.b is named, and the message still follows table order, not argument
  // order.
  const Case cases[] = {
      {{"--fatalErrorDelayBeforeExitSecs", "0"},
       "fatalErrorDelayBeforeExitSecs must be positive, got 0"},
      {{"--verifierNumInitialHashers", "0"},
       "verifierNumInitialHashers must be within 1 and 64, got 0"},
      {{"--numParallelPartitions", "0"}, "numParallelPartitions must be positive, got 0"},
      {{"--tandrySleepBeforeInitMS", "-1"}, "tandrySleepBeforeInitMS must be non-negative, got -1"},
      {{"--randomIdCorrelationCoefficient", "-0.5"},
       "randomIdCorrelationCoefficient must be non-negative, got -0.5"},
      {{"--transactionLifetimeLimitSeconds", "1"},
       "transactionLifetimeLimitSeconds must be within 2 and 6000, got 1"},
      {{"--collectionCopyBurstSizeMB", "10"},
       "collectionCopyBurstSizeMB must be within 32 and 512, got 10"},
      {{"--clusterHealthAlertCooldownPeriod", "-1h"},
       "clusterHealthAlertCooldownPeriod must be non-negative, got -1h0m0s"},
      {{"--clusterHealthAlertCooldownPeriod", "90m"}, ""},
      {{"--orchestrator", "someoneElse"},
       "invalid orchestrator option: someoneElse (use one of: vantorLiveMigrate)"},
      {{"--acceptRemoteAPIRequest"},
       "--acceptRemoteAPIRequest is only available in Vantor Live Migrate"},
      {{"--dropMetadataInternalUseOnly"},
       "--dropMetadataInternalUseOnly is only available in Vantor Live Migrate"},
      {{"--acceptRemoteAPIRequest", "--orchestrator", "vantorLiveMigrate"}, ""},
      {{"--acceptRemoteAPIRequest=false"}, ""},
      // The orchestrator comes first in the table, so its message wins.
      {{"--acceptRemoteAPIRequest", "--orchestrator", "x"},
       "invalid orchestrator option: x (use one of: vantorLiveMigrate)"},
      {{"--verifierVerbosity", "loud"},
       "invalid verifierVerbosity: Unknown Level String: 'loud', defaulting to NoLevel"},
      {{"--verifierVerbosity", "debug"}, ""},
      {{"--verifierVerbosity", "DEBUG"}, ""},
      {{"--" + skip, "*", "--" + skip, "a.b"},
       skip + " can accept either a list of namespaces or `*`"},
      {{"--" + tess, "a"}, tess + " can accept either a list of namespaces or `*`"},
      {{"--" + index, ".b"}, index + " has invalid db name: database string cannot be empty"},
      {{"--" + index, "a."}, ""},
      {{"--" + skip, "*", "--" + index, "a.b"}, skip + " cannot be `*` if " + index + " is set"},
      // The clash is reported by the first of the two flags in table order.
      {{"--" + index, "a.b", "--" + tess, "c.d", "--" + tess, "a.b"},
       tess + " and " + index + " have conflicting namespaces: [`a.b`]"},
      {{"--" + skip, "*"}, ""},
      {{"--retainAllMetadataAfterCommit"}, ""},
  };
  for (const Case& c : cases) {
    // An accepted case has no message, so its first argument names it in a failure.
    SCOPED_TRACE(c.message.empty() ? c.args[0] : c.message);
    base::Result<HiddenFlagValues> v = FromArgs(c.args);
    // One comparison serves both outcomes: a record counts as the empty message, so an unexpected
    // refusal shows its text.
    EXPECT_EQ(v.has_value() ? "" : v.error().Message(), c.message);
  }
}

// Covers fields that depend on more than one flag or change their unit on the way into the record.
// Each FromArgs call parses from the start, so nothing carries over between the blocks.
TEST(NewHiddenFlagValues, DerivedFields) {
  base::Result<HiddenFlagValues> v = FromArgs({"--collectionCopyBurstSizeMB", "64"});
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  // A burst size without a rate limit is checked and then ignored.
  EXPECT_FALSE(v->EnableCollectionCopyRateLimit);
  // 64 is within 32 to 512 and passes the check, yet the record holds 0.
  EXPECT_EQ(v->CollectionCopyBurstSizeMB, 0);

  v = FromArgs({"--collectionCopyRateLimitMBPerSec", "20"});
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->EnableCollectionCopyRateLimit);
  EXPECT_EQ(v->CollectionCopyRateLimitMBPerSec, 20);
  EXPECT_EQ(v->CollectionCopyBurstSizeMB, 0);

  // Sets the rate limit and the burst size together, and gives plain numbers in seconds and
  // milliseconds that must come out as durations. One namespace is given twice.
  v = FromArgs({"--collectionCopyRateLimitMBPerSec", "20", "--collectionCopyBurstSizeMB", "64",
                "--reportVerificationDocumentMismatches=false", "--numParallelCreateIndexBatches",
                "12", "--slowOperationWarningThresholdSeconds", "7",
                "--crudEventBatchFlushIntervalMS", "250", "--tandrySleepBeforeInitMS", "3",
                "--syncStartDelay", "0", "--useIndexSamplingForPresplitting", "a.b",
                "--useIndexSamplingForPresplitting", "a.b"});
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ(v->CollectionCopyBurstSizeMB, 64);
  // Persistence is off, so mismatches are reported whatever the flag says.
  EXPECT_TRUE(v->ReportVerificationDocumentMismatches);
  EXPECT_EQ(v->NumParallelCreateIndexBatches, std::optional<int>(12));
  EXPECT_EQ(v->SlowOperationWarningThreshold, std::chrono::seconds(7));
  EXPECT_EQ(v->CRUDEventBatchFlushInterval, std::chrono::milliseconds(250));
  EXPECT_EQ(v->TandrySleepBeforeInitDuration, std::chrono::milliseconds(3));
  // An explicit 0 is kept and not replaced by the default of 120 seconds.
  EXPECT_EQ(v->SyncStartDelay, base::Duration(0));
  // The repeated a.b collapses into one member, since the namespaces are held in a set.
  EXPECT_EQ(v->NssToUseIndexSamplingForPresplitting.Members(), std::vector<std::string>{"a.b"});

  // With persistence on, the flag decides, so both of its values are tried.
  v = FromArgs({"--enableVerifierPersistence", "--reportVerificationDocumentMismatches=false"});
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(v->ReportVerificationDocumentMismatches);
  v = FromArgs({"--enableVerifierPersistence", "--reportVerificationDocumentMismatches"});
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->ReportVerificationDocumentMismatches);
}

TEST(HiddenFlagValues, DeepCopySharesNothing) {
  HiddenFlagValues v;
  v.NssToSkipPresplitting.Add("a.b");
  v.NumParallelCreateIndexBatches = 3;
  // Lowers the count from its default of 4 to 1, the value the original must still hold after the
  // copy is set to 8.
  v.SetNumCRUDChangeStreamsForCappedCollectionHandling();
  std::shared_ptr<HiddenFlagValues> copy = v.DeepCopy();
  copy->NssToSkipPresplitting.Add("c.d");
  copy->NumCRUDChangeStreams = 8;
  *copy->NumParallelCreateIndexBatches = 5;
  EXPECT_EQ(v.NssToSkipPresplitting.Members(), std::vector<std::string>{"a.b"});
  EXPECT_EQ(v.NumCRUDChangeStreams, 1);
  EXPECT_EQ(v.NumParallelCreateIndexBatches, std::optional<int>(3));
  // The copy has the member it took over as well as its own addition.
  EXPECT_EQ(copy->NssToSkipPresplitting.String(), "[a.b c.d]");
}

TEST(HiddenFlagValues, LogFormKeepsItsGroupsAndOmissions) {
  HiddenFlagValues v;
  std::string line = LogLine(v);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(line.rfind("{\"collectionCopy\":{\"docBufferMaxNumDocs\":10000,", 0), 0u) << line;
  EXPECT_NE(line.find("\"cea\":{\"ceaMaxMemoryGB\":4,\"enableCoalescing\":false,"
                      "\"maxCRUDTransactionSize\":50,\"crudEventBatchFlushInterval\":\"100ms\","
                      "\"numCRUDChangeStreams\":4},"),
            std::string::npos)
      << line;
  // Fields that a default record leaves out of its log line altogether, rather than writing them
  // as empty or zero.
  for (const char* absent : {"dispatcherCheckpointIntervalSecs", "dropMetadataInternalUseOnly",
                             "verifierNumInitialHashers", "nssToSkipPresplitting",
                             "numParallelCreateIndexBatches", "loadLevel", "presplitNumChunks"}) {
    EXPECT_EQ(line.find(absent), std::string::npos) << absent;
  }
  EXPECT_NE(line.find("\"transactionLifetimeLimit\":\"1m0s\""), std::string::npos) << line;
  // The two closing braces pin the cooldown period to the end of its group.
  EXPECT_NE(line.find("\"clusterHealthAlertCooldownPeriod\":\"3h0m0s\"}}"), std::string::npos)
      << line;

  // Zero is a set value here: the field was absent by default and must now appear as 0.
  v.DispatcherCheckpointIntervalSecs = 0;
  v.DropMetadataInternalUseOnly = true;
  // Added out of order, so that the sorted text below shows the order comes from the set.
  v.NssToSkipPresplitting.Add("b.c");
  v.NssToSkipPresplitting.Add("a.b");
  v.NumParallelCreateIndexBatches = 2;
  line = LogLine(v);
  EXPECT_NE(line.find("\"numCRUDChangeStreams\":4,\"dispatcherCheckpointIntervalSecs\":0}"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("\"vantorLiveMigrateID\":\"\",\"dropMetadataInternalUseOnly\":true,"),
            std::string::npos);
  EXPECT_NE(line.find("\"nssToSkipPresplitting\":\"[a.b b.c]\""), std::string::npos);
  EXPECT_NE(line.find(",\"numParallelCreateIndexBatches\":2}}"), std::string::npos);
}

}  // namespace hiddenflags_test
}  // namespace tandry::hiddenflags
