/*
 * Builds structured JSON warning lines and limits how often the same one repeats. Warning decides
 * under the mutex whether a call is written, turned into a notice or dropped, and Emit formats the
 * line and calls the sink with the mutex released, so a sink may be entered by several threads at
 * once. Budgets are keyed by connection id and message text alone, so calls that differ only in
 * attributes share one. An entry stays in the map until ConnectionEnded erases it.
 */
#include "testcluster/core/server_log.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/time.h"

namespace testcluster {
namespace {

// "2024-05-01T12:00:00.123+00:00", the form of a real server's "$date".
std::string LogTime() {
  base::Time t = base::Time::Now();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}+00:00", t.Year(), t.Month(),
                     t.Day(), t.Hour(), t.Minute(), t.Second(), t.Nanosecond() / 1000000);
}

void AppendAttr(std::string& out, const LogAttr& a) {
  out += ',';
  out += JsonQuote(a.key);
  out += ':';
  if (const auto* s = std::get_if<std::string_view>(&a.value)) {
    out += JsonQuote(*s);
  } else {
    out += std::to_string(std::get<int64_t>(a.value));
  }
}

}  // namespace

std::string JsonQuote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    base::RuneResult r = base::DecodeRune(text);
    char c = text[0];
    // A genuine U+FFFD in the text takes three bytes, so the size tells it from a byte that failed
    // to decode.
    if (r.rune == base::kRuneError && r.size == 1) {
      out += "\\ufffd";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<int>(c));
    } else {
      out.append(text.substr(0, static_cast<size_t>(r.size)));
    }
    text.remove_prefix(static_cast<size_t>(r.size));
  }
  return out + "\"";
}

ServerLog::ServerLog(Sink sink) : sink_(std::move(sink)) {
  if (!sink_) {
    sink_ = [](std::string_view line) {
      std::string whole(line);
      whole += '\n';
      // The newline is joined on first so that line and newline leave in a single write.
      std::fwrite(whole.data(), 1, whole.size(), stderr);
      std::fflush(stderr);
    };
  }
}

void ServerLog::Warning(int64_t connection_id, std::string_view remote, std::string_view message,
                        std::initializer_list<LogAttr> attrs) {
  auto now = std::chrono::steady_clock::now();
  int64_t suppressed_before = 0;
  bool announce_suppression = false;
  {
    base::MutexLock lock(mu_);
    Budget& b = budgets_[{connection_id, std::string(message)}];
    // A new entry has lines == 0 and so opens its window here. The reset leaves dropped alone,
    // because the next line written has to report it.
    if (b.lines == 0 || now - b.window_start >= kWindow) {
      b.window_start = now;
      b.lines = 0;
    }
    if (b.lines < kLinesPerWindow) {
      ++b.lines;
      suppressed_before = b.dropped;
      b.dropped = 0;
    } else {
      // Only the first drop since a written line announces. Of 50 quick calls, five are written,
      // the sixth announces, the rest return silently, and the first line of a later window
      // reports 45.
      announce_suppression = b.dropped == 0;
      ++b.dropped;
      if (!announce_suppression) return;
    }
  }
  if (announce_suppression) {
    std::string what(message);
    Emit(connection_id, remote, "Suppressing further log lines like this one for a while",
         {{"message", what}}, 0);
    return;
  }
  Emit(connection_id, remote, message, attrs, suppressed_before);
}

void ServerLog::Emit(int64_t connection_id, std::string_view remote, std::string_view message,
                     std::initializer_list<LogAttr> attrs, int64_t suppressed_before) {
  std::string line = fmt::format(
      "{{\"t\":{{\"$date\":\"{}\"}},\"s\":\"W\",\"c\":\"NETWORK\","
      "\"ctx\":{},\"msg\":{},\"attr\":{{",
      LogTime(),
      JsonQuote(connection_id == 0 ? std::string("listener")
                                   : fmt::format("conn{}", connection_id)),
      JsonQuote(message));
  std::string fields;
  if (connection_id != 0) AppendAttr(fields, {"connectionId", connection_id});
  AppendAttr(fields, {"remote", remote});
  for (const LogAttr& a : attrs) AppendAttr(fields, a);
  if (suppressed_before > 0) AppendAttr(fields, {"suppressedSinceLastLine", suppressed_before});
  // The remote attribute is added on every call, so fields has at least one entry and position 1
  // is in range.
  line.append(fields, 1);  // without the first comma
  line += "}}";
  sink_(line);
}

void ServerLog::ConnectionEnded(int64_t connection_id) {
  base::MutexLock lock(mu_);
  // The empty string sorts before every other message, so this finds the connection's first entry
  // and the loop erases its whole run.
  auto it = budgets_.lower_bound({connection_id, std::string()});
  while (it != budgets_.end() && it->first.first == connection_id) it = budgets_.erase(it);
}

}  // namespace testcluster
