// Value: a type-erased handle on one program value, the reflective code's view of it: the value's
// type description (type.h) and its storage, plus two flags. A handle is addressable when it
// designates a storage place the caller may take the address of (a record field or list element
// reached through a pointer, a value made by New, a value handed in by mutable reference); it is
// settable when it is addressable and was not reached through a read-only view. A handle that made
// its value (New, Zero, Copy) keeps it alive; other handles borrow storage that must outlive them.
// A handle is a small value; it is not safe to change one value through two handles from two
// threads at once.
//
//   Progress p;
//   reflect::Value v = reflect::Value::Of(p);        // addressable, settable
//   v.Field(0).SetString("copying");
//   reflect::Value c = reflect::Value::OfConst(p);   // neither
//
// Operations named for a kind REQUIRE a valid handle of that kind (a misuse stops the process);
// the Can* and Is* questions are safe on any handle.

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/reflect/type.h"

namespace base::reflect {

class Value {
 public:
  // The invalid handle: designates nothing, has no type, kind invalid.
  Value() = default;

  // A handle on storage owned elsewhere. `ptr` must stay valid for the handle's use.
  Value(const Type* type, void* ptr, bool addressable, bool settable,
        std::shared_ptr<void> owner = nullptr)
      : type_(type),
        ptr_(ptr),
        addressable_(addressable),
        settable_(settable && addressable),
        owner_(std::move(owner)) {}

  // A mutable program value: addressable and settable. `v` must outlive the handle.
  template <class T>
  static Value Of(T& v) {
    return Value(TypeOf<T>(), const_cast<std::remove_const_t<T>*>(&v), !std::is_const_v<T>,
                 !std::is_const_v<T>);
  }
  // A read-only view (a value passed by value): neither addressable nor settable.
  template <class T>
  static Value OfConst(const T& v) {
    return Value(TypeOf<T>(), const_cast<T*>(&v), false, false);
  }

  // A fresh zero value of `t` that the handle owns: addressable and settable.
  static Value New(const Type* t);
  // A fresh zero value of `t`, owned, neither addressable nor settable.
  static Value Zero(const Type* t);
  // An owned copy of this value (not addressable). REQUIRES: valid, copyable type.
  Value Copy() const;

  bool IsValid() const { return type_ != nullptr; }
  const Type* type() const { return type_; }
  Kind kind() const { return type_ == nullptr ? Kind::kInvalid : type_->kind; }
  bool CanAddr() const { return addressable_; }
  bool CanSet() const { return settable_; }
  // The storage. REQUIRES: valid.
  void* ptr() const { return ptr_; }

  // The value as a T when its type is exactly T, else null.
  template <class T>
  T* As() const {
    return type_ == TypeOf<T>() ? static_cast<T*>(ptr_) : nullptr;
  }

  // This handle without the addressable and settable flags (a value copied out, as far as the
  // codecs can tell).
  Value ReadOnly() const { return Value(type_, ptr_, false, false, owner_); }

  // Scalars. Int/Uint/Float read any integer or float kind of their family; the setters store into
  // the value's own width (truncating, as a conversion does). REQUIRES: settable for setters.
  bool Bool() const;
  int64_t Int() const;
  uint64_t Uint() const;
  double Float() const;
  void SetBool(bool b) const;
  void SetInt(int64_t i) const;
  void SetUint(uint64_t u) const;
  void SetFloat(double f) const;

  // String kind.
  const std::string& String() const;
  void SetString(std::string s) const;

  // Slice, map, pointer and interface kinds: whether the value is nil. Other kinds are never nil
  // (and lists or maps whose type cannot be absent never are).
  bool IsNil() const;
  // Slice, map and pointer: make the value nil; for a list or map that cannot be absent, empty.
  void SetNil() const;

  // Length of a slice, array, string or map.
  size_t Len() const;
  // Element i of a slice (addressable and settable as the list is) or an array (as the array is).
  Value Index(size_t i) const;
  // Slice: change the length; new elements are zero values.
  void SetLen(size_t n) const;
  void Reserve(size_t n) const;
  size_t Cap() const;

  // Pointer: the pointee (addressable and settable) or the invalid handle for a null pointer.
  // Interface: the held value, read-only, or the invalid handle when it holds nothing.
  Value Elem() const;
  // Pointer: point at a fresh zero value (replacing any); returns it.
  Value SetNew() const;

  // Struct: field i, addressable and settable as the record is (a field that is not exported is
  // never settable).
  Value Field(size_t i) const;
  // The field along a path of positions; nullopt when a null pointer to a record lies on the path.
  std::optional<Value> FieldByIndex(const std::vector<int>& path) const;

  // Map entries: (key, value) pairs, read-only handles into the map, in the map's own order.
  std::vector<std::pair<Value, Value>> MapEntries() const;
  Value MapIndex(const Value& key) const;  // invalid when absent
  // Stores a copy of `val` under `key`. REQUIRES: the map is settable or non-nil.
  void SetMapIndex(const Value& key, const Value& val) const;
  void MapClear() const;

  // Interface (dynamic value): hold a copy of `v` (nothing when `v` is invalid).
  void SetInterface(const Value& v) const;

  // Assigns a copy of `src` whose type must be this type, or convertible to it (Convert).
  void Set(const Value& src) const;
  // Assigns the zero value.
  void SetZero() const;

  // Whether the value equals its type's zero value (scalars, strings; containers when empty is
  // zero for them). nullopt when the type offers no such test.
  std::optional<bool> IsZeroValue() const;

  // Whether ConvertTo(t) can succeed: same type; both numeric or bool of one kind family; both
  // strings; one named over the other or both over one underlying type.
  bool CanConvert(const Type* t) const;
  // An owned, read-only copy of the value as type t. REQUIRES: CanConvert(t).
  Value Convert(const Type* t) const;

  // A method the value's type declares (or, for a pointer, its pointee's), bound to the storage:
  // nullopt when it is not declared, when it needs an addressable value and this one is not (with
  // `allow_addr` false the const form alone counts), or when a pointer is null.
  struct Bound {
    AnyFn fn;
    void* self;
  };
  std::optional<Bound> MethodOf(Method m, bool allow_addr) const;

 private:
  const Type* type_ = nullptr;
  void* ptr_ = nullptr;
  bool addressable_ = false;
  bool settable_ = false;
  std::shared_ptr<void> owner_;
};

// The display name of a handle's type, or "invalid" for the invalid handle.
std::string TypeName(const Value& v);

}  // namespace base::reflect
