// ForbidRecursionAtTestRuntime: stops an operation that is called again from inside itself on the
// same thread, as a locked callback of the synced-metadata holder calling back into the holder
// would, which would otherwise wait forever on the lock its outer call holds.
//
//   void SyncedMetadata::Read(...) {
//     auto guard = quarroext::ForbidRecursionAtTestRuntime();
//     ...
//   }
//
// The record of active operations is per thread, so guards on different threads never interact.

#pragma once

#include <source_location>
#include <string_view>

namespace quarrogo::quarroext {

// Marks one guarded operation as active on this thread until it is destroyed. Neither copyable
// nor movable: it belongs to the scope of the operation.
class [[nodiscard]] RecursionGuard {
 public:
  explicit RecursionGuard(std::string_view function);
  ~RecursionGuard();
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;

 private:
  std::string_view function_;
};

// Called first in a guarded operation; `function` names it (by default the calling function). When
// the same operation is already active further up this thread's calls, the process stops with
// "function: %s cannot call itself". Cheap: no stack walk, a look through the few operations
// active on this thread.
inline RecursionGuard ForbidRecursionAtTestRuntime(
    std::string_view function = std::source_location::current().function_name()) {
  return RecursionGuard(function);
}

}  // namespace quarrogo::quarroext
