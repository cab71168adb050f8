// Comparer: tells documents that differ only in the order of their fields from documents that
// really differ. Document sums are taken over a document's bytes, so two documents with the same
// fields in another order count as a content mismatch. After a failed verification the mismatch
// analysis hands the comparer the _id of every document whose contents differ; the check then
// refetches a bounded sample of them from both clusters (at most 20 per database and side, at
// most 40 databases), compares each pair with and without field order, warns about the pairs that
// differ only in order and sends one telemetry event with its two counts.
//
//   Comparer c(src, dst, logger, {}, settings);
//   c.AddMismatchedID("db", "coll", key);          // the analysis task, before the check
//   if (base::Error err = c.CheckForFieldOrderDifferences(vctx)) log.Warn()...;
//
// AddMismatchedID takes no lock: it runs on the analysis task before the check. During the check
// the ID map is only read (by up to 20 database tasks at once); the two counters are atomic.

#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/raw.h"
#include "shared/logger/logger.h"
#include "verifier/hashcomp/key.h"
#include "verifier/vcontext/vcontext.h"
#include "verifier/vsettings/vsettings.h"
#include "verifier/watcher/client.h"

namespace verifier::fieldorder {

// The collection every fetch aggregates on. It is never created: the result holds exactly the
// documents that the $unionWith stages bring.
inline constexpr std::string_view kAggregatedCollName =
    "__qdb_internal_tandry_verifierfield_order_mismatch_checks";
// The field each fetched document gets, naming the collection it came from.
inline constexpr std::string_view kMismatchedDocCollField = "tandry_mismatched_doc_coll";

// Most documents fetched per database and side.
inline constexpr int kMaxDocsPerDatabase = 20;
// Most databases one check looks at.
inline constexpr int kMaxDatabases = 40;
// Most databases compared at once.
inline constexpr int kMaxConcurrentDatabases = 20;

// A mismatched document is on the destination but no longer on the source.
extern const base::Error errSrcDeletePostComparison;
// A mismatched document is on the source but no longer on the destination.
extern const base::Error errDstDeletePostComparison;

// database -> collection -> the _id values, in the order they were added.
using IDMap = std::map<std::string, std::map<std::string, std::vector<quarro::bson::RawValue>>>;

// One side's fetched documents of one database: collection -> key ({_id: ...}) -> document.
using FetchedDocs = std::map<std::string, std::map<hashcomp::Key, quarro::bson::D>>;

class Comparer {
 public:
  // The logger gets the component "field order comparer".
  Comparer(watcher::Client src, watcher::Client dst, const shared::logger::Logger& logger,
           IDMap ids, vsettings::Settings settings);
  Comparer(const Comparer&) = delete;
  Comparer& operator=(const Comparer&) = delete;

  // Files the _id of key under (db, coll). A key without _id is ignored.
  void AddMismatchedID(const std::string& db, const std::string& coll, const hashcomp::Key& key);

  // The check: nothing to do (an info line, no event) without IDs; otherwise the first failing
  // database's error, or the info line with the count and the telemetry event.
  [[nodiscard]] base::Error CheckForFieldOrderDifferences(const vcontext::Context& ctx);

  const IDMap& MismatchedIDs() const { return ids_; }
  // Pairs compared by databases whose comparison succeeded.
  int32_t DocumentsCompared() const { return docsCompared_.load(); }
  // Pairs that differ only in field order.
  int32_t FieldOrderMismatches() const { return fieldOrderMismatches_.load(); }
  const watcher::Client& SrcClient() const { return src_; }
  const watcher::Client& DstClient() const { return dst_; }

  // --- The check's steps ------------------------------------------------------------------------
  // The $unionWith stages for database db: its collections in byte order, each with its first
  // _id values while the database's budget of kMaxDocsPerDatabase lasts.
  std::vector<quarro::bson::D> createAggregationPipelineForMismatchedDocs(
      const std::string& db) const;
  // Fetches and compares database db on both sides.
  [[nodiscard]] base::Error compareDatabase(const vcontext::Context& ctx, const std::string& db);
  // One side's documents of db, under the verifier's retry loop.
  [[nodiscard]] base::Result<FetchedDocs> getMismatchedDocsForDB(
      const vcontext::Context& ctx, const watcher::Client& client, const std::string& db,
      const std::vector<quarro::bson::D>& pipeline) const;
  // Groups fetched rows by their collection field and key.
  [[nodiscard]] static base::Result<FetchedDocs> generateIDtoDocMapForDB(
      const std::vector<std::vector<uint8_t>>& rows);
  // One pair: an error when they are equal including order (they should not have been reported)
  // or when a comparison fails; a warning and one count when they differ only in order.
  [[nodiscard]] base::Error compareDocs(const std::string& db, const std::string& coll,
                                        const hashcomp::Key& key, const quarro::bson::D& src,
                                        const quarro::bson::D& dst);
  void sendFieldOrderMismatchEvent() const;

 private:
  watcher::Client src_;
  watcher::Client dst_;
  shared::logger::Logger logger_;
  IDMap ids_;
  std::atomic<int32_t> docsCompared_{0};
  std::atomic<int32_t> fieldOrderMismatches_{0};
  vsettings::Settings settings_;
};

}  // namespace verifier::fieldorder
