/*
 * Validates and splits namespace texts, reads the cluster time out of a raw reply, and builds
 * small BSON documents for read concerns and filters. The two split functions share one error
 * text: SplitNamespaceChecked returns it, and SplitNamespace, built on top of it, panics with it.
 * No state is kept between calls, so each result depends on the arguments alone.
 */
#include "quarro-go/quarroext/catalog.h"

#include <algorithm>

#include "base/format.h"
#include "base/panic.h"
#include "quarro-driver/bson/value.h"

namespace quarrogo::quarroext {
namespace {

// Each character is listed once, which keeps duplicates out of the message built by
// CheckDBNameValidity.
constexpr std::string_view kProhibitedDBNameCharacters = "/\\ \".$*<>:|?";

base::Error InvalidNamespace(std::string_view ns) {
  return base::Errorf("Invalid QuarroDB namespace: %#q", ns);
}

}  // namespace

std::string_view ClusteredResultString(ClusteredResult result) {
  switch (result) {
    case ClusteredResult::kClusteredGone:
      return "clusteredGone";
    case ClusteredResult::kIsClustered:
      return "isClustered";
    case ClusteredResult::kNotClustered:
      return "notClustered";
  }
  return "";
}

base::Error CheckDBNameValidity(std::string_view name) {
  if (name.empty()) return base::New("database string cannot be empty");
  // The limit counts bytes, not characters: 63 bytes pass, 64 are refused, and a two-byte UTF-8
  // letter uses up two.
  if (name.size() >= 64) {
    return base::Errorf("database name (%#q) cannot be larger than or equal to 64 bytes", name);
  }
  std::string found;
  // Looping over the prohibited set instead of the name reports a repeated character once: "a?b?c"
  // yields "?" and the singular wording.
  for (char c : kProhibitedDBNameCharacters) {
    if (name.find(c) != std::string_view::npos) found += c;
  }
  if (found.empty()) return nullptr;
  // For "a b/c" the loop collects "/" and then the space; sorting puts the space first.
  std::sort(found.begin(), found.end());
  return base::Errorf("%#q cannot be a database name because it contains %s (%s)", name,
                      found.size() == 1 ? "an invalid character" : "invalid characters", found);
}

base::Result<std::pair<std::string, std::string>> SplitNamespaceChecked(std::string_view ns) {
  // Only the first dot separates, so "db." gives an empty collection name and no error.
  const size_t dot = ns.find('.');
  if (dot == std::string_view::npos) return base::Unexpected(InvalidNamespace(ns));
  return std::pair<std::string, std::string>(ns.substr(0, dot), ns.substr(dot + 1));
}

std::pair<std::string, std::string> SplitNamespace(std::string_view ns) {
  auto split = SplitNamespaceChecked(ns);
  if (!split) base::Panic(split.error().Message());
  return *std::move(split);
}

base::Result<quarro::bson::Timestamp> GetClusterTime(quarro::bsoncore::Document raw) {
  if (raw.bytes().empty()) return base::Unexpected(base::New("raw entry passed in was nil"));
  // The outer field is looked up by itself first so that its absence gets a different message from
  // a missing inner field.
  auto cluster_time = raw.LookupErr("$clusterTime");
  if (!cluster_time) {
    return base::Unexpected(base::Wrap(cluster_time.error(), "entry had no `$clusterTime` field"));
  }
  auto time = raw.LookupErr("$clusterTime", "clusterTime");
  if (!time) return base::Unexpected(base::Wrap(time.error(), "entry had no `clusterTime` field"));
  auto ts = time->TimestampOK();
  if (!ts)
    return base::Unexpected(base::New("entry's `clusterTime` field was not a BSON timestamp"));
  return quarro::bson::Timestamp{ts->t, ts->i};
}

quarro::bson::D MajorityReadConcernWithAfterClusterTime(
    std::optional<quarro::bson::Timestamp> cluster_time) {
  quarro::bson::D rc{{"level", "majority"}};
  if (cluster_time) rc.push_back({"afterClusterTime", *cluster_time});
  return rc;
}

quarro::bson::D ReadConcernForAfterClusterTime(quarro::bson::Timestamp cluster_time) {
  return quarro::bson::D{{"afterClusterTime", cluster_time}};
}

quarro::bson::D GetConfigCollectionsUnshardedPredicate() {
  return quarro::bson::D{{"$expr", quarro::bson::D{{"$not", "$unsplittable"}}}};
}

}  // namespace quarrogo::quarroext
