/*
 * Turns a collation into a BSON document by testing each field against its default and writing
 * those that differ, so an explicit false or empty text looks the same as unset.
 */
#include "quarro-driver/quarro/options/collation.h"

#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/quarro/options/document_append.h"

namespace quarro::options {

std::vector<uint8_t> Collation::ToDocument() const {
  std::vector<uint8_t> doc;
  const int32_t start = bsoncore::AppendDocumentStart(doc);
  auto text = [&doc](std::string_view key, const std::string& value) {
    if (!value.empty()) bsoncore::AppendStringElement(doc, key, value);
  };
  auto flag = [&doc](std::string_view key, bool value) {
    if (value) bsoncore::AppendBooleanElement(doc, key, true);
  };
  text("locale", Locale);
  flag("caseLevel", CaseLevel);
  text("caseFirst", CaseFirst);
  // Zero counts as unset: a Strength of 2 becomes the int32 element strength: 2, while 0 writes
  // nothing.
  if (Strength != 0) bsoncore::AppendInt32Element(doc, "strength", static_cast<int32_t>(Strength));
  flag("numericOrdering", NumericOrdering);
  text("alternate", Alternate);
  text("maxVariable", MaxVariable);
  flag("normalization", Normalization);
  flag("backwards", Backwards);
  internal_document::EndDocument(doc, start);
  return doc;
}

}  // namespace quarro::options
