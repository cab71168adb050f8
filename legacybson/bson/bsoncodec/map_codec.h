// MapCodec: maps as documents. Each entry becomes an element whose key is the map key's text
// (encodeKey) and whose value goes through the registry's codec for the member type; decoding
// turns each key text back into a key of the map's key type (decodeKey). The record codec writes a
// record's inline map with mapEncodeValue of the package's default instance. Entries are written
// in the map's own iteration order.
//
// Thread safety: the switches are set at construction and only read afterwards; one instance
// serves any number of threads. A map must not change while it is encoded or decoded.

#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "legacybson/bson/bsoncodec/codec.h"
#include "legacybson/bson/bsonoptions/options.h"

namespace legacybson::bsoncodec {

class MapCodec final : public ValueEncoder, public ValueDecoder {
 public:
  bool DecodeZerosMap = false;          // empty a non-empty target map before decoding into it
  bool EncodeNilAsEmpty = false;        // write a null map as an empty document
  bool EncodeKeysWithStringer = false;  // keys as their text form; float keys decode

  base::Error EncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                          const reflect::Value& val) const override;
  base::Error DecodeValue(DecodeContext dc, bsonrw::ValueReader& vr,
                          const reflect::Value& val) const override;

  // Writes the map's entries into the open document dw and closes it. `collides` (may be empty)
  // says whether a key text is already a member of the enclosing record, which fails with "Key %s
  // of inlined map conflicts with a struct field name".
  [[nodiscard]] base::Error mapEncodeValue(
      EncodeContext ec, bsonrw::DocumentWriter& dw, const reflect::Value& val,
      const std::function<bool(std::string_view key)>& collides) const;

  // The text of a key; with `stringify` (or EncodeKeysWithStringer) its default text form, which
  // never fails.
  [[nodiscard]] base::Result<std::string> encodeKey(const reflect::Value& key,
                                                    bool stringify) const;
  // A key of type key_type from its text; the handle owns the key.
  [[nodiscard]] base::Result<reflect::Value> decodeKey(std::string_view text,
                                                       const reflect::Type* key_type) const;
};

// A codec with the switches the records set, in order, skipping nulls; the last record setting a
// switch decides, an unset switch stays false.
std::shared_ptr<MapCodec> NewMapCodec(
    std::initializer_list<const bsonoptions::MapCodecOptions*> opts = {});

// Deletes every member of the map.
void clearMap(const reflect::Value& m);

// The package's default instance (no options), shared by every registry.
const std::shared_ptr<const MapCodec>& defaultMapCodec();

}  // namespace legacybson::bsoncodec
