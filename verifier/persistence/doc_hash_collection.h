// Document hash collections: one per hashed collection in the side's metadata database, holding a
// record per document key with that document's sum, so that a collection's checksum survives a
// restart and documents can be compared one by one. DocHashCollection is the handle (a cheap
// value; share it read-only between tasks); DocHash is one record; PayloadBatch one writer's flush
// (owned by that flush). The reads and the transactional write are on DBClientSession
// (session.h), the whole-collection reads on DBClient.
//
// A record: {_id: key (binary subtype 0), sum: int64, deleted: bool, counter: int}. It is only
// ever changed by the updates of PayloadBatch::splitBatches, never written whole; a record whose
// deleted is true reads as absent everywhere.

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "quarro-driver/quarro/collection.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/namespace/namespace.h"
#include "verifier/hashcomp/key.h"
#include "verifier/hashcomp/payload.h"
#include "verifier/hashcomp/sum.h"
#include "verifier/vcontext/vcontext.h"

namespace verifier::persistence {

class DBClient;

class DocHashCollection {
 public:
  // A handle that holds only the collection UUID (the no-op client's): no name, no collection,
  // no client; its Create does nothing.
  explicit DocHashCollection(quarrogo::uuid::UUID target_uuid) : target_uuid_(target_uuid) {}
  // REQUIRES: client is not null and outlives the handle.
  DocHashCollection(std::string name, quarrogo::uuid::UUID target_uuid, quarro::Collection coll,
                    DBClient* client)
      : name_(std::move(name)),
        target_uuid_(target_uuid),
        collection_(std::move(coll)),
        client_(client) {}

  const std::string& Name() const { return name_; }
  const std::string& String() const { return name_; }
  const quarrogo::uuid::UUID& TargetUUID() const { return target_uuid_; }
  // The database and collection names of the handle; both empty for a UUID-only handle.
  shared::ns::Namespace NS() const;
  // The collection handle; null for a UUID-only handle. Lives as long as this handle.
  const quarro::Collection* Collection() const { return collection_ ? &*collection_ : nullptr; }
  // The owning client; null for a UUID-only handle.
  DBClient* Client() const { return client_; }

  // Drops and creates the collection, then shards it on {_id: "hashed"} when the metadata
  // cluster is sharded. Nothing for a UUID-only handle.
  [[nodiscard]] base::Error Create(const vcontext::Context& ctx) const;

 private:
  std::string name_;
  quarrogo::uuid::UUID target_uuid_;
  std::optional<quarro::Collection> collection_;
  DBClient* client_ = nullptr;
};

// "doc_hashes_" + target in its hyphenated form + "_" + a fresh random UUID without hyphens: 80
// characters, and a name no earlier call gave.
[[nodiscard]] std::string NewDocHashCollectionName(const quarrogo::uuid::UUID& target);

struct DocHash {
  hashcomp::Key Key;     // _id
  hashcomp::Sum Sum;     // sum; 0 while deleted
  bool Deleted = false;  // deleted
  uint64_t Counter = 0;  // counter: writes to the record
};

// Decodes one stored record. Errors name the field that is missing or of the wrong type.
[[nodiscard]] base::Result<DocHash> DecodeDocHash(std::span<const uint8_t> doc);

struct PayloadBatch {
  // REQUIRES (for a write): a handle made by a DBClient.
  persistence::DocHashCollection DocHashCollection{quarrogo::uuid::UUID()};
  // At most one per key, at least one in all.
  std::vector<std::shared_ptr<const hashcomp::Payload>> Payloads;
  int WriterID = 0;
  // XORed into the writer's partial checksum by this flush.
  hashcomp::Sum PartialSum;
  // Added to the writer's partial document count by this flush.
  int64_t DocCountDelta = 0;

  // The update batches of Payloads, built on the first call and the same list afterwards: a
  // batch closes before a payload once its key bytes (plus 17 per non-delete) exceed the byte
  // limit. A delete sets {deleted: true, sum: 0} without upsert; any other payload sets {sum,
  // deleted: false} with upsert; both raise counter by 1. A non-delete without a sum is an
  // invariant failure.
  const std::vector<quarro::Collection::WriteModels>& splitBatches();

 private:
  std::optional<std::vector<quarro::Collection::WriteModels>> writeModels_;
};

}  // namespace verifier::persistence
