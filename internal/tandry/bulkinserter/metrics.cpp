/*
 * Builds the bulk inserter's four instruments and chooses the collection attributes put on their
 * measurements. Each instrument is made through the logger of the given context. The attributes
 * depend on a list of large collections that the caller passes in, so nothing here keeps state
 * between calls.
 */
#include "internal/tandry/bulkinserter/metrics.h"

#include <algorithm>

#include "internal/tandry/tdotel/attributes.h"
#include "internal/tandry/tdotel/instruments.h"

namespace tandry::bulkinserter {

bulkInserterMetrics newBulkInserterMetrics(const tdcontext::C& ctx) {
  const shared::logger::Logger& log = ctx.GetLogger();
  // Designated initializers must follow the declaration order of the struct's fields, so
  // reordering the fields means reordering these too.
  return bulkInserterMetrics{
      .docCounter =
          tdotel::Int64Counter(log, "tandry_bulk_inserter_docs_inserted_count",
                               {.description = "Total number of docs inserted by bulk inserter"}),
      .byteCounter =
          tdotel::Int64Counter(log, "tandry_bulk_inserter_bytes_inserted_count",
                               {.description = "Total number of bytes inserted by bulk inserter"}),
      .docsPerBatchHistogram = tdotel::Int64Histogram(
          log, "tandry_bulk_inserter_docs_per_batch",
          {.bucket_boundaries = {1, 100, 500, 1000, 5000, 10000, 50000, 100000}}),
      .bytesPerBatchHistogram =
          tdotel::Int64Histogram(log, "tandry_bulk_inserter_bytes_per_batch",
                                 {.unit = "byte",
                                  .bucket_boundaries = {1024, 10240, 102400, 1048576, 10485760,
                                                        104857600, 1073741824, 10737418240.0}}),
  };
}

std::vector<metricsdk::KeyValue> maybeCreateCollectionAttributes(
    std::span<const quarrogo::uuid::UUID> largest, const quarrogo::uuid::UUID& src_uuid,
    std::string_view db, std::string_view coll) {
  // A linear scan by source UUID. Collections outside largest, or an empty largest, give no
  // attributes, which limits the number of distinct metric series.
  if (std::find(largest.begin(), largest.end(), src_uuid) == largest.end()) return {};
  return tdotel::CreateCollectionAttributes(db, coll, src_uuid);
}

}  // namespace tandry::bulkinserter
