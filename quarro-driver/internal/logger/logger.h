// The client library's own log: four components (commands, topology, server selection,
// connections), each with its verbosity, configured by the client's logger options or, failing
// those, by the QUARRODB_LOG_* environment variables, and written as JSON lines to the standard
// error stream, the standard output stream, a file, or the application's sink. Also the key/value
// layouts every message of the client library uses, and the cut texts of documents and errors.
//
//   auto log = logger::Logger::New(nullptr, 0, std::nullopt);
//   if (log && (*log)->LevelComponentEnabled(logger::LevelDebug, logger::ComponentCommand)) ...
//
// Thread-safety: a Logger is immutable after New; any thread may print at any time. IOSink writes
// whole lines under its mutex.

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "quarro-driver/quarro/options/client_records.h"

namespace quarro::logger {

enum Component : int {
  ComponentAll = 0,
  ComponentCommand = 1,
  ComponentTopology = 2,
  ComponentServerSelection = 3,
  ComponentConnection = 4,
};
inline constexpr size_t kComponentCount = 5;

enum Level : int {
  LevelOff = 0,
  LevelInfo = 1,
  LevelDebug = 2,
};

// A sink receives the level minus this: info as 0, debug as 1.
inline constexpr int DiffToInfo = 1;
inline constexpr uint32_t DefaultMaxDocumentLength = 1000;

using KeyValues = std::vector<options::AnyValue>;

// The level a variable's text names, matched without regard to case: "off"; "emergency",
// "alert", "critical", "error", "warning", "notice", "info"; "debug", "trace". Anything else is
// LevelOff.
Level ParseLevel(std::string_view text);

// The built-in sink: one JSON object per line on a file descriptor, keys in lexicographic order,
// "timestamp" in Unix nanoseconds, texts escaped so that <, > and & appear as \u003c, \u003e and
// \u0026. Values: texts, booleans, integers and floating-point numbers as themselves; anything else
// as its type name.
class IOSink final : public options::LogSink {
 public:
  // fd stays owned by the caller.
  explicit IOSink(int fd, const base::Clock& clock = base::RealClock());

  void Info(int level, const std::string& message, const KeyValues& keys_and_values) override;
  // Adds "error": the error's text, then writes as Info.
  void Error(const base::Error& err, const std::string& message,
             const KeyValues& keys_and_values) override;

  // The line Info writes, without writing it (tests).
  std::string Line(const std::string& message, const KeyValues& keys_and_values) const;

  // Closes the descriptor (for a sink that owns it, a log file the logger opened); lines written
  // afterwards are dropped, so a descriptor number reused by the process is never written to.
  // A second call does nothing.
  [[nodiscard]] base::Error CloseFile() EXCLUDES(enc_mu_);

 private:
  const base::Clock& clock_;
  base::Mutex enc_mu_;  // serialises the writes to fd_
  int fd_ GUARDED_BY(enc_mu_);
};

class Logger {
 public:
  // The arguments come from the client's logger options and may each be absent (null, 0, no map).
  // With no sink given, QUARRODB_LOG_PATH chooses one: "stderr" or "stdout" (any case), else a
  // file path opened for appending with mode 0600 ("unable to open log file: %w" when that
  // fails), else the standard error stream.
  [[nodiscard]] static base::Result<std::unique_ptr<Logger>> New(
      std::shared_ptr<options::LogSink> sink, uint64_t max_document_length,
      const std::optional<std::map<options::LogComponent, options::LogLevel>>& component_levels);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // The level of each component, indexed by Component (ComponentAll first); set by New.
  std::array<Level, kComponentCount> ComponentLevels{};
  std::shared_ptr<options::LogSink> Sink;
  uint64_t MaxDocumentLength = DefaultMaxDocumentLength;

  // False for LevelOff; otherwise true when the component's level or ComponentAll's is at least
  // level. Asked before every record is built, so it costs two loads.
  bool LevelComponentEnabled(Level level, Component component) const {
    if (level == LevelOff) return false;
    const auto at = static_cast<size_t>(component);
    return ComponentLevels[ComponentAll] >= level ||
           (at < ComponentLevels.size() && ComponentLevels[at] >= level);
  }
  void Print(Level level, Component component, const std::string& message,
             const KeyValues& keys_and_values) const;
  void Error(const base::Error& err, const std::string& message,
             const KeyValues& keys_and_values) const;
  // Closes the log file when one was opened; safe beside Print and Error on other threads, whose
  // lines are then dropped. A second call does nothing.
  [[nodiscard]] base::Error Close() const;

 private:
  Logger() = default;
  std::shared_ptr<IOSink> log_file_;  // the sink over the file New opened; null otherwise
};

// True when the options give a component level or one of the component variables is non-empty:
// only then does the client make a logger.
bool ShouldCreate(
    const std::optional<std::map<options::LogComponent, options::LogLevel>>& component_levels);

// "{}" for an empty document; otherwise its text cut at width bytes with "..." appended when cut;
// "..." for width 0.
std::string FormatDocument(std::span<const uint8_t> document, uint64_t width);
// text unchanged when it has at most width bytes; otherwise cut at width bytes, moved back so that
// no UTF-8 character is split, and "..." appended.
std::string FormatString(std::string_view text, uint64_t width);

using ObjectID = std::array<uint8_t, 12>;

// The log records and their key/value layouts. serverPort is written only when the port text is
// a decimal number that fits in 32 bits, and then as an integer.
struct Command {
  int64_t DriverConnectionID = 0;
  std::string Name;
  std::string DatabaseName;
  std::string Message;
  int32_t OperationID = 0;
  int64_t RequestID = 0;
  std::optional<int64_t> ServerConnectionID;
  std::string ServerHost;
  std::string ServerPort;
  std::optional<ObjectID> ServiceID;
};
struct Connection {
  std::string Message;
  std::string ServerHost;
  std::string ServerPort;
};
struct Server {
  int64_t DriverConnectionID = 0;
  ObjectID TopologyID{};
  std::string Message;
  std::optional<int64_t> ServerConnectionID;
  std::string ServerHost;
  std::string ServerPort;
};
struct Topology {
  ObjectID ID{};
  std::string Message;
};

KeyValues SerializeCommand(const Command& cmd, const KeyValues& extra = {});
KeyValues SerializeConnection(const Connection& conn, const KeyValues& extra = {});
KeyValues SerializeServer(const Server& srv, const KeyValues& extra = {});
KeyValues SerializeTopology(const Topology& topo, const KeyValues& extra = {});

}  // namespace quarro::logger
