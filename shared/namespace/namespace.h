// The names of one collection: `Namespace` (database and collection) and `UUIDNamespace` (the
// same with the collection's UUID). Both are immutable values: copy them freely and read them from
// any number of threads.
//
//   shared::ns::Namespace ns{.DB = "sales", .Coll = "orders"};
//   ns.String();   // "sales.orders"

#pragma once

#include <string>

#include "base/reflect/type.h"
#include "eventlog/marshaler.h"
#include "quarro-go/uuid/uuid.h"

namespace shared::ns {

struct Namespace {
  std::string DB;    // "db"
  std::string Coll;  // "coll"

  // DB "." Coll, nothing else.
  std::string String() const { return DB + "." + Coll; }

  friend bool operator==(const Namespace&, const Namespace&) = default;
  friend auto operator<=>(const Namespace&, const Namespace&) = default;
};

// Stored as {db, coll} (the partitions and the resume data keep namespaces this way).
TANDRY_DESCRIBED(Namespace);

// Writes the fields "db" and "coll".
class NamespaceLogObject final : public eventlog::LogObjectMarshaler {
 public:
  explicit NamespaceLogObject(Namespace ns) : ns_(std::move(ns)) {}
  void MarshalEventObject(eventlog::Event& e) const override;

 private:
  Namespace ns_;
};

struct UUIDNamespace {
  std::string DB;
  std::string Coll;
  quarrogo::uuid::UUID UUID;

  // DB "." Coll.
  std::string NS() const { return DB + "." + Coll; }
  shared::ns::Namespace Namespace() const { return {DB, Coll}; }

  friend bool operator==(const UUIDNamespace&, const UUIDNamespace&) = default;
};

// Writes the fields "database", "collection" and "collectionUUID" (canonical text).
class UUIDNamespaceLogObject final : public eventlog::LogObjectMarshaler {
 public:
  explicit UUIDNamespaceLogObject(UUIDNamespace ns) : ns_(std::move(ns)) {}
  void MarshalEventObject(eventlog::Event& e) const override;

 private:
  UUIDNamespace ns_;
};

}  // namespace shared::ns
