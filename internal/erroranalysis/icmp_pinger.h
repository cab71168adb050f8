// An ICMP echo pinger for one IP address: it sends a few echo requests and reports whether any
// reply came back before its context ended. It uses an unprivileged ICMP datagram socket where the
// host allows one (net.ipv4.ping_group_range) and a raw socket otherwise (root or CAP_NET_RAW).
//
// Thread-safety: one pinger belongs to one task; any number of pingers may run at once (each
// recognises its own replies by identifier, sequence and a random token in the payload).

#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "internal/erroranalysis/probes.h"

namespace erroranalysis {

class IcmpPinger final : public EchoPinger {
 public:
  // A pinger for an IPv4 or IPv6 address literal. Fails when address is not one.
  [[nodiscard]] static base::Result<std::unique_ptr<IcmpPinger>> Make(const std::string& address,
                                                                      const EchoSettings& settings);

  // Opens the socket, sends settings.count requests settings.interval apart and waits for a
  // reply until ctx ends. False when no socket can be opened or no request can be sent.
  bool Run(const base::Context& ctx) override;

  const std::string& address() const { return address_; }

 private:
  IcmpPinger(std::string address, const sockaddr_storage& target, socklen_t target_len,
             const EchoSettings& settings);

  const std::string address_;
  // The parsed address the requests go to (a sockaddr_in or sockaddr_in6 of target_len_ bytes).
  const sockaddr_storage target_;
  const socklen_t target_len_;
  const bool v6_;
  const EchoSettings settings_;
  // Written into every request's payload, so a raw socket (which sees every ICMP message of the
  // host) can tell this pinger's replies from others'.
  std::array<uint8_t, 8> token_{};
  uint16_t id_ = 0;
};

}  // namespace erroranalysis
