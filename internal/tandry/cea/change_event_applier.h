// ChangeEventApplier: what a change event processor drives to write events to the destination.
// The CRUD applier takes batches and single create events; the DDL applier takes single events
// only. One processor owns one applier and calls it from its own routine alone.

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/tandry/cea/payload/payload.h"
#include "internal/tandry/tdcontext/context.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::cea {

using ApplyEventPtr = std::shared_ptr<const payload::ApplyEvent>;

class ChangeEventApplier {
 public:
  virtual ~ChangeEventApplier() = default;
  // Applies one event.
  [[nodiscard]] virtual shared::labelederror::LabeledError ApplyEvent(
      const tdcontext::C& ctx, const ApplyEventPtr& event) = 0;
  // Applies the events in queue order (at most maxCRUDTransactionSize of them). Success means
  // every event of the list is done: applied, or skipped under the applier's own rules.
  [[nodiscard]] virtual shared::labelederror::LabeledError ApplyEventsBatch(
      const tdcontext::C& ctx, const std::vector<ApplyEventPtr>& events) = 0;
  // The applier's name; the processor's log lines and errors begin with it.
  virtual std::string String() const = 0;
};

// Implemented by appliers that count the lock timeouts they meet (the CRUD applier).
class LockTimeoutCounter {
 public:
  virtual ~LockTimeoutCounter() = default;
  // The count so far, atomically replaced by 0.
  virtual int64_t GetAndResetLockTimeoutCount() = 0;
};

}  // namespace tandry::cea
