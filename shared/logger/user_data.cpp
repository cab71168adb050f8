#include "shared/logger/user_data.h"

#include "quarro-driver/internal/logger/user_data.h"

namespace shared::logger {

// One switch for the program's log and the client library's command log.
bool CanLogUserData() { return quarro::logger::CanLogUserData(); }

void SetCanLogUserDataForTest(bool allowed) { quarro::logger::SetCanLogUserDataForTest(allowed); }

}  // namespace shared::logger
