// How NewRegistry fills a registry: the default codecs of every group, the hook codecs in their
// order, and the type map. Each group's registration lives beside its codecs; NewRegistry calls
// them in order. Only registry construction calls these.

#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/reflect/value.h"
#include "quarro-driver/bson/registry.h"
#include "quarro-driver/bson/value_writer.h"

namespace quarro::bson {

// Writes the entries of a map with text keys into a document that is already open, as the record
// codec does for a record's inline map. `collides` tells whether a key belongs to one of the
// record's own fields, which is an error.
class MapElementsEncoder {
 public:
  virtual ~MapElementsEncoder() = default;
  [[nodiscard]] virtual base::Error EncodeMapElements(
      EncodeContext ec, DocumentWriter& dw, const reflect::Value& map,
      const std::function<bool(std::string_view key)>& collides) const = 0;
};

// The map codecs (kind map, both directions). Returns the encoding instance, which the record
// codec also uses for inline maps; null when no map codec exists.
std::shared_ptr<const MapElementsEncoder> RegisterMapCodecs(Registry& r);
// Booleans, integers, floats, unsigned integers, strings, the library's scalar value types, the
// byte list, points in time, JSON number texts and URLs.
void RegisterScalarCodecs(Registry& r);
// The pointer kind and the dynamic-value type.
void RegisterPointerAndInterfaceCodecs(Registry& r);
// The record kind; `inline_map_encoder` may be null.
void RegisterStructCodecs(Registry& r,
                          std::shared_ptr<const MapElementsEncoder> inline_map_encoder);
// D, the raw types, code with scope, and the value-hook codecs in their order.
void RegisterDocumentCodecs(Registry& r);
// The list and fixed-array kinds.
void RegisterListCodecs(Registry& r);
// The program type each BSON type becomes in a dynamic value.
void RegisterDefaultTypeMap(Registry& r);

}  // namespace quarro::bson
