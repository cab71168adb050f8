// Value: a dynamic BSON value held as a program value (what a document decoded without a target
// type is made of): empty, or one of the primitive types, a document D or M, an array A, a
// code-with-scope, or any other described program value (a record, a pointer to one, a list of
// them: held as a reflect::Any). It is the codecs' dynamic-value ("interface {}") type. A tagged
// value that codecs switch on with kind(); copies are deep, moves are cheap (documents, arrays and
// scopes live behind one owning pointer). A plain value: concurrent reads are safe.
//
//   bson::Value v = int32_t{1};
//   if (const int32_t* i = v.As<int32_t>()) use(*i);
//   v.type();                                       // TypeInt32

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/reflect/any.h"
#include "base/reflect/type.h"
#include "quarro-driver/bson/decimal128.h"
#include "quarro-driver/bson/objectid.h"
#include "quarro-driver/bson/primitive.h"

namespace quarro::bson {

class D;
class M;
class A;
struct CodeWithScope;

namespace internal_value {
// An owning pointer with value semantics: copies copy the pointee. Lets Value hold the recursive
// types (D, M, A, CodeWithScope) while they are still incomplete here. Never null.
template <class T>
class Box {
 public:
  explicit Box(std::unique_ptr<T> p) : p_(std::move(p)) {}
  Box(const Box& other);
  Box(Box&& other) noexcept = default;
  Box& operator=(const Box& other);
  Box& operator=(Box&& other) noexcept = default;
  ~Box();

  T* get() const { return p_.get(); }
  friend bool operator==(const Box& a, const Box& b) { return Equal(*a.p_, *b.p_); }

 private:
  static bool Equal(const T& a, const T& b);
  std::unique_ptr<T> p_;
};
}  // namespace internal_value

class Value {
 public:
  // In the order of the alternatives below.
  enum class Kind : uint8_t {
    kEmpty,
    kDouble,
    kString,
    kD,
    kM,
    kA,
    kBinary,
    kUndefined,
    kObjectID,
    kBoolean,
    kDateTime,
    kNull,
    kRegex,
    kDBPointer,
    kJavaScript,
    kSymbol,
    kCodeWithScope,
    kInt32,
    kTimestamp,
    kInt64,
    kDecimal128,
    kMinKey,
    kMaxKey,
    kAny,  // a program value of another type, see Of
  };

  // The empty value (no value at all, as a nil interface).
  Value() = default;
  Value(double v) : v_(v) {}                         // NOLINT: implicit by design
  Value(std::string v) : v_(std::move(v)) {}         // NOLINT
  Value(std::string_view v) : v_(std::string(v)) {}  // NOLINT
  Value(const char* v) : v_(std::string(v)) {}       // NOLINT
  Value(bool v) : v_(v) {}                           // NOLINT
  Value(int32_t v) : v_(v) {}                        // NOLINT
  Value(int64_t v) : v_(v) {}                        // NOLINT
  Value(Binary v) : v_(std::move(v)) {}              // NOLINT
  Value(Undefined v) : v_(v) {}                      // NOLINT
  Value(ObjectID v) : v_(v) {}                       // NOLINT
  Value(DateTime v) : v_(v) {}                       // NOLINT
  Value(Null v) : v_(v) {}                           // NOLINT
  Value(Regex v) : v_(std::move(v)) {}               // NOLINT
  Value(DBPointer v) : v_(std::move(v)) {}           // NOLINT
  Value(JavaScript v) : v_(std::move(v)) {}          // NOLINT
  Value(Symbol v) : v_(std::move(v)) {}              // NOLINT
  Value(Timestamp v) : v_(v) {}                      // NOLINT
  Value(Decimal128 v) : v_(v) {}                     // NOLINT
  Value(MinKey v) : v_(v) {}                         // NOLINT
  Value(MaxKey v) : v_(v) {}                         // NOLINT
  Value(D v);                                        // NOLINT
  Value(M v);                                        // NOLINT
  Value(A v);                                        // NOLINT
  Value(CodeWithScope v);                            // NOLINT
  // Holds a copy of any described value; an empty Any gives the empty Value.
  explicit Value(base::reflect::Any v);

  // A Value holding v: the matching alternative when T is one of the types above, else an Any.
  template <class T>
  static Value Of(T v) {
    if constexpr (std::is_constructible_v<Value, T> && !std::is_same_v<T, base::reflect::Any>) {
      return Value(std::move(v));
    } else {
      return Value(base::reflect::Any::Of(std::move(v)));
    }
  }

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsEmpty() const { return kind() == Kind::kEmpty; }

  // The BSON type the value is written as; Type{0} for the empty value and for an Any (whose
  // type is known only once it is encoded).
  Type type() const;

  // The held T, or null when the value holds another kind. The pointer lives as long as the value
  // is neither destroyed nor assigned.
  template <class T>
  const T* As() const;
  template <class T>
  T* As();

  // Same kind and equal contents (documents and arrays element by element, in order; M by keys).
  // A double NaN equals nothing, itself included.
  friend bool operator==(const Value& a, const Value& b);

 private:
  template <class T>
  using Box = internal_value::Box<T>;
  using Storage = std::variant<std::monostate, double, std::string, Box<D>, Box<M>, Box<A>, Binary,
                               Undefined, ObjectID, bool, DateTime, Null, Regex, DBPointer,
                               JavaScript, Symbol, Box<CodeWithScope>, int32_t, Timestamp, int64_t,
                               Decimal128, MinKey, MaxKey, base::reflect::Any>;
  template <class T>
  static constexpr bool kBoxed = std::is_same_v<T, D> || std::is_same_v<T, M> ||
                                 std::is_same_v<T, A> || std::is_same_v<T, CodeWithScope>;

  Storage v_;
};

// The dynamic-value type to the codecs ("interface {}"); defined in value.cpp.
const base::reflect::Type* TandryDescribe(const Value*);

// Code with a scope document (type 0x0F). Scope is normally a D or an M.
struct CodeWithScope {
  JavaScript Code;
  Value Scope;

  // {"code": "<code>", "scope": <scope>}: the code as it is (not escaped) and the scope's default
  // text (a D's or M's String, "<nil>" when there is none).
  std::string String() const;

  friend bool operator==(const CodeWithScope&, const CodeWithScope&) = default;
};
TANDRY_DESCRIBED(CodeWithScope);

template <class T>
const T* Value::As() const {
  if constexpr (kBoxed<T>) {
    const auto* box = std::get_if<Box<T>>(&v_);
    return box == nullptr ? nullptr : box->get();
  } else {
    return std::get_if<T>(&v_);
  }
}

template <class T>
T* Value::As() {
  return const_cast<T*>(std::as_const(*this).As<T>());
}

}  // namespace quarro::bson
