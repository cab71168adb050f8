// Small helpers that the codec files share for their error texts and type tests. Internal to
// legacybson/bson/bsoncodec/.

#pragma once

#include <string>

#include "base/reflect/type.h"
#include "legacybson/bson/bsontype/bsontype.h"

namespace legacybson::bsoncodec::internal_codec {

// A type's name as the registry's and codecs' errors show it; "<nil>" for no type.
inline std::string TypeText(const base::reflect::Type* t) {
  return t == nullptr ? "<nil>" : t->name;
}

inline std::string TypeText(bsontype::Type t) { return std::string(t.String()); }

// A document value, or the type-less value a top-level document reader reports.
inline bool IsDocument(bsontype::Type t) { return t.code == 0 || t == bsontype::EmbeddedDocument; }

}  // namespace legacybson::bsoncodec::internal_codec
