// PartitionSamplingStats: one slow sampling run as partition sampling records it, sent with the
// telemetry event that follows sampling. An immutable value once recorded; records are shared
// between the statistics and their readers.

#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/duration.h"
#include "quarro-go/uuid/uuid.h"

namespace tandry::statistics {

struct PartitionSamplingStats {
  quarrogo::uuid::UUID CollectionUUID;
  int64_t CollectionSizeBytes = 0;
  int64_t CollectionDocCount = 0;
  std::string SamplingType;  // "indexSampler" from the index sampler
  // Written as nanoseconds; null when not set.
  std::optional<base::Duration> SamplingExecutionTime;
  // The key is left out when absent.
  std::optional<int64_t> SampleSize;
};

// {"collectionUUID":"<text>","collectionSizeBytes":N,"collectionDocCount":N,"samplingType":"...",
// "samplingExecutionTime":<nanoseconds>,"sampleSize":N}
[[nodiscard]] std::string MarshalJSON(const PartitionSamplingStats& s);

}  // namespace tandry::statistics
