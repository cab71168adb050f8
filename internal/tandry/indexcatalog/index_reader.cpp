/*
 * Builds the aggregations that list a collection's indexes, runs them under the retry engine and
 * turns the rows into normalised specs. Both public listing calls end in listIndexes, which picks
 * $indexStats or $listCatalog by a version flag of the database, decodes the rows inside the
 * retried step and then adjusts each spec on the client. The command builders depend on their
 * arguments alone, so their output can be compared without a server. The state a listing changes
 * is the reader's collection name, set on each attempt to the name the retry engine hands in.
 */
#include "internal/tandry/indexcatalog/index_reader.h"

#include "base/format.h"
#include "internal/tandry/invariant/invariant.h"
#include "quarro-driver/bson/extjson.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/quarro/cursor.h"
#include "quarro-go/quarroext/index/index.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::indexcatalog {

namespace {

namespace bson = quarro::bson;
namespace le = shared::labelederror;
using quarro::bson::A;
using quarro::bson::D;

constexpr std::string_view kListCatalog = "$listCatalog";
constexpr std::string_view kIndexStats = "$indexStats";

// The spec of one shard's index inside a $listCatalog row, after the two unwinds.
constexpr std::string_view kCatalogSpec = "catalogEntry.md.indexes.spec";

// The option pairs that some shards' specs hold and others lack: the union of every shard's
// {k, v} pairs minus their intersection.
D SetUnionOrIntersection(const char* op) {
  // The fold starts from the first shard's pairs and then meets them again as its first input,
  // which is harmless because a set united or intersected with itself is unchanged.
  return D{{"$reduce", D{{"input", "$specs"},
                         {"initialValue", D{{"$arrayElemAt", A{"$specs", int32_t{0}}}}},
                         {"in", D{{op, A{"$$value", "$$this"}}}}}}};
}

A ToArray(std::vector<D> stages) {
  A out;
  out.reserve(stages.size());
  for (D& s : stages) out.emplace_back(std::move(s));
  return out;
}

// Reads every row of cursor into an IndexInfo, closing the cursor on every way out.
std::pair<std::vector<IndexInfo>, LabeledError> ReadRows(const tdcontext::C& ctx,
                                                         quarro::Cursor& cursor) {
  std::vector<IndexInfo> out;
  LabeledError err;
  while (cursor.Next(ctx)) {
    base::Result<IndexInfo> info = DecodeIndexInfo(cursor.Current);
    if (!info) {
      err = le::NewFromErrorWithMsg(info.error(), "failed to decode an index listing row");
      break;
    }
    out.push_back(std::move(*info));
  }
  // Next returns false at the end of the rows and on a failure alike, so the cursor's error has to
  // be asked for; a decode error found in the loop takes precedence.
  if (!err && cursor.Err()) err = le::NewFromError(cursor.Err());
  (void)cursor.Close(ctx);
  // Rows decoded before the error are discarded, so a caller gets a full listing or none.
  if (err) return {{}, err};
  return {std::move(out), nullptr};
}

}  // namespace

std::string createExtJSONString(const bson::D& doc) {
  base::Result<std::string> text = bson::MarshalExtJSON(doc, false, false);
  // The text goes into a log message here, so a document that cannot be rendered yields a
  // placeholder and not an error.
  if (!text) return "<unable to format document>";
  return *text;
}

std::vector<D> ListCatalogMergeStages(const std::optional<std::string>& index_name) {
  const std::string spec(kCatalogSpec);
  std::vector<D> stages;
  // The set of shards is gathered before the unwinds, so a shard whose entry has no indexes still
  // counts in allShards. Rows without a shard field add nothing to the set, which makes numShards
  // 0 on a replica set.
  stages.push_back(D{{"$group", D{{"_id", bson::Null{}},
                                  {"catalogEntry", D{{"$push", "$$ROOT"}}},
                                  {"allShards", D{{"$addToSet", "$shard"}}}}}});
  stages.push_back(D{{"$unwind", D{{"path", "$catalogEntry"}}}});
  stages.push_back(D{{"$unwind", D{{"path", "$catalogEntry.md.indexes"}}}});
  // These fields must go before the specs are compared, or a difference in them would show up as
  // an inconsistent option.
  stages.push_back(D{{"$unset", A{spec + ".ns", spec + ".background"}}});
  stages.push_back(quarrogo::quarroext::index::NormalizeIndexDefinitionsStage(spec));
  // Each spec becomes an array of {k, v} pairs so that the set operators can compare it option by
  // option. Every row carries the same allShards, so $first loses nothing.
  stages.push_back(
      D{{"$group",
         D{{"_id", "$" + spec + ".name"},
           {"shards", D{{"$push", "$catalogEntry.shard"}}},
           {"specs", D{{"$push", D{{"$objectToArray", D{{"$ifNull", A{"$" + spec, D{}}}}}}}}},
           {"allShards", D{{"$first", "$allShards"}}},
           {"shardReadyStatuses", D{{"$push", "$catalogEntry.md.indexes.ready"}}}}}});
  // The filter has to follow the group, because only there does _id hold the index name.
  if (index_name) stages.push_back(D{{"$match", D{{"_id", *index_name}}}});
  // With allShards [s1, s2, s3] and an index on s1 and s2, numShards is 3 and missingFromShards is
  // [s3]. The spec is rebuilt from whichever shard's pairs were pushed first, and ready needs
  // every shard that has the index to be ready.
  stages.push_back(
      D{{"$project", D{{"numShards", D{{"$size", "$allShards"}}},
                       {"missingFromShards", D{{"$setDifference", A{"$allShards", "$shards"}}}},
                       {"spec", D{{"$arrayToObject", D{{"$first", "$specs"}}}}},
                       {"inconsistentOptions",
                        D{{"$setDifference", A{SetUnionOrIntersection("$setUnion"),
                                               SetUnionOrIntersection("$setIntersection")}}}},
                       {"ready", D{{"$allElementsTrue", "$shardReadyStatuses"}}}}}});
  return stages;
}

D ListCatalogCommand(const std::string& coll, const ClusterTime& after_cluster_time,
                     const std::optional<std::string>& index_name) {
  std::vector<D> stages{D{{std::string(kListCatalog), D{}}}};
  for (D& s : ListCatalogMergeStages(index_name)) stages.push_back(std::move(s));
  // The majority level is sent even without a time, so the listing reads catalog entries that
  // cannot be rolled back.
  D read_concern{{"level", "majority"}};
  if (after_cluster_time) read_concern.push_back({"afterClusterTime", *after_cluster_time});
  return D{{"aggregate", coll},
           {"pipeline", ToArray(std::move(stages))},
           {"cursor", D{}},
           {"readConcern", std::move(read_concern)}};
}

D IndexStatsCommand(const std::string& coll, const ClusterTime& after_cluster_time,
                    const std::optional<std::string>& index_name) {
  std::vector<D> stages{D{{std::string(kIndexStats), D{}}}};
  for (D& s : quarrogo::quarroext::index::IndexStatsPipeline(index_name)) {
    stages.push_back(std::move(s));
  }
  D cmd{{"aggregate", coll}, {"pipeline", ToArray(std::move(stages))}, {"cursor", D{}}};
  // Older servers are read without a read concern of their own unless a time is asked for.
  if (after_cluster_time) {
    cmd.push_back({"readConcern", D{{"afterClusterTime", *after_cluster_time}}});
  }
  return cmd;
}

std::unique_ptr<IndexReader> NewIndexReader(util::dbtypes::UnsafeDatabasePtr db,
                                            std::string coll_name,
                                            quarrogo::clienttype::ClientType client_type,
                                            const quarrogo::uuid::UUID& coll_uuid,
                                            retry::Settings settings) {
  invariant::Assert(nullptr, !coll_uuid.IsEmpty(),
                    "Use NewIndexReaderWithoutUUID if that's what you really want.");
  // make_unique cannot reach the private constructor; this function can, being a friend of the
  // class.
  return std::unique_ptr<IndexReader>(new IndexReader(
      std::move(db), std::move(coll_name), coll_uuid, std::move(client_type), std::move(settings)));
}

std::pair<std::vector<IndexInfoPtr>, LabeledError> IndexReader::ListIndexes(
    const tdcontext::C& ctx, const ClusterTime& after_cluster_time) {
  return listIndexes(ctx, after_cluster_time, std::nullopt);
}

std::pair<IndexInfoPtr, LabeledError> IndexReader::ListIndex(const tdcontext::C& ctx,
                                                             const ClusterTime& after_cluster_time,
                                                             const std::string& index_name) {
  auto [infos, err] = listIndexes(ctx, after_cluster_time, index_name);
  if (err) return {nullptr, err};
  if (infos.empty()) return {nullptr, nullptr};
  // The rows are grouped by index name and filtered to one name, so there is at most one record.
  return {infos.front(), nullptr};
}

std::pair<std::vector<IndexInfoPtr>, LabeledError> IndexReader::listIndexes(
    const tdcontext::C& ctx, const ClusterTime& after_cluster_time,
    const std::optional<std::string>& index_name) {
  if (collName_.empty()) return {{}, nullptr};

  // Chosen per cluster: a 5.0 source and a 7.0 destination are read differently.
  const bool index_stats =
      db_->VersionFlagIsEnabled(util::dbtypes::PerClientVersionFlag::ListCatalogNotSupported);
  const std::string_view command = index_stats ? kIndexStats : kListCatalog;
  const std::string description =
      index_name ? base::Sprintf("Running %s for index: %s.", command, *index_name)
                 : base::Sprintf("Running %s to list indexes.", command);

  using Rows = std::vector<IndexInfo>;
  auto retryer = retry::New<Rows>(retrySettings_)
                     .WithClientTypeLogField(clientType_)
                     .WithDatabaseLogField(db_->Name());
  if (collUUIDOpt_) retryer = retryer.WithCollectionUUIDLogField(*collUUIDOpt_);
  if (index_name) retryer = retryer.WithIndexNameLogField(*index_name);

  // Running the command and draining its cursor form one attempt, so a failure halfway through the
  // rows discards them and a new attempt starts with an empty list.
  auto [rows, last_name, err] = retryer.RunForUUIDAndTransientErrorsWithValue(
      ctx, description, collName_,
      [&](const tdcontext::C& c, retry::State&,
          const std::string& name) -> std::pair<Rows, LabeledError> {
        // Stored here and not from last_name after the call, because last_name is empty once the
        // collection is dropped.
        collName_ = name;
        if (index_stats) {
          const D cmd = IndexStatsCommand(name, after_cluster_time, index_name);
          auto [cursor, e] = db_->RunCommandCursorWithoutCollectionUUID(c, cmd);
          if (e) return {{}, e};
          return ReadRows(c, *cursor);
        }
        const D cmd = ListCatalogCommand(name, after_cluster_time, index_name);
        auto [cursor, e] = collUUIDOpt_ ? db_->RunCommandCursor(c, cmd, *collUUIDOpt_)
                                        : db_->RunCommandCursorWithoutCollectionUUID(c, cmd);
        if (e) return {{}, e};
        return ReadRows(c, *cursor);
      });
  (void)last_name;  // empty when the collection was dropped: then rows is empty too
  if (err) {
    return {{},
            le::Wrapf(err, "failed to iterate cursor to list indexes with command: %s", command)};
  }

  std::vector<IndexInfoPtr> out;
  out.reserve(rows.size());
  for (IndexInfo& info : rows) {
    info.FixInconsistentWildcardProjectionOptions(ctx);
    info.AddSimpleCollationFieldIfOmitted();
    // Taken before ModernizeSpec edits the spec in place, and after the two adjustments above, so
    // the logged pair of texts differs only by the conversion of legacy values.
    const std::string before = createExtJSONString(info.Spec);
    base::Result<bool> changed = quarrogo::quarroext::index::ModernizeSpec(&info.Spec);
    if (!changed) return {{}, le::NewFromError(changed.error())};
    if (*changed) {
      ctx.GetLogger()
          .Info()
          .Database(db_->Name())
          .Collection(collName_)
          .IndexName(info.Name)
          .Msg(base::Sprintf("Converting legacy index values from '%s' to '%s'", before,
                             createExtJSONString(info.Spec)));
    }
    // This moves info away, so it has to come after the log line that reads its name and spec.
    out.push_back(std::make_shared<const IndexInfo>(std::move(info)));
  }
  return {std::move(out), nullptr};
}

}  // namespace tandry::indexcatalog
