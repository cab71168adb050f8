// The pieces of the index comparison that need no server: the guardrails that refuse index
// states the verification cannot judge, the removal of the sync's dummy indexes, and the spec
// equality with its unique rule. Not part of this package's interface; pure functions.

#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "quarro-driver/bson/document.h"
#include "shared/namespace/namespace.h"
#include "verifier/metadatachecks/collection_info.h"

namespace verifier::metadatachecks {

// One collection's index table, by index name.
using indexTable = std::map<std::string, indexStatsEntry>;
// A table's specs by index name, viewing the table's names and specs: valid while the table is
// and unchanged.
using indexSpecRefs = std::map<std::string_view, const quarro::bson::D*>;

// "indexes that are still being built are not supported; ..."
extern const base::Error errIndexStillBeingBuilt;
// "indexes that are missing on some shards on a pre-6.0 source are not supported; ..."
extern const base::Error errPartialIndexes;
// "indexes that have inconsistent specs across shards on a pre-6.0 source are not supported; ..."
extern const base::Error errInconsistentIndexes;
// "destination indexes should not be `unique` yet, they should be `prepareUnique`; ..."
extern const base::Error errDstIndexIsUnique;

// The first index of the table (in name order) that is not ready, is missing from some shards,
// has inconsistent options across shards or has an unacceptable "v", as that rule's error with
// the index name and side ("source" or "destination") before it.
[[nodiscard]] base::Error enforceIndexGuardrails(const indexTable& table, std::string_view side);

// The table without the indexes the sync creates as dummy shard key indexes.
indexTable filterTandryDummyIndexes(indexTable table);

// Whether the two specs describe the same index; neither is changed. With a top-level "unique" in
// the source, a destination "unique" is errDstIndexIsUnique and a destination "prepareUnique"
// counts as "unique" in its place.
[[nodiscard]] base::Result<bool> areIndexSpecsEqualForVerifier(const shared::ns::Namespace& ns,
                                                               std::string_view index_name,
                                                               const quarro::bson::D& src,
                                                               const quarro::bson::D& dst);

// A top-level "key" document with some value equal to the text "hashed".
bool isHashedIndex(const quarro::bson::D& spec);

}  // namespace verifier::metadatachecks
