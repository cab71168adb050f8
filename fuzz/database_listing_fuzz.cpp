// Fuzzes what the database handle reads from collection listings: one listCollections entry as a
// specification and as a name, and a batch of entries split as a cursor splits it. Any bytes
// must give a value or an error, never a fault; what is read comes from the input.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/quarro/database.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void ReadEntry(std::span<const uint8_t> entry) {
  const quarro::CollectionSpecification spec =
      quarro::collectionSpecificationFromEntry(entry, "db");
  Check(spec.Name.size() <= entry.size());
  Check(spec.Type.size() <= entry.size());
  Check(spec.Options.size() <= entry.size());
  Check(spec.IDIndex.KeysDocument.size() <= entry.size());
  if (spec.UUID) Check(spec.UUID->Data.size() <= entry.size());
  // A namespace is the index's own or "db." + the name.
  Check(!spec.IDIndex.Namespace.empty());
  auto name = quarro::collectionNameFromEntry(entry);
  if (name) Check(name->size() <= entry.size());
  if (name && !spec.Name.empty()) Check(*name == spec.Name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  ReadEntry(input);
  auto values = quarro::bsoncore::Array(input).Values();
  if (values) {
    for (const quarro::bsoncore::Value& v : *values) {
      if (auto doc = v.DocumentOK()) ReadEntry(doc->bytes());
    }
  }
  return 0;
}
