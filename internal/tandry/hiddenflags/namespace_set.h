// A set of namespace texts ("db.coll", or "*" for all) that any number of routines may read and
// change at once; the presplitting options keep their namespace lists in it.

#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/thread_annotations.h"

namespace tandry::hiddenflags {

class NamespaceSet {
 public:
  NamespaceSet() = default;
  explicit NamespaceSet(const std::vector<std::string>& members);
  // A copy holds the members the other held at the time; the two share nothing afterwards.
  NamespaceSet(const NamespaceSet& other);
  NamespaceSet& operator=(const NamespaceSet& other);

  void Add(const std::string& ns);
  // Whether ns was a member.
  bool Remove(const std::string& ns);
  bool Contains(const std::string& ns) const;
  size_t Len() const;
  // The members in byte order.
  std::vector<std::string> Members() const;
  // The members in byte order within square brackets, separated by blanks: "[a.b c.d]".
  std::string String() const;

 private:
  mutable base::Mutex mu_;
  std::set<std::string> members_ GUARDED_BY(mu_);
};

}  // namespace tandry::hiddenflags
