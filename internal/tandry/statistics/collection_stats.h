// CollectionStats: what the sync knows about the size of one migrated source collection (estimated
// bytes and documents, bytes copied, and how many source indexes of each kind it has), with its
// document in the destination's `__qdb_internal_tandry.statistics` and its telemetry form.
// StatsKey is the `_id` of every document of that collection.
//
//   auto cs = NewCollectionStats(settings, "inst-1", 4096, 10, uuid, 3, 1, 1, 0, 0);
//   cs->UpdateStats(512);                       // after a partition was copied
//   if (LabeledError err = cs->Persist(ctx, *dst)) ...
//
// Thread safety: the instance id, the UUID and the retry settings are fixed when the object is
// made; the eight counters are atomics read and written one at a time, so any number of threads
// may read and add to them while another persists. A snapshot (document or telemetry form) is not
// consistent across counters.

#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "internal/tandry/constants/constants.h"
#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tdcontext/context.h"
#include "quarro-driver/quarro/database.h"
#include "quarro-go/clienttype/client_type.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::util::dbtypes {
class DestinationClient;
class DestinationCollection;
}  // namespace tandry::util::dbtypes

namespace tandry::statistics {

using quarrogo::uuid::UUID;
using shared::labelederror::LabeledError;

// Where every statistics document lives on the destination.
using constants::kMetadataDBName;
inline constexpr std::string_view kStatsCollName = "statistics";

// The `_id.fieldName` of a collection's document.
inline constexpr std::string_view kCollectionStatsFieldName = "collectionStats";

// The `_id` of a statistics document. Documents are found by equality on the whole `_id`, which
// compares the embedded document key by key and type by type, so the order and the types below
// are part of the format:
//
//   { id: <string: owning instance>, uuid: <binary subtype 4, 16 bytes>, fieldName: <string> }
//
// Instance-wide documents carry the zero UUID (16 zero bytes, still written).
struct StatsKey {
  std::string TandryID;
  quarrogo::uuid::UUID UUID;
  std::string FieldName;
  friend bool operator==(const StatsKey&, const StatsKey&) = default;
};

// {_id: <key document>}.
std::vector<uint8_t> StatsKeyFilter(const StatsKey& key);

// The persisted form of one CollectionStats. The document has exactly these keys, in this order:
//
//   _id                    StatsKey {id, uuid, fieldName: "collectionStats"}
//   estimatedTotalBytes    int64
//   estimatedCopiedBytes   int64
//   estimatedDocCount      int64
//   numSrcIndexes, numHashedSrcIndexes, numUniqueSrcIndexes, numTTLSrcIndexes,
//   numHiddenSrcIndexes    int32 each
//   numPartitions, numCompletedPartitions   int64, always 0, ignored when read
//
// Decoding reads values as the codec's default rules do (stats_bson.h): a missing key leaves its
// field 0, keys it does not know are skipped.
struct marshalableCs {
  StatsKey Key;
  int64_t EstimatedTotalBytes = 0;
  int64_t EstimatedCopiedBytes = 0;
  int64_t EstimatedDocCount = 0;
  int32_t NumSrcIndexes = 0;
  int32_t NumHashedSrcIndexes = 0;
  int32_t NumUniqueSrcIndexes = 0;
  int32_t NumTTLSrcIndexes = 0;
  int32_t NumHiddenSrcIndexes = 0;
  int64_t NumPartitions = 0;
  int64_t NumCompletedPartitions = 0;
};

class CollectionStats;

// A live object from a decoded document, with the given retry settings.
std::shared_ptr<CollectionStats> ToMemoryFormat(const marshalableCs& m,
                                                const retry::Settings& settings);

// The telemetry form (collection_stats_json.cpp writes it as JSON: "Uuid" first, then snake_case
// keys; the copied bytes are left out).
struct CollectionStatsForTelemetry {
  UUID Uuid;
  int64_t EstimatedTotalBytes = 0;
  int64_t EstimatedDocCount = 0;
  int32_t NumSrcIndexes = 0;
  int32_t NumHashedSrcIndexes = 0;
  int32_t NumUniqueSrcIndexes = 0;
  int32_t NumTTLSrcIndexes = 0;
  int32_t NumHiddenSrcIndexes = 0;
  friend bool operator==(const CollectionStatsForTelemetry&,
                         const CollectionStatsForTelemetry&) = default;
};

// {"Uuid":"<text>","estimated_total_bytes":N,"estimated_doc_count":N,"num_src_indexes":N,
// "num_hashed_src_indexes":N,"num_unique_src_indexes":N,"num_ttl_src_indexes":N,
// "num_hidden_src_indexes":N}
[[nodiscard]] std::string MarshalJSON(const CollectionStatsForTelemetry& t);

class CollectionStats {
 public:
  // Prefer NewCollectionStats; the copied bytes start at 0.
  CollectionStats(retry::Settings settings, std::string tandry_id, UUID uuid);
  CollectionStats(const CollectionStats&) = delete;
  CollectionStats& operator=(const CollectionStats&) = delete;

  const std::string& GetTandryID() const { return tandryID_; }
  const UUID& GetUUID() const { return uuid_; }
  const retry::Settings& RetrySettings() const { return retrySettings_; }

  int64_t GetEstimatedTotalBytes() const { return estimatedTotalBytes_.load(); }
  int64_t GetEstimatedDocCount() const { return estimatedDocCount_.load(); }
  int64_t GetEstimatedCopiedBytes() const { return estimatedCopiedBytes_.load(); }
  int32_t GetNumSrcIndexes() const { return numSrcIndexes_.load(); }
  int32_t GetNumHashedSrcIndexes() const { return numHashedSrcIndexes_.load(); }
  int32_t GetNumUniqueSrcIndexes() const { return numUniqueSrcIndexes_.load(); }
  int32_t GetNumTTLSrcIndexes() const { return numTTLSrcIndexes_.load(); }
  int32_t GetNumHiddenSrcIndexes() const { return numHiddenSrcIndexes_.load(); }

  // Adds bytes to the copied bytes.
  void UpdateStats(int64_t bytes) { estimatedCopiedBytes_.fetch_add(bytes); }
  // (estimated total bytes, copied bytes): two separate reads.
  std::pair<int64_t, int64_t> GetStats() const {
    return {estimatedTotalBytes_.load(), estimatedCopiedBytes_.load()};
  }
  CollectionStatsForTelemetry ToTelemetryStats() const;

  // The persisted record of the counters as they are now.
  marshalableCs ToMarshalable() const;
  // The document described at marshalableCs.
  [[nodiscard]] base::Result<std::vector<uint8_t>> MarshalBSON() const;
  // Loads a persisted document whatever its `_id.fieldName` (choosing documents is the reader's
  // task): the instance id, the UUID and the eight counters; the retry settings stay. On a decoding
  // error (such as an `_id.uuid` that is not binary subtype 4) the object is unchanged.
  // REQUIRES: no other thread uses the object yet (the id and UUID are plain fields).
  [[nodiscard]] base::Error UnmarshalBSON(std::span<const uint8_t> doc);

  // Writes the collection's document (a replace with upsert on its `_id`), encoded once before the
  // retried write so every attempt writes the same snapshot. Errors: "failed to marshal collection
  // statistics: ..." (nothing written), or the retryer's error wrapped as "failed to persist
  // collection statistics: ...". Takes no lock.
  [[nodiscard]] LabeledError Persist(const tdcontext::C& ctx,
                                     const util::dbtypes::DestinationClient& dst) const;

 private:
  friend std::shared_ptr<CollectionStats> NewCollectionStats(retry::Settings, std::string, int64_t,
                                                             int64_t, UUID, int32_t, int32_t,
                                                             int32_t, int32_t, int32_t);
  friend std::shared_ptr<CollectionStats> ToMemoryFormat(const marshalableCs&,
                                                         const retry::Settings&);
  void StoreCounters(const marshalableCs& m);

  // Constant after construction (but for UnmarshalBSON, see its REQUIRES).
  retry::Settings retrySettings_;
  std::string tandryID_;
  UUID uuid_;
  // Synchronised by themselves.
  std::atomic<int64_t> estimatedTotalBytes_{0};
  std::atomic<int64_t> estimatedDocCount_{0};
  std::atomic<int64_t> estimatedCopiedBytes_{0};
  std::atomic<int32_t> numSrcIndexes_{0};
  std::atomic<int32_t> numHashedSrcIndexes_{0};
  std::atomic<int32_t> numUniqueSrcIndexes_{0};
  std::atomic<int32_t> numTTLSrcIndexes_{0};
  std::atomic<int32_t> numHiddenSrcIndexes_{0};
};

// A new object with these values and no bytes copied.
std::shared_ptr<CollectionStats> NewCollectionStats(
    retry::Settings settings, std::string tandry_id, int64_t estimated_total_bytes,
    int64_t estimated_doc_count, UUID uuid, int32_t num_src_indexes, int32_t num_hashed_src_indexes,
    int32_t num_unique_src_indexes, int32_t num_ttl_src_indexes, int32_t num_hidden_src_indexes);

// Decodes a persisted collection document into its record (the codec's errors unchanged).
[[nodiscard]] base::Result<marshalableCs> UnmarshalCollectionStatsDocument(
    std::span<const uint8_t> doc);

// A retryer for the metadata collection: built from settings, with the destination, database and
// collection log fields.
template <class T = std::monostate>
retry::Retryer<T> StatsRetryer(const retry::Settings& settings) {
  return retry::New<T>(settings)
      .WithClientTypeLogField(quarrogo::clienttype::Destination)
      .WithDatabaseLogField(std::string(kMetadataDBName))
      .WithCollectionLogField(std::string(kStatsCollName));
}

// The metadata collection of dst, with the given database options (none: the client's defaults).
util::dbtypes::DestinationCollection StatsCollection(
    const util::dbtypes::DestinationClient& dst, const quarro::Database::Builders& db_opts = {});

// One attempt of a document write: replaces the document whose `_id` is key by doc, upsert on.
[[nodiscard]] LabeledError ReplaceStatsDocument(const tdcontext::C& ctx,
                                                const util::dbtypes::DestinationCollection& coll,
                                                const StatsKey& key,
                                                const std::vector<uint8_t>& doc);

}  // namespace tandry::statistics
