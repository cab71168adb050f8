// eventlog::Value carries a value of any kind into the logger where the caller does not pick a
// typed operation: field lists (`Fields`), `Interface`/`Any`, `Type`, and the results of the
// error and stack marshal functions. It records the value's kind so that texts, numbers, times,
// lists, errors, object marshalers, absent values and other values are told apart.
// A Value is immutable once made and may be read from any thread; it owns its data (a temporary
// object or array marshaler is moved in), except that a Value made from a marshaler lvalue borrows
// it: such a Value must not outlive that object (in practice it lives for one logging call).
//
//   Fields({"user", "ann", "attempt", 3, "took", 1.5s, "err", err});
//   Fields(std::map<std::string, Value>{{"b", 1}, {"a", 2}});   // written as "a" then "b"
//
// Values of other types need a `base::Result<std::string> MarshalJSON() const` member; they are
// written through it by the general encoding.

#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "eventlog/marshaler.h"

namespace eventlog {

// Bytes that already hold one JSON value, written unchanged.
struct RawMessage {
  std::string json;
};

// An IP address (4 or 16 bytes), an IP network and a hardware address, as field-list values.
struct IPAddress {
  std::vector<uint8_t> bytes;
};
struct IPNetwork {
  std::vector<uint8_t> ip;
  std::vector<uint8_t> mask;
};
struct HardwareAddress {
  std::vector<uint8_t> bytes;
};

// A value of a type the logger does not know, written through its own JSON encoding.
class OtherValue {
 public:
  virtual ~OtherValue() = default;
  [[nodiscard]] virtual base::Result<std::string> MarshalJSON() const = 0;
  virtual std::string TypeName() const = 0;
};

template <class T>
concept JSONMarshalable = requires(const T& v) {
  { v.MarshalJSON() } -> std::same_as<base::Result<std::string>>;
};

namespace internal_value {
std::string Demangle(const char* mangled);
template <class T>
inline constexpr bool kIsVector = false;
template <class T, class A>
inline constexpr bool kIsVector<std::vector<T, A>> = true;
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T, class Base>
inline constexpr bool kIsSharedPtrTo = false;
template <class T, class Base>
inline constexpr bool kIsSharedPtrTo<std::shared_ptr<T>, Base> = std::is_base_of_v<Base, T>;
template <class T>
concept MapLike = requires {
  typename T::key_type;
  typename T::mapped_type;
}
&&std::convertible_to<typename T::key_type, std::string_view>;
}  // namespace internal_value

class Value {
 public:
  enum class Kind : uint8_t {
    kNull,
    // The plain kinds.
    kString,
    kBool,
    kInt,
    kInt8,
    kInt16,
    kInt32,
    kInt64,
    kUint,
    kUint8,
    kUint16,
    kUint32,
    kUint64,
    kFloat32,
    kFloat64,
    kTime,
    kDuration,
    kBytes,
    // Lists of plain kinds and of errors.
    kStrings,
    kBools,
    kInts,
    kInts8,
    kInts16,
    kInts32,
    kInts64,
    kUints,
    kUints16,
    kUints32,
    kUints64,
    kFloats32,
    kFloats64,
    kTimes,
    kDurations,
    kErrors,
    kError,
    kObject,  // a LogObjectMarshaler
    kArray,   // a LogArrayMarshaler
    kIPAddr,
    kIPPrefix,
    kMACAddr,
    kRawJSON,
    kList,   // a list of other values
    kMap,    // a map of text keys to values, sorted by key
    kOther,  // an OtherValue
  };

  // The absent value (written as null).
  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT

  template <class T>
  requires(!std::same_as<std::remove_cvref_t<T>, Value>)
      Value(T&& v) {  // NOLINT: implicit, so that field lists read naturally.
    Assign(std::forward<T>(v));
  }

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  // True when the value was given as a pointer or optional (written as null when absent).
  bool IsReference() const { return ref_; }

  // The name of the value's type, as `Type` writes it; "<nil>" for the absent value.
  std::string TypeName() const;

  // Accessors. REQUIRES: the kind matches.
  const std::string& text() const { return std::get<std::string>(data_); }  // string, bytes, raw
  bool boolean() const { return std::get<bool>(data_); }
  int64_t int_value() const { return std::get<int64_t>(data_); }
  uint64_t uint_value() const { return std::get<uint64_t>(data_); }
  double float_value() const { return std::get<double>(data_); }
  base::Time time() const { return std::get<base::Time>(data_); }
  base::Duration duration() const { return std::get<base::Duration>(data_); }
  const std::vector<std::string>& strings() const {
    return std::get<std::vector<std::string>>(data_);
  }
  const std::vector<bool>& bools() const { return std::get<std::vector<bool>>(data_); }
  const std::vector<int64_t>& ints() const { return std::get<std::vector<int64_t>>(data_); }
  const std::vector<uint64_t>& uints() const { return std::get<std::vector<uint64_t>>(data_); }
  const std::vector<double>& floats() const { return std::get<std::vector<double>>(data_); }
  const std::vector<base::Time>& times() const { return std::get<std::vector<base::Time>>(data_); }
  const std::vector<base::Duration>& durations() const {
    return std::get<std::vector<base::Duration>>(data_);
  }
  const std::vector<base::Error>& errors() const {
    return std::get<std::vector<base::Error>>(data_);
  }
  const base::Error& error() const { return std::get<base::Error>(data_); }
  const LogObjectMarshaler* object() const {
    return std::get<std::shared_ptr<const LogObjectMarshaler>>(data_).get();
  }
  const LogArrayMarshaler* array() const {
    return std::get<std::shared_ptr<const LogArrayMarshaler>>(data_).get();
  }
  const IPNetwork& network() const { return std::get<IPNetwork>(data_); }
  const std::vector<uint8_t>& address() const { return std::get<std::vector<uint8_t>>(data_); }
  const std::vector<Value>& list() const {
    return *std::get<std::shared_ptr<const std::vector<Value>>>(data_);
  }
  const std::vector<std::pair<std::string, Value>>& map() const {
    return *std::get<std::shared_ptr<const std::vector<std::pair<std::string, Value>>>>(data_);
  }
  const OtherValue* other() const {
    return std::get<std::shared_ptr<const OtherValue>>(data_).get();
  }

  // The object marshaler this value writes itself through, if any: an object value, or an error
  // whose kind also implements LogObjectMarshaler. Null otherwise.
  const LogObjectMarshaler* AsObjectMarshaler() const;

 private:
  using MapEntries = std::vector<std::pair<std::string, Value>>;

  template <class T>
  void Assign(T&& v);

  template <class E>
  void AssignList(const std::vector<E>& v);

  template <class T>
  void AssignSet(Kind kind, T&& data) {
    kind_ = kind;
    // emplace rather than assignment: GCC 12 warns falsely about variant move-assignment here.
    data_.template emplace<std::decay_t<T>>(std::forward<T>(data));
  }

  Kind kind_ = Kind::kNull;
  bool ref_ = false;
  // For kOther and kList values: the C++ type the value was made from, for TypeName.
  const std::type_info* type_ = nullptr;
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, base::Time,
               base::Duration, std::vector<std::string>, std::vector<bool>, std::vector<int64_t>,
               std::vector<uint64_t>, std::vector<double>, std::vector<base::Time>,
               std::vector<base::Duration>, std::vector<base::Error>, base::Error,
               std::shared_ptr<const LogObjectMarshaler>, std::shared_ptr<const LogArrayMarshaler>,
               IPNetwork, std::vector<uint8_t>, std::shared_ptr<const std::vector<Value>>,
               std::shared_ptr<const MapEntries>, std::shared_ptr<const OtherValue>>
      data_;
};

namespace internal_value {
template <class T>
class OtherHolder final : public OtherValue {
 public:
  explicit OtherHolder(T v) : v_(std::move(v)) {}
  base::Result<std::string> MarshalJSON() const override { return v_.MarshalJSON(); }
  std::string TypeName() const override { return Demangle(typeid(T).name()); }

 private:
  T v_;
};
}  // namespace internal_value

template <class T>
void Value::Assign(T&& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, std::nullptr_t>) {
  } else if constexpr (std::is_same_v<D, bool>) {
    AssignSet(Kind::kBool, bool{v});
  } else if constexpr (std::is_same_v<D, char> || std::is_same_v<D, wchar_t> ||
                       std::is_same_v<D, char8_t> || std::is_same_v<D, char16_t> ||
                       std::is_same_v<D, char32_t>) {
    static_assert(!std::is_same_v<D, D>, "a character is not a field value: pass a text");
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    Kind k = sizeof(D) == 1                 ? Kind::kInt8
             : sizeof(D) == 2               ? Kind::kInt16
             : sizeof(D) == 4               ? Kind::kInt32
             : std::is_same_v<D, long long> ? Kind::kInt
                                            : Kind::kInt64;
    AssignSet(k, static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<D>) {
    Kind k = sizeof(D) == 1                          ? Kind::kUint8
             : sizeof(D) == 2                        ? Kind::kUint16
             : sizeof(D) == 4                        ? Kind::kUint32
             : std::is_same_v<D, unsigned long long> ? Kind::kUint
                                                     : Kind::kUint64;
    AssignSet(k, static_cast<uint64_t>(v));
  } else if constexpr (std::is_same_v<D, float>) {
    AssignSet(Kind::kFloat32, static_cast<double>(v));
  } else if constexpr (std::is_floating_point_v<D>) {
    AssignSet(Kind::kFloat64, static_cast<double>(v));
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    if (v != nullptr) AssignSet(Kind::kString, std::string(v));
    ref_ = v == nullptr;
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    AssignSet(Kind::kString, std::string(std::string_view(v)));
  } else if constexpr (std::is_same_v<D, base::Time>) {
    AssignSet(Kind::kTime, v);
  } else if constexpr (requires { std::chrono::duration_cast<base::Duration>(v); }) {
    AssignSet(Kind::kDuration, std::chrono::duration_cast<base::Duration>(v));
  } else if constexpr (std::is_same_v<D, base::Error>) {
    AssignSet(Kind::kError, base::Error(v));
  } else if constexpr (std::is_same_v<D, RawMessage>) {
    AssignSet(Kind::kRawJSON, std::string(v.json));
  } else if constexpr (std::is_same_v<D, IPAddress>) {
    AssignSet(Kind::kIPAddr, std::vector<uint8_t>(v.bytes));
  } else if constexpr (std::is_same_v<D, IPNetwork>) {
    AssignSet(Kind::kIPPrefix, IPNetwork(v));
  } else if constexpr (std::is_same_v<D, HardwareAddress>) {
    AssignSet(Kind::kMACAddr, std::vector<uint8_t>(v.bytes));
  } else if constexpr (std::is_same_v<D, std::vector<uint8_t>> ||
                       std::is_same_v<D, std::span<const uint8_t>> ||
                       std::is_same_v<D, std::span<uint8_t>>) {
    AssignSet(Kind::kBytes, std::string(reinterpret_cast<const char*>(v.data()), v.size()));
  } else if constexpr (internal_value::kIsOptional<D>) {
    ref_ = true;
    if (v.has_value()) {
      Assign(*v);
      ref_ = true;
    }
  } else if constexpr (std::is_pointer_v<D>) {
    using P = std::remove_cv_t<std::remove_pointer_t<D>>;
    if constexpr (std::is_base_of_v<LogObjectMarshaler, P>) {
      if (v != nullptr) Assign(*v);
    } else if constexpr (std::is_base_of_v<LogArrayMarshaler, P>) {
      if (v != nullptr) Assign(*v);
    } else {
      if (v != nullptr) Assign(*v);
      ref_ = true;
    }
  } else if constexpr (internal_value::kIsSharedPtrTo<D, LogObjectMarshaler>) {
    if (v) AssignSet(Kind::kObject, std::shared_ptr<const LogObjectMarshaler>(v));
  } else if constexpr (internal_value::kIsSharedPtrTo<D, LogArrayMarshaler>) {
    if (v) AssignSet(Kind::kArray, std::shared_ptr<const LogArrayMarshaler>(v));
  } else if constexpr (std::is_base_of_v<LogObjectMarshaler, D> && !std::is_lvalue_reference_v<T> &&
                       std::is_move_constructible_v<D>) {
    // A temporary is moved into the value, so that it cannot dangle.
    AssignSet(Kind::kObject,
              std::shared_ptr<const LogObjectMarshaler>(std::make_shared<const D>(std::move(v))));
  } else if constexpr (std::is_base_of_v<LogObjectMarshaler, D>) {
    // Borrowed: an aliasing pointer that owns nothing.
    const LogObjectMarshaler* p = &v;
    AssignSet(Kind::kObject, std::shared_ptr<const LogObjectMarshaler>(std::shared_ptr<void>(), p));
  } else if constexpr (std::is_base_of_v<LogArrayMarshaler, D> && !std::is_lvalue_reference_v<T> &&
                       std::is_move_constructible_v<D>) {
    AssignSet(Kind::kArray,
              std::shared_ptr<const LogArrayMarshaler>(std::make_shared<const D>(std::move(v))));
  } else if constexpr (std::is_base_of_v<LogArrayMarshaler, D>) {
    const LogArrayMarshaler* p = &v;
    AssignSet(Kind::kArray, std::shared_ptr<const LogArrayMarshaler>(std::shared_ptr<void>(), p));
  } else if constexpr (internal_value::kIsVector<D>) {
    AssignList(v);
    type_ = &typeid(D);
  } else if constexpr (internal_value::MapLike<D>) {
    auto entries = std::make_shared<MapEntries>();
    for (const auto& [k, val] : v)
      entries->emplace_back(std::string(std::string_view(k)), Value(val));
    std::sort(entries->begin(), entries->end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    AssignSet(Kind::kMap, std::shared_ptr<const MapEntries>(std::move(entries)));
    type_ = &typeid(D);
  } else if constexpr (JSONMarshalable<D>) {
    AssignSet(Kind::kOther, std::shared_ptr<const OtherValue>(
                                std::make_shared<internal_value::OtherHolder<D>>(D(v))));
  } else {
    static_assert(!std::is_same_v<D, D>,
                  "no log encoding for this type: give it `base::Result<std::string> "
                  "MarshalJSON() const` or pass a supported kind");
  }
}

template <class E>
void Value::AssignList(const std::vector<E>& v) {
  if constexpr (std::is_convertible_v<const E&, std::string_view> &&
                !std::is_same_v<E, const char*>) {
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const E& e : v) out.emplace_back(std::string_view(e));
    AssignSet(Kind::kStrings, std::move(out));
  } else if constexpr (std::is_same_v<E, bool>) {
    AssignSet(Kind::kBools, std::vector<bool>(v));
  } else if constexpr (std::is_integral_v<E> && std::is_signed_v<E> && !std::is_same_v<E, char>) {
    Kind k = sizeof(E) == 1                 ? Kind::kInts8
             : sizeof(E) == 2               ? Kind::kInts16
             : sizeof(E) == 4               ? Kind::kInts32
             : std::is_same_v<E, long long> ? Kind::kInts
                                            : Kind::kInts64;
    AssignSet(k, std::vector<int64_t>(v.begin(), v.end()));
  } else if constexpr (std::is_integral_v<E> && std::is_unsigned_v<E> && sizeof(E) > 1) {
    Kind k = sizeof(E) == 2                          ? Kind::kUints16
             : sizeof(E) == 4                        ? Kind::kUints32
             : std::is_same_v<E, unsigned long long> ? Kind::kUints
                                                     : Kind::kUints64;
    AssignSet(k, std::vector<uint64_t>(v.begin(), v.end()));
  } else if constexpr (std::is_same_v<E, float>) {
    AssignSet(Kind::kFloats32, std::vector<double>(v.begin(), v.end()));
  } else if constexpr (std::is_same_v<E, double>) {
    AssignSet(Kind::kFloats64, std::vector<double>(v.begin(), v.end()));
  } else if constexpr (std::is_same_v<E, base::Time>) {
    AssignSet(Kind::kTimes, std::vector<base::Time>(v));
  } else if constexpr (std::is_same_v<E, base::Duration>) {
    AssignSet(Kind::kDurations, std::vector<base::Duration>(v));
  } else if constexpr (std::is_same_v<E, base::Error>) {
    AssignSet(Kind::kErrors, std::vector<base::Error>(v));
  } else {
    auto out = std::make_shared<std::vector<Value>>();
    out->reserve(v.size());
    for (const E& e : v) out->emplace_back(e);
    AssignSet(Kind::kList, std::shared_ptr<const std::vector<Value>>(std::move(out)));
  }
}

}  // namespace eventlog
