/*
 * Takes the _ids of documents already reported as mismatched, fetches those documents from source
 * and destination, and counts the pairs that differ only in field order. IDs come in through the
 * constructor or AddMismatchedID and must all be in place before CheckForFieldOrderDifferences
 * runs, because its tasks read the ID map without a lock. Each database gets its own task, which
 * builds one pipeline, runs it on both sides, pairs the results by collection and key, and
 * compares each pair. The tasks share two running totals, which feed the final log line and the
 * telemetry event.
 */
#include "verifier/fieldorder/comparer.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/quarro/cursor.h"
#include "quarro-driver/quarro/database.h"
#include "quarro-go/bsonext/equality.h"
#include "quarro-go/dockeys/document_key_id.h"
#include "verifier/hashcomp/hash.h"
#include "verifier/retryer/retryer.h"
#include "verifier/telemetry/events.h"

namespace verifier::fieldorder {

namespace bson = quarro::bson;
using bson::A;
using bson::D;
using bson::Value;

// compareDatabase wraps these two errors with the namespace or _id that is missing. They arise
// after the fetch has finished, outside the retried call, so a document absent from one side ends
// the check without another fetch.
const base::Error errSrcDeletePostComparison = base::New(
    "verifier found a mismatched document on the destination that was not found on the source; "
    "this could indicate that the document was deleted from the source after auditor "
    "comparisons");
const base::Error errDstDeletePostComparison = base::New(
    "verifier found a mismatched document on the source that was not found on the destination; "
    "this could indicate that the document was deleted from the destination after auditor "
    "comparisons");

namespace {

// The _id of a key as an owned value.
bson::RawValue IDOf(const hashcomp::Key& key) {
  // The bytes are copied into a new buffer, so the returned value does not depend on the key
  // staying alive.
  const quarro::bsoncore::Value id = key.ID();
  return bson::RawValue(id.type,
                        bson::SharedBytes(std::vector<uint8_t>(id.data.begin(), id.data.end())));
}

std::string IDText(const hashcomp::Key& key) { return IDOf(key).String(); }

}  // namespace

Comparer::Comparer(watcher::Client src, watcher::Client dst, const shared::logger::Logger& logger,
                   IDMap ids, vsettings::Settings settings)
    : src_(std::move(src)),
      dst_(std::move(dst)),
      logger_(logger.WithComponent("field order comparer")),
      ids_(std::move(ids)),
      settings_(std::move(settings)) {}

void Comparer::AddMismatchedID(const std::string& db, const std::string& coll,
                               const hashcomp::Key& key) {
  bson::RawValue id = IDOf(key);
  // Returning before the map is touched matters: indexing ids_ would create an empty entry, and
  // CheckForFieldOrderDifferences would then no longer see an empty map and skip its work.
  if (id.IsZero()) return;
  ids_[db][coll].push_back(std::move(id));
}

// Builds one $unionWith stage per collection, so a single aggregation returns the documents of the
// whole database. Collection "a" with ids 1 and 2 gives a stage on "a" that matches _id in [1, 2]
// and adds a field holding "a" to each result. A database without an entry gives an empty
// pipeline.
std::vector<D> Comparer::createAggregationPipelineForMismatchedDocs(const std::string& db) const {
  std::vector<D> stages;
  auto it = ids_.find(db);
  if (it == ids_.end()) return stages;
  // std::map keeps the collection names in byte order.
  int budget = kMaxDocsPerDatabase;
  // The budget is shared by all collections of the database and used up in name order. With a
  // limit of 100, collections holding 70, 50 and 10 ids contribute 70, 30 and 0.
  for (const auto& [coll, ids] : it->second) {
    if (budget == 0) break;
    const size_t n = std::min(ids.size(), static_cast<size_t>(budget));
    if (n == 0) continue;
    A in;
    in.reserve(n);
    for (size_t i = 0; i < n; ++i) in.push_back(Value::Of(ids[i]));
    budget -= static_cast<int>(n);
    // Rows from different collections arrive in one stream, so each carries its collection name;
    // generateIDtoDocMapForDB relies on that field to sort them apart.
    A sub{Value(D{{"$match", Value(D{{"_id", Value(D{{"$in", Value(std::move(in))}})}})}}),
          Value(D{{"$addFields", Value(D{{std::string(kMismatchedDocCollField), Value(coll)}})}})};
    stages.push_back(
        D{{"$unionWith", Value(D{{"coll", Value(coll)}, {"pipeline", Value(std::move(sub))}})}});
  }
  return stages;
}

// Groups the raw rows by collection, then by a key made from _id. One row with a missing _id, or a
// missing or non-string collection field, fails the whole batch.
base::Result<FetchedDocs> Comparer::generateIDtoDocMapForDB(
    const std::vector<std::vector<uint8_t>>& rows) {
  FetchedDocs out;
  for (const std::vector<uint8_t>& row : rows) {
    const bson::Raw raw{bson::SharedBytes(row)};
    auto id = raw.LookupErr("_id");
    if (!id) return base::Unexpected(id.error());
    auto coll_value = raw.LookupErr(kMismatchedDocCollField);
    if (!coll_value) return base::Unexpected(coll_value.error());
    std::optional<std::string> coll = coll_value->StringValueOK();
    if (!coll) {
      return base::Unexpected(
          base::New(base::Sprintf("%s value is not of type string", kMismatchedDocCollField)));
    }
    // The decoded document keeps the added collection field. Both sides get it from the same
    // pipeline with the same value, so it does not make a pair differ.
    D doc;
    if (base::Error err = bson::Unmarshal(row, doc)) return base::Unexpected(err);
    // If a collection yields the same _id twice, the later row replaces the earlier one.
    out[*coll].insert_or_assign(hashcomp::NewKeyFromID(id->Core()), std::move(doc));
  }
  return out;
}

base::Result<FetchedDocs> Comparer::getMismatchedDocsForDB(const vcontext::Context& ctx,
                                                           const watcher::Client& client,
                                                           const std::string& db,
                                                           const std::vector<D>& pipeline) const {
  A stages;
  stages.reserve(pipeline.size());
  for (const D& s : pipeline) stages.push_back(Value(s));
  const D cmd{{"aggregate", Value(std::string(kAggregatedCollName))},
              {"pipeline", Value(std::move(stages))},
              {"cursor", Value(D{})},
              {"readConcern", Value(D{{"level", Value("majority")}})}};
  const std::string description =
      base::Sprintf("Fetching mismatched documents for database: %s", db);
  auto docs =
      retryer::New(logger_, settings_)
          .RunWithValue<FetchedDocs>(
              ctx, description,
              [&](const vcontext::Context& c, retryer::State&) -> base::Result<FetchedDocs> {
                // The command is built once and reused, while the cursor and rows are created anew
                // on each attempt, so a retry never mixes in rows from a failed one. Decoding also
                // happens inside the retried call, so its errors reach the retryer too.
                auto cursor =
                    client->Database(db).RunCommandCursor(c, base::reflect::Value::OfConst(cmd));
                if (!cursor) return base::Unexpected(cursor.error());
                std::vector<std::vector<uint8_t>> rows;
                if (base::Error err = (*cursor)->All(c, rows)) return base::Unexpected(err);
                return generateIDtoDocMapForDB(rows);
              });
  if (!docs) {
    return base::Unexpected(
        base::Wrap(docs.error(), base::Sprintf("failed to fetch documents for database: %s", db)));
  }
  return docs;
}

// A null return means the pair was compared, not that it was purely a field-order case; documents
// whose contents really differ also return null and leave the counter alone.
base::Error Comparer::compareDocs(const std::string& db, const std::string& coll,
                                  const hashcomp::Key& key, const D& src, const D& dst) {
  // The strict test has to come first. Identical documents also pass the order-insensitive test,
  // so they would otherwise be counted as field-order mismatches instead of being reported as an
  // error.
  auto same_order = quarrogo::bsonext::BSONIsEqualIncludingOrder(src, dst);
  if (!same_order) return same_order.error();
  if (*same_order) {
    return base::New(base::Sprintf(
        "verifier indicated that document contents for _id: %v in namespace: %s.%s were "
        "mismatched, but they are equal",
        IDText(key), db, coll));
  }
  auto any_order = quarrogo::bsonext::BSONIsEqualIgnoringOrder(src, dst);
  if (!any_order) return any_order.error();
  if (*any_order) {
    const quarrogo::dockeys::DocumentKeyID id(IDOf(key));
    logger_.Warn()
        .EmbedObject(id)
        .Str("database", db)
        .Str("collection", coll)
        .Msg("Mismatches for document are purely based on field-order.");
    ++fieldOrderMismatches_;
  }
  return nullptr;
}

base::Error Comparer::compareDatabase(const vcontext::Context& ctx, const std::string& db) {
  // Both sides use this one pipeline, so when the budget cuts the list short they are still asked
  // for the same ids.
  const std::vector<D> pipeline = createAggregationPipelineForMismatchedDocs(db);
  FetchedDocs src_docs;
  FetchedDocs dst_docs;
  {
    auto [group, gctx] = vcontext::NewErrgroup(ctx, logger_.CoreLogger());
    group->Go(base::Sprintf("Fetching mismatched documents from source in database: %s", db),
              [&, c = gctx]() -> base::Error {
                auto got = getMismatchedDocsForDB(c, src_, db, pipeline);
                if (!got) return got.error();
                src_docs = std::move(*got);
                return nullptr;
              });
    group->Go(base::Sprintf("Fetching mismatched documents from destination in database: %s", db),
              [&, c = gctx]() -> base::Error {
                auto got = getMismatchedDocsForDB(c, dst_, db, pipeline);
                if (!got) return got.error();
                dst_docs = std::move(*got);
                return nullptr;
              });
    // Each task writes only its own map, and the maps are read only after this wait, so they need
    // no lock.
    if (base::Error err = group->Wait()) return err;
  }
  logger_.Debug()
      .Str("database", db)
      .Int("srcDocs", static_cast<int>(src_docs.size()))
      .Int("dstDocs", static_cast<int>(dst_docs.size()))
      .Msg("Fetched documents for field order comparisons");

  // Counted locally and added to the shared total only when the whole database succeeds.
  int32_t compared = 0;
  for (const auto& [coll, docs] : src_docs) {
    auto dst_coll = dst_docs.find(coll);
    if (dst_coll == dst_docs.end()) {
      return base::Wrap(errDstDeletePostComparison,
                        base::Sprintf("could not find any mismatched documents in namespace: "
                                      "%s.%s on the destination but found some on the source",
                                      db, coll));
    }
    for (const auto& [key, doc] : docs) {
      auto dst_doc = dst_coll->second.find(key);
      if (dst_doc == dst_coll->second.end()) {
        return base::Wrap(
            errDstDeletePostComparison,
            base::Sprintf(
                "could not find document with _id: %v in namespace: %s.%s on the destination",
                IDText(key), db, coll));
      }
      if (base::Error err = compareDocs(db, coll, key, doc, dst_doc->second)) return err;
      ++compared;
    }
  }
  // The second pass looks only for documents the source lacks, since shared ones were compared
  // above. With source ids 1, 2 and destination ids 1, 2, 3, the first pass compares two pairs,
  // then this one fails on 3 and the two are not added to docsCompared_. An id missing from both
  // sides is passed over silently.
  for (const auto& [coll, docs] : dst_docs) {
    auto src_coll = src_docs.find(coll);
    if (src_coll == src_docs.end()) {
      return base::Wrap(errSrcDeletePostComparison,
                        base::Sprintf("could not find any mismatched documents in namespace: "
                                      "%s.%s on the source but found some on the destination",
                                      db, coll));
    }
    for (const auto& [key, doc] : docs) {
      if (!src_coll->second.contains(key)) {
        return base::Wrap(
            errSrcDeletePostComparison,
            base::Sprintf("could not find document with _id: %v in namespace: %s.%s on the source",
                          IDText(key), db, coll));
      }
    }
  }
  docsCompared_ += compared;
  return nullptr;
}

base::Error Comparer::CheckForFieldOrderDifferences(const vcontext::Context& ctx) {
  if (ids_.empty()) {
    logger_.Info().Msg(
        "Skipping field-order mismatches checks since no documents have content mismatches.");
    return nullptr;
  }
  {
    auto [group, gctx] = vcontext::NewErrgroup(ctx, logger_.CoreLogger());
    group->SetLimit(kMaxConcurrentDatabases);
    int started = 0;
    for (const auto& [db, colls] : ids_) {
      // Databases past this limit are left out without an error, whereas SetLimit above only
      // bounds how many run at once.
      if (started == kMaxDatabases) break;
      ++started;
      // The name is copied into the task, so the task does not refer to the loop variable.
      group->Go(base::Sprintf("Fetching mismatched documents for database: %s", db),
                [this, db = db, c = gctx]() { return compareDatabase(c, db); });
    }
    // An error from any database ends the check here, with neither the summary line nor the
    // telemetry event.
    if (base::Error err = group->Wait()) return err;
  }
  logger_.Info().Msg(
      base::Sprintf("Checked %d documents for field-order mismatches.", docsCompared_.load()));
  sendFieldOrderMismatchEvent();
  return nullptr;
}

void Comparer::sendFieldOrderMismatchEvent() const {
  if (!settings_.Telemetry) return;
  telemetry::FieldOrderMismatchEvent event;
  event.NumDocsCompared = docsCompared_.load();
  event.NumDocsCheckedWithMismatchedFieldOrder = fieldOrderMismatches_.load();
  // A failed send is only logged, so telemetry cannot change the result of the check.
  if (base::Error err = settings_.Telemetry->Track(&event)) {
    logger_.Debug().Err(err).Msg("Failed to send Field-Order Mismatches telemetry event.");
  }
}

}  // namespace verifier::fieldorder
