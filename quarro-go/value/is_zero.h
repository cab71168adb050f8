// The zero-value test: is a value equal to what a freshly made value of its type holds? Used to
// leave unset fields out and by `IfNotZero` of optional values. Stateless; call from any thread.

#pragma once

#include <type_traits>

namespace quarrogo::value {

// True for 0, false, the empty text, a null pointer or function, and a record equal to its
// value-initialised form. C++ containers have no null state, so an empty container is zero.
// REQUIRES: T is a pointer, comparable with nullptr, or equality-comparable and
// value-initialisable.
template <class T>
bool IsZero(const T& specimen) {
  if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
    return specimen == nullptr;
  } else if constexpr (
      requires { specimen == nullptr; } && !requires { specimen == T{}; }) {
    return specimen == nullptr;  // std::function and other pointer-like types
  } else {
    return specimen == T{};
  }
}

}  // namespace quarrogo::value
