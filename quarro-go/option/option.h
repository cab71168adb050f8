// `Option` is the system's optional value: present with a value, or absent. It stands wherever a
// field, setting, argument or result may be missing, so absence is never a sentinel. A present
// Option never holds a null value. Absent encodes as null in JSON and BSON; present encodes exactly
// as the value itself (option_json.h for JSON; the BSON value hooks below: T's own hooks when it
// has them, else the default codec registry, which needs T described to base::reflect). Records
// may hold Option fields: TandryDescribe below describes Option<T> for the codecs.
//
// An Option is an immutable value (copies share the held value, which nothing changes); it is safe
// to share between threads as long as nobody decodes into it at the same time.
//
//   Option<int> n;                 // absent
//   Option<int> m = Some(0);       // present, even though 0 is int's zero value
//   int v = n.OrElse(5);           // 5

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/panic.h"
#include "base/reflect/describe.h"
#include "base/reflect/value.h"
#include "quarro-driver/bsoncore/type.h"
#include "quarro-go/sharederrors/message_error.h"
#include "quarro-go/value/is_zero.h"

namespace quarrogo::option {

// A type's BSON value hooks, as the codec registry calls them: the element type and value bytes of
// the value, and filling a value from them.
template <class T>
concept BSONValueHooks = requires(const T& c, T& m, quarro::bsoncore::Type t,
                                  std::span<const uint8_t> data) {
  {
    c.MarshalBSONValue()
    } -> std::same_as<base::Result<std::pair<quarro::bsoncore::Type, std::vector<uint8_t>>>>;
  { m.UnmarshalBSONValue(t, data) } -> std::same_as<base::Error>;
};

namespace internal_option {

// Pointers and pointer-like values (smart pointers, functions) that refer to nothing are null;
// values of any other kind never are. An empty container is not null.
template <class T>
bool IsNil(const T& v) {
  if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
    return v == nullptr;
  } else if constexpr (requires { v == nullptr; }) {
    return v == nullptr;
  } else {
    return false;
  }
}

// The default registry's encoding of one value, and its decoding into a settable target (both in
// option.cpp, so that this header stays free of the codec layer).
[[nodiscard]] base::Result<std::pair<quarro::bsoncore::Type, std::vector<uint8_t>>>
MarshalWithRegistry(const base::reflect::Value& value);
[[nodiscard]] base::Error UnmarshalWithRegistry(quarro::bsoncore::Type type,
                                                std::span<const uint8_t> data,
                                                const base::reflect::Value& target);

}  // namespace internal_option

template <class T>
class Option {
 public:
  using value_type = T;

  // Absent.
  Option() = default;

  bool IsSome() const { return val_ != nullptr; }
  bool IsNone() const { return val_ == nullptr; }
  // True when absent; encoders that skip zero fields ("omitempty") leave an absent Option out.
  bool IsZero() const { return IsNone(); }

  // (value, true) when present; (value-initialised T, false) when absent.
  std::pair<T, bool> Get() const {
    if (val_) return {*val_, true};
    return {T{}, false};
  }

  // The value, living as long as this Option or a copy of it. Absent is a programming error that
  // stops the process with "MustGet() called on empty <type>".
  const T& MustGet() const {
    if (!val_) base::Panic("MustGet() called on empty " + base::TypeNameOf<Option<T>>::Name());
    return *val_;
  }

  T OrZero() const { return val_ ? *val_ : T{}; }
  T OrElse(T fallback) const { return val_ ? *val_ : std::move(fallback); }

  // A fresh copy of the value that the caller owns, or null when absent.
  std::unique_ptr<T> ToPointer() const { return val_ ? std::make_unique<T>(*val_) : nullptr; }

  // BSON: absent is a null element without value bytes; present is T's own encoding (its hooks,
  // or the default registry's codec for T).
  [[nodiscard]] base::Result<std::pair<quarro::bsoncore::Type, std::vector<uint8_t>>>
  MarshalBSONValue() const {
    if (!val_) return std::pair{quarro::bsoncore::TypeNull, std::vector<uint8_t>{}};
    if constexpr (BSONValueHooks<T>) {
      return val_->MarshalBSONValue();
    } else {
      return internal_option::MarshalWithRegistry(base::reflect::Value::OfConst(*val_));
    }
  }

  // A null element makes the Option absent; anything else is decoded into a fresh T (by T's hooks,
  // or the default registry). A value the decoder leaves empty (BSON undefined) or null is
  // refused. On failure the Option keeps its previous state.
  [[nodiscard]] base::Error UnmarshalBSONValue(quarro::bsoncore::Type type,
                                               std::span<const uint8_t> data) {
    if (type == quarro::bsoncore::TypeNull) {
      val_ = nullptr;
      return nullptr;
    }
    std::optional<T> fresh;
    base::Error err;
    if constexpr (BSONValueHooks<T>) {
      fresh.emplace();
      err = fresh->UnmarshalBSONValue(type, data);
    } else {
      // Decoded through a pointer, as the registry decodes an optional value: a null-like value
      // leaves it empty.
      err = internal_option::UnmarshalWithRegistry(type, data, base::reflect::Value::Of(fresh));
    }
    if (err) {
      return quarrogo::sharederrors::WrapWithMessage(
          err, "failed to unmarshal " + base::TypeNameOf<T*>::Name());
    }
    if (!fresh || internal_option::IsNil(*fresh)) {
      return quarrogo::sharederrors::NewMessageError("refuse to unmarshal nil " +
                                                     base::TypeNameOf<T*>::Name() + " value");
    }
    val_ = std::make_shared<const T>(std::move(*fresh));
    return nullptr;
  }

  // Absent equals absent; present values compare by value.
  friend bool operator==(const Option& a, const Option& b) requires std::equality_comparable<T> {
    if (a.val_ == nullptr || b.val_ == nullptr) return a.val_ == b.val_;
    return *a.val_ == *b.val_;
  }

  // For decoders: makes the Option present with value, without the null check of Some.
  void SetDecodedForDecoder(T value) { val_ = std::make_shared<const T>(std::move(value)); }
  void ResetForDecoder() { val_ = nullptr; }

 private:
  template <class U>
  friend Option<U> Some(U value);

  std::shared_ptr<const T> val_;  // null when absent; the held value is never changed
};

// Present with a copy of value. A null value (a null pointer, smart pointer or function) is a
// programming error that stops the process with "Option forbids nil value (<type>).".
template <class T>
Option<T> Some(T value) {
  if (internal_option::IsNil(value)) {
    base::Panic("Option forbids nil value (" + base::TypeNameOf<T>::Name() + ").");
  }
  Option<T> out;
  out.val_ = std::make_shared<const T>(std::move(value));
  return out;
}

// Absent for a null pointer; otherwise present with a copy of the pointed-to value. A pointed-to
// value that is itself null stops the process with
// "Given pointer (<type>) refers to nil, which is forbidden.".
template <class T>
Option<T> FromPointer(const T* pointer) {
  if (pointer == nullptr) return Option<T>();
  if (internal_option::IsNil(*pointer)) {
    base::Panic("Given pointer (" + base::TypeNameOf<T*>::Name() +
                ") refers to nil, which is forbidden.");
  }
  return Some(*pointer);
}

// The description of Option<T> for the codecs: a record-kind type named "option.Option[<T's
// name>]" that only its own hooks open (value hooks for encoding and decoding, IsZero for
// "omitempty"). REQUIRES: T is described (a built-in or declared type).
template <class T>
const base::reflect::Type* TandryDescribe(const Option<T>*) {
  static const base::reflect::Type* const described =
      base::reflect::internal::MakeOpaque<Option<T>>(
          "option.Option[" + base::reflect::TypeOf<T>()->name + "]", base::reflect::Kind::kStruct);
  return described;
}

// Absent when value equals its type's zero value (value::IsZero), else present.
template <class T>
Option<T> IfNotZero(T value) {
  if (value::IsZero(value)) return Option<T>();
  return Some(std::move(value));
}

}  // namespace quarrogo::option
