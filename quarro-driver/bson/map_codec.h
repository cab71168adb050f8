// MapCodec: the codec of the map kind. A program map is written as a BSON document with one
// element per entry (the key turned into text, the value through the registry's codec for it) and
// read back entry by entry, the key text turned into a key of the map's key type. The same codec
// writes a record's inline map into the record's document (MapElementsEncoder).
//
// Thread safety: the codec has no mutable state; one instance serves any number of threads. A
// map must not change while it is being encoded or decoded.
//
// Key types choose their own text through the hooks `MarshalKey`/`UnmarshalKey` (KeyMarshaler,
// KeyUnmarshaler) or the text hooks `MarshalText`/`UnmarshalText`; text keys are used as they are
// and integer keys in decimal. Entries are written in ascending key order (numeric for number
// keys, byte order of the key text otherwise), so that a map always gives the same bytes: for a
// std::map that is its own order, and an unordered map is sorted.

#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/reflect/value.h"
#include "quarro-driver/bson/default_registry.h"
#include "quarro-driver/bson/registry.h"

namespace quarro::bson {

class MapCodec final : public ValueEncoder, public ValueDecoder, public MapElementsEncoder {
 public:
  // Each flag is combined with its context flag: either one set means set. The registry's codecs
  // have all three clear.
  struct Options {
    bool decode_zeros_map = false;           // with zero_maps: empty the target first
    bool encode_nil_as_empty = false;        // with nil_map_as_empty: null map -> {}
    bool encode_keys_with_stringer = false;  // with stringify_map_keys_with_fmt
  };

  MapCodec() = default;
  explicit MapCodec(Options o) : opts_(o) {}

  [[nodiscard]] base::Error EncodeValue(EncodeContext ec, ValueWriter& vw,
                                        const reflect::Value& v) const override;
  [[nodiscard]] base::Error DecodeValue(DecodeContext dc, ValueReader& vr,
                                        const reflect::Value& v) const override;
  // Writes only the entries into the open document `dw`; `collides` (may be empty) reports the
  // key texts that belong to the enclosing record's own fields, which fail the encoding.
  [[nodiscard]] base::Error EncodeMapElements(
      EncodeContext ec, DocumentWriter& dw, const reflect::Value& map,
      const std::function<bool(std::string_view key)>& collides) const override;

  // The text of one key; `stringify` (or the codec's own flag) prints the key in its general
  // display form, which never fails.
  [[nodiscard]] base::Result<std::string> EncodeKey(const reflect::Value& key,
                                                    bool stringify) const;
  // A key of type `key_type` from its text; the handle owns the key.
  [[nodiscard]] static base::Result<reflect::Value> DecodeKey(std::string_view text,
                                                              const reflect::Type* key_type);

 private:
  Options opts_;
};

// The general display form of a key (used with stringify_map_keys_with_fmt): the type's String or
// Error method, integers in decimal, booleans "true"/"false", text unchanged, floats in shortest
// round-trip form with exponent notation below 1e-4 and from 1e+06 on.
std::string FormatKeyForDisplay(const reflect::Value& key);

}  // namespace quarro::bson
