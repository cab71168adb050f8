/*
 * Turns the text of /proc/stat and /proc/meminfo into load figures. The parsers walk the text line
 * by line and cut lines into fields that point back into the caller's buffer, so that buffer has
 * to outlive the parse. The CPU counters are cumulative, so CPUPercent takes one reading, sleeps,
 * takes a second and passes both to CPUPercentBetween; memory needs a single reading. A failure to
 * open or parse ends the call and goes up to the caller as it is.
 */
#include "internal/tandry/util/hostload/hostload.h"

#include <charconv>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "base/format.h"

namespace tandry::util::hostload {
namespace {

// A run of blanks and tabs counts as one separator, so "cpu  100" gives "cpu" and "100". The
// fields are views into line, not copies.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Trailing blanks leave start equal to i at the end of the line; the test keeps them from
    // adding an empty field.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<uint64_t> ParseUint(std::string_view s) {
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole field must be digits: "12x" stops early, and an empty, signed or overflowing field
  // sets ec.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::unexpected(base::Errorf("open %s: cannot read the file", path));
  std::ostringstream text;
  // Copies until end of file instead of asking for the size first, since files under /proc report
  // a size of 0.
  text << in.rdbuf();
  return text.str();
}

}  // namespace

base::Result<CPUTimes> ParseProcStat(std::string_view text) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a newline; npos + 1 would wrap to 0 and parse the same text forever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    std::vector<std::string_view> f = Fields(line);
    if (f.empty() || f[0] != "cpu") continue;
    // user nice system idle iowait irq softirq steal [guest guest_nice]
    if (f.size() < 5) return std::unexpected(base::New("the cpu line of /proc/stat is too short"));
    CPUTimes t;
    // Field 0 is the label and fields past 8 are guest time. "cpu 100 10 40 800 50" gives Total
    // 1000 and Busy 150.
    for (size_t i = 1; i < f.size() && i <= 8; ++i) {
      std::optional<uint64_t> v = ParseUint(f[i]);
      if (!v) {
        return std::unexpected(base::Errorf("malformed cpu counter %q in /proc/stat", f[i]));
      }
      t.Total += *v;
      if (i != 4 && i != 5) t.Busy += *v;  // 4: idle, 5: iowait
    }
    return t;
  }
  return std::unexpected(base::New("no cpu line in /proc/stat"));
}

double CPUPercentBetween(const CPUTimes& before, const CPUTimes& after) {
  // Also keeps the unsigned subtraction from wrapping and the division from meeting a zero.
  if (after.Total <= before.Total) return 0;
  const double total = static_cast<double>(after.Total - before.Total);
  // Busy may drop while Total grows; that counts as no use. Growth of 30 in 120 gives 25.
  const double busy = after.Busy >= before.Busy ? static_cast<double>(after.Busy - before.Busy) : 0;
  const double pct = busy / total * 100;
  return pct > 100 ? 100 : pct;
}

base::Result<std::vector<double>> CPUPercent(base::Duration interval, const std::string& path) {
  base::Result<std::string> first = ReadFile(path);
  if (!first) return std::unexpected(first.error());
  base::Result<CPUTimes> before = ParseProcStat(*first);
  if (!before) return std::unexpected(before.error());
  std::this_thread::sleep_for(interval);
  base::Result<std::string> second = ReadFile(path);
  if (!second) return std::unexpected(second.error());
  base::Result<CPUTimes> after = ParseProcStat(*second);
  if (!after) return std::unexpected(after.error());
  return std::vector<double>{CPUPercentBetween(*before, *after)};
}

base::Result<VirtualMemory> ParseMeminfo(std::string_view text) {
  std::map<std::string_view, uint64_t> kb;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    // Other keys are passed over before their values are parsed, so an odd line elsewhere can't
    // fail the call.
    if (key != "MemTotal" && key != "MemAvailable" && key != "MemFree" && key != "Buffers" &&
        key != "Cached") {
      continue;
    }
    std::vector<std::string_view> f = Fields(line.substr(colon + 1));
    std::optional<uint64_t> v = f.empty() ? std::nullopt : ParseUint(f[0]);
    if (!v) return std::unexpected(base::Errorf("malformed %s in /proc/meminfo", key));
    kb[key] = *v;
  }
  auto total = kb.find("MemTotal");
  if (total == kb.end() || total->second == 0) {
    return std::unexpected(base::New("no MemTotal in /proc/meminfo"));
  }
  VirtualMemory m;
  m.Total = total->second * 1024;
  if (auto avail = kb.find("MemAvailable"); avail != kb.end()) {
    m.Available = avail->second * 1024;
  } else {
    // operator[] makes a missing key 0, so an absent Buffers or Cached just adds nothing.
    m.Available = (kb["MemFree"] + kb["Buffers"] + kb["Cached"]) * 1024;
  }
  // Keeps Used from wrapping below zero when the estimate exceeds the total.
  if (m.Available > m.Total) m.Available = m.Total;
  m.Used = m.Total - m.Available;
  m.UsedPercent = static_cast<double>(m.Used) / static_cast<double>(m.Total) * 100;
  return m;
}

base::Result<VirtualMemory> ReadVirtualMemory(const std::string& path) {
  base::Result<std::string> text = ReadFile(path);
  if (!text) return std::unexpected(text.error());
  return ParseMeminfo(*text);
}

}  // namespace tandry::util::hostload
