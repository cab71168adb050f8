// The collation named by a collection's options or by a create event's operation description, as
// the UUID map records it. Pure functions; call from any thread.
//
//   auto [collation, err] = GetCollationBsonFromOpDesc(event);
//   if (!err && !collation.empty()) entry_opts.Collation = quarrogo::option::Some(collation);

#pragma once

#include <utility>

#include "internal/tandry/cea/types/parsed_event.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/raw.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::eventutil {

// The part of an operation description (or of collection options) that names the collation.
struct CollationDesc {
  quarro::bson::D collation;
};

// The `collation` document of doc, empty when doc has none. A document that cannot be read, or a
// `collation` that is not a document, gives "failed to unmarshal event operation description
// field into collation information".
[[nodiscard]] std::pair<quarro::bson::D, shared::labelederror::LabeledError> GetCollationBson(
    const quarro::bson::Raw& doc);

// GetCollationBson of the event's operationDescription.
[[nodiscard]] std::pair<quarro::bson::D, shared::labelederror::LabeledError>
GetCollationBsonFromOpDesc(const cea::types::ParsedEvent& event);

}  // namespace tandry::eventutil
