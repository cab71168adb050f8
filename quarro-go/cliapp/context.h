// The parsed command line as the run action and the flag checks see it: each flag's value (from
// the command line, else the configuration file, else its default) and whether it was set. Made
// by App::Run; read-only afterwards and safe to read from many threads.
//
//   if (ctx.IsSet("id")) id = ctx.String("id");

#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "quarro-go/cliapp/flag.h"
#include "quarro-go/cliapp/unknown_keys.h"

namespace quarrogo::cliapp {

class Context {
 public:
  // Every flag at its default, none set.
  explicit Context(std::vector<Flag> flags);

  // Whether the flag was given on the command line or in the configuration file.
  bool IsSet(std::string_view name) const;
  // Whether the flag was given on the command line.
  bool IsSetOnCommandLine(std::string_view name) const;

  // The flag's value. REQUIRES: a flag of that name and kind is defined (else the process ends
  // through base::Panic: asking for an undefined flag is a programming error).
  bool Bool(std::string_view name) const;
  int Int(std::string_view name) const;
  double Float64(std::string_view name) const;
  const std::string& String(std::string_view name) const;
  const std::vector<std::string>& StringSlice(std::string_view name) const;
  base::Duration Duration(std::string_view name) const;
  const FlagValue& Value(std::string_view name) const;

  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  // The configuration file's top-level keys that name no flag, in the file's order; the run
  // action logs them once its logger exists.
  const std::vector<UnknownKey>& UnknownConfigKeys() const { return unknown_config_keys_; }

  const std::vector<Flag>& Flags() const { return flags_; }
  // The definition of that name (or short name); null when there is none.
  const Flag* Find(std::string_view name) const;

  // For the parser and the configuration source. A command-line value of a list flag is added to
  // the entries the command line gave before; every other value replaces the flag's value.
  void SetFromCommandLine(const Flag& flag, FlagValue value);
  void SetFromFile(const Flag& flag, FlagValue value);
  void AddArg(std::string arg) { args_.push_back(std::move(arg)); }
  void AddUnknownConfigKey(UnknownKey key) { unknown_config_keys_.push_back(std::move(key)); }

 private:
  struct Entry {
    FlagValue value;
    bool set = false;
    bool from_command_line = false;
  };
  const Entry& Get(std::string_view name, FlagKind kind) const;

  std::vector<Flag> flags_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::vector<std::string> args_;
  std::vector<UnknownKey> unknown_config_keys_;
};

}  // namespace quarrogo::cliapp
