// The three monitors every sync client carries. The command monitor logs the ends of
// transactions and every failed command (lock time-outs at trace) and times the destination's
// write commands; the pool monitor logs pool creation, connection closes and the pool's other
// state changes; the server monitor logs topology and server events and keeps, per cluster side,
// a count of heartbeats that failed in a row and a counter of all failed heartbeats, shared by
// every client of that side. The client library calls the monitors from its own threads: they
// share only the logger, the counters and the latency statistic, each safe for concurrent use.

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "internal/tandry/tdcontext/context.h"
#include "quarro-driver/event/monitoring.h"
#include "quarro-driver/event/server_events.h"
#include "quarro-go/clienttype/client_type.h"

namespace tandry::clientutil {

std::shared_ptr<quarro::event::CommandMonitor> createCommandMonitor(
    const tdcontext::C& ctx, const quarrogo::clienttype::ClientType& side);
std::shared_ptr<quarro::event::PoolMonitor> createPoolMonitor(const tdcontext::C& ctx);
std::shared_ptr<quarro::event::ServerMonitor> createServerMonitor(
    const tdcontext::C& ctx, const quarrogo::clienttype::ClientType& side);

// Adds d to the destination write-command latency statistic when side is the destination and
// command is "insert", "bulkWrite", "update" or "delete"; nothing otherwise.
void recordDestinationWriteCommandLatency(const tdcontext::C& ctx,
                                          const quarrogo::clienttype::ClientType& side,
                                          std::string_view command, base::Duration d);

// The command's "lsid" sub-document as text, or empty when it has none that is a document.
std::string getLSIDForEvent(const quarro::event::CommandStartedEvent& e);

// Creates the two ping-failure counters once per process.
void initMetrics(const tdcontext::C& ctx);

// Heartbeats that failed in a row on the side (0 for any other side). Read by the health report.
int32_t ConsecutivePingFailures(const quarrogo::clienttype::ClientType& side);
// Back to zero, for tests that count from a known start.
void ResetConsecutivePingFailuresForTest();

}  // namespace tandry::clientutil
