// The fused reading of one top-level Extended JSON document that lies whole in memory: one pass
// over the text that checks the grammar and writes the BSON bytes while it scans, with no tokens,
// no parser steps and no value objects in between. It takes only what it can read without doubt
// (plain JSON values, the $oid, $numberInt, $numberLong, $numberDouble and $date wrappers, strings
// with or without escapes) and declines everything else: any other wrapper, any text the parser
// would refuse or might read differently, nesting past a fixed depth. A declined document is read
// again by the parser from its start, so every error, and every text the fused reading does not
// know, is still answered by the parser in its own words.
//
//   FusedOutcome r = AppendFusedDocument(text, nullptr, /*canonical_only=*/false, dst);
//   if (!r.done) { /* read the document the parser's way */ }

#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quarro::bson {

// What AppendFusedDocument did: done when the document was read; used is then the count of text
// bytes up to and including its closing }, and nested_key tells whether a nested object with a
// key was met (the parser notes the first key of each such object).
struct FusedOutcome {
  bool done = false;
  size_t used = 0;
  bool nested_key = false;
};

// Reads the top-level document at the start of text (whitespace, then its {) and appends its BSON
// to dst. With first_key set, text starts after that key's closing quote: the document's { and
// its first key are read already (the key given decoded). With canonical_only the relaxed $date
// forms are declined. When declined, dst holds its bytes of before (and more capacity at most).
[[nodiscard]] FusedOutcome AppendFusedDocument(std::string_view text,
                                               const std::string_view* first_key,
                                               bool canonical_only, std::vector<uint8_t>& dst);

}  // namespace quarro::bson
