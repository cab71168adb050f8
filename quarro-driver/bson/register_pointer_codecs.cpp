// The pointer kind's codecs and the dynamic-value type's codecs, a separate instance for each
// direction.
#include "quarro-driver/bson/default_registry.h"
#include "quarro-driver/bson/empty_interface_codec.h"
#include "quarro-driver/bson/pointer_codec.h"

namespace quarro::bson {

void RegisterPointerAndInterfaceCodecs(Registry& r) {
  r.RegisterTypeEncoder(EmptyInterfaceType(), std::make_shared<EmptyInterfaceCodec>());
  r.RegisterTypeDecoder(EmptyInterfaceType(), std::make_shared<EmptyInterfaceCodec>());
  r.RegisterKindEncoder(reflect::Kind::kPointer, std::make_shared<PointerCodec>());
  r.RegisterKindDecoder(reflect::Kind::kPointer, std::make_shared<PointerCodec>());
}

}  // namespace quarro::bson
