// IndexCorrection: the persisted record of the migrated indexes, one entry per source index in the
// destination's metadata collection "indexCorrection". Each entry carries two counters: the writers
// of index events raise shouldCorrectCounter (atomically, with the event's cluster time kept by
// $max), and the index checker, once it has reconciled what it read, sets lastCorrectedCounter to
// the value it read, on condition that the stored counter has not fallen below it. An entry whose
// counters differ is still to be checked, so an event that lands between the checker's read and
// its finish is never marked as reconciled.
//
//   IndexCorrection catalog{.Client = dst, .RetrySettings = settings};
//   LabeledError err = catalog.IncrementShouldCorrectCounter(ctx, key, event_time);
//   auto [entries, err2] = catalog.GetIndexesToCheck(ctx);
//
// Thread-safety: the object holds no state of its own beyond its two fields; any number of tasks
// may call it at once (the consistency between them is the counter protocol, kept by the server).

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/tandry/indexcatalog/index_info.h"
#include "internal/tandry/retry/retry.h"
#include "internal/tandry/util/dbtypes/interfaces.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-go/uuid/uuid.h"

namespace tandry::util::dbtypes {
class DestinationClient;
}  // namespace tandry::util::dbtypes

namespace tandry::indexcatalog {

inline constexpr std::string_view kIndexCorrectionCollName = "indexCorrection";

// An entry's _id. Entries are found by equality on the whole _id document, so ToDocument always
// writes the three fields in the same order.
struct IndexCorrectionKey {
  std::string SrcDBName = {};          // "dbName"
  quarrogo::uuid::UUID CollUUID = {};  // "collUUID", binary subtype 4: the source collection's UUID
  std::string IndexName = {};          // "indexName"

  // {dbName, collUUID, indexName}.
  quarro::bson::D ToDocument() const;
  // "{srcDbName: <db>, collUUID: <uuid>, indexName: <name>}".
  std::string String() const;

  friend bool operator==(const IndexCorrectionKey&, const IndexCorrectionKey&) = default;
};

// One stored entry. Layout, in this order:
//   _id                   document   the key (above)
//   lastEventClusterTime  timestamp  the latest event's cluster time; null when unknown
//   shouldCorrectCounter  int64      an entry made by an increment holds it as int32 1
//   lastCorrectedCounter  int64      absent in an entry made by an increment (reads as 0)
//   collModOptions        document   the deferred options, each left out when absent; the
//                                    whole field left out when there are none
struct IndexCorrectionEntry {
  IndexCorrectionKey ID = {};
  std::optional<quarro::bson::Timestamp> LastEventClusterTime = std::nullopt;
  int64_t ShouldCorrectCounter = 0;
  int64_t LastCorrectedCounter = 0;
  std::optional<IndexCollModOptions> CollModOptions = std::nullopt;

  quarro::bson::D ToDocument() const;

  friend bool operator==(const IndexCorrectionEntry&, const IndexCorrectionEntry&) = default;
};

// {prepareUnique?, unique?, expireAfterSeconds? (int32), hidden?}.
quarro::bson::D CollModOptionsDocument(const IndexCollModOptions& options);

// A stored entry. Both counter widths are read; expireAfterSeconds may be any number (a double is
// truncated); a field of another type, or a collUUID that is not 16 bytes of subtype 4, fails.
[[nodiscard]] base::Result<IndexCorrectionEntry> DecodeIndexCorrectionEntry(
    const quarro::bson::Raw& doc);

// The catalog's access object; callers fill both fields (there is no constructor).
struct IndexCorrection {
  // The destination client, or the source client when a reverse reads the old catalog. Shared.
  util::dbtypes::UnsafeClientPtr Client = nullptr;
  retry::Settings RetrySettings = {};

  // Creates the collection with the simple collation through dst (not Client); an existing
  // collection is success.
  [[nodiscard]] LabeledError CreateIndexCorrectionCollection(
      const tdcontext::C& ctx, const util::dbtypes::DestinationClient& dst) const;

  // The entry of key, or none without error.
  [[nodiscard]] std::pair<std::optional<IndexCorrectionEntry>, LabeledError>
  GetIndexCorrectionEntry(const tdcontext::C& ctx, const IndexCorrectionKey& key) const;

  // Replaces (or inserts) the entry by its key.
  [[nodiscard]] LabeledError SetIndexCorrectionEntry(const tdcontext::C& ctx,
                                                     const IndexCorrectionEntry& entry) const;

  // Raises the entry's counter by 1 and moves its time forward to event_time if that is later;
  // creates the entry (counter 1, that time) when there is none.
  [[nodiscard]] LabeledError IncrementShouldCorrectCounter(
      const tdcontext::C& ctx, const IndexCorrectionKey& key,
      const quarro::bson::Timestamp& event_time) const;

  // The same for every existing entry of one source collection; creates none.
  [[nodiscard]] LabeledError IncrementShouldCorrectCounterForCollection(
      const tdcontext::C& ctx, const std::string& src_db_name,
      const quarro::bson::Timestamp& event_time, const quarrogo::uuid::UUID& coll_uuid) const;

  // Records that the index was reconciled up to the counter value n that the checker read:
  // lastCorrectedCounter becomes n and collModOptions the given options (removed when null), but
  // only while the stored counter is still at least n. No match is success (a debug line says so).
  [[nodiscard]] LabeledError FinishCheckingIndex(const tdcontext::C& ctx,
                                                 const IndexCorrectionKey& key, int64_t n,
                                                 const IndexCollModOptions* options) const;

  // Every entry matching filter, in the server's order.
  [[nodiscard]] std::pair<std::vector<IndexCorrectionEntry>, LabeledError> GetMatchedIndexes(
      const tdcontext::C& ctx, const quarro::bson::D& filter, std::string_view description) const;
  // The entries whose counters differ (a missing lastCorrectedCounter differs from any counter).
  [[nodiscard]] std::pair<std::vector<IndexCorrectionEntry>, LabeledError> GetIndexesToCheck(
      const tdcontext::C& ctx) const;
  [[nodiscard]] std::pair<std::vector<IndexCorrectionEntry>, LabeledError> GetAllIndexes(
      const tdcontext::C& ctx) const;
  [[nodiscard]] std::pair<std::vector<IndexCorrectionEntry>, LabeledError>
  GetIndexesWithCollModOptions(const tdcontext::C& ctx) const;
};

// The catalog's step of the live metadata upgrade: its entries need no conversion, so it succeeds
// whatever it is given.
[[nodiscard]] LabeledError UpgradeMetadata(const tdcontext::C& ctx,
                                           const util::dbtypes::DestinationClient& dst,
                                           int64_t previous_version,
                                           const retry::Retryer<>& retryer);

}  // namespace tandry::indexcatalog
