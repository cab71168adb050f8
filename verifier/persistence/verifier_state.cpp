// The verifier state record's operations of DBClient. They are still to be built together with
// the collection state store; until then each reports that plainly instead of pretending to have
// stored or read anything.

#include "verifier/persistence/verifier_state.h"

#include "verifier/persistence/db_client.h"

namespace verifier::persistence {
namespace {

base::Error NotBuilt(const char* operation) {
  return base::Errorf("%s: the verifier state record is not stored by this build", operation);
}

}  // namespace

base::Error DBClient::InitializeAndPersistVerifierStateDoc(
    const vcontext::Context&, const quarrogo::option::Option<namespacefilter::Filter>&) {
  return NotBuilt("InitializeAndPersistVerifierStateDoc");
}

base::Error DBClient::UpdateFinishAtTs(const vcontext::Context&, quarro::bson::Timestamp) {
  return NotBuilt("UpdateFinishAtTs");
}

base::Error DBClient::UpdateResumeToken(const vcontext::Context&, std::span<const uint8_t>) {
  return NotBuilt("UpdateResumeToken");
}

base::Result<quarrogo::option::Option<persistence::VerifierStateDoc>> DBClient::VerifierStateDoc(
    const vcontext::Context&) {
  return base::Unexpected(NotBuilt("VerifierStateDoc"));
}

}  // namespace verifier::persistence
