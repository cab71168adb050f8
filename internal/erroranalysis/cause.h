// The cause category of a fatal error and how each category finds its diagnostic codes: a
// client-side timeout probes the cluster concerned (ping command, DNS, ICMP), anything else is
// uncategorized and probes nothing. Part of the fatal-error analysis (analysis.h).
//
// Thread-safety: causes have no state; call them from any thread. One Diagnostics call runs its
// network checks on tasks of its own and returns only when they are done.

#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "eventlog/logger.h"
#include "internal/erroranalysis/probes.h"
#include "quarro-go/option/option.h"

namespace erroranalysis {

// A diagnostic code: one fact found about the failure or the cluster.
using Diagnostic = std::string;

inline constexpr std::string_view kClusterHasNoWritablePrimary = "CLUSTER_HAS_NO_WRITABLE_PRIMARY";
inline constexpr std::string_view kClusterDoesNotRespondToPingCommand =
    "CLUSTER_DOES_NOT_RESPOND_TO_PING_COMMAND";
inline constexpr std::string_view kClusterPingableButUnresponsive =
    "CLUSTER_PINGABLE_BUT_UNRESPONSIVE";
inline constexpr std::string_view kClusterUsesIPAddressesInsteadOfHostnames =
    "CLUSTER_USES_IP_ADDRESSES_INSTEAD_OF_HOSTNAMES";
inline constexpr std::string_view kClusterDNSLookupFails = "CLUSTER_DNS_LOOKUP_FAILS";
inline constexpr std::string_view kClusterDNSLookupSucceeds = "CLUSTER_DNS_LOOKUP_SUCCEEDS";
inline constexpr std::string_view kNetworkAddressRespondsToPing =
    "NETWORK_ADDRESS_RESPONDS_TO_PING";
inline constexpr std::string_view kNetworkAddressDoesNotRespondToPing =
    "NETWORK_ADDRESS_DOES_NOT_RESPOND_TO_PING";
inline constexpr std::string_view kMissingAnalysisDiagnostic = "missing-analysis";

// The client of one cluster and its connection string.
struct ClientArgs {
  std::shared_ptr<PingableClient> client;  // shared with the caller; null counts as no client
  std::string conn_str;
};

// What the probes of a cause may use. A side is absent when the program had no client for it.
struct DiagnosticsArgs {
  quarrogo::option::Option<ClientArgs> src;
  quarrogo::option::Option<ClientArgs> dst;
  // The resolver and pingers; null means SystemNetworkProbes().
  std::shared_ptr<NetworkProbes> probes;
  ProbeTimings timings;
};

class Cause {
 public:
  virtual ~Cause() = default;
  // The category name.
  virtual std::string String() const = 0;
  // The diagnostic codes of err in the order they were found (New sorts them).
  virtual std::vector<Diagnostic> Diagnostics(const base::Context& ctx,
                                              const eventlog::Logger& logger,
                                              const base::Error& err,
                                              const DiagnosticsArgs& args) const = 0;
};

// "CLIENT_SIDE_TIMEOUT": the client library gave up waiting on a connection or on server
// selection because a deadline passed.
class ClientSideTimeoutCause final : public Cause {
 public:
  std::string String() const override { return "CLIENT_SIDE_TIMEOUT"; }
  std::vector<Diagnostic> Diagnostics(const base::Context& ctx, const eventlog::Logger& logger,
                                      const base::Error& err,
                                      const DiagnosticsArgs& args) const override;
};

// "UNCATEGORIZED": no diagnostics.
class UncategorizedCause final : public Cause {
 public:
  std::string String() const override { return "UNCATEGORIZED"; }
  std::vector<Diagnostic> Diagnostics(const base::Context&, const eventlog::Logger&,
                                      const base::Error&, const DiagnosticsArgs&) const override {
    return {};
  }
};

// The shared instances; they live for the whole process.
std::shared_ptr<const Cause> ClientSideTimeout();
std::shared_ptr<const Cause> Uncategorized();

// True when err's chain holds the "context deadline exceeded" error and also a connection error
// or a server selection error of the client library.
bool IsClientSideTimeout(const base::Error& err);

// True when err's chain holds a labeled error and the first one found has client type "source".
bool IsSourceError(const base::Error& err);

}  // namespace erroranalysis
