#include "base/panic.h"

#include <cstdio>
#include <cstdlib>

namespace base {

void Panic(const std::string& message) {
  std::fprintf(stderr, "panic: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace base
