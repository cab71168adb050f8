/*
 * Lifts the process's soft descriptor limit to its hard one and reports the outcome, failures
 * included, in the returned struct.
 */
#include "tandry-cmd/open_file_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace tandry::cmd {

namespace {

uint64_t Finite(rlim_t v) { return v == RLIM_INFINITY ? 0 : static_cast<uint64_t>(v); }

}  // namespace

OpenFileLimit RaiseOpenFileLimit() {
  OpenFileLimit out;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    out.err = base::Errorf("getrlimit: %s", std::strerror(errno));
    return out;
  }
  out.soft = Finite(limit.rlim_cur);
  out.hard = Finite(limit.rlim_max);
  // An unlimited hard limit cannot be the soft one for open files (the kernel caps it lower).
  if (limit.rlim_cur == limit.rlim_max || limit.rlim_max == RLIM_INFINITY) return out;
  // Kept because the next line overwrites it: from soft 1024 and hard 4096, raised_from becomes
  // 1024 and soft 4096.
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    out.err = base::Errorf("setrlimit to %d: %s", static_cast<uint64_t>(limit.rlim_max),
                           std::strerror(errno));
    // Only the local rlimit was changed, so soft still holds the limit in force and raised_from
    // stays 0.
    return out;
  }
  out.raised_from = Finite(before);
  out.soft = Finite(limit.rlim_cur);
  return out;
}

}  // namespace tandry::cmd
