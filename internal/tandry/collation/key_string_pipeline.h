// The aggregation pipeline CollationTranslation::Translate sends, written straight as BSON bytes.
// Not part of this library's interface. Stateless; call from any thread.
//
//   std::vector<uint8_t> pipeline;
//   if (internal_collation::AppendKeyStringPipeline(pipeline, inputs)) ...  // else: the codecs

#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/tandry/collation/collation.h"
#include "quarro-driver/bson/value.h"

namespace tandry::collation::internal_collation {

// Appends Translate's pipeline for inputs onto dst as one BSON array (the bytes bson::Marshal
// gives the same pipeline built from bson::A and bson::D):
//
//   [ {$documents: {$literal: [{input: <id>, collation: <document>}, ...]}},
//     {$replaceWith: {key: {$_internalKeyStringValue: {
//         input: "$input",
//         collation: {$cond: {if: "$collation", then: "$collation", else: {locale: "simple"}}}}}}}
//         ]
//
// An input without collation has no "collation" field. False, with dst cut back to its size at
// the call, when an id or a collation holds a value left to the codecs. Written here: strings,
// ObjectIDs, 32- and 64-bit integers, doubles, booleans, date-times, nulls, decimal128s, binary
// data, timestamps, min and max keys, documents (bson::D, present) of these, nested up to 32
// levels, and raw values (bson::RawValue held as a program value, valid) of any type, each
// with the bytes the codecs give it under the default registry. Anything else (an
// empty value, an absent D, maps, arrays, other program values, a key holding 0x00, a text or
// binary payload over 16 MiB) stays with the codecs, which also give their errors.
[[nodiscard]] bool AppendKeyStringPipeline(std::vector<uint8_t>& dst,
                                           std::span<const IndexKeyStringSpec> inputs);

}  // namespace tandry::collation::internal_collation
