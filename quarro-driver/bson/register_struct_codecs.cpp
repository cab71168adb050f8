// Placeholder until the record codec exists; replaced by its registration.
#include "quarro-driver/bson/default_registry.h"

namespace quarro::bson {

void RegisterStructCodecs(Registry&, std::shared_ptr<const MapElementsEncoder>) {}

}  // namespace quarro::bson
