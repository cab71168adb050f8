// What the coordinator's telemetry senders share (telemetry_events.cpp,
// telemetry_started_initialized.cpp): the two debug lines of a failed send and of a value that
// could not be read, tracking through the coordinator's client, and the pure parts of the events.

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "internal/tandry/statistics/partition_sampling_stats.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/tdcontext/context.h"
#include "internal/tandry/tdoptions/telemetry_options.h"
#include "internal/tandry/telemetry/events.h"
#include "internal/tandry/util/auth/auth.h"
#include "internal/tandry/util/topologyutil/decode.h"
#include "quarro-driver/bson/document.h"

namespace tandry {

// The period of the telemetry heartbeat.
inline constexpr base::Duration HeartbeatInterval = std::chrono::hours(12);
// "Finished partition sampling" carries at most this many samplings.
inline constexpr size_t kMaxSlowSamplingsInEvent = 100;
// "Entered collection copy" lists this many of the largest collections.
inline constexpr int kNumLargestCollectionsInEvent = 10;

struct Tandry::commonProgressDataResult {
  telemetry::CommonProgressData Data;
  std::shared_ptr<telemetry::PartitionCopyInNaturalOrderStats> NaturalOrder;  // null: absent
  bool DetectRandomId = false;
  base::Error Err;
};

// "Failed to send telemetry event. This will not affect sync functionality." at debug level,
// with eventName and cause.
void logTelemetryError(const tdcontext::C& ctx, std::string_view event_name,
                       const base::Error& err);
// "Failed to collect value for telemetry event. This will not affect sync functionality." at
// debug level, with valueName and cause (left out without an error).
void logValueCollectionError(const tdcontext::C& ctx, std::string_view value_name,
                             const base::Error& err);
// Track on the client's analytics client (the no-op one for a null client).
[[nodiscard]] base::Error trackTelemetryEvent(const std::shared_ptr<TelemetryClient>& client,
                                              const shared::telemetry::Event& event);

// The options record of "Initialized": the fields under their names, the hidden flag values and
// the load settings. Each hot-document entry shows only how many documents it names
// (hot_doc_id_counts, by entry), never its namespace or identifiers.
quarro::bson::D telemetryOptionsDocument(const tdoptions::OptionsForTelemetry& o,
                                         const std::vector<size_t>& hot_doc_id_counts);
// "%s@%s" of role name and database, in order.
std::vector<std::string> formatRoles(const std::vector<util::auth::Role>& roles);
// "%s:%s" of formatResource and action, one per action; absent when there is none.
std::optional<std::vector<std::string>> formatPrivileges(
    const std::vector<util::auth::Privilege>& privileges);
// "cluster", "db.coll", the database, the collection, or "anyResource".
std::string formatResource(const util::auth::Resource& r);
// The size in MiB with two decimals and "MB" (1073741824 gives "1024.00MB").
std::string formatOplogSize(uint64_t bytes);
telemetry::HostInfo telemetryHostInfo(const util::topologyutil::HostInfo& h);

// Whether nothing tracked through client is sent (null or the no-op analytics client).
bool telemetryIsNoOp(const std::shared_ptr<TelemetryClient>& client);
// More than kMaxSlowSamplingsInEvent: the slowest ones, slowest first (a stable sort; those
// without a time last). Otherwise all of them in recording order.
std::vector<telemetry::PartitionSamplingStats> selectSlowSamplings(
    const std::vector<std::shared_ptr<const statistics::PartitionSamplingStats>>& all);
// "Sustained high spread disparity" through client, with the coalescing counts of stats (either
// may be null); for tasks that must not hold the coordinator.
void sendSustainedHighSpreadDisparity(const tdcontext::C& ctx,
                                      const std::shared_ptr<TelemetryClient>& client,
                                      const std::shared_ptr<statistics::Stats>& stats,
                                      base::Duration duration);
// Whole seconds, truncated.
int64_t sustainedDurationSeconds(base::Duration d);
// Eliminated = input - output; the reduction is 0 without input.
telemetry::EventCoalescingFields coalescingFields(bool enabled, uint64_t input, uint64_t output);

}  // namespace tandry
