// SRV and TXT lookups through the system's name service (glibc's resolver library, with its own
// resolver state per call, so any number of threads may look up at once), and the decoders of the
// name server's answers, which tests feed with messages built by hand.

#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "quarro-driver/driver/dns/dns.h"

namespace quarro::dns {

// A failed lookup: "lookup <name>: <reason>".
class DNSError final : public base::ErrorImpl {
 public:
  DNSError(std::string name, std::string reason, bool not_found, bool temporary)
      : name_(std::move(name)),
        reason_(std::move(reason)),
        not_found_(not_found),
        temporary_(temporary) {}
  std::string Message() const override { return "lookup " + name_ + ": " + reason_; }
  std::string_view TypeName() const override { return "quarro::dns::DNSError"; }
  const std::string& Name() const { return name_; }
  bool IsNotFound() const { return not_found_; }
  bool IsTemporary() const { return temporary_; }

 private:
  std::string name_;
  std::string reason_;
  bool not_found_;
  bool temporary_;
};

// Looks up the records of "_service._proto.name", ordered by priority (the order among equal
// priorities is the name server's).
[[nodiscard]] base::Result<SRVLookup> SystemLookupSRV(std::string_view service,
                                                      std::string_view proto,
                                                      std::string_view name);

// Looks up the TXT records of name; each record's character strings are joined into one text.
[[nodiscard]] base::Result<std::vector<std::string>> SystemLookupTXT(std::string_view name);

// Decodes the answer section of a DNS response to an SRV query for `name`. Records of other types
// are skipped; a message that cannot be decoded fails with "lookup <name>: cannot unmarshal DNS
// message". Targets are returned fully qualified, with a trailing ".".
[[nodiscard]] base::Result<SRVLookup> ParseSRVResponse(std::string_view name,
                                                       std::span<const uint8_t> message);

// Decodes the TXT records of the answer section of a DNS response for `name`.
[[nodiscard]] base::Result<std::vector<std::string>> ParseTXTResponse(
    std::string_view name, std::span<const uint8_t> message);

}  // namespace quarro::dns
