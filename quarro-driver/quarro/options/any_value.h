// AnyValue: a dynamic option value (a filter, hint, sort, comment, `let` document, resume token,
// validator...) held exactly as the caller passed it until the client API encodes it with the
// handle's BSON settings and codec registry. It may hold a bson::D, a bson::M, raw document bytes,
// a text, a number or any record the registry can encode.
//
// A value passed as a T is copied. A value passed as std::shared_ptr<T> (or <const T>) is held by
// reference: changes the caller makes through its pointer before the command is built are seen,
// as the option builders promise for documents. `As<T>()` looks through such a pointer.
//
// A plain value; concurrent reads are safe, and the caller must not change a referenced object
// while a command is built from it.

#pragma once

#include <any>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "base/format.h"
#include "quarro-driver/bson/document.h"

namespace quarro::options {

class AnyValue;

namespace internal_any_value {
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

// The name %T prints for a T, spelled as the system's messages expect for the document types.
template <class T>
std::string GoTypeName() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, bson::D>) {
    return "bson.D";
  } else if constexpr (std::is_same_v<U, bson::M>) {
    return "bson.M";
  } else if constexpr (std::is_same_v<U, bson::A>) {
    return "bson.A";
  } else if constexpr (IsSharedPtr<U>::value) {
    return "*" + GoTypeName<typename U::element_type>();
  } else {
    return base::TypeNameOf<U>::Name();
  }
}
}  // namespace internal_any_value

class AnyValue {
 public:
  // The empty value: the option is unset.
  AnyValue() = default;

  // Holds a copy of value; C strings and string views become std::string.
  template <class T>
  requires(!std::is_same_v<std::decay_t<T>, AnyValue>)
      AnyValue(T&& value)  // NOLINT: implicit, so setters take any value as Go's interface{} does
      : value_(Normalise(std::forward<T>(value))),
        type_name_(&internal_any_value::GoTypeName<Held<T>>) {}

  bool IsEmpty() const { return !value_.has_value(); }

  // The held T, looking through a held std::shared_ptr<T> or std::shared_ptr<const T>; null when
  // the value holds something else or a null pointer. The pointer lives as long as this value,
  // or, for a referenced object, as long as the caller keeps that object unchanged in place.
  template <class T>
  const T* As() const {
    if (const T* direct = std::any_cast<T>(&value_)) return direct;
    if (const auto* shared = std::any_cast<std::shared_ptr<T>>(&value_)) return shared->get();
    if (const auto* shared = std::any_cast<std::shared_ptr<const T>>(&value_)) {
      return shared->get();
    }
    return nullptr;
  }

  // True when the value holds a T directly or behind a non-null pointer.
  template <class T>
  bool Holds() const {
    return As<T>() != nullptr;
  }

  // The type as the caller passed it ("bool", "string", "bson.D", "*bson.D"); "<nil>" when empty.
  std::string TypeName() const { return type_name_ == nullptr ? "<nil>" : type_name_(); }

  // The std::any underneath, for encoders that dispatch on the exact held type.
  const std::any& Raw() const { return value_; }

 private:
  template <class T>
  using Held = std::conditional_t<std::is_convertible_v<std::decay_t<T>, std::string_view> &&
                                      !std::is_same_v<std::decay_t<T>, std::nullptr_t>,
                                  std::string, std::decay_t<T>>;

  template <class T>
  static Held<T> Normalise(T&& value) {
    if constexpr (std::is_same_v<Held<T>, std::string>) {
      return std::string(std::string_view(value));
    } else {
      return std::forward<T>(value);
    }
  }

  std::any value_;
  std::string (*type_name_)() = nullptr;
};

}  // namespace quarro::options
