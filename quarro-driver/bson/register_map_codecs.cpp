#include <memory>

#include "quarro-driver/bson/default_registry.h"
#include "quarro-driver/bson/map_codec.h"

namespace quarro::bson {

// One instance per direction: the encoding one also writes the record codec's inline maps.
std::shared_ptr<const MapElementsEncoder> RegisterMapCodecs(Registry& r) {
  auto encoder = std::make_shared<const MapCodec>();
  r.RegisterKindEncoder(reflect::Kind::kMap, encoder);
  r.RegisterKindDecoder(reflect::Kind::kMap, std::make_shared<const MapCodec>());
  return encoder;
}

}  // namespace quarro::bson
