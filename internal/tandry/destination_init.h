// The records of destination initialization: what the phase hands to its helper, what creating
// and configuring one destination collection takes and returns, and the creation names of the
// source catalog's namespaces (a collection is created as "tandry.tmp.<source UUID>" and renamed,
// a view under its own name). Plain values; the functions here are pure and any task may call
// them. The coordinator's operations that use them are declared in tandry.h.
//
//   auto [names, tmp] = convertSrcDBSpecsToTempNamespaceSet(ctx, specs);
//   tmp["shop"]["orders"];   // "tandry.tmp.6f1c..."

#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/tandry/constants/constants.h"
#include "internal/tandry/indexcatalog/index_info.h"
#include "internal/tandry/indexcatalog/index_reader.h"
#include "internal/tandry/listcatalogspec/listcatalogspec.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/util/namespaceset/namespace_set.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-go/uuid/uuid.h"

namespace tandry {

// The prefix of the provisional names the sync gives destination collections.
inline constexpr std::string_view kTempCollNamePrefix = "tandry.tmp.";

// "tandry.tmp." and the UUID's canonical (lower-case, hyphenated) text.
std::string TempCollectionName(const quarrogo::uuid::UUID& uuid);

// database -> own name -> creation name.
using TmpNamespaceMap = std::map<std::string, std::map<std::string, std::string>>;
// database -> own name -> destination UUID (the global state's initializationDstUUIDs).
using InitializationDstUUIDs = std::map<std::string, std::map<std::string, quarrogo::uuid::UUID>>;
// namespace text -> indexes, for the index summary.
using NamespaceIndexTable = std::map<std::string, std::vector<indexcatalog::IndexInfoPtr>>;

// (database, own name) of every catalog entry.
util::namespaceset::NamespaceSet convertSrcDBSpecsToNamespaceSet(
    const listcatalogspec::SpecTable& specs);
// The set of (database, creation name) and the table of creation names; a creation name that two
// entries share (a rename on the source during the listing) is logged and kept once.
std::pair<util::namespaceset::NamespaceSet, TmpNamespaceMap> convertSrcDBSpecsToTempNamespaceSet(
    const tdcontext::C& ctx, const listcatalogspec::SpecTable& specs);

struct initializeCollectionsAndIndexesHelperArgs {
  std::vector<std::string> dbNames;   // in the listing's order
  std::vector<std::string> shardIDs;  // ascending; empty for a replica set
  listcatalogspec::SpecTable srcDBSpecs;
  bool isShardable = false;
  quarro::bson::Timestamp afterClusterTime;
  std::string tandryID;
  TmpNamespaceMap tmpNamespaceMap;
};

struct CreateFields {
  std::string DbName = {};
  std::string DstDBName = {};
  std::string SrcCollName = {};
  std::string DstCollName = {};
  quarro::bson::Raw CollOptions = {};
};

struct applyCollectionConfigArgs {
  std::shared_ptr<const util::dbtypes::SourceDatabase> srcDB;
  quarrogo::uuid::UUID srcUUID;
  std::shared_ptr<const util::dbtypes::DestinationDatabase> dstDB;
  quarrogo::uuid::UUID dstUUID;
  listcatalogspec::Spec spec;
  quarro::bson::Timestamp afterClusterTime;
  std::optional<constants::BuildIndexesEnum> buildIndexesOpt;
  std::vector<std::string> shardIDs;
  // The caller's working copy. REQUIRES: not null.
  hiddenflags::NamespaceSet* remainingNssToSkipPresplitting = nullptr;
};

struct applyCollectionConfigResult {
  std::vector<indexcatalog::IndexInfoPtr> srcIndexes;
  std::vector<indexcatalog::IndexInfoPtr> dstIndexes;
  ShardCollectionResult shardCollectionResult;
};

struct initializeUUIDEntryArgs {
  quarrogo::uuid::UUID srcUUID;
  quarrogo::uuid::UUID dstUUID;
  listcatalogspec::Spec spec;
  ShardCollectionResult shardCollectionResult;
  bool hasUniqueIndex = false;
  bool hasTTLIndex = false;
};

// The five counts over a collection's source indexes.
struct sourceIndexCounts {
  int32_t all = 0;
  int32_t hashed = 0;
  int32_t unique = 0;
  int32_t ttl = 0;
  int32_t hidden = 0;
};
sourceIndexCounts countSourceIndexes(const std::vector<indexcatalog::IndexInfoPtr>& indexes);

}  // namespace tandry
