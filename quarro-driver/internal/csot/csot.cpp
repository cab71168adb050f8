#include "quarro-driver/internal/csot/csot.h"

#include <memory>

#include "base/deadline_on_demand.h"

namespace quarro::csot {
namespace {

// Set, to true, on contexts that carry the client-level operation timeout.
const base::ContextKey<bool> kClientLevel{"csot client level"};

// The one value every mark holds, so a mark allocates only its link.
const std::shared_ptr<const void>& MarkValue() {
  // Never destroyed: a library thread (a monitor, a pool) may use it while the process exits.
  static const auto& value = *new std::shared_ptr<const void>(std::make_shared<const bool>(true));
  return value;
}

}  // namespace

bool IsTimeoutContext(const base::Context& ctx) {
  if (ctx.Deadline()) return true;
  const bool* marked = ctx.Value(kClientLevel);
  return marked != nullptr && *marked;
}

base::CancelableContext WithTimeout(const base::Context& parent,
                                    std::optional<base::Duration> timeout) {
  if (!timeout || IsTimeoutContext(parent)) return {parent, base::CancelFunc()};
  base::Context marked = base::WithValueErased(parent, &kClientLevel, MarkValue());
  if (*timeout == base::Duration(0)) return {marked, base::CancelFunc()};
  // The connection's reads and writes poll up to the deadline themselves, so a command's bound
  // needs no timer unless something waits on the context's token.
  return base::WithTimeoutOnDemand(marked, *timeout);
}

base::CancelableContext WithServerSelectionTimeout(const base::Context& parent,
                                                   base::Duration timeout) {
  if (timeout <= base::Duration(0)) return {parent, base::CancelFunc()};
  return base::WithTimeout(parent, timeout);
}

}  // namespace quarro::csot
