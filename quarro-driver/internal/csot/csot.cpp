#include "quarro-driver/internal/csot/csot.h"

namespace quarro::csot {
namespace {

// Set, to true, on contexts that carry the client-level operation timeout.
const base::ContextKey<bool> kClientLevel{"csot client level"};

}  // namespace

bool IsTimeoutContext(const base::Context& ctx) {
  if (ctx.Deadline()) return true;
  const bool* marked = ctx.Value(kClientLevel);
  return marked != nullptr && *marked;
}

base::CancelableContext WithTimeout(const base::Context& parent,
                                    std::optional<base::Duration> timeout) {
  if (!timeout || IsTimeoutContext(parent)) return {parent, base::CancelFunc()};
  base::Context marked = base::WithValue(parent, kClientLevel, true);
  if (*timeout == base::Duration(0)) return {marked, base::CancelFunc()};
  return base::WithTimeout(marked, *timeout);
}

base::CancelableContext WithServerSelectionTimeout(const base::Context& parent,
                                                   base::Duration timeout) {
  if (timeout <= base::Duration(0)) return {parent, base::CancelFunc()};
  return base::WithTimeout(parent, timeout);
}

}  // namespace quarro::csot
