#include "quarro-driver/bson/value.h"

#include "quarro-driver/bson/document.h"

namespace quarro::bson {
namespace internal_value {

template <class T>
Box<T>::Box(const Box& other) : p_(std::make_unique<T>(*other.p_)) {}

template <class T>
Box<T>& Box<T>::operator=(const Box& other) {
  if (this != &other) p_ = std::make_unique<T>(*other.p_);
  return *this;
}

template <class T>
Box<T>::~Box() = default;

template <class T>
bool Box<T>::Equal(const T& a, const T& b) {
  return a == b;
}

template class Box<D>;
template class Box<M>;
template class Box<A>;
template class Box<CodeWithScope>;

}  // namespace internal_value

Value::Value(D v) : v_(Box<D>(std::make_unique<D>(std::move(v)))) {}
Value::Value(M v) : v_(Box<M>(std::make_unique<M>(std::move(v)))) {}
Value::Value(A v) : v_(Box<A>(std::make_unique<A>(std::move(v)))) {}
Value::Value(CodeWithScope v)
    : v_(Box<CodeWithScope>(std::make_unique<CodeWithScope>(std::move(v)))) {}

Value::Value(const Value& other) = default;
Value::Value(Value&& other) noexcept = default;
Value& Value::operator=(const Value& other) = default;
Value& Value::operator=(Value&& other) noexcept = default;
Value::~Value() = default;

Type Value::type() const {
  switch (kind()) {
    case Kind::kEmpty:
      return Type{0};
    case Kind::kDouble:
      return TypeDouble;
    case Kind::kString:
      return TypeString;
    case Kind::kD:
    case Kind::kM:
      return TypeEmbeddedDocument;
    case Kind::kA:
      return TypeArray;
    case Kind::kBinary:
      return TypeBinary;
    case Kind::kUndefined:
      return TypeUndefined;
    case Kind::kObjectID:
      return TypeObjectID;
    case Kind::kBoolean:
      return TypeBoolean;
    case Kind::kDateTime:
      return TypeDateTime;
    case Kind::kNull:
      return TypeNull;
    case Kind::kRegex:
      return TypeRegex;
    case Kind::kDBPointer:
      return TypeDBPointer;
    case Kind::kJavaScript:
      return TypeJavaScript;
    case Kind::kSymbol:
      return TypeSymbol;
    case Kind::kCodeWithScope:
      return TypeCodeWithScope;
    case Kind::kInt32:
      return TypeInt32;
    case Kind::kTimestamp:
      return TypeTimestamp;
    case Kind::kInt64:
      return TypeInt64;
    case Kind::kDecimal128:
      return TypeDecimal128;
    case Kind::kMinKey:
      return TypeMinKey;
    case Kind::kMaxKey:
      return TypeMaxKey;
  }
  return Type{0};
}

bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

}  // namespace quarro::bson
