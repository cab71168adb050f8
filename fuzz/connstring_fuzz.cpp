// Fuzzes connection-string parsing and validation, the redacted text form, and the decoders of
// name-server answers. Seed-list lookups are answered by a fake resolver: fuzzing never sends a
// DNS query.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quarro-driver/driver/connstring/connstring.h"
#include "quarro-driver/driver/dns/system_resolver.h"

namespace {

using quarro::connstring::ConnString;
namespace dns = quarro::dns;

void Check(bool ok, const char* what) {
  if (!ok) {
    __builtin_trap();
  }
  (void)what;
}

// Answers every name with records derived from it: two inside its domain, one outside (which a
// strict parse refuses), and a TXT record for names that mention "txt".
const dns::Resolver& FakeResolver() {
  static const dns::Resolver resolver{
      .LookupSRV = [](std::string_view, std::string_view,
                      std::string_view name) -> base::Result<dns::SRVLookup> {
        dns::SRVLookup out;
        const std::string parent(name.substr(std::min(name.find('.'), name.size())));
        out.Records.push_back({.Target = "a" + parent + ".", .Port = 27017});
        out.Records.push_back(
            {.Target = "b.c" + parent, .Port = static_cast<uint16_t>(name.size())});
        if (name.find("out") != std::string_view::npos) {
          out.Records.push_back({.Target = "x.elsewhere.", .Port = 1});
        }
        return out;
      },
      .LookupTXT = [](std::string_view name) -> base::Result<std::vector<std::string>> {
        if (name.find("txt") == std::string_view::npos) return base::Unexpected(base::New("none"));
        return std::vector<std::string>{"authSource=admin&replicaSet=rs0"};
      },
  };
  return resolver;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto parsed = quarro::connstring::ParseWithResolver(text, FakeResolver());
  if (parsed) {
    const ConnString& cs = **parsed;
    Check(cs.Original == text, "original kept");
    Check(!cs.Hosts.empty(), "a parsed string has hosts");
    base::Error err = cs.Validate();
    if (err) Check(!err.Message().empty(), "validation errors have text");
    (void)cs.HasAuthParameters();
    (void)cs.String();
  } else {
    const std::string message = parsed.error().Message();
    Check(message.starts_with("error parsing uri: "), "parse errors carry the prefix");
    // Failures never echo the string itself.
    if (text.starts_with("quarrodb://") || text.starts_with("quarrodb+srv://")) {
      Check(message.find(text) == std::string::npos, "no echo of the raw string");
    }
  }

  const std::string redacted = quarro::connstring::Redact(text);
  Check(quarro::connstring::Redact(redacted) == redacted, "redaction is stable");

  const auto bytes = std::span<const uint8_t>(data, size);
  (void)dns::ParseSRVResponse("n", bytes);
  (void)dns::ParseTXTResponse("n", bytes);
  return 0;
}
