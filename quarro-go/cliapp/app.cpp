/*
 * Turns an argument vector into a Context and drives a run with it. Run calls Parse, then
 * RunChecks, then the action, and stops at the first error or once help or the version has been
 * printed. Parse works in three passes: the arguments in order, then the version flag, then the
 * configuration file, which therefore knows what the command line has set. HelpText builds the
 * listing from the same flag list, using file-local helpers that format one line per flag.
 */
#include "quarro-go/cliapp/app.h"

// g++ 12 reports the move of a FlagValue holding a list into a base::Result as a read of
// uninitialized memory (a known false positive of its variant move constructor).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <algorithm>
#include <utility>

#include "base/format.h"

namespace quarrogo::cliapp {
namespace {

// The placeholder a back-quoted word of the usage names, and the usage without the quotes.
std::pair<std::string, std::string> Placeholder(const Flag& f) {
  // With no opening quote, close takes the npos of open, so a missing pair and a lone quote both
  // end in the fallback below.
  size_t open = f.Usage.find('`');
  size_t close = open == std::string::npos ? open : f.Usage.find('`', open + 1);
  if (close == std::string::npos) {
    return {f.Kind == FlagKind::kBool ? "" : "value", f.Usage};
  }
  // For "a `B` c" open is 2 and close is 4, so the name is the one character at 3 and the text
  // becomes "a B c".
  std::string name = f.Usage.substr(open + 1, close - open - 1);
  return {name, f.Usage.substr(0, open) + name + f.Usage.substr(close + 1)};
}

struct HelpLine {
  std::string names;
  std::string text;
};

// A boolean without a quoted word has an empty placeholder, so its line shows names alone, while
// other kinds fall back to "value".
HelpLine LineOf(const Flag& f) {
  auto [placeholder, usage] = Placeholder(f);
  HelpLine line{.names = "--" + f.Name, .text = usage};
  for (const std::string& alias : f.Aliases) line.names += ", -" + alias;
  if (!placeholder.empty()) line.names += " " + placeholder;
  if (!f.DefaultText.empty()) line.text += " (default: " + f.DefaultText + ")";
  return line;
}

bool IsVersionFlag(const Flag& f) { return f.Name == "version" && f.Kind == FlagKind::kBool; }

}  // namespace

std::string App::HelpText() const {
  std::string out = "NAME:\n   " + Name;
  if (!Usage.empty()) out += " - " + Usage;
  out += "\n\nUSAGE:\n   " + (UsageText.empty() ? Name + " [global options]" : UsageText) + "\n";
  if (!Version.empty()) out += "\nVERSION:\n   " + Version + "\n";
  if (!Description.empty()) out += "\nDESCRIPTION:\n   " + Description + "\n";
  std::vector<HelpLine> lines;
  for (const Flag& f : Flags) {
    if (!f.Hidden) lines.push_back(LineOf(f));
  }
  // Help is no entry of Flags, so its line is added by hand, before the width is measured so that
  // it aligns too.
  lines.push_back(HelpLine{.names = "--help, -h", .text = "show help"});
  size_t width = 0;
  for (const HelpLine& l : lines) width = std::max(width, l.names.size());
  out += "\nGLOBAL OPTIONS:\n";
  for (const HelpLine& l : lines) {
    // The texts start two columns after the longest names: with a longest of 19 characters,
    // "--flagA" (7) gets 19 - 7 + 2 = 14 spaces.
    out += "   " + l.names + std::string(width - l.names.size() + 2, ' ') + l.text + "\n";
  }
  return out;
}

base::Result<Context> App::Parse(const std::vector<std::string>& args, std::ostream& out,
                                 bool* help_or_version, const base::Context& ctx) const {
  *help_or_version = false;
  // The context starts with the default of each flag, and the pointers Find returns below point
  // into its own list.
  Context parsed(Flags);
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      for (++i; i < args.size(); ++i) parsed.AddArg(args[i]);
      break;
    }
    // A single "-" is too short to be a flag and counts as an argument.
    if (arg.size() < 2 || arg[0] != '-') {
      // The first argument that is no flag ends the flags.
      for (; i < args.size(); ++i) parsed.AddArg(args[i]);
      break;
    }
    // At most two dashes come off, so "---port" leaves "-port" and "-=x" leaves "=x"; both are
    // refused as bad syntax.
    std::string_view body = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return base::Unexpected(base::Errorf("bad flag syntax: %s", arg));
    }
    // Only the first '=' splits, so "--name=a=b" gives the value "a=b". Without one, eq is npos
    // and the name is the whole body.
    size_t eq = body.find('=');
    std::string_view name = body.substr(0, eq);
    const Flag* flag = parsed.Find(name);
    // Help is answered only if no declared flag claims the name. It returns at once, so later
    // arguments are not looked at, while a mistake before it is still reported.
    if (flag == nullptr && (name == kHelpFlagName || name == "h")) {
      out << HelpText();
      *help_or_version = true;
      return parsed;
    }
    if (flag == nullptr) {
      return base::Unexpected(base::Errorf("flag provided but not defined: -%s", name));
    }
    std::string text;
    if (eq != std::string_view::npos) {
      text = std::string(body.substr(eq + 1));
    } else if (flag->Kind == FlagKind::kBool) {
      text = "true";
    } else if (i + 1 < args.size()) {
      // The next argument is taken whatever it looks like, which lets "--wait -1h" pass a negative
      // duration.
      text = args[++i];
    } else {
      return base::Unexpected(base::Errorf("flag needs an argument: -%s", name));
    }
    base::Result<FlagValue> value = ParseFlagValue(flag->Kind, text);
    if (!value) {
      return base::Unexpected(
          base::Errorf("invalid value %q for flag -%s: %v", text, name, value.error()));
    }
    parsed.SetFromCommandLine(*flag, std::move(*value));
  }

  // The version waits until the whole command line has parsed, so a mistake after it still wins,
  // and --version=false carries on normally.
  for (const Flag& f : Flags) {
    if (IsVersionFlag(f) && parsed.Bool(f.Name)) {
      if (VersionPrinter) {
        VersionPrinter(out);
      } else {
        out << Name << " version " << Version << "\n";
      }
      *help_or_version = true;
      return parsed;
    }
  }

  // No file has been applied yet, so IsSet means given on the command line here; a default path
  // alone loads nothing.
  if (!ConfigFlagName.empty() && parsed.IsSet(ConfigFlagName) &&
      !parsed.String(ConfigFlagName).empty()) {
    base::Result<InputSource> source =
        LoadYAMLSource(ctx, parsed.String(ConfigFlagName), ConfigSource);
    if (!source) {
      return base::Unexpected(base::Errorf(
          "Unable to create input source with context: inner error: \n'%v'", source.error()));
    }
    // Warnings go out before the values are applied, so they appear even if a value is then
    // refused. The text is built before the key is moved away.
    for (UnknownKey& key : UnknownKeys(*source, Flags)) {
      if (Warnings != nullptr) *Warnings << Name << ": warning: " << key.Warning() << std::endl;
      parsed.AddUnknownConfigKey(std::move(key));
    }
    // The file may neither change its own path nor ask for the version, whose pass is already
    // over.
    std::vector<std::string> skip = {ConfigFlagName};
    for (const Flag& f : Flags) {
      if (IsVersionFlag(f)) skip.push_back(f.Name);
    }
    if (base::Error err = ApplyInputSource(*source, parsed, skip)) return base::Unexpected(err);
  }
  return parsed;
}

base::Error App::RunChecks(const Context& ctx) {
  for (const Flag& f : ctx.Flags()) {
    // A value from the file counts as set too; a flag left at its default is not checked.
    if (!f.Check || !ctx.IsSet(f.Name)) continue;
    if (base::Error err = f.Check(ctx, f.Name, ctx.Value(f.Name))) return err;
  }
  return nullptr;
}

base::Error App::Run(const std::vector<std::string>& args, std::ostream& out,
                     const base::Context& ctx) const {
  bool done = false;
  base::Result<Context> parsed = Parse(args, out, &done, ctx);
  if (!parsed) return parsed.error();
  if (done) return nullptr;
  if (base::Error err = RunChecks(*parsed)) return err;
  return Action ? Action(*parsed) : nullptr;
}

}  // namespace quarrogo::cliapp
