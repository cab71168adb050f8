// The test cluster's own log: one JSON line per event a developer needs to see (a refused
// connection, a framing error, an unknown opcode, a compressed size the data does not bear out),
// shaped like a real server's structured log lines:
//
//   {"t":{"$date":"2024-05-01T12:00:00.123+00:00"},"s":"W","c":"NETWORK","ctx":"conn7",
//    "msg":"...","attr":{"connectionId":7,"remote":"127.0.0.1:51234","error":"..."}}
//
// A peer that keeps misbehaving cannot flood it: each (connection, message) pair gets a few
// lines per window, then one line saying the rest are suppressed, then a count when lines resume.
// Safe for concurrent use; every line reaches the sink in one call.

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/thread_annotations.h"

namespace testcluster {

// A JSON string literal of text: quotes, backslashes and control characters escaped, bytes that
// are not UTF-8 replaced by U+FFFD.
std::string JsonQuote(std::string_view text);

struct LogAttr {
  std::string_view key;
  std::variant<std::string_view, int64_t> value;
};

class ServerLog {
 public:
  // Receives one whole line, without its newline, during the call.
  using Sink = std::function<void(std::string_view line)>;

  static constexpr int kLinesPerWindow = 5;
  static constexpr std::chrono::seconds kWindow{10};

  // With no sink, lines go to standard error.
  explicit ServerLog(Sink sink = nullptr);

  // A warning about connection `connection_id` (0: the listener, before a connection exists) of
  // the peer `remote`. Attributes follow connectionId and remote in the order given.
  void Warning(int64_t connection_id, std::string_view remote, std::string_view message,
               std::initializer_list<LogAttr> attrs = {});

  // Forgets the connection's suppression counts once it has ended.
  void ConnectionEnded(int64_t connection_id);

 private:
  struct Budget {
    std::chrono::steady_clock::time_point window_start;
    int lines = 0;        // lines written in this window
    int64_t dropped = 0;  // lines dropped since the last one written
  };

  void Emit(int64_t connection_id, std::string_view remote, std::string_view message,
            std::initializer_list<LogAttr> attrs, int64_t suppressed_before);

  Sink sink_;
  base::Mutex mu_;
  std::map<std::pair<int64_t, std::string>, Budget> budgets_ GUARDED_BY(mu_);
};

}  // namespace testcluster
