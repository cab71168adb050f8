/*
 * Pulls the embedded collation document out of raw BSON. The bytes are checked whole before the
 * key is looked up, and the value is decoded last, so a failure at any step carries the same
 * message, while an absent document or key gives an empty result and no error. The event form
 * feeds the event's OpDesc through the same path.
 */
#include "internal/tandry/eventutil/collation_desc.h"

#include "base/format.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bsoncore/type.h"

namespace tandry::eventutil {

namespace bson = quarro::bson;
namespace le = shared::labelederror;

std::pair<bson::D, le::LabeledError> GetCollationBson(const bson::Raw& doc) {
  constexpr const char* kMsg =
      "failed to unmarshal event operation description field into collation information";
  CollationDesc desc;
  // Empty bytes are not a BSON document, whose shortest form takes five bytes, so they are
  // answered here before Validate sees them.
  if (doc.empty()) return {std::move(desc.collation), nullptr};
  if (base::Error err = doc.Validate()) return {{}, le::NewFromErrorWithMsg(err, kMsg)};
  // The document was checked whole, so a failed lookup is a missing key: no collation.
  base::Result<bson::RawValue> collation = doc.LookupErr("collation");
  if (!collation) return {std::move(desc.collation), nullptr};
  // A value such as "fr" stops here, and the inner error names the type that was found.
  if (collation->Type() != bson::TypeEmbeddedDocument) {
    return {{},
            le::NewFromErrorWithMsg(base::Errorf("cannot decode %s into a document",
                                                 quarro::bsoncore::String(collation->Type())),
                                    kMsg)};
  }
  if (base::Error err = bson::Unmarshal(collation->Value(), desc.collation)) {
    return {{}, le::NewFromErrorWithMsg(err, kMsg)};
  }
  return {std::move(desc.collation), nullptr};
}

std::pair<bson::D, le::LabeledError> GetCollationBsonFromOpDesc(
    const cea::types::ParsedEvent& event) {
  return GetCollationBson(event.OpDesc);
}

}  // namespace tandry::eventutil
