// Renderings of BSON for log lines (the Extended JSON text, and the same capped at
// TruncateThreshold bytes), the must-succeed encoders for values the program builds itself, and
// Unix seconds as a UTC time. Pure functions; call from any thread.

#pragma once

#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/panic.h"
#include "base/time.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/bsoncore/value.h"

namespace quarrogo::bsonext {

// The Extended JSON text the BSON layer prints for the document or value.
std::string BSONToJSONBytes(quarro::bsoncore::Document doc);
std::string BSONToJSONBytes(const quarro::bsoncore::Value& value);

// BSONToJSONBytes when it is at most TruncateThreshold (1024) bytes long; otherwise the JSON
// object {"truncated": "<its first 1024 bytes>..."} (a character cut in two becomes U+FFFD). The
// only error is the JSON writer's.
[[nodiscard]] base::Result<std::string> BSONToShortRawJSON(quarro::bsoncore::Document doc);
[[nodiscard]] base::Result<std::string> BSONToShortRawJSON(const quarro::bsoncore::Value& value);

// The instant `seconds` after 1970-01-01 00:00:00 UTC.
base::Time UnixToUTCTime(uint32_t seconds);

// The value encoded as a document. REQUIRES: the value encodes (filters, bounds and constants the
// program builds); a failure ends the process with "failed to marshal <type> (<value>) to BSON:
// <cause>".
template <class T>
quarro::bson::Raw MustMarshal(const T& value) {
  auto bytes = quarro::bson::Marshal(value);
  if (!bytes) {
    base::Panic(base::Sprintf("failed to marshal %s (%v) to BSON: %v",
                              base::DemangledTypeName(typeid(T)), std::string("<value>"),
                              bytes.error()));
  }
  return quarro::bson::Raw(quarro::bson::SharedBytes(*std::move(bytes)));
}

// The value encoded as one BSON value. REQUIRES: the value encodes; a failure ends the process
// with the encoder's error.
template <class T>
quarro::bson::RawValue ConvertToRawValue(const T& value) {
  auto encoded = quarro::bson::MarshalValue(value);
  if (!encoded) base::Panic(encoded.error().Message());
  return quarro::bson::RawValue(encoded->first,
                                quarro::bson::SharedBytes(std::move(encoded->second)));
}

}  // namespace quarrogo::bsonext
