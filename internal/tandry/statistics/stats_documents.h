// The instance-wide documents of the `statistics` collection, beside the collection documents of
// collection_stats.h. Each carries the key {id: <instance>, uuid: 16 zero bytes, fieldName} and:
//
//   "lastAppliedCrudTsPerDispatcher", "lastAppliedDDLTs":  ts  timestamp, or null when absent
//   "totalEmptyCollections":                               count  int64
//   "eventCoalescingStats":  inputEvents, outputEvents, eliminatedEvents  int64 each (unsigned
//                            counts; eliminatedEvents = input - output, written, never read)
//
// Pure functions over values; safe from any thread.

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/tandry/statistics/collection_stats.h"
#include "quarro-driver/bson/primitive.h"

namespace tandry::statistics {

inline constexpr std::string_view kLastAppliedCrudTsFieldName = "lastAppliedCrudTsPerDispatcher";
inline constexpr std::string_view kLastAppliedDDLTsFieldName = "lastAppliedDDLTs";
inline constexpr std::string_view kTotalEmptyCollectionsFieldName = "totalEmptyCollections";
inline constexpr std::string_view kEventCoalescingStatsFieldName = "eventCoalescingStats";

// {id, 16 zero bytes, field_name}.
StatsKey InstanceWideKey(const std::string& tandry_id, std::string_view field_name);

struct lastAppliedTsSerialization {
  StatsKey ID;
  std::optional<quarro::bson::Timestamp> Ts;
};
struct totalEmptyCollectionsSerialization {
  StatsKey ID;
  int64_t Count = 0;
};
struct eventCoalescingStatsSerialization {
  StatsKey ID;
  uint64_t InputEvents = 0;
  uint64_t OutputEvents = 0;
  uint64_t EliminatedEvents = 0;
};

// The documents. An unsigned count above the largest 64-bit integer cannot be written: the
// error "<n> overflows int64".
[[nodiscard]] base::Result<std::vector<uint8_t>> MarshalLastAppliedTs(
    const lastAppliedTsSerialization& r);
[[nodiscard]] base::Result<std::vector<uint8_t>> MarshalTotalEmptyCollections(
    const totalEmptyCollectionsSerialization& r);
[[nodiscard]] base::Result<std::vector<uint8_t>> MarshalEventCoalescingStats(
    const eventCoalescingStatsSerialization& r);

// Missing keys leave their fields zero or absent; unknown keys are skipped.
[[nodiscard]] base::Result<lastAppliedTsSerialization> UnmarshalLastAppliedTs(
    std::span<const uint8_t> doc);
[[nodiscard]] base::Result<totalEmptyCollectionsSerialization> UnmarshalTotalEmptyCollections(
    std::span<const uint8_t> doc);
[[nodiscard]] base::Result<eventCoalescingStatsSerialization> UnmarshalEventCoalescingStats(
    std::span<const uint8_t> doc);

}  // namespace tandry::statistics
