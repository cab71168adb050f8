/*
 * Searches an error chain for client-library errors by their type. Each kind gets its own
 * depth-first walk of the chain, so the order of the kinds outranks the position in the chain.
 */
#include "shared/labelederror/driver_errors.h"

#include "quarro-driver/driver/errors.h"
#include "quarro-driver/quarro/errors.h"

namespace shared::labelederror {
namespace {

// Chains are shallow; the bound only keeps a cyclic or hostile chain from exhausting the stack.
constexpr int kMaxChainDepth = 10000;

template <class T>
base::Error FirstOfKind(const base::Error& err, int depth = 0) {
  // The root is depth 0, so links down to depth 10000 are still tested.
  if (!err || depth > kMaxChainDepth) return nullptr;
  if (dynamic_cast<const T*>(err.get()) != nullptr) return err;
  for (const base::Error& inner : err.Unwrap()) {
    if (base::Error found = FirstOfKind<T>(inner, depth + 1)) return found;
  }
  return nullptr;
}

}  // namespace

base::Error UnwrapDriverError(const base::Error& err) {
  if (!err) return nullptr;
  // A quarro::WriteError that wraps a quarro::driver::Error yields the inner one, since the driver
  // kind is tried first.
  for (auto find :
       {&FirstOfKind<quarro::driver::WriteCommandError>, &FirstOfKind<quarro::driver::WriteError>,
        &FirstOfKind<quarro::driver::WriteConcernError>, &FirstOfKind<quarro::driver::Error>,
        &FirstOfKind<quarro::BulkWriteError>, &FirstOfKind<quarro::WriteError>,
        &FirstOfKind<quarro::WriteConcernError>, &FirstOfKind<quarro::WriteErrors>}) {
    if (base::Error found = find(err, 0)) return found;
  }
  return nullptr;
}

}  // namespace shared::labelederror
