/*
 * Drives one value through a writer: a MarshalBSON hook supplies the whole document if the value
 * has one, otherwise the registry's encoder for its type does the writing. The registry, options
 * and writer stay set between Encode calls, so an encoder can be given a new writer with Reset and
 * used again.
 */
#include "quarro-driver/bson/encoder.h"

#include <utility>

#include "base/panic.h"
#include "quarro-driver/bson/copier.h"

namespace quarro::bson {

const std::shared_ptr<const Registry>& DefaultRegistry() {
  // Never destroyed: a library thread (a monitor, a pool) may use it while the process exits.
  static const auto& registry = *new std::shared_ptr<const Registry>(NewRegistry());
  return registry;
}

Encoder::Encoder(ValueWriter* vw) : registry_(DefaultRegistry()), vw_(vw) {
  ec_.registry = registry_.get();
}

// The delegated constructor takes the plain pointer before the move empties vw.
Encoder::Encoder(std::unique_ptr<ValueWriter> vw) : Encoder(vw.get()) { owned_vw_ = std::move(vw); }

void Encoder::Reset(ValueWriter* vw) {
  owned_vw_.reset();
  vw_ = vw;
}

void Encoder::SetRegistry(std::shared_ptr<const Registry> r) {
  if (r == nullptr) base::Panic("bson: Encoder::SetRegistry with a null registry");
  registry_ = std::move(r);
  // ec_ holds a plain pointer, which could dangle after the old registry is released if it were
  // not renewed here.
  ec_.registry = registry_.get();
}

base::Error Encoder::Encode(const reflect::Value& val) {
  if (vw_ == nullptr) return base::New("bson: the encoder has no writer");
  // The document hook wins over every codec: its bytes are the document.
  if (std::optional<reflect::Value::Bound> b =
          val.MethodOf(reflect::Method::kMarshalBSON, val.CanAddr())) {
    base::Result<std::vector<uint8_t>> doc =
        reinterpret_cast<reflect::MarshalBSONFn>(b->fn)(b->self);
    if (!doc) return doc.error();
    return CopyDocumentFromBytes(*vw_, *doc);
  }
  base::Result<const ValueEncoder*> enc = registry_->FindEncoder(val.type());
  if (!enc) return enc.error();
  return (*enc)->EncodeValue(ec_, *vw_, val);
}

std::unique_ptr<Encoder> NewEncoder(ValueWriter& vw) { return std::make_unique<Encoder>(&vw); }

}  // namespace quarro::bson
