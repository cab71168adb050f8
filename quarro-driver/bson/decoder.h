// Decoder: fills one program value from BSON read through a ValueReader, with the codecs of a
// registry and the decoding options of one DecodeContext.
//
// A Decoder serves one caller at a time.
//
//   auto vr = bson::NewBufferedDocumentReader(bytes);
//   bson::Decoder dec(vr.get());
//   dec.DefaultDocumentM();
//   Progress p;
//   base::Error err = dec.Decode(p);

#pragma once

#include <memory>
#include <type_traits>

#include "base/error.h"
#include "base/reflect/value.h"
#include "quarro-driver/bson/registry.h"
#include "quarro-driver/bson/value_reader.h"

namespace quarro::bson {

// Decoding into a null pointer or a null map.
inline const base::Error& ErrDecodeToNil = base::Sentinel(base::New("cannot Decode to nil value"));

class Decoder {
 public:
  // The default registry, no default document type, every option off, and the reader `vr` (not
  // owned; it must outlive its use here; null until Reset gives one).
  explicit Decoder(ValueReader* vr = nullptr);
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Reads the next value into the target. The target is a settable handle (a program value
  // handed in by mutable reference, the C++ form of "a pointer to it"); a read-only handle is
  // accepted only for a map, which is decoded into as it is, or a pointer, which is followed (both
  // must not be null: ErrDecodeToNil). A target whose type has an UnmarshalBSON hook gets the next
  // document's complete bytes; every other target goes through the registry.
  [[nodiscard]] base::Error Decode(const reflect::Value& val);
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, reflect::Value>) [[nodiscard]] base::Error
      Decode(T& val) {
    return Decode(reflect::Value::Of(val));
  }

  // Replaces the reader (not owned); the context stays.
  void Reset(ValueReader* vr) { vr_ = vr; }
  // Replaces the registry. REQUIRES: r is not null.
  void SetRegistry(std::shared_ptr<const Registry> r);

  // Each turns one decoding option on for every later Decode; none can be turned off.
  void DefaultDocumentM();    // documents in dynamic values become M
  void DefaultDocumentMap();  // ... become map[string]interface {}
  void AllowTruncatingDoubles() { dc_.truncate = true; }
  void BinaryAsSlice() { dc_.binary_as_slice = true; }
  void ObjectIDAsHexString() { dc_.object_id_as_hex_string = true; }
  void UseJSONStructTags() { dc_.use_json_struct_tags = true; }
  void UseLocalTimeZone() { dc_.use_local_time_zone = true; }
  void ZeroMaps() { dc_.zero_maps = true; }
  void ZeroStructs() { dc_.zero_structs = true; }

  const DecodeContext& context() const { return dc_; }
  // Replaces the whole context (every option and the registry, which `keep` keeps alive and which
  // must be dc.registry), so that nothing of an earlier use survives.
  void SetContext(DecodeContext dc, std::shared_ptr<const Registry> keep);

 private:
  std::shared_ptr<const Registry> registry_;  // keeps dc_.registry alive
  DecodeContext dc_;
  ValueReader* vr_ = nullptr;
};

// A new decoder over vr (not owned) with the default registry and every option off.
std::unique_ptr<Decoder> NewDecoder(ValueReader& vr);

}  // namespace quarro::bson
