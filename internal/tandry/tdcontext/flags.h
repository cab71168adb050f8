// The run-wide settings an operation context carries: the hidden tuning values and the feature
// switches derived from the source server's version. These are the fields the operation context
// and the operation timers read; the coordinator's option parsing fills them. Both are plain
// values, shared read-only once a context holds them: never change a HiddenFlagValues that a
// context holds, derive a changed copy with C::WithUpdatedHiddenFlags instead.

#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/duration.h"

namespace tandry::tdcontext {

// The hidden settings, with their defaults.
struct HiddenFlagValues {
  // How long a timed database operation may run before a warning is logged (the hidden flag
  // "slowOperationWarningThresholdSeconds" times one second).
  base::Duration SlowOperationWarningThreshold = std::chrono::seconds(60);
  // Which orchestrator runs the sync (the hidden flag "orchestrator").
  std::string Orchestrator = "noOrchestrator";

  // A copy that can be changed without touching the receiver. Every member is a value, so the
  // copy shares nothing with it.
  std::shared_ptr<HiddenFlagValues> DeepCopy() const {
    return std::make_shared<HiddenFlagValues>(*this);
  }
};

// The value of Orchestrator that marks runs orchestrated by the cloud live migration.
inline constexpr std::string_view kVantorLiveMigrate = "vantorLiveMigrate";

// One feature switch derived from the source server version; the value is its bit number.
enum class GlobalVersionFlag : int {
  // The source is older than 6.0: its change events carry no collection UUID, so components map
  // namespaces to source UUIDs instead.
  UseNamespaceOverUUID = 0,
};

// Feature switches derived from the source server version. The operation context only stores
// them and hands them back.
struct GlobalVersionFlags {
  uint64_t bits = 0;

  // False for a set without the flag (the empty set included).
  bool IsEnabled(GlobalVersionFlag f) const { return (bits >> static_cast<int>(f)) & 1u; }
  GlobalVersionFlags With(GlobalVersionFlag f) const {
    return {bits | (uint64_t{1} << static_cast<int>(f))};
  }
};

}  // namespace tandry::tdcontext
