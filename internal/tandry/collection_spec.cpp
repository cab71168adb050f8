/*
 * Reads one collection's catalog entry, or its UUID, from a cluster and hands back a pair of value
 * and error. The caller has to test the error first and then the value, because getCollectionSpec
 * returns an empty optional with no error when the collection is not found. It picks one of two
 * catalog reads by the client's version flag, while GetCollectionUUID lists by name under retry
 * and turns the single match into a UUID.
 */
#include "internal/tandry/collection_spec.h"

#include <vector>

#include "base/format.h"
#include "base/reflect/describe.h"
#include "internal/tandry/namespacefilter/filter.h"
#include "quarro-driver/bson/document.h"
#include "shared/labelederror/builder.h"
#include "shared/logger/event.h"

namespace tandry {

namespace bson = quarro::bson;
namespace le = shared::labelederror;
using listcatalogspec::SpecPtr;

std::pair<std::optional<SpecPtr>, le::LabeledError> getCollectionSpec(
    const tdcontext::C& ctx, const retry::Settings& settings,
    const util::dbtypes::UnsafeClient& client, const std::string& db, const std::string& coll,
    const quarrogo::uuid::UUID& uuid, const listcatalogspec::ClusterTime& ts) {
  auto log = [&](std::string_view message, const le::LabeledError& err = nullptr) {
    shared::logger::Event e = ctx.GetLogger().Info();
    e.Str("clientType", client.ClientType().String()).Str("database", db).Str("collection", coll);
    if (err) e.Err(err.ToError());
    e.Msg(message);
  };
  // Only the name decides on this road, since uuid is not passed on: after a rename the old name
  // finds nothing, and a new collection under the same name would be returned.
  if (client.VersionFlagIsEnabled(util::dbtypes::PerClientVersionFlag::ListCatalogNotSupported)) {
    namespacefilter::NamespaceFilterEntry entry;
    entry.Database = db;
    entry.Collections = std::vector<std::string>{coll};
    auto [filter, ferr] = namespacefilter::NewFilter(
        std::vector<namespacefilter::NamespaceFilterEntry>{entry}, std::nullopt);
    if (ferr) return {std::nullopt, le::Wrap(ferr, "making namespace filter for collection")};
    auto [specs, err] = listcatalogspec::GetCollectionSpecsOlderVersions(ctx, settings, client, db,
                                                                         ts, filter.get());
    if (err) {
      log("collection spec inquiry (old version)", err);
      return {std::nullopt, le::Wrap(err, "collection spec inquiry (old version)")};
    }
    // The emptiness test has to come first, as specs[0] does not exist in an empty list. A missing
    // collection is an answer and not a failure, so the error stays null.
    if (specs.empty() || specs[0]->CollName != coll) {
      log("nil or incorrect result of collection spec inquiry");
      return {std::nullopt, nullptr};
    }
    return {specs[0], nullptr};
  }
  auto [spec, err] = listcatalogspec::getCollectionLevelListCatalogSpec(
      ctx, client, ts, uuid, db, coll, retry::New<SpecPtr>(settings));
  if (err) {
    log("collection spec inquiry (new version)", err);
    return {std::nullopt, le::Wrap(err, "collection spec inquiry (new version)")};
  }
  return {spec, nullptr};
}

std::pair<quarrogo::uuid::UUID, le::LabeledError> GetCollectionUUID(
    const tdcontext::C& ctx, const retry::Settings& settings,
    const util::dbtypes::UnsafeDatabase& db, const std::string& side, const std::string& coll) {
  using Specs = std::vector<quarro::CollectionSpecification>;
  const bson::D filter{{"name", coll}};
  auto [specs, err] =
      retry::New<Specs>(settings)
          .WithClientTypeLogField(quarrogo::clienttype::ClientType(side))
          .WithDatabaseLogField(db.Name())
          .WithCollectionLogField(coll)
          .RunForTransientErrorsOnlyWithValue(
              ctx, "Getting collection specifications for collection.",
              [&](const tdcontext::C& c, retry::State&) {
                // May run several times under the retry, so it only reads; the filter is built
                // once outside and serves each attempt.
                return db.ListCollectionSpecifications(c, base::reflect::Value::OfConst(filter));
              });
  if (err) return {{}, le::Wrapf(err, "failed to list collections specification on %s", side)};
  // Guards specs[0] below. A name that does not exist gives 0 entries and ends here with "should
  // be 1 but it was 0".
  if (specs.size() != 1) {
    return {{},
            le::Newf("number of matching %s collections should be 1 but it was %d", side,
                     static_cast<int>(specs.size()))};
  }
  const quarro::CollectionSpecification& spec = specs[0];
  // A view here comes from the cluster, not from a fault of ours: refuse it without ending the
  // process.
  if (!spec.UUID) {
    // The label marks the refusal as one that another attempt would not cure, and the namespace
    // travels with the error for callers to read.
    return {{},
            le::NewBuilder("Collection has nil UUID (the collection is most likely a view): "
                           "%s.%s of type %s",
                           db.Name(), coll, spec.Type)
                .WithNamespace(db.Name(), coll)
                .WithLabels(le::kNonTransientError)
                .Build()};
  }
  // Reached only with a UUID present, so the dereference holds; bytes that do not form a UUID come
  // back as an error.
  auto uuid = quarrogo::uuid::ParseBinary(std::span<const uint8_t>(spec.UUID->Data));
  if (!uuid) {
    return {
        {},
        le::NewFromErrorWithMsg(uuid.error(), "invalid collection UUID", {le::kNonTransientError})};
  }
  return {*uuid, nullptr};
}

}  // namespace tandry
