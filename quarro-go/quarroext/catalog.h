// Small catalog helpers that need no server: database-name rules, namespace texts, the cluster
// time of a reply, the feature-compatibility document, and the read-concern and filter documents
// that other components put into their catalog commands. Pure functions; call from any thread.

#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-driver/bsoncore/document.h"

namespace quarrogo::quarroext {

// Whether a collection, looked for by its UUID in one database, is clustered.
enum class ClusteredResult { kClusteredGone, kIsClustered, kNotClustered };
// "clusteredGone", "isClustered", "notClustered".
std::string_view ClusteredResultString(ClusteredResult result);

// The feature-compatibility document of a cluster (admin.system.version, _id
// "featureCompatibilityVersion").
struct FCVDoc {
  std::string Version;                         // "version"
  std::optional<std::string> PreviousVersion;  // "previousVersion"
  std::optional<std::string> TargetVersion;    // "targetVersion"

  // True while the cluster moves between versions: either optional field is present.
  bool IsUpgradingOrDowngrading() const {
    return PreviousVersion.has_value() || TargetVersion.has_value();
  }
};

// Refuses the empty name, names of 64 bytes or more, and names holding any of / \ space " . $ * <
// > : | ? (named once each, in byte order).
[[nodiscard]] base::Error CheckDBNameValidity(std::string_view name);

// The database (before the first dot) and the collection (all of the rest, dots included).
// REQUIRES: the text holds a dot; a text without one ends the process with
// "Invalid QuarroDB namespace: %#q". Texts from outside the program go through
// SplitNamespaceChecked.
std::pair<std::string, std::string> SplitNamespace(std::string_view ns);

// As SplitNamespace, but a text without a dot is a returned error with the same message (for
// namespaces read from server replies).
[[nodiscard]] base::Result<std::pair<std::string, std::string>> SplitNamespaceChecked(
    std::string_view ns);

// The timestamp at $clusterTime.clusterTime of a reply. An empty document (no bytes) is "raw entry
// passed in was nil".
[[nodiscard]] base::Result<quarro::bson::Timestamp> GetClusterTime(quarro::bsoncore::Document raw);

// {level: "majority"}, with afterClusterTime when a time is given.
quarro::bson::D MajorityReadConcernWithAfterClusterTime(
    std::optional<quarro::bson::Timestamp> cluster_time);

// {afterClusterTime: cluster_time}, without a level.
quarro::bson::D ReadConcernForAfterClusterTime(quarro::bson::Timestamp cluster_time);

// {$expr: {$not: "$unsplittable"}}: the config.collections entries not marked unsplittable.
quarro::bson::D GetConfigCollectionsUnshardedPredicate();

}  // namespace quarrogo::quarroext
