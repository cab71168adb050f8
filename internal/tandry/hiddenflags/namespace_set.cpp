/*
 * Implements a mutex-guarded, sorted set of namespace texts. Each method locks for itself, so
 * single calls are atomic but a Contains followed by an Add is not. Copying and String work on the
 * snapshot that Members returns.
 */
#include "internal/tandry/hiddenflags/namespace_set.h"

namespace tandry::hiddenflags {

NamespaceSet::NamespaceSet(const std::vector<std::string>& members) {
  base::MutexLock lock(mu_);
  members_.insert(members.begin(), members.end());
}

NamespaceSet::NamespaceSet(const NamespaceSet& other) {
  std::vector<std::string> members = other.Members();
  base::MutexLock lock(mu_);
  members_.insert(members.begin(), members.end());
}

NamespaceSet& NamespaceSet::operator=(const NamespaceSet& other) {
  if (this == &other) return *this;
  // The other set's lock is released before this one's is taken, so two sets assigned to each
  // other at once cannot deadlock.
  std::vector<std::string> members = other.Members();
  base::MutexLock lock(mu_);
  members_ = std::set<std::string>(members.begin(), members.end());
  return *this;
}

void NamespaceSet::Add(const std::string& ns) {
  base::MutexLock lock(mu_);
  members_.insert(ns);
}

bool NamespaceSet::Remove(const std::string& ns) {
  base::MutexLock lock(mu_);
  return members_.erase(ns) > 0;
}

bool NamespaceSet::Contains(const std::string& ns) const {
  base::MutexLock lock(mu_);
  return members_.count(ns) > 0;
}

size_t NamespaceSet::Len() const {
  base::MutexLock lock(mu_);
  return members_.size();
}

std::vector<std::string> NamespaceSet::Members() const {
  base::MutexLock lock(mu_);
  return std::vector<std::string>(members_.begin(), members_.end());
}

std::string NamespaceSet::String() const {
  std::string out = "[";
  for (const std::string& m : Members()) {
    // Length 1 is the bracket alone, so no blank precedes the first member.
    if (out.size() > 1) out += " ";
    out += m;
  }
  return out + "]";
}

}  // namespace tandry::hiddenflags
