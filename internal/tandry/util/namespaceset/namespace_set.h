// NamespaceSet: a set of (database, collection) pairs with set algebra, text forms and a BSON
// form (one document whose keys are the databases, each holding the array of its collection
// names), such as the global state's initialization namespaces. Each operation takes the set's own
// lock, so one set may be read and changed by several tasks; results (GetNamespaces,
// Intersection, ...) are fresh values that share nothing with the set.
//
//   NamespaceSet s;
//   s.Add("a", "x");
//   s.String();   // "{ a : { x } }"

#pragma once

#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"

namespace tandry::util::namespaceset {

// One pair of the set.
struct Namespace {
  std::string Database;
  std::string Collection;

  // Database "." Collection.
  std::string String() const { return Database + "." + Collection; }

  friend bool operator==(const Namespace&, const Namespace&) = default;
  friend auto operator<=>(const Namespace&, const Namespace&) = default;
};

// Splits text at its first "."; the collection keeps any further dots ("a.b.c" gives a and b.c).
// Text without a dot fails with "expected 2 namespace fields in [`abc`], but got 1".
[[nodiscard]] base::Result<std::pair<std::string, std::string>> FromString(std::string_view text);

class NamespaceSet {
 public:
  NamespaceSet() = default;
  // Copies hold the pairs the other held at the time.
  NamespaceSet(const NamespaceSet& other);
  NamespaceSet& operator=(const NamespaceSet& other);

  // True when the pair was not in the set before.
  bool Add(const std::string& db, const std::string& coll);
  // True when the pair was in the set.
  bool Remove(const std::string& db, const std::string& coll);
  bool Contains(const std::string& db, const std::string& coll) const;

  NamespaceSet Intersection(const NamespaceSet& other) const;
  // The pairs of this set that other does not hold.
  NamespaceSet Difference(const NamespaceSet& other) const;
  bool Equals(const NamespaceSet& other) const;

  std::vector<std::string> GetDatabases() const;
  std::vector<Namespace> GetNamespaces() const;
  bool IsEmpty() const;
  int NumDatabases() const;
  int NumCollections() const;

  // "{ a : { x, y }, b : { z } }"; the empty set gives "{  }".
  std::string String() const;
  // "[ a, b ]"; the empty set gives "[  ]".
  std::string StringOfDatabases() const;

  // The BSON form: {<db>: [<coll>, ...], ...}; the empty set is the empty document.
  [[nodiscard]] base::Result<std::vector<uint8_t>> MarshalBSON() const;
  // Replaces the set by the (key, array element) pairs of doc. On an error the set is unchanged.
  [[nodiscard]] base::Error UnmarshalBSON(std::span<const uint8_t> doc);

 private:
  using Table = std::map<std::string, std::set<std::string>>;
  Table Snapshot() const EXCLUDES(mu_);

  mutable base::Mutex mu_;
  Table dbs_ GUARDED_BY(mu_);  // no database maps to an empty set
};

}  // namespace tandry::util::namespaceset
