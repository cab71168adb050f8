/*
 * Supplies the parts of Value that need its document, array and scope types to be complete, and
 * describes Value to the reflection layer. Those recursive types sit in a Box, whose copying and
 * comparison are instantiated here. Codecs reach a Value's content through two hooks set in its
 * description: HeldType exposes the type and storage of what is held, and SetHeld stores a copy of
 * a described value. Both tell types apart by the address of their descriptions.
 */
#include "quarro-driver/bson/value.h"

#include "base/reflect/describe.h"
#include "quarro-driver/bson/document.h"

namespace quarro::bson {
namespace internal_value {

// Copies the pointee, so nested documents are duplicated all the way down. The source must not
// have been moved from, since a move leaves its pointer null.
template <class T>
Box<T>::Box(const Box& other) : p_(std::make_unique<T>(*other.p_)) {}

template <class T>
Box<T>& Box<T>::operator=(const Box& other) {
  // The copy is complete before the old pointee is freed. A document can therefore be assigned
  // from a value nested inside itself, and a copy that throws leaves this box unchanged.
  if (this != &other) p_ = std::make_unique<T>(*other.p_);
  return *this;
}

// Defined here because deleting through unique_ptr needs T complete, which it is not in the
// header.
template <class T>
Box<T>::~Box() = default;

template <class T>
bool Box<T>::Equal(const T& a, const T& b) {
  return a == b;
}

// The member definitions above are visible only in this source, so other sources link against
// these instantiations. A new boxed type needs a line here as well as an entry in the header's
// kBoxed and Storage.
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

Value::Value(base::reflect::Any v) {
  // An Any that holds nothing is dropped, so the result is kEmpty and IsEmpty() is true, instead
  // of a kAny with no content.
  if (v.HasValue()) v_ = std::move(v);
}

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
    // D and M are written the same way, so type() cannot tell them apart; code that cares must
    // switch on kind().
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
    case Kind::kAny:
      return Type{0};
  }
  // Reached when kind() is no enumerator, as with a variant left valueless by an exception: its
  // index, cast to Kind, is 255, while kAny is 23.
  return Type{0};
}

// The variant compares alternatives before contents, so int32_t 1 and int64_t 1 are not equal.
bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

namespace {

namespace reflect = base::reflect;

// What the dynamic value holds: the alternative's type and storage.
const reflect::Type* HeldType(void* p, void** held) {
  // In each case the type given to As and to TypeOf must be the same, because the caller uses the
  // untyped pointer as that type. The pointer leads into the Value itself and ends with the next
  // assignment to it.
  auto* v = static_cast<Value*>(p);
  switch (v->kind()) {
    case Value::Kind::kEmpty:
      *held = nullptr;
      return nullptr;
    case Value::Kind::kDouble:
      *held = v->As<double>();
      return reflect::TypeOf<double>();
    case Value::Kind::kString:
      *held = v->As<std::string>();
      return reflect::TypeOf<std::string>();
    case Value::Kind::kD:
      *held = v->As<D>();
      return reflect::TypeOf<D>();
    case Value::Kind::kM:
      *held = v->As<M>();
      return reflect::TypeOf<M>();
    case Value::Kind::kA:
      *held = v->As<A>();
      return reflect::TypeOf<A>();
    case Value::Kind::kBinary:
      *held = v->As<Binary>();
      return reflect::TypeOf<Binary>();
    case Value::Kind::kUndefined:
      *held = v->As<Undefined>();
      return reflect::TypeOf<Undefined>();
    case Value::Kind::kObjectID:
      *held = v->As<ObjectID>();
      return reflect::TypeOf<ObjectID>();
    case Value::Kind::kBoolean:
      *held = v->As<bool>();
      return reflect::TypeOf<bool>();
    case Value::Kind::kDateTime:
      *held = v->As<DateTime>();
      return reflect::TypeOf<DateTime>();
    case Value::Kind::kNull:
      *held = v->As<Null>();
      return reflect::TypeOf<Null>();
    case Value::Kind::kRegex:
      *held = v->As<Regex>();
      return reflect::TypeOf<Regex>();
    case Value::Kind::kDBPointer:
      *held = v->As<DBPointer>();
      return reflect::TypeOf<DBPointer>();
    case Value::Kind::kJavaScript:
      *held = v->As<JavaScript>();
      return reflect::TypeOf<JavaScript>();
    case Value::Kind::kSymbol:
      *held = v->As<Symbol>();
      return reflect::TypeOf<Symbol>();
    case Value::Kind::kCodeWithScope:
      *held = v->As<CodeWithScope>();
      return reflect::TypeOf<CodeWithScope>();
    case Value::Kind::kInt32:
      *held = v->As<int32_t>();
      return reflect::TypeOf<int32_t>();
    case Value::Kind::kTimestamp:
      *held = v->As<Timestamp>();
      return reflect::TypeOf<Timestamp>();
    case Value::Kind::kInt64:
      *held = v->As<int64_t>();
      return reflect::TypeOf<int64_t>();
    case Value::Kind::kDecimal128:
      *held = v->As<Decimal128>();
      return reflect::TypeOf<Decimal128>();
    case Value::Kind::kMinKey:
      *held = v->As<MinKey>();
      return reflect::TypeOf<MinKey>();
    case Value::Kind::kMaxKey:
      *held = v->As<MaxKey>();
      return reflect::TypeOf<MaxKey>();
    case Value::Kind::kAny: {
      // Reports what the Any holds, not the Any, so a codec sees the record or list itself.
      const reflect::Any& any = *v->As<reflect::Any>();
      *held = any.value().ptr();
      return any.type();
    }
  }
  *held = nullptr;
  return nullptr;
}

template <class T>
bool SetIf(Value* v, const reflect::Type* t, const void* src) {
  // Compares addresses, which works because each type has a single description object. On a match
  // src is known to point to a T and is copied.
  if (t != reflect::TypeOf<T>()) return false;
  *v = Value(*static_cast<const T*>(src));
  return true;
}

template <class... Ts>
bool SetAny(Value* v, const reflect::Type* t, const void* src) {
  // The fold stops at the first match. The listed types are distinct, so their order affects only
  // the number of tests: an int32_t fails 16 and matches on the 17th.
  return (SetIf<Ts>(v, t, src) || ...);
}

void SetHeld(void* p, const reflect::Type* t, const void* src) {
  auto* v = static_cast<Value*>(p);
  // No type means no value, matching what HeldType reports for an empty Value.
  if (t == nullptr) {
    *v = Value();
    return;
  }
  // Copies the inner content across, so that a Value is not wrapped in an Any inside another
  // Value.
  if (t == reflect::TypeOf<Value>()) {
    *v = *static_cast<const Value*>(src);
    return;
  }
  // Types with an alternative of their own must be tried before the Any fallback. Otherwise an
  // int32_t would be stored as kAny, and As<int32_t>() would return null.
  if (SetAny<double, std::string, D, M, A, Binary, Undefined, ObjectID, bool, DateTime, Null, Regex,
             DBPointer, JavaScript, Symbol, CodeWithScope, int32_t, Timestamp, int64_t, Decimal128,
             MinKey, MaxKey>(v, t, src)) {
    return;
  }
  *v = Value(reflect::Any(reflect::Value(t, const_cast<void*>(src), false, false)));
}

}  // namespace

const base::reflect::Type* TandryDescribe(const Value*) {
  // Built once, even when the first calls run concurrently. The address must stay the same for the
  // whole run, as SetHeld recognises a Value by it.
  static const reflect::Type* const described = [] {
    auto* t = new reflect::Type();  // lives for the process
    reflect::DescribeCommon<Value>(*t);
    // Marks Value as a dynamic type, whose content is reached through the two hooks below and not
    // through a list of fields.
    t->kind = reflect::Kind::kInterface;
    t->name = "interface {}";
    t->iface_method = reflect::Method::kNone;
    t->ops.iface_get = &HeldType;
    t->ops.iface_set = &SetHeld;
    return t;
  }();
  return described;
}

// Descriptions of the types declared in the header.
TANDRY_DEFINE_RECORD(CodeWithScope, "bson.CodeWithScope", TANDRY_FIELD(Code, ""),
                     TANDRY_FIELD(Scope, ""))

}  // namespace quarro::bson
