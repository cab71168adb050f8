// collectionInfo: what the metadata checker knows of one collection on one side: its namespace,
// its UUID, its catalog listing entry, and later its index table and shard key. It is also the
// collection view the verifier's ignore checker asks why a collection is not verified.
// indexStatsEntry is one row of a collection's index table.
//
//   auto info = collectionInfo::New("source", {"db", "c"}, listing_entry);
//   if (info && info->IsIgnored(settings)) ...
//
// An entry belongs to one task at a time (the run gives every namespace to one task); the
// accessors never fail, since New reads every option they answer from.

#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/quarro/database.h"
#include "quarro-go/option/option.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/namespace/namespace.h"
#include "verifier/auditor/ignorechecker/checker.h"
#include "verifier/vsettings/vsettings.h"

namespace verifier::metadatachecks {

// One decoded row of the index statistics aggregation ("spec", "ready", "missingFromShards",
// "inconsistentOptions").
struct indexStatsEntry {
  // The index spec of the first entry the aggregation met for the index.
  quarro::bson::D Spec;
  // No shard is still building the index.
  bool Ready = false;
  // The shards of the cluster that lack the index.
  std::vector<std::string> MissingFromShards;
  // The {k, v} option pairs that are not in every shard's spec of the index.
  std::vector<quarro::bson::D> InconsistentOptions;
};

class collectionInfo final : public auditor::ignorechecker::CollectionSpec {
 public:
  // The entry of ns on side ("source" or "destination"). Fails when the listing's UUID is not a
  // UUID, or when the option "capped" is not a boolean, "expireAfterSeconds" not a number, or
  // "collation" not a document whose "locale" (when present) is a text; each error names the
  // side, the namespace and the option.
  [[nodiscard]] static base::Result<collectionInfo> New(std::string_view side,
                                                        shared::ns::Namespace ns,
                                                        quarro::CollectionSpecification spec);

  const shared::ns::Namespace& ns() const { return ns_; }
  // Absent when the listing gave none.
  const std::optional<quarrogo::uuid::UUID>& uuid() const { return uuid_; }
  // The listing entry; read-only.
  const quarro::CollectionSpecification& spec() const { return spec_; }

  bool IsView() const { return spec_.Type == "view"; }

  // The ignore checker's questions, in its interface's order.
  // "collation.locale"; absent without a collation or without a locale.
  quarrogo::option::Option<std::string> CollationLocale() const override;
  std::string Collection() const override { return ns_.Coll; }
  std::string CollectionType() const override { return spec_.Type; }
  // The all-zero UUID when absent.
  quarrogo::uuid::UUID CollectionUUID() const override;
  std::string Database() const override { return ns_.DB; }
  // "expireAfterSeconds" truncated toward zero and held to the 32-bit range (NaN: 0); absent when
  // the option is.
  quarrogo::option::Option<int32_t> ExpireAfterSeconds() const override;
  // "capped" is present and true.
  bool IsCapped() const override { return capped_; }
  // Database "." Collection.
  std::string Namespace() const override { return ns_.String(); }
  // The first index of the table (in name order) whose spec has a top-level
  // "expireAfterSeconds": its value when a 32-bit integer, else 0. Absent without such an index
  // (and before the table is filled).
  quarrogo::option::Option<auditor::ignorechecker::TTLIndex> TTLIndex() const override;

  // The ignore checker's reasons under settings, without "NotCollectionType". Computed on the
  // first call and kept: later calls return the first answer whatever settings they pass.
  const auditor::ignorechecker::SkipReasons& IgnoreReasons(
      const vsettings::Settings& settings) const;
  bool IsIgnored(const vsettings::Settings& settings) const {
    return !IgnoreReasons(settings).empty();
  }

  // Filled by the index fetch; absent when index checks are skipped, for views, and for
  // namespaces that exist on the destination only.
  std::optional<std::map<std::string, indexStatsEntry>> indexes;
  // Set on a source entry by the index fetch when its table and its destination namespace's match
  // outright (Checker::indexesMatchOutright): the namespace's check has no index left to compare.
  bool indexesMatch = false;
  // Filled by the shard key fetch for sharded collections only; never empty when present.
  std::optional<quarro::bson::D> shardKey;

 private:
  collectionInfo() = default;

  shared::ns::Namespace ns_;
  std::optional<quarrogo::uuid::UUID> uuid_;
  quarro::CollectionSpecification spec_;
  // Read from spec_.Options by New.
  bool capped_ = false;
  std::optional<int32_t> expire_after_seconds_;
  std::optional<std::string> collation_locale_;
  mutable std::optional<auditor::ignorechecker::SkipReasons> ignoreReasons_;
};

// The collection information of one side, by namespace.
using collectionInfoMap = std::map<shared::ns::Namespace, collectionInfo>;

}  // namespace verifier::metadatachecks
