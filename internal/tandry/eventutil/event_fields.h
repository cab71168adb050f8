// Reads of single fields of a raw change event, in place: no decoding, no copy of the event. Pure
// functions; call from any thread. Views returned here live as long as the event's bytes.

#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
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
inline std::optional<std::string_view> StringView(const quarro::bsoncore::Value& v) {
  // A counted string: int32 n (text bytes + 1), the text, 0x00, which must fill the value bytes.
  if (v.type != quarro::bsoncore::TypeString || v.data.size() < 5) return std::nullopt;
  int32_t n = 0;
  std::memcpy(&n, v.data.data(), sizeof n);
  if (n < 1 || static_cast<size_t>(n) != v.data.size() - 4 || v.data.back() != 0) {
    return std::nullopt;
  }
  return std::string_view(reinterpret_cast<const char*>(v.data.data()) + 4,
                          static_cast<size_t>(n) - 1);
}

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
inline types::Type EventTypeOf(const quarro::bsoncore::Value& operation_type) {
  auto text = StringView(operation_type);
  if (!text) return types::Undefined;
  return types::TypeOfOpType(*text);
}

// The error ClusterTimeOf gives for a value that is no timestamp (or no value at all).
[[nodiscard]] LabeledError ClusterTimeError(const quarro::bsoncore::Value& cluster_time);

// GetClusterTime of a clusterTime value (RoutingFields::ClusterTime), with its errors. The
// dispatcher asks this of every event, so the timestamp is read here and only an error is made
// out of line.
[[nodiscard]] inline std::pair<quarro::bson::Timestamp, LabeledError> ClusterTimeOf(
    const quarro::bsoncore::Value& cluster_time) {
  if (cluster_time.type != quarro::bsoncore::TypeTimestamp || cluster_time.data.size() != 8)
      [[unlikely]] {
    return {{}, ClusterTimeError(cluster_time)};
  }
  // Increment in the low four bytes, seconds in the high four, least significant byte first.
  uint32_t i = 0;
  uint32_t t = 0;
  std::memcpy(&i, cluster_time.data.data(), 4);
  std::memcpy(&t, cluster_time.data.data() + 4, 4);
  if constexpr (std::endian::native != std::endian::little) {
    i = std::byteswap(i);
    t = std::byteswap(t);
  }
  return {quarro::bson::Timestamp{t, i}, nullptr};
}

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
