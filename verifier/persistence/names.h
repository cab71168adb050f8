// The names of the verifier's metadata on the metadata cluster: one database per watched side and
// the collections in it, plus the byte budget of one batch of document keys. Constants and pure
// functions only; call from any thread.
//
//   DatabaseNameFor("source");   // "__qdb_internal_tandry_verifier_src"

#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quarro-go/clienttype/client_type.h"

namespace verifier::persistence {

inline constexpr std::string_view kDatabaseNamePrefix = "__qdb_internal_tandry_verifier";
inline constexpr std::string_view kVerifierStateCollection = "verifier_state";
inline constexpr std::string_view kCollStatesCollection = "collection_states";
inline constexpr std::string_view kChecksumCollection = "collection_checksums";
inline constexpr std::string_view kPartialChecksumsCollection = "partial_checksums";
inline constexpr std::string_view kDocHashesPrefix = "doc_hashes_";

// The budget of key bytes in one read or write batch of document hashes (12 MiB); a batch closes
// once its total is strictly greater.
inline constexpr int64_t kQueryContentByteLimit = 12 * 1024 * 1024;
static_assert(kQueryContentByteLimit == 12'582'912);

// The _id of the one verifier state record.
inline constexpr int32_t kStateDocID = 0;

// "source" -> "__qdb_internal_tandry_verifier_src", "destination" -> "..._dst"; any other text is
// appended after the prefix and an underscore as it is.
[[nodiscard]] std::string DatabaseNameFor(std::string_view client_type);
[[nodiscard]] inline std::string DatabaseNameFor(const quarrogo::clienttype::ClientType& t) {
  return DatabaseNameFor(std::string_view(t.String()));
}

}  // namespace verifier::persistence
