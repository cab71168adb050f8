// A command-line application: its flags, the optional configuration file bound to one of them,
// and the run action. Run parses an argument vector (--name value, --name=value, -name; booleans
// as --name or --name=false; a list flag takes one value per occurrence), answers --help/-h and
// --version/-v before anything else, applies the configuration file to the flags the command line
// did not give, runs the checks of every set flag in the order of the flag list, and then the
// action. An App is built once and Run on one thread.
//
//   cliapp::App app{.Name = "tandry", .Version = "1.0", .Flags = flags, .ConfigFlagName = "config",
//                   .Action = [](const cliapp::Context& c) { ...; return base::Error(); }};
//   base::Error err = app.Run(args, std::cout);

#pragma once

#include <functional>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quarro-go/cliapp/context.h"
#include "quarro-go/cliapp/flag.h"
#include "quarro-go/cliapp/yaml_source.h"

namespace quarrogo::cliapp {

struct App {
  std::string Name{};
  std::string Usage{};
  // The help's USAGE line; "<Name> [global options]" when empty.
  std::string UsageText{};
  // The help's DESCRIPTION section; none when empty.
  std::string Description{};
  std::string Version{};
  // Prints the version for --version; "<Name> version <Version>" when empty.
  std::function<void(std::ostream&)> VersionPrinter{};
  // In help order. A flag named "version" (VersionFlag) prints the version when given.
  std::vector<Flag> Flags{};
  // The text flag that names the configuration file; empty for none.
  std::string ConfigFlagName{};
  SourceOptions ConfigSource{};
  // Where a warning about the configuration file goes at once, one line each ("<Name>: warning:
  // <text>"): a top-level key that names no flag (Context::UnknownConfigKeys); null for nowhere.
  std::ostream* Warnings = &std::cerr;
  std::function<base::Error(const Context&)> Action{};

  // Parses args (args[0] is the program's name) and runs. Help and version go to `out` and end
  // the run without an error. Errors: a command-line mistake ("flag provided but not defined:
  // -x", "flag needs an argument: -x", "invalid value \"abc\" for flag -port: parse error"), the
  // configuration source wrapped as "Unable to create input source with context: inner error:
  // \n'<why>'", a mismatched file value, the first failing check, or the action's error. A file
  // key that names no flag is no error: it is named on Warnings and in the parsed context, and
  // the other keys still apply.
  [[nodiscard]] base::Error Run(const std::vector<std::string>& args, std::ostream& out,
                                const base::Context& ctx = base::Context()) const;

  // Parses and applies the configuration file without running the checks or the action; for
  // callers (and tests) that want the parsed context itself. Sets *help_or_version when help or
  // the version was printed instead.
  [[nodiscard]] base::Result<Context> Parse(const std::vector<std::string>& args, std::ostream& out,
                                            bool* help_or_version,
                                            const base::Context& ctx = base::Context()) const;

  // The checks of every set flag, in the order of the flag list; the first failure.
  [[nodiscard]] static base::Error RunChecks(const Context& ctx);

  // The help output.
  std::string HelpText() const;
};

}  // namespace quarrogo::cliapp
