// What holds one name of a destination database: its collection type and, for a collection, its
// UUID; and the error of a name that holds nothing. Stateless; call from any task.
//
//   auto [type, uuid, err] = GetCollectionUUID(ctx, settings, *dst, "shop", "orders");
//   if (err) ...   // a NoSuchCollectionError along the chain when nothing holds the name

#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "base/error.h"
#include "internal/tandry/constants/constants.h"
#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tdcontext/context.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::util::collgetter {

using shared::labelederror::LabeledError;

// "no collection `db.coll` exists".
class NoSuchCollectionError final : public base::ErrorImpl {
 public:
  NoSuchCollectionError(std::string database, std::string collection)
      : Database(std::move(database)), Collection(std::move(collection)) {}
  std::string Message() const override;
  std::string_view TypeName() const override { return "collgetter.NoSuchCollectionError"; }

  const std::string Database;
  const std::string Collection;
};

// Lists the destination database's specifications named coll (transient retries). Nothing under
// the name: a NoSuchCollectionError. Two or more (a confused catalog): a non-transient error
// naming the namespace.
[[nodiscard]] std::tuple<constants::CollectionType, std::optional<quarrogo::uuid::UUID>,
                         LabeledError>
GetCollectionUUID(const tdcontext::C& ctx, const retry::Settings& settings,
                  const dbtypes::DestinationClient& dst, const std::string& db,
                  const std::string& coll);

}  // namespace tandry::util::collgetter
