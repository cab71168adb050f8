#include "internal/tandry/cea/payload/payload.h"

namespace tandry::cea::payload {

EventsCount GetTotalEvents(const EventsPerOpType* counts) {
  if (counts == nullptr) return 0;
  // Unsigned arithmetic wraps, which is the total's defined behaviour past 2^32 - 1.
  EventsCount total = 0;
  for (const auto& [op_type, n] : *counts) total += n;
  return total;
}

}  // namespace tandry::cea::payload
