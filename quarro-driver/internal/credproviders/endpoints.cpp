/*
 * Keeps the addresses in force as one immutable snapshot behind an atomic pointer, so a reader
 * copies a complete set while a replacement swaps in another.
 */
#include "quarro-driver/internal/credproviders/endpoints.h"

#include <atomic>
#include <memory>

namespace quarro::credproviders {
namespace {

// A function-local static is built on first use, so even a namespace-scope initializer in another
// source file can already call SetEndpointsForTest.
std::atomic<std::shared_ptr<const Endpoints>>& Current() {
  static std::atomic<std::shared_ptr<const Endpoints>> current(std::make_shared<Endpoints>());
  return current;
}

}  // namespace

Endpoints CurrentEndpoints() { return *Current().load(); }

void SetEndpointsForTest(Endpoints endpoints) {
  Current().store(std::make_shared<const Endpoints>(std::move(endpoints)));
}

}  // namespace quarro::credproviders
