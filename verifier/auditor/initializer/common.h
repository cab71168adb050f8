// The part both initializer variants share: the sharded answer, the per-collection rules that
// turn one catalog row into a record (or drop it), and the shard keys at the start time. Not part
// of this directory's interface.

#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarro-go/option/option.h"
#include "quarro-go/uuid/uuid.h"
#include "verifier/auditor/ignorechecker/checker.h"
#include "verifier/auditor/initializer/initializer.h"
#include "verifier/shardkeylister/lister.h"
#include "verifier/speclist/lister.h"

namespace verifier::auditor::initializer {

using Records = std::map<quarrogo::uuid::UUID, collectionstate::Collection>;

class initCommon : public Initializer {
 public:
  explicit initCommon(Options opts);

  [[nodiscard]] base::Result<bool> IsSharded(const vcontext::Context& ctx) override;

 protected:
  // The rules of one row: the time-series refusal, the found-collection line, the TTL-index
  // guard, the skip reasons, then the record; nullopt for a row dropped without a record.
  // found_message is the found-collection line's message.
  [[nodiscard]] base::Result<std::optional<collectionstate::Collection>> recordFor(
      const ignorechecker::CollectionSpec& spec, const std::string& found_message) const;
  // Sets the shard keys of the recorded collections on a sharded cluster.
  [[nodiscard]] base::Error fetchShardingInformation(const vcontext::Context& ctx,
                                                     quarro::bson::Timestamp start,
                                                     Records& records);
  static std::vector<collectionstate::Collection> List(Records records);

  const vsettings::Settings settings_;
  const shared::logger::Logger logger_;
  const watcher::Client watcher_;
  const namespacefilter::Filter filter_;
  const ignorechecker::Checker ignoreChecker_;
  const bool failOnTTLIndex_;
  const shardkeylister::Lister shardKeyLister_;
  quarrogo::option::Option<bool> isSharded_;
};

// The refusal of a time-series collection: "the `<ns>` collection is not supported: timeseries
// collections are unsupported"; null for any other type.
[[nodiscard]] base::Error errorOnTimeseries(const ignorechecker::CollectionSpec& spec);

// One row of the listing.
class catalogEntry final : public ignorechecker::CollectionSpec {
 public:
  std::string DB, Name, Type, Locale;
  quarrogo::uuid::UUID UUID;
  bool Capped = false;
  quarrogo::option::Option<int32_t> ExpireAfter;
  struct Index {
    std::string Name;
    quarrogo::option::Option<int32_t> ExpireAfterSeconds;
  };
  std::vector<Index> Indexes;

  quarrogo::option::Option<std::string> CollationLocale() const override {
    if (Locale.empty()) return {};
    return quarrogo::option::Some(Locale);
  }
  std::string Collection() const override { return Name; }
  std::string CollectionType() const override { return Type; }
  quarrogo::uuid::UUID CollectionUUID() const override { return UUID; }
  std::string Database() const override { return DB; }
  quarrogo::option::Option<int32_t> ExpireAfterSeconds() const override { return ExpireAfter; }
  bool IsCapped() const override { return Capped; }
  std::string Namespace() const override { return base::Sprintf("%s.%s", DB, Name); }
  quarrogo::option::Option<ignorechecker::TTLIndex> TTLIndex() const override {
    for (const Index& i : Indexes) {
      if (auto [exp, ok] = i.ExpireAfterSeconds.Get(); ok) {
        return quarrogo::option::Some(ignorechecker::TTLIndex{i.Name, exp});
      }
    }
    return {};
  }

  // The row's fields by key; missing ones and nulls keep their zero values, floating-point
  // expiries are truncated. A key of another type fails.
  [[nodiscard]] base::Error Decode(std::span<const uint8_t> bytes);
};

// Stores rec under its UUID; a later row of a UUID replaces the earlier record, with a debug line
// when their namespaces differ (a sharded cluster lists one row per shard).
void storeCatalogRecord(const shared::logger::Logger& logger, Records& records,
                        collectionstate::Collection rec);

class initializerGTE60 final : public initCommon {
 public:
  using initCommon::initCommon;
  [[nodiscard]] base::Result<std::vector<collectionstate::Collection>> Collections(
      const vcontext::Context& ctx, quarro::bson::Timestamp start) override;
};

class initializerLT60 final : public initCommon {
 public:
  initializerLT60(Options opts, speclist::Lister lister)
      : initCommon(std::move(opts)), specLister_(std::move(lister)) {}
  [[nodiscard]] base::Result<std::vector<collectionstate::Collection>> Collections(
      const vcontext::Context& ctx, quarro::bson::Timestamp start) override;

 private:
  [[nodiscard]] base::Result<std::vector<collectionstate::Collection>> listCollectionsForDB(
      const vcontext::Context& ctx, const std::string& db, quarro::bson::Timestamp start) const;
  const speclist::Lister specLister_;
};

}  // namespace verifier::auditor::initializer
