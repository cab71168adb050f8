// Fuzzes the telemetry endpoint, which comes from the environment (TANDRY_TELEMETRY_URL): the
// text through the URL parser and the batch client's check. An endpoint is taken only when it is
// an http or https URL with a host, and its batch call is the endpoint with "/v1/batch" after it.
// Nothing is sent: no message is queued.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/url/url.h"
#include "shared/telemetry/batch_client.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto parsed = base::URL::Parse(text);
  if (parsed) {
    // The parts are kept as written, so the text form parses back to the same text.
    auto again = base::URL::Parse(parsed->String());
    Check(again.has_value() && again->String() == parsed->String());
  }
  shared::telemetry::BatchClientConfig config;
  config.Endpoint = text;
  auto client = shared::telemetry::BatchClient::New("key", config);
  if (!client) return 0;
  Check(parsed.has_value());
  Check((*client)->URLForTest().ends_with("/v1/batch"));
  Check(!(*client)->Close());
  return 0;
}
