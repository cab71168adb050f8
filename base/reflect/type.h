// Run-time type descriptions: what the reflective code (the BSON codecs, the value dumper) knows of
// a program type it was handed as a type-erased value. One immutable `Type` exists per C++ type and
// lives for the whole process; `const Type*` is the type's identity. Types are described by the
// templates of describe.h (TypeOf<T>()). Descriptions are immutable once built and safe to read
// from any thread.
//
// The description holds the type's kind (the 27 kinds below), its display name (Go-like:
// "int32", "[]uint8", "*bson.D", "map[string]interface {}", "pkg.Record"), its element, key and
// length for composite kinds, its record fields, the hook methods it declares, and a table of
// type-erased operations (construct, copy, destroy, compare, and the kind's own accessors) through
// which value handles (value.h) work on its storage.

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base::reflect {

// The kinds of types, numbered as the codec registry's kind slots are.
enum class Kind : uint8_t {
  kInvalid = 0,
  kBool = 1,
  kInt = 2,  // the 64-bit machine integer, `Int` below; written as int32 when it fits
  kInt8 = 3,
  kInt16 = 4,
  kInt32 = 5,
  kInt64 = 6,
  kUint = 7,  // `Uint` below
  kUint8 = 8,
  kUint16 = 9,
  kUint32 = 10,
  kUint64 = 11,
  kUintptr = 12,
  kFloat32 = 13,
  kFloat64 = 14,
  kComplex64 = 15,
  kComplex128 = 16,
  kArray = 17,  // fixed length: std::array
  kChan = 18,
  kFunc = 19,
  kInterface = 20,  // a dynamic value, or a hook interface
  kMap = 21,
  kPointer = 22,  // std::optional, std::unique_ptr, std::shared_ptr
  kSlice = 23,    // a list: std::vector and types derived from it
  kString = 24,
  kStruct = 25,  // a record declared with TANDRY_RECORD
  kUnsafePointer = 26,
};
inline constexpr int kNumKinds = 27;

// "invalid", "bool", "int", ..., "ptr", "slice", "string", "struct", "unsafe.Pointer".
std::string_view KindName(Kind k);

// The machine integer kinds. A field declared `Int` encodes as a 32-bit integer when its value
// fits and as a 64-bit one otherwise; `int32_t` always as 32-bit, `int64_t` always as 64-bit.
using Int = long long;            // NOLINT(runtime/int): distinct from int64_t (long) on purpose
using Uint = unsigned long long;  // NOLINT(runtime/int)

class Any;

// Methods of program types that reflective code calls. A type "implements" a method when it
// declares it; a method declared const is callable on any value of the type, one declared
// non-const only on a value whose storage may be changed (an addressable value), which is how the
// registry tells "the type implements the hook" from "only a pointer to it does".
enum class Method : uint8_t {
  kMarshalBSONValue,    // Result<pair<bsoncore::Type, vector<uint8_t>>> MarshalBSONValue()
  kMarshalBSON,         // Result<vector<uint8_t>> MarshalBSON()
  kUnmarshalBSONValue,  // Error UnmarshalBSONValue(bsoncore::Type, span<const uint8_t>)
  kUnmarshalBSON,       // Error UnmarshalBSON(span<const uint8_t>)
  kIsZero,              // bool IsZero()
  kMarshalKey,          // Result<std::string> MarshalKey()
  kUnmarshalKey,        // Error UnmarshalKey(std::string_view)
  kMarshalText,         // Result<std::string> MarshalText()
  kUnmarshalText,       // Error UnmarshalText(std::string_view)
  kString,              // std::string String()
  kError,               // std::string Error()
  // The older BSON library's hooks (hook_family.h): the value hooks whose type code is that
  // library's, and ProxyBSON, which names a value to encode in the receiver's place.
  kLegacyMarshalBSONValue,    // as kMarshalBSONValue
  kLegacyUnmarshalBSONValue,  // as kUnmarshalBSONValue
  kProxyBSON,                 // Result<Any> ProxyBSON()
  kNone,                      // marks the empty interface; not a method
};
inline constexpr int kNumMethods = static_cast<int>(Method::kNone);

// Type-erased call shapes of the methods; `self` is the value's storage.
using MarshalBSONValueFn = Result<std::pair<uint8_t, std::vector<uint8_t>>> (*)(void* self);
using MarshalBSONFn = Result<std::vector<uint8_t>> (*)(void* self);
using UnmarshalBSONValueFn = Error (*)(void* self, uint8_t type, std::span<const uint8_t> bytes);
using UnmarshalBSONFn = Error (*)(void* self, std::span<const uint8_t> bytes);
using IsZeroFn = bool (*)(void* self);
using MarshalTextFn = Result<std::string> (*)(void* self);             // MarshalKey and MarshalText
using UnmarshalTextFn = Error (*)(void* self, std::string_view text);  // UnmarshalKey and -Text
using StringFn = std::string (*)(void* self);                          // String and Error
// ProxyBSON: the hook's value is stored into *out; an error leaves *out as it was.
using ProxyBSONFn = Error (*)(void* self, Any* out);

using AnyFn = void (*)();  // a call shape above, stored type-erased (cast back by method)

struct MethodSlot {
  AnyFn fn = nullptr;       // one of the call shapes above, by method; null when not declared
  bool needs_addr = false;  // declared non-const: callable only on addressable values
};

class Type;
using TypeFn = const Type* (*)();

// One field of a record, in declaration (wire) order.
struct Field {
  std::string name;  // the member's name ("Count"); for an embedded base, the base type's name
  std::string tag;   // conventional tag text: space-separated key:"value" pairs
  size_t index = 0;  // position in the record
  bool exported = true;
  bool embedded = false;
  TypeFn type_fn = nullptr;
  void* (*addr)(void* record) = nullptr;  // the field's storage inside the record's storage

  const Type* type() const { return type_fn(); }
  // The value of the tag pair named `key`, unquoted; nullopt when the tag has no such pair (or
  // the pair is malformed, which ends the scan as it would for a hand-written tag).
  std::optional<std::string> LookupTag(std::string_view key) const;
};

// Operations on a value's storage, filled by describe.h according to the kind. Every pointer
// argument is the storage of a value of the described type (or of the element/key type where
// said). Members not meaningful for the kind are null.
struct TypeOps {
  // Every type with storage.
  void (*construct)(void* p) = nullptr;  // placement: the zero value
  void (*destroy)(void* p) = nullptr;
  void (*copy_construct)(void* dst, const void* src) = nullptr;  // placement copy
  void (*copy_assign)(void* dst, const void* src) = nullptr;
  void (*reset)(void* p) = nullptr;                       // assign the zero value
  std::shared_ptr<void> (*make)() = nullptr;              // a fresh zero value on the heap
  bool (*equal)(const void* a, const void* b) = nullptr;  // null: not comparable
  bool (*is_zero_value)(const void* p) = nullptr;         // == zero value; null: unknown

  // String kind: the text.
  std::string* (*str)(void* p) = nullptr;

  // Slice, array and string kinds.
  size_t (*len)(const void* p) = nullptr;
  // Slice and array: the storage of element i. REQUIRES: i < len.
  void* (*index)(void* p, size_t i) = nullptr;
  // Slice: change the length (new elements are zero values), reserve capacity.
  void (*resize)(void* p, size_t n) = nullptr;
  void (*reserve)(void* p, size_t n) = nullptr;
  size_t (*capacity)(const void* p) = nullptr;

  // Slice, map and pointer kinds that can be absent; null means the kind's values are never nil.
  bool (*is_nil)(const void* p) = nullptr;
  void (*set_nil)(void* p) = nullptr;

  // Pointer kind: the pointee's storage, or null for a null pointer; make a fresh zero pointee
  // (replacing any) and return it.
  void* (*deref)(void* p) = nullptr;
  void* (*alloc)(void* p) = nullptr;

  // Map kind. Keys are visited in the map's order (key order for ordered maps) or, for unordered
  // maps, in no fixed order. find returns the mapped value's storage or null; emplace returns the
  // storage of the mapped value under `key`, default-inserting it.
  size_t (*map_len)(const void* p) = nullptr;
  void (*map_for_each)(void* p, void* ctx,
                       bool (*visit)(void* ctx, const void* key, void* val)) = nullptr;
  void* (*map_find)(void* p, const void* key) = nullptr;
  void* (*map_emplace)(void* p, const void* key) = nullptr;
  void (*map_clear)(void* p) = nullptr;

  // Interface kind (dynamic values): what the value holds (its type, or null when it holds
  // nothing, and its storage through *held); store a copy of a value of type t (t null: clear).
  const Type* (*iface_get)(void* p, void** held) = nullptr;
  void (*iface_set)(void* p, const Type* t, const void* src) = nullptr;

  // Named types over another type (`underlying`): the storage viewed as the underlying type.
  void* (*as_underlying)(void* p) = nullptr;
};

class Type {
 public:
  Kind kind = Kind::kInvalid;
  std::string name;
  size_t size = 0;
  size_t align = 1;

  TypeFn elem_fn = nullptr;        // pointer, slice, array, map (the value type)
  TypeFn key_fn = nullptr;         // map
  TypeFn underlying_fn = nullptr;  // a named type declared over another type
  size_t array_len = 0;            // array

  std::vector<Field> fields;  // struct, in declaration order

  // Interface kind: the method an implementing type must declare; kNone for the empty interface
  // that every type implements.
  Method iface_method = Method::kNone;

  std::array<MethodSlot, kNumMethods> methods{};
  TypeOps ops;

  const Type* elem() const { return elem_fn == nullptr ? nullptr : elem_fn(); }
  const Type* key() const { return key_fn == nullptr ? nullptr : key_fn(); }
  const Type* underlying() const { return underlying_fn == nullptr ? nullptr : underlying_fn(); }
  size_t NumField() const { return fields.size(); }
  const Field& FieldAt(size_t i) const { return fields[i]; }

  const MethodSlot& method(Method m) const { return methods[static_cast<size_t>(m)]; }
  bool Declares(Method m) const { return method(m).fn != nullptr; }

  // Whether values of this type implement the interface type `iface` (kind interface): the empty
  // interface is implemented by every type; a hook interface by a type that declares its method
  // callable on any value, and by a pointer type whose pointee declares it in either form.
  bool Implements(const Type* iface) const;
  // Whether a pointer to a value of this type implements `iface` (the method is declared in
  // either form).
  bool PointerImplements(const Type* iface) const;

  // Types compare by identity only.
  Type() = default;
  Type(const Type&) = delete;
  Type& operator=(const Type&) = delete;
};

// A hook interface type (kind interface) named `name` whose one method is `m`; with Method::kNone
// an empty interface type. The result is owned by the caller's static storage: call it once per
// interface, from a function-local static.
std::unique_ptr<Type> NewInterfaceType(std::string name, Method m);

// The description of T (describe.h builds it).
template <class T>
const Type* TypeOf();

}  // namespace base::reflect

// Declares, in T's namespace, that T's description is given out of line by a TANDRY_DEFINE_ macro
// (describe.h) in one .cpp file; headers that declare widely used types say this instead of
// building the description in every file that includes them.
#define TANDRY_DESCRIBED(T) const ::base::reflect::Type* TandryDescribe(const T*)
