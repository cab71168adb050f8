// Any: an owned value of any described type, or nothing — what a dynamic value holds when its
// content is not one of the types it knows by name (a program record inside a document, a pointer
// to one, a list of them). Copies are deep (the held type's copy); moves are cheap. A plain value:
// concurrent reads are safe.
//
//   reflect::Any a = reflect::Any::Of(Progress{...});
//   a.type();            // TypeOf<Progress>()
//   a.value().Field(0);  // a read-only handle on the held record

#pragma once

#include <utility>

#include "base/reflect/type.h"
#include "base/reflect/value.h"

namespace base::reflect {

class Any {
 public:
  Any() = default;
  // A copy of the value `v` designates; nothing when `v` is invalid.
  explicit Any(const Value& v);
  template <class T>
  static Any Of(T v) {
    return Any(Value::Of(v));
  }

  Any(const Any& other);
  Any(Any&& other) noexcept
      : type_(std::exchange(other.type_, nullptr)), ptr_(std::exchange(other.ptr_, nullptr)) {}
  Any& operator=(const Any& other);
  Any& operator=(Any&& other) noexcept;
  ~Any();

  bool HasValue() const { return type_ != nullptr; }
  const Type* type() const { return type_; }
  // A read-only handle on the held value (invalid when empty); valid while this Any holds it.
  Value value() const { return Value(type_, ptr_, false, false); }
  // The held value as a T when its type is exactly T, else null.
  template <class T>
  const T* As() const {
    return type_ == TypeOf<T>() ? static_cast<const T*>(ptr_) : nullptr;
  }

  // Same type and equal by the type's comparison; values of types without one are equal only
  // when they are the same storage. Two empty Anys are equal.
  friend bool operator==(const Any& a, const Any& b);

 private:
  void Reset();

  const Type* type_ = nullptr;
  void* ptr_ = nullptr;  // owned: constructed with type_'s operations in storage of its size
};

// An Any is itself described, as a dynamic value: kind interface, display name "interface {}",
// holding nothing or one value of any described type. It is the older BSON library's empty
// interface (the current library has a dynamic value of its own).
const Type* TandryDescribe(const Any*);

}  // namespace base::reflect
