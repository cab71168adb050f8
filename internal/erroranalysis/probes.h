// What the fatal-error analysis needs from the outside world to probe a cluster that failed: a
// database client that can run the ping command, a DNS resolver and ICMP echo pingers. Each is an
// interface so tests answer with doubles and never leave the host; SystemNetworkProbes() gives
// the platform's resolver and a real ICMP pinger.
//
// Thread-safety: a NetworkProbes is called from one task per host at once and must allow that; a
// PingableClient is called from one task; an EchoPinger belongs to the one task that runs it.

#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace erroranalysis {

// The analysis's view of the database client of one cluster; ClientPinger (client_pinger.h) is
// the one over the sync's real client.
class PingableClient {
 public:
  virtual ~PingableClient() = default;
  // Runs {ping: 1} on the admin database with the client's own read preference. Null on success.
  // Obeys ctx's cancellation and the client's own time limits.
  [[nodiscard]] virtual base::Error Ping(const base::Context& ctx) = 0;
};

// One ICMP echo probe of one host, made by NetworkProbes::NewPinger.
class EchoPinger {
 public:
  virtual ~EchoPinger() = default;
  // Sends the pinger's echo requests and reports whether any reply came back before ctx ended.
  // REQUIRES: ctx ends (the analysis gives it the ping time limit). Runs at most once.
  virtual bool Run(const base::Context& ctx) = 0;
};

// The pinger settings: the number of echo requests and the wait between two of them.
struct EchoSettings {
  int count = 1;
  base::Duration interval = std::chrono::seconds(1);
};

class NetworkProbes {
 public:
  virtual ~NetworkProbes() = default;
  // The IP addresses host resolves to (texts), or the lookup's failure. Gives up when ctx ends.
  [[nodiscard]] virtual base::Result<std::vector<std::string>> LookupIPAddr(
      const base::Context& ctx, const std::string& host) = 0;
  // A pinger for host (a name or an IP address), or why none can be made (for example a name
  // that does not resolve). Gives up when ctx ends.
  [[nodiscard]] virtual base::Result<std::unique_ptr<EchoPinger>> NewPinger(
      const base::Context& ctx, const std::string& host, const EchoSettings& settings) = 0;
};

// How long the network checks may take; the analysis's own limits unless a test shortens them.
struct ProbeTimings {
  // Limit of the DNS stage, every lookup running at once under it.
  base::Duration dns_timeout = std::chrono::seconds(60);
  // Limit of each ICMP pinger.
  base::Duration ping_timeout = std::chrono::seconds(5);
  EchoSettings echo;
};

// The platform's resolver (getaddrinfo) and ICMP pinger. The object lives for the whole process.
std::shared_ptr<NetworkProbes> SystemNetworkProbes();

// True when text is an IPv4 or IPv6 address literal (no brackets, no zone).
bool IsIPAddress(const std::string& text);

}  // namespace erroranalysis
