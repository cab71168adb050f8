// The metadata checker's mismatch records: collMismatch (a namespace on one side only, or a
// collection option that differs), indexMismatch and shardingMismatch. Each begins with the
// sharedFields and implements result::Mismatch: its log fields (MarshalEventObject) and the text
// an operator reads (String), which for a source older than 6.0 also says which DDL event may
// explain it. Plain values: build them, copy them, read them from any thread.
//
//   collMismatch m{.shared = fields, .mismatchType = missingNsOnDst};
//   logger.Warn().Object("mismatch", m).Msg(...);   // m.String() under mismatchDetails
//
// A record whose kind is outside its table, or that lacks a value its kind's text needs, is a
// programming error: String (and so MarshalEventObject) ends the process.

#pragma once

#include <optional>
#include <string>

#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-go/uuid/uuid.h"
#include "quarro-go/versions/versions.h"
#include "shared/namespace/namespace.h"
#include "verifier/result/mismatch.h"

namespace verifier::metadatachecks {

// The first part of every record.
struct sharedFields {
  // The source cluster's server version when the record was made.
  quarrogo::versions::ServerVersion srcVersion;
  // The namespace the record is about.
  shared::ns::Namespace ns;
  std::optional<quarrogo::uuid::UUID> srcUUID;
  std::optional<quarrogo::uuid::UUID> dstUUID;
};

using collMismatchType = std::string;
// The namespace exists only on the source (source UUID).
inline const collMismatchType missingNsOnDst{"missingNsOnDst"};
// The namespace exists only on the destination (destination UUID).
inline const collMismatchType extraNsOnDst{"extraNsOnDst"};
// A source option is absent on the destination (key, source value).
inline const collMismatchType missingSpecOnDst{"missingSpecOnDst"};
// A destination option is absent on the source (key, destination value).
inline const collMismatchType extraSpecOnDst{"extraSpecOnDst"};
// An option differs (key, both values).
inline const collMismatchType differentSpecOnDst{"differentSpecOnDst"};

using indexMismatchType = std::string;
inline const indexMismatchType missingIndexOnDst{"missingIndexOnDst"};
inline const indexMismatchType extraIndexOnDst{"extraIndexOnDst"};
// Both specs filled (the source's after sanitizing).
inline const indexMismatchType differentIndexSpecOnDst{"differentIndexSpecOnDst"};

using shardingMismatchType = std::string;
// Both sharded clusters; sharded on the source only (source key).
inline const shardingMismatchType onlySourceSharded{"onlySourceSharded"};
// Both sharded clusters; sharded on the destination only (destination key).
inline const shardingMismatchType onlyDestinationSharded{"onlyDestinationSharded"};
// The keys differ: the sharding entry or the source key (never both), and the destination key.
inline const shardingMismatchType shardKeysMismatch{"shardKeysMismatch"};
// Replica set source; a sharding entry, but the destination is not sharded (sharding entry).
inline const shardingMismatchType destinationNotSharded{"destinationNotSharded"};
// Replica set source; the destination is sharded without a sharding entry (destination key).
inline const shardingMismatchType missingShardingEntrySpecOnDst{"missingShardingEntrySpecOnDst"};

class collMismatch final : public result::Mismatch {
 public:
  sharedFields shared;
  collMismatchType mismatchType;
  // The option's name; empty for the two namespace kinds.
  std::string mismatchedSpecKey;
  std::optional<quarro::bson::RawValue> srcSpecVal;
  std::optional<quarro::bson::RawValue> dstSpecVal;

  collMismatch() = default;
  collMismatch(sharedFields shared_fields, collMismatchType type, std::string key = {},
               std::optional<quarro::bson::RawValue> src = std::nullopt,
               std::optional<quarro::bson::RawValue> dst = std::nullopt)
      : shared(std::move(shared_fields)),
        mismatchType(std::move(type)),
        mismatchedSpecKey(std::move(key)),
        srcSpecVal(std::move(src)),
        dstSpecVal(std::move(dst)) {}

  result::MismatchType GetMismatchType() const override { return result::CollectionMismatch; }
  bool HasDocumentMismatches() const override { return false; }
  // mismatchType, namespace, srcVersion, srcUUID and dstUUID when present, key when not empty,
  // srcSpecVal and dstSpecVal (short raw JSON, or ...MarshalErr), mismatchDetails.
  void MarshalEventObject(eventlog::Event& e) const override;
  void IsMismatch() const override {}
  std::string String() const override;
};

class indexMismatch final : public result::Mismatch {
 public:
  sharedFields shared;
  indexMismatchType mismatchType;
  std::string indexName;
  std::optional<quarro::bson::D> srcIndexSpec;
  std::optional<quarro::bson::D> dstIndexSpec;

  indexMismatch() = default;
  indexMismatch(sharedFields shared_fields, indexMismatchType type, std::string index_name,
                std::optional<quarro::bson::D> src = std::nullopt,
                std::optional<quarro::bson::D> dst = std::nullopt)
      : shared(std::move(shared_fields)),
        mismatchType(std::move(type)),
        indexName(std::move(index_name)),
        srcIndexSpec(std::move(src)),
        dstIndexSpec(std::move(dst)) {}

  result::MismatchType GetMismatchType() const override { return result::IndexMismatch; }
  bool HasDocumentMismatches() const override { return false; }
  // The shared fields, indexName, srcIndexSpec and dstIndexSpec when present, mismatchDetails.
  void MarshalEventObject(eventlog::Event& e) const override;
  void IsMismatch() const override {}
  std::string String() const override;
};

class shardingMismatch final : public result::Mismatch {
 public:
  sharedFields shared;
  shardingMismatchType mismatchType;
  std::optional<quarro::bson::D> shardingEntrySpec;
  std::optional<quarro::bson::D> srcShardKey;
  std::optional<quarro::bson::D> dstShardKey;

  shardingMismatch() = default;
  shardingMismatch(sharedFields shared_fields, shardingMismatchType type,
                   std::optional<quarro::bson::D> entry, std::optional<quarro::bson::D> src,
                   std::optional<quarro::bson::D> dst)
      : shared(std::move(shared_fields)),
        mismatchType(std::move(type)),
        shardingEntrySpec(std::move(entry)),
        srcShardKey(std::move(src)),
        dstShardKey(std::move(dst)) {}

  result::MismatchType GetMismatchType() const override { return result::ShardingMismatch; }
  bool HasDocumentMismatches() const override { return false; }
  // The shared fields, shardingEntrySpec, srcShardKey and dstShardKey when present,
  // mismatchDetails.
  void MarshalEventObject(eventlog::Event& e) const override;
  void IsMismatch() const override {}
  std::string String() const override;
};

// A source below 6.0 (major, then minor): its DDL events are not followed.
bool isPre60Source(const quarrogo::versions::ServerVersion& version);

}  // namespace verifier::metadatachecks
