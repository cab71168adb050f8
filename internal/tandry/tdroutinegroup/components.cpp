/*
 * Keeps the list of names behind a data guard. Writers copy the current list, change the copy and
 * return it as the replacement; readers take what they need inside a guarded callback.
 */
#include "internal/tandry/tdroutinegroup/components.h"

#include <algorithm>
#include <utility>

#include "eventlog/event.h"

namespace tandry::tdroutinegroup {

void Components::Add(std::string name) {
  names_.Store([&](const std::vector<std::string>& old) {
    std::vector<std::string> names = old;
    names.push_back(std::move(name));
    return names;
  });
}

size_t Components::Remove(const invariant::HasLogger* has_logger, std::string_view name) {
  bool removed = false;
  size_t remaining = 0;
  std::vector<std::string> unchanged;  // only filled for the failure message
  names_.Store([&](const std::vector<std::string>& old) {
    std::vector<std::string> names = old;
    auto it = std::find(names.begin(), names.end(), name);
    if (it != names.end()) {
      // Erases one occurrence only: removing "reader" from reader, applier, reader leaves applier,
      // reader and a count of 2.
      names.erase(it);
      removed = true;
    } else {
      // Nothing was removed, so this one copy serves as both before and after in the message.
      unchanged = old;
    }
    remaining = names.size();
    return names;
  });
  // Checked outside the guard: a failed check logs, and a test's replacement fatal action returns.
  invariant::Assert(has_logger, removed, "should remove one, before: %v, after: %v", unchanged,
                    unchanged);
  return remaining;
}

size_t Components::Size() const {
  // Only a snapshot: another thread may change the list before the caller uses the count.
  size_t n = 0;
  names_.Load([&](const std::vector<std::string>& names) { n = names.size(); });
  return n;
}

void Components::MarshalEventObject(eventlog::Event& e) const {
  names_.Load([&](const std::vector<std::string>& names) {
    if (!names.empty()) e.Strs("pendingComponents", names);
  });
}

}  // namespace tandry::tdroutinegroup
