/*
 * Builds the two nested documents of collection creation from option records that are already
 * merged. The time-series document is generated from the option table, with an overload chosen by
 * each field's type, and cannot report an error. The default-index document depends on a caller's
 * encoder, so it returns either a closed document or that encoder's error.
 */
#include "quarro-driver/quarro/options/collection_options.h"

#include <chrono>

#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/quarro/options/document_append.h"

namespace quarro::options {

using internal_document::AppendIfSet;

namespace {
void AppendTimeSeriesField(std::vector<uint8_t>& doc, std::string_view key,
                           const std::string& text) {
  bsoncore::AppendStringElement(doc, key, text);  // the time field is always written
}
void AppendTimeSeriesField(std::vector<uint8_t>& doc, std::string_view key,
                           const std::optional<std::string>& text) {
  AppendIfSet(doc, key, text);
}
// Whole seconds with the fraction dropped (towards zero), as the server takes bucket spans.
void AppendTimeSeriesField(std::vector<uint8_t>& doc, std::string_view key,
                           const std::optional<base::Duration>& span) {
  if (span) {
    bsoncore::AppendInt64Element(doc, key,
                                 std::chrono::duration_cast<std::chrono::seconds>(*span).count());
  }
}
}  // namespace

std::vector<uint8_t> TimeSeriesDocument(const TimeSeriesOptions& opts) {
  std::vector<uint8_t> doc;
  const int32_t start = bsoncore::AppendDocumentStart(doc);
// Expands once per table row, so row order is key order. A new row whose field type has no
// overload above does not compile.
#define TANDRY_TIME_SERIES_ELEMENT_(Name, Kind, Key) AppendTimeSeriesField(doc, Key, opts.Name);
  TANDRY_TIME_SERIES_OPTIONS(TANDRY_TIME_SERIES_ELEMENT_)
#undef TANDRY_TIME_SERIES_ELEMENT_
  internal_document::EndDocument(doc, start);
  return doc;
}

base::Result<std::vector<uint8_t>> DefaultIndexDocument(const DefaultIndexOptions& opts,
                                                        const DocumentEncoder& encode) {
  std::vector<uint8_t> doc;
  const int32_t start = bsoncore::AppendDocumentStart(doc);
  // On failure the half-built bytes are dropped with the local list, so no unclosed document
  // reaches the caller.
  if (base::Error err = AppendIfSet(doc, "storageEngine", opts.StorageEngine, encode)) {
    return base::Unexpected(err);
  }
  internal_document::EndDocument(doc, start);
  return doc;
}

}  // namespace quarro::options
