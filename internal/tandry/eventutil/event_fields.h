// Reads of single fields of a raw change event, in place: no decoding, no copy of the event. Pure
// functions; call from any thread. Views returned here live as long as the event's bytes.

#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "internal/tandry/cea/types/optypes.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/bsoncore/value.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::eventutil {

namespace types = cea::types;

using shared::labelederror::LabeledError;

// The string at a value, or nothing for another type or bytes that do not hold one.
std::optional<std::string_view> StringView(const quarro::bsoncore::Value& v);

// The operationType text, viewing the event's bytes. A failed lookup is returned wrapped; a value
// that is no string gives "the value stored in the 'operationType' field was not a string"
// (failedBSONOperationError).
[[nodiscard]] std::pair<std::string_view, LabeledError> GetOperationType(
    const quarro::bson::Raw& event);

// Grouped for insert, update, replace and delete; Undefined when GetOperationType fails; Exclusive
// otherwise.
types::Type GetEventType(const quarro::bson::Raw& event);

// The clusterTime; "entry had no `clusterTime` field" or "entry's `clusterTime` field was not a
// BSON timestamp" (both failedBSONOperationError).
[[nodiscard]] std::pair<quarro::bson::Timestamp, LabeledError> GetClusterTime(
    const quarro::bson::Raw& event);

// What the dispatcher reads of every event, found in one walk of the event's top level rather than
// one lookup each: the operation type, the `_id` (the resume token), `clusterTime`,
// `collectionUUID` and `_msh` (the routing hash the reader's pipeline adds). A field the event
// lacks, or that follows bytes that cannot be read, is the empty Value; the readers below then give
// the errors of their whole-event forms. The fields are those Document::LookupEach of the five keys
// finds, for any bytes. Each thread keeps the layout of the last event it read, which makes the
// walk over events of one layout cheaper; nothing else is kept, and the answers never depend on it.
struct RoutingFields {
  quarro::bsoncore::Value OperationType;
  quarro::bsoncore::Value ID;
  quarro::bsoncore::Value ClusterTime;
  quarro::bsoncore::Value CollectionUUID;
  quarro::bsoncore::Value DocumentHash;
};
RoutingFields ReadRoutingFields(const quarro::bson::Raw& event);

// GetEventType of an operation type value (RoutingFields::OperationType).
types::Type EventTypeOf(const quarro::bsoncore::Value& operation_type);
// GetClusterTime of a clusterTime value (RoutingFields::ClusterTime), with its errors.
[[nodiscard]] std::pair<quarro::bson::Timestamp, LabeledError> ClusterTimeOf(
    const quarro::bsoncore::Value& cluster_time);

// The string at a key path: "failed to find the `a.b` field in the event: <lookup error>", or "the
// value stored in the subfield corresponding to `a.b` was not a string".
[[nodiscard]] std::pair<std::string, LabeledError> getStringValue(
    const quarro::bson::Raw& event, std::span<const std::string_view> path);
// The boolean at a key path (true when its byte is 1): a failed lookup wrapped, or "the value
// stored in the subfield corresponding to `a.b` was not a bool".
[[nodiscard]] std::pair<bool, LabeledError> getBoolValue(const quarro::bson::Raw& event,
                                                         std::span<const std::string_view> path);

// ns.coll: the collection's name before a rename.
[[nodiscard]] std::pair<std::string, LabeledError> GetOriginalCollectionNameForRename(
    const quarro::bson::Raw& event);

}  // namespace tandry::eventutil
