// Tests and texts about element types and keys that the binary writer, the copier and the
// Extended JSON converters share. Internal to quarro-driver/bson/; pure functions.

#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "quarro-driver/bson/primitive.h"
#include "quarro-driver/bsoncore/type.h"

namespace quarro::bson::internal_element {

// A type whose value holds elements of its own.
inline bool IsContainer(Type t) {
  return t == TypeEmbeddedDocument || t == TypeArray || t == TypeCodeWithScope;
}

// Whether a key or C string would carry a 0x00 byte. Keys are mostly short: a plain loop beats
// the library call there.
inline bool HasZero(std::string_view s) {
  if (s.size() <= 16) {
    for (const char c : s) {
      if (c == '\0') return true;
    }
    return false;
  }
  return std::memchr(s.data(), 0, s.size()) != nullptr;
}

// The type's name as the error texts show it.
inline std::string TypeName(Type t) { return std::string(bsoncore::String(t)); }

}  // namespace quarro::bson::internal_element
