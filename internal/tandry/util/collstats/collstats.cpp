/*
 * Reads storage statistics and the names of old-format indexes of a collection through $collStats.
 * Both queries follow one path: build the read concern, run the aggregation inside a retryer that
 * supplies the collection name for each attempt, then decode the cursor's results one by one.
 * Statistics are added up over the results, while index names are gathered under two read
 * preferences and merged. A collection that was dropped meanwhile is logged and reported as an
 * empty result, not as an error.
 */
#include "internal/tandry/util/collstats/collstats.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "base/format.h"
#include "internal/tandry/util/dbtypes/interfaces.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bsoncore/type.h"
#include "quarro-driver/quarro/readpref/readpref.h"
#include "quarro-go/quarroext/error_codes.h"

namespace tandry::util::collstats {

namespace bson = quarro::bson;
namespace le = shared::labelederror;
namespace qx = quarrogo::quarroext;

namespace {

constexpr std::string_view kDroppedMessage =
    "Interpreting server response. Collection appears to have been dropped.";

using ReadPrefPtr = std::shared_ptr<const quarro::readpref::ReadPref>;

// {level: "majority"}, plus afterClusterTime when the caller names a time and the handle does not
// already read linearizably (afterClusterTime cannot be combined with that level).
bson::D ReadConcernDoc(const Params& p) {
  bson::D rc{{"level", "majority"}};
  // The handle may carry no read concern at all, so the pointer is tested before its level is
  // read.
  const auto& own = p.DB->ReadConcern();
  const bool linearizable = own != nullptr && own->Level == "linearizable";
  if (p.StartAt && !linearizable) rc.push_back({"afterClusterTime", bson::Value(*p.StartAt)});
  return rc;
}

// Sets up the log fields that both queries share; the UUID field is added when the caller gave
// one.
template <class T>
retry::Retryer<T> RetryerFor(const retry::Settings& settings, const Params& p) {
  auto r = retry::New<T>(settings)
               .WithClientTypeLogField(p.DB->UnsafeClient()->ClientType())
               .WithDatabaseLogField(p.DB->Name());
  if (p.CollUUID) r = r.WithCollectionUUIDLogField(*p.CollUUID);
  return r;
}

void LogDropped(const tdcontext::C& ctx, const Params& p, std::string_view coll,
                const LabeledError& err) {
  ctx.GetLogger()
      .Info()
      .Str("database", p.DB->Name())
      .Str("collection", coll)
      .HandledError(err)
      .Msg(kDroppedMessage);
}

// Runs cmd as a cursor command, with the collection UUID when the caller gave one.
dbtypes::WithError<dbtypes::CursorPtr> RunCursor(const tdcontext::C& ctx, const Params& p,
                                                 const bson::D& cmd, const ReadPrefPtr& rp) {
  // The builder list holds a pointer to opts, so opts has to live until the command has been sent.
  // With a null rp the list stays empty and no read preference is passed.
  auto opts = quarro::options::RunCmd();
  quarro::Database::RunCmdBuilders builders;
  if (rp) {
    opts.SetReadPreference(rp);
    builders.push_back(&opts);
  }
  // Sending the UUID lets a name that now belongs to another collection show up as an error
  // instead of as that collection's figures.
  if (p.CollUUID) return p.DB->RunCommandCursor(ctx, cmd, *p.CollUUID, builders);
  return p.DB->RunCommandCursorWithoutCollectionUUID(ctx, cmd, builders);
}

bson::Raw CurrentDoc(const quarro::Cursor& cursor) {
  return bson::Raw(bson::SharedBytes(cursor.CurrentBuffer(), cursor.Current));
}

// Reads every result of cursor through decode, closing the cursor on every way out.
template <class T, class Decode>
std::pair<std::vector<T>, LabeledError> ReadAll(const tdcontext::C& ctx, const Params& p,
                                                const std::string& coll, quarro::Cursor& cursor,
                                                Decode&& decode) {
  std::vector<T> out;
  LabeledError err;
  // Next returns false both at the end of the results and on a failure, which is why cursor.Err()
  // is looked at after the loop.
  while (cursor.Next(ctx)) {
    base::Result<T> one = decode(CurrentDoc(cursor));
    if (!one) {
      err = le::NewFromErrorWithMsgf(
          one.error(), "failed to decode $collStats response for source namespace %s.%s",
          p.DB->Name(), coll);
      // Leaves the loop instead of returning, so that the cursor is still closed below.
      break;
    }
    out.push_back(std::move(*one));
  }
  if (!err && cursor.Err()) {
    err = le::NewFromErrorWithMsgf(
        cursor.Err(), "failed to decode $collStats response for source namespace %s.%s",
        p.DB->Name(), coll);
  }
  (void)cursor.Close(ctx);
  // What was read before a failure is thrown away; a partial list would otherwise pass for a
  // complete one and give sums that are too low.
  if (err) return {{}, err};
  return {std::move(out), nullptr};
}

std::pair<std::vector<StorageStats>, LabeledError> fetchCollStats(const tdcontext::C& ctx,
                                                                  const retry::Settings& settings,
                                                                  const Params& p) {
  // Built once, so all attempts read with the same concern and the same afterClusterTime.
  const bson::D rc = ReadConcernDoc(p);
  using List = std::vector<StorageStats>;
  // The callback must use the name it is handed, not p.CollName: the retryer can pass a different
  // one after a UUID mismatch.
  auto [list, name, err] =
      RetryerFor<List>(settings, p)
          .RunForUUIDAndTransientErrorsWithValue(
              ctx, "Fetching collection statistics.", p.CollName,
              [&](const tdcontext::C& c, retry::State&,
                  const std::string& coll) -> std::pair<List, LabeledError> {
                const bson::D cmd{
                    {"aggregate", coll},
                    {"pipeline",
                     bson::A{bson::D{{"$collStats", bson::D{{"storageStats", bson::D{}}}}}}},
                    {"cursor", bson::D{}},
                    {"readConcern", rc}};
                auto [cursor, run_err] = RunCursor(c, p, cmd, nullptr);
                // Handled inside the attempt, so the retryer sees a success. The empty list it
                // returns is what SumStorageStats later turns into Dropped.
                if (qx::ErrorHasCode(run_err, qx::NamespaceNotFound)) {
                  LogDropped(c, p, coll, run_err);
                  return {List{}, nullptr};
                }
                if (run_err) {
                  return {List{}, le::Wrapf(run_err, "failed to fetch $collStats for %s.%s",
                                            p.DB->Name(), coll)};
                }
                return ReadAll<StorageStats>(c, p, coll, *cursor, DecodeStatsResult);
              });
  (void)name;
  return {std::move(list), std::move(err)};
}

// The seven stages that turn the per-index details into one {indexName} result per index of
// format version 11 or 12, in name order.
bson::A LegacyIndexPipeline() {
  // For indexDetails {a_1: {metadata: {formatVersion: 12}}}, $objectToArray gives [{k: "a_1", v:
  // {metadata: {formatVersion: 12}}}], $unwind makes one result per element, $match keeps it
  // because 12 is in the list, and the last stage leaves {indexName: "a_1"}. An index with
  // formatVersion 13 would fall out at $match.
  return bson::A{
      bson::D{{"$collStats", bson::D{{"storageStats", bson::D{}}}}},
      bson::D{{"$project", bson::D{{"indexDetails", "$storageStats.indexDetails"}}}},
      bson::D{{"$project",
               bson::D{{"indexDetailsArray", bson::D{{"$objectToArray", "$indexDetails"}}}}}},
      bson::D{{"$unwind", bson::D{{"path", "$indexDetailsArray"}}}},
      bson::D{{"$match", bson::D{{"indexDetailsArray.v.metadata.formatVersion",
                                  bson::D{{"$in", bson::A{int32_t{11}, int32_t{12}}}}}}}},
      bson::D{{"$sort", bson::D{{"indexDetailsArray.k", int32_t{1}}}}},
      bson::D{{"$project", bson::D{{"indexName", "$indexDetailsArray.k"}}}},
  };
}

// A result without the field decodes to an empty name; a field of another type is an error.
base::Result<std::string> DecodeIndexName(const bson::Raw& doc) {
  bson::RawValue v = doc.Lookup("indexName");
  if (v.IsZero()) return std::string();
  std::optional<std::string> s = v.StringValueOK();
  if (!s) return base::Unexpected(base::Errorf("indexName is not a string: %s", v.String()));
  return *s;
}

// One attempt of the index query, under the name the retryer supplies.
std::pair<std::vector<std::string>, LabeledError> legacyIndexInfoFromCollStatsImpl(
    const tdcontext::C& ctx, const Params& p, const bson::D& rc, const ReadPrefPtr& rp,
    const std::string& coll) {
  const bson::D cmd{{"aggregate", coll},
                    {"pipeline", LegacyIndexPipeline()},
                    {"cursor", bson::D{}},
                    {"readConcern", rc}};
  auto [cursor, err] = RunCursor(ctx, p, cmd, rp);
  if (err) {
    return {{}, le::Wrapf(err, "failed to fetch $collStats for %s.%s", p.DB->Name(), coll)};
  }
  return ReadAll<std::string>(ctx, p, coll, *cursor, DecodeIndexName);
}

std::pair<std::vector<std::string>, LabeledError> fetchLegacyIndexNamesFromCollStats(
    const tdcontext::C& ctx, const retry::Settings& settings, const Params& p,
    const ReadPrefPtr& rp) {
  const bson::D rc = ReadConcernDoc(p);
  using Names = std::vector<std::string>;
  auto [names, coll, err] =
      RetryerFor<Names>(settings, p)
          .RunForUUIDAndTransientErrorsWithValue(
              ctx,
              base::Sprintf(
                  "Fetching legacy index version using $collStats with %#q read preference",
                  rp->String()),
              p.CollName, [&](const tdcontext::C& c, retry::State&, const std::string& current) {
                return legacyIndexInfoFromCollStatsImpl(c, p, rc, rp, current);
              });
  // Tested after the retryer has finished, unlike in fetchCollStats, so it covers errors of the
  // command and of reading the cursor alike. It relies on the error code still being found through
  // the added message.
  if (qx::ErrorHasCode(err, qx::NamespaceNotFound)) {
    LogDropped(ctx, p, p.CollName, err);
    return {{}, nullptr};
  }
  return {std::move(names), std::move(err)};
}

}  // namespace

// Missing or null values are no error: the fields concerned keep their defaults. A value of the
// wrong type fails the whole document, so a bad reply is not taken for a small collection.
base::Result<StorageStats> DecodeStatsResult(const bson::Raw& doc) {
  StorageStats s;
  bson::RawValue stats = doc.Lookup("storageStats");
  if (stats.IsZero() || stats.Type() == bson::TypeNull) return s;
  std::optional<bson::Raw> obj = stats.DocumentOK();
  if (!obj) {
    return base::Unexpected(base::Errorf("storageStats is a %s, not a document",
                                         quarro::bsoncore::String(stats.Type())));
  }
  struct Field {
    std::string_view key;
    int64_t* into;
  };
  // Mind the names: the server's size goes to StorageSizeBytes, and its storageSize goes to
  // OnDiskSizeBytes. The pointers lead into s, so the loop below fills the result directly.
  const Field fields[] = {{"size", &s.StorageSizeBytes},
                          {"storageSize", &s.OnDiskSizeBytes},
                          {"totalIndexSize", &s.TotalIndexSizeBytes},
                          {"count", &s.DocumentCount},
                          {"nindexes", &s.IndexCount}};
  for (const Field& f : fields) {
    bson::RawValue v = obj->Lookup(f.key);
    if (v.IsZero() || v.Type() == bson::TypeNull) continue;
    std::optional<int64_t> n = v.AsInt64OK();
    if (!n) {
      return base::Unexpected(base::Errorf("storageStats.%s is a %s, not a number", f.key,
                                           quarro::bsoncore::String(v.Type())));
    }
    *f.into = *n;
  }
  return s;
}

// Adds up sizes and document counts but not the index count. Two shards with 3 and 4 documents and
// 2 indexes each give DocumentCount 7 and IndexCount 2, because both hold the same indexes and
// adding would count them twice.
StorageStats SumStorageStats(std::span<const StorageStats> per_shard) {
  StorageStats sum;
  // No results means that the collection was gone. Returning here also keeps back() below from
  // being called on an empty span.
  if (per_shard.empty()) {
    sum.Dropped = true;
    return sum;
  }
  for (const StorageStats& s : per_shard) {
    sum.StorageSizeBytes += s.StorageSizeBytes;
    sum.OnDiskSizeBytes += s.OnDiskSizeBytes;
    sum.TotalIndexSizeBytes += s.TotalIndexSizeBytes;
    sum.DocumentCount += s.DocumentCount;
  }
  sum.IndexCount = per_shard.back().IndexCount;
  return sum;
}

std::pair<StorageStats, LabeledError> CollectionStorageStats(const tdcontext::C& ctx,
                                                             const retry::Settings& settings,
                                                             const Params& params) {
  auto [per_shard, err] = fetchCollStats(ctx, settings, params);
  if (err) {
    return {StorageStats{}, le::Wrapf(err, "Failed to fetch size & count for collection %s.%s",
                                      params.DB->Name(), params.CollName)};
  }
  return {SumStorageStats(per_shard), nullptr};
}

// Asks twice, since members of a replica set store their indexes separately and may differ in
// format version. If the primary reports a_1 and a secondary reports a_1 and b_1, the result is
// a_1, b_1: the set removes repeats and puts the names in order.
std::pair<std::vector<std::string>, LabeledError> LegacyIndexNames(const tdcontext::C& ctx,
                                                                   const retry::Settings& settings,
                                                                   const Params& params) {
  std::set<std::string> names;  // std::string orders by bytes
  for (quarro::readpref::Mode mode :
       {quarro::readpref::PrimaryMode, quarro::readpref::SecondaryPreferredMode}) {
    auto rp = quarro::readpref::New(mode);
    if (!rp) return {{}, le::NewFromError(rp.error())};
    auto [found, err] = fetchLegacyIndexNamesFromCollStats(ctx, settings, params, *rp);
    // The collection was dropped or its name now belongs to another one. Names found in an earlier
    // pass are discarded too, as they describe a collection that is no longer there to report on.
    if (qx::ErrorHasAnyCode(err, {qx::CollectionUUIDMismatch, qx::NamespaceNotFound})) {
      return {{}, nullptr};
    }
    if (err) {
      return {{},
              le::Wrapf(err,
                        "Failed to fetch legacy index for collection %s.%s with read "
                        "preference %#q",
                        params.DB->Name(), params.CollName, (*rp)->String())};
    }
    names.insert(found.begin(), found.end());
  }
  return {std::vector<std::string>(names.begin(), names.end()), nullptr};
}

}  // namespace tandry::util::collstats
