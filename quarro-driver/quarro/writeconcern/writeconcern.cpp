/*
 * Decides from w and the journal flag whether a write is acknowledged and whether the combination
 * is allowed, with null counting as yes to both.
 */
#include "quarro-driver/quarro/writeconcern/writeconcern.h"

namespace quarro::writeconcern {

bool WriteConcern::Acknowledged() const {
  const auto* n = std::get_if<int64_t>(&W);
  if (n != nullptr && *n == 0) return Journal.value_or(false);
  return true;
}

bool WriteConcern::IsValid() const {
  if (std::holds_alternative<std::monostate>(W)) return true;
  if (std::holds_alternative<std::string>(W)) return true;
  if (const auto* n = std::get_if<int64_t>(&W)) {
    if (*n < 0) return false;
    // w = 0 asks for no reply while journal true asks to wait for one, so the pair is
    // contradictory.
    if (*n == 0) return !Journal.value_or(false);
    return true;
  }
  return false;
}

bool Acknowledged(const WriteConcern* wc) { return wc == nullptr || wc->Acknowledged(); }

bool IsValid(const WriteConcern* wc) { return wc == nullptr || wc->IsValid(); }

}  // namespace quarro::writeconcern
