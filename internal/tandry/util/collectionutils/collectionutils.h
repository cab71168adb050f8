// Operations on single destination collections that initialization, its undo, the catalog
// listing and the change event appliers share: the namespace-conflict and unsupported-collection
// errors, drops by name and by name with UUID, the rename with its handling of a taken name, the
// lookup of a specification by UUID, and the checks of a collection's type, options and view
// source. Every call that reaches a cluster runs in a retry run of its own; nothing is kept between
// calls, so any task may call them.
//
//   auto [dropped, err] = DropCollectionWithDstUUID(ctx, settings, *dst, "shop", "orders", uuid);

#pragma once

#include <optional>
#include <string>
#include <utility>

#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tdcontext/context.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/quarro/database.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::util::collectionutils {

using quarrogo::uuid::UUID;
using shared::labelederror::LabeledError;

// "namespace conflict detected": conflictingNamespaceError, nonTransientError.
extern const LabeledError ErrNamespaceConflict;
// "unsupported collection": unsupportedCollectionTypeError.
extern const LabeledError ErrUnsupportedColl;
// "unsupported collection modification": unsupportedOperationOnSourceError.
extern const LabeledError ErrUnsupportedCollMod;

// The refusal of a rename into a namespace with zone ranges, over the server's error (may be
// null): conflictingNamespaceError, nonTransientError.
LabeledError NewErrDestinationNamespaceHasZoneTags(const base::Error& server_err);
// The server's text says the target namespace has tags or zones.
bool isZoneTagsRenameError(const base::Error& err);

// Drops db.name without a UUID through retryer (its log fields are set here). dropped is false
// when the name held nothing (code 26), which is no error.
[[nodiscard]] std::pair<bool, LabeledError> DropNamespaceByName(
    const tdcontext::C& ctx, const dbtypes::DestinationClient& dst, const std::string& db,
    const std::string& name, const retry::Retryer<>& retryer);

// Drops the collection whose destination UUID is uuid, following a rename from expected_name.
// dropped is false when no collection has the UUID any more.
[[nodiscard]] std::pair<bool, LabeledError> DropCollectionWithDstUUID(
    const tdcontext::C& ctx, const retry::Settings& settings, const dbtypes::DestinationClient& dst,
    const std::string& db, const std::string& expected_name, const UUID& uuid);

struct RenameFields {
  std::shared_ptr<const dbtypes::DestinationClient> DstClient;
  std::string SrcDBName;
  std::string DstDBName;
  std::string DstCollName;
  std::string NewCollName;
  UUID DstCollUUID;
  // Read only; tells whether a collection holding NewCollName is a migrated one.
  const globalstate::GlobalUUIDMap* UuidMap = nullptr;
  std::optional<UUID> DropTargetUUIDOpt;
  bool IgnorePreExistingData = false;
};

// Renames DstDBName.DstCollName to NewCollName. A view under the new name is dropped (refused
// with ignorePreExistingNamespaces), a migrated collection there is moved to "tandry.tmp.<its
// destination UUID>", and then the rename is repeated; any other collection there is a namespace
// conflict.
[[nodiscard]] LabeledError RenameCollection(const tdcontext::C& ctx,
                                            const retry::Settings& settings,
                                            const RenameFields& fields);

// The catalog entry of the collection of db whose UUID is uuid, or none.
[[nodiscard]] std::pair<std::optional<quarro::CollectionSpecification>, LabeledError>
GetSpecFromCollectionUUIDWithRetryer(const tdcontext::C& ctx, const retry::Settings& settings,
                                     const dbtypes::UnsafeDatabase& db, const UUID& uuid);

// "view" and "collection" pass; a timeseries or unknown type is ErrUnsupportedColl.
[[nodiscard]] LabeledError ValidateCollectionType(const std::string& db, const std::string& coll,
                                                  const std::string& type);
// Encrypted collections and clustered collections with a TTL are ErrUnsupportedColl.
[[nodiscard]] LabeledError ValidateCollectionOptions(const std::string& db, const std::string& coll,
                                                     const quarro::bson::Raw& options);
// A view on a timeseries bucket collection ("system.buckets.<name>") is ErrUnsupportedColl.
[[nodiscard]] LabeledError ValidateViewOnOptions(const std::string& db, const std::string& view,
                                                 const quarro::bson::RawValue& view_on);

// "[{locale fr} {strength 1}]": an ordered document's %v form.
std::string DocumentText(const quarro::bson::Raw& doc);

}  // namespace tandry::util::collectionutils
