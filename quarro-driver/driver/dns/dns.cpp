/*
 * Turns a host name into connection settings through DNS: ParseHosts makes "target:port" strings
 * from SRV records, and GetConnectionArgsFromTXT makes "key=value" options from a TXT record. Both
 * go through the lookup functions held by the Resolver, so whoever builds one decides where
 * answers come from; DefaultResolver plugs in the system lookups. Answers are checked before they
 * are returned, targets against the queried name's domain and options against a short list of
 * keys. Neither call needs the other to have run first.
 */
#include "quarro-driver/driver/dns/dns.h"

#include <fmt/format.h>

#include <set>

#include "quarro-driver/driver/dns/system_resolver.h"
#include "quarro-driver/quarro/address/hostport.h"

namespace quarro::dns {
namespace {

// Entries must be lower case, since keys are lowered before they are looked up here.
const std::set<std::string, std::less<>>& AllowedTXTOptions() {
  static const std::set<std::string, std::less<>> allowed = {"authsource", "replicaset",
                                                             "loadbalanced"};
  return allowed;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Empty pieces are kept, so "a..b" gives three and an empty text gives one. The views point into
// the caller's buffer, which must outlive them.
std::vector<std::string_view> SplitAll(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// A trailing dot would add an empty last label in SplitAll and upset both the label count and the
// suffix match.
void DropTrailingDot(std::string& s) {
  if (!s.empty() && s.back() == '.') s.pop_back();
}

// A target must lie inside the domain of the name it was found for: for a name of three or more
// labels it must end in the name's parent domain and have at least as many labels; for a name of
// one or two labels it must end in the whole name and have more labels.
base::Error ValidateSRVResult(std::string_view target, std::string_view name) {
  // Kept in named locals because the label views below point into them.
  const std::string lower_name = Lower(name);
  const std::string lower_target = Lower(target);
  const auto name_labels = SplitAll(lower_name, '.');
  const auto target_labels = SplitAll(lower_target, '.');
  const size_t n = name_labels.size();
  const size_t m = target_labels.size();
  const base::Error suffix_error =
      base::New("domain suffix from SRV record not matched input domain");
  // For "a.b.c", "x.b.c" passes and "b.c" is too short; for "b.c", "x.b.c" passes but "b.c" itself
  // does not.
  if (n >= 3) {
    if (m < n) return suffix_error;
  } else if (m <= n) {
    return base::New(fmt::format(
        "server record ({} levels) should have more domain levels than parent URI ({} levels)", m,
        n));
  }
  const size_t parent_start = n >= 3 ? 1 : 0;
  size_t t = m;
  for (size_t p = n; p > parent_start; --p) {
    // Walks both names from the right, comparing whole labels: "a.b.c" against "x.y.b.c" compares
    // c, then b, and stops. The length checks above keep t from running below zero.
    --t;
    if (name_labels[p - 1] != target_labels[t]) return suffix_error;
  }
  return nullptr;
}

}  // namespace

base::Result<std::vector<std::string>> Resolver::ParseHosts(std::string_view host,
                                                            std::string_view service_name,
                                                            bool stop_on_error) const {
  if (host.find(',') != std::string_view::npos) {
    return base::Unexpected(base::New("URI with SRV must include one and only one hostname"));
  }
  if (address::SplitHostPort(host).has_value()) {
    return base::Unexpected(base::New("URI with srv must not include a port number"));
  }
  if (!LookupSRV) return base::Unexpected(base::New("no SRV lookup configured"));
  const std::string_view service = service_name.empty() ? kDefaultServiceName : service_name;
  auto found = LookupSRV(service, "tcp", host);
  if (!found) {
    const base::Error& err = found.error();
    // Recognised by its message text only; the lookup error stays wrapped as the cause.
    if (err.Message().find("cannot unmarshal DNS message") != std::string::npos) {
      return base::Unexpected(base::NewWrapped(
          fmt::format("see {}: {}", kPotentialDNSIssuesURL, err.Message()), {err}));
    }
    return base::Unexpected(err);
  }
  std::string name(host);
  DropTrailingDot(name);
  std::vector<std::string> hosts;
  for (const SRV& record : found->Records) {
    std::string target = record.Target;
    DropTrailingDot(target);
    // With stop_on_error one bad target fails the whole call. Without it bad targets are dropped,
    // so the result can be an empty list and no error.
    if (base::Error err = ValidateSRVResult(target, name)) {
      if (stop_on_error) return base::Unexpected(err);
      continue;
    }
    hosts.push_back(fmt::format("{}:{}", target, record.Port));
  }
  return hosts;
}

base::Result<std::vector<std::string>> Resolver::GetConnectionArgsFromTXT(
    std::string_view host) const {
  std::vector<std::string> records;
  if (LookupTXT) {
    // A name without a TXT record (or a failing lookup) simply adds no options.
    if (auto found = LookupTXT(host)) records = std::move(*found);
  }
  if (records.size() > 1) {
    return base::Unexpected(base::New("multiple records from TXT not supported"));
  }
  std::vector<std::string> pairs;
  if (records.empty()) return pairs;
  std::string_view text = records[0];
  size_t start = 0;
  // For "a=1&b=2" (size 7) the pieces are [0,3) and [4,7), then start becomes 8 and the loop ends.
  // Empty pieces, as from "&&" or a trailing separator, are skipped.
  while (start <= text.size()) {
    const size_t at = text.find_first_of(";&", start);
    const size_t end = at == std::string_view::npos ? text.size() : at;
    if (end > start) pairs.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  for (const std::string& pair : pairs) {
    // Only the first '=' splits, so a value may contain more of them.
    const size_t eq = pair.find('=');
    if (eq == std::string::npos) return base::Unexpected(base::New("invalid TXT record"));
    const std::string_view key = std::string_view(pair).substr(0, eq);
    // Case is ignored for the check alone; the returned pairs keep their spelling. One refused key
    // discards the whole record.
    if (!AllowedTXTOptions().contains(Lower(key))) {
      return base::Unexpected(
          base::New(fmt::format("cannot specify option '{}' in TXT record", key)));
    }
  }
  return pairs;
}

// The static is initialised once, even when several threads make the first call together.
const Resolver& DefaultResolver() {
  // Never destroyed: a library thread (a monitor, a pool) may use it while the process exits.
  static const Resolver& resolver =
      *new Resolver{.LookupSRV = SystemLookupSRV, .LookupTXT = SystemLookupTXT};
  return resolver;
}

}  // namespace quarro::dns
