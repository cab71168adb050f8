/*
 * Keeps the limit in one atomic shared by the whole process; Set's exchange returns exactly the
 * value it replaced, even under races.
 */
#include "internal/tandry/util/softmemlimit/softmemlimit.h"

#include <algorithm>
#include <atomic>

namespace tandry::util::softmemlimit {
namespace {

std::atomic<int64_t>& limit() {
  static std::atomic<int64_t> value{NoLimit};
  return value;
}

}  // namespace

int64_t Get() { return limit().load(); }

int64_t Set(int64_t bytes) { return limit().exchange(std::max<int64_t>(bytes, 0)); }

}  // namespace tandry::util::softmemlimit
