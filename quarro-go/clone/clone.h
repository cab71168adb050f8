// Deep copies: every nested list, map and pointed-to value is copied, so no later change to either
// side reaches the other. Not synchronised: the caller owns the value being copied.

#pragma once

#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quarrogo::clone {

template <class T>
T Clone(const T& value);

namespace internal_clone {

template <class T>
struct Cloner {
  static T Copy(const T& value) {
    if constexpr (requires {
                    { value.Clone() } -> std::convertible_to<T>;
                  }) {
      return value.Clone();  // a record that knows how to copy its own pointers
    } else {
      static_assert(std::is_copy_constructible_v<T>, "Clone needs a copyable type");
      return value;
    }
  }
};

// Pointed-to values are copied as their static type; copying a polymorphic object through its
// base would slice it, so such pointers are refused at compile time.
template <class U>
struct Cloner<std::shared_ptr<U>> {
  static_assert(!std::is_polymorphic_v<U>, "Clone cannot copy a polymorphic pointee");
  static std::shared_ptr<U> Copy(const std::shared_ptr<U>& p) {
    if (!p) return nullptr;
    return std::make_shared<std::remove_const_t<U>>(Clone<std::remove_const_t<U>>(*p));
  }
};

template <class U>
struct Cloner<std::unique_ptr<U>> {
  static_assert(!std::is_polymorphic_v<U>, "Clone cannot copy a polymorphic pointee");
  static std::unique_ptr<U> Copy(const std::unique_ptr<U>& p) {
    if (!p) return nullptr;
    return std::make_unique<std::remove_const_t<U>>(Clone<std::remove_const_t<U>>(*p));
  }
};

template <class U>
struct Cloner<std::optional<U>> {
  static std::optional<U> Copy(const std::optional<U>& o) {
    if (!o) return std::nullopt;
    return Clone(*o);
  }
};

template <class A, class B>
struct Cloner<std::pair<A, B>> {
  static std::pair<A, B> Copy(const std::pair<A, B>& p) {
    return {Clone(p.first), Clone(p.second)};
  }
};

template <class U, class Alloc>
struct Cloner<std::vector<U, Alloc>> {
  static std::vector<U, Alloc> Copy(const std::vector<U, Alloc>& v) {
    std::vector<U, Alloc> out;
    out.reserve(v.size());
    for (const U& e : v) out.push_back(Clone(e));
    return out;
  }
};

template <class K, class V, class Cmp, class Alloc>
struct Cloner<std::map<K, V, Cmp, Alloc>> {
  static std::map<K, V, Cmp, Alloc> Copy(const std::map<K, V, Cmp, Alloc>& m) {
    std::map<K, V, Cmp, Alloc> out;
    for (const auto& [k, v] : m) out.emplace(Clone(k), Clone(v));
    return out;
  }
};

template <class K, class V, class H, class Eq, class Alloc>
struct Cloner<std::unordered_map<K, V, H, Eq, Alloc>> {
  static std::unordered_map<K, V, H, Eq, Alloc> Copy(
      const std::unordered_map<K, V, H, Eq, Alloc>& m) {
    std::unordered_map<K, V, H, Eq, Alloc> out;
    out.reserve(m.size());
    for (const auto& [k, v] : m) out.emplace(Clone(k), Clone(v));
    return out;
  }
};

}  // namespace internal_clone

// A deep copy of value. A record whose members are pointers supplies `T Clone() const`.
template <class T>
T Clone(const T& value) {
  return internal_clone::Cloner<T>::Copy(value);
}

}  // namespace quarrogo::clone
