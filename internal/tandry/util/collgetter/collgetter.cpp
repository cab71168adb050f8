/*
 * Looks up one name in a destination database and reports its type and UUID. The listing is
 * filtered by name and retried on transient errors, and the number of specifications that come
 * back decides the outcome: none and several are separate errors, and exactly one is unpacked. On
 * any error the type and UUID returned are empty placeholders.
 */
#include "internal/tandry/util/collgetter/collgetter.h"

#include <vector>

#include "base/format.h"
#include "base/reflect/describe.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "quarro-driver/bson/document.h"
#include "shared/labelederror/builder.h"

namespace tandry::util::collgetter {

namespace bson = quarro::bson;
namespace le = shared::labelederror;
using Specs = std::vector<quarro::CollectionSpecification>;

// The %#q verb puts the joined name in backquotes, as in `d.gone`.
std::string NoSuchCollectionError::Message() const {
  return base::Sprintf("no collection %#q exists", Database + "." + Collection);
}

std::tuple<constants::CollectionType, std::optional<quarrogo::uuid::UUID>, LabeledError>
GetCollectionUUID(const tdcontext::C& ctx, const retry::Settings& settings,
                  const dbtypes::DestinationClient& dst, const std::string& db,
                  const std::string& coll) {
  // Built outside the callback and captured by reference, so each attempt sends the same filter.
  const bson::D filter{{"name", coll}};
  auto [specs, err] = retry::New<Specs>(settings)
                          .WithClientTypeLogField(quarrogo::clienttype::Destination)
                          .WithDatabaseLogField(db)
                          .RunForTransientErrorsOnlyWithValue(
                              ctx, base::Sprintf("Fetching specification for collection %s.", coll),
                              [&](const tdcontext::C& c, retry::State&) {
                                return dst.Database(db).ListCollectionSpecifications(
                                    c, base::reflect::Value::OfConst(filter));
                              });
  if (err) {
    LabeledError wrapped = le::Wrapf(err, "failed to list collection specs for %s.%s", db, coll);
    wrapped.WithCollection(coll);
    return {constants::CollectionType{}, std::nullopt, wrapped};
  }
  if (specs.empty()) {
    // The typed error is wrapped, not replaced, so callers can still find it with base::As and
    // tell a missing name from a failed listing.
    LabeledError missing = le::NewFromError(base::MakeError<NoSuchCollectionError>(db, coll));
    missing.WithDatabase(db).WithCollection(coll);
    return {constants::CollectionType{}, std::nullopt, missing};
  }
  // Picking one of several could return the wrong UUID, so this fails, labelled non-transient
  // because asking again would not help.
  if (specs.size() > 1) {
    return {constants::CollectionType{}, std::nullopt,
            le::NewBuilder("only expect 1 collection specification, got %d for %s.%s",
                           static_cast<int>(specs.size()), db, coll)
                .WithNamespace(db, coll)
                .WithLabels(le::kNonTransientError)
                .Build()};
  }
  const quarro::CollectionSpecification& spec = specs[0];
  std::optional<quarrogo::uuid::UUID> uuid;
  // A view has no UUID; the optional then stays empty and the call still succeeds.
  if (spec.UUID) {
    auto parsed = quarrogo::uuid::ParseBinary(std::span<const uint8_t>(spec.UUID->Data));
    if (!parsed) {
      return {constants::CollectionType{}, std::nullopt,
              le::NewFromErrorWithMsg(
                  parsed.error(), base::Sprintf("collection %s.%s has an invalid UUID", db, coll),
                  {le::kNonTransientError})};
    }
    uuid = *parsed;
  }
  return {constants::CollectionType{spec.Type}, uuid, nullptr};
}

}  // namespace tandry::util::collgetter
