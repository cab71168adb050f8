/*
 * Carries out each operation on a value handle by branching on its kind and then either copying
 * raw bytes for scalars or calling through the type's `ops` table with the untyped storage
 * pointer. New, Zero and Copy allocate storage and tie its lifetime to the handle. Index, Field,
 * Elem and the map lookups hand out handles that point into existing storage and pass `owner_`
 * along, so an owned root stays alive while a part of it is in use. Set first tries an exact type
 * match, then an interface store, then Convert, which builds a temporary of the target type.
 * Misuse of a kind, a flag or a bound ends in a panic rather than an error result.
 */
#include "base/reflect/value.h"

#include <cmath>
#include <cstring>
#include <string>

#include "base/panic.h"

namespace base::reflect {
namespace {

// Being noreturn is what lets the value-returning switches below end in a default case without a
// return. The validity test comes first because an invalid handle has no type to name.
[[noreturn]] void Misuse(std::string_view op, const Value& v) {
  Panic(std::string("reflect: ") + std::string(op) + " on a value of " +
        (v.IsValid() ? "type " + v.type()->name + " (kind " + std::string(KindName(v.kind())) + ")"
                     : std::string("no type")));
}

// An invalid handle reports kInvalid, so this check also rejects it before the caller dereferences
// `type_`.
void RequireKind(std::string_view op, const Value& v, Kind k) {
  if (v.kind() != k) Misuse(op, v);
}

void RequireSettable(std::string_view op, const Value& v) {
  if (!v.CanSet()) Misuse(std::string(op) + " (unsettable)", v);
}

// These range tests depend on the declaration order of Kind: the signed kinds must stay contiguous
// from kInt to kInt64, and the unsigned ones from kUint to kUintptr.
bool IsIntKind(Kind k) { return k >= Kind::kInt && k <= Kind::kInt64; }
bool IsUintKind(Kind k) { return k >= Kind::kUint && k <= Kind::kUintptr; }
bool IsFloatKind(Kind k) { return k == Kind::kFloat32 || k == Kind::kFloat64; }

template <class T>
T Load(const void* p) {
  T v;
  // Copying bytes avoids reading through a cast pointer, so no aliasing or alignment rule is at
  // stake. T must be trivially copyable and exactly as wide as the stored value.
  std::memcpy(&v, p, sizeof(T));
  return v;
}
template <class T>
void Store(void* p, T v) {
  std::memcpy(p, &v, sizeof(T));
}

// Frees what Copy allocates. It keeps the type because the shared pointer is to void and cannot
// know the destructor or alignment, so the type description must outlive the last owner.
struct StorageDeleter {
  const Type* type;
  void operator()(void* p) const {
    // The object is destroyed before its memory goes, and the delete must name the same alignment
    // as the aligned new in Copy.
    type->ops.destroy(p);
    ::operator delete(p, std::align_val_t(type->align));
  }
};

std::shared_ptr<void> MakeOwned(const Type* t) {
  if (t->ops.make != nullptr) return t->ops.make();
  Panic("reflect: no zero value for type " + t->name);
}

}  // namespace

Value Value::New(const Type* t) {
  std::shared_ptr<void> owner = MakeOwned(t);
  // Taken before the call because arguments may be evaluated in any order: reading `owner.get()`
  // beside `std::move(owner)` could yield null.
  void* p = owner.get();
  return Value(t, p, true, true, std::move(owner));
}

// Allocates just as New does; only the two flags differ, so the setters that check settability
// refuse the result.
Value Value::Zero(const Type* t) {
  std::shared_ptr<void> owner = MakeOwned(t);
  void* p = owner.get();
  return Value(t, p, false, false, std::move(owner));
}

Value Value::Copy() const {
  // The validity test must come first, since `type_` is null for an invalid handle.
  if (!IsValid() || type_->ops.copy_construct == nullptr) Misuse("Copy", *this);
  void* p = ::operator new(type_->size, std::align_val_t(type_->align));
  type_->ops.copy_construct(p, ptr_);
  std::shared_ptr<void> owner(p, StorageDeleter{type_});
  return Value(type_, p, false, false, std::move(owner));
}

bool Value::Bool() const {
  RequireKind("Bool", *this, Kind::kBool);
  return Load<bool>(ptr_);
}

// Narrow kinds are sign-extended to 64 bits: an int8 byte of 0xFF reads as -1, whereas Uint reads
// the same byte of a uint8 as 255. kInt is treated as 64 bits wide.
int64_t Value::Int() const {
  switch (kind()) {
    case Kind::kInt8:
      return Load<int8_t>(ptr_);
    case Kind::kInt16:
      return Load<int16_t>(ptr_);
    case Kind::kInt32:
      return Load<int32_t>(ptr_);
    case Kind::kInt:
    case Kind::kInt64:
      return Load<int64_t>(ptr_);
    default:
      Misuse("Int", *this);
  }
}

uint64_t Value::Uint() const {
  switch (kind()) {
    case Kind::kUint8:
      return Load<uint8_t>(ptr_);
    case Kind::kUint16:
      return Load<uint16_t>(ptr_);
    case Kind::kUint32:
      return Load<uint32_t>(ptr_);
    case Kind::kUint:
    case Kind::kUint64:
    case Kind::kUintptr:
      return Load<uint64_t>(ptr_);
    default:
      Misuse("Uint", *this);
  }
}

double Value::Float() const {
  switch (kind()) {
    case Kind::kFloat32:
      return Load<float>(ptr_);
    case Kind::kFloat64:
      return Load<double>(ptr_);
    default:
      Misuse("Float", *this);
  }
}

void Value::SetBool(bool b) const {
  RequireKind("SetBool", *this, Kind::kBool);
  RequireSettable("SetBool", *this);
  Store<bool>(ptr_, b);
}

// Too large a value keeps only its low bits: storing 300 into an int8 leaves 300 - 256 = 44.
// Callers that must reject overflow have to check the range beforehand.
void Value::SetInt(int64_t i) const {
  RequireSettable("SetInt", *this);
  switch (kind()) {
    case Kind::kInt8:
      Store<int8_t>(ptr_, static_cast<int8_t>(i));
      break;
    case Kind::kInt16:
      Store<int16_t>(ptr_, static_cast<int16_t>(i));
      break;
    case Kind::kInt32:
      Store<int32_t>(ptr_, static_cast<int32_t>(i));
      break;
    case Kind::kInt:
    case Kind::kInt64:
      Store<int64_t>(ptr_, i);
      break;
    default:
      Misuse("SetInt", *this);
  }
}

void Value::SetUint(uint64_t u) const {
  RequireSettable("SetUint", *this);
  switch (kind()) {
    case Kind::kUint8:
      Store<uint8_t>(ptr_, static_cast<uint8_t>(u));
      break;
    case Kind::kUint16:
      Store<uint16_t>(ptr_, static_cast<uint16_t>(u));
      break;
    case Kind::kUint32:
      Store<uint32_t>(ptr_, static_cast<uint32_t>(u));
      break;
    case Kind::kUint:
    case Kind::kUint64:
    case Kind::kUintptr:
      Store<uint64_t>(ptr_, u);
      break;
    default:
      Misuse("SetUint", *this);
  }
}

void Value::SetFloat(double f) const {
  RequireSettable("SetFloat", *this);
  switch (kind()) {
    case Kind::kFloat32:
      // Narrowing rounds to float precision, so 0.1 reads back through Float as roughly
      // 0.100000001.
      Store<float>(ptr_, static_cast<float>(f));
      break;
    case Kind::kFloat64:
      Store<double>(ptr_, f);
      break;
    default:
      Misuse("SetFloat", *this);
  }
}

// The reference points at the live string in storage, not a copy, so a later SetString on the same
// value changes what it shows.
const std::string& Value::String() const {
  RequireKind("String", *this, Kind::kString);
  return *type_->ops.str(ptr_);
}

void Value::SetString(std::string s) const {
  RequireKind("SetString", *this, Kind::kString);
  RequireSettable("SetString", *this);
  *type_->ops.str(ptr_) = std::move(s);
}

bool Value::IsNil() const {
  switch (kind()) {
    case Kind::kPointer:
    case Kind::kSlice:
    case Kind::kMap:
      // A type without an `is_nil` hook has no absent state, so its values are never reported nil,
      // even when empty.
      return type_->ops.is_nil != nullptr && type_->ops.is_nil(ptr_);
    case Kind::kInterface: {
      if (type_->ops.iface_get == nullptr) return true;
      void* held = nullptr;
      return type_->ops.iface_get(ptr_, &held) == nullptr;
    }
    default:
      return false;
  }
}

void Value::SetNil() const {
  RequireSettable("SetNil", *this);
  switch (kind()) {
    case Kind::kPointer:
    case Kind::kSlice:
    case Kind::kMap:
      if (type_->ops.set_nil != nullptr) {
        type_->ops.set_nil(ptr_);
      } else {
        // Without a `set_nil` hook the value cannot be absent, so it is reset instead.
        type_->ops.reset(ptr_);
      }
      return;
    case Kind::kInterface:
      type_->ops.iface_set(ptr_, nullptr, nullptr);
      return;
    default:
      Misuse("SetNil", *this);
  }
}

size_t Value::Len() const {
  switch (kind()) {
    case Kind::kSlice:
    case Kind::kArray:
    case Kind::kString:
      return type_->ops.len(ptr_);
    case Kind::kMap:
      return type_->ops.map_len(ptr_);
    default:
      Misuse("Len", *this);
  }
}

Value Value::Index(size_t i) const {
  Kind k = kind();
  if (k != Kind::kSlice && k != Kind::kArray) Misuse("Index", *this);
  // Valid positions run from 0 to length - 1: with three elements, 3 already panics. The length is
  // read at call time, and the returned handle keeps a raw element address that does not follow
  // later resizing.
  if (i >= type_->ops.len(ptr_)) Misuse("Index past the end", *this);
  void* p = type_->ops.index(ptr_, i);
  return Value(type_->elem(), p, addressable_, settable_, owner_);
}

void Value::SetLen(size_t n) const {
  RequireKind("SetLen", *this, Kind::kSlice);
  RequireSettable("SetLen", *this);
  type_->ops.resize(ptr_, n);
}

void Value::Reserve(size_t n) const {
  RequireKind("Reserve", *this, Kind::kSlice);
  RequireSettable("Reserve", *this);
  type_->ops.reserve(ptr_, n);
}

size_t Value::Cap() const {
  RequireKind("Cap", *this, Kind::kSlice);
  return type_->ops.capacity(ptr_);
}

Value Value::Elem() const {
  switch (kind()) {
    case Kind::kPointer: {
      void* p = type_->ops.deref(ptr_);
      // Unlike the interface case, the pointee is settable even when the pointer's own handle is
      // read-only: the flags describe the place designated, and a pointer leads to a separate one.
      if (p == nullptr) return Value();
      // The pointee lives as long as the pointer does; keep the pointer's owner.
      return Value(type_->elem(), p, true, true, owner_);
    }
    case Kind::kInterface: {
      if (type_->ops.iface_get == nullptr) return Value();
      void* held = nullptr;
      // The hook returns the held value's type and writes its address into `held`; a null type
      // means the interface is empty.
      const Type* t = type_->ops.iface_get(ptr_, &held);
      if (t == nullptr) return Value();
      return Value(t, held, false, false, owner_);
    }
    default:
      Misuse("Elem", *this);
  }
}

Value Value::SetNew() const {
  RequireKind("SetNew", *this, Kind::kPointer);
  RequireSettable("SetNew", *this);
  void* p = type_->ops.alloc(ptr_);
  return Value(type_->elem(), p, true, true, owner_);
}

Value Value::Field(size_t i) const {
  RequireKind("Field", *this, Kind::kStruct);
  if (i >= type_->fields.size()) Misuse("Field past the end", *this);
  // The qualified name is needed because plain `Field` inside this class means the member
  // function.
  const reflect::Field& f = type_->fields[i];
  // An unexported field keeps the record's addressable flag but loses settable, and Field and
  // Index pass that loss on to anything nested in it. Following a pointer with Elem starts again
  // with both flags set.
  return Value(f.type(), f.addr(ptr_), addressable_, settable_ && f.exported, owner_);
}

// For the path {2, 0} this takes field 2, steps through it if it is a pointer, then takes field 0.
// An empty path returns this handle itself.
std::optional<Value> Value::FieldByIndex(const std::vector<int>& path) const {
  Value v = *this;
  for (size_t n = 0; n < path.size(); ++n) {
    // Only pointers met between steps are followed, one level each. A pointer as the starting
    // value reaches Field and panics, and a pointer as the last field is returned as it is.
    if (n > 0 && v.kind() == Kind::kPointer) {
      if (v.IsNil()) return std::nullopt;
      v = v.Elem();
    }
    // A negative position becomes a huge size_t here and is stopped by the bounds check in Field.
    v = v.Field(static_cast<size_t>(path[n]));
  }
  return v;
}

std::vector<std::pair<Value, Value>> Value::MapEntries() const {
  RequireKind("MapEntries", *this, Kind::kMap);
  // The map hook takes a plain function pointer, so the lambda cannot capture; this struct carries
  // its state through the void pointer.
  struct Ctx {
    const Value* self;
    std::vector<std::pair<Value, Value>> out;
  } ctx{this, {}};
  ctx.out.reserve(type_->ops.map_len(ptr_));
  type_->ops.map_for_each(ptr_, &ctx, [](void* c, const void* k, void* v) {
    auto* cx = static_cast<Ctx*>(c);
    const Type* t = cx->self->type();
    // The const_cast only fits the key into the handle's pointer type. Changing a key in place
    // would break the map's lookup, hence the cleared flags.
    cx->out.emplace_back(Value(t->key(), const_cast<void*>(k), false, false, cx->self->owner_),
                         Value(t->elem(), v, false, false, cx->self->owner_));
    return true;
  });
  // The explicit move is needed because `out` is a member of a local, which a return statement
  // would otherwise copy.
  return std::move(ctx.out);
}

Value Value::MapIndex(const Value& key) const {
  RequireKind("MapIndex", *this, Kind::kMap);
  // The lookup hook receives an untyped pointer, so the key's type must match exactly; no
  // conversion is tried.
  if (key.type() != type_->key()) Misuse("MapIndex with a key of another type", *this);
  void* p = type_->ops.map_find(ptr_, key.ptr());
  if (p == nullptr) return Value();
  return Value(type_->elem(), p, false, false, owner_);
}

void Value::SetMapIndex(const Value& key, const Value& val) const {
  RequireKind("SetMapIndex", *this, Kind::kMap);
  if (key.type() != type_->key()) Misuse("SetMapIndex with a key of another type", *this);
  void* p = type_->ops.map_emplace(ptr_, key.ptr());
  // A temporary settable handle on the entry lets Set do the storing, so `val` may also be
  // converted to the element type or wrapped in an interface.
  Value(type_->elem(), p, true, true).Set(val);
}

void Value::MapClear() const {
  RequireKind("MapClear", *this, Kind::kMap);
  type_->ops.map_clear(ptr_);
}

void Value::SetInterface(const Value& v) const {
  RequireKind("SetInterface", *this, Kind::kInterface);
  RequireSettable("SetInterface", *this);
  if (type_->ops.iface_set == nullptr) Misuse("SetInterface on a hook interface", *this);
  // An invalid `v` has a null type, which passes on as a request to hold nothing.
  type_->ops.iface_set(ptr_, v.type(), v.IsValid() ? v.ptr() : nullptr);
}

void Value::Set(const Value& src) const {
  RequireSettable("Set", *this);
  if (!src.IsValid()) Misuse("Set from an invalid value", *this);
  if (src.type() == type_) {
    // Assigning a value to itself is skipped by comparing storage addresses.
    if (src.ptr() != ptr_) type_->ops.copy_assign(ptr_, src.ptr());
    return;
  }
  // Tested after the exact match, so an interface of the same type is copied as a whole, while any
  // other source becomes the held value.
  if (kind() == Kind::kInterface) {
    SetInterface(src);
    return;
  }
  if (!src.CanConvert(type_)) Misuse("Set from type " + src.type()->name, *this);
  Value c = src.Convert(type_);
  type_->ops.copy_assign(ptr_, c.ptr());
}

void Value::SetZero() const {
  RequireSettable("SetZero", *this);
  type_->ops.reset(ptr_);
}

std::optional<bool> Value::IsZeroValue() const {
  if (!IsValid()) return true;
  switch (kind()) {
    case Kind::kBool:
      return !Bool();
    case Kind::kInt:
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
      return Int() == 0;
    case Kind::kUint:
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
    case Kind::kUintptr:
      return Uint() == 0;
    case Kind::kFloat32:
    case Kind::kFloat64: {
      // Negative zero is not the zero value's bits.
      double f = Float();
      // NaN fails the comparison and so counts as non-zero; -0.0 passes it and is caught by the
      // sign bit.
      return f == 0 && !std::signbit(f);
    }
    case Kind::kString:
      return String().empty();
    case Kind::kPointer:
    case Kind::kInterface:
      return IsNil();
    default:
      // Slices, maps, arrays and structs land here, and nullopt tells the caller that the question
      // has no answer for this type.
      if (type_->ops.is_zero_value != nullptr) return type_->ops.is_zero_value(ptr_);
      return std::nullopt;
  }
}

namespace {

bool IsNumericOrBool(Kind k) {
  return k == Kind::kBool || IsIntKind(k) || IsUintKind(k) || IsFloatKind(k);
}

// The chain of underlying types, the type itself first.
const Type* Root(const Type* t) {
  while (t->underlying() != nullptr) t = t->underlying();
  return t;
}

}  // namespace

bool Value::CanConvert(const Type* t) const {
  if (!IsValid() || t == nullptr) return false;
  if (t == type_) return true;
  Kind a = kind(), b = t->kind;
  // Integers and floats convert freely among themselves, but bool converts only to bool.
  if (IsNumericOrBool(a) && IsNumericOrBool(b)) return (a == Kind::kBool) == (b == Kind::kBool);
  if (a == Kind::kString && b == Kind::kString) return true;
  // Other kinds convert only when both underlying chains end at the same type description,
  // compared by address. Each side must also be that root or offer the hook Convert uses to reach
  // it.
  return Root(type_) == Root(t) &&
         (type_->ops.as_underlying != nullptr || type_->underlying() == nullptr) &&
         (t->ops.as_underlying != nullptr || t->underlying() == nullptr);
}

Value Value::Convert(const Type* t) const {
  if (!CanConvert(t)) Misuse("Convert to " + (t == nullptr ? std::string("nil") : t->name), *this);
  if (t == type_) return Copy();
  Value out = Value::New(t);
  Kind a = kind(), b = t->kind;
  // Numbers pass through a 64-bit value and are then narrowed by the setter: a uint8 of 200
  // converted to int8 stores 200 - 256 = -56, and a float 3.9 becomes the integer 3.
  if (IsNumericOrBool(a)) {
    if (b == Kind::kBool)
      out.SetBool(Bool());
    else if (IsIntKind(b))
      out.SetInt(IsIntKind(a)    ? Int()
                 : IsUintKind(a) ? static_cast<int64_t>(Uint())
                                 : static_cast<int64_t>(Float()));
    else if (IsUintKind(b))
      out.SetUint(IsUintKind(a)  ? Uint()
                  : IsIntKind(a) ? static_cast<uint64_t>(Int())
                                 : static_cast<uint64_t>(Float()));
    else
      out.SetFloat(IsFloatKind(a) ? Float()
                   : IsIntKind(a) ? static_cast<double>(Int())
                                  : static_cast<double>(Uint()));
  } else if (a == Kind::kString) {
    out.SetString(String());
  } else {
    // Both are views of one underlying type: copy through it.
    const Type* root = Root(t);
    void* dst = out.ptr();
    // Each side walks down its own chain, one hook call per link, until both pointers designate
    // storage of the root type; the root's assignment can then copy between them.
    for (const Type* u = t; u != root; u = u->underlying()) dst = u->ops.as_underlying(dst);
    void* src = ptr_;
    for (const Type* u = type_; u != root; u = u->underlying()) src = u->ops.as_underlying(src);
    root->ops.copy_assign(dst, src);
  }
  // The flags are dropped but the owner is kept, so the new storage outlives `out`.
  return out.ReadOnly();
}

std::optional<Value::Bound> Value::MethodOf(Method m, bool allow_addr) const {
  if (!IsValid() || m == Method::kNone) return std::nullopt;
  // A pointer type's own declaration wins; otherwise the pointee's method is bound. No address
  // check is needed on that path, since a pointee always has an address.
  if (kind() == Kind::kPointer && !type_->Declares(m)) {
    Value e = Elem();
    if (!e.IsValid()) return std::nullopt;
    const MethodSlot& slot = e.type()->method(m);
    if (slot.fn == nullptr) return std::nullopt;
    return Bound{slot.fn, e.ptr()};
  }
  const MethodSlot& slot = type_->method(m);
  if (slot.fn == nullptr) return std::nullopt;
  // A method that needs an address is refused unless the caller permits it and the handle is
  // addressable; either one alone is not enough.
  if (slot.needs_addr && !(allow_addr && addressable_)) return std::nullopt;
  return Bound{slot.fn, ptr_};
}

std::string TypeName(const Value& v) {
  return v.IsValid() ? v.type()->name : std::string("invalid");
}

}  // namespace base::reflect
