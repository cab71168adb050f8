// The in-memory data of the test cluster: databases, collections (documents with record ids,
// kept in insertion order and reachable in `_id` order), views and indexes with unique-key
// enforcement.
//
// Thread-safety: none inside. The Store's owner (the command layer) holds `Store::mu` around
// every use of a Store, its Collections and the pointers they hand out.

#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "testcluster/core/value.h"

namespace testcluster {

// Orders index keys (documents of the indexed values) by the server's comparison order.
struct KeyLess {
  bool operator()(const Document& a, const Document& b) const;
};

struct Index {
  std::string name;
  Document key;   // the key pattern, e.g. { a: 1, b: -1 }
  bool unique = false;
  bool sparse = false;
  std::optional<Document> partial_filter;
  Document spec;  // what listIndexes reports: { v: 2, key, name, ...options as given }
  std::map<Document, int64_t, KeyLess> entries;  // unique indexes only: key -> record id
};

class Collection {
 public:
  Collection(std::string db, std::string name, Document options, std::string uuid);

  const std::string& name() const { return name_; }
  std::string ns() const { return db_ + "." + name_; }
  const Document& options() const { return options_; }
  const std::string& uuid() const { return uuid_; }  // 16 bytes
  bool is_view() const { return options_.Get("viewOn") != nullptr; }

  // Documents in record-id (insertion, "$natural") order. Pointers live until the next write.
  std::vector<const Document*> NaturalOrder() const;
  size_t size() const { return records_.size(); }
  // The record ids in natural order, for writes that change what they scan.
  std::vector<int64_t> RecordIds() const;
  const Document* Get(int64_t record_id) const;

  // Inserts doc. REQUIRES: doc has an `_id` first. Fails with DuplicateKey (code 11000 and the
  // server's "E11000 duplicate key error ..." text, key pattern and value) on any unique index.
  [[nodiscard]] base::Error Insert(Document doc);
  // Replaces the document of a record, with the same unique checks (the record itself excepted).
  [[nodiscard]] base::Error Replace(int64_t record_id, Document doc);
  void Remove(int64_t record_id);

  // Creates an index from a createIndexes spec. *created is false when an identical index exists.
  [[nodiscard]] base::Error CreateIndex(const Document& spec, bool* created);
  [[nodiscard]] base::Error DropIndex(std::string_view name);
  // The index whose key pattern equals key, or null.
  const Index* FindIndexByKey(const Document& key) const;
  const std::vector<Index>& indexes() const { return indexes_; }

 private:
  // The index key of doc, or nullopt when the index does not cover it (sparse or partial).
  std::optional<Document> KeyOf(const Index& index, const Document& doc) const;
  base::Error DuplicateKeyError(const Index& index, const Document& key) const;
  base::Error CheckUnique(const Document& doc, std::optional<int64_t> self) const;
  void IndexAdd(int64_t record_id, const Document& doc);
  void IndexRemove(int64_t record_id, const Document& doc);

  std::string db_;
  std::string name_;
  Document options_;
  std::string uuid_;
  int64_t next_record_id_ = 1;
  std::map<int64_t, Document> records_;
  std::vector<Index> indexes_;  // indexes_[0] is "_id_" for collections; none for views
};

struct Database {
  std::map<std::string, std::unique_ptr<Collection>> collections;
};

class Store {
 public:
  std::mutex mu;  // guards everything below and every object reached through it

  Collection* GetCollection(std::string_view db, std::string_view coll);
  // Creates a collection (or a view, when options has viewOn) with options kept verbatim. Fails
  // with NamespaceExists (48) when the name is taken.
  [[nodiscard]] base::Result<Collection*> Create(std::string_view db, std::string_view coll,
                                                 const Document& options);
  // The collection, created with no options when missing (the implicit create of writes).
  [[nodiscard]] base::Result<Collection*> GetOrCreate(std::string_view db, std::string_view coll);
  // Fails with NamespaceNotFound (26) "ns not found" when there is no such collection or view.
  [[nodiscard]] base::Error Drop(std::string_view db, std::string_view coll);
  // Drops every collection of db; a missing database is not an error.
  void DropDatabase(std::string_view db);

  const std::map<std::string, Database, std::less<>>& databases() const { return databases_; }

 private:
  std::map<std::string, Database, std::less<>> databases_;
};

// Checks database and collection names the way the server does (InvalidNamespace, code 73).
[[nodiscard]] base::Error ValidateDatabaseName(std::string_view db);
[[nodiscard]] base::Error ValidateCollectionName(std::string_view db, std::string_view coll);

}  // namespace testcluster
