/*
 * Builds the one-line texts of a server and of a topology, the latter by embedding each server's
 * text in braces.
 */
#include "quarro-driver/driver/description/server.h"

#include <fmt/format.h>

#include "quarro-driver/driver/description/topology.h"

namespace quarro::description {

std::string Server::String() const {
  // Qualified because the member String hides the free function that turns a kind into text.
  std::string out = fmt::format("Addr: {}, Type: {}", Addr.String(), description::String(Kind));
  if (!Tags.empty()) out += ", Tag sets: " + Tags->String();
  if (AverageRTTSet) out += fmt::format(", Average RTT: {}", AverageRTT.count());
  if (LastError) out += ", Last error: " + LastError.Message();
  return out;
}

std::string Topology::String() const {
  std::string out = fmt::format("Type: {}, Servers: [", description::String(Kind));
  for (const Server& s : *Servers) {
    out += "{ ";
    out += s.String();
    out += " }, ";
  }
  out += ']';
  return out;
}

}  // namespace quarro::description
