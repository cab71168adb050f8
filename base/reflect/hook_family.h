// Which BSON library a value hook belongs to. Two BSON libraries share this type layer, and each
// one's value hooks (MarshalBSONValue, UnmarshalBSONValue) carry that library's own type-code type.
// A hook is given to the library whose type-code type it uses: the older library specialises
// ValueHookFamilyOf for its code type, every other code type belongs to the current library. The
// hooks with one shape in both libraries (MarshalBSON, IsZero, MarshalKey, ...) are shared.
//
//   template <> struct ValueHookFamilyOf<legacybson::bsontype::Type> {
//     static constexpr HookFamily value = HookFamily::kLegacy;
//   };
//
// The specialisation must be visible wherever a hook with that code type is described, so it sits
// beside the code type's definition.

#pragma once

#include <cstdint>

namespace base::reflect {

enum class HookFamily : uint8_t { kCurrent, kLegacy };

template <class Code>
struct ValueHookFamilyOf {
  static constexpr HookFamily value = HookFamily::kCurrent;
};

}  // namespace base::reflect
