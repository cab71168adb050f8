/*
 * Holds one process-wide switch, taken from the environment at first use; later changes to the
 * environment are not seen.
 */
#include "quarro-driver/internal/logger/user_data.h"

#include <atomic>
#include <cstdlib>

namespace quarro::logger {
namespace {

bool FromEnvironment() {
  const char* value = std::getenv("TANDRY_CAN_LOG_USER_DATA");
  // Any non-empty text, even "0" or "false", turns it on.
  return value != nullptr && value[0] != '\0';
}

std::atomic<bool>& Switch() {
  static std::atomic<bool> allowed(FromEnvironment());
  return allowed;
}

}  // namespace

bool CanLogUserData() { return Switch().load(std::memory_order_relaxed); }

void SetCanLogUserDataForTest(bool allowed) { Switch().store(allowed, std::memory_order_relaxed); }

}  // namespace quarro::logger
