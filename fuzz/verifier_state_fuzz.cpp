// Fuzzes the verifier's persisted state as it is read back when an auditor resumes: the state
// document, a collection state record, a document hash record and the two checksum records. The
// first byte chooses the reader; the rest is the document. A damaged document ends in an error;
// what decodes encodes again, and what that decodes to encodes to the same bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quarro-driver/bson/marshal.h"
#include "verifier/auditor/collectionstate/collection.h"
#include "verifier/persistence/checksum_docs.h"
#include "verifier/persistence/doc_hash_collection.h"
#include "verifier/persistence/verifier_state.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

template <class T>
void Record(std::span<const uint8_t> doc) {
  T first;
  if (quarro::bson::Unmarshal(doc, first)) return;
  auto bytes = quarro::bson::Marshal(base::reflect::Value::OfConst(first));
  if (!bytes) return;
  T second;
  Check(!quarro::bson::Unmarshal(*bytes, second));
  auto again = quarro::bson::Marshal(base::reflect::Value::OfConst(second));
  Check(again.has_value() && *again == *bytes);
}

void StateDoc(std::span<const uint8_t> doc) {
  namespace p = verifier::persistence;
  auto state = p::UnmarshalVerifierStateDoc(doc);
  if (!state) return;
  auto bytes = p::MarshalVerifierStateDoc(*state);
  if (!bytes) return;
  auto back = p::UnmarshalVerifierStateDoc(*bytes);
  Check(back.has_value());
  auto again = p::MarshalVerifierStateDoc(*back);
  Check(again.has_value() && *again == *bytes);
}

void CollectionState(std::span<const uint8_t> doc) {
  verifier::auditor::collectionstate::Collection coll;
  if (coll.UnmarshalBSON(doc)) return;
  (void)coll.validate();
  (void)coll.PhaseDesc();
  (void)coll.SkipReasonStrings();
  auto bytes = coll.MarshalBSON();
  if (!bytes) return;
  verifier::auditor::collectionstate::Collection back;
  Check(!back.UnmarshalBSON(*bytes));
  Check(back == coll);
}

void DocHash(std::span<const uint8_t> doc) { (void)verifier::persistence::DecodeDocHash(doc); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::vector<uint8_t> doc(data + 1, data + size);
  switch (data[0] % 5) {
    case 0:
      StateDoc(doc);
      break;
    case 1:
      CollectionState(doc);
      break;
    case 2:
      DocHash(doc);
      break;
    case 3:
      Record<verifier::persistence::CollectionChecksumDoc>(doc);
      break;
    default: {
      Record<verifier::persistence::PartialChecksumDoc>(doc);
      verifier::persistence::PartialChecksumDoc partial;
      if (!quarro::bson::Unmarshal(doc, partial)) (void)partial.String();
      break;
    }
  }
  return 0;
}
