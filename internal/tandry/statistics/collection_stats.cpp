/*
 * Holds a collection's size, document and index counters in memory and saves them as one BSON
 * document in a statistics collection on the destination. On the way out, Persist encodes a
 * snapshot of the counters and upserts it under a key built from the object's ID, its UUID and a
 * fixed field name, retrying transient errors. On the way back, a stored document is decoded into
 * a marshalableCs, which either overwrites an existing object or seeds a new one. The encoder and
 * the decoder must agree on the element names, because the decoder skips names it does not know.
 */
#include "internal/tandry/statistics/collection_stats.h"

#include "internal/tandry/statistics/stats_bson.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/collection.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/quarro/options/write_options.h"

namespace tandry::statistics {
namespace bc = quarro::bsoncore;
namespace labelederror = shared::labelederror;
using internal_statistics::AppendStatsKeyElement;
using internal_statistics::AsRaw;

// Uses the same key encoder as MarshalBSON, so the filter and the _id inside the replacement
// document come out alike for equal keys.
std::vector<uint8_t> StatsKeyFilter(const StatsKey& key) {
  std::vector<uint8_t> f;
  const int32_t start = bc::AppendDocumentStart(f);
  AppendStatsKeyElement(f, "_id", key);
  (void)bc::AppendDocumentEnd(f, start);
  return f;
}

CollectionStats::CollectionStats(retry::Settings settings, std::string tandry_id, UUID uuid)
    : retrySettings_(std::move(settings)), tandryID_(std::move(tandry_id)), uuid_(uuid) {}

// Leaves the copied-bytes counter at its initial value, since copying progress is not among the
// arguments.
std::shared_ptr<CollectionStats> NewCollectionStats(
    retry::Settings settings, std::string tandry_id, int64_t estimated_total_bytes,
    int64_t estimated_doc_count, UUID uuid, int32_t num_src_indexes, int32_t num_hashed_src_indexes,
    int32_t num_unique_src_indexes, int32_t num_ttl_src_indexes, int32_t num_hidden_src_indexes) {
  auto cs = std::make_shared<CollectionStats>(std::move(settings), std::move(tandry_id), uuid);
  cs->estimatedTotalBytes_ = estimated_total_bytes;
  cs->estimatedDocCount_ = estimated_doc_count;
  cs->numSrcIndexes_ = num_src_indexes;
  cs->numHashedSrcIndexes_ = num_hashed_src_indexes;
  cs->numUniqueSrcIndexes_ = num_unique_src_indexes;
  cs->numTTLSrcIndexes_ = num_ttl_src_indexes;
  cs->numHiddenSrcIndexes_ = num_hidden_src_indexes;
  return cs;
}

// Loads the counters one at a time, so values that change during the call may come from slightly
// different moments. The copied-bytes estimate and the ID string are left out.
CollectionStatsForTelemetry CollectionStats::ToTelemetryStats() const {
  return {.Uuid = uuid_,
          .EstimatedTotalBytes = estimatedTotalBytes_.load(),
          .EstimatedDocCount = estimatedDocCount_.load(),
          .NumSrcIndexes = numSrcIndexes_.load(),
          .NumHashedSrcIndexes = numHashedSrcIndexes_.load(),
          .NumUniqueSrcIndexes = numUniqueSrcIndexes_.load(),
          .NumTTLSrcIndexes = numTTLSrcIndexes_.load(),
          .NumHiddenSrcIndexes = numHiddenSrcIndexes_.load()};
}

// The key must be built from the same three parts as the one in Persist, or the filter and the
// document's _id would disagree.
marshalableCs CollectionStats::ToMarshalable() const {
  return {.Key = {tandryID_, uuid_, std::string(kCollectionStatsFieldName)},
          .EstimatedTotalBytes = estimatedTotalBytes_.load(),
          .EstimatedCopiedBytes = estimatedCopiedBytes_.load(),
          .EstimatedDocCount = estimatedDocCount_.load(),
          .NumSrcIndexes = numSrcIndexes_.load(),
          .NumHashedSrcIndexes = numHashedSrcIndexes_.load(),
          .NumUniqueSrcIndexes = numUniqueSrcIndexes_.load(),
          .NumTTLSrcIndexes = numTTLSrcIndexes_.load(),
          .NumHiddenSrcIndexes = numHiddenSrcIndexes_.load(),
          .NumPartitions = 0,
          .NumCompletedPartitions = 0};
}

// The layout is described at marshalableCs; the partition counts are always written as 0.
base::Result<std::vector<uint8_t>> CollectionStats::MarshalBSON() const {
  const marshalableCs m = ToMarshalable();
  std::vector<uint8_t> out;
  // Only a size hint to limit reallocation: a 24-character ID reserves 344 bytes, and a longer
  // document still grows the vector.
  out.reserve(320 + m.Key.TandryID.size());
  // A BSON document begins with its own length, which is known only at the end, so the start
  // offset is kept for AppendDocumentEnd.
  const int32_t start = bc::AppendDocumentStart(out);
  AppendStatsKeyElement(out, "_id", m.Key);
  bc::AppendInt64Element(out, "estimatedTotalBytes", m.EstimatedTotalBytes);
  bc::AppendInt64Element(out, "estimatedCopiedBytes", m.EstimatedCopiedBytes);
  bc::AppendInt64Element(out, "estimatedDocCount", m.EstimatedDocCount);
  bc::AppendInt32Element(out, "numSrcIndexes", m.NumSrcIndexes);
  bc::AppendInt32Element(out, "numHashedSrcIndexes", m.NumHashedSrcIndexes);
  bc::AppendInt32Element(out, "numUniqueSrcIndexes", m.NumUniqueSrcIndexes);
  bc::AppendInt32Element(out, "numTTLSrcIndexes", m.NumTTLSrcIndexes);
  bc::AppendInt32Element(out, "numHiddenSrcIndexes", m.NumHiddenSrcIndexes);
  // Literals are written here, so changing the partition fields in ToMarshalable would not alter
  // the stored document.
  bc::AppendInt64Element(out, "numPartitions", 0);
  bc::AppendInt64Element(out, "numCompletedPartitions", 0);
  if (base::Error err = bc::AppendDocumentEnd(out, start)) return std::unexpected(err);
  return out;
}

// Matches elements by name, so their order does not matter. An absent element raises no error in
// the callback and leaves that field of m as it was initialised. If decoding fails, the partly
// filled m is dropped and only the error is returned.
base::Result<marshalableCs> UnmarshalCollectionStatsDocument(std::span<const uint8_t> doc) {
  using namespace internal_statistics;
  marshalableCs m;
  base::Error err =
      ForEachElement(doc, [&](const std::string& key, const bc::Value& v) -> base::Error {
        if (key == "_id") return DecodeStatsKey(v, m.Key);
        if (key == "estimatedTotalBytes") return DecodeInt64(key, v, m.EstimatedTotalBytes);
        if (key == "estimatedCopiedBytes") return DecodeInt64(key, v, m.EstimatedCopiedBytes);
        if (key == "estimatedDocCount") return DecodeInt64(key, v, m.EstimatedDocCount);
        if (key == "numSrcIndexes") return DecodeInt32(key, v, m.NumSrcIndexes);
        if (key == "numHashedSrcIndexes") return DecodeInt32(key, v, m.NumHashedSrcIndexes);
        if (key == "numUniqueSrcIndexes") return DecodeInt32(key, v, m.NumUniqueSrcIndexes);
        if (key == "numTTLSrcIndexes") return DecodeInt32(key, v, m.NumTTLSrcIndexes);
        if (key == "numHiddenSrcIndexes") return DecodeInt32(key, v, m.NumHiddenSrcIndexes);
        // numPartitions and numCompletedPartitions are written for older readers only.
        return nullptr;
      });
  if (err) return std::unexpected(err);
  return m;
}

// Copies counters only; the ID and UUID are left to the callers. The stores are separate, so a
// concurrent reader can see a mix: loading total 1000 and copied 400 over 800 and 300 may briefly
// show 1000 with 300.
void CollectionStats::StoreCounters(const marshalableCs& m) {
  estimatedTotalBytes_ = m.EstimatedTotalBytes;
  estimatedCopiedBytes_ = m.EstimatedCopiedBytes;
  estimatedDocCount_ = m.EstimatedDocCount;
  numSrcIndexes_ = m.NumSrcIndexes;
  numHashedSrcIndexes_ = m.NumHashedSrcIndexes;
  numUniqueSrcIndexes_ = m.NumUniqueSrcIndexes;
  numTTLSrcIndexes_ = m.NumTTLSrcIndexes;
  numHiddenSrcIndexes_ = m.NumHiddenSrcIndexes;
}

// Decodes into a temporary first, so a failed decode leaves the object untouched. The ID string is
// assigned without a lock, so no other thread may be using it during the call. The retry settings
// are kept.
base::Error CollectionStats::UnmarshalBSON(std::span<const uint8_t> doc) {
  base::Result<marshalableCs> m = UnmarshalCollectionStatsDocument(doc);
  if (!m) return m.error();
  tandryID_ = m->Key.TandryID;
  uuid_ = m->Key.UUID;
  StoreCounters(*m);
  return nullptr;
}

// The settings come from the caller because the document does not carry them. The key's field name
// is not kept either; ToMarshalable fills in the constant again.
std::shared_ptr<CollectionStats> ToMemoryFormat(const marshalableCs& m,
                                                const retry::Settings& settings) {
  auto cs = std::make_shared<CollectionStats>(settings, m.Key.TandryID, m.Key.UUID);
  cs->StoreCounters(m);
  return cs;
}

util::dbtypes::DestinationCollection StatsCollection(const util::dbtypes::DestinationClient& dst,
                                                     const quarro::Database::Builders& db_opts) {
  return dst.Database(std::string(kMetadataDBName), db_opts)
      .Collection(std::string(kStatsCollName));
}

// The upsert inserts the document on the first save and replaces it on later ones, so repeating
// the call with the same arguments ends in the same stored state. Only the error half of the
// result is returned.
LabeledError ReplaceStatsDocument(const tdcontext::C& ctx,
                                  const util::dbtypes::DestinationCollection& coll,
                                  const StatsKey& key, const std::vector<uint8_t>& doc) {
  const quarro::bson::Raw filter = AsRaw(StatsKeyFilter(key));
  const quarro::bson::Raw replacement = AsRaw(doc);
  // Passed by address below, so it has to be a named local that outlives the ReplaceOne call.
  auto upsert = quarro::options::Replace().SetUpsert(true);
  return coll
      .ReplaceOne(ctx, base::reflect::Value::OfConst(filter),
                  base::reflect::Value::OfConst(replacement), {&upsert})
      .second;
}

// An encoding failure returns before any write is attempted.
LabeledError CollectionStats::Persist(const tdcontext::C& ctx,
                                      const util::dbtypes::DestinationClient& dst) const {
  const util::dbtypes::DestinationCollection coll = StatsCollection(dst);
  const StatsKey key{tandryID_, uuid_, std::string(kCollectionStatsFieldName)};
  // Encoded once: every attempt writes this snapshot, whatever the counters do meanwhile.
  base::Result<std::vector<uint8_t>> doc = MarshalBSON();
  if (!doc) {
    return labelederror::NewFromErrorWithMsg(doc.error(),
                                             "failed to marshal collection statistics");
  }
  // The callback borrows coll, key and doc by reference, which works because the retry loop
  // finishes before this function returns.
  LabeledError err =
      StatsRetryer(retrySettings_)
          .RunForTransientErrorsOnly(ctx, "Persisting collection statistics.",
                                     [&](const tdcontext::C& c, retry::State&) {
                                       // Uses the context handed in by the retryer, not the outer
                                       // ctx, so whatever the retryer sets on it applies to the
                                       // write.
                                       return ReplaceStatsDocument(c, coll, key, *doc);
                                     });
  if (err) return labelederror::Wrap(err, "failed to persist collection statistics");
  return nullptr;
}

}  // namespace tandry::statistics
