// IndexReader lists the indexes of one collection on one cluster as IndexInfo values, one per
// index name, merged on the server across every shard that holds the collection. Clusters from
// 6.0 are read with $listCatalog (sent with the collection UUID, so a renamed collection is
// followed under its new name), older ones with $indexStats. SanitizeSpec builds a source index
// on the destination in a scratch collection and reads it back, giving the source spec in the
// form the destination server stores it.
//
//   auto reader = NewIndexReader(db, "orders", clienttype::Source, uuid, settings);
//   auto [infos, err] = reader->ListIndexes(ctx, start_ts);
//
// Thread-safety: a reader is used by one task at a time (a listing stores a renamed collection's
// new name in the reader). SanitizeSpec keeps no state and may run anywhere.

#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/tandry/indexcatalog/index_info.h"
#include "internal/tandry/retry/retry.h"
#include "internal/tandry/util/dbtypes/interfaces.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-go/clienttype/client_type.h"
#include "quarro-go/uuid/uuid.h"

namespace tandry::util::dbtypes {
class DestinationClient;
}  // namespace tandry::util::dbtypes

namespace tandry::indexcatalog {

using ClusterTime = std::optional<quarro::bson::Timestamp>;
using IndexInfoPtr = std::shared_ptr<const IndexInfo>;

// Scratch collections of SanitizeSpec are this prefix and a random UUID, in the metadata database.
inline constexpr std::string_view kSanitizationCollectionPrefix = "index-sanitization-";

class IndexReader {
 public:
  // A listing of every index; an empty list when the reader has no collection name or the
  // collection was dropped. Transient errors and renames are absorbed by the retry engine; giving
  // up fails with "failed to iterate cursor to list indexes with command: <command>".
  [[nodiscard]] std::pair<std::vector<IndexInfoPtr>, LabeledError> ListIndexes(
      const tdcontext::C& ctx, const ClusterTime& after_cluster_time);

  // The listing restricted to one index name: its record, or null when there is no such index.
  [[nodiscard]] std::pair<IndexInfoPtr, LabeledError> ListIndex(
      const tdcontext::C& ctx, const ClusterTime& after_cluster_time,
      const std::string& index_name);

  // The collection's current name: the last one a listing used.
  const std::string& CollName() const { return collName_; }
  const std::optional<quarrogo::uuid::UUID>& CollUUID() const { return collUUIDOpt_; }

 private:
  friend std::unique_ptr<IndexReader> NewIndexReader(util::dbtypes::UnsafeDatabasePtr db,
                                                     std::string coll_name,
                                                     quarrogo::clienttype::ClientType client_type,
                                                     const quarrogo::uuid::UUID& coll_uuid,
                                                     retry::Settings settings);
  friend std::pair<quarro::bson::D, LabeledError> SanitizeSpec(
      const tdcontext::C& ctx, const retry::Settings& settings,
      const util::dbtypes::DestinationClient& destination, IndexInfo source);

  IndexReader(util::dbtypes::UnsafeDatabasePtr db, std::string coll_name,
              std::optional<quarrogo::uuid::UUID> coll_uuid,
              quarrogo::clienttype::ClientType client_type, retry::Settings settings)
      : db_(std::move(db)),
        collName_(std::move(coll_name)),
        collUUIDOpt_(coll_uuid),
        clientType_(std::move(client_type)),
        retrySettings_(std::move(settings)) {}

  std::pair<std::vector<IndexInfoPtr>, LabeledError> listIndexes(
      const tdcontext::C& ctx, const ClusterTime& after_cluster_time,
      const std::optional<std::string>& index_name);

  util::dbtypes::UnsafeDatabasePtr db_;  // shared, immutable
  std::string collName_;
  std::optional<quarrogo::uuid::UUID> collUUIDOpt_;
  quarrogo::clienttype::ClientType clientType_;
  retry::Settings retrySettings_;
};

// A reader of db.coll_name that sends coll_uuid with $listCatalog.
// REQUIRES: coll_uuid is not all zeros (a zero UUID is a programming error that ends the process).
std::unique_ptr<IndexReader> NewIndexReader(util::dbtypes::UnsafeDatabasePtr db,
                                            std::string coll_name,
                                            quarrogo::clienttype::ClientType client_type,
                                            const quarrogo::uuid::UUID& coll_uuid,
                                            retry::Settings settings);

// The source spec as the destination normalises it: the spec without its collation is created
// (ignoring options the destination does not know) in a scratch collection of the metadata
// database, read back like any destination index, and given the source's collation element back
// in the position of the read-back collation. The scratch collection is dropped on every way out
// once it was created; a failed drop is only logged.
[[nodiscard]] std::pair<quarro::bson::D, LabeledError> SanitizeSpec(
    const tdcontext::C& ctx, const retry::Settings& settings,
    const util::dbtypes::DestinationClient& destination, IndexInfo source);

// The relaxed Extended JSON text of doc, or "<unable to format document>".
std::string createExtJSONString(const quarro::bson::D& doc);

// The commands a listing sends for collection coll (exposed for tests).
// $listCatalog: {aggregate, pipeline, cursor: {}, readConcern: {level: "majority",
// afterClusterTime?}}.
quarro::bson::D ListCatalogCommand(const std::string& coll, const ClusterTime& after_cluster_time,
                                   const std::optional<std::string>& index_name);
// $indexStats: {aggregate, pipeline, cursor: {}, readConcern: {afterClusterTime}?}.
quarro::bson::D IndexStatsCommand(const std::string& coll, const ClusterTime& after_cluster_time,
                                  const std::optional<std::string>& index_name);
// The stages after $listCatalog that merge the per-shard catalog entries into one row per index.
std::vector<quarro::bson::D> ListCatalogMergeStages(const std::optional<std::string>& index_name);

}  // namespace tandry::indexcatalog
