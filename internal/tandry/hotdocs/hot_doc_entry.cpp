#include "internal/tandry/hotdocs/hot_doc_entry.h"

#include <algorithm>

#include "internal/tandry/constants/constants.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/collection.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/quarro/options/write_options.h"
#include "shared/logger/user_data.h"

namespace tandry::hotdocs {

namespace bson = quarro::bson;
namespace le = shared::labelederror;

namespace {

// Subtype 4 is the BSON subtype for UUIDs. It counts in comparisons, so another subtype with the
// same bytes would not match a stored `_id`.
bson::Binary UUIDBinary(const UUID& id) {
  return bson::Binary{.Subtype = 4, .Data = {id.bytes().begin(), id.bytes().end()}};
}

}  // namespace

bson::D HotDocKey::ToDocument() const {
  return bson::D{{"srcCollUUID", UUIDBinary(SrcCollUUID)}, {"docID", bson::Value::Of(DocID)}};
}

bson::D HotDocEntry::ToDocument() const {
  return bson::D{{"_id", Key.ToDocument()}, {"applied", Applied}};
}

// Safe to repeat, since the same entry gives the same document. The stored flag is not read first:
// persisting an entry with Applied false replaces one that was marked true.
LabeledError HotDocEntry::Persist(const tdcontext::C& ctx,
                                  const util::dbtypes::DestinationClient& dst) const {
  base::Result<std::vector<uint8_t>> bytes = bson::Marshal(ToDocument());
  if (!bytes) return le::NewFromErrorWithMsg(bytes.error(), "failed to marshal hot doc entry");
  const bson::Raw replacement{bson::SharedBytes(*std::move(bytes))};
  const bson::D filter{{"_id", Key.ToDocument()}};
  auto upsert = quarro::options::Replace().SetUpsert(true);
  LabeledError err = dst.Database(std::string(constants::kMetadataDBName))
                         .Collection(std::string(kHotDocsCollName))
                         .ReplaceOne(ctx, base::reflect::Value::OfConst(filter),
                                     base::reflect::Value::OfConst(replacement), {&upsert})
                         .second;
  if (err) {
    return le::Wrapf(err, "failed to persist hot doc entry for collUUID %#q, docID %#q",
                     Key.SrcCollUUID.String(), DocIDText(Key.DocID));
  }
  return nullptr;
}

std::pair<HotDocEntry, LabeledError> DecodeHotDocEntry(const bson::Raw& doc) {
  auto fail = [](std::string what) -> std::pair<HotDocEntry, LabeledError> {
    return {{}, le::Newf("failed to decode hot doc entry: %s", what)};
  };
  // Checks the structure of the bytes before the lookups below walk through them.
  if (base::Error err = doc.Validate()) {
    return {{}, le::NewFromErrorWithMsg(err, "failed to decode hot doc entry")};
  }
  std::optional<bson::Raw> id = doc.Lookup("_id").DocumentOK();
  if (!id) return fail("`_id` is not a document");
  std::optional<bson::Binary> uuid = id->Lookup("srcCollUUID").BinaryOK();
  // The size check also protects the copy below, whose target is a fixed array of UUID::kSize
  // bytes.
  if (!uuid || uuid->Data.size() != UUID::kSize) {
    return fail("`_id.srcCollUUID` is not a 16-byte binary");
  }
  // Only absence is an error here. A document id may have any type, so the value is taken without
  // a type check.
  base::Result<bson::RawValue> doc_id = id->LookupErr("docID");
  if (!doc_id) return fail("`_id.docID` is missing");
  HotDocEntry entry;
  UUID::Bytes b{};
  std::copy(uuid->Data.begin(), uuid->Data.end(), b.begin());
  entry.Key.SrcCollUUID = UUID(b);
  entry.Key.DocID = *std::move(doc_id);
  const bson::RawValue applied = doc.Lookup("applied");
  // A missing `applied` leaves the default of false, while a present value of another type is
  // refused.
  if (!applied.IsZero()) {
    std::optional<bool> v = applied.BooleanOK();
    if (!v) return fail("`applied` is not a boolean");
    entry.Applied = *v;
  }
  return {std::move(entry), nullptr};
}

std::string HotDocCacheKey(const UUID& uuid, const bson::RawValue& id) {
  const std::span<const uint8_t> value = id.Value();
  std::string key;
  // Room for 36 characters of UUID text, two semicolons and at most two bytes for the type. A
  // 32-bit integer id reserves 36 + 4 + 4 = 44 bytes and uses 43, as its type 0x10 needs one byte.
  key.reserve(36 + 4 + value.size());
  key += uuid.String();
  key += ';';
  // The type byte as the character of that code point, UTF-8 encoded.
  const auto type = static_cast<uint8_t>(id.Type());
  if (type < 0x80) {
    key += static_cast<char>(type);
  } else {
    // Two-byte UTF-8 form for types from 0x80 up: 0xFF becomes 0xC3 0xBF.
    key += static_cast<char>(0xC0 | (type >> 6));
    key += static_cast<char>(0x80 | (type & 0x3F));
  }
  key += ';';
  // Appended by length, so zero bytes inside the id are kept. As the last part, it may contain
  // semicolons without making the key ambiguous.
  key.append(reinterpret_cast<const char*>(value.data()), value.size());
  return key;
}

std::string DocIDText(const bson::RawValue& id) {
  if (!shared::logger::CanLogUserData()) return "<redacted>";
  return id.String();
}

}  // namespace tandry::hotdocs
