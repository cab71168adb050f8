// The JSON forms of the statistics sent with telemetry events. nlohmann-json stays in this file.

#include <nlohmann/json.hpp>

#include "internal/tandry/statistics/collection_stats.h"
#include "internal/tandry/statistics/partition_sampling_stats.h"

namespace tandry::statistics {

std::string MarshalJSON(const CollectionStatsForTelemetry& t) {
  nlohmann::ordered_json j;
  j["Uuid"] = t.Uuid.String();
  j["estimated_total_bytes"] = t.EstimatedTotalBytes;
  j["estimated_doc_count"] = t.EstimatedDocCount;
  j["num_src_indexes"] = t.NumSrcIndexes;
  j["num_hashed_src_indexes"] = t.NumHashedSrcIndexes;
  j["num_unique_src_indexes"] = t.NumUniqueSrcIndexes;
  j["num_ttl_src_indexes"] = t.NumTTLSrcIndexes;
  j["num_hidden_src_indexes"] = t.NumHiddenSrcIndexes;
  return j.dump();
}

std::string MarshalJSON(const PartitionSamplingStats& s) {
  nlohmann::ordered_json j;
  j["collectionUUID"] = s.CollectionUUID.String();
  j["collectionSizeBytes"] = s.CollectionSizeBytes;
  j["collectionDocCount"] = s.CollectionDocCount;
  j["samplingType"] = s.SamplingType;
  if (s.SamplingExecutionTime) {
    j["samplingExecutionTime"] = s.SamplingExecutionTime->count();
  } else {
    j["samplingExecutionTime"] = nullptr;
  }
  if (s.SampleSize) j["sampleSize"] = *s.SampleSize;
  // Texts from the program (the sampling type) are its own; replace anything that is not UTF-8
  // rather than throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tandry::statistics
