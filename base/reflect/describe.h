// TypeOf<T>(): the one description of a C++ type (type.h), built on first use and kept for the
// process. Thread-safe (function-local statics).
//
// Described without declaration: bool; the integer types (int8_t .. int64_t and uint8_t ..
// uint64_t as Go's sized kinds, `Int`/`Uint` as the machine-integer kinds); float and double;
// std::string; std::vector<T> (a list that is never null; std::vector<uint8_t> is the unnamed byte
// list "[]uint8"); std::array<T, N>; std::map and std::unordered_map; std::optional,
// std::unique_ptr and std::shared_ptr (pointer kind: empty is the null pointer); std::complex;
// base::Duration and base::Time.
//
// Program types are declared next to their definition, in the same namespace:
//
//   struct Progress {
//     std::string Phase;
//     reflect::Int Copied = 0;
//     std::optional<base::Time> Finished;
//   };
//   TANDRY_RECORD(Progress, "tandry.Progress",
//                 TANDRY_FIELD(Phase, "bson:\"phase\""),
//                 TANDRY_FIELD(Copied, "bson:\"copied,omitempty\""),
//                 TANDRY_FIELD(Finished, "bson:\"finished,omitempty\""));
//
//   TANDRY_ENUM(Mode, "tandry.Mode");        // an enum: the kind of its underlying integer
//   TANDRY_NAMED(Bytes, "tandry.Bytes");     // a class derived from std::string, std::vector or
//                                            // a map: that kind, under its own name
//
// Fields are listed in wire order; a base class that the record embeds is listed with
// TANDRY_EMBED(Base, "Base", tag). Hook methods (type.h, Method) are found by their names and
// shapes on any described type. Records must be default-constructible and copyable.

#pragma once

#include <array>
#include <chrono>
#include <complex>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/reflect/hook_family.h"
#include "base/reflect/type.h"
#include "base/time.h"

namespace base::reflect {

template <class T>
const Type* TypeOf();

namespace internal {

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T, template <class...> class Tmpl>
inline constexpr bool kIsSpecialization = false;
template <template <class...> class Tmpl, class... Args>
inline constexpr bool kIsSpecialization<Tmpl<Args...>, Tmpl> = true;

template <class T>
struct IsStdArray : std::false_type {};
template <class E, size_t N>
struct IsStdArray<std::array<E, N>> : std::true_type {};

// The first parameter's type of a member function.
template <class F>
struct FirstParam;
template <class R, class C, class A, class... Rest>
struct FirstParam<R (C::*)(A, Rest...)> {
  using type = A;
};
template <class R, class C, class A, class... Rest>
struct FirstParam<R (C::*)(A, Rest...) const> {
  using type = A;
};
template <class R, class C, class A, class... Rest>
struct FirstParam<R (C::*)(A, Rest...) noexcept> {
  using type = A;
};

template <class Fn>
AnyFn Erase(Fn fn) {
  return reinterpret_cast<AnyFn>(fn);
}

// Hook methods, in a const form (any value) or only a non-const one (addressable values).
template <class T, Method M>
struct MethodProbe;

#define TANDRY_REFLECT_PROBE_(METHOD, CALL)                           \
  template <class T>                                                  \
  struct MethodProbe<T, Method::METHOD> {                             \
    static constexpr bool kConst = requires(const T& self) { CALL; }; \
    static constexpr bool kMut = requires(T & self) { CALL; };        \
  }

TANDRY_REFLECT_PROBE_(kMarshalBSON, self.MarshalBSON());
TANDRY_REFLECT_PROBE_(kUnmarshalBSON, self.UnmarshalBSON(std::span<const uint8_t>{}));
TANDRY_REFLECT_PROBE_(kIsZero, { self.IsZero() } -> std::convertible_to<bool>);
TANDRY_REFLECT_PROBE_(kMarshalKey, self.MarshalKey());
TANDRY_REFLECT_PROBE_(kUnmarshalKey, self.UnmarshalKey(std::string_view{}));
TANDRY_REFLECT_PROBE_(kMarshalText, self.MarshalText());
TANDRY_REFLECT_PROBE_(kUnmarshalText, self.UnmarshalText(std::string_view{}));
TANDRY_REFLECT_PROBE_(kString, { self.String() } -> std::convertible_to<std::string>);
TANDRY_REFLECT_PROBE_(kError, { self.Error() } -> std::convertible_to<std::string>);
TANDRY_REFLECT_PROBE_(kProxyBSON, self.ProxyBSON());
#undef TANDRY_REFLECT_PROBE_

// The value hooks belong to the library of their type-code type (hook_family.h).
template <class T>
constexpr HookFamily MarshalValueFamily() {
  if constexpr (requires(T & self) { self.MarshalBSONValue()->first; }) {
    using Code = std::remove_cvref_t<decltype(std::declval<T&>().MarshalBSONValue()->first)>;
    return ValueHookFamilyOf<Code>::value;
  } else {
    return HookFamily::kCurrent;
  }
}
template <class T>
constexpr HookFamily UnmarshalValueFamily() {
  if constexpr (requires { &T::UnmarshalBSONValue; }) {
    using Code = std::remove_cvref_t<typename FirstParam<decltype(&T::UnmarshalBSONValue)>::type>;
    return ValueHookFamilyOf<Code>::value;
  } else {
    return HookFamily::kCurrent;
  }
}

#define TANDRY_REFLECT_VALUE_PROBE_(METHOD, FAMILY_FN, FAMILY, CALL)             \
  template <class T>                                                             \
  struct MethodProbe<T, Method::METHOD> {                                        \
    static constexpr bool kFamily = FAMILY_FN<T>() == HookFamily::FAMILY;        \
    static constexpr bool kConst = kFamily && requires(const T& self) { CALL; }; \
    static constexpr bool kMut = kFamily && requires(T & self) { CALL; };        \
  }
#define TANDRY_REFLECT_UNMARSHAL_CALL_                                                   \
  self.UnmarshalBSONValue(typename FirstParam<decltype(&T::UnmarshalBSONValue)>::type{}, \
                          std::span<const uint8_t>{})
TANDRY_REFLECT_VALUE_PROBE_(kMarshalBSONValue, MarshalValueFamily, kCurrent,
                            self.MarshalBSONValue());
TANDRY_REFLECT_VALUE_PROBE_(kLegacyMarshalBSONValue, MarshalValueFamily, kLegacy,
                            self.MarshalBSONValue());
TANDRY_REFLECT_VALUE_PROBE_(kUnmarshalBSONValue, UnmarshalValueFamily, kCurrent,
                            TANDRY_REFLECT_UNMARSHAL_CALL_);
TANDRY_REFLECT_VALUE_PROBE_(kLegacyUnmarshalBSONValue, UnmarshalValueFamily, kLegacy,
                            TANDRY_REFLECT_UNMARSHAL_CALL_);
#undef TANDRY_REFLECT_UNMARSHAL_CALL_
#undef TANDRY_REFLECT_VALUE_PROBE_

// A type code as its byte and back: an enumeration converts, a record holds the byte as `code`.
template <class Code>
uint8_t CodeByte(const Code& c) {
  if constexpr (requires { static_cast<uint8_t>(c); }) {
    return static_cast<uint8_t>(c);
  } else {
    return c.code;
  }
}
template <class Code>
Code CodeFromByte(uint8_t b) {
  if constexpr (requires { static_cast<Code>(b); }) {
    return static_cast<Code>(b);
  } else {
    return Code{b};
  }
}

template <class T, Method M>
AnyFn MethodThunk() {
  if constexpr (M == Method::kMarshalBSONValue || M == Method::kLegacyMarshalBSONValue) {
    MarshalBSONValueFn fn = [](void* self) -> Result<std::pair<uint8_t, std::vector<uint8_t>>> {
      auto r = static_cast<T*>(self)->MarshalBSONValue();
      if (!r) return std::unexpected(r.error());
      return std::pair<uint8_t, std::vector<uint8_t>>(CodeByte(r->first), std::move(r->second));
    };
    return Erase(fn);
  } else if constexpr (M == Method::kMarshalBSON) {
    MarshalBSONFn fn = [](void* self) -> Result<std::vector<uint8_t>> {
      return static_cast<T*>(self)->MarshalBSON();
    };
    return Erase(fn);
  } else if constexpr (M == Method::kUnmarshalBSONValue || M == Method::kLegacyUnmarshalBSONValue) {
    UnmarshalBSONValueFn fn = [](void* self, uint8_t type, std::span<const uint8_t> bytes) {
      using P = std::remove_cvref_t<typename FirstParam<decltype(&T::UnmarshalBSONValue)>::type>;
      return Error(static_cast<T*>(self)->UnmarshalBSONValue(CodeFromByte<P>(type), bytes));
    };
    return Erase(fn);
  } else if constexpr (M == Method::kUnmarshalBSON) {
    UnmarshalBSONFn fn = [](void* self, std::span<const uint8_t> bytes) {
      return Error(static_cast<T*>(self)->UnmarshalBSON(bytes));
    };
    return Erase(fn);
  } else if constexpr (M == Method::kIsZero) {
    IsZeroFn fn = [](void* self) { return static_cast<bool>(static_cast<T*>(self)->IsZero()); };
    return Erase(fn);
  } else if constexpr (M == Method::kMarshalKey) {
    MarshalTextFn fn = [](void* self) -> Result<std::string> {
      return static_cast<T*>(self)->MarshalKey();
    };
    return Erase(fn);
  } else if constexpr (M == Method::kMarshalText) {
    MarshalTextFn fn = [](void* self) -> Result<std::string> {
      return static_cast<T*>(self)->MarshalText();
    };
    return Erase(fn);
  } else if constexpr (M == Method::kUnmarshalKey) {
    UnmarshalTextFn fn = [](void* self, std::string_view text) {
      return Error(static_cast<T*>(self)->UnmarshalKey(text));
    };
    return Erase(fn);
  } else if constexpr (M == Method::kUnmarshalText) {
    UnmarshalTextFn fn = [](void* self, std::string_view text) {
      return Error(static_cast<T*>(self)->UnmarshalText(text));
    };
    return Erase(fn);
  } else if constexpr (M == Method::kProxyBSON) {
    // Any is complete wherever a type declaring ProxyBSON (which returns one) is described.
    ProxyBSONFn fn = [](void* self, auto* out) -> Error {
      auto r = static_cast<T*>(self)->ProxyBSON();
      if (!r) return r.error();
      *out = *std::move(r);
      return nullptr;
    };
    return Erase(fn);
  } else if constexpr (M == Method::kString) {
    StringFn fn = [](void* self) { return std::string(static_cast<T*>(self)->String()); };
    return Erase(fn);
  } else {
    StringFn fn = [](void* self) { return std::string(static_cast<T*>(self)->Error()); };
    return Erase(fn);
  }
}

template <class T, Method M>
void FillMethod(Type& t) {
  using Probe = MethodProbe<T, M>;
  if constexpr (Probe::kConst || Probe::kMut) {
    t.methods[static_cast<size_t>(M)] = MethodSlot{MethodThunk<T, M>(), !Probe::kConst};
  }
}

template <class T, size_t... I>
void FillMethods(Type& t, std::index_sequence<I...>) {
  (FillMethod<T, static_cast<Method>(I)>(t), ...);
}

// Comparison is offered only where it cannot fail to compile: standard containers compare their
// elements with an unconstrained operator==, so they are left without one.
template <class T>
constexpr bool SafelyComparable() {
  if constexpr (kIsSpecialization<T, std::vector> || kIsSpecialization<T, std::map> ||
                kIsSpecialization<T, std::unordered_map> || kIsSpecialization<T, std::optional> ||
                IsStdArray<T>::value) {
    return false;
  } else {
    return std::equality_comparable<T>;
  }
}

}  // namespace internal

// Fills the operations every type with storage has (size, construction, copies, comparison where
// safe) and its hook methods. Describers of special types (dynamic values) start with it.
template <class T>
void DescribeCommon(Type& t) {
  static_assert(std::is_default_constructible_v<T>, "described types need a zero value");
  t.size = sizeof(T);
  t.align = alignof(T);
  t.ops.construct = [](void* p) { new (p) T{}; };
  t.ops.destroy = [](void* p) { static_cast<T*>(p)->~T(); };
  t.ops.reset = [](void* p) { *static_cast<T*>(p) = T{}; };
  t.ops.make = []() -> std::shared_ptr<void> { return std::make_shared<T>(); };
  if constexpr (std::is_copy_constructible_v<T>) {
    t.ops.copy_construct = [](void* dst, const void* src) {
      new (dst) T(*static_cast<const T*>(src));
    };
    t.ops.copy_assign = [](void* dst, const void* src) {
      *static_cast<T*>(dst) = *static_cast<const T*>(src);
    };
  }
  if constexpr (internal::SafelyComparable<T>()) {
    t.ops.equal = [](const void* a, const void* b) {
      return static_cast<bool>(*static_cast<const T*>(a) == *static_cast<const T*>(b));
    };
    t.ops.is_zero_value = [](const void* p) {
      return static_cast<bool>(*static_cast<const T*>(p) == T{});
    };
  }
  internal::FillMethods<T>(t, std::make_index_sequence<kNumMethods>{});
}

namespace internal {

template <class T>
constexpr Kind ScalarKind() {
  if constexpr (std::is_same_v<T, bool>)
    return Kind::kBool;
  else if constexpr (std::is_same_v<T, Int>)
    return Kind::kInt;
  else if constexpr (std::is_same_v<T, Uint>)
    return Kind::kUint;
  else if constexpr (std::is_floating_point_v<T>) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "long double is not described");
    return sizeof(T) == 4 ? Kind::kFloat32 : Kind::kFloat64;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    static_assert(!std::is_same_v<T, char>, "char is not described; use int8_t or std::string");
    return sizeof(T) == 1   ? Kind::kInt8
           : sizeof(T) == 2 ? Kind::kInt16
           : sizeof(T) == 4 ? Kind::kInt32
                            : Kind::kInt64;
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    static_assert(!std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
                      !std::is_same_v<T, char32_t> && !std::is_same_v<T, wchar_t>,
                  "character types are not described");
    return sizeof(T) == 1   ? Kind::kUint8
           : sizeof(T) == 2 ? Kind::kUint16
           : sizeof(T) == 4 ? Kind::kUint32
                            : Kind::kUint64;
  } else {
    static_assert(kAlwaysFalse<T>, "not a scalar");
    return Kind::kInvalid;
  }
}

template <class T>
void FillString(Type& t) {
  t.kind = Kind::kString;
  t.ops.str = [](void* p) -> std::string* { return static_cast<std::string*>(static_cast<T*>(p)); };
  t.ops.len = [](const void* p) -> size_t { return static_cast<const T*>(p)->size(); };
}

template <class T>
void FillSlice(Type& t) {
  using E = typename T::value_type;
  static_assert(!std::is_same_v<E, bool>, "std::vector<bool> has no element storage");
  t.kind = Kind::kSlice;
  t.elem_fn = &TypeOf<E>;
  t.ops.len = [](const void* p) -> size_t { return static_cast<const T*>(p)->size(); };
  t.ops.index = [](void* p, size_t i) -> void* { return &(*static_cast<T*>(p))[i]; };
  t.ops.resize = [](void* p, size_t n) { static_cast<T*>(p)->resize(n); };
  t.ops.reserve = [](void* p, size_t n) { static_cast<T*>(p)->reserve(n); };
  t.ops.capacity = [](const void* p) -> size_t { return static_cast<const T*>(p)->capacity(); };
  if constexpr (
      requires(const T& v) { v.IsNil(); } && requires { T::Nil(); }) {
    t.ops.is_nil = [](const void* p) { return static_cast<const T*>(p)->IsNil(); };
    t.ops.set_nil = [](void* p) { *static_cast<T*>(p) = T::Nil(); };
  }
}

template <class T>
void FillMap(Type& t) {
  using K = typename T::key_type;
  t.kind = Kind::kMap;
  t.key_fn = &TypeOf<K>;
  t.elem_fn = &TypeOf<typename T::mapped_type>;
  t.ops.map_len = [](const void* p) -> size_t { return static_cast<const T*>(p)->size(); };
  t.ops.map_for_each = [](void* p, void* ctx, bool (*visit)(void*, const void*, void*)) {
    for (auto& [k, v] : *static_cast<T*>(p)) {
      if (!visit(ctx, &k, &v)) return;
    }
  };
  t.ops.map_find = [](void* p, const void* key) -> void* {
    auto* m = static_cast<T*>(p);
    auto it = m->find(*static_cast<const K*>(key));
    return it == m->end() ? nullptr : &it->second;
  };
  t.ops.map_emplace = [](void* p, const void* key) -> void* {
    return &static_cast<T*>(p)->try_emplace(*static_cast<const K*>(key)).first->second;
  };
  t.ops.map_clear = [](void* p) { static_cast<T*>(p)->clear(); };
  if constexpr (
      requires(const T& v) { v.IsNil(); } && requires { T::Nil(); }) {
    t.ops.is_nil = [](const void* p) { return static_cast<const T*>(p)->IsNil(); };
    t.ops.set_nil = [](void* p) { *static_cast<T*>(p) = T::Nil(); };
  }
}

template <class T>
std::string NameOf() {
  return TypeOf<T>()->name;
}

template <class T>
Type* DescribeBuiltin() {
  auto* t = new Type();  // lives for the process, as every description does
  DescribeCommon<T>(*t);
  if constexpr (std::is_arithmetic_v<T>) {
    t->kind = ScalarKind<T>();
    static constexpr std::string_view kNames[] = {
        "invalid", "bool",    "int",     "int8",      "int16",     "int32",
        "int64",   "uint",    "uint8",   "uint16",    "uint32",    "uint64",
        "uintptr", "float32", "float64", "complex64", "complex128"};
    t->name = std::string(kNames[static_cast<size_t>(t->kind)]);
  } else if constexpr (std::is_same_v<T, std::string>) {
    FillString<T>(*t);
    t->name = "string";
  } else if constexpr (std::is_same_v<T, std::complex<float>>) {
    t->kind = Kind::kComplex64;
    t->name = "complex64";
  } else if constexpr (std::is_same_v<T, std::complex<double>>) {
    t->kind = Kind::kComplex128;
    t->name = "complex128";
  } else if constexpr (std::is_same_v<T, Duration>) {
    t->kind = Kind::kInt64;
    t->name = "base.Duration";
  } else if constexpr (std::is_same_v<T, Time>) {
    t->kind = Kind::kStruct;
    t->name = "base.Time";
  } else if constexpr (kIsSpecialization<T, std::vector>) {
    FillSlice<T>(*t);
    t->name = "[]" + NameOf<typename T::value_type>();
  } else if constexpr (IsStdArray<T>::value) {
    using E = typename T::value_type;
    t->kind = Kind::kArray;
    t->elem_fn = &TypeOf<E>;
    t->array_len = std::tuple_size_v<T>;
    t->ops.len = [](const void*) -> size_t { return std::tuple_size_v<T>; };
    t->ops.index = [](void* p, size_t i) -> void* { return &(*static_cast<T*>(p))[i]; };
    t->name = "[" + std::to_string(std::tuple_size_v<T>) + "]" + NameOf<E>();
  } else if constexpr (kIsSpecialization<T, std::map> || kIsSpecialization<T, std::unordered_map>) {
    FillMap<T>(*t);
    t->name = "map[" + NameOf<typename T::key_type>() + "]" + NameOf<typename T::mapped_type>();
  } else if constexpr (kIsSpecialization<T, std::optional>) {
    using E = typename T::value_type;
    t->kind = Kind::kPointer;
    t->elem_fn = &TypeOf<E>;
    t->ops.deref = [](void* p) -> void* {
      auto* o = static_cast<T*>(p);
      return o->has_value() ? &**o : nullptr;
    };
    t->ops.alloc = [](void* p) -> void* { return &static_cast<T*>(p)->emplace(); };
    t->ops.is_nil = [](const void* p) { return !static_cast<const T*>(p)->has_value(); };
    t->ops.set_nil = [](void* p) { static_cast<T*>(p)->reset(); };
    t->name = "*" + NameOf<E>();
  } else if constexpr (kIsSpecialization<T, std::unique_ptr> ||
                       kIsSpecialization<T, std::shared_ptr>) {
    using E = typename T::element_type;
    t->kind = Kind::kPointer;
    t->elem_fn = &TypeOf<E>;
    t->ops.deref = [](void* p) -> void* { return static_cast<T*>(p)->get(); };
    t->ops.alloc = [](void* p) -> void* {
      auto* ptr = static_cast<T*>(p);
      if constexpr (kIsSpecialization<T, std::unique_ptr>) {
        *ptr = std::make_unique<E>();
      } else {
        *ptr = std::make_shared<E>();
      }
      return ptr->get();
    };
    t->ops.is_nil = [](const void* p) { return *static_cast<const T*>(p) == nullptr; };
    t->ops.set_nil = [](void* p) { static_cast<T*>(p)->reset(); };
    t->name = "*" + NameOf<E>();
  } else {
    static_assert(kAlwaysFalse<T>,
                  "this type has no description: declare it with TANDRY_RECORD, TANDRY_ENUM or "
                  "TANDRY_NAMED in its namespace");
  }
  return t;
}

template <class T>
concept HasDeclaredDescription = requires(const T* p) {
  { TandryDescribe(p) } -> std::same_as<const Type*>;
};

template <class T>
const Type* Describe() {
  if constexpr (HasDeclaredDescription<T>) {
    return TandryDescribe(static_cast<const T*>(nullptr));
  } else {
    return DescribeBuiltin<T>();
  }
}

// Record declarations.
template <class Self, auto MP>
void* FieldAddr(void* record) {
  return &(static_cast<Self*>(record)->*MP);
}

template <class Self, auto MP>
Field MakeField(std::string_view name, std::string_view tag) {
  using M = std::remove_cvref_t<decltype(std::declval<Self&>().*MP)>;
  Field f;
  f.name = std::string(name);
  f.tag = std::string(tag);
  f.type_fn = &TypeOf<M>;
  f.addr = &FieldAddr<Self, MP>;
  return f;
}

template <class Self, auto MP>
Field MakeHiddenField(std::string_view name, std::string_view tag) {
  Field f = MakeField<Self, MP>(name, tag);
  f.exported = false;
  return f;
}

template <class Self, class Base>
void* BaseAddr(void* record) {
  return static_cast<Base*>(static_cast<Self*>(record));
}

template <class Self, class Base>
Field MakeEmbedded(std::string_view name, std::string_view tag) {
  static_assert(std::is_base_of_v<Base, Self>, "an embedded record is a base class");
  Field f;
  f.name = std::string(name);
  f.tag = std::string(tag);
  f.embedded = true;
  f.type_fn = &TypeOf<Base>;
  f.addr = &BaseAddr<Self, Base>;
  return f;
}

template <class Self, class Base>
Field MakeHiddenEmbedded(std::string_view name, std::string_view tag) {
  Field f = MakeEmbedded<Self, Base>(name, tag);
  f.exported = false;
  return f;
}

template <class T>
const Type* MakeRecord(std::string_view name, std::initializer_list<Field> fields) {
  auto* t = new Type();  // lives for the process
  DescribeCommon<T>(*t);
  t->kind = Kind::kStruct;
  t->name = std::string(name);
  t->fields.assign(fields.begin(), fields.end());
  for (size_t i = 0; i < t->fields.size(); ++i) t->fields[i].index = i;
  return t;
}

template <class T>
const Type* MakeEnum(std::string_view name) {
  static_assert(std::is_enum_v<T>);
  using U = std::underlying_type_t<T>;
  auto* t = new Type();
  DescribeCommon<T>(*t);
  t->kind = ScalarKind<U>();
  t->name = std::string(name);
  t->underlying_fn = &TypeOf<U>;
  return t;
}

template <class Derived, class Base>
void* AsBase(void* p) {
  return static_cast<Base*>(static_cast<Derived*>(p));
}

template <class T>
const Type* MakeNamed(std::string_view name) {
  auto* t = new Type();
  DescribeCommon<T>(*t);
  t->name = std::string(name);
  if constexpr (std::is_base_of_v<std::string, T>) {
    FillString<T>(*t);
    t->underlying_fn = &TypeOf<std::string>;
    t->ops.as_underlying = &AsBase<T, std::string>;
  } else if constexpr (requires {
                         typename T::key_type;
                         typename T::mapped_type;
                       }) {
    using Base = std::map<typename T::key_type, typename T::mapped_type>;
    using UBase = std::unordered_map<typename T::key_type, typename T::mapped_type>;
    FillMap<T>(*t);
    if constexpr (std::is_base_of_v<Base, T>) {
      t->underlying_fn = &TypeOf<Base>;
      t->ops.as_underlying = &AsBase<T, Base>;
    } else if constexpr (std::is_base_of_v<UBase, T>) {
      t->underlying_fn = &TypeOf<UBase>;
      t->ops.as_underlying = &AsBase<T, UBase>;
    }
  } else if constexpr (std::is_base_of_v<std::vector<typename T::value_type>, T>) {
    using Base = std::vector<typename T::value_type>;
    FillSlice<T>(*t);
    t->underlying_fn = &TypeOf<Base>;
    t->ops.as_underlying = &AsBase<T, Base>;
  } else {
    static_assert(kAlwaysFalse<T>,
                  "TANDRY_NAMED takes a class derived from a string, vector or map");
  }
  return t;
}

// A type whose storage is reached only through codecs registered for it by exact type: its kind
// and name are what error texts and the generic rules (emptiness by length, arrays never empty)
// see. A type with size() gets a length; one with value_type an element type.
template <class T>
const Type* MakeOpaque(std::string_view name, Kind kind) {
  auto* t = new Type();
  DescribeCommon<T>(*t);
  t->kind = kind;
  t->name = std::string(name);
  if constexpr (requires(const T& v) { v.size(); }) {
    t->ops.len = [](const void* p) -> size_t { return static_cast<const T*>(p)->size(); };
    if (kind == Kind::kArray) t->array_len = T{}.size();
  }
  if constexpr (requires { typename T::value_type; }) {
    if (kind == Kind::kArray || kind == Kind::kSlice) t->elem_fn = &TypeOf<typename T::value_type>;
  }
  return t;
}

// A record that holds one text member and stands for a named text type.
template <class T, auto Member>
const Type* MakeStringWrapper(std::string_view name) {
  auto* t = new Type();
  DescribeCommon<T>(*t);
  t->kind = Kind::kString;
  t->name = std::string(name);
  t->underlying_fn = &TypeOf<std::string>;
  t->ops.str = [](void* p) -> std::string* { return &(static_cast<T*>(p)->*Member); };
  t->ops.len = [](const void* p) -> size_t { return (static_cast<const T*>(p)->*Member).size(); };
  t->ops.as_underlying = [](void* p) -> void* { return &(static_cast<T*>(p)->*Member); };
  return t;
}

}  // namespace internal

template <class T>
const Type* TypeOf() {
  using U = std::remove_cv_t<std::remove_reference_t<T>>;
  if constexpr (!std::is_same_v<T, U>) {
    return TypeOf<U>();
  } else {
    static const Type* const described = internal::Describe<U>();
    return described;
  }
}

// The basic types are described once, in describe.cpp, rather than in every file that asks.
extern template const Type* TypeOf<bool>();
extern template const Type* TypeOf<int8_t>();
extern template const Type* TypeOf<int16_t>();
extern template const Type* TypeOf<int32_t>();
extern template const Type* TypeOf<int64_t>();
extern template const Type* TypeOf<Int>();
extern template const Type* TypeOf<uint8_t>();
extern template const Type* TypeOf<uint16_t>();
extern template const Type* TypeOf<uint32_t>();
extern template const Type* TypeOf<uint64_t>();
extern template const Type* TypeOf<Uint>();
extern template const Type* TypeOf<float>();
extern template const Type* TypeOf<double>();
extern template const Type* TypeOf<std::string>();
extern template const Type* TypeOf<std::vector<uint8_t>>();
extern template const Type* TypeOf<Duration>();
extern template const Type* TypeOf<Time>();

}  // namespace base::reflect

// Declares record T (named NAME in texts) with its fields in wire order. Use at namespace scope in
// T's namespace, after T's definition.
#define TANDRY_RECORD(T, NAME, ...) TANDRY_RECORD_([[maybe_unused]] inline, T, NAME, __VA_ARGS__)

// A field of the record being declared: its member name and its tag text.
#define TANDRY_FIELD(MEMBER, TAG) \
  ::base::reflect::internal::MakeField<TandrySelf, &TandrySelf::MEMBER>(#MEMBER, TAG)

// A member that is not exported: reflective code reads it only where it is told to, and never
// changes it.
#define TANDRY_HIDDEN_FIELD(MEMBER, TAG) \
  ::base::reflect::internal::MakeHiddenField<TandrySelf, &TandrySelf::MEMBER>(#MEMBER, TAG)

// An embedded record that is not exported (a base class named in lower case where the record is
// declared): its own members may be read but not changed through it.
#define TANDRY_HIDDEN_EMBED(BASE, NAME, TAG) \
  ::base::reflect::internal::MakeHiddenEmbedded<TandrySelf, BASE>(NAME, TAG)

// An embedded record: a public base class of the record, shown under NAME.
#define TANDRY_EMBED(BASE, NAME, TAG) \
  ::base::reflect::internal::MakeEmbedded<TandrySelf, BASE>(NAME, TAG)

#define TANDRY_ENUM(T, NAME) \
  TANDRY_DESCRIPTION_([[maybe_unused]] inline, T, ::base::reflect::internal::MakeEnum<T>(NAME))

#define TANDRY_NAMED(T, NAME) \
  TANDRY_DESCRIPTION_([[maybe_unused]] inline, T, ::base::reflect::internal::MakeNamed<T>(NAME))

// A type the generic walk does not look into (see MakeOpaque); KIND is a base::reflect::Kind
// enumerator name such as kSlice.
#define TANDRY_OPAQUE(T, NAME, KIND) \
  TANDRY_DESCRIPTION_([[maybe_unused]] inline, T, TANDRY_OPAQUE_OF_(T, NAME, KIND))

// A record with one std::string member that stands for a named text type.
#define TANDRY_STRING_WRAPPER(T, NAME, MEMBER) \
  TANDRY_DESCRIPTION_([[maybe_unused]] inline, T, TANDRY_STRING_WRAPPER_OF_(T, NAME, MEMBER))

// Out-of-line descriptions, for types declared in widely included headers: the header says
// TANDRY_DESCRIBED(T) (type.h) and one .cpp file, in T's namespace, gives the description with the
// TANDRY_DEFINE_ form of the macro above. Files that include the header then build none of the
// description's templates.
#define TANDRY_DEFINE_RECORD(T, NAME, ...) TANDRY_RECORD_(, T, NAME, __VA_ARGS__)
#define TANDRY_DEFINE_NAMED(T, NAME) \
  TANDRY_DESCRIPTION_(, T, ::base::reflect::internal::MakeNamed<T>(NAME))
#define TANDRY_DEFINE_OPAQUE(T, NAME, KIND) \
  TANDRY_DESCRIPTION_(, T, TANDRY_OPAQUE_OF_(T, NAME, KIND))
#define TANDRY_DEFINE_STRING_WRAPPER(T, NAME, MEMBER) \
  TANDRY_DESCRIPTION_(, T, TANDRY_STRING_WRAPPER_OF_(T, NAME, MEMBER))

#define TANDRY_DESCRIPTION_(LINKAGE, T, ...)                                  \
  LINKAGE const ::base::reflect::Type* TandryDescribe(const T*) {             \
    static const ::base::reflect::Type* const tandry_described = __VA_ARGS__; \
    return tandry_described;                                                  \
  }

#define TANDRY_RECORD_(LINKAGE, T, NAME, ...)                                   \
  LINKAGE const ::base::reflect::Type* TandryDescribe(const T*) {               \
    using TandrySelf = T;                                                       \
    static const ::base::reflect::Type* const tandry_described =                \
        ::base::reflect::internal::MakeRecord<TandrySelf>(NAME, {__VA_ARGS__}); \
    return tandry_described;                                                    \
  }

#define TANDRY_OPAQUE_OF_(T, NAME, KIND) \
  ::base::reflect::internal::MakeOpaque<T>(NAME, ::base::reflect::Kind::KIND)

#define TANDRY_STRING_WRAPPER_OF_(T, NAME, MEMBER) \
  ::base::reflect::internal::MakeStringWrapper<T, &T::MEMBER>(NAME)
