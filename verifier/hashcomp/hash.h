// Document hashing: each document's Sum is the 64-bit FNV-1a hash of its bytes as stored, filed
// under its Key (the shard-key fields, then _id). Two clusters' checksums agree only when both
// hash the same bytes the same way, so nothing here validates or re-encodes a document. Pure
// functions; call from any thread.
//
//   auto h = HashDocument(pattern, doc);           // a document of the initial scan
//   if (!h) return h.error();
//   sums[h->key] = h->sum;
//
// The batch forms hash several documents with their multiply chains interleaved, which is how a
// scan's batch should be hashed: one FNV-1a chain is bound by the latency of its multiplies.

#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/bsoncore/value.h"
#include "quarro-go/shardkeys/pattern.h"
#include "verifier/hashcomp/key.h"
#include "verifier/hashcomp/sum.h"

namespace verifier::hashcomp {

inline constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
inline constexpr uint64_t kFnvPrime = 0x100000001b3ull;

// 64-bit FNV-1a of bytes, continuing from state (the offset basis for a fresh hash).
uint64_t Fnv1a(std::span<const uint8_t> bytes, uint64_t state = kFnvOffsetBasis);

struct HashedDocument {
  Key key;
  Sum sum;
};

// The document's key and the FNV-1a hash of its bytes as they are: the 4 length bytes, every
// element as stored, the final zero (field order matters). Fails only when the key cannot be built:
// "failed to lookup path for <path> (_id: <id>): <cause>", "failed to get document _id: <cause>".
[[nodiscard]] base::Result<HashedDocument> HashDocument(const quarrogo::shardkeys::Pattern& pattern,
                                                        quarro::bsoncore::Document doc);

// The same key, and the sum HashDocument would give for the document with its _id element moved
// to the front (every other element in its order). The document is hashed through views of its
// parts; it is never copied. Its elements are read up to the first _id only: the server stores no
// document with a second top-level _id, and the bytes after it are hashed as stored, as
// HashDocument hashes them. Errors beside the key's: "failed to get elements from document" (with
// the cause when an element before the _id cannot be read, or none at all for an empty
// document), and "failed to get document _id: element not found" when the document has no _id.
[[nodiscard]] base::Result<HashedDocument> HashDocumentWithIDSort(
    const quarrogo::shardkeys::Pattern& pattern, quarro::bsoncore::Document doc);

// HashDocument (HashDocumentsWithIDSort: HashDocumentWithIDSort) of each document of docs, into
// out (cleared first, one entry per document, in order). Faster than one call after the other:
// several documents are hashed side by side. On an error (the first document's that fails, as the
// single form gives it) out holds nothing useful.
[[nodiscard]] base::Error HashDocuments(const quarrogo::shardkeys::Pattern& pattern,
                                        std::span<const quarro::bsoncore::Document> docs,
                                        std::vector<HashedDocument>& out);
[[nodiscard]] base::Error HashDocumentsWithIDSort(const quarrogo::shardkeys::Pattern& pattern,
                                                  std::span<const quarro::bsoncore::Document> docs,
                                                  std::vector<HashedDocument>& out);

// Whether the batch forms may use the 512-bit lanes on a CPU that has them (they may unless told
// otherwise); tests turn them off to run the scalar lanes on batches of every size. The sums are
// the same either way. Takes effect for batches begun after it returns.
void AllowWideLanesForTest(bool allowed);

// The key of the document {_id: id}: the key of a document of an unsharded collection with that
// _id. REQUIRES: id is a value (its type is not 0 and its bytes fit a document); otherwise the
// process stops.
Key NewKeyFromID(quarro::bsoncore::Value id);

}  // namespace verifier::hashcomp
