// The labelled error of a failed metadata-cluster call of this directory: message, the cause,
// failedDBOperationError, and the database and collection names where given. Not part of this
// directory's interface.

#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "shared/labelederror/builder.h"

namespace verifier::persistence {

[[nodiscard]] inline base::Error DBOpError(std::string message, const base::Error& cause,
                                           std::string db = {}, std::string coll = {}) {
  namespace le = shared::labelederror;
  le::LabeledErrorBuilder b(std::move(message));
  if (cause) b.WithWrappedError(cause);
  if (!db.empty()) b.WithDatabase(std::move(db));
  if (!coll.empty()) b.WithCollection(std::move(coll));
  return b.WithLabels(le::kFailedDBOperationError).Build().ToError();
}

}  // namespace verifier::persistence
