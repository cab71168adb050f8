/*
 * Appends single elements to a document the caller has already opened, skipping unset values, and
 * closes that document at the end. Callers open the document, append in the key order they want,
 * then call EndDocument with the offset they got when opening it.
 */
#include "quarro-driver/quarro/options/document_append.h"

#include "base/panic.h"
#include "quarro-driver/bsoncore/append.h"

namespace quarro::options::internal_document {

// Set means the optional holds a value, so an explicit false is written; the number and text
// overloads likewise write 0 and "".
void AppendIfSet(std::vector<uint8_t>& doc, std::string_view key, const std::optional<bool>& v) {
  if (v) bsoncore::AppendBooleanElement(doc, key, *v);
}

void AppendIfSet(std::vector<uint8_t>& doc, std::string_view key, const std::optional<int32_t>& v) {
  if (v) bsoncore::AppendInt32Element(doc, key, *v);
}

void AppendIfSet(std::vector<uint8_t>& doc, std::string_view key, const std::optional<int64_t>& v) {
  if (v) bsoncore::AppendInt64Element(doc, key, *v);
}

void AppendIfSet(std::vector<uint8_t>& doc, std::string_view key, const std::optional<double>& v) {
  if (v) bsoncore::AppendDoubleElement(doc, key, *v);
}

void AppendIfSet(std::vector<uint8_t>& doc, std::string_view key,
                 const std::optional<std::string>& v) {
  if (v) bsoncore::AppendStringElement(doc, key, *v);
}

void AppendIfSet(std::vector<uint8_t>& doc, std::string_view key,
                 const std::shared_ptr<const Collation>& v) {
  // The collation is read at this call, so later changes to it don't reach doc. One with no fields
  // set still writes an empty embedded document.
  if (v) bsoncore::AppendDocumentElement(doc, key, v->ToDocument());
}

base::Error AppendIfSet(
    std::vector<uint8_t>& doc, std::string_view key, const AnyValue& v,
    const std::function<base::Result<std::vector<uint8_t>>(const AnyValue&)>& encode) {
  if (v.IsEmpty()) return nullptr;
  base::Result<std::vector<uint8_t>> encoded = encode(v);
  // Returning before the append leaves doc as it was, still open.
  if (!encoded) return encoded.error();
  bsoncore::AppendDocumentElement(doc, key, *encoded);
  return nullptr;
}

void EndDocument(std::vector<uint8_t>& doc, int32_t start) {
  if (base::Error err = bsoncore::AppendDocumentEnd(doc, start)) base::Panic(err.Message());
}

}  // namespace quarro::options::internal_document
