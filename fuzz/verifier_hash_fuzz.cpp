// Feeds arbitrary bytes to the verifier's document hashing: the first byte gives the length of a
// shard-key pattern (the bytes after it; the empty pattern when they are no valid pattern), the
// rest is the document. Both hash functions and their batch forms, the key's text and log forms,
// and the key and sum decoders must not crash; whatever hashes must agree across the forms, a
// document with _id first must hash the same both ways, and keys and sums must read back from
// their BSON forms unchanged.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "eventlog/event.h"
#include "eventlog/logger.h"
#include "eventlog/writer.h"
#include "quarro-go/shardkeys/pattern.h"
#include "verifier/hashcomp/hash.h"

namespace {

namespace bc = quarro::bsoncore;
namespace hashcomp = verifier::hashcomp;

class NullWriter final : public eventlog::Writer {
 public:
  eventlog::WriteResult Write(std::span<const char> p) override { return {p.size(), nullptr}; }
};

void CheckKey(const hashcomp::Key& key) {
  (void)key.String();
  (void)key.ID();
  static const eventlog::Logger logger = eventlog::New(std::make_shared<NullWriter>());
  logger.Log().EmbedObject(key).Msg("m");
  auto encoded = key.MarshalBSONValue();
  hashcomp::Key back;
  if (!encoded || back.UnmarshalBSONValue(encoded->first, encoded->second) || !(back == key)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> input(data + 1, size - 1);
  const size_t pattern_size = std::min<size_t>(data[0], input.size());
  quarrogo::shardkeys::Pattern pattern;
  if (auto p = quarrogo::shardkeys::Pattern::FromRaw(
          std::vector<uint8_t>(input.begin(), input.begin() + pattern_size))) {
    pattern = *std::move(p);
  }
  // The document in a buffer of its own, so reads past it are caught.
  const std::vector<uint8_t> doc_bytes(input.begin() + pattern_size, input.end());
  const bc::Document doc(doc_bytes);

  auto plain = hashcomp::HashDocument(pattern, doc);
  auto sorted = hashcomp::HashDocumentWithIDSort(pattern, doc);
  // Enough copies for the widest lanes the batch forms use.
  const std::vector<bc::Document> docs(33, doc);
  std::vector<hashcomp::HashedDocument> batch;
  const base::Error batch_err = hashcomp::HashDocuments(pattern, docs, batch);
  if (plain.has_value() == static_cast<bool>(batch_err)) std::abort();
  if (plain) {
    for (const hashcomp::HashedDocument& h : batch) {
      if (h.sum != plain->sum || !(h.key == plain->key)) std::abort();
    }
    CheckKey(plain->key);
  }
  const base::Error sorted_err = hashcomp::HashDocumentsWithIDSort(pattern, docs, batch);
  if (sorted.has_value() == static_cast<bool>(sorted_err)) std::abort();
  if (sorted) {
    for (const hashcomp::HashedDocument& h : batch) {
      if (h.sum != sorted->sum || !(h.key == sorted->key)) std::abort();
    }
    CheckKey(sorted->key);
  }
  // The same document among others whose _id is first or moved, so that the lanes of one batch
  // read documents of different shapes and lengths: each keeps its own sum. Both others are
  // {_id: 2, a: 'x'} once the _id is moved.
  static const std::vector<uint8_t> kIDFirst = {0x17, 0, 0,   0, 0x10, '_', 'i', 'd', 0,   2, 0, 0,
                                                0,    2, 'a', 0, 2,    0,   0,   0,   'x', 0, 0};
  static const std::vector<uint8_t> kIDSecond = {0x17, 0,    0,   0,   2,   'a', 0, 2, 0, 0, 0, 'x',
                                                 0,    0x10, '_', 'i', 'd', 0,   2, 0, 0, 0, 0};
  if (auto other = hashcomp::HashDocumentWithIDSort(pattern, bc::Document(kIDFirst))) {
    std::vector<bc::Document> mixed;
    for (size_t i = 0; i < 40; ++i) {
      mixed.push_back(i % 3 == 0 ? doc : bc::Document(i % 3 == 1 ? kIDFirst : kIDSecond));
    }
    const base::Error mixed_err = hashcomp::HashDocumentsWithIDSort(pattern, mixed, batch);
    if (sorted.has_value() == static_cast<bool>(mixed_err)) std::abort();
    if (sorted) {
      for (size_t i = 0; i < mixed.size(); ++i) {
        if (batch[i].sum != (i % 3 == 0 ? sorted->sum : other->sum)) std::abort();
      }
    }
  }
  // Moving the _id never changes the key, nor whether one can be built.
  if (sorted && (!plain || !(plain->key == sorted->key))) std::abort();
  // With _id first both functions read the same bytes.
  if (plain && sorted && doc_bytes.size() >= 9 && doc_bytes[4] != 0 && doc_bytes[5] == '_' &&
      doc_bytes[6] == 'i' && doc_bytes[7] == 'd' && doc_bytes[8] == 0 &&
      plain->sum != sorted->sum) {
    std::abort();
  }

  // The decoders over the raw bytes.
  hashcomp::Key key;
  if (!key.UnmarshalBSONValue(bc::TypeBinary, input)) CheckKey(key);
  hashcomp::Sum sum;
  if (!sum.UnmarshalBSONValue(bc::TypeInt64, input)) {
    auto encoded = sum.MarshalBSONValue();
    hashcomp::Sum back;
    if (!encoded || back.UnmarshalBSONValue(encoded->first, encoded->second) || back != sum) {
      std::abort();
    }
    (void)sum.String();
  }
  (void)key.UnmarshalBSONValue(bc::Type{data[0]}, input);
  (void)sum.UnmarshalBSONValue(bc::Type{data[0]}, input);
  return 0;
}
