/*
 * Drives one decode: it works out which storage to fill, then hands the reader either to the
 * target's own UnmarshalBSON hook or to the codec the registry finds for its type. The option
 * setters only change the context that is passed to the codec.
 */
#include "quarro-driver/bson/decoder.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/panic.h"
#include "base/reflect/describe.h"
#include "quarro-driver/bson/copier.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/encoder.h"
#include "quarro-driver/bson/value.h"

namespace quarro::bson {

Decoder::Decoder(ValueReader* vr) : registry_(DefaultRegistry()), vr_(vr) {
  dc_.registry = registry_.get();
}

void Decoder::SetRegistry(std::shared_ptr<const Registry> r) {
  if (r == nullptr) base::Panic("bson: Decoder::SetRegistry with a null registry");
  registry_ = std::move(r);
  // The context holds a plain pointer, so it must be renewed whenever registry_ changes; the old
  // registry may be gone after the line above.
  dc_.registry = registry_.get();
}

void Decoder::SetContext(DecodeContext dc, std::shared_ptr<const Registry> keep) {
  registry_ = std::move(keep);
  dc_ = dc;
}

void Decoder::DefaultDocumentM() { dc_.default_document_type = reflect::TypeOf<M>(); }

void Decoder::DefaultDocumentMap() {
  dc_.default_document_type = reflect::TypeOf<std::map<std::string, Value>>();
}

base::Error Decoder::Decode(const reflect::Value& val) {
  if (vr_ == nullptr) return base::New("bson: the decoder has no reader");
  reflect::Value target = val;
  if (!val.CanSet()) {
    // A value handed over read-only can still name storage to fill: a map's entries, or what a
    // pointer points at.
    if (val.kind() == reflect::Kind::kMap) {
      if (val.IsNil()) return ErrDecodeToNil;
    } else if (val.kind() == reflect::Kind::kPointer) {
      if (val.IsNil()) return ErrDecodeToNil;
      // From here the pointee is the target, so its type, not the pointer's, selects the hook or
      // codec.
      target = val.Elem();
    } else {
      return base::New("argument to Decode must be a pointer or a map, but got " +
                       (val.IsValid() ? val.type()->name : std::string("<nil>")));
    }
  }

  if (std::optional<reflect::Value::Bound> b =
          target.MethodOf(reflect::Method::kUnmarshalBSON, true)) {
    // This buffer ends with the call, so a hook must not keep a view into it.
    std::vector<uint8_t> doc;
    if (base::Error err = AppendDocumentBytes(doc, *vr_)) return err;
    return reinterpret_cast<reflect::UnmarshalBSONFn>(b->fn)(b->self, doc);
  }

  base::Result<const ValueDecoder*> dec = dc_.FindDecoder(target.type());
  if (!dec) return dec.error();
  return (*dec)->DecodeValue(dc_, *vr_, target);
}

std::unique_ptr<Decoder> NewDecoder(ValueReader& vr) { return std::make_unique<Decoder>(&vr); }

}  // namespace quarro::bson
