/*
 * Turns driver events into log lines of JSON. Logger::New settles a level for each component from
 * the options or the environment and chooses the sink: the caller's, a standard stream or a file
 * it opens. The Serialize functions build flat lists in which keys and values alternate; Print
 * drops what the levels exclude and passes the rest to the sink. IOSink makes one JSON object per
 * line of such a list and writes it under a lock. FormatDocument and FormatString shorten long
 * texts.
 */
#include "quarro-driver/internal/logger/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <typeinfo>

#include "base/bytes.h"
#include "base/format.h"
#include "base/strconv.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/bsoncore/text.h"

namespace quarro::logger {
namespace {

// Logger::New sets levels only for the components listed here, so a new component needs a row.
constexpr std::array<std::pair<Component, const char*>, 5> kComponentEnvVars = {{
    {ComponentAll, "QUARRODB_LOG_ALL"},
    {ComponentCommand, "QUARRODB_LOG_COMMAND"},
    {ComponentTopology, "QUARRODB_LOG_TOPOLOGY"},
    {ComponentServerSelection, "QUARRODB_LOG_SERVER_SELECTION"},
    {ComponentConnection, "QUARRODB_LOG_CONNECTION"},
}};

// An unset variable and one set to nothing look the same to callers.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The JSON text of one value.
std::string EncodeValue(const options::AnyValue& v) {
  if (v.IsEmpty()) return "null";
  const std::any& a = v.Raw();
  const std::type_info& t = a.type();
  // The type must match exactly, with no conversion between integer types. That is why long and
  // long long both appear: int64_t is one or the other, depending on the platform.
  if (t == typeid(std::string)) return bsoncore::EscapeString(*std::any_cast<std::string>(&a));
  if (t == typeid(bool)) return *std::any_cast<bool>(&a) ? "true" : "false";
  if (t == typeid(int)) return std::to_string(*std::any_cast<int>(&a));
  if (t == typeid(long)) return std::to_string(*std::any_cast<long>(&a));
  if (t == typeid(long long)) return std::to_string(*std::any_cast<long long>(&a));
  if (t == typeid(unsigned)) return std::to_string(*std::any_cast<unsigned>(&a));
  if (t == typeid(unsigned long)) return std::to_string(*std::any_cast<unsigned long>(&a));
  if (t == typeid(unsigned long long)) {
    return std::to_string(*std::any_cast<unsigned long long>(&a));
  }
  if (t == typeid(double)) return base::Sprintf("%v", *std::any_cast<double>(&a));
  if (t == typeid(base::Error)) {
    const base::Error& err = *std::any_cast<base::Error>(&a);
    return err ? bsoncore::EscapeString(err.Message()) : "null";
  }
  // Any other type is logged as its type name, not its content.
  return bsoncore::EscapeString(v.TypeName());
}

// Accepts an optional sign and decimal digits: "27017" gives 27017, while "", "+" and "80a" give
// nothing. The limit is that of int32_t, not of port numbers, so "70000" passes.
std::optional<int32_t> PortNumber(std::string_view port) {
  if (port.empty()) return std::nullopt;
  bool negative = false;
  std::size_t i = 0;
  if (port[0] == '-' || port[0] == '+') {
    negative = port[0] == '-';
    i = 1;
  }
  if (i == port.size()) return std::nullopt;
  int64_t value = 0;
  for (; i < port.size(); ++i) {
    if (port[i] < '0' || port[i] > '9') return std::nullopt;
    value = value * 10 + (port[i] - '0');
    // Checked at each digit so that a long text cannot overflow the int64_t. 2147483648 itself
    // must pass here, because with a minus sign it is a valid int32_t; the range check after the
    // loop rejects it without one.
    if (value > (int64_t{1} << 31)) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  return static_cast<int32_t>(value);
}

// Adds key and value together or neither, so the list stays in pairs.
void AppendPort(KeyValues& kv, const std::string& port) {
  if (auto p = PortNumber(port)) {
    kv.emplace_back("serverPort");
    kv.emplace_back(*p);
  }
}

// The extra list must itself have an even length, or every key after it would be read as a value.
void Append(KeyValues& kv, const KeyValues& extra) {
  kv.insert(kv.end(), extra.begin(), extra.end());
}

std::string HexID(const ObjectID& id) { return base::HexEncode(id); }

// write may accept only part of the data, so the loop goes on with the remainder. A signal's
// interruption is retried; any other error drops the rest of the line without a report.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// Ignores case and folds many names into few levels: "Warning" gives LevelInfo and "trace" gives
// LevelDebug. Empty or unknown text turns logging off.
Level ParseLevel(std::string_view text) {
  const std::string l = Lower(text);
  if (l == "emergency" || l == "alert" || l == "critical" || l == "error" || l == "warning" ||
      l == "notice" || l == "info") {
    return LevelInfo;
  }
  if (l == "debug" || l == "trace") return LevelDebug;
  return LevelOff;
}

// --- IOSink -------------------------------------------------------------------------------------

IOSink::IOSink(int fd, const base::Clock& clock) : clock_(clock), fd_(fd) {}

// The lock keeps the descriptor from being closed in the middle of a line. fd_ becomes -1 even if
// close fails, so a second call does nothing and later lines are dropped instead of going to a
// descriptor number that may have been reused.
base::Error IOSink::CloseFile() {
  base::MutexLock lock(enc_mu_);
  if (fd_ < 0) return nullptr;
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return base::New(std::strerror(errno));
  return nullptr;
}

// The map sorts the fields by key and keeps the last value of a repeated key, so a "message" in
// the list replaces the message argument. Its values are already JSON text and are not escaped
// again when joined.
std::string IOSink::Line(const std::string& message, const KeyValues& keys_and_values) const {
  std::map<std::string, std::string> fields;
  fields["timestamp"] = std::to_string(clock_.Now().UnixNano());
  fields["message"] = bsoncore::EscapeString(message);
  // A last key without a value is ignored: five entries give two pairs.
  for (std::size_t i = 0; i + 1 < keys_and_values.size(); i += 2) {
    const std::string* key = keys_and_values[i].As<std::string>();
    // A key that is not a string is skipped along with its value.
    if (key == nullptr) continue;
    fields[*key] = EncodeValue(keys_and_values[i + 1]);
  }
  std::string line = "{";
  bool first = true;
  for (const auto& [key, value] : fields) {
    if (!first) line += ",";
    first = false;
    line += bsoncore::EscapeString(key);
    line += ":";
    line += value;
  }
  line += "}\n";
  return line;
}

// The level is not used, since Logger::Print has already filtered. The line is built before the
// lock is taken, so threads wait for each other only while writing, and partial writes of two
// lines cannot mix.
void IOSink::Info(int /*level*/, const std::string& message, const KeyValues& keys_and_values) {
  const std::string line = Line(message, keys_and_values);
  base::MutexLock lock(enc_mu_);
  if (fd_ >= 0) WriteAll(fd_, line);
}

void IOSink::Error(const base::Error& err, const std::string& message,
                   const KeyValues& keys_and_values) {
  KeyValues kv = keys_and_values;
  // Added last, so it wins over an "error" key from the caller.
  kv.emplace_back("error");
  kv.emplace_back(err ? err.Message() : std::string());
  Info(0, message, kv);
}

// --- Logger -------------------------------------------------------------------------------------

bool ShouldCreate(
    const std::optional<std::map<options::LogComponent, options::LogLevel>>& component_levels) {
  if (component_levels && !component_levels->empty()) return true;
  for (const auto& [component, var] : kComponentEnvVars) {
    // Only presence counts: a variable set to "off" also gives true, since its level is not parsed
    // here.
    if (!Env(var).empty()) return true;
  }
  return false;
}

// For each component an explicit option wins, then QUARRODB_LOG_ALL, then the component's own
// variable. With debug given as the option for commands and QUARRODB_LOG_ALL=info, commands log at
// debug and the others at info.
base::Result<std::unique_ptr<Logger>> Logger::New(
    std::shared_ptr<options::LogSink> sink, uint64_t max_document_length,
    const std::optional<std::map<options::LogComponent, options::LogLevel>>& component_levels) {
  std::unique_ptr<Logger> l(new Logger());

  const std::string all = Env("QUARRODB_LOG_ALL");
  for (const auto& [component, var] : kComponentEnvVars) {
    if (component_levels) {
      auto it = component_levels->find(static_cast<options::LogComponent>(component));
      if (it != component_levels->end()) {
        // The cast relies on options::LogComponent and Component, and likewise the two level
        // types, having the same numbers.
        l->ComponentLevels[component] = static_cast<Level>(it->second);
        continue;
      }
    }
    l->ComponentLevels[component] = ParseLevel(!all.empty() ? all : Env(var));
  }

  // Zero means the caller gave no length. The variable must then be a decimal number of at most 32
  // bits; if it does not parse, the default applies.
  if (max_document_length != 0) {
    l->MaxDocumentLength = max_document_length;
  } else {
    auto parsed = base::ParseUint(Env("QUARRODB_LOG_MAX_DOCUMENT_LENGTH"), 10, 32);
    l->MaxDocumentLength = parsed ? *parsed : DefaultMaxDocumentLength;
  }

  // With a sink from the caller, QUARRODB_LOG_PATH is not read and log_file_ stays empty, so Close
  // leaves that sink alone.
  if (sink) {
    l->Sink = std::move(sink);
    return l;
  }
  const std::string path = Env("QUARRODB_LOG_PATH");
  const std::string lower = Lower(path);
  if (lower == "stdout") {
    // The standard streams are not stored in log_file_, so Close does not close them for the rest
    // of the process.
    l->Sink = std::make_shared<IOSink>(STDOUT_FILENO);
  } else if (path.empty() || lower == "stderr") {
    l->Sink = std::make_shared<IOSink>(STDERR_FILENO);
  } else {
    // The lines can hold commands, so the file is readable by its owner only.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Saved first, because building the message may change errno.
      const int e = errno;
      base::Error sys = base::New("open " + path + ": " + std::strerror(e));
      return base::Unexpected(base::Errorf("unable to open log file: %w", sys));
    }
    // One object in two roles: Sink is written to, log_file_ marks it as the logger's to close.
    l->log_file_ = std::make_shared<IOSink>(fd);
    l->Sink = l->log_file_;
  }
  return l;
}

Logger::~Logger() { (void)Close(); }

// May be called before the destructor does so again, as CloseFile does nothing the second time.
base::Error Logger::Close() const { return log_file_ ? log_file_->CloseFile() : nullptr; }

void Logger::Print(Level level, Component component, const std::string& message,
                   const KeyValues& keys_and_values) const {
  if (!LevelComponentEnabled(level, component) || !Sink) return;
  Sink->Info(level - DiffToInfo, message, keys_and_values);
}

// Not filtered by level or component, unlike Print.
void Logger::Error(const base::Error& err, const std::string& message,
                   const KeyValues& keys_and_values) const {
  if (Sink) Sink->Error(err, message, keys_and_values);
}

// --- Texts --------------------------------------------------------------------------------------

std::string FormatDocument(std::span<const uint8_t> document, uint64_t width) {
  // The shortest BSON document has five bytes, a four-byte length and a closing zero, so nothing
  // up to that size has elements.
  if (document.size() <= 5) return "{}";
  if (width == 0) return "...";
  // Capped before the cast, since a larger unsigned width would turn negative.
  bsoncore::TruncatedText t = bsoncore::Document(document).StringN(
      static_cast<int64_t>(std::min<uint64_t>(width, INT64_MAX)));
  if (t.truncated) t.text += "...";
  return t.text;
}

// The width counts bytes, and the dots come on top of it. A cut right after a non-ASCII byte moves
// back to before that character, even if it was complete: "aéb" has four bytes, and widths 2 and 3
// both give "a...".
std::string FormatString(std::string_view text, uint64_t width) {
  if (text.size() <= width) return std::string(text);
  std::size_t cut = static_cast<std::size_t>(width);
  if (cut > 0 && static_cast<unsigned char>(text[cut - 1]) >= 0x80) {
    // Back to the lead byte of the character the cut falls in or after.
    std::size_t i = cut - 1;
    while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
    cut = i;
  }
  std::string out(text.substr(0, cut));
  out += "...";
  return out;
}

// --- Layouts ------------------------------------------------------------------------------------

KeyValues SerializeCommand(const Command& cmd, const KeyValues& extra) {
  KeyValues kv = {"commandName",
                  cmd.Name,
                  "databaseName",
                  cmd.DatabaseName,
                  "driverConnectionId",
                  cmd.DriverConnectionID,
                  "message",
                  cmd.Message,
                  "operationId",
                  cmd.OperationID,
                  "requestId",
                  cmd.RequestID,
                  "serverHost",
                  cmd.ServerHost};
  // Placed before the optional fields, so in an IOSink line the command's own port and ids win
  // over the same keys in extra.
  Append(kv, extra);
  AppendPort(kv, cmd.ServerPort);
  // A missing id leaves out the key as well, so no null is logged.
  if (cmd.ServerConnectionID) {
    kv.emplace_back("serverConnectionId");
    kv.emplace_back(*cmd.ServerConnectionID);
  }
  if (cmd.ServiceID) {
    kv.emplace_back("serviceId");
    kv.emplace_back(HexID(*cmd.ServiceID));
  }
  return kv;
}

KeyValues SerializeConnection(const Connection& conn, const KeyValues& extra) {
  KeyValues kv = {"message", conn.Message, "serverHost", conn.ServerHost};
  Append(kv, extra);
  AppendPort(kv, conn.ServerPort);
  return kv;
}

KeyValues SerializeServer(const Server& srv, const KeyValues& extra) {
  KeyValues kv = {"driverConnectionId", srv.DriverConnectionID, "message",
                  srv.Message,          "serverHost",           srv.ServerHost,
                  "topologyId",         HexID(srv.TopologyID)};
  if (srv.ServerConnectionID) {
    kv.emplace_back("serverConnectionId");
    kv.emplace_back(*srv.ServerConnectionID);
  }
  AppendPort(kv, srv.ServerPort);
  // Comes last here, so in an IOSink line extra wins over any field of the server with the same
  // key.
  Append(kv, extra);
  return kv;
}

KeyValues SerializeTopology(const Topology& topo, const KeyValues& extra) {
  KeyValues kv = {"topologyId", HexID(topo.ID)};
  Append(kv, extra);
  return kv;
}

}  // namespace quarro::logger
