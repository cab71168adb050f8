/*
 * Builds the operator-facing texts of four error types from their fields at the moment Message is
 * called. Optional parts are left out when their field is empty.
 */
#include "internal/tandry/coordinator_errors.h"

#include "internal/tandry/redact_error_text.h"

namespace tandry {

std::string InvalidInputError::Message() const {
  // A ready-made text wins; the sentence below is built only without one.
  if (!Text.empty()) return Text;
  std::string joined;
  for (size_t i = 0; i < ExpectedValues.size(); ++i) {
    if (i > 0) joined += " or ";
    joined += ExpectedValues[i];
  }
  // One expected value gives "must be a"; two give "must be one of a or b".
  const char* verb = ExpectedValues.size() < 2 ? "must be " : "must be one of ";
  // An operator who put a connection string where an identifier goes gets it back without its
  // user information or secrets.
  return "the identifier '" + RedactConnectionStringsInText(Identifier) + "' " + verb + joined;
}

std::string ClusterValidationError::Message() const {
  const std::string cause = Err ? Err.Message() : std::string();
  // Without a cluster type the cause stands alone, so no stray ": " leads the message.
  if (ClusterType.empty()) return cause;
  return ClusterType + ": " + cause;
}

std::string NonEmptyDestinationClusterError::Message() const {
  return "found existing data on the destination cluster; the destination cluster must be empty; "
         "please drop existing data on the destination and start the migration again";
}

std::string NamespaceConflictError::Message() const {
  // Caps the listed names, not the count: 12 conflicts print "(12)", ten names and "...", while
  // exactly 10 print without the dots.
  constexpr size_t kShown = 10;
  std::string msg =
      "found namespace conflict(s) with existing data on the destination cluster; please refactor "
      "your namespace filter to exclude existing collections or drop existing data on the "
      "destination and start the migration again; conflicting namespaces on destination (" +
      std::to_string(Namespaces.size()) + "): ";
  for (size_t i = 0; i < Namespaces.size() && i < kShown; ++i) {
    if (i > 0) msg += ", ";
    msg += Namespaces[i];
  }
  if (Namespaces.size() > kShown) msg += "...";
  return msg;
}

}  // namespace tandry
