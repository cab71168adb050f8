/*
 * Keeps the pairs as a sorted map from database to a sorted set of collections, all behind one
 * mutex. Short queries and the text forms work under the lock, while copies, algebra, comparison
 * and BSON encoding work on a Snapshot with the lock released. Add, Remove and UnmarshalBSON keep
 * the rule that no database maps to an empty set, and the counts, IsEmpty and Equals rely on it.
 * The sorted containers also make the text and BSON output the same for equal sets.
 */
#include "internal/tandry/util/namespaceset/namespace_set.h"

#include "base/format.h"
#include "base/reflect/describe.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bson/value.h"

namespace tandry::util::namespaceset {

namespace bson = quarro::bson;

base::Result<std::pair<std::string, std::string>> FromString(std::string_view text) {
  // Only the dot is required, so ".x" gives an empty database and "a." an empty collection.
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos) {
    const std::vector<std::string> parts = {std::string(text)};
    return std::unexpected(base::Errorf("expected 2 namespace fields in %#q, but got %d", parts,
                                        static_cast<int>(parts.size())));
  }
  return std::pair<std::string, std::string>(std::string(text.substr(0, dot)),
                                             std::string(text.substr(dot + 1)));
}

NamespaceSet::NamespaceSet(const NamespaceSet& other) {
  // The other set's lock is released before this one's is taken. The mutex itself is not copied;
  // the new set has its own.
  Table t = other.Snapshot();
  base::MutexLock lock(mu_);
  dbs_ = std::move(t);
}

NamespaceSet& NamespaceSet::operator=(const NamespaceSet& other) {
  if (this == &other) return *this;
  // Holding one lock at a time lets one thread run a = b while another runs b = a without a
  // deadlock.
  Table t = other.Snapshot();
  base::MutexLock lock(mu_);
  dbs_ = std::move(t);
  return *this;
}

// Copies the whole table, so the cost grows with the set, but callers can then loop over it
// without blocking writers.
NamespaceSet::Table NamespaceSet::Snapshot() const {
  base::MutexLock lock(mu_);
  return dbs_;
}

bool NamespaceSet::Add(const std::string& db, const std::string& coll) {
  base::MutexLock lock(mu_);
  // operator[] may create the database entry, and the insert fills it under the same lock, so no
  // reader sees it empty. A duplicate pair gives false.
  return dbs_[db].insert(coll).second;
}

bool NamespaceSet::Remove(const std::string& db, const std::string& coll) {
  base::MutexLock lock(mu_);
  auto it = dbs_.find(db);
  if (it == dbs_.end() || it->second.erase(coll) == 0) return false;
  // Without this, a database whose last collection was removed would still be counted and would
  // make Equals fail against a set that never had it.
  if (it->second.empty()) dbs_.erase(it);
  return true;
}

bool NamespaceSet::Contains(const std::string& db, const std::string& coll) const {
  base::MutexLock lock(mu_);
  // find instead of operator[], which would add an empty entry for an unknown database.
  auto it = dbs_.find(db);
  return it != dbs_.end() && it->second.contains(coll);
}

// Both take a snapshot of other first, so no two set locks are ever held at once.
NamespaceSet NamespaceSet::Intersection(const NamespaceSet& other) const {
  const Table theirs = other.Snapshot();
  // The two snapshots are taken one after the other, so a change made between them may show in one
  // and not the other.
  const Table mine = Snapshot();
  NamespaceSet out;
  for (const auto& [db, colls] : mine) {
    auto it = theirs.find(db);
    if (it == theirs.end()) continue;
    for (const std::string& c : colls) {
      // The database enters the result only with its first shared collection, so one without any
      // leaves no empty entry.
      if (it->second.contains(c)) out.Add(db, c);
    }
  }
  return out;
}

NamespaceSet NamespaceSet::Difference(const NamespaceSet& other) const {
  const Table theirs = other.Snapshot();
  const Table mine = Snapshot();
  NamespaceSet out;
  for (const auto& [db, colls] : mine) {
    auto it = theirs.find(db);
    for (const std::string& c : colls) {
      // The end check must come first: it keeps all collections of a database that other lacks and
      // guards the use of it.
      if (it == theirs.end() || !it->second.contains(c)) out.Add(db, c);
    }
  }
  return out;
}

bool NamespaceSet::Equals(const NamespaceSet& other) const {
  const Table theirs = other.Snapshot();
  // Plain table comparison is enough because neither side can hold an empty database entry.
  return Snapshot() == theirs;
}

std::vector<std::string> NamespaceSet::GetDatabases() const {
  base::MutexLock lock(mu_);
  std::vector<std::string> out;
  out.reserve(dbs_.size());
  for (const auto& [db, colls] : dbs_) out.push_back(db);
  return out;
}

std::vector<Namespace> NamespaceSet::GetNamespaces() const {
  base::MutexLock lock(mu_);
  std::vector<Namespace> out;
  for (const auto& [db, colls] : dbs_) {
    for (const std::string& c : colls) out.push_back({db, c});
  }
  return out;
}

bool NamespaceSet::IsEmpty() const {
  base::MutexLock lock(mu_);
  return dbs_.empty();
}

int NamespaceSet::NumDatabases() const {
  base::MutexLock lock(mu_);
  return static_cast<int>(dbs_.size());
}

int NamespaceSet::NumCollections() const {
  base::MutexLock lock(mu_);
  size_t n = 0;
  for (const auto& [db, colls] : dbs_) n += colls.size();
  return static_cast<int>(n);
}

std::string NamespaceSet::String() const {
  base::MutexLock lock(mu_);
  // The opening and closing parts each bring a space, which gives the empty set its two: "{  }".
  std::string out = "{ ";
  bool first_db = true;
  for (const auto& [db, colls] : dbs_) {
    if (!first_db) out += ", ";
    first_db = false;
    out += db + " : { ";
    bool first = true;
    for (const std::string& c : colls) {
      if (!first) out += ", ";
      first = false;
      out += c;
    }
    out += " }";
  }
  return out + " }";
}

std::string NamespaceSet::StringOfDatabases() const {
  base::MutexLock lock(mu_);
  std::string out = "[ ";
  bool first = true;
  for (const auto& [db, colls] : dbs_) {
    if (!first) out += ", ";
    first = false;
    out += db;
  }
  return out + " ]";
}

base::Result<std::vector<uint8_t>> NamespaceSet::MarshalBSON() const {
  bson::D doc;
  for (const auto& [db, colls] : Snapshot()) {
    bson::A names;
    for (const std::string& c : colls) names.emplace_back(c);
    doc.push_back({db, std::move(names)});
  }
  return bson::Marshal(doc);
}

base::Error NamespaceSet::UnmarshalBSON(std::span<const uint8_t> doc) {
  // Decodes into plain containers first; a value that is not an array of texts fails here, before
  // the set is touched.
  std::map<std::string, std::vector<std::string>> decoded;
  if (base::Error err = bson::Unmarshal(doc, decoded)) return err;
  Table t;
  for (auto& [db, colls] : decoded) {
    // A document may hold a database with an empty array; it is dropped to keep the no-empty-set
    // rule.
    if (colls.empty()) continue;
    // Names repeated in the array collapse into one.
    t[db].insert(colls.begin(), colls.end());
  }
  // Locked only for the swap, so other tasks see either the old pairs or all the new ones.
  base::MutexLock lock(mu_);
  dbs_ = std::move(t);
  return nullptr;
}

}  // namespace tandry::util::namespaceset
