// A checker of the Prometheus text exposition format (version 0.0.4) as a scraper parses it:
// comment lines, sample lines, label escapes, one block per family, no repeated series. Only the
// tests include it.

#pragma once

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tandry::tdotel::exposition_check {

inline bool IsNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}
inline bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }
inline bool IsLabelName(std::string_view s) {
  if (s.empty() || !IsNameStart(s[0]) || s[0] == ':') return false;
  for (char c : s) {
    if (!IsNameChar(c) || c == ':') return false;
  }
  return true;
}

inline size_t TakeName(std::string_view s) {
  if (s.empty() || !IsNameStart(s[0])) return 0;
  size_t n = 1;
  while (n < s.size() && IsNameChar(s[n])) ++n;
  return n;
}

inline bool IsSampleValue(std::string_view s) {
  if (s == "+Inf" || s == "-Inf" || s == "NaN") return true;
  if (s.empty()) return false;
  std::string text(s);
  char* end = nullptr;
  std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size();
}

// The problems found, one per line; empty when the text is valid.
inline std::string Check(std::string_view text) {
  std::string problems;
  auto fail = [&](size_t line_no, const std::string& why) {
    problems += "line " + std::to_string(line_no) + ": " + why + "\n";
  };
  if (!text.empty() && text.back() != '\n') fail(0, "the text does not end with a line feed");
  std::string family, type;
  std::set<std::string> finished_families, series;
  size_t line_no = 0;
  auto start_family = [&](const std::string& name, size_t at) {
    if (name == family) return;
    if (!family.empty()) finished_families.insert(family);
    if (finished_families.count(name)) fail(at, "family " + name + " appears twice");
    family = name;
    type.clear();
  };
  while (!text.empty()) {
    ++line_no;
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
      const bool is_type = line[2] == 'T';
      std::string_view rest = line.substr(7);
      const size_t n = TakeName(rest);
      if (n == 0 || n == rest.size() || rest[n] != ' ') {
        fail(line_no, "bad comment line");
        continue;
      }
      const std::string name(rest.substr(0, n));
      std::string_view arg = rest.substr(n + 1);
      start_family(name, line_no);
      if (is_type) {
        if (!type.empty()) fail(line_no, "second TYPE for " + name);
        if (arg != "counter" && arg != "gauge" && arg != "histogram" && arg != "summary" &&
            arg != "untyped") {
          fail(line_no, "unknown type " + std::string(arg));
        }
        type = std::string(arg);
      } else {
        for (size_t i = 0; i < arg.size(); ++i) {
          if (arg[i] == '\\' &&
              (i + 1 == arg.size() || (arg[i + 1] != '\\' && arg[i + 1] != 'n'))) {
            fail(line_no, "bad escape in help");
          }
          if (arg[i] == '\\') ++i;
        }
      }
      continue;
    }
    if (line.starts_with("#")) continue;
    const size_t n = TakeName(line);
    if (n == 0) {
      fail(line_no, "a sample line must start with a metric name");
      continue;
    }
    const std::string name(line.substr(0, n));
    std::string_view rest = line.substr(n);
    std::map<std::string, std::string> labels;
    if (!rest.empty() && rest[0] == '{') {
      rest.remove_prefix(1);
      bool ok = true;
      while (ok && !rest.empty() && rest[0] != '}') {
        const size_t eq = rest.find('=');
        if (eq == std::string_view::npos || !IsLabelName(rest.substr(0, eq)) ||
            eq + 1 >= rest.size() || rest[eq + 1] != '"') {
          ok = false;
          break;
        }
        const std::string label(rest.substr(0, eq));
        std::string value;
        size_t i = eq + 2;
        for (; i < rest.size() && rest[i] != '"'; ++i) {
          if (rest[i] == '\n') ok = false;
          if (rest[i] == '\\') {
            if (i + 1 == rest.size() ||
                (rest[i + 1] != '\\' && rest[i + 1] != '"' && rest[i + 1] != 'n')) {
              ok = false;
              break;
            }
            ++i;
          }
          value += rest[i];
        }
        if (!ok || i == rest.size()) {
          ok = false;
          break;
        }
        if (!labels.emplace(label, value).second) fail(line_no, "label " + label + " repeats");
        rest.remove_prefix(i + 1);
        if (!rest.empty() && rest[0] == ',') rest.remove_prefix(1);
      }
      if (!ok || rest.empty()) {
        fail(line_no, "bad labels");
        continue;
      }
      rest.remove_prefix(1);  // '}'
    }
    if (rest.empty() || rest[0] != ' ') {
      fail(line_no, "no value");
      continue;
    }
    rest.remove_prefix(1);
    const size_t space = rest.find(' ');
    if (!IsSampleValue(rest.substr(0, space))) fail(line_no, "bad value");
    if (space != std::string_view::npos) {
      std::string_view ts = rest.substr(space + 1);
      if (ts.empty() || ts.find_first_not_of("-0123456789") != std::string_view::npos) {
        fail(line_no, "bad timestamp");
      }
    }
    std::string base = name;
    if (type == "histogram") {
      for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
        if (name.ends_with(suffix) && name.substr(0, name.size() - suffix.size()) == family) {
          base = family;
          if (suffix == "_bucket" && !labels.count("le")) fail(line_no, "bucket without le");
        }
      }
    }
    if (base != family) start_family(base, line_no);
    std::string key = name;
    for (const auto& [k, v] : labels) key += "|" + k + "=" + v;
    if (!series.insert(key).second) fail(line_no, "series repeats: " + key);
  }
  return problems;
}

}  // namespace tandry::tdotel::exposition_check
