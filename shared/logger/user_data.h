// The process-wide switch that allows document contents (stored documents, document ids, command
// documents, update diffs) in log lines. It is decided once, from the environment, when first
// read: on when TANDRY_CAN_LOG_USER_DATA is set to a non-empty value. Reading is safe from any
// thread; the test setter must not race with logging. The switch itself lives with the client
// library (quarro-driver/internal/logger/user_data.h), whose command log follows it too.

#pragma once

namespace shared::logger {

// True when log lines may carry document contents.
bool CanLogUserData();

// Overrides the switch for a test. REQUIRES: no other thread is logging.
void SetCanLogUserDataForTest(bool allowed);

}  // namespace shared::logger
