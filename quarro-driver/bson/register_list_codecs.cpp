// The list and fixed-array kind codecs of every registry.
#include <memory>

#include "quarro-driver/bson/default_registry.h"
#include "quarro-driver/bson/list_codecs.h"

namespace quarro::bson {

void RegisterListCodecs(Registry& r) {
  // Separate instances per direction, both with the absent-as-empty option off.
  r.RegisterKindEncoder(reflect::Kind::kSlice, std::make_shared<SliceCodec>());
  r.RegisterKindDecoder(reflect::Kind::kSlice, std::make_shared<SliceCodec>());
  r.RegisterKindEncoder(reflect::Kind::kArray, EncoderOf(&ArrayEncodeValue));
  r.RegisterKindDecoder(reflect::Kind::kArray, DecoderOf(&ArrayDecodeValue));
}

}  // namespace quarro::bson
