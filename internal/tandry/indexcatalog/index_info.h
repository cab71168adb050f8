// IndexInfo: one index of one collection on one cluster as the index reader lists it across the
// shards (name, specification, on how many shards the collection lives, whether the build is done,
// where the index is missing, which options the shards disagree on), and the deferred options: the
// four index options (prepareUnique, unique, expireAfterSeconds, hidden) that destination indexes
// are built and compared without and that collMod applies at commit.
//
//   auto [opts, err] = info.GetCollModSpec(ctx);   // null opts: nothing to defer
//   quarro::bson::D built = info.SpecsWithoutCollModOptions();
//
// Thread-safety: the reader adjusts a value once (FixInconsistentWildcardProjectionOptions,
// AddSimpleCollationFieldIfOmitted) before handing it on; afterwards it is read-only and may be
// read from several routines.

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/reflect/type.h"
#include "eventlog/marshaler.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/value.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::tdcontext {
class C;
}  // namespace tandry::tdcontext

namespace tandry::indexcatalog {

using shared::labelederror::LabeledError;

// The deferred options.
inline const std::set<std::string, std::less<>> collModOptions = {"prepareUnique", "unique",
                                                                  "expireAfterSeconds", "hidden"};

// The element collation: {locale: "simple"}.
const quarro::bson::E& DefaultSimpleCollationSpec();

// The deferred options of one index in typed form; each field is set exactly when the spec held
// its key. Persisted with the index's correction record.
struct IndexCollModOptions {
  std::optional<bool> PrepareUnique = std::nullopt;          // "prepareUnique"
  std::optional<bool> Unique = std::nullopt;                 // "unique"
  std::optional<int32_t> ExpireAfterSeconds = std::nullopt;  // "expireAfterSeconds"
  std::optional<bool> Hidden = std::nullopt;                 // "hidden"

  friend bool operator==(const IndexCollModOptions&, const IndexCollModOptions&) = default;
};

// One property of an index collMod ({collMod, index: {name, <properties in order>}}).
using IndexPropertyName = std::string;
struct IndexProperty {
  IndexPropertyName Name;
  quarro::bson::Value Value;

  friend bool operator==(const IndexProperty&, const IndexProperty&) = default;
};

// The collMod's index document: {name, then each property in order}.
quarro::bson::D IndexCollModDocument(const std::string& index_name,
                                     const std::vector<IndexProperty>& properties);
// "[{prepareUnique true} {hidden true}]", the form the collMod log lines print.
std::string IndexPropertiesText(const std::vector<IndexProperty>& properties);

class IndexInfo final : public eventlog::LogObjectMarshaler {
 public:
  std::string Name;                                  // "_id"
  quarro::bson::D Spec;                              // "spec": v, key, name and the options
  int64_t NumShards = 0;                             // "numShards"
  bool Ready = false;                                // "ready": built on every shard that has it
  std::vector<std::string> MissingFromShards;        // "missingFromShards"
  std::vector<quarro::bson::D> InconsistentOptions;  // "inconsistentOptions": {k, v} per option

  // The spec's elements whose key is in keys, in spec order.
  quarro::bson::D getFilteredSpec(const std::set<std::string, std::less<>>& keys) const;

  // The deferred options, or null when the spec holds none. expireAfterSeconds is converted to a
  // 32-bit integer (fraction dropped); one above 2147483647 or of a non-numeric type fails with a
  // nonTransientError "Unable to handle TTL value over int32 limit: <why>" naming the index.
  [[nodiscard]] std::pair<std::shared_ptr<IndexCollModOptions>, LabeledError> GetCollModSpec(
      const tdcontext::C& ctx) const;

  // The spec as the destination builds it: unique, prepareUnique and hidden left out, an
  // expireAfterSeconds kept in place as the 32-bit 2147483647 (an expiry that never fires).
  quarro::bson::D SpecsWithoutCollModOptions() const;

  // Whether both are the same index once the deferred options are set aside. Symmetric.
  bool SameSpecsWithoutCollModOptions(const tdcontext::C& ctx, const IndexInfo& other) const;

  bool PartiallyExists() const { return !MissingFromShards.empty(); }
  bool HasInconsistentSpecs() const { return !InconsistentOptions.empty(); }

  // Wildcard projections that differ only in field order count as the same: when every shard
  // (at least NumShards entries) reports one equal to the first, the wildcardProjection entries
  // leave InconsistentOptions.
  void FixInconsistentWildcardProjectionOptions(const tdcontext::C& ctx);
  // Appends DefaultSimpleCollationSpec unless the spec names a collation or is of version 1.
  void AddSimpleCollationFieldIfOmitted();

  // Predicates over the top level of Spec; a missing or wrongly typed field reads as false.
  bool IsHashed() const;
  bool IsUnique() const;
  bool IsTTL() const;
  bool IsHidden() const;
  bool HasPartialFilterExpression() const;

  // The key document, or the lookup error (missing, not a document).
  [[nodiscard]] base::Result<quarro::bson::D> Key() const;
  // The collation document; without a collation {collation: {locale: "simple"}}; a collation that
  // is not a document gives the lookup error.
  [[nodiscard]] base::Result<quarro::bson::D> NormalizedCollation() const;

  // indexInfo: {indexName, spec, ready, numShards, missingFromShards, inconsistentOptions}.
  void MarshalEventObject(eventlog::Event& e) const override;
};

// MarshalEventObject of info; a null info writes nothing.
void MarshalIndexInfo(const IndexInfo* info, eventlog::Event& e);

// A list of indexes, for logging: one log object per index, in list order.
class IndexInfoSlice final : public eventlog::LogArrayMarshaler {
 public:
  IndexInfoSlice() = default;
  explicit IndexInfoSlice(std::vector<std::shared_ptr<const IndexInfo>> infos)
      : infos_(std::move(infos)) {}
  const std::vector<std::shared_ptr<const IndexInfo>>& infos() const { return infos_; }
  void MarshalEventArray(eventlog::Array& a) const override;

 private:
  std::vector<std::shared_ptr<const IndexInfo>> infos_;
};

// A reader row decoded into an IndexInfo (keys as in the field comments above); a field of the
// wrong type fails with the decoder's error.
[[nodiscard]] base::Result<IndexInfo> DecodeIndexInfo(std::span<const uint8_t> row);

TANDRY_DESCRIBED(IndexCollModOptions);

}  // namespace tandry::indexcatalog
