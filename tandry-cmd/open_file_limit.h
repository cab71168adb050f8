// The process's open-file limit, raised at start from the soft limit the shell handed down
// (often 1,024) to the hard one, as servers do: the REST clients, the clusters' connection
// pools and monitors, and the log files all take descriptors. Called once, from main's thread,
// before the REST server derives its connection cap from the limit.

#pragma once

#include <cstdint>

#include "base/error.h"

namespace tandry::cmd {

struct OpenFileLimit {
  uint64_t soft = 0;         // now; 0 when unlimited or unknown
  uint64_t hard = 0;         // 0 when unlimited or unknown
  uint64_t raised_from = 0;  // the soft limit before, when it was raised
  base::Error err;           // why it could not be read or raised
};

// Raises the soft limit on open files to the hard limit, and tells both.
OpenFileLimit RaiseOpenFileLimit();

}  // namespace tandry::cmd
