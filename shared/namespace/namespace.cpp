/*
 * Gives Namespace its stored field names and writes both kinds of namespace into log events, under
 * different keys: "db" and "coll" for one, "database" and "collection" for the other.
 */
#include "shared/namespace/namespace.h"

#include "base/reflect/describe.h"
#include "eventlog/event.h"

namespace shared::ns {

TANDRY_DEFINE_RECORD(Namespace, "ns.Namespace", TANDRY_FIELD(DB, "bson:\"db\""),
                     TANDRY_FIELD(Coll, "bson:\"coll\""))

void NamespaceLogObject::MarshalEventObject(eventlog::Event& e) const {
  e.Str("db", ns_.DB).Str("coll", ns_.Coll);
}

void UUIDNamespaceLogObject::MarshalEventObject(eventlog::Event& e) const {
  e.Str("database", ns_.DB).Str("collection", ns_.Coll).Str("collectionUUID", ns_.UUID.String());
}

}  // namespace shared::ns
