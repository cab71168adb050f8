/*
 * Builds one index's options document by expanding the option table into one append call per row,
 * so the table's row order is the document's field order. The calls share one buffer and one
 * error.
 */
#include "quarro-driver/quarro/options/index_options.h"

#include <type_traits>

#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/quarro/options/document_append.h"

namespace quarro::options {

using internal_document::AppendIfSet;

namespace {
// Scalars and the collation cannot fail; document values remember the first failure and skip
// the rest.
template <class Field>
void AppendIndexOption(std::vector<uint8_t>& doc, std::string_view key, const Field& field,
                       const DocumentEncoder& encode, base::Error& err) {
  if constexpr (std::is_same_v<Field, AnyValue>) {
    // The guard keeps the first error; without it, a later append that succeeds would overwrite
    // the error with null.
    if (!err) err = AppendIfSet(doc, key, field, encode);
  } else {
    AppendIfSet(doc, key, field);
  }
}
}  // namespace

base::Result<std::vector<uint8_t>> IndexOptionsDocument(const IndexOptions& opts,
                                                        const DocumentEncoder& encode) {
  std::vector<uint8_t> doc;
  const int32_t start = bsoncore::AppendDocumentStart(doc);
  base::Error err;
#define TANDRY_INDEX_OPTION_ELEMENT_(Name, Kind, Key) \
  AppendIndexOption(doc, Key, opts.Name, encode, err);
  TANDRY_INDEX_OPTIONS(TANDRY_INDEX_OPTION_ELEMENT_)
#undef TANDRY_INDEX_OPTION_ELEMENT_
  if (err) return base::Unexpected(err);
  // Reached only when no value failed, so a half-written buffer is not returned.
  internal_document::EndDocument(doc, start);
  return doc;
}

}  // namespace quarro::options
