#include "internal/tandry/tdoptions/tdoptions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "eventlog/event.h"
#include "eventlog/writer.h"
#include "quarro-go/cliapp/app.h"
#include "shared/logger/user_data.h"

namespace tandry::tdoptions {
namespace tdoptions_test {

using quarrogo::cliapp::App;
using quarrogo::cliapp::Context;

const std::string kC0 = "quarrodb://u:pw@host0:27017";
const std::string kC1 = "quarrodb://host1:27017";

// The command line through the parser, the file, the checks and NewFromCLIContext, as the
// program runs them.
base::Result<ParsedOptions> FromArgs(std::vector<std::string> args) {
  App app{.Name = "tandry", .Flags = GetFlags(), .ConfigFlagName = "config"};
  args.insert(args.begin(), "tandry");
  std::ostringstream out;
  bool done = false;
  base::Result<Context> ctx = app.Parse(args, out, &done);
  if (!ctx) return base::Unexpected(ctx.error());
  if (base::Error err = App::RunChecks(*ctx)) return base::Unexpected(err);
  return NewFromCLIContext(*ctx);
}

std::vector<std::string> With(std::vector<std::string> extra) {
  std::vector<std::string> args = {"--cluster0", kC0, "--cluster1", kC1};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

class CaptureWriter final : public eventlog::LevelWriter {
 public:
  eventlog::WriteResult Write(std::span<const char> p) override {
    return WriteLevel(eventlog::NoLevel, p);
  }
  eventlog::WriteResult WriteLevel(eventlog::Level, std::span<const char> p) override {
    out.append(p.data(), p.size());
    return {p.size(), nullptr};
  }
  std::string out;
};

std::string LogLine(const Options& o) {
  auto w = std::make_shared<CaptureWriter>();
  eventlog::Event e = eventlog::Event::New(w, eventlog::InfoLevel);
  o.MarshalEventObject(e);
  e.Send();
  return w->out;
}

TEST(GetFlags, MainTableThenHiddenFlagsAndTheHelpText) {
  std::vector<quarrogo::cliapp::Flag> flags = GetFlags();
  ASSERT_EQ(flags.size(), 87u);
  EXPECT_EQ(flags[0].Name, "acceptDisclaimer");
  EXPECT_EQ(flags[20].Name, "version");
  EXPECT_EQ(flags[21].Name, "numParallelPartitions");
  App app{.Name = "tandry", .Usage = "u", .Version = "1.0", .Flags = flags};
  const std::string help = app.HelpText();
  const std::string options = help.substr(help.find("GLOBAL OPTIONS:\n") + 16);
  std::vector<std::string> lines;
  std::istringstream in(options);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::vector<std::string> want = {
      "   --acceptDisclaimer                If set, accept the tandry disclaimer automatically",
      "   --cluster0 value                  URI of the first cluster to use as source or "
      "destination",
      "   --cluster1 value                  URI of the second cluster to use as source or "
      "destination",
      "   --config value                    specify the path of the config file",
      "   --disableMetricsLogging           If set, metrics will not be written to a local file",
      "   --disableTelemetry                If set, telemetry will not be tracked",
      "   --disableVerification             If set, verification will be disabled when tandry "
      "restarts. Verification will remain disabled for subsequent restarts or reversals",
      "   --hotDocIDs value                 document identifiers of frequently change document",
      "   --id value                        If using multiple tandrys, this flag should be set to "
      "the source shard ID that this tandry will be responsible for tailing. Otherwise, if using "
      "a single tandry, this flag should not be set",
      "   --loadLevel value                 a number that controls internal parameters for "
      "parallelism: between 1 (least parallel) to 4 (most parallel) (default: 3 or 2 (with "
      "pre-existing data))",
      "   --logPath DIRECTORY               write logs to a location specified by DIRECTORY",
      "   --metricsLogPath value            write metrics logs to the specified directory",
      "   --port value                      the port for HTTP API server (default: 27182)",
      "   --verbosity value                 set the verbosity level, possible values: TRACE, "
      "DEBUG, INFO, WARN, ERROR, FATAL, PANIC (default: DEBUG)",
      "   --enableCappedCollectionHandling  enable handling for capped collections (default: "
      "false)",
      "   --createIndexesBatchSize value    number of indexes for the index checker service to "
      "create per batch (default: 2)",
      "   --version, -v                     print the version",
      "   --help, -h                        show help",
  };
  EXPECT_EQ(lines, want);
}

TEST(NewFromCLIContext, RefusesWhatTheStepsRefuse) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--cluster0", kC0}, "missing required options: --cluster0 and --cluster1"},
      {{"--cluster1", kC1}, "missing required options: --cluster0 and --cluster1"},
      {{}, "missing required options: --cluster0 and --cluster1"},
      {{"--cluster0", kC0, "--cluster1", kC0},
       "the values for --cluster0 and --cluster1 cannot be the same"},
      {With({"--port", "0"}), "the values for --port and --pprofPort cannot be the same"},
      {With({"--port", "9", "--pprofPort", "9"}),
       "the values for --port and --pprofPort cannot be the same"},
      {With({"--createIndexesBatchSize", "0"}),
       "createIndexesBatchSize must be within 1 and 64, got 0"},
      {With({"--createIndexesBatchSize", "65"}),
       "createIndexesBatchSize must be within 1 and 64, got 65"},
      {With({"--port", "abc"}), "invalid value \"abc\" for flag -port: parse error"},
      {With({"--loadLevel", "99999999999"}),
       "invalid value \"99999999999\" for flag -loadLevel: value out of range"},
      // A main flag's check runs before the hidden ones.
      {With({"--numParallelPartitions", "0", "--createIndexesBatchSize", "0"}),
       "createIndexesBatchSize must be within 1 and 64, got 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    base::Result<ParsedOptions> p = FromArgs(c.args);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().Message(), c.message);
  }
}

TEST(NewFromCLIContext, FillsTheRecord) {
  // The same cluster written two ways passes.
  base::Result<ParsedOptions> p = FromArgs(
      {"--cluster0", "quarrodb://h:1", "--cluster1", "quarrodb://h:1/", "--pprofPort", "6060"});
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  const Options& o = p->options;
  EXPECT_EQ(o.ID, "coordinator");
  EXPECT_FALSE(o.IsMultipleReplicatorConfiguration);
  EXPECT_EQ(o.Port, 27182);
  EXPECT_EQ(o.PprofPort, 6060);
  EXPECT_EQ(o.Verbosity, "DEBUG");
  EXPECT_EQ(o.RetryDurationLimit, std::chrono::seconds(600));
  EXPECT_EQ(o.LongRetryDurationLimit, std::chrono::seconds(1800));
  EXPECT_FALSE(o.LogPath.has_value());
  EXPECT_FALSE(o.EnableCappedCollectionHandling.has_value());
  EXPECT_FALSE(o.CreateIndexesBatchSize.has_value());
  EXPECT_TRUE(o.HotDocIDs.empty());
  EXPECT_EQ(p->hidden.NumCRUDChangeStreams, 4);

  p = FromArgs(With({"--id=", "--retryTime", "-5", "--longRetryTime", "-1", "--logPath", "/l",
                     "--enableCappedCollectionHandling=false", "--createIndexesBatchSize", "64",
                     "--loadLevel", "4", "--numCRUDChangeStreams", "6"}));
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->options.ID, "");
  EXPECT_TRUE(p->options.IsMultipleReplicatorConfiguration);
  EXPECT_EQ(p->options.RetryDurationLimit, base::Duration::max());
  EXPECT_EQ(p->options.LongRetryDurationLimit, -std::chrono::seconds(1));
  EXPECT_EQ(p->options.LogPath, std::optional<std::string>("/l"));
  EXPECT_EQ(p->options.EnableCappedCollectionHandling, std::optional<bool>(false));
  EXPECT_EQ(p->options.CreateIndexesBatchSize, std::optional<int>(64));
  EXPECT_EQ(p->hidden.NumCRUDChangeStreams, 6);
  EXPECT_EQ(p->hidden.LoadLevel, 4);

  p = FromArgs(With({"--enableCappedCollectionHandling", "--numCRUDChangeStreams", "6"}));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->options.EnableCappedCollectionHandling, std::optional<bool>(true));
  EXPECT_EQ(p->hidden.NumCRUDChangeStreams, 1);
}

TEST(NewFromCLIContext, ACommandLinePortWinsOverTheFile) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("tdoptions_" + std::to_string(::getpid()) + ".yaml"))
                               .string();
  std::ofstream(path) << "port: 1111\ncluster1: " << kC1 << "\nid: shard1\n";
  base::Result<ParsedOptions> p = FromArgs({"--config", path, "--cluster0", kC0, "--port", "2222"});
  std::filesystem::remove(path);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->options.Port, 2222);
  EXPECT_EQ(p->options.Cluster1, kC1);
  EXPECT_EQ(p->options.ID, "shard1");
  EXPECT_TRUE(p->options.IsMultipleReplicatorConfiguration);
}

TEST(ParseHotDocIDs, EntriesAndTheirErrors) {
  const std::string oid = R"({"_id": {"$oid": "5f1e2d3c4b5a697887766554"}})";
  base::Result<std::vector<HotDocIDListPerColl>> lists = parseHotDocIDs(
      {R"({"DB": "a", "Collection": "b, c", "IDS": [)" + oid + R"(, {"_id": {"$numberInt": "5"}}],
          "other": 1})",
       R"({"db": "d", "collection": "e", "ids": [{"_id": "x"}]})"});
  ASSERT_TRUE(lists.has_value()) << lists.error().Message();
  ASSERT_EQ(lists->size(), 2u);
  EXPECT_EQ((*lists)[0].Db, "a");
  EXPECT_EQ((*lists)[0].Collection, "b, c");
  ASSERT_EQ((*lists)[0].HotDocIDs.size(), 2u);
  EXPECT_EQ((*lists)[0].HotDocIDs[0].String(), R"({"$oid":"5f1e2d3c4b5a697887766554"})");
  EXPECT_EQ((*lists)[0].HotDocIDs[1].String(), R"({"$numberInt":"5"})");
  EXPECT_EQ((*lists)[1].HotDocIDs[0].StringValue(), "x");

  struct Case {
    std::string entry;
    std::string message_start;
  };
  const Case cases[] = {
      {R"({"db": "a", "collection": "b", "ids": []})",
       R"(hot doc list {"db": "a", "collection": "b", "ids": []} is not a valid or correctly )"
       R"(formatted json object: Missing mandatory field(s) ids)"},
      {R"({"ids": [{"_id": 1}]})",
       R"(hot doc list {"ids": [{"_id": 1}]} is not a valid or correctly formatted json object: )"
       R"(Missing mandatory field(s) db, collection)"},
      {R"({"db": "", "collection": "b"})",
       R"(hot doc list {"db": "", "collection": "b"} is not a valid or correctly formatted json )"
       R"(object: Missing mandatory field(s) db, ids)"},
      {"not json", "hot doc list not json is not a valid or correctly formatted json object: "},
      {"[1]", "hot doc list [1] is not a valid or correctly formatted json object: "},
      {R"({"db": 1, "collection": "b", "ids": [{}]})",
       R"(hot doc list {"db": 1, "collection": "b", "ids": [{}]} is not a valid or correctly )"
       R"(formatted json object: json: cannot unmarshal number into field db of type string)"},
      {R"({"db": "a", "collection": "b", "ids": [{"x": 1}]})",
       R"(hot doc id {"x":1} has no "_id" key)"},
      {R"({"db": "a", "collection": "b", "ids": [5]})",
       "hot doc id 5 is not a valid canonical extended json: "},
      {R"({"db": "a", "collection": "b", "ids": [{"_id": {"$date": "2020-01-01T00:00:00Z"}}]})",
       R"(hot doc id {"_id":{"$date":"2020-01-01T00:00:00Z"}} is not a valid canonical extended )"
       R"(json: )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    lists = parseHotDocIDs({R"({"db": "ok", "collection": "ok", "ids": [{"_id": 1}]})", c.entry});
    ASSERT_FALSE(lists.has_value());
    EXPECT_EQ(lists.error().Message().substr(0, c.message_start.size()), c.message_start)
        << lists.error().Message();
  }
}

TEST(Options, LogFormRedactsAndOmits) {
  base::Result<ParsedOptions> p = FromArgs(With({"--retryTime", "-1", "--longRetryTime", "-1"}));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(
      LogLine(p->options),
      "{\"cluster0\":\"quarrodb://u:<REDACTED>@host0:27017\","
      "\"cluster1\":\"quarrodb://host1:27017\",\"disableMetricsLogging\":false,"
      "\"disableTelemetry\":false,\"disableVerification\":false,\"id\":\"coordinator\","
      "\"isMultipleReplicatorConfiguration\":false,"
      "\"enableCappedCollectionHandling\":\"not set\",\"port\":27182,\"pprofPort\":0,"
      "\"retryDurationLimit\":\"2562047h47m16.854775807s\","
      "\"longRetryDurationLimit\":\"-1s\",\"retryRandomly\":false,\"verbosity\":\"DEBUG\"}\n");

  p = FromArgs(With({"--logPath", "/l", "--metricsLogPath", "/m", "--createIndexesBatchSize", "3",
                     "--enableCappedCollectionHandling=false", "--hotDocIDs",
                     R"({"db": "a", "collection": "b", "ids": [{"_id": {"$numberInt": "5"}}, )"
                     R"({"_id": "k"}]})"}));
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  shared::logger::SetCanLogUserDataForTest(false);
  std::string line = LogLine(p->options);
  EXPECT_NE(line.find("\"isMultipleReplicatorConfiguration\":false,\"logPath\":\"/l\","
                      "\"metricsLogPath\":\"/m\",\"hotDocIDs\":\"[{`a` `b` 2 ids}]\","
                      "\"enableCappedCollectionHandling\":false,\"createIndexesBatchSize\":3,"
                      "\"port\":27182,"),
            std::string::npos)
      << line;
  shared::logger::SetCanLogUserDataForTest(true);
  line = LogLine(p->options);
  shared::logger::SetCanLogUserDataForTest(false);
  EXPECT_NE(line.find(R"("hotDocIDs":"[{`a` `b` [`{\"$numberInt\":\"5\"}` `\"k\"`]}]")"),
            std::string::npos)
      << line;
}

}  // namespace tdoptions_test
}  // namespace tandry::tdoptions
