// Settings: the verifier's settings, made once from its options and carried by every verifier
// context (vcontext). A plain value: copy it freely; a copy may be read from any thread.
//
//   Settings s = New(options_as_settings);      // zero fields take the defaults below

#pragma once

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/duration.h"
#include "internal/webserver/api/api.h"
#include "quarro-driver/bson/document.h"
#include "quarro-go/failpoints/failpoints.h"
#include "shared/namespace/namespace.h"
#include "shared/telemetry/client.h"

namespace verifier::vsettings {

inline constexpr int kDefaultMaxNumInitialHashers = 8;
inline constexpr int kDefaultMaxNumParallelWriters = 2000;
inline constexpr int kDefaultNumWritersPerCollection = 50;
inline constexpr int kDefaultWriteBatchSize = 100;
inline constexpr base::Duration kDefaultRetryDurationLimit = std::chrono::seconds(600);
inline constexpr base::Duration kDefaultLongRetryDurationLimit = std::chrono::seconds(1800);
inline constexpr base::Duration kDefaultPeriodicCheckpointInterval = std::chrono::seconds(60);

struct Settings {
  // Most collections one auditor scans in initial hashing at the same time.
  int MaxNumInitialHashers = kDefaultMaxNumInitialHashers;
  // Weight of the one writer limiter that both auditors share.
  int MaxNumParallelWriters = kDefaultMaxNumParallelWriters;
  // Writers (and payload buffers) per collection aggregator.
  int NumWritersPerCollection = kDefaultNumWritersPerCollection;
  // Payloads a writer buffers before it flushes.
  int WriteBatchSize = kDefaultWriteBatchSize;
  // The user's namespace filter.
  std::vector<tandry::webserver::api::NamespaceFilterEntry> IncludeNamespaces;
  std::vector<tandry::webserver::api::NamespaceFilterEntry> ExcludeNamespaces;
  // The shard keys the start request asked for, by namespace; absent when it gave none.
  std::optional<std::map<shared::ns::Namespace, quarro::bson::D>> ShardingEntrySpecs;
  bool CheckRsToScIndexes = false;
  bool FailOnTTLIndex = false;
  bool SkipIndexChecks = false;
  bool ExcludeSrcHashedIndexes = false;
  bool EnablePersistence = false;
  // Where verifier events are tracked; null: nowhere.
  std::shared_ptr<shared::telemetry::Client> Telemetry;
  bool EnableTTLIndexVerification = false;
  bool IgnorePreExistingData = false;
  // Time limit of every verifier retry loop, and the limit once a server-availability error was
  // seen.
  base::Duration RetryDurationLimit = kDefaultRetryDurationLimit;
  base::Duration LongRetryDurationLimit = kDefaultLongRetryDurationLimit;
  // Interval of the auditors' periodic checkpoints.
  base::Duration PeriodicCheckpointInterval = kDefaultPeriodicCheckpointInterval;
  // Test hooks; never null after New (the no-op manager by default).
  std::shared_ptr<quarrogo::failpoints::Manager> Failpoints;
};

// s with every numeric or duration field that is zero (or below) and a null Failpoints replaced by
// its default: there is no way to ask for zero writers or a zero time limit.
[[nodiscard]] Settings New(Settings s);

// The defaults of every field.
[[nodiscard]] Settings Default();

}  // namespace verifier::vsettings
