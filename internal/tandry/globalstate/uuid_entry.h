// UUIDEntry: the sync's record of one migrated collection. It ties the collection's UUID on the
// source to the UUID of the collection the sync created for it on the destination, and carries
// the collection's current names on both sides and the attributes later phases act on. Each entry
// is persisted as one document of the metadata collection `uuidMap`, keyed by the source UUID.
//
// Once published in the GlobalUUIDMap an entry is never changed: readers share it by pointer and
// every change publishes a changed copy (ShallowCopy). The collation and the capped spec may be
// shared between such copies, so they are immutable too; the getters that hand them out copy.
// A published entry may be read from any number of threads at once.
//
//   auto e = NewUUIDEntryWithOpts("shop", "orders", "orders", src, dst,
//                                 {.Sharded = quarrogo::option::Some(true)});
//   base::Result<std::vector<uint8_t>> doc = MarshalUUIDEntry(*e);

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "eventlog/marshaler.h"
#include "quarro-driver/bson/document.h"
#include "quarro-go/option/option.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::globalstate {

using quarrogo::uuid::UUID;

// Capped-collection limits, each independently optional.
struct CappedSpec {
  std::optional<int64_t> Size;  // bytes
  std::optional<int64_t> Max;   // documents

  // "{size: <n>, max: <n>}", each number in decimal or "nil" when absent.
  std::string String() const;
  CappedSpec clone() const { return *this; }

  friend bool operator==(const CappedSpec&, const CappedSpec&) = default;
};

class UUIDEntry final : public eventlog::LogObjectMarshaler {
 public:
  // The fields in their persisted order (see MarshalUUIDEntry).
  UUID SrcUUID;
  UUID DstUUID;
  // Null when the collection has no collation; never changed once set (shared with copies).
  std::shared_ptr<const quarro::bson::D> Collation;
  // Null for a collection that is not capped; never changed once set (shared with copies).
  std::shared_ptr<const globalstate::CappedSpec> CappedSpec;
  bool Clustered = false;
  bool HasUniqueIndex = false;
  bool HasTTLIndex = false;
  bool Sharded = false;
  bool HasDummyShardKeyIndex = false;
  std::string ValidationLevel;
  bool PrepareConstraintValidationLevel = false;
  std::string DbName;
  std::string SrcCollName;  // empty: dropped on the source
  std::string DstCollName;  // empty: dropped on the destination
  bool IsDstUUIDUpdatedInCCPhase = false;

  const UUID& GetSrcUUID() const { return SrcUUID; }
  const UUID& GetDstUUID() const { return DstUUID; }
  // A copy of the collation's elements; absent stays absent.
  std::optional<quarro::bson::D> GetCollation() const;
  // A copy of the capped spec, or absent.
  std::optional<globalstate::CappedSpec> GetCappedSpec() const;
  const std::string& GetDBName() const { return DbName; }
  const std::string& GetSrcCollName() const { return SrcCollName; }
  const std::string& GetDstCollName() const { return DstCollName; }
  bool GetHasDummyShardKeyIndex() const { return HasDummyShardKeyIndex; }
  bool GetPrepareConstraintValidationLevel() const { return PrepareConstraintValidationLevel; }
  const std::string& GetValidationLevel() const { return ValidationLevel; }
  // The level is exactly "constraint" (case-sensitive).
  bool IsConstraintValidationLevel() const { return ValidationLevel == "constraint"; }
  bool IsDroppedOnSource() const { return SrcCollName.empty(); }
  bool IsDroppedOnDestination() const { return DstCollName.empty(); }

  // A new entry equal to this one, sharing the collation and the capped spec, except that
  // IsDstUUIDUpdatedInCCPhase is false.
  std::shared_ptr<UUIDEntry> shallowCopy() const;
  // A new entry equal to this one in every field, sharing nothing that a caller could change.
  std::shared_ptr<UUIDEntry> DeepCopy() const;

  // The fifteen-part text form used in log lines and messages:
  // "{srcUUID: ..., dstUUID: ..., collation: ..., cappedSpec: ..., clustered: ..., ...}".
  std::string String() const;
  // The log form: one object under "UUIDEntry".
  void MarshalEventObject(eventlog::Event& e) const override;

  friend bool operator==(const UUIDEntry& a, const UUIDEntry& b);
};

// The optional attributes of a new entry; an absent option leaves the field's zero value.
struct NewUUIDEntryOpts {
  quarrogo::option::Option<quarro::bson::D> Collation;
  quarrogo::option::Option<globalstate::CappedSpec> CappedSpec;
  quarrogo::option::Option<bool> Clustered;
  quarrogo::option::Option<bool> HasUniqueIndex;
  quarrogo::option::Option<bool> HasTTLIndex;
  quarrogo::option::Option<bool> Sharded;
  quarrogo::option::Option<std::string> ValidationLevel;
  quarrogo::option::Option<bool> PrepareConstraintValidationLevel;
};

// A new entry with the given names, UUIDs and the options' attributes; the dummy-index and
// destination-UUID flags start false. Nothing is checked here: the map checks the UUIDs when the
// entry is inserted.
std::shared_ptr<UUIDEntry> NewUUIDEntryWithOpts(std::string db_name, std::string src_coll_name,
                                                std::string dst_coll_name, const UUID& src_uuid,
                                                const UUID& dst_uuid, const NewUUIDEntryOpts& opts);

// The capped spec of a collection's options document (as the catalog lists it), from `size` and
// `max` alone: a spec only when `size` is present (null counts as absent), whatever `max` holds.
// A malformed document, or a `size` or `max` that is no 64-bit integer, gives "failed to
// unmarshal capped collection options" with the collection name as metadata.
std::pair<std::optional<CappedSpec>, shared::labelederror::LabeledError> GetCappedCollectionOptions(
    std::span<const uint8_t> options, const std::string& coll_name);

// The persisted document of an entry. Keys in this order; `_id` and `dstUUID` are binaries of
// subtype 4, numbers int64, flags booleans:
//   _id, dstUUID                       always
//   collation                          an embedded document; left out when absent or empty
//   cappedSpec                         {size, max}, each left out when absent; left out when absent
//   clustered, hasUniqueIndex, hasTTLIndex, sharded, hasDummyShardKeyIndex
//                                      left out when false
//   validationLevel                    left out when empty
//   prepareConstraintValidationLevel   left out when false
//   dbName, srcCollName, dstCollName, isDstUUIDUpdatedInCCPhase
//                                      always, also when empty or false
[[nodiscard]] base::Result<std::vector<uint8_t>> MarshalUUIDEntry(const UUIDEntry& entry);

// The entry of a persisted document. Keys may come in any order; unknown keys are ignored, a
// missing or null field keeps its zero value; a field of the wrong type is an error.
[[nodiscard]] base::Result<std::shared_ptr<UUIDEntry>> UnmarshalUUIDEntry(
    std::span<const uint8_t> document);

}  // namespace tandry::globalstate
