/*
 * Turns the driver's command events into trace lines. Each handler holds its own copy of the
 * logger, stops early when trace is off, adds its fields and sends the line with Msg. The started
 * handler also reads the raw command bytes, once for the text, which obeys the user-data switch,
 * and once for the lsid, which does not. Nothing is kept between events; a start and its failure
 * can be paired by requestID.
 */
#include "verifier/clientutil/monitor.h"

#include <string>
#include <utility>

#include "base/format.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-go/bsonext/render.h"
#include "shared/logger/user_data.h"

namespace verifier::clientutil {
namespace {

namespace bc = quarro::bsoncore;

// The last-op service sends one every second; its failures would drown everything else.
constexpr std::string_view kAppendOplogNote = "appendOplogNote";

// Writes two digits per byte, high half first, so leading zeros stay: 0x0a gives "0a" and 0xff
// gives "ff".
std::string Hex(const quarro::event::ObjectID& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(id.size() * 2);
  for (uint8_t b : id) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// The command as text under the user-data rule; a redacted command (no bytes) is "{}" as well.
std::string CommandText(const std::vector<uint8_t>& command) {
  // The switch is read for each event, so a change also affects monitors that already exist.
  if (command.empty() || !shared::logger::CanLogUserData()) return "{}";
  return quarrogo::bsonext::BSONToJSONBytes(bc::Document(command));
}

// The command's lsid when it holds a document, as text; empty otherwise.
std::string LSIDText(const std::vector<uint8_t>& command) {
  const bc::Document cmd(command);
  // Validate returns an error, so true means malformed bytes; Lookup runs only on bytes that
  // passed.
  if (command.empty() || cmd.Validate()) return "";
  auto lsid = cmd.Lookup("lsid").DocumentOK();
  if (!lsid.has_value()) return "";
  return quarrogo::bsonext::BSONToJSONBytes(*lsid);
}

}  // namespace

std::shared_ptr<quarro::event::CommandMonitor> NewCommandMonitor(shared::logger::Logger logger) {
  auto m = std::make_shared<quarro::event::CommandMonitor>();
  m->Started = [logger](const base::Context&, const quarro::event::CommandStartedEvent& e) {
    auto line = logger.Trace();
    // Leaving here spares the rendering of the command when trace is disabled.
    if (!line.Enabled()) return;
    line.IsDriverLog()
        .Str("command", CommandText(e.Command))
        .Str("database", e.DatabaseName)
        .Str("driverCommand", e.CommandName)
        .Str("connectionID", e.ConnectionID)
        .Int("requestID", e.RequestID);
    if (std::string lsid = LSIDText(e.Command); !lsid.empty()) line.Str("lsid", lsid);
    if (e.ServerConnectionID) line.Int("serverConnectionID", *e.ServerConnectionID);
    if (e.ServiceID) line.Str("serviceID", Hex(*e.ServiceID));
    line.Msg("Command started.");
  };
  m->Failed = [logger](const base::Context&, const quarro::event::CommandFailedEvent& e) {
    // Only failures are filtered; the start of a note is still logged.
    if (e.CommandName == kAppendOplogNote) return;
    auto line = logger.Trace();
    if (!line.Enabled()) return;
    line.IsDriverLog()
        .Str("driverCommand", e.CommandName)
        .Str("connectionID", e.ConnectionID)
        .Str("duration", base::Sprintf("%v", e.Duration))
        .Int("requestID", e.RequestID)
        .AnErr("failure", e.Failure);
    if (e.ServerConnectionID) line.Int("serverConnectionID", *e.ServerConnectionID);
    if (e.ServiceID) line.Str("serviceID", Hex(*e.ServiceID));
    line.Msg("Command failed.");
  };
  return m;
}

}  // namespace verifier::clientutil
