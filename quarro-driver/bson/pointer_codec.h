// The pointer codec: serves every pointer type (std::optional, std::unique_ptr, std::shared_ptr)
// that has no codec or hook of its own. A null pointer is BSON null; any other pointer is written
// as the value it points to; decoding allocates the pointed-to value when the pointer is null and
// otherwise fills the existing one in place.
//
// Thread safety: the per-pointer-type codec caches are internally synchronised, and read without
// a lock once a pointer type has been seen; any number of calls may run at once. An instance
// belongs to one registry, which empties the caches when it is destroyed (ReleaseCaches) to break
// the cycle between them and the registry's other codecs.

#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "base/reflect/value.h"
#include "base/thread_annotations.h"
#include "quarro-driver/bson/registry.h"
#include "quarro-driver/bson/type_table.h"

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
  //
  // Readers find the pointer type's entry in `table` without a lock; the first use builds an entry
  // and stores it under `mu` unless another thread stored one first. Entries are immutable and
  // kept until ReleaseCaches, so a found entry stays valid while the codec is in use.
  template <class Codec>
  struct Cache {
    struct Entry {
      std::shared_ptr<const Codec> codec;  // null: the registry had none
    };
    base::Mutex mu;   // serialises writers
    TypeTable table;  // pointer type -> const Entry*; read lock-free, written under mu
    std::vector<std::unique_ptr<const Entry>> entries GUARDED_BY(mu);
  };

  mutable Cache<ValueEncoder> ecache_;
  mutable Cache<ValueDecoder> dcache_;
};

}  // namespace quarro::bson
