/*
 * Holds the value of each flag and where it came from. The constructor gives every flag an entry
 * with its default; the two setters then overwrite values and mark them, and the typed getters
 * read them back. A flag is set once either setter has touched it, and a second mark tells the
 * command line from the file. Asking for an unknown flag or the wrong kind panics, as a mistake in
 * the program rather than in its input.
 */
#include "quarro-go/cliapp/context.h"

// g++ 12 reports the move of a FlagValue holding a list into a base::Result as a read of
// uninitialized memory (a known false positive of its variant move constructor).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "base/panic.h"

namespace quarrogo::cliapp {
namespace {

FlagValue DefaultOf(const Flag& f) {
  FlagValue zero = ZeroValue(f.Kind);
  // A Default of another type than the flag's kind gives way to the zero value, so each entry
  // starts with the type its getter expects.
  return f.Default.index() == zero.index() ? f.Default : zero;
}

}  // namespace

Context::Context(std::vector<Flag> flags) : flags_(std::move(flags)) {
  // Entries are keyed by Name alone, so an alias has to be resolved through Find first.
  for (const Flag& f : flags_) entries_[f.Name] = Entry{.value = DefaultOf(f)};
}

// The first match in list order wins, and the pointer is into flags_, so it must not outlive that
// list.
const Flag* Context::Find(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.Name == name) return &f;
    for (const std::string& alias : f.Aliases) {
      if (alias == name) return &f;
    }
  }
  return nullptr;
}

bool Context::IsSet(std::string_view name) const {
  auto it = entries_.find(name);
  return it != entries_.end() && it->second.set;
}

bool Context::IsSetOnCommandLine(std::string_view name) const {
  auto it = entries_.find(name);
  return it != entries_.end() && it->second.from_command_line;
}

const Context::Entry& Context::Get(std::string_view name, FlagKind kind) const {
  auto it = entries_.find(name);
  // Comparing the variant's index here is what keeps std::get in the typed getters from throwing.
  if (it == entries_.end() || it->second.value.index() != ZeroValue(kind).index()) {
    base::Panic("cliapp: no flag " + std::string(name) + " of kind " +
                std::string(KindTypeName(kind)));
  }
  return it->second;
}

bool Context::Bool(std::string_view name) const {
  return std::get<bool>(Get(name, FlagKind::kBool).value);
}
int Context::Int(std::string_view name) const {
  return std::get<int>(Get(name, FlagKind::kInt).value);
}
double Context::Float64(std::string_view name) const {
  return std::get<double>(Get(name, FlagKind::kFloat64).value);
}
const std::string& Context::String(std::string_view name) const {
  return std::get<std::string>(Get(name, FlagKind::kString).value);
}
const std::vector<std::string>& Context::StringSlice(std::string_view name) const {
  return std::get<std::vector<std::string>>(Get(name, FlagKind::kStringSlice).value);
}
base::Duration Context::Duration(std::string_view name) const {
  return std::get<base::Duration>(Get(name, FlagKind::kDuration).value);
}

const FlagValue& Context::Value(std::string_view name) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) base::Panic("cliapp: no flag " + std::string(name));
  return it->second.value;
}

void Context::SetFromCommandLine(const Flag& flag, FlagValue value) {
  Entry& e = entries_[flag.Name];
  // The first occurrence replaces the default and later ones append: with default [x], "--list a
  // --list b" gives [a, b].
  if (flag.Kind == FlagKind::kStringSlice && e.from_command_line) {
    auto& list = std::get<std::vector<std::string>>(e.value);
    for (std::string& s : std::get<std::vector<std::string>>(value)) list.push_back(std::move(s));
  } else {
    e.value = std::move(value);
  }
  e.set = true;
  e.from_command_line = true;
}

// Overwrites whatever is there, so the caller has to leave out flags the command line gave. A list
// is replaced as a whole, and from_command_line stays as it was.
void Context::SetFromFile(const Flag& flag, FlagValue value) {
  Entry& e = entries_[flag.Name];
  e.value = std::move(value);
  e.set = true;
}

}  // namespace quarrogo::cliapp
