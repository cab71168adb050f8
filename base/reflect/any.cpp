#include "base/reflect/any.h"

#include <new>

#include "base/panic.h"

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
  if (this != &other) *this = Any(other);
  return *this;
}

Any& Any::operator=(Any&& other) noexcept {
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
  type_->ops.destroy(ptr_);
  ::operator delete(ptr_, std::align_val_t(type_->align));
  type_ = nullptr;
  ptr_ = nullptr;
}

bool operator==(const Any& a, const Any& b) {
  if (a.type_ != b.type_) return false;
  if (a.type_ == nullptr || a.ptr_ == b.ptr_) return true;
  return a.type_->ops.equal != nullptr && a.type_->ops.equal(a.ptr_, b.ptr_);
}

}  // namespace base::reflect
