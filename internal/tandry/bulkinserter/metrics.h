// The bulk inserter's instruments: documents and bytes inserted, and the size of each batch sent.
// Every measurement carries the process-wide attributes, then the source collection's attributes
// when it is one of the largest collections, then "inserter". The instruments are safe for use
// from any thread; the record is constant after creation.

#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "internal/tandry/metricsdk/attribute.h"
#include "internal/tandry/metricsdk/instrument.h"
#include "internal/tandry/tdcontext/context.h"
#include "quarro-go/uuid/uuid.h"

namespace tandry::bulkinserter {

struct bulkInserterMetrics {
  metricsdk::Int64Counter docCounter;
  metricsdk::Int64Counter byteCounter;
  metricsdk::Int64Histogram docsPerBatchHistogram;
  metricsdk::Int64Histogram bytesPerBatchHistogram;
};

// The four instruments on the process meter; a failure to make one is only logged.
bulkInserterMetrics newBulkInserterMetrics(const tdcontext::C& ctx);

// The collection attributes of src_uuid and ns when src_uuid is among largest, else none.
std::vector<metricsdk::KeyValue> maybeCreateCollectionAttributes(
    std::span<const quarrogo::uuid::UUID> largest, const quarrogo::uuid::UUID& src_uuid,
    std::string_view db, std::string_view coll);

}  // namespace tandry::bulkinserter
