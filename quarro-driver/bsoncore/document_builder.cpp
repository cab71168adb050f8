/*
 * Builds a BSON document by passing each chained call to the free appenders over one shared byte
 * list, with the length reserved at construction and filled in by Build.
 */
#include "quarro-driver/bsoncore/document_builder.h"

#include "base/panic.h"
#include "quarro-driver/bsoncore/append.h"

namespace quarro::bsoncore {

DocumentBuilder::DocumentBuilder() { StartDocument(); }

DocumentBuilder NewDocumentBuilder() { return DocumentBuilder(); }

// The first offset is 0; with one int32 under "n", Build closes 4 + 7 + 1 = 12 bytes.
void DocumentBuilder::StartDocument() { indexes_.push_back(ReserveLength(doc_)); }

DocumentBuilder& DocumentBuilder::AppendValue(std::string_view key, const Value& value) {
  AppendValueElement(doc_, key, value);
  return *this;
}

DocumentBuilder& DocumentBuilder::AppendString(std::string_view key, std::string_view text) {
  AppendStringElement(doc_, key, text);
  return *this;
}

DocumentBuilder& DocumentBuilder::AppendInt32(std::string_view key, int32_t i) {
  AppendInt32Element(doc_, key, i);
  return *this;
}

std::vector<uint8_t> DocumentBuilder::Build() {
  // Must precede back(), which is undefined on an empty vector.
  if (indexes_.empty()) base::Panic("DocumentBuilder::Build called without an open document");
  const int32_t index = indexes_.back();
  indexes_.pop_back();
  // The offset came from ReserveLength on this very list, so closing cannot fail.
  (void)AppendDocumentEnd(doc_, index);
  return doc_;
}

}  // namespace quarro::bsoncore
