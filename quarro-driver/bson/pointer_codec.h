// The pointer codec: serves every pointer type (std::optional, std::unique_ptr, std::shared_ptr)
// that has no codec or hook of its own. A null pointer is BSON null; any other pointer is written
// as the value it points to; decoding allocates the pointed-to value when the pointer is null and
// otherwise fills the existing one in place.
//
// Thread safety: the per-pointer-type codec caches are internally synchronised; any number of
// calls may run at once. An instance belongs to one registry, which empties the caches when it is
// destroyed (ReleaseCaches) to break the cycle between them and the registry's other codecs.

#pragma once

#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "base/error.h"
#include "base/reflect/value.h"
#include "quarro-driver/bson/registry.h"

namespace quarro::bson {

class PointerCodec final : public ValueEncoder, public ValueDecoder {
 public:
  PointerCodec() = default;

  [[nodiscard]] base::Error EncodeValue(EncodeContext ec, ValueWriter& vw,
                                        const reflect::Value& v) const override;
  [[nodiscard]] base::Error DecodeValue(DecodeContext dc, ValueReader& vr,
                                        const reflect::Value& v) const override;
  void ReleaseCaches() const override;

 private:
  // Per pointer type, the pointed-to type's codec as the registry gave it at first use; a null
  // entry records that the registry had none (the first failure is reported as the registry's
  // lookup error, later ones as "no codec for the pointer type").
  template <class Codec>
  struct Cache {
    mutable std::shared_mutex mu;
    std::unordered_map<const reflect::Type*, std::shared_ptr<const Codec>> map;  // guarded by mu
  };

  mutable Cache<ValueEncoder> ecache_;
  mutable Cache<ValueDecoder> dcache_;
};

}  // namespace quarro::bson
