// Set<T>: a generic set of distinct members, ordered by Compare, with the older BSON library's
// value hooks: a set is written as a BSON array of its members and read back from one.
//
//   set::Set<std::string> s{"a", "b"};
//   auto [type, bytes] = *s.MarshalBSONValue();   // type 0x04, the array {"0": "a", "1": "b"}
//
// Thread safety: const members may be called from many threads at once; Add and
// UnmarshalBSONValue need external synchronisation.

#pragma once

#include <functional>
#include <initializer_list>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/reflect/describe.h"
#include "legacybson/bson/bsontype/bsontype.h"
#include "legacybson/bson/marshal.h"

namespace set {

template <class T, class Compare = std::less<T>>
class Set {
 public:
  Set() = default;
  Set(std::initializer_list<T> members) : members_(members) {}

  void Add(T member) { members_.insert(std::move(member)); }
  bool Contains(const T& member) const { return members_.count(member) > 0; }
  size_t Len() const { return members_.size(); }
  // A new list of the members, in the set's order.
  std::vector<T> Members() const { return std::vector<T>(members_.begin(), members_.end()); }

  // The members as a BSON array, through the older library's default registry.
  [[nodiscard]] base::Result<std::pair<legacybson::bsontype::Type, std::vector<uint8_t>>>
  MarshalBSONValue() const {
    std::vector<T> list = Members();
    return legacybson::bson::MarshalValueWithRegistry(legacybson::bson::DefaultRegistry().get(),
                                                      base::reflect::Value::Of(list));
  }

  // Adds every member of a BSON array; any other type is refused, the set unchanged.
  [[nodiscard]] base::Error UnmarshalBSONValue(legacybson::bsontype::Type t,
                                               std::span<const uint8_t> bytes) {
    if (t != legacybson::bsontype::Array) {
      return base::Errorf("set: cannot unmarshal a BSON %s, only an array",
                          std::string(t.String()));
    }
    std::vector<T> list;
    if (base::Error err = legacybson::bson::UnmarshalValueWithRegistry(
            legacybson::bson::DefaultRegistry().get(), legacybson::bsontype::Array, bytes, &list)) {
      return err;
    }
    for (T& member : list) members_.insert(std::move(member));
    return nullptr;
  }

  friend bool operator==(const Set& a, const Set& b) { return a.members_ == b.members_; }

 private:
  std::set<T, Compare> members_;
};

// A set is described as a record the codecs do not look into: its value hooks decide.
template <class T, class Compare>
const base::reflect::Type* TandryDescribe(const Set<T, Compare>*) {
  static const base::reflect::Type* const described =
      base::reflect::internal::MakeOpaque<Set<T, Compare>>(
          "set.Set[" + base::reflect::TypeOf<T>()->name + "]", base::reflect::Kind::kStruct);
  return described;
}

}  // namespace set
