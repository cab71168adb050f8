/*
 * Keeps a copy of one value of any described type in a heap block of its own, using the operations
 * in its Type to copy, destroy and compare. type_ and ptr_ are set and cleared together, both null
 * when empty. Any is itself described as an interface type whose hooks read and replace the held
 * value.
 */
#include "base/reflect/any.h"

#include <new>

#include "base/panic.h"
#include "base/reflect/describe.h"

namespace base::reflect {

Any::Any(const Value& v) {
  if (!v.IsValid()) return;
  const Type* t = v.type();
  if (t->ops.copy_construct == nullptr) Panic("reflect: Any of uncopyable type " + t->name);
  void* p = ::operator new(t->size, std::align_val_t(t->align));
  t->ops.copy_construct(p, v.ptr());
  type_ = t;
  ptr_ = p;
}

Any::Any(const Any& other) : Any(other.value()) {}

Any& Any::operator=(const Any& other) {
  // Copies first and then moves in, so a copy that throws leaves the old value intact.
  if (this != &other) *this = Any(other);
  return *this;
}

Any& Any::operator=(Any&& other) noexcept {
  // Without this check, self-assignment would destroy the very value being taken.
  if (this != &other) {
    Reset();
    type_ = std::exchange(other.type_, nullptr);
    ptr_ = std::exchange(other.ptr_, nullptr);
  }
  return *this;
}

Any::~Any() { Reset(); }

void Any::Reset() {
  if (type_ == nullptr) return;
  // type_ is cleared last: it supplies both the destructor and the alignment the block was
  // allocated with.
  type_->ops.destroy(ptr_);
  ::operator delete(ptr_, std::align_val_t(type_->align));
  type_ = nullptr;
  ptr_ = nullptr;
}

namespace {

const Type* HeldType(void* p, void** held) {
  auto* a = static_cast<Any*>(p);
  Value v = a->value();
  *held = v.IsValid() ? v.ptr() : nullptr;
  return a->type();
}

void SetHeld(void* p, const Type* t, const void* src) {
  auto* a = static_cast<Any*>(p);
  if (t == nullptr) {
    *a = Any();
  } else if (t == TypeOf<Any>()) {
    *a = *static_cast<const Any*>(src);  // an Any holds a value, never another Any
  } else {
    *a = Any(Value(t, const_cast<void*>(src), false, false));
  }
}

}  // namespace

const Type* TandryDescribe(const Any*) {
  static const Type* const described = [] {
    auto* t = new Type();  // lives for the process
    DescribeCommon<Any>(*t);
    t->kind = Kind::kInterface;
    t->name = "interface {}";
    t->iface_method = Method::kNone;
    t->ops.iface_get = &HeldType;
    t->ops.iface_set = &SetHeld;
    return t;
  }();
  return described;
}

// Types must match exactly. Two empty ones are equal; values in separate blocks whose type has no
// equal operation are not.
bool operator==(const Any& a, const Any& b) {
  if (a.type_ != b.type_) return false;
  if (a.type_ == nullptr || a.ptr_ == b.ptr_) return true;
  return a.type_->ops.equal != nullptr && a.type_->ops.equal(a.ptr_, b.ptr_);
}

}  // namespace base::reflect
