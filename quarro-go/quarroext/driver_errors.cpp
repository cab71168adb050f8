/*
 * Searches an error chain for one client-library error kind after another and returns the first
 * match.
 */
#include "quarro-go/quarroext/driver_errors.h"

#include "quarro-driver/driver/errors.h"
#include "quarro-driver/quarro/errors.h"

namespace quarrogo::quarroext {
namespace {

// Returns the matching link itself, not the wrapper around it, or null when no link is a T.
template <class T>
base::Error FirstOfKind(const base::Error& err) {
  base::Error found;
  auto visit = [&](const base::Error& e) {
    if (dynamic_cast<const T*>(e.get()) != nullptr) found = e;
    return found != nullptr;
  };
  base::internal_error::WalkChain(err, visit);
  return found;
}

}  // namespace

base::Error UnwrapDriverError(const base::Error& err) {
  if (!err) return nullptr;
  namespace driver = quarro::driver;
  // Each kind gets its own walk, so a deeply wrapped driver::WriteError wins over a
  // quarro::CommandError nearer the top.
  for (auto find : {&FirstOfKind<driver::WriteCommandError>, &FirstOfKind<driver::WriteError>,
                    &FirstOfKind<driver::WriteConcernError>, &FirstOfKind<quarro::CommandError>,
                    &FirstOfKind<quarro::BulkWriteError>, &FirstOfKind<quarro::WriteError>,
                    &FirstOfKind<quarro::WriteConcernError>, &FirstOfKind<quarro::WriteErrors>}) {
    if (base::Error found = find(err)) return found;
  }
  return nullptr;
}

}  // namespace quarrogo::quarroext
