#include "internal/erroranalysis/cause.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <utility>

#include "quarro-driver/driver/connstring/connstring.h"
#include "quarro-driver/driver/topology/errors.h"
#include "quarro-driver/quarro/address/hostport.h"
#include "quarro-go/contextplus/contextplus.h"
#include "quarro-go/quarroext/error_codes.h"
#include "shared/labelederror/labeled_error.h"

namespace erroranalysis {
namespace {

// The host names of conn_str in connection-string order, or nothing when the string cannot be
// parsed or an entry cannot be split (both are logged: the program connected with this string, so
// neither should happen).
std::optional<std::vector<std::string>> HostNames(const eventlog::Logger& logger,
                                                  const std::string& conn_str) {
  auto cs = quarro::connstring::Parse(conn_str);
  if (!cs) {
    logger.Warn().Msg(
        "Could not parse connection string after migration failed. This should not be possible!");
    return std::nullopt;
  }
  std::vector<std::string> hosts;
  for (const std::string& entry : (*cs)->Hosts) {
    auto split = quarro::address::SplitHostPort(entry);
    if (split) {
      hosts.push_back(split->host);
    } else if (quarro::address::IsMissingPort(split.error())) {
      // A bracketed IPv6 literal without a port is still an address, not a name to look up.
      if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') {
        hosts.push_back(entry.substr(1, entry.size() - 2));
      } else {
        hosts.push_back(entry);
      }
    } else {
      logger.Warn()
          .AnErr("splitErr", split.error())
          .Str("hostAndPort", entry)
          .Msg(
              "Could not split host and port from connection string. This should not be "
              "possible!");
      return std::nullopt;
    }
  }
  return hosts;
}

// Looks every host up at once, under one time limit; true when any lookup found an address.
bool AnyHostResolves(const base::Context& ctx, NetworkProbes& probes,
                     const std::vector<std::string>& hosts, base::Duration timeout) {
  auto [dns_ctx, cancel] = quarrogo::contextplus::WithTimeoutCause(
      ctx, timeout, base::New("timed out doing DNS lookup for cluster hosts"));
  std::atomic<bool> resolved{false};
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(hosts.size());
    for (const std::string& host : hosts) {
      tasks.emplace_back([&probes, &resolved, ctx = dns_ctx.Context(), host] {
        auto addrs = probes.LookupIPAddr(ctx, host);
        if (addrs && !addrs->empty()) resolved.store(true);
      });
    }
  }  // joins every lookup
  cancel();
  return resolved.load();
}

// Pings every host at once, each pinger under its own time limit; true when any host answered.
// When a pinger cannot be made the answer is no at once: the pings already running are cancelled
// and joined, so no task outlives the analysis.
bool AnyHostAnswersPing(const base::Context& ctx, const eventlog::Logger& logger,
                        NetworkProbes& probes, const std::vector<std::string>& hosts,
                        const ProbeTimings& timings) {
  auto [stage_ctx, cancel_stage] = base::WithCancel(ctx);
  std::atomic<bool> answered{false};
  bool all_made = true;
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(hosts.size());
    for (const std::string& host : hosts) {
      auto pinger = probes.NewPinger(stage_ctx, host, timings.echo);
      if (!pinger || *pinger == nullptr) {
        logger.Warn().Str("host", host).Msg("Could not make a pinger for the given host.");
        all_made = false;
        cancel_stage();
        break;
      }
      auto [ping_ctx, cancel_ping] = base::WithTimeout(stage_ctx, timings.ping_timeout);
      tasks.emplace_back([&answered, pinger = std::move(*pinger), ping_ctx = std::move(ping_ctx),
                          cancel_ping = std::move(cancel_ping)] {
        if (pinger->Run(ping_ctx)) answered.store(true);
        cancel_ping();
      });
    }
  }  // joins every pinger
  cancel_stage();
  return all_made && answered.load();
}

// The checks made after the ping command failed, in the order their codes are reported.
std::vector<Diagnostic> NetworkDiagnostics(const base::Context& ctx, const eventlog::Logger& logger,
                                           NetworkProbes& probes,
                                           const std::vector<std::string>& hosts,
                                           const ProbeTimings& timings) {
  std::vector<Diagnostic> results;
  if (std::all_of(hosts.begin(), hosts.end(), IsIPAddress)) {
    results.emplace_back(kClusterUsesIPAddressesInsteadOfHostnames);
  } else if (AnyHostResolves(ctx, probes, hosts, timings.dns_timeout)) {
    results.emplace_back(kClusterDNSLookupSucceeds);
  } else {
    results.emplace_back(kClusterDNSLookupFails);
    return results;
  }
  results.emplace_back(AnyHostAnswersPing(ctx, logger, probes, hosts, timings)
                           ? kNetworkAddressRespondsToPing
                           : kNetworkAddressDoesNotRespondToPing);
  return results;
}

}  // namespace

std::vector<Diagnostic> ClientSideTimeoutCause::Diagnostics(const base::Context& ctx,
                                                            const eventlog::Logger& logger,
                                                            const base::Error& err,
                                                            const DiagnosticsArgs& args) const {
  std::vector<Diagnostic> diagnostics;
  // FailedToSatisfyReadPreference: no server of the kind the read preference asks for.
  if (quarrogo::quarroext::ErrorHasCode(err, quarrogo::quarroext::FailedToSatisfyReadPreference)) {
    diagnostics.emplace_back(kClusterHasNoWritablePrimary);
  }

  auto [side, present] = (IsSourceError(err) ? args.src : args.dst).Get();
  // A side without a client has nothing to probe.
  if (!present || side.client == nullptr) return diagnostics;

  if (const auto* selection = base::As<quarro::topology::ServerSelectionError>(err);
      selection != nullptr &&
      selection->Desc.Kind == quarro::description::TopologyKind::ReplicaSetNoPrimary) {
    diagnostics.emplace_back(kClusterHasNoWritablePrimary);
  }

  std::optional<std::vector<std::string>> hosts = HostNames(logger, side.conn_str);
  if (!hosts) return diagnostics;

  if (base::Error ping_err = side.client->Ping(ctx); !ping_err) {
    diagnostics.emplace_back(kClusterPingableButUnresponsive);
    return diagnostics;
  }
  diagnostics.emplace_back(kClusterDoesNotRespondToPingCommand);

  std::shared_ptr<NetworkProbes> probes = args.probes ? args.probes : SystemNetworkProbes();
  for (Diagnostic& d : NetworkDiagnostics(ctx, logger, *probes, *hosts, args.timings)) {
    diagnostics.push_back(std::move(d));
  }
  return diagnostics;
}

std::shared_ptr<const Cause> ClientSideTimeout() {
  static const auto* cause =
      new std::shared_ptr<const Cause>(std::make_shared<ClientSideTimeoutCause>());
  return *cause;
}

std::shared_ptr<const Cause> Uncategorized() {
  static const auto* cause =
      new std::shared_ptr<const Cause>(std::make_shared<UncategorizedCause>());
  return *cause;
}

bool IsClientSideTimeout(const base::Error& err) {
  if (!base::Is(err, base::ErrDeadlineExceeded)) return false;
  return base::As<quarro::topology::ConnectionError>(err) != nullptr ||
         base::As<quarro::topology::ServerSelectionError>(err) != nullptr;
}

bool IsSourceError(const base::Error& err) {
  shared::labelederror::LabeledError labeled =
      shared::labelederror::LabeledError::FirstInChain(err);
  return labeled && labeled.ClientType() == "source";
}

}  // namespace erroranalysis
