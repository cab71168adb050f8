/*
 * Classifies an address as socket path or TCP and builds its canonical text, using SplitHostPort
 * to learn whether a port is present.
 */
#include "quarro-driver/quarro/address/address.h"

#include "quarro-driver/quarro/address/hostport.h"

namespace quarro::address {

std::string Address::Network() const { return text_.ends_with("sock") ? "unix" : "tcp"; }

std::string Address::String() const {
  if (Network() == "unix") return text_;
  std::string s = text_;
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (s.empty()) return s;
  auto split = SplitHostPort(s);
  // "host:" splits with an empty port, so it gets no default.
  if (!split && IsMissingPort(split.error())) {
    s += ':';
    s += kDefaultPort;
  }
  return s;
}

}  // namespace quarro::address
