// Placeholder until the map codec exists; replaced by its registration.
#include "quarro-driver/bson/default_registry.h"

namespace quarro::bson {

std::shared_ptr<const MapElementsEncoder> RegisterMapCodecs(Registry&) { return nullptr; }

}  // namespace quarro::bson
