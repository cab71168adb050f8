/*
 * Builds the sets of callbacks that the client library runs for command, connection pool and
 * server events, and turns those events into log lines and numbers. The factories copy what their
 * lambdas need, so a monitor can outlive the call that made it. The command and pool monitors also
 * carry a filter that has to agree with what their handlers read or log. Heartbeat results go to
 * process-wide counts, picked by side when a server monitor is created, and
 * ConsecutivePingFailures reads the running ones back. The metric counters exist only after
 * initMetrics, which createServerMonitor therefore calls first.
 */
#include "internal/clientutil/monitors.h"

#include <atomic>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "internal/clientutil/event_text.h"
#include "internal/tandry/metricsdk/instrument.h"
#include "internal/tandry/tdotel/instruments.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-go/bsonext/render.h"
#include "quarro-go/quarroext/error_codes.h"
#include "shared/logger/user_data.h"

namespace tandry::clientutil {
namespace {

using quarrogo::clienttype::ClientType;

// The set is allocated once and never freed, so a late event during process exit can still look
// names up in it. The transparent std::less<> lets contains() take a string_view without building
// a string.
const std::set<std::string, std::less<>>& destinationWriteCommandNames() {
  static const auto* const names =
      new std::set<std::string, std::less<>>{"insert", "bulkWrite", "update", "delete"};
  return *names;
}

struct PingCounters {
  metricsdk::Int64Counter src;
  metricsdk::Int64Counter dst;
};
// Null until initMetrics has run; createServerMonitor dereferences it right after that call.
PingCounters* pingCounters = nullptr;
std::once_flag metricsInitializer;

// Shared by all server monitors of a side, so several clients add to and clear the same number.
std::atomic<int32_t> srcConsecutivePingFailures{0};
std::atomic<int32_t> dstConsecutivePingFailures{0};

// Writes two lower-case digits per byte, high half first: a first byte of 0xab followed by zeros
// starts "ab00".
std::string Hex(const quarro::event::ObjectID& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : id) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// The failure's text under the rule for user data: a duplicate key's values (from "dup key:" on)
// only when document contents may be logged.
std::string FailureText(const base::Error& err) {
  if (!err) return "";
  std::string text = err.Message();
  if (shared::logger::CanLogUserData() || text.find("E11000") == std::string::npos) return text;
  // "dup key:" is 8 characters long, so the marker itself stays and the text ends right after its
  // colon, before the key's values.
  if (size_t at = text.find("dup key:"); at != std::string::npos) text.resize(at + 8);
  return text;
}

// The commands whose start and success get a line of their own.
bool IsTransactionEnd(std::string_view command) {
  return command == "abortTransaction" || command == "endSessions";
}

}  // namespace

// The logger of the first call is the one the counters are made with; the context of later calls
// is ignored. A thread that arrives during the first call waits in call_once, so on return the
// pointer is set for it too.
void initMetrics(const tdcontext::C& ctx) {
  std::call_once(metricsInitializer, [&] {
    pingCounters =
        new PingCounters{tdotel::Int64Counter(ctx.GetLogger(), "tandry_src_ping_failures"),
                         tdotel::Int64Counter(ctx.GetLogger(), "tandry_dst_ping_failures")};
  });
}

int32_t ConsecutivePingFailures(const ClientType& side) {
  if (side.IsSource()) return srcConsecutivePingFailures.load();
  if (side.IsDestination()) return dstConsecutivePingFailures.load();
  return 0;
}

void ResetConsecutivePingFailuresForTest() {
  srcConsecutivePingFailures.store(0);
  dstConsecutivePingFailures.store(0);
}

// Called for successes and failures alike. Both the side and the command name must match, so a
// "find" on the destination or an "insert" on the source leaves the statistic as it was.
void recordDestinationWriteCommandLatency(const tdcontext::C& ctx, const ClientType& side,
                                          std::string_view command, base::Duration d) {
  if (!side.IsDestination() || !destinationWriteCommandNames().contains(command)) return;
  ctx.GetOpTimeStats()->DestinationWriteCommandLatencyOpTimeStats.UpdateWithNewOperationDuration(d);
}

// Validates the bytes before looking anything up in them. Malformed bytes, a missing field and a
// field of another type all give the empty string, which the Started handler takes as a sign to
// leave the field out.
std::string getLSIDForEvent(const quarro::event::CommandStartedEvent& e) {
  const quarro::bsoncore::Document cmd(e.Command);
  if (cmd.Validate()) return "";
  const quarro::bsoncore::Value lsid = cmd.Lookup("lsid");
  auto doc = lsid.DocumentOK();
  if (!doc.has_value()) return "";
  return quarrogo::bsonext::BSONToJSONBytes(*doc);
}

// The handlers hold the context, side and logger by value, because the client library calls them
// long after this function has returned.
std::shared_ptr<quarro::event::CommandMonitor> createCommandMonitor(const tdcontext::C& ctx,
                                                                    const ClientType& side) {
  auto m = std::make_shared<quarro::event::CommandMonitor>();
  const shared::logger::Logger logger = ctx.GetLogger();
  // Only the lines of the transaction ends show a command or a reply: the events of every other
  // command come without them, so that the copy's inserts and reads are not copied once more
  // for an event that looks at their names alone.
  m->ShowsDocuments = [](std::string_view command) { return IsTransactionEnd(command); };
  m->Started = [logger](const base::Context&, const quarro::event::CommandStartedEvent& e) {
    // The ends of transactions are worth a line; everything else would flood the log.
    if (!IsTransactionEnd(e.CommandName)) return;
    auto line = logger.Debug();
    line.Str("database", e.DatabaseName)
        .Bool("isDriverLog", true)
        .Str("driverCommand", e.CommandName)
        .Str("connectionID", e.ConnectionID)
        .Int("requestID", e.RequestID);
    // The optional fields are added only when present, so their absence from a line means the
    // event had no value.
    if (std::string lsid = getLSIDForEvent(e); !lsid.empty()) line.Str("lsid", lsid);
    if (e.ServerConnectionID) line.Int("serverConnectionID", *e.ServerConnectionID);
    if (e.ServiceID) line.Str("serviceID", Hex(*e.ServiceID));
    line.Msg("Command started.");
  };
  m->Succeeded = [ctx, side, logger](const base::Context&,
                                     const quarro::event::CommandSucceededEvent& e) {
    // Has to precede the name check below: the timed write commands are not transaction ends, and
    // the early return would skip them.
    recordDestinationWriteCommandLatency(ctx, side, e.CommandName, e.Duration);
    if (!IsTransactionEnd(e.CommandName)) return;
    auto line = logger.Debug();
    // An empty reply is written as "{}", because a raw JSON field needs some valid JSON text and
    // there are no bytes to convert.
    line.Bool("isDriverLog", true)
        .Str("driverCommand", e.CommandName)
        .Str("connectionID", e.ConnectionID)
        .Str("duration", base::Sprintf("%v", e.Duration))
        .Int("requestID", e.RequestID)
        .RawJSON("reply", e.Reply.empty() ? std::string("{}")
                                          : quarrogo::bsonext::BSONToJSONBytes(
                                                quarro::bsoncore::Document(e.Reply)));
    if (e.ServerConnectionID) line.Int("serverConnectionID", *e.ServerConnectionID);
    if (e.ServiceID) line.Str("serviceID", Hex(*e.ServiceID));
    line.Msg("Command succeeded.");
  };
  m->Failed = [ctx, side, logger](const base::Context&,
                                  const quarro::event::CommandFailedEvent& e) {
    // Failed writes count towards the latency as well, and this happens before any return.
    recordDestinationWriteCommandLatency(ctx, side, e.CommandName, e.Duration);
    if (e.CommandName == "appendOplogNote") return;
    const bool lock_timeout =
        quarrogo::quarroext::ErrorHasCode(e.Failure, quarrogo::quarroext::ErrorCode(24));
    // The level is chosen before the line is begun: code 24 goes to trace, other failures to
    // debug.
    auto line = lock_timeout ? logger.Trace() : logger.Debug();
    line.Bool("isDriverLog", true)
        .Str("driverCommand", e.CommandName)
        .Str("connectionID", e.ConnectionID)
        .Str("duration", base::Sprintf("%v", e.Duration))
        .Int("requestID", e.RequestID)
        .Str("failure", FailureText(e.Failure));
    if (e.ServerConnectionID) line.Int("serverConnectionID", *e.ServerConnectionID);
    if (e.ServiceID) line.Str("serviceID", Hex(*e.ServiceID));
    line.Msg("Command failed.");
  };
  return m;
}

std::shared_ptr<quarro::event::PoolMonitor> createPoolMonitor(const tdcontext::C& ctx) {
  auto m = std::make_shared<quarro::event::PoolMonitor>();
  const shared::logger::Logger logger = ctx.GetLogger();
  // The types logged below: the checkouts and check-ins of every command are none of them, so a
  // command that finds an idle connection takes it without building their events.
  m->Takes = [](std::string_view type) {
    using namespace quarro::event;
    // Keep this list in step with the branches of Event below. A type handled there but missing
    // here is refused by the filter, and one listed here without a branch has its event built for
    // nothing. The comparison is by content, since one side is a string_view.
    for (const char* logged :
         {ConnectionClosed, ConnectionPoolCreated, ConnectionCreated, ConnectionPoolReady,
          ConnectionPoolCleared, ConnectionCheckOutFailed}) {
      if (type == logged) return true;
    }
    return false;
  };
  m->Event = [logger](const quarro::event::PoolEvent& e) {
    using namespace quarro::event;
    if (e.Type == ConnectionClosed) {
      logger.Trace()
          .Bool("isDriverLog", true)
          .Str("address", e.Address)
          .Int("connectionID", e.ConnectionID)
          .Str("reason", e.Reason)
          .Msg("Pool connection closed.");
    } else if (e.Type == ConnectionPoolCreated) {
      auto line = logger.Trace();
      line.Bool("isDriverLog", true).Str("address", e.Address).Int("connectionID", e.ConnectionID);
      // Pool options may be absent; the field is then written as null, so the line has the same
      // fields either way.
      if (e.PoolOptions.has_value()) {
        nlohmann::ordered_json j = {{"maxPoolSize", e.PoolOptions->MaxPoolSize},
                                    {"minPoolSize", e.PoolOptions->MinPoolSize},
                                    {"maxIdleTimeMS", e.PoolOptions->WaitQueueTimeoutMS}};
        line.RawJSON("poolOptions", j.dump());
      } else {
        line.RawJSON("poolOptions", "null");
      }
      line.Msg("Pool created.");
    } else if (e.Type == ConnectionCreated || e.Type == ConnectionPoolReady ||
               e.Type == ConnectionPoolCleared || e.Type == ConnectionCheckOutFailed) {
      // Only a failed checkout is raised to debug; the other three types stay at trace. The type
      // field tells them apart, as they share one message.
      auto line = e.Type == ConnectionCheckOutFailed ? logger.Debug() : logger.Trace();
      line.Bool("isDriverLog", true)
          .Str("address", e.Address)
          .Int("connectionID", e.ConnectionID)
          .Str("type", e.Type)
          .Str("reason", e.Reason)
          .Msg("Pool event.");
    }
  };
  return m;
}

// For a side that is neither source nor destination both pointers stay null, and the heartbeat
// handlers then log without counting. Otherwise they point at process-wide objects that are never
// freed, so the handlers may keep them for as long as the monitor lives.
std::shared_ptr<quarro::event::ServerMonitor> createServerMonitor(const tdcontext::C& ctx,
                                                                  const ClientType& side) {
  initMetrics(ctx);
  metricsdk::Int64Counter* counter = nullptr;
  std::atomic<int32_t>* consecutive = nullptr;
  if (side.IsSource()) {
    counter = &pingCounters->src;
    consecutive = &srcConsecutivePingFailures;
  } else if (side.IsDestination()) {
    counter = &pingCounters->dst;
    consecutive = &dstConsecutivePingFailures;
  }
  auto m = std::make_shared<quarro::event::ServerMonitor>();
  const shared::logger::Logger logger = ctx.GetLogger();
  // One generic lambda serves all event types: the type of e picks the EventText overload, and the
  // finished string fills the second placeholder. That text is built before Msg is called,
  // whatever the log level.
  auto log = [logger, side](std::string_view format, const auto& e) {
    logger.Trace().Bool("isDriverLog", true).Msg(base::Sprintf(format, side, EventText(e)));
  };
  using namespace quarro::event;
  m->ServerDescriptionChanged = [log](const ServerDescriptionChangedEvent& e) {
    log("%s cluster server description changed: %+v", e);
  };
  m->ServerOpening = [log](const ServerOpeningEvent& e) {
    log("%s cluster server opening: %+v", e);
  };
  m->ServerClosed = [log](const ServerClosedEvent& e) { log("%s cluster server closed: %+v", e); };
  m->TopologyDescriptionChanged = [log](const TopologyDescriptionChangedEvent& e) {
    log("%s cluster topology description changed: %+v", e);
  };
  m->TopologyOpening = [log](const TopologyOpeningEvent& e) {
    log("%s cluster topology opening: %+v", e);
  };
  m->TopologyClosed = [log](const TopologyClosedEvent& e) {
    log("%s cluster topology closed: %+v", e);
  };
  m->ServerHeartbeatSucceeded = [log, consecutive](const ServerHeartbeatSucceededEvent& e) {
    log("%s cluster server heartbeat succeeded: %+v", e);
    // Clears the whole side's running count, even if other clients added to it. The metric counter
    // is left alone, as it totals failures and does not track a streak.
    if (consecutive != nullptr) consecutive->exchange(0);
  };
  // One failure raises both numbers. After three failures and a success the metric has grown by 3
  // while the running count is back at 0.
  m->ServerHeartbeatFailed = [log, counter, consecutive](const ServerHeartbeatFailedEvent& e) {
    log("%s cluster server heartbeat failed: %+v", e);
    if (counter != nullptr) counter->Add(1);
    if (consecutive != nullptr) consecutive->fetch_add(1);
  };
  return m;
}

}  // namespace tandry::clientutil
