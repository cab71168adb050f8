// The two records of a hashed collection's checksum: CollectionChecksumDoc, the folded checksum
// and count in collection_checksums, and PartialChecksumDoc, one writer's pending change in
// partial_checksums. At every moment the collection's checksum is the stored checksum XOR every
// partial record's checksum, and its count the stored count plus every partial delta. Plain
// values; the operations on them are DBClient's (db_client.h).
//
//   collection_checksums: {_id: UUID (binary 4), checksum: int64, docCount: int64,
//                          docHashCollectionName: string}
//   partial_checksums:    {_id: ObjectId, collectionUUID: UUID (binary 4), docHashCollName:
//                          string, writerID: int32, checksum: int64, docCountDelta: int64}
//                         unique index {collectionUUID: 1, docHashCollName: 1, writerID: 1}

#pragma once

#include <cstdint>
#include <string>

#include "base/reflect/type.h"
#include "eventlog/marshaler.h"
#include "quarro-driver/bson/objectid.h"
#include "quarro-go/uuid/uuid.h"
#include "verifier/hashcomp/sum.h"

namespace verifier::persistence {

struct CollectionChecksumDoc {
  quarrogo::uuid::UUID UUID;
  hashcomp::Sum Checksum;
  int64_t DocCount = 0;
  std::string DocHashCollectionName;
};

struct PartialChecksumDoc {
  quarro::bson::ObjectID ID;
  quarrogo::uuid::UUID CollUUID;
  std::string DocHashCollName;
  int WriterID = 0;
  hashcomp::Sum Checksum;
  int64_t DocCountDelta = 0;

  // "{ID:<hex> CollUUID:<uuid> DocHashCollName:<name> WriterID:<n> Checksum:0x..
  // DocCountDelta:<n>}"
  std::string String() const;
};

// The log form of a partial record: _id (24 hex digits), uuid, docHashCollName, WriterID,
// checksum ("0x%x") and docCountDelta. Views doc, which must outlive it.
class PartialChecksumDocLog final : public eventlog::LogObjectMarshaler {
 public:
  explicit PartialChecksumDocLog(const PartialChecksumDoc& doc) : doc_(doc) {}
  void MarshalEventObject(eventlog::Event& e) const override;

 private:
  const PartialChecksumDoc& doc_;
};

// The totals after a fold.
struct CombinePartialChecksumsResult {
  hashcomp::Sum Checksum;
  int64_t DocCount = 0;
};

TANDRY_DESCRIBED(CollectionChecksumDoc);
TANDRY_DESCRIBED(PartialChecksumDoc);

}  // namespace verifier::persistence
