// NoopClient: the metadata client when persistence is off. Writes succeed doing nothing, the
// state record is absent, and document hash collections hold only their collection's UUID.
// Stateless; call from any thread.

#pragma once

#include "verifier/persistence/client.h"

namespace verifier::persistence {

class NoopClient final : public Client {
 public:
  // An invariant failure: "must not call AsDBClient() on a NoopClient".
  DBClient* AsDBClient() override;
  [[nodiscard]] base::Error CreateCollStateCollections(const vcontext::Context&) override {
    return nullptr;
  }
  [[nodiscard]] base::Error DeleteChecksumData(const vcontext::Context&,
                                               const DocHashCollection&) override {
    return nullptr;
  }
  DocHashCollection DocHashCollectionFromName(const quarrogo::uuid::UUID& uuid,
                                              std::string) override {
    return DocHashCollection(uuid);
  }
  [[nodiscard]] base::Error DropMetadataDatabase(const vcontext::Context&) override {
    return nullptr;
  }
  [[nodiscard]] base::Error InitializeAndPersistVerifierStateDoc(
      const vcontext::Context&, const quarrogo::option::Option<namespacefilter::Filter>&) override {
    return nullptr;
  }
  bool IsEmpty() const override { return false; }
  bool IsNoop() const override { return true; }
  DocHashCollection NewDocHashCollection(const quarrogo::uuid::UUID& uuid) override {
    return DocHashCollection(uuid);
  }
  [[nodiscard]] base::Error UpdateFinishAtTs(const vcontext::Context&,
                                             quarro::bson::Timestamp) override {
    return nullptr;
  }
  [[nodiscard]] base::Error UpdateResumeToken(const vcontext::Context&,
                                              std::span<const uint8_t>) override {
    return nullptr;
  }
  [[nodiscard]] base::Result<quarrogo::option::Option<persistence::VerifierStateDoc>>
  VerifierStateDoc(const vcontext::Context&) override {
    return quarrogo::option::Option<persistence::VerifierStateDoc>();
  }
};

}  // namespace verifier::persistence
