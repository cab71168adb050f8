// What the coordinator and the REST server share: the request and answer records of the operator's
// API, the base of the error kinds the API answers by name, and `TandryAPI`, the coordinator as the
// server sees it. The coordinator depends on this directory only, never on the server itself.
//
// Records are plain values; copy them freely. TandryAPI implementations are called from the
// server's request threads, one operational call at a time but with progress calls alongside.

#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/reflect/type.h"
#include "internal/tandry/hiddenflags/hiddenflags.h"
#include "internal/tandry/tdcontext/context.h"
#include "internal/webserver/api/web_api_error.h"
#include "quarro-driver/bson/document.h"
#include "shared/labelederror/labeled_error.h"
#include "shared/logger/logger.h"

namespace quarrogo::quarroext {
class KnownKeys;
}  // namespace quarrogo::quarroext

namespace tandry::webserver::api {

using shared::labelederror::LabeledError;

// "resumedata.InvalidStateTransitionError" -> "InvalidStateTransition".
std::string WebAPIErrorName(const WebAPIError& err);

// The answer to an operational request while another one runs. Not fatal.
class RequestInProgressError final : public WebAPIError {
 public:
  std::string Message() const override { return "another request is currently in progress"; }
  std::string_view TypeName() const override { return "webserver.RequestInProgressError"; }
  bool Fatal() const override { return false; }
};

// --- The start request ---------------------------------------------------------------------------
// Keys are the field names in lower case; an incoming key is matched as given, then in lower case.

struct RegexSpec {
  std::optional<std::string> Pattern;
  std::optional<std::string> Options;
};

struct NamespaceFilterEntry {
  std::optional<std::string> Database;
  std::optional<RegexSpec> DatabaseRegex;
  // Absent when the entry names no collections; an empty list is kept apart (and refused).
  std::optional<std::vector<std::string>> Collections;
  std::optional<RegexSpec> CollectionsRegex;
};

struct NamespaceStringFilterEntry {
  std::string Database;
  // Absent when the entry names no collections; an empty list is kept apart (and refused).
  std::optional<std::vector<std::string>> Collections;
};

// The shard key as the request gives it: one single-key table per field, in key order. The form is
// checked when the option is parsed, not when it is bound.
struct ShardCollectionEntry {
  std::vector<quarro::bson::M> Key;
};

struct ShardingEntry {
  std::string Database;
  std::string Collection;
  ShardCollectionEntry ShardCollection;
};

struct ShardingRequest {
  // Required when the option is given; an empty list passes.
  std::optional<std::vector<ShardingEntry>> ShardingEntries;
  bool IgnoreUnusedShardingEntries = false;
  bool CreateSupportingIndexes = false;
};

struct VerificationOptions {
  bool Enabled = false;
  std::optional<std::string> StartAt;  // "initialSync" or "cea"
};

struct NamespaceFilterStatsForTelemetry {
  int64_t NumFilterEntries = 0;
  int64_t NumDatabaseFilters = 0;
  int64_t NumDatabaseRegexFilters = 0;
  int64_t NumCollectionFilters = 0;
  int64_t NumCollectionRegexFilters = 0;
  friend bool operator==(const NamespaceFilterStatsForTelemetry&,
                         const NamespaceFilterStatsForTelemetry&) = default;
};

struct NamespaceStringFilterStatsForTelemetry {
  int64_t NumDatabaseFilters = 0;
  int64_t NumCollectionFilters = 0;
  bool IsEverythingSelected = false;
  friend bool operator==(const NamespaceStringFilterStatsForTelemetry&,
                         const NamespaceStringFilterStatsForTelemetry&) = default;
};

// A start request without the user's names, kept by the coordinator and sent in telemetry. Its
// BSON and JSON keys are the telemetry keys.
struct RedactedStartRequest {
  std::string Source;
  std::string Destination;
  bool Reversible = false;
  std::optional<ShardingRequest> Sharding;
  std::optional<NamespaceFilterStatsForTelemetry> IncludeNamespacesFilterStats;
  std::optional<NamespaceFilterStatsForTelemetry> ExcludeNamespacesFilterStats;
  std::optional<NamespaceStringFilterStatsForTelemetry> CopyInNaturalOrderFilterStats;
  std::optional<bool> DetectRandomId;
  std::optional<std::string> BuildIndexes;
  std::optional<std::string> DestinationDataHandling;
  bool PreExistingDestinationData = false;
  bool SkipDiskSpaceCheck = false;
  std::optional<VerificationOptions> Verification;
  bool SupportOlderVersions = false;
  bool EnableUserWriteBlocking = false;
};

// The body of POST /api/v1/start, bound from Extended JSON.
struct StartRequest {
  std::string Source;       // required, "cluster0" or "cluster1"
  std::string Destination;  // required
  bool Reversible = false;
  std::optional<ShardingRequest> Sharding;
  // Absent when the request has no such list; an empty list is kept apart (an empty filter).
  std::optional<std::vector<NamespaceFilterEntry>> IncludeNamespaces;
  std::optional<std::vector<NamespaceFilterEntry>> ExcludeNamespaces;
  std::vector<NamespaceStringFilterEntry> CopyInNaturalOrder;
  std::optional<bool> DetectRandomId;
  std::optional<std::string> BuildIndexes;
  std::optional<std::string> DestinationDataHandling;
  bool PreExistingDestinationData = false;
  bool SkipDiskSpaceCheck = false;
  std::optional<VerificationOptions> Verification;
  // Every top-level key that matched no field; a request with any is refused.
  quarro::bson::M ExtraArgs;

  // The names replaced: one sharding entry with placeholder names, the filters as statistics.
  RedactedStartRequest RedactedStartRequestForTelemetry() const;
};

// The keys of a start request whose values are never secrets (the clusters' identifiers, the
// namespace filters, the shard keys with their fields, the options), in any letter case: a log
// line shows them as they are, only the connection strings in them redacted
// (quarroext::RedactSecretsInJSON). Keys the request does not know, at the top or inside one of
// its records, are still judged by their names.
const quarrogo::quarroext::KnownKeys& StartRequestKnownKeys();

// Absent for an empty list.
std::optional<NamespaceFilterStatsForTelemetry> GetNamespaceFilterStatsForTelemetry(
    const std::vector<NamespaceFilterEntry>& entries);
std::optional<NamespaceStringFilterStatsForTelemetry> GetNamespaceStringFilterStatsForTelemetry(
    const std::vector<NamespaceStringFilterEntry>& entries, std::string_view select_all_db);

// The body of pause, resume, commit and reverse: exactly {}.
struct EmptyRequest {};

// The envelope of every operation's answer.
struct APIResponse {
  bool Success = false;
  std::optional<std::string> Error;
  std::optional<std::string> ErrorDescription;

  // Compact JSON, keys in the order success, error, errorDescription; absent ones left out.
  std::string ToJSON() const;
};

// The progress document as its owner writes it: one compact JSON object.
struct Progress {
  std::string json;
};

// The coordinator as the REST server sees it. Each call gets the operation context NewCtx made
// for its request; errors of a WebAPIError kind are answered by name.
class TandryAPI {
 public:
  virtual ~TandryAPI() = default;
  virtual LabeledError Commit(const tdcontext::C& ctx) = 0;
  virtual std::expected<Progress, LabeledError> GetProgress(const tdcontext::C& ctx) = 0;
  // A fresh operation context over ctx with the logger and the hidden flag values.
  virtual tdcontext::C NewCtx(base::Context ctx, shared::logger::Logger logger,
                              std::shared_ptr<const hiddenflags::HiddenFlagValues> flags) = 0;
  virtual LabeledError Pause(const tdcontext::C& ctx) = 0;
  virtual LabeledError Resume(const tdcontext::C& ctx) = 0;
  virtual LabeledError Reverse(const tdcontext::C& ctx) = 0;
  virtual LabeledError Start(const tdcontext::C& ctx, StartRequest request) = 0;
};

TANDRY_DESCRIBED(RegexSpec);
TANDRY_DESCRIBED(NamespaceFilterEntry);
TANDRY_DESCRIBED(NamespaceStringFilterEntry);
TANDRY_DESCRIBED(ShardCollectionEntry);
TANDRY_DESCRIBED(ShardingEntry);
TANDRY_DESCRIBED(ShardingRequest);
TANDRY_DESCRIBED(VerificationOptions);
TANDRY_DESCRIBED(NamespaceFilterStatsForTelemetry);
TANDRY_DESCRIBED(NamespaceStringFilterStatsForTelemetry);
TANDRY_DESCRIBED(RedactedStartRequest);
TANDRY_DESCRIBED(StartRequest);

}  // namespace tandry::webserver::api
