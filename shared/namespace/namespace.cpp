#include "shared/namespace/namespace.h"

#include "eventlog/event.h"

namespace shared::ns {

void NamespaceLogObject::MarshalEventObject(eventlog::Event& e) const {
  e.Str("db", ns_.DB).Str("coll", ns_.Coll);
}

void UUIDNamespaceLogObject::MarshalEventObject(eventlog::Event& e) const {
  e.Str("database", ns_.DB).Str("collection", ns_.Coll).Str("collectionUUID", ns_.UUID.String());
}

}  // namespace shared::ns
