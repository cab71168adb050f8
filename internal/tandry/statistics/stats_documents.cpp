/*
 * Encodes the instance-wide statistics records as BSON documents and decodes them again. Each
 * Marshal function gives Build a lambda that appends its own fields after the `_id`, and each
 * Unmarshal function walks the elements with ForEachElement and picks a decoder by key. Decoding
 * starts from a default-constructed record, so the order of the keys does not matter. The
 * fieldName inside the key is carried along but not compared with the record type, so the caller
 * must pick the matching function.
 */
#include "internal/tandry/statistics/stats_documents.h"

#include "internal/tandry/statistics/stats_bson.h"
#include "quarro-driver/bsoncore/append.h"

namespace tandry::statistics {
namespace bc = quarro::bsoncore;
using internal_statistics::AppendStatsKeyElement;
using internal_statistics::CheckFitsInt64;
using internal_statistics::DecodeInt64;
using internal_statistics::DecodeOptionalTimestamp;
using internal_statistics::DecodeStatsKey;
using internal_statistics::DecodeUint64;
using internal_statistics::ForEachElement;

namespace {

// Appends the `_id`, lets body append the rest, and closes the document.
template <class Body>
base::Result<std::vector<uint8_t>> Build(const StatsKey& key, Body&& body) {
  std::vector<uint8_t> out;
  // This only sets capacity; a longer document still grows the vector.
  out.reserve(128 + key.TandryID.size());
  const int32_t start = bc::AppendDocumentStart(out);
  AppendStatsKeyElement(out, "_id", key);
  // If body fails, the half-built buffer is dropped and only the error leaves this function.
  if (base::Error err = body(out)) return std::unexpected(err);
  if (base::Error err = bc::AppendDocumentEnd(out, start)) return std::unexpected(err);
  return out;
}

}  // namespace

StatsKey InstanceWideKey(const std::string& tandry_id, std::string_view field_name) {
  return StatsKey{tandry_id, UUID(), std::string(field_name)};
}

base::Result<std::vector<uint8_t>> MarshalLastAppliedTs(const lastAppliedTsSerialization& r) {
  return Build(r.ID, [&](std::vector<uint8_t>& out) -> base::Error {
    if (r.Ts) {
      bc::AppendTimestampElement(out, "ts", r.Ts->T, r.Ts->I);
    } else {
      // The key is written even without a timestamp, and DecodeOptionalTimestamp turns the null
      // back into an empty optional.
      bc::AppendNullElement(out, "ts");
    }
    return nullptr;
  });
}

base::Result<std::vector<uint8_t>> MarshalTotalEmptyCollections(
    const totalEmptyCollectionsSerialization& r) {
  return Build(r.ID, [&](std::vector<uint8_t>& out) -> base::Error {
    bc::AppendInt64Element(out, "count", r.Count);
    return nullptr;
  });
}

base::Result<std::vector<uint8_t>> MarshalEventCoalescingStats(
    const eventCoalescingStatsSerialization& r) {
  return Build(r.ID, [&](std::vector<uint8_t>& out) -> base::Error {
    const std::pair<const char*, uint64_t> fields[] = {{"inputEvents", r.InputEvents},
                                                       {"outputEvents", r.OutputEvents},
                                                       {"eliminatedEvents", r.EliminatedEvents}};
    for (const auto& [key, n] : fields) {
      // The check must precede the cast: a count of 9223372036854775808 would otherwise be stored
      // as a negative number, which DecodeUint64 refuses to read back.
      if (base::Error err = CheckFitsInt64(n)) return err;
      bc::AppendInt64Element(out, key, static_cast<int64_t>(n));
    }
    return nullptr;
  });
}

base::Result<lastAppliedTsSerialization> UnmarshalLastAppliedTs(std::span<const uint8_t> doc) {
  lastAppliedTsSerialization r;
  base::Error err =
      ForEachElement(doc, [&](const std::string& key, const bc::Value& v) -> base::Error {
        if (key == "_id") return DecodeStatsKey(v, r.ID);
        if (key == "ts") return DecodeOptionalTimestamp(key, v, r.Ts);
        return nullptr;
      });
  // One bad field rejects the whole document; the partly filled record is not returned.
  if (err) return std::unexpected(err);
  return r;
}

base::Result<totalEmptyCollectionsSerialization> UnmarshalTotalEmptyCollections(
    std::span<const uint8_t> doc) {
  totalEmptyCollectionsSerialization r;
  base::Error err =
      ForEachElement(doc, [&](const std::string& key, const bc::Value& v) -> base::Error {
        if (key == "_id") return DecodeStatsKey(v, r.ID);
        // This count is signed in memory and in the document, so it needs no range check in either
        // direction.
        if (key == "count") return DecodeInt64(key, v, r.Count);
        return nullptr;
      });
  if (err) return std::unexpected(err);
  return r;
}

base::Result<eventCoalescingStatsSerialization> UnmarshalEventCoalescingStats(
    std::span<const uint8_t> doc) {
  eventCoalescingStatsSerialization r;
  base::Error err =
      ForEachElement(doc, [&](const std::string& key, const bc::Value& v) -> base::Error {
        if (key == "_id") return DecodeStatsKey(v, r.ID);
        if (key == "inputEvents") return DecodeUint64(key, v, r.InputEvents);
        if (key == "outputEvents") return DecodeUint64(key, v, r.OutputEvents);
        // This value is decoded like the other two, so a negative or fractional one fails the
        // whole document even though restoring uses only input and output.
        if (key == "eliminatedEvents") return DecodeUint64(key, v, r.EliminatedEvents);
        return nullptr;
      });
  if (err) return std::unexpected(err);
  return r;
}

}  // namespace tandry::statistics
