// Shared<T>: an immutable value held by a shared pointer, so that copies of a description (in
// topology descriptions, subscriber queues and selector results) share its lists instead of
// copying them. Nothing can change the value once it is made; any thread may read any copy.
//
//   description::StringList hosts = std::vector<std::string>{"a:27017", "b:27017"};
//   description::StringList copy = hosts;     // the same list: copy.SameAs(hosts)
//   for (const std::string& h : *hosts) ...

#pragma once

#include <cstddef>
#include <memory>
#include <utility>

namespace quarro::description {

template <class T>
class Shared {
 public:
  // The empty T.
  Shared() = default;
  // Takes the value; an empty value is held as the shared empty T.
  Shared(T value)  // NOLINT: a Shared<T> stands for its T.
      : ptr_(value.empty() ? nullptr : std::make_shared<const T>(std::move(value))) {}

  // The value. The reference lives as long as some copy of this Shared does.
  const T& operator*() const { return ptr_ ? *ptr_ : Empty(); }
  const T* operator->() const { return &**this; }

  auto begin() const { return (**this).begin(); }
  auto end() const { return (**this).end(); }
  size_t size() const { return (**this).size(); }
  bool empty() const { return ptr_ == nullptr; }

  // True when both hold the very same value (not merely an equal one); two empty values are the
  // same.
  bool SameAs(const Shared& other) const { return ptr_ == other.ptr_; }

  // Equal contents.
  friend bool operator==(const Shared& a, const Shared& b) { return a.SameAs(b) || *a == *b; }

 private:
  static const T& Empty() {
    static const T* const empty = new T();  // never destroyed: descriptions may outlive statics
    return *empty;
  }

  std::shared_ptr<const T> ptr_;
};

}  // namespace quarro::description
