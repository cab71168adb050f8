// The record kind's codecs: one instance for encoding, which writes inline maps through the map
// codec's encoding instance, and one for decoding; each keeps its own description cache.
#include "quarro-driver/bson/default_registry.h"
#include "quarro-driver/bson/struct_codec.h"

namespace quarro::bson {

void RegisterStructCodecs(Registry& r,
                          std::shared_ptr<const MapElementsEncoder> inline_map_encoder) {
  r.RegisterKindEncoder(reflect::Kind::kStruct,
                        std::make_shared<StructCodec>(std::move(inline_map_encoder)));
  r.RegisterKindDecoder(reflect::Kind::kStruct, std::make_shared<StructCodec>(nullptr));
}

}  // namespace quarro::bson
