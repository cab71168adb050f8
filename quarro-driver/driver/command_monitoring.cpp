// Command events for the application's monitor and the command lines of the client library's log.

#include <algorithm>
#include <array>
#include <chrono>
#include <string>

#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/driver/operation.h"
#include "quarro-driver/event/monitoring.h"
#include "quarro-driver/internal/logger/logger.h"
#include "quarro-driver/internal/logger/user_data.h"

namespace quarro::driver {
namespace {

// Compared without regard to case: the client itself spells some of them in other cases.
constexpr std::array<std::string_view, 9> kSecuritySensitiveCommands = {
    "authenticate", "saslstart",      "saslcontinue",    "getnonce", "createuser",
    "updateuser",   "copydbgetnonce", "copydbsaslstart", "copydb"};

// The size test comes first because the three-iterator std::equal reads as many characters of b as
// a has. Only A to Z are folded, by adding 32 ('S' is 83, 's' is 115), so the result does not
// depend on the locale.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// The command as shown: the body with each document sequence folded in as an array.
std::vector<uint8_t> ShownCommand(const StartedInformation& info) {
  // A redacted command yields no bytes at all, so the event's Command is empty and the log falls
  // back to "{}" in LoggedDocument.
  if (info.redacted) return {};
  if (info.documentSequences.empty()) return std::vector<uint8_t>(info.cmd.begin(), info.cmd.end());
  std::size_t size = info.cmd.size();
  // The 7 bytes are an array element's fixed cost: type byte, the name's terminator, four length
  // bytes and the array's own end byte. The 16 leave room for a few per-document headers; a longer
  // sequence merely makes the vector grow.
  for (const auto& [id, docs] : info.documentSequences) size += id.size() + 7 + docs.size() + 16;
  std::vector<uint8_t> out;
  out.reserve(size);
  out.insert(out.end(), info.cmd.begin(), info.cmd.end());
  // A BSON document takes at least five bytes, four of length and one terminator. Anything shorter
  // is returned as it came, which also keeps pop_back away from an empty vector.
  if (out.size() < 5) return out;
  out.pop_back();  // reopen the body
  for (const auto& [id, docs] : info.documentSequences) {
    const int32_t arr = bsoncore::AppendArrayElementStart(out, id);
    std::span<const uint8_t> rest = docs;
    for (std::size_t i = 0; rest.size() >= 5; ++i) {
      // The length prefix is little-endian: 0e 00 00 00 gives 14, the size of {"_id": 1}. Being
      // unsigned, a negative length turns into a huge value and fails the check below.
      const uint32_t len = static_cast<uint32_t>(rest[0]) | (static_cast<uint32_t>(rest[1]) << 8) |
                           (static_cast<uint32_t>(rest[2]) << 16) |
                           (static_cast<uint32_t>(rest[3]) << 24);
      // A length under 5 could leave rest unchanged and loop forever, and one past the end would
      // read outside the sequence. Documents appended before the bad one stay in the array.
      if (len < 5 || len > rest.size()) break;
      bsoncore::AppendDocumentElement(out, std::to_string(i), rest.subspan(0, len));
      rest = rest.subspan(len);
    }
    (void)bsoncore::AppendArrayEnd(out, arr);
  }
  // Puts back the terminator popped above. The prefix still holds the length of the body alone, so
  // it is rewritten last, once the total is known.
  out.push_back(0);
  bsoncore::UpdateLength(out, 0, static_cast<int32_t>(out.size()));
  return out;
}

// Splits "h:27017" into "h" and "27017", and "[::1]:27017" into "::1" and "27017". An address
// without a port gives an empty port, and an empty address gives two empty strings.
std::pair<std::string, std::string> SplitHostPort(const std::string& addr) {
  if (addr.empty()) return {};
  if (addr.front() == '[') {
    const auto close = addr.find(']');
    if (close != std::string::npos) {
      std::string host = addr.substr(1, close - 1);
      if (close + 1 < addr.size() && addr[close + 1] == ':') return {host, addr.substr(close + 2)};
      return {host, ""};
    }
  }
  const auto colon = addr.rfind(':');
  // Two or more colons without brackets mean a bare IPv6 address such as "::1", which is kept
  // whole as the host instead of losing its last group to the port.
  if (colon == std::string::npos || addr.find(':') != colon) return {addr, ""};
  return {addr.substr(0, colon), addr.substr(colon + 1)};
}

logger::Command CommandRecord(const Operation& op, const std::string& name, int64_t request_id,
                              int64_t driver_conn_id, std::optional<int64_t> server_conn_id,
                              const address::Address& addr,
                              const std::optional<description::ObjectID>& service_id,
                              const char* message) {
  auto [host, port] = SplitHostPort(addr.String());
  return logger::Command{.DriverConnectionID = driver_conn_id,
                         .Name = name,
                         .DatabaseName = op.Database,
                         .Message = message,
                         .OperationID = 0,
                         .RequestID = request_id,
                         .ServerConnectionID = server_conn_id,
                         .ServerHost = std::move(host),
                         .ServerPort = std::move(port),
                         .ServiceID = service_id};
}

// A document for the command log: "{}" when hidden, by redaction or by the user-data switch.
std::string LoggedDocument(std::span<const uint8_t> doc, bool redacted, uint64_t width) {
  if (redacted || !logger::CanLogUserData()) return "{}";
  return logger::FormatDocument(doc, width);
}

// The publish methods dereference Logger only after this has returned true, so the null test here
// covers them too.
bool LogsCommands(const Operation& op) {
  return op.Logger &&
         op.Logger->LevelComponentEnabled(logger::LevelDebug, logger::ComponentCommand);
}

}  // namespace

bool redactCommand(std::string_view name, std::span<const uint8_t> command) {
  for (std::string_view sensitive : kSecuritySensitiveCommands) {
    if (EqualFold(name, sensitive)) return true;
  }
  // A handshake is hidden only when it carries speculativeAuthenticate; the field's presence
  // decides, not its value. "hello" is matched exactly, "ismaster" in any case.
  if (name == "hello" || EqualFold(name, "ismaster")) {
    return bsoncore::Document(command).LookupErr("speculativeAuthenticate").has_value();
  }
  return false;
}

void Operation::publishStartedEvent(const base::Context& ctx,
                                    const StartedInformation& info) const {
  const bool log = LogsCommands(*this);
  const bool monitor = CommandMonitor && CommandMonitor->Started;
  if (!log && !monitor) return;
  const bool event_shows = monitor && CommandMonitor->ShowsDocumentsOf(info.cmdName);
  // The command is built once for both readers, and not at all when there is no log line and the
  // monitor declines this command's documents.
  const std::vector<uint8_t> shown =
      log || event_shows ? ShownCommand(info) : std::vector<uint8_t>{};
  if (log) {
    logger::KeyValues kv = logger::SerializeCommand(
        CommandRecord(*this, info.cmdName, info.requestID, info.driverConnectionID,
                      info.serverConnID, info.serverAddress, info.serviceID, "Command started"),
        {"command", LoggedDocument(shown, info.redacted, Logger->MaxDocumentLength)});
    Logger->Print(logger::LevelDebug, logger::ComponentCommand, "Command started", kv);
  }
  if (monitor) {
    // The log may have needed the bytes while the monitor did not want them, so event_shows is
    // tested again here.
    event::CommandStartedEvent e{.Command = event_shows ? shown : std::vector<uint8_t>{},
                                 .DatabaseName = Database,
                                 .CommandName = info.cmdName,
                                 .RequestID = info.requestID,
                                 .ConnectionID = info.connID,
                                 .ServerConnectionID = info.serverConnID,
                                 .ServiceID = info.serviceID};
    CommandMonitor->Started(ctx, e);
  }
}

void Operation::publishFinishedEvent(const base::Context& ctx,
                                     const FinishedInformation& info) const {
  const bool log = LogsCommands(*this);
  // A monitor without handlers gets past this test; each handler is checked just before its call.
  if (!log && !CommandMonitor) return;
  // Write errors are reported by the succeeded event and line.
  const bool success = !info.cmdErr || base::As<WriteCommandError>(info.cmdErr) != nullptr;
  // The cast drops the fraction, so 2500 microseconds are logged as 2, while the event keeps the
  // full duration.
  const int64_t duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(info.duration).count();
  if (log) {
    const char* message = success ? "Command succeeded" : "Command failed";
    // The list alternates keys and values, so each key added below must be followed at once by its
    // value.
    logger::KeyValues extra = {"durationMS", duration_ms};
    if (success) {
      extra.emplace_back("reply");
      extra.emplace_back(LoggedDocument(info.response, info.redacted, Logger->MaxDocumentLength));
    } else {
      extra.emplace_back("failure");
      extra.emplace_back(logger::FormatString(info.cmdErr.Message(), Logger->MaxDocumentLength));
    }
    logger::KeyValues kv = logger::SerializeCommand(
        CommandRecord(*this, info.cmdName, info.requestID, info.driverConnectionID,
                      info.serverConnID, info.serverAddress, info.serviceID, message),
        extra);
    Logger->Print(logger::LevelDebug, logger::ComponentCommand, message, kv);
  }
  if (!CommandMonitor) return;
  // Fills the fields that both outcomes share, through the base type of the two events.
  auto fill = [&](event::CommandFinishedEvent& e) {
    e.Duration = info.duration;
    e.CommandName = info.cmdName;
    e.DatabaseName = Database;
    e.RequestID = info.requestID;
    e.ConnectionID = info.connID;
    e.ServerConnectionID = info.serverConnID;
    e.ServiceID = info.serviceID;
  };
  if (!success && CommandMonitor->Failed) {
    event::CommandFailedEvent e;
    fill(e);
    e.Failure = info.cmdErr;
    CommandMonitor->Failed(ctx, e);
  } else if (success && CommandMonitor->Succeeded) {
    event::CommandSucceededEvent e;
    fill(e);
    // The reply stays empty when redacted or declined by the monitor. Neither the user-data switch
    // nor the log's length limit applies to events.
    if (!info.redacted && CommandMonitor->ShowsDocumentsOf(info.cmdName)) {
      e.Reply.assign(info.response.begin(), info.response.end());
    }
    CommandMonitor->Succeeded(ctx, e);
  }
}

}  // namespace quarro::driver
