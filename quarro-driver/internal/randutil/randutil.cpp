#include "quarro-driver/internal/randutil/randutil.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/panic.h"

namespace quarro::randutil {
namespace {

// Fills buf from getrandom(2), retrying after signals and short reads.
base::Error ReadSystemRandom(std::span<uint8_t> buf) {
  size_t filled = 0;
  while (filled < buf.size()) {
    const ssize_t n = getrandom(buf.data() + filled, buf.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::New(std::strerror(errno));
    }
    filled += static_cast<size_t>(n);
  }
  return nullptr;
}

// The process's shared generator for jitter; never destroyed, as retries may run at exit.
rand::Rand& GlobalRand() {
  static rand::Rand* const global = NewLockedRand().release();
  return *global;
}

}  // namespace

uint64_t CryptoSeedFrom(const std::function<base::Error(std::span<uint8_t>)>& read) {
  std::array<uint8_t, 8> bytes{};
  if (base::Error err = read(bytes)) {
    base::Panic("could not read 8 bytes from the cryptographic random source: " + err.Message());
  }
  uint64_t seed = 0;
  for (size_t i = bytes.size(); i-- > 0;) seed = (seed << 8) | bytes[i];
  return seed;
}

uint64_t CryptoSeed() { return CryptoSeedFrom(ReadSystemRandom); }

std::unique_ptr<rand::Rand> NewLockedRand() {
  auto r = std::make_unique<rand::Rand>(std::make_unique<rand::LockedSource>());
  r->Seed(CryptoSeed());
  return r;
}

base::Duration JitterDuration(base::Duration d) {
  // In long double (64 significant bits) the product stays below d, so it never reaches 2^63.
  const long double scaled = static_cast<long double>(d.count()) * GlobalRand().Float64();
  return base::Duration(static_cast<int64_t>(scaled));
}

}  // namespace quarro::randutil
