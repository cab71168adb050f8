// The persisted record of one hot document and its in-memory key. Entries live on the destination
// in `__qdb_internal_tandry.hotDocs`, one document per hot document, written only by replacement
// with upsert and never deleted:
//
//   {_id: {srcCollUUID: <binary subtype 4>, docID: <the id, byte for byte>}, applied: <bool>}
//
// `_id` always has exactly these two fields in this order, in every write and every filter, so
// the server's document comparison finds the entry again. The cache key of a hot document is
// "<source collection UUID>;<the id's type byte as a UTF-8 character>;<the id's raw bytes>", so
// the same number as a 32-bit and a 64-bit integer gives two keys.
//
// Plain values: copy them freely and read them from any number of threads.

#pragma once

#include <string>
#include <utility>

#include "internal/tandry/tdcontext/context.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::util::dbtypes {
class DestinationClient;
}  // namespace tandry::util::dbtypes

namespace tandry::hotdocs {

using quarrogo::uuid::UUID;
using shared::labelederror::LabeledError;

inline constexpr std::string_view kHotDocsCollName = "hotDocs";

// The identity of one hot document.
struct HotDocKey {
  UUID SrcCollUUID{};              // the source collection's UUID
  quarro::bson::RawValue DocID{};  // the document's `_id`, any type, kept as its bytes

  // {srcCollUUID: <binary subtype 4>, docID: <DocID>}.
  quarro::bson::D ToDocument() const;
};

struct HotDocEntry {
  HotDocKey Key{};
  bool Applied = false;  // set by the commit-time write, in its transaction

  // {_id: Key, applied}, the persisted document.
  quarro::bson::D ToDocument() const;

  // Replaces (upserts) the entry's document on dst. No retry of its own; joins the transaction of
  // ctx when it carries one. "failed to persist hot doc entry for collUUID %#q, docID %#q".
  [[nodiscard]] LabeledError Persist(const tdcontext::C& ctx,
                                     const util::dbtypes::DestinationClient& dst) const;
};

// The entry of a persisted document; a field of the wrong type or an `_id` without its two parts
// is an error "failed to decode hot doc entry: ...".
[[nodiscard]] std::pair<HotDocEntry, LabeledError> DecodeHotDocEntry(const quarro::bson::Raw& doc);

// The cache key of (uuid, id), as described above.
std::string HotDocCacheKey(const UUID& uuid, const quarro::bson::RawValue& id);

// The text that stands for a document id in log lines and error texts: its Extended JSON when
// user data may be logged, "<redacted>" otherwise.
std::string DocIDText(const quarro::bson::RawValue& id);

}  // namespace tandry::hotdocs
