// Namespace: the namespace a change event names (database and collection, and the collection
// UUIDs the event carries on either side). The UUID map keys its namespace index by it, with both
// UUIDs absent. A plain value: copy it freely, read it from any number of threads.
//
//   collmetadata::Namespace ns{.DB = "shop", .Coll = "orders"};
//   std::string text = ns.String();   // "{ db: shop, coll: orders, sourceUUID: <nil>, ... }"

#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "quarro-driver/bson/primitive.h"

namespace tandry::collmetadata {

struct Namespace {
  std::string DB;
  std::string Coll;
  // Shared and never changed once set; null when the event carries none.
  std::shared_ptr<const quarro::bson::Binary> SourceUUID;
  std::shared_ptr<const quarro::bson::Binary> DestinationUUID;

  // "{ db: <db>, coll: <coll>, sourceUUID: <binary>, destUUID: <binary> }", each binary in its
  // default printed form ("&{<subtype> [<bytes>]}") or "<nil>" when absent.
  std::string String() const;
  // The plain record form, the four values between braces separated by blanks:
  // "{<db> <coll> <binary> <binary>}".
  std::string PlainString() const;

  // All four fields take part; two absent UUIDs are equal, an absent one differs from any value.
  friend bool operator==(const Namespace& a, const Namespace& b);
};

// A hash consistent with operator==.
size_t HashNamespace(const Namespace& ns);

}  // namespace tandry::collmetadata
