/*
 * Builds the texts and cause chains of the two error kinds. Both Message() methods read the
 * cause's own text through Wrapped, and both Unwrap() methods hand that cause on, which lets
 * base::Is find it through the outer error.
 */
#include "quarro-driver/driver/topology/errors.h"

#include "quarro-driver/driver/errors.h"
#include "quarro-driver/driver/topology/net.h"
#include "quarro-driver/driver/topology/topology_internal.h"

namespace quarro::topology {

namespace {

// A socket timeout anywhere in the chain.
bool ChainHasTimeout(const base::Error& err) {
  const auto* net = base::As<NetError>(err);
  return net != nullptr && net->timeout;
}

}  // namespace

base::Error NewConnectionError(std::string id, base::Error wrapped, bool init,
                               std::string message) {
  auto e = std::make_shared<ConnectionError>();
  e->ConnectionID = std::move(id);
  e->Wrapped = std::move(wrapped);
  e->init = init;
  e->message = std::move(message);
  return base::Error(std::move(e));
}

std::string ConnectionError::Message() const {
  std::vector<std::string> parts;
  if (init) parts.emplace_back("error occurred during connection handshake");
  if (!message.empty()) parts.push_back(message);
  if (Wrapped) {
    if (base::Is(Wrapped, ErrEOF)) {
      parts.emplace_back("connection closed unexpectedly by the other side");
    }
    // Either test is enough for the part. A context deadline passes neither, so it shows up by its
    // own text alone, as in "connection(db1:27017[-2]) context deadline exceeded".
    if (ChainHasTimeout(Wrapped) || internal_topology::IsSocketTimeout(Wrapped)) {
      parts.emplace_back("client timed out waiting for server response");
    }
    parts.push_back(Wrapped.Message());
  }
  // Decided before joining, so that an error without parts has no trailing space after the id.
  if (parts.empty()) return "connection(" + ConnectionID + ")";
  std::string joined;
  for (const std::string& p : parts) {
    if (!joined.empty()) joined += ": ";
    joined += p;
  }
  return "connection(" + ConnectionID + ") " + joined;
}

std::vector<base::Error> ConnectionError::Unwrap() const {
  // An empty list ends the chain here; without this check the list would hold one null error.
  if (!Wrapped) return {};
  return {Wrapped};
}

std::string ServerSelectionError::Message() const {
  if (Wrapped) {
    return "server selection error: " + Wrapped.Message() + ", current topology: { " +
           Desc.String() + " }";
  }
  return "server selection error: current topology: { " + Desc.String() + " }";
}

std::vector<base::Error> ServerSelectionError::Unwrap() const {
  if (!Wrapped) return {};
  return {Wrapped};
}

}  // namespace quarro::topology
