// Client: what a cluster auditor asks of the verifier's metadata on the metadata cluster (the
// destination): its state record, its collection records, checksums and document hash
// collections. DBClient stores them (db_client.h); NoopClient stands in when persistence is off
// (noop_client.h). Callers that need more than this interface ask IsNoop and, when it is false,
// use AsDBClient. Implementations are safe for concurrent use by an auditor's tasks.

#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-go/option/option.h"
#include "quarro-go/uuid/uuid.h"
#include "verifier/namespacefilter/filter.h"
#include "verifier/persistence/doc_hash_collection.h"
#include "verifier/persistence/verifier_state.h"
#include "verifier/vcontext/vcontext.h"

namespace verifier::persistence {

class DBClient;

class Client {
 public:
  virtual ~Client() = default;

  // The DBClient behind the interface. On the no-op client an invariant failure.
  virtual DBClient* AsDBClient() = 0;
  // Creates (empties) collection_states, collection_checksums and partial_checksums.
  [[nodiscard]] virtual base::Error CreateCollStateCollections(const vcontext::Context& ctx) = 0;
  // Removes the document hash collection, the checksum record and the partial records of coll.
  [[nodiscard]] virtual base::Error DeleteChecksumData(const vcontext::Context& ctx,
                                                       const DocHashCollection& coll) = 0;
  // The handle of a recorded document hash collection of the collection uuid.
  virtual DocHashCollection DocHashCollectionFromName(const quarrogo::uuid::UUID& uuid,
                                                      std::string name) = 0;
  // Drops the side's metadata database.
  [[nodiscard]] virtual base::Error DropMetadataDatabase(const vcontext::Context& ctx) = 0;
  // Creates verifier_state and writes its record with filter (none: null).
  [[nodiscard]] virtual base::Error InitializeAndPersistVerifierStateDoc(
      const vcontext::Context& ctx,
      const quarrogo::option::Option<namespacefilter::Filter>& filter) = 0;
  // Whether no client-library client is held.
  virtual bool IsEmpty() const = 0;
  virtual bool IsNoop() const = 0;
  // The handle of a new (not yet created) document hash collection of the collection uuid.
  virtual DocHashCollection NewDocHashCollection(const quarrogo::uuid::UUID& uuid) = 0;
  [[nodiscard]] virtual base::Error UpdateFinishAtTs(const vcontext::Context& ctx,
                                                     quarro::bson::Timestamp ts) = 0;
  // REQUIRES: token is not empty (an invariant failure otherwise).
  [[nodiscard]] virtual base::Error UpdateResumeToken(const vcontext::Context& ctx,
                                                      std::span<const uint8_t> token) = 0;
  // The state record; absent when there is none.
  [[nodiscard]] virtual base::Result<quarrogo::option::Option<persistence::VerifierStateDoc>>
  VerifierStateDoc(const vcontext::Context& ctx) = 0;
};

}  // namespace verifier::persistence
