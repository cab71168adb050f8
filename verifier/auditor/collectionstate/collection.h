// Collection: the collection state store's record of one collection on the watched cluster, keyed
// by its UUID: its verification phase, its current namespace, why it is skipped, its shard key and
// how often its initial hashing was started. A plain value (the store hands out copies); its
// stored form is one document of collection_states:
//
//   {_id: <UUID, binary subtype 4>, dbName, collName, phase, skipReason: [..] or null,
//    shardKey: {..} or null, hashingAttemptsCount: <int32, int64 beyond its range>}

#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "quarro-go/option/option.h"
#include "quarro-go/shardkeys/pattern.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/namespace/namespace.h"
#include "verifier/auditor/ignorechecker/checker.h"
#include "verifier/persistence/verifier_state.h"
#include "verifier/phase/phase.h"

namespace verifier::auditor::collectionstate {

class Collection final : public persistence::CollStateItem {
 public:
  phase::Collection Phase;
  shared::ns::UUIDNamespace Namespace;
  // Non-empty exactly when Phase is "ignored".
  std::vector<ignorechecker::ReasonType> SkipReasons;
  quarrogo::option::Option<quarrogo::shardkeys::Pattern> ShardKey;
  int64_t HashingAttemptsCount = 0;

  quarrogo::uuid::UUID UUID() const override { return Namespace.UUID; }
  std::string PhaseDesc() const override { return Phase.Text(); }
  std::vector<std::string> SkipReasonStrings() const;

  // Null for a record with a UUID, a database name and a collection name; otherwise the first
  // that is missing, in that order.
  [[nodiscard]] base::Error validate() const;

  [[nodiscard]] base::Result<std::vector<uint8_t>> MarshalBSON() const override;
  // Replaces this record by the one stored in doc: missing keys and nulls leave zero values,
  // unknown keys are ignored. Bytes that are no document, or a key of another BSON type, fail
  // (naming the record's _id where it can be read) and leave this record unchanged.
  [[nodiscard]] base::Error UnmarshalBSON(std::span<const uint8_t> doc);

  friend bool operator==(const Collection& a, const Collection& b);
};

}  // namespace verifier::auditor::collectionstate
