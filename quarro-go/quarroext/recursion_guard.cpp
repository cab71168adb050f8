#include "quarro-go/quarroext/recursion_guard.h"

#include <algorithm>
#include <vector>

#include "base/format.h"
#include "base/panic.h"

namespace quarrogo::quarroext {
namespace {

// The guarded operations active on this thread, innermost last. Names point at the static texts
// of source locations (or at texts that outlive their guard).
std::vector<std::string_view>& ActiveOperations() {
  thread_local std::vector<std::string_view> active;
  return active;
}

}  // namespace

RecursionGuard::RecursionGuard(std::string_view function) : function_(function) {
  std::vector<std::string_view>& active = ActiveOperations();
  if (std::find(active.begin(), active.end(), function) != active.end()) {
    base::Panic(base::Sprintf("function: %s cannot call itself", function));
  }
  active.push_back(function);
}

RecursionGuard::~RecursionGuard() {
  std::vector<std::string_view>& active = ActiveOperations();
  // Guards end in reverse order of their start, so this one is normally the last entry.
  for (auto it = active.rbegin(); it != active.rend(); ++it) {
    if (*it == function_) {
      active.erase(std::next(it).base());
      return;
    }
  }
}

}  // namespace quarrogo::quarroext
