// Seed-list resolution for "quarrodb+srv://" connection strings: the SRV records of
// "_<service>._tcp.<name>" give the servers (each checked to lie inside the name's domain) and one
// TXT record of the name may carry a few connection options. A Resolver is not changed after it is
// made, so any number of threads may use one at once; each lookup blocks until it is answered.

#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarro::dns {

// One service record. Only the target and port are used for seed lists.
struct SRV {
  std::string Target;  // host name, normally fully qualified with a trailing "."
  uint16_t Port = 0;
  uint16_t Priority = 0;
  uint16_t Weight = 0;
};

struct SRVLookup {
  std::string CName;  // canonical name of the queried name; unused by seed lists
  std::vector<SRV> Records;
};

// The default service name of seed lists.
inline constexpr std::string_view kDefaultServiceName = "quarrodb";

// Where a failing lookup that could not decode the name server's answer points the operator.
inline constexpr std::string_view kPotentialDNSIssuesURL =
    "https://docs.quarrodb.com/client/connection-strings#potential-dns-issues";

// The two lookups, replaceable so that tests (and callers with their own name service) can
// answer without a name server.
struct Resolver {
  // (service, protocol, domain): the records of "_service._protocol.domain".
  std::function<base::Result<SRVLookup>(std::string_view service, std::string_view proto,
                                        std::string_view name)>
      LookupSRV;
  // (domain): each TXT record of the name, its character strings joined into one text.
  std::function<base::Result<std::vector<std::string>>(std::string_view name)> LookupTXT;

  // Resolves the seed list of a connection string's host part (as written) to "host:port"
  // entries. With stop_on_error a record outside the name's domain fails the call; without it
  // such records are skipped. The result may be empty.
  [[nodiscard]] base::Result<std::vector<std::string>> ParseHosts(std::string_view host,
                                                                  std::string_view service_name,
                                                                  bool stop_on_error) const;

  // The "key=value" option pairs of the name's TXT record, undecoded; empty when the name has
  // none or the lookup fails. Only authSource, replicaSet and loadBalanced may be given.
  [[nodiscard]] base::Result<std::vector<std::string>> GetConnectionArgsFromTXT(
      std::string_view host) const;
};

// The resolver over the system's name service (glibc's resolver library). Lives forever.
const Resolver& DefaultResolver();

}  // namespace quarro::dns
