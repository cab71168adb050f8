/*
 * Builds the attribute set that identifies this process in its metrics. ResourceFromEnvironment
 * parses the environment variables into attributes plus a joined error, and BuildResource appends
 * the process's own pairs to such a set. Precedence rests on order alone: of two pairs with one
 * key the later wins, so each step appends rather than searches. The getenv and hostname functions
 * are passed in, and Hostname has the signature BuildResource expects.
 */
#include "internal/tandry/tdotel/resource.h"

#include <unistd.h>

#include <climits>
#include <vector>

#include "base/format.h"

namespace tandry::tdotel {
namespace {

constexpr std::string_view kBlanks = " \t\n\v\f\r";

std::string_view Trim(std::string_view s) {
  const size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding as a URL path is decoded: "%XX" is the byte XX, anything else stays.
base::Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // The bounds tests turn an escape cut off by the end into -1, so "%4" is refused rather than
    // read past the end.
    const int hi = i + 1 < s.size() ? HexDigit(s[i + 1]) : -1;
    const int lo = i + 2 < s.size() ? HexDigit(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      return base::Unexpected(base::Errorf("invalid URL escape %q", std::string(s.substr(i, 3))));
    }
    // For "%2F" this is 2 * 16 + 15 = 47, the byte '/'. The extra step of 2 plus the loop's own
    // ++i skips the whole escape.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

EnvironmentResource ResourceFromEnvironment(const std::function<const char*(const char*)>& getenv) {
  std::vector<metricsdk::KeyValue> kvs;
  std::vector<base::Error> errs;
  const char* attributes = getenv("OTEL_RESOURCE_ATTRIBUTES");
  if (attributes != nullptr && *attributes != '\0') {
    std::vector<std::string> invalid;
    std::string_view rest = attributes;
    // "a=1,b,c=" gives a with "1", reports b as invalid and gives c an empty value. A trailing
    // comma leaves one last empty pair, which is reported too.
    while (true) {
      const size_t comma = rest.find(',');
      const std::string_view pair = rest.substr(0, comma);
      // Only the first '=' splits, so "k=a=b" gives k the value "a=b".
      const size_t eq = pair.find('=');
      if (eq == std::string_view::npos) {
        invalid.emplace_back(pair);
      } else {
        const std::string_view raw = Trim(pair.substr(eq + 1));
        base::Result<std::string> value = PercentDecode(raw);
        if (!value) {
          errs.push_back(value.error());
          // Taken from the pair again rather than from raw, so blanks around the value stay.
          value = std::string(pair.substr(eq + 1));  // kept as given
        }
        kvs.push_back(metricsdk::String(std::string(Trim(pair.substr(0, eq))), *value));
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (!invalid.empty()) {
      errs.push_back(base::Errorf("partial resource: missing value: %v", invalid));
    }
  }
  const char* service = getenv("OTEL_SERVICE_NAME");
  // Appended after the attribute list, so it overrides a service.name given there.
  if (service != nullptr && *service != '\0')
    kvs.push_back(metricsdk::String("service.name", service));
  return EnvironmentResource{.attributes = metricsdk::AttributeSet(std::move(kvs)),
                             .err = base::Join(std::move(errs))};
}

Resource BuildResource(const metricsdk::AttributeSet& environment,
                       const std::function<std::string()>& hostname) {
  std::vector<metricsdk::KeyValue> kvs = environment.attributes();
  kvs.push_back(metricsdk::String("service.name", kServiceName));
  // With no host name, a host.name from the environment stays in effect.
  if (std::string host = hostname(); !host.empty()) {
    kvs.push_back(metricsdk::String("host.name", std::move(host)));
  }
  // A set keeps the last pair of a key, so ours, given last, win.
  return Resource{.attributes = metricsdk::AttributeSet(std::move(kvs)), .schema_url = kSchemaURL};
}

std::string Hostname() {
  // The zeroed buffer is one byte longer than the size passed on, so the name ends in a null byte
  // even if gethostname fills all it was given.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return {};
  return name;
}

}  // namespace tandry::tdotel
