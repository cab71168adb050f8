// Placeholder until the codecs of this group exist; replaced by their registration.
#include "quarro-driver/bson/default_registry.h"

namespace quarro::bson {

void RegisterDocumentCodecs(Registry&) {}

}  // namespace quarro::bson
