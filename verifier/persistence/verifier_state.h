// VerifierStateDoc: the one record of a side's verifier_state collection, from which a restarted
// auditor resumes: its namespace filter, its change stream's resume token as of the last
// checkpoint, and the time at which it was asked to finish. A plain value.
//
// CollStateItem: what a collection state record offers the metadata client, which stores and reads
// back records of collection_states without knowing their contents (the collection state store
// owns those).

#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-go/option/option.h"
#include "quarro-go/uuid/uuid.h"
#include "verifier/namespacefilter/filter.h"
#include "verifier/persistence/names.h"

namespace verifier::persistence {

struct VerifierStateDoc {
  int32_t Id = kStateDocID;                                           // _id, always 0
  quarrogo::option::Option<namespacefilter::Filter> NamespaceFilter;  // namespaceFilter, or null
  quarrogo::option::Option<std::vector<uint8_t>> ResumeToken;         // resumeToken, or null
  quarrogo::option::Option<quarro::bson::Timestamp> FinishAtTs;       // finishAtTs, or null
};

// {_id: int32, namespaceFilter: document or null, resumeToken: binary subtype 0 or null,
// finishAtTs: timestamp or null}, in that order.
[[nodiscard]] base::Result<std::vector<uint8_t>> MarshalVerifierStateDoc(
    const VerifierStateDoc& doc);
// The record of a stored document. Missing keys and nulls leave the field unset; a key of another
// type, or bytes that are no document, fail naming the key.
[[nodiscard]] base::Result<VerifierStateDoc> UnmarshalVerifierStateDoc(
    std::span<const uint8_t> bytes);

class CollStateItem {
 public:
  virtual ~CollStateItem() = default;
  // The record's whole document; its _id is the collection UUID (binary subtype 4).
  [[nodiscard]] virtual base::Result<std::vector<uint8_t>> MarshalBSON() const = 0;
  // The phase as text.
  virtual std::string PhaseDesc() const = 0;
  virtual quarrogo::uuid::UUID UUID() const = 0;

 protected:
  CollStateItem() = default;
  CollStateItem(const CollStateItem&) = default;
  CollStateItem(CollStateItem&&) = default;
  CollStateItem& operator=(const CollStateItem&) = default;
  CollStateItem& operator=(CollStateItem&&) = default;
};

}  // namespace verifier::persistence
