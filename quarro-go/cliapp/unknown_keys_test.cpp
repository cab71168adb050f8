#include "quarro-go/cliapp/unknown_keys.h"

#include <gtest/gtest.h>

#include "quarro-go/cliapp/yaml_source.h"

namespace quarrogo::cliapp {
namespace unknown_keys_test {

std::vector<Flag> Flags() {
  return {
      Flag{.Name = "cluster0"},
      Flag{.Name = "cluster1"},
      Flag{.Name = "disableTelemetry", .Kind = FlagKind::kBool},
      Flag{.Name = "disableMetricsLogging", .Kind = FlagKind::kBool},
      Flag{.Name = "logPath"},
      Flag{.Name = "metricsLogPath"},
      Flag{.Name = "port", .Kind = FlagKind::kInt},
      Flag{.Name = "pprofPort", .Kind = FlagKind::kInt, .Hidden = true},
      Flag{.Name = "verbosity"},
      Flag{.Name = "Verbosity"},
  };
}

TEST(NearestFlagName, PicksTheClosestShownFlag) {
  struct Case {
    std::string key;
    std::string nearest;
  };
  const Case cases[] = {
      {"disableTelemtry", "disableTelemetry"},   // a letter left out
      {"disabletelemetry", "disableTelemetry"},  // case alone
      {"logpath", "logPath"},
      {"LOGPATH", "logPath"},
      {"logPaht", "logPath"},  // two letters swapped count one
      {"metricLogPath", "metricsLogPath"},
      {"clsuter1", "cluster1"},
      {"prot", "port"},
      {"pprofPort", "port"},  // a hidden flag is never offered
      // A tie without case goes to the one nearer with case; a tie both ways to the first flag.
      {"verbosty", "verbosity"},
      {"VERBOSITY", "Verbosity"},
      {"cluster2", "cluster0"},
      {"", "port"},
  };
  const std::vector<Flag> flags = Flags();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(NearestFlagName(c.key, flags), c.nearest);
  }
  // Hidden flags are offered only when no flag is shown; no flag, no name.
  EXPECT_EQ(NearestFlagName("pprofprot", {Flag{.Name = "pprofPort", .Hidden = true}}), "pprofPort");
  EXPECT_EQ(NearestFlagName("port", {}), "");
}

TEST(EditDistanceIgnoringCase, CountsEachEdit) {
  struct Case {
    std::string a, b;
    size_t distance;
  };
  const Case cases[] = {
      {"", "", 0},
      {"", "abc", 3},
      {"abc", "", 3},
      {"logPath", "LOGPATH", 0},
      {"logPath", "logPat", 1},
      {"logPath", "logPaths", 1},
      {"logPath", "logBath", 1},
      {"logPath", "lgoPath", 1},
      {"ab", "ba", 1},
      {"abc", "ca", 3},
      {"kitten", "sitting", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(EditDistanceIgnoringCase(c.a, c.b), c.distance);
    EXPECT_EQ(EditDistanceIgnoringCase(c.b, c.a), c.distance);
  }
}

TEST(UnknownKeys, NamesEveryKeyThatIsNoFlagInFileOrder) {
  base::Result<InputSource> source = InputSource::FromYAML(
      "port: 1\n"
      "logpath: /tmp/x\n"
      "pprofPort: 2\n"
      "disableTelemtry: true\n"
      "logPath: /var/log\n",
      "conf.yaml");
  ASSERT_TRUE(source.has_value()) << source.error().Message();
  std::vector<UnknownKey> keys = UnknownKeys(*source, Flags());
  // A hidden flag's name is a flag's name.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].key, "logpath");
  EXPECT_EQ(keys[0].nearest, "logPath");
  EXPECT_EQ(keys[1].Warning(),
            "unknown configuration key \"disableTelemtry\" (no such flag; did you mean "
            "\"disableTelemetry\"?)");
  EXPECT_EQ(UnknownKey{.key = "a\"b"}.Warning(),
            "unknown configuration key \"a\\\"b\" (no such flag)");
}

}  // namespace unknown_keys_test
}  // namespace quarrogo::cliapp
