// The run-wide settings an operation context carries: the hidden tuning values and the feature
// switches derived from the source server's version. These are the fields the operation context
// and the operation timers read; the coordinator's option parsing fills them. Both are plain
// values, shared read-only once a context holds them: never change a HiddenFlagValues that a
// context holds, derive a changed copy with C::WithUpdatedHiddenFlags instead.

#pragma once

#include <chrono>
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

// Feature switches derived from the source server version. The operation context only stores
// them and hands them back.
struct GlobalVersionFlags {};

}  // namespace tandry::tdcontext
