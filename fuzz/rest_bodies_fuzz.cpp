// Feeds arbitrary bytes to the REST server's body binders: as a start body (Extended JSON into the
// start request, unknown top-level keys refused, required fields checked) and as the empty body of
// pause, resume, commit and reverse. Nothing may crash, hang or trip the sanitizers. A refusal
// always carries a message; the empty-body binder accepts only one empty object (blanks around it
// allowed). Whatever start request binds has its sharding option parsed: a refusal is the option
// parsing kind and not fatal, an accepted option holds only keys of 1 or "hashed" with at most one
// hashed field each, one table entry per distinct namespace. The telemetry copy is made and written
// for every bound request.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "internal/tandry/shardingoption/shardingoption.h"
#include "internal/webserver/api/api.h"
#include "internal/webserver/binders.h"
#include "quarro-driver/bson/extjson.h"

namespace {

namespace bson = quarro::bson;
namespace api = tandry::webserver::api;

void Check(bool ok) {
  if (!ok) std::abort();
}

// The text without JSON's blanks.
std::string Unblanked(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') out += c;
  }
  return out;
}

void CheckSharding(const api::ShardingRequest& sharding) {
  auto data = tandry::shardingoption::ValidateAndParseSharding(sharding);
  if (!data) {
    const auto* kind =
        base::As<tandry::shardingoption::ShardingOptionParsingError>(data.error().ToError());
    Check(kind != nullptr && !kind->Fatal() && !data.error().Message().empty());
    return;
  }
  Check(data->IgnoreUnusedShardingEntries == sharding.IgnoreUnusedShardingEntries);
  Check(data->CreateSupportingIndexes == sharding.CreateSupportingIndexes);
  std::set<std::pair<std::string, std::string>> namespaces;
  for (const api::ShardingEntry& e : *sharding.ShardingEntries) {
    namespaces.emplace(e.Database, e.Collection);
  }
  size_t stored = 0;
  for (const auto& [db, colls] : data->ShardingEntries) {
    for (const auto& [coll, entry] : colls) {
      ++stored;
      Check(!entry.Key.empty());
      int hashed = 0;
      for (const bson::E& field : entry.Key) {
        if (const std::string* s = field.Value.As<std::string>()) {
          Check(*s == "hashed");
          ++hashed;
        } else {
          const int32_t* one = field.Value.As<int32_t>();
          Check(one != nullptr && *one == 1);
        }
      }
      Check(hashed <= 1);
    }
  }
  Check(stored == namespaces.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  std::optional<std::string> empty = tandry::webserver::BindEmptyRequest(body);
  Check(empty ? !empty->empty() : Unblanked(body) == "{}");

  api::StartRequest req;
  std::optional<std::string> msg = tandry::webserver::BindStartRequest(body, &req);
  if (msg) {
    Check(!msg->empty());
    // A refused body never reaches the operation; the option is parsed all the same, as far as
    // decoding filled it, so partial records are exercised too.
    if (req.Sharding && req.Sharding->ShardingEntries) CheckSharding(*req.Sharding);
    return 0;
  }
  Check(!req.Source.empty() && !req.Destination.empty() && req.ExtraArgs.empty());
  if (req.Sharding) {
    Check(req.Sharding->ShardingEntries.has_value());
    CheckSharding(*req.Sharding);
  }
  api::RedactedStartRequest redacted = req.RedactedStartRequestForTelemetry();
  (void)bson::MarshalExtJSON(redacted, false, false);
  return 0;
}
