// The BSON pieces every statistics document shares: the `_id` key and the decoders of its fields,
// which read values as the codec's default rules do (a 64-bit field takes a 32-bit or 64-bit
// integer or a whole double; null leaves the zero value; any other type is an error naming the
// key). Not part of this directory's interface; safe from any thread.

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "internal/tandry/statistics/collection_stats.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/bsoncore/value.h"

namespace tandry::statistics::internal_statistics {

// Appends `key: {id, uuid, fieldName}`.
void AppendStatsKeyElement(std::vector<uint8_t>& dst, std::string_view key, const StatsKey& k);

[[nodiscard]] base::Error DecodeStatsKey(const quarro::bsoncore::Value& v, StatsKey& out);
[[nodiscard]] base::Error DecodeInt64(std::string_view key, const quarro::bsoncore::Value& v,
                                      int64_t& out);
[[nodiscard]] base::Error DecodeInt32(std::string_view key, const quarro::bsoncore::Value& v,
                                      int32_t& out);
// A 64-bit integer read back into an unsigned count; a negative value is an error.
[[nodiscard]] base::Error DecodeUint64(std::string_view key, const quarro::bsoncore::Value& v,
                                       uint64_t& out);
// A timestamp, or null for none.
[[nodiscard]] base::Error DecodeOptionalTimestamp(std::string_view key,
                                                  const quarro::bsoncore::Value& v,
                                                  std::optional<quarro::bson::Timestamp>& out);

// The encoder's refusal of an unsigned count above the largest 64-bit integer: "<n> overflows
// int64".
[[nodiscard]] base::Error CheckFitsInt64(uint64_t n);

// The document's bytes as a raw BSON value that owns them.
inline quarro::bson::Raw AsRaw(std::vector<uint8_t> doc) {
  return quarro::bson::Raw(quarro::bson::SharedBytes(std::move(doc)));
}

// Calls fn(key, value) for each element of a validated document; the first error stops the walk.
template <class Fn>
[[nodiscard]] base::Error ForEachElement(std::span<const uint8_t> doc, Fn&& fn);

[[nodiscard]] base::Error ValidateAndList(
    std::span<const uint8_t> doc,
    std::vector<std::pair<std::string, quarro::bsoncore::Value>>& out);

template <class Fn>
base::Error ForEachElement(std::span<const uint8_t> doc, Fn&& fn) {
  std::vector<std::pair<std::string, quarro::bsoncore::Value>> elements;
  if (base::Error err = ValidateAndList(doc, elements)) return err;
  for (const auto& [key, value] : elements) {
    if (base::Error err = fn(key, value)) return err;
  }
  return nullptr;
}

}  // namespace tandry::statistics::internal_statistics
