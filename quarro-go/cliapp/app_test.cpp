/*
 * Tests the command line, the help and version output, the checks and the configuration file of an
 * App through its public methods. Most tests build the same program from TestFlags and TestApp,
 * then either call ParseArgs to look at the resulting Context or call Run where checks, the action
 * or the final error matter. The YAMLFile fixture gives each test its own directory for
 * configuration files, and the last test goes straight to InputSource to pin how scalars are
 * typed.
 */
#include "quarro-go/cliapp/app.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"

namespace quarrogo::cliapp {
namespace app_test {

using std::chrono::hours;
using std::chrono::minutes;

// The order matters: the help test expects it line by line, and other tests attach checks by
// index, where 3 is port, 4 is secret and 5 is rate. Adding a flag in front of these shifts them.
std::vector<Flag> TestFlags() {
  return {
      Flag{.Name = "flagA", .Kind = FlagKind::kBool, .Usage = "a switch"},
      Flag{.Name = "name",
           .Kind = FlagKind::kString,
           .Default = std::string("anon"),
           .DefaultText = "anon",
           .Usage = "who is asking"},
      Flag{.Name = "logPath",
           .Kind = FlagKind::kString,
           .Usage = "write logs to a location specified by `DIRECTORY`"},
      Flag{.Name = "port",
           .Kind = FlagKind::kInt,
           .Default = 27182,
           .DefaultText = "27182",
           .Usage = "the port"},
      Flag{.Name = "secret", .Kind = FlagKind::kInt, .Usage = "not listed", .Hidden = true},
      Flag{.Name = "rate", .Kind = FlagKind::kFloat64, .Default = 0.5, .Usage = "a rate"},
      Flag{.Name = "list", .Kind = FlagKind::kStringSlice, .Usage = "entries"},
      Flag{.Name = "wait",
           .Kind = FlagKind::kDuration,
           .Default = base::Duration(hours(3)),
           .Usage = "a wait"},
      Flag{.Name = "config", .Kind = FlagKind::kString, .Usage = "the config file"},
      VersionFlag(),
  };
}

// No Action or VersionPrinter is set, so Run ends without an error after the checks and the
// version uses the built-in wording. Warnings stays at std::cerr unless a test redirects it.
App TestApp(std::vector<Flag> flags = TestFlags()) {
  return App{.Name = "prog",
             .Usage = "does things",
             .Version = "1.2.3",
             .Flags = std::move(flags),
             .ConfigFlagName = "config"};
}

// Goes through Parse, so neither checks nor the action run. The two pointers are optional and
// receive what was printed and whether help or the version ended the parse.
base::Result<Context> ParseArgs(const App& app, std::vector<std::string> args,
                                std::string* out_text = nullptr, bool* done = nullptr) {
  // Parse skips the first element as the program's name, so without this the first real argument
  // would be lost.
  args.insert(args.begin(), "prog");
  std::ostringstream out;
  bool printed = false;
  base::Result<Context> ctx = app.Parse(args, out, &printed);
  if (out_text != nullptr) *out_text = out.str();
  if (done != nullptr) *done = printed;
  return ctx;
}

TEST(AppParse, ReadsEverySyntaxAndKind) {
  App app = TestApp();
  // Mixes one and two dashes, '=' and separate values. "-1h" must be read as the value of --wait
  // although it starts with a dash, and the last "--port 1" comes after "rest", so it must not
  // replace 99.
  base::Result<Context> ctx =
      ParseArgs(app, {"--flagA", "-name", "bob", "--port=99", "-rate=2", "--list", "a,b",
                      "--list={\"x\": 1, \"y\": 2}", "--wait", "-1h", "rest", "--port", "1"});
  ASSERT_TRUE(ctx.has_value()) << ctx.error().Message();
  EXPECT_TRUE(ctx->Bool("flagA"));
  EXPECT_EQ(ctx->String("name"), "bob");
  EXPECT_EQ(ctx->Int("port"), 99);
  EXPECT_EQ(ctx->Float64("rate"), 2.0);
  // One entry per occurrence; commas stay inside the entry.
  EXPECT_EQ(ctx->StringSlice("list"), (std::vector<std::string>{"a,b", "{\"x\": 1, \"y\": 2}"}));
  EXPECT_EQ(ctx->Duration("wait"), -base::Duration(hours(1)));
  // The first argument that is no flag ends the flags.
  EXPECT_EQ(ctx->Args(), (std::vector<std::string>{"rest", "--port", "1"}));
  // A flag that was not given and has no default reads as its kind's zero value, here an empty
  // string, without counting as set.
  EXPECT_FALSE(ctx->IsSet("logPath"));
  EXPECT_EQ(ctx->String("logPath"), "");
}

// Separates a boolean's value from whether it was given: "--flagA=false" and an absent flag both
// read false, but only the first is set.
TEST(AppParse, DefaultsAndBooleanForms) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool flag_a;
    bool set;
  };
  // "0" and "T" show that more spellings than true and false are accepted; "yes" is refused in the
  // test for malformed command lines.
  const Case cases[] = {
      {"absent", {}, false, false},
      {"bare", {"--flagA"}, true, true},
      {"explicit false", {"--flagA=false"}, false, true},
      {"one dash, 0", {"-flagA=0"}, false, true},
      {"T", {"--flagA=T"}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Context> ctx = ParseArgs(TestApp(), c.args);
    ASSERT_TRUE(ctx.has_value()) << ctx.error().Message();
    EXPECT_EQ(ctx->Bool("flagA"), c.flag_a);
    EXPECT_EQ(ctx->IsSet("flagA"), c.set);
    // A bare boolean never takes the next argument as its value; defaults stand.
    EXPECT_EQ(ctx->Int("port"), 27182);
    // The other flags keep their defaults whatever form the boolean takes.
    EXPECT_EQ(ctx->Duration("wait"), base::Duration(hours(3)));
    EXPECT_EQ(ctx->Float64("rate"), 0.5);
  }
  // Values are parsed by kind: 90m is an hour and a half, and the integer accepts a hexadecimal
  // prefix, so 0x10 is 16.
  base::Result<Context> ctx = ParseArgs(TestApp(), {"--wait", "90m", "--port", "0x10"});
  ASSERT_TRUE(ctx.has_value()) << ctx.error().Message();
  EXPECT_EQ(ctx->Duration("wait"), base::Duration(minutes(90)));
  EXPECT_EQ(ctx->Int("port"), 16);
}

// Each case pins the full message. Flags are named with one dash even when given with two, except
// in the syntax error, which repeats the argument as typed.
TEST(AppParse, RefusesMalformedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The range cases sit outside a 32-bit int: 99999999999 is far above 2147483647, and -2147483649
  // is one below the minimum. Trailing text as in "1.5x" is refused rather than cut off, and a
  // duration needs a unit.
  const Case cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"--port"}, "flag needs an argument: -port"},
      {{"--port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"--port", "99999999999"},
       "invalid value \"99999999999\" for flag -port: value out of range"},
      {{"--port=-2147483649"}, "invalid value \"-2147483649\" for flag -port: value out of range"},
      {{"--flagA=yes"}, "invalid value \"yes\" for flag -flagA: parse error"},
      {{"--rate", "1.5x"}, "invalid value \"1.5x\" for flag -rate: parse error"},
      {{"--wait", "5"}, "invalid value \"5\" for flag -wait: time: missing unit in duration \"5\""},
      {{"---port", "1"}, "bad flag syntax: ---port"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    base::Result<Context> ctx = ParseArgs(TestApp(), c.args);
    ASSERT_FALSE(ctx.has_value());
    EXPECT_EQ(ctx.error().Message(), c.message);
  }
  // The minimum itself must still pass, which fixes the boundary from the other side.
  base::Result<Context> ctx = ParseArgs(TestApp(), {"--port=-2147483648"});
  ASSERT_TRUE(ctx.has_value()) << ctx.error().Message();
  EXPECT_EQ(ctx->Int("port"), -2147483648);
}

TEST(AppHelp, ListsTheVisibleFlagsLineByLine) {
  std::string out;
  bool done = false;
  base::Result<Context> ctx = ParseArgs(TestApp(), {"--help"}, &out, &done);
  ASSERT_TRUE(ctx.has_value());
  EXPECT_TRUE(done);
  // The flag secret is hidden and must not appear. The flags rate and wait have a Default but no
  // DefaultText, so no default is shown for them. "--logPath DIRECTORY" is the longest entry and
  // sets the column for all the texts, and the help line comes last although it is not in the flag
  // list.
  EXPECT_EQ(out,
            "NAME:\n"
            "   prog - does things\n"
            "\n"
            "USAGE:\n"
            "   prog [global options]\n"
            "\n"
            "VERSION:\n"
            "   1.2.3\n"
            "\n"
            "GLOBAL OPTIONS:\n"
            "   --flagA              a switch\n"
            "   --name value         who is asking (default: anon)\n"
            "   --logPath DIRECTORY  write logs to a location specified by DIRECTORY\n"
            "   --port value         the port (default: 27182)\n"
            "   --rate value         a rate\n"
            "   --list value         entries\n"
            "   --wait value         a wait\n"
            "   --config value       the config file\n"
            "   --version, -v        print the version\n"
            "   --help, -h           show help\n");
}

// Goes through Run, because the point is what does not happen after printing: no file is loaded,
// no check runs and the action stays uncalled.
TEST(AppHelp, HelpAndVersionComeBeforeEverythingElse) {
  int actions = 0;
  App app = TestApp();
  // Attached to port, which two of the cases set. If checks ran after help or the version, Run
  // would return "checked" and the case would fail.
  app.Flags[3].Check = [](const Context&, std::string_view, const FlagValue&) {
    return base::New("checked");
  };
  app.Action = [&](const Context&) {
    ++actions;
    return base::Error();
  };
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  // In the second case help is answered before the unknown --nope is reached. The same pair with
  // --version would fail, since the version waits for the whole command line.
  const Case cases[] = {
      // A missing configuration file and a failing check are never reached.
      {{"--config", "/nonexistent/x.yaml", "--port", "1", "-h"}, "NAME:"},
      {{"-h", "--nope"}, "NAME:"},
      {{"--config", "/nonexistent/x.yaml", "--port", "1", "-v"}, "prog version 1.2.3"},
      {{"--version"}, "prog version 1.2.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_line);
    // The case is const, so the program's name goes into a copy.
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "prog");
    std::ostringstream out;
    base::Error err = app.Run(args, out);
    EXPECT_FALSE(err) << err.Message();
    // Only the first line is compared, which is enough to tell the help from the version.
    EXPECT_EQ(out.str().substr(0, out.str().find('\n')), c.first_line);
  }
  // Counts over all the runs above, so one stray call in any case shows.
  EXPECT_EQ(actions, 0);
  // Checks the complete version output, with its line end and nothing after it.
  std::ostringstream out;
  EXPECT_FALSE(app.Run({"prog", "--version"}, out));
  EXPECT_EQ(out.str(), "prog version 1.2.3\n");
}

// Each check logs its flag together with the port it sees in the context, so one list shows both
// the order of the checks and that parsing had finished before they ran.
TEST(AppChecks, RunForSetFlagsInListOrderAfterTheFileAndBeforeTheAction) {
  std::vector<std::string> order;
  std::vector<Flag> flags = TestFlags();
  auto record = [&](std::string name, bool fail) {
    // The log is captured by reference because all checks share it, while name and fail are copied
    // because they are parameters of record and end when it returns.
    return [&order, name, fail](const Context& ctx, std::string_view flag, const FlagValue&) {
      order.push_back(std::string(flag) + "=" + std::to_string(ctx.Int("port")));
      return fail ? base::New(name + " failed") : base::Error();
    };
  };
  // Both secret and rate fail, so the error that comes back tells which of them ran first.
  flags[3].Check = record("port", false);
  flags[4].Check = record("secret", true);
  flags[5].Check = record("rate", true);
  bool acted = false;
  App app = TestApp(flags);
  app.Action = [&](const Context&) {
    acted = true;
    return base::Error();
  };
  std::ostringstream out;
  // Only rate is set: port's check does not run, and the action does not either.
  EXPECT_EQ(app.Run({"prog", "--rate", "1"}, out).Message(), "rate failed");
  // The check of rate sees port at its default, as port was not given.
  EXPECT_EQ(order, (std::vector<std::string>{"rate=27182"}));
  EXPECT_FALSE(acted);
  order.clear();
  // Given after rate on the command line, secret still runs first (list order) and ends the run.
  EXPECT_EQ(app.Run({"prog", "--rate", "1", "--port", "5", "--secret", "1"}, out).Message(),
            "secret failed");
  // The entry for rate is missing because the failure of secret ended the loop. Both entries show
  // port as 5, so the checks saw the final value.
  EXPECT_EQ(order, (std::vector<std::string>{"port=5", "secret=5"}));
  order.clear();
  // With only port set, its passing check is the only one to run, so the action is reached at
  // last.
  EXPECT_FALSE(app.Run({"prog", "--port", "7"}, out));
  EXPECT_EQ(order, (std::vector<std::string>{"port=7"}));
  EXPECT_TRUE(acted);
}

// Gives each test a fresh directory and removes it with everything in it afterwards, also when an
// assertion failed.
class YAMLFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests apart when several processes run them at the
    // same time.
    dir_ = std::filesystem::temp_directory_path() /
           ("cliapp_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Always writes the same conf.yaml, so a second call in a test replaces the first file. A test
  // that needs two files at once has to write the other itself.
  std::string Write(const std::string& text) {
    std::string path = (dir_ / "conf.yaml").string();
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned. Binary mode keeps line ends as written.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::filesystem::path dir_;
};

// One file covers the kinds and the special keys: port is also given on the command line, rate is
// a whole number for a float flag, secret is null, unknownKey names no flag, and version and
// config must be ignored.
TEST_F(YAMLFile, FillsOnlyWhatTheCommandLineDidNotGive) {
  std::string path = Write(
      "port: 1234\n"
      "name: from-file\n"
      "flagA: true\n"
      "rate: 3\n"
      "list: [\"{\\\"a\\\": 1, \\\"b\\\": 2}\", plain]\n"
      "wait: 90m\n"
      "secret: ~\n"
      "unknownKey: whatever\n"
      "version: true\n"
      "config: /elsewhere.yaml\n");
  base::Result<Context> ctx = ParseArgs(TestApp(), {"--config", path, "--port", "99"});
  ASSERT_TRUE(ctx.has_value()) << ctx.error().Message();
  EXPECT_EQ(ctx->Int("port"), 99);  // the command line wins
  EXPECT_EQ(ctx->String("name"), "from-file");
  EXPECT_TRUE(ctx->Bool("flagA"));
  EXPECT_EQ(ctx->Float64("rate"), 3.0);
  // Commas inside a quoted entry do not split it, just as on the command line.
  EXPECT_EQ(ctx->StringSlice("list"), (std::vector<std::string>{"{\"a\": 1, \"b\": 2}", "plain"}));
  EXPECT_EQ(ctx->Duration("wait"), base::Duration(minutes(90)));
  EXPECT_TRUE(ctx->IsSet("name"));
  // The file marks a flag as set but not as given on the command line; both states must stay
  // distinguishable for the precedence to work.
  EXPECT_FALSE(ctx->IsSetOnCommandLine("name"));
  EXPECT_FALSE(ctx->IsSet("secret"));  // a null value sets nothing
  EXPECT_FALSE(ctx->Bool("version"));  // neither version nor config come from the file
  EXPECT_EQ(ctx->String("config"), path);
  // A list given on the command line replaces the file's list instead of joining it.
  ctx = ParseArgs(TestApp(), {"--config", path, "--list", "cli"});
  ASSERT_TRUE(ctx.has_value()) << ctx.error().Message();
  EXPECT_EQ(ctx->StringSlice("list"), (std::vector<std::string>{"cli"}));
}

// The misspelled keys differ from a flag by case ("logpath") or by one extra letter ("flagAA").
// Each must be reported with a suggestion, but never applied to the suggested flag.
TEST_F(YAMLFile, KeysThatNameNoFlagAreNamedWithTheNearestFlagAndTheRestStillApplies) {
  std::string path = Write(
      "logpath: /var/log/prog\n"
      "port: 1234\n"
      "flagAA: true\n"
      "secret: 7\n");
  App app = TestApp();
  std::ostringstream warnings;
  // The app keeps only a pointer, so the stream has to live as long as the app is used.
  app.Warnings = &warnings;
  base::Result<Context> ctx = ParseArgs(app, {"--config", path});
  ASSERT_TRUE(ctx.has_value()) << ctx.error().Message();
  // One line per key, in the order of the file; port and secret name flags and stay out of it.
  EXPECT_EQ(warnings.str(),
            "prog: warning: unknown configuration key \"logpath\" (no such flag; did you mean "
            "\"logPath\"?)\n"
            "prog: warning: unknown configuration key \"flagAA\" (no such flag; did you mean "
            "\"flagA\"?)\n");
  // The same findings are kept in the context, for callers that do not read the stream.
  ASSERT_EQ(ctx->UnknownConfigKeys().size(), 2u);
  EXPECT_EQ(ctx->UnknownConfigKeys()[0].key, "logpath");
  EXPECT_EQ(ctx->UnknownConfigKeys()[1].nearest, "flagA");
  // A suggestion is only a hint: logPath and flagA keep their defaults, while port from the same
  // file applies.
  EXPECT_FALSE(ctx->IsSet("logPath"));
  EXPECT_FALSE(ctx->Bool("flagA"));
  EXPECT_EQ(ctx->Int("port"), 1234);
  EXPECT_EQ(ctx->Int("secret"), 7);  // a hidden flag's key is no typo

  // The warning comes before a refused value, which may well be the same mistake's.
  warnings.str("");
  // The value x for port makes the parse fail, yet the warning about "prot" must already have been
  // written.
  ctx = ParseArgs(app, {"--config", Write("prot: 1\nport: x\n")});
  ASSERT_FALSE(ctx.has_value());
  EXPECT_EQ(warnings.str(),
            "prog: warning: unknown configuration key \"prot\" (no such flag; did you mean "
            "\"port\"?)\n");
  // Without a file there is nothing to say.
  warnings.str("");
  ASSERT_TRUE(ParseArgs(app, {"--port", "1"}).has_value());
  EXPECT_EQ(warnings.str(), "");
}

// File values must have the flag's own type and are not converted from text, so a quoted "12" is
// refused for port although --port 12 would be accepted.
TEST_F(YAMLFile, MismatchedTypesNameTheFlagAndBothTypes) {
  struct Case {
    std::string yaml;
    std::string message;
  };
  // A list is checked in two steps, first the value itself and then each entry, hence the two
  // different expectations for list. The last two cases have an acceptable type but a bad value,
  // so they get the same message as on the command line.
  const Case cases[] = {
      {"port: abc", "Mismatched type for flag 'port'. Expected 'int' but actual is 'string'"},
      {"port: 1.5", "Mismatched type for flag 'port'. Expected 'int' but actual is 'float64'"},
      {"port: \"12\"", "Mismatched type for flag 'port'. Expected 'int' but actual is 'string'"},
      {"name: 12", "Mismatched type for flag 'name'. Expected 'string' but actual is 'int'"},
      {"name: true", "Mismatched type for flag 'name'. Expected 'string' but actual is 'bool'"},
      {"flagA: \"true\"",
       "Mismatched type for flag 'flagA'. Expected 'bool' but actual is 'string'"},
      {"rate: [1]",
       "Mismatched type for flag 'rate'. Expected 'float64' but actual is '[]interface {}'"},
      {"list: a",
       "Mismatched type for flag 'list'. Expected '[]interface {}' but actual is 'string'"},
      {"list: [[a]]",
       "Mismatched type for flag 'list'. Expected 'string' but actual is '[]interface {}'"},
      {"name: {a: 1}",
       "Mismatched type for flag 'name'. Expected 'string' but actual is 'map[interface "
       "{}]interface {}'"},
      {"port: 99999999999", "invalid value \"99999999999\" for flag -port: value out of range"},
      {"wait: 5", "invalid value \"5\" for flag -wait: time: missing unit in duration \"5\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    base::Result<Context> ctx = ParseArgs(TestApp(), {"--config", Write(c.yaml)});
    ASSERT_FALSE(ctx.has_value());
    EXPECT_EQ(ctx.error().Message(), c.message);
  }
}

// Covers a missing file, an unsupported scheme, broken YAML, a document that is no mapping, and a
// path that is a directory. Each must carry the outer wrapper, and those that got as far as
// loading also name the file.
TEST_F(YAMLFile, ReaderFailuresAreWrapped) {
  // The bracket is never closed, so the YAML parser itself has to fail.
  const std::string bad = Write("port: [1, 2\n");
  // Written separately because another Write would overwrite the broken file before the cases run.
  const std::string list = (dir_ / "list.yaml").string();
  std::ofstream(list) << "- a\n- b\n";
  struct Case {
    std::string config;
    std::string message_start;
  };
  const std::string wrap = "Unable to create input source with context: inner error: \n'";
  // The message for the ftp address must leave out the user and password given in it.
  const Case cases[] = {
      {"/nonexistent/x.yaml",
       wrap + "Cannot read from file: '/nonexistent/x.yaml' because it does not exist.'"},
      {"ftp://user:pw@host/x.yaml", wrap + "scheme of ftp://host/x.yaml is unsupported'"},
      {bad,
       wrap + "Unable to load Yaml file '" + bad + "': inner error: \n'yaml-cpp: error at line"},
      {list, wrap + "Unable to load Yaml file '" + list +
                 "': inner error: \n'yaml: the document is a []interface {}, not a mapping of flag "
                 "names to values''"},
      {dir_.string(),
       wrap + "Unable to load Yaml file '" + dir_.string() + "': inner error: \n'read "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    std::ostringstream out;
    base::Error err = TestApp().Run({"prog", "--config", c.config}, out);
    ASSERT_TRUE(err);
    // Only the start is compared, as the rest of some messages comes from yaml-cpp or the system.
    EXPECT_EQ(err.Message().substr(0, c.message_start.size()), c.message_start) << err.Message();
  }
  // An empty file and an empty --config are no source at all.
  base::Result<Context> ctx = ParseArgs(TestApp(), {"--config", Write("")});
  // The empty file gives a source without keys, so nothing is applied and nothing fails.
  EXPECT_TRUE(ctx.has_value());
  // The flag counts as set here but its text is empty, and Parse then skips loading.
  ctx = ParseArgs(TestApp(), {"--config="});
  EXPECT_TRUE(ctx.has_value());
}

// Works on InputSource directly, because the type given to a scalar decides whether a flag accepts
// it.
TEST(YAMLScalars, ResolveAsTheYAMLCoreRulesSay) {
  struct Case {
    std::string yaml;
    std::string type;
  };
  // An underscore may separate digits but not lead, so "1_000" is an int and "_1" a string. "0x"
  // and "1e" lack the digits they announce and stay strings. Twenty nines do not fit 64 bits and
  // become a float64. Quotes or !!str force a string.
  const Case cases[] = {
      {"1_000", "int"},       {"-0x1F", "int"},     {"0o17", "int"},
      {"010", "int"},         {"1.5e3", "float64"}, {".inf", "float64"},
      {"-.5", "float64"},     {"1e", "string"},     {"99999999999999999999", "float64"},
      {"yes", "bool"},        {"Off", "bool"},      {"'yes'", "string"},
      {"!!str 12", "string"}, {"~", "<nil>"},       {"0x", "string"},
      {"1.2.3", "string"},    {"_1", "string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    base::Result<InputSource> src = InputSource::FromYAML("k: " + c.yaml, "f");
    ASSERT_TRUE(src.has_value()) << src.error().Message();
    // A null value is still an entry with a type of its own, so even "~" must be found.
    ASSERT_NE(src->Get("k"), nullptr);
    EXPECT_EQ(src->Get("k")->TypeName(), c.type);
  }
  // Checks the numbers behind the types: 0x1F is 16 + 15 = 31, negated to -31, and the underscore
  // vanishes from 1_000.5.
  base::Result<InputSource> src = InputSource::FromYAML("k: -0x1F\nf: 1_000.5", "f");
  ASSERT_TRUE(src.has_value());
  EXPECT_EQ(src->Get("k")->i, -31);
  EXPECT_EQ(src->Get("f")->f, 1000.5);
}

}  // namespace app_test
}  // namespace quarrogo::cliapp
