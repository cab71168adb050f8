// The topology's monitoring events and its log lines. Each publisher builds the event, hands it
// to the configured callback and then writes the log line when the topology component is enabled
// at the line's level. Those of Connect, apply and SRV processing run under serversLock_.

#include <array>
#include <set>

#include "quarro-driver/driver/topology/monitor_events.h"
#include "quarro-driver/driver/topology/topology.h"
#include "quarro-driver/internal/logger/logger.h"
#include "quarro-driver/quarro/address/hostport.h"

namespace quarro::topology {

namespace {

constexpr std::string_view kCompatibleServicesLink =
    "https://www.quarrodb.com/docs/compatible-services";

// Pairs a host suffix with the notice to log for hosts under it.
struct Notice {
  std::string_view suffix;
  int message;  // index into kNoticeMessages
};

constexpr std::array<std::string_view, 2> kNoticeMessages = {
    "You appear to be connected to a Stratodoc cluster. For more information regarding feature "
    "compatibility and support please visit ",
    "You appear to be connected to a Docuvault cluster. For more information regarding feature "
    "compatibility and support please visit ",
};

// The last two suffixes share message 1, so hosts under either lead to a single notice. An index
// added here must exist in kNoticeMessages.
constexpr std::array<Notice, 3> kNotices = {{
    {".stratodoc.example", 0},
    {".docuvault.example", 1},
    {".docuvault-elastic.example", 1},
}};

}  // namespace

// Reads the port digit by digit: "db1:4000" goes through 4, 40, 400 and 4000 and gives {"db1",
// 4000}. A port with any other character keeps the host and gives 0.
std::pair<std::string, int64_t> logHostAndPort(const std::string& addr) {
  auto hp = address::SplitHostPort(addr);
  if (!hp) return {addr, 0};
  int64_t port = 0;
  for (char c : hp->port) {
    // The bound is tested before multiplying, so port is at most 2^32 here and the next step,
    // about 4.3e10, stays far inside int64_t. A longer run of digits ends as 0.
    if (c < '0' || c > '9' || port > (int64_t{1} << 32)) return {hp->host, 0};
    port = port * 10 + (c - '0');
  }
  return {hp->host, port};
}

// Also the null check for the logger: logTopologyMessage dereferences it unchecked, so callers
// must ask here first.
bool Topology::topologyLogEnabled(int level) const {
  return cfg_.logger != nullptr &&
         cfg_.logger->LevelComponentEnabled(static_cast<logger::Level>(level),
                                            logger::ComponentTopology);
}

void Topology::logTopologyMessage(int level, const std::string& message,
                                  std::vector<options::AnyValue> keys_and_values) const {
  logger::Topology t;
  t.ID = id_;
  t.Message = message;
  // The message is passed twice, as the text of the line and inside the serialized fields next to
  // the topology id.
  cfg_.logger->Print(static_cast<logger::Level>(level), logger::ComponentTopology, message,
                     logger::SerializeTopology(t, keys_and_values));
}

void Topology::logTopologyThirdPartyUsage() const {
  // Holds message indexes, not suffixes, so each notice is logged at most once per call however
  // many hosts match.
  std::set<int> written;
  for (const std::string& entry : hosts_) {
    auto hp = address::SplitHostPort(entry);
    // An entry that does not split into host and port is matched whole.
    const std::string host = hp ? hp->host : entry;
    for (const Notice& n : kNotices) {
      // Each suffix begins with a dot, so only names below the domain match, not the bare domain.
      // The comparison is case-sensitive.
      if (!host.ends_with(n.suffix)) continue;
      // The notice was already given for an earlier host, so the rest of the table is skipped and
      // the next host is tried.
      if (written.contains(n.message)) break;
      written.insert(n.message);
      logTopologyMessage(logger::LevelInfo, std::string(kNoticeMessages[n.message]) +
                                                std::string(kCompatibleServicesLink));
    }
  }
}

void Topology::publishTopologyOpeningEvent() const {
  // The monitor may be absent, or present with this callback unset; both are tested before the
  // call. The other publishers do the same.
  if (cfg_.ServerMonitor && cfg_.ServerMonitor->TopologyOpening) {
    cfg_.ServerMonitor->TopologyOpening(event::TopologyOpeningEvent{id_});
  }
  if (topologyLogEnabled(logger::LevelDebug)) {
    logTopologyMessage(logger::LevelDebug, "Starting topology monitoring");
  }
}

// Disconnect calls this after setting the state to disconnected, so a callback reading state()
// already sees the final value.
void Topology::publishTopologyClosedEvent() const {
  if (cfg_.ServerMonitor && cfg_.ServerMonitor->TopologyClosed) {
    cfg_.ServerMonitor->TopologyClosed(event::TopologyClosedEvent{id_});
  }
  if (topologyLogEnabled(logger::LevelDebug)) {
    logTopologyMessage(logger::LevelDebug, "Stopped topology monitoring");
  }
}

// Runs under serversLock_ when apply removes a server, but without it from Disconnect and
// abortConnect, so a callback cannot count on either.
void Topology::publishServerClosedEvent(const address::Address& addr) const {
  if (cfg_.ServerMonitor && cfg_.ServerMonitor->ServerClosed) {
    cfg_.ServerMonitor->ServerClosed(event::ServerClosedEvent{addr, id_});
  }
  if (topologyLogEnabled(logger::LevelDebug)) {
    // The log carries host and port as separate values, with port 0 when the address has none.
    auto [host, port] = logHostAndPort(addr.String());
    logTopologyMessage(logger::LevelDebug, "Stopped server monitoring",
                       {"serverHost", host, "serverPort", port});
  }
}

// Reaches the monitor callback only; unlike the other publishers it writes no log line.
void Topology::publishServerDescriptionChangedEvent(const description::Server& prev,
                                                    const description::Server& current) const {
  if (cfg_.ServerMonitor && cfg_.ServerMonitor->ServerDescriptionChanged) {
    event::ServerDescriptionChangedEvent e;
    // Taken from current, so both descriptions are reported under the new one's address.
    e.Address = current.Addr;
    e.TopologyID = id_;
    e.PreviousDescription = newEventServerDescription(prev);
    e.NewDescription = newEventServerDescription(current);
    cfg_.ServerMonitor->ServerDescriptionChanged(e);
  }
}

void Topology::publishTopologyDescriptionChangedEvent(const description::Topology& prev,
                                                      const description::Topology& current) const {
  if (cfg_.ServerMonitor && cfg_.ServerMonitor->TopologyDescriptionChanged) {
    event::TopologyDescriptionChangedEvent e;
    e.TopologyID = id_;
    e.PreviousDescription = newEventServerTopology(prev);
    e.NewDescription = newEventServerTopology(current);
    cfg_.ServerMonitor->TopologyDescriptionChanged(e);
  }
  // Both topologies are turned into text only when debug logging is on, which spares that work on
  // ordinary updates.
  if (topologyLogEnabled(logger::LevelDebug)) {
    logTopologyMessage(logger::LevelDebug, "Topology description changed",
                       {"previousDescription", prev.String(), "newDescription", current.String()});
  }
}

}  // namespace quarro::topology
