/*
 * Renders the two topology error kinds as text and exposes their cause to chain walks. The cause
 * is optional in both, and each method handles its absence separately.
 */
#include "internal/erroranalysis/topology_errors.h"

namespace erroranalysis {

std::string ConnectionError::Message() const {
  std::string parts;
  // Puts the separator only between parts, so a skipped part leaves no stray ": ".
  auto add = [&parts](std::string_view part) {
    if (!parts.empty()) parts += ": ";
    parts += part;
  };
  if (init) add("error occurred during connection handshake");
  if (!message.empty()) add(message);
  if (wrapped) add(wrapped.Message());
  if (parts.empty()) return "connection(" + connection_id + ")";
  return "connection(" + connection_id + ") " + parts;
}

std::vector<base::Error> ConnectionError::Unwrap() const {
  // An empty list, not a list holding a null error, marks the end of the chain.
  if (!wrapped) return {};
  return {wrapped};
}

std::string ServerSelectionError::Message() const {
  if (wrapped) {
    return "server selection error: " + wrapped.Message() + ", current topology: { " + desc.text +
           " }";
  }
  return "server selection error: current topology: { " + desc.text + " }";
}

std::vector<base::Error> ServerSelectionError::Unwrap() const {
  if (!wrapped) return {};
  return {wrapped};
}

}  // namespace erroranalysis
