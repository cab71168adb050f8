// ExtractDocumentKey: the document key by which the database addresses a document of a sharded
// collection: the values of the shard-key fields the document holds, in pattern order and named
// by their paths as the pattern writes them, then _id when the pattern lacks it. The verifier keys
// every document it hashes, so the extraction reads the document in place and allocates only the
// key's own bytes. Pure functions; call from any thread.
//
//   auto key = dockeys::ExtractDocumentKey(pattern, doc);   // {"a.b": 2, "_id": 7}

#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-go/shardkeys/pattern.h"

namespace quarrogo::dockeys {

// The key's bytes, a BSON document. Each pattern field is looked up first as one top-level key
// (names may hold dots), then by descending through embedded documents at its dots; a field the
// document lacks, or whose path crosses an array or a scalar, is left out. Errors:
// "failed to lookup path for <path> (_id: <id>): <cause>" for a malformed document, and
// "failed to get document _id: <cause>" when the pattern lacks _id and the document has none.
// Cost: under the empty pattern, a document that starts with its _id (as the server stores them)
// gives its key without a walk; otherwise one walk of the top level finds every name the pattern
// needs there (each path, the first step of a dotted one, _id), stopping once all are found, and
// only a path that descends walks the embedded documents on its way.
[[nodiscard]] base::Result<std::vector<uint8_t>> ExtractDocumentKey(
    const shardkeys::Pattern& pattern, quarro::bsoncore::Document doc);

}  // namespace quarrogo::dockeys
