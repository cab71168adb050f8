/*
 * Reads and switches a cluster's shard balancer through admin commands and config reads, and keeps
 * a record of stopped balancers in a collection on the destination. Commands built here run in a
 * retryer that repeats transient errors only; listing the record is a single query.
 * MaybeDisableBalancerForCollection chains the mode check and the per-collection switch, while
 * EnsureBalancerIsOffPerCollection turns the listing into a typed error that
 * IsBalancerEnabledError can recognise. Recording and stopping are separate calls that nothing
 * here ties together, so the caller has to persist a side before it calls DisableBalancer.
 */
#include "internal/tandry/util/sharding/balancer.h"

#include "base/format.h"
#include "internal/tandry/constants/constants.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/collection.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "internal/tandry/util/topologyutil/topologyutil.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-driver/quarro/options/write_options.h"
#include "quarro-go/quarroext/balancer.h"
#include "shared/labelederror/builder.h"

namespace tandry::util::sharding {

namespace bson = quarro::bson;
namespace bc = quarro::bsoncore;
namespace le = shared::labelederror;
namespace qx = quarrogo::quarroext;
using bson::D;
using quarrogo::clienttype::ClientType;
using quarrogo::uuid::UUID;

namespace {

const std::string kMetadataDB(constants::kMetadataDBName);
// A string_view does not convert to std::string implicitly, so the string is built once here and
// shared by the log fields and the collection lookups.
const std::string kRecordColl(kProactivelyDisabledBalancersCollName);

// Runs one attempt of an admin command and keeps only its error; the reply body is dropped.
// Retrying is left to the caller.
LabeledError AdminCommand(const tdcontext::C& ctx, const BalancerClientPtr& client, const D& cmd) {
  return client->UnsafeDatabase("admin")->RunCommandWithoutCollectionUUID(ctx, cmd).Err();
}

}  // namespace

// The client type fills the side into the text: for the destination it reads "the destination
// cluster's balancer is turned on".
std::string DestinationBalancerOnError::Message() const {
  return base::Sprintf(
      "detected unsupported balancer status: the %s cluster's balancer is turned on. See %s for "
      "tandry's balancer requirements and limitations",
      ClientType.String(), kBalancerDocsLink);
}

std::string SourceBalancerOnWithoutNamespaceFilterError::Message() const {
  return base::Sprintf(
      "detected unsupported balancer status: the source cluster's balancer is turned on and there "
      "is no namespace filter. See %s for tandry's balancer requirements and limitations",
      kBalancerDocsLink);
}

// Sends balancerStatus and compares the decoded mode. The false that comes with an error says
// nothing about the balancer, so callers must look at the error first.
std::pair<bool, LabeledError> IsBalancerOff(const tdcontext::C& ctx,
                                            const retry::Settings& settings,
                                            const BalancerClientPtr& client) {
  auto [status, err] =
      retry::New<qx::BalancerStatus>(settings)
          .WithClientTypeLogField(client->ClientType())
          .WithDatabaseLogField("admin")
          .RunForTransientErrorsOnlyWithValue(
              ctx, "Checking balancer status.",
              [&](const tdcontext::C& c,
                  retry::State&) -> std::pair<qx::BalancerStatus, LabeledError> {
                auto [reply, e] =
                    client->UnsafeDatabase("admin")
                        ->RunCommandWithoutCollectionUUID(c, D{{"balancerStatus", int32_t{1}}})
                        .Raw();
                if (e) return {{}, e};
                base::Result<qx::BalancerStatus> decoded = qx::DecodeBalancerStatus(reply);
                // Decoding happens inside the attempt, so a reply that cannot be decoded passes
                // through the same transient check as a failed command.
                if (!decoded) return {{}, le::NewFromError(decoded.error())};
                return {*std::move(decoded), nullptr};
              });
  if (err) {
    return {false,
            le::Wrapf(err, "failed to check %s balancer status", client->ClientType().String())};
  }
  // An exact match: mode "full" gives false, and so does any other text than "off".
  return {status.Mode == "off", nullptr};
}

// Has three outcomes: no table with an error, no table without one (not sharded), or a table that
// may be empty. A missing table alone does not tell the first two apart, so the error has to be
// checked first.
std::pair<std::optional<std::map<UUID, std::string>>, LabeledError>
GetCollectionsWithBalancerEnabled(const tdcontext::C& ctx, const retry::Settings& settings,
                                  const BalancerClientPtr& client, std::span<const UUID> uuids) {
  auto [sharded, serr] = topologyutil::IsShardedCluster(ctx, settings, client);
  if (serr) return {std::nullopt, le::Wrap(serr, "failed to determine whether cluster is sharded")};
  // Returns before config is queried, so an unsharded cluster is not asked for a sharded
  // collection listing.
  if (!sharded) return {std::nullopt, nullptr};
  using Table = std::map<UUID, std::string>;
  auto [table, err] =
      retry::New<Table>(settings)
          .WithClientTypeLogField(client->ClientType())
          .WithDatabaseLogField("config")
          .RunForTransientErrorsOnlyWithValue(
              ctx, "Getting collections for which balancer is enabled.",
              [&](const tdcontext::C& c, retry::State&) -> std::pair<Table, LabeledError> {
                // The library helper takes the plain driver client, hence GetClient(). It gets the
                // context c of the running attempt rather than the outer ctx.
                base::Result<Table> found = qx::GetCollectionsWithBalancerEnabled(
                    c, c.GetLogger().CoreLogger(), *client->GetClient(), uuids);
                if (!found) return {{}, le::NewFromError(found.error())};
                return {*std::move(found), nullptr};
              });
  if (err)
    return {std::nullopt, le::Wrap(err, "failed to get collections for which balancer is enabled")};
  // A structured binding is not moved implicitly, so without std::move the whole map would be
  // copied.
  return {std::move(table), nullptr};
}

// Passes both when the cluster is not sharded and when the listing is empty; one listed collection
// is enough to fail. The listing itself failing is reported with a different, wrapped error.
LabeledError EnsureBalancerIsOffPerCollection(const tdcontext::C& ctx,
                                              const retry::Settings& settings,
                                              const BalancerClientPtr& client,
                                              std::span<const UUID> uuids) {
  auto [table, err] = GetCollectionsWithBalancerEnabled(ctx, settings, client, uuids);
  if (err) {
    // The message holds a typographic apostrophe (U+2019), unlike the straight one in the balancer
    // errors above, so a text match has to use the same character.
    return le::Wrapf(
        err, "failed to determine for which collections the %s cluster\u2019s balancer is enabled",
        client->ClientType().String());
  }
  // The presence test must come first, since reading through an empty optional is undefined.
  if (!table || table->empty()) return nullptr;
  // The table moves into a typed error rather than plain text, which lets IsBalancerEnabledError
  // find it by type even after a caller wraps it.
  return le::NewFromError(
      base::Error(std::make_shared<qx::BalancerOnForCollectionsError>(*std::move(table))));
}

// Checks the cluster-wide mode first and forbids migrations for the one collection only if the
// balancer is not off. With mode "full" and ns "db.c" it sends setAllowMigrations for db.c with
// allowMigrations false; with mode "off" it sends only the status request.
LabeledError MaybeDisableBalancerForCollection(const tdcontext::C& ctx,
                                               const retry::Settings& settings,
                                               const BalancerClientPtr& client,
                                               const std::string& ns) {
  const std::string side = client->ClientType().String();
  auto [off, err] = IsBalancerOff(ctx, settings, client);
  if (err)
    return le::Wrapf(err, "failed to disable balancer for collection %v on the %v cluster", ns,
                     side);
  // The collection's own setting stays untouched here, so if the balancer is started later the
  // collection can still be balanced until this is called again.
  if (off) return nullptr;
  if (LabeledError e =
          SetBalancerStatusForCollection(ctx, retry::New(settings), client, ns, false)) {
    return le::Wrapf(e, "failed to disable balancer for collection %v on the %v cluster", ns, side);
  }
  return nullptr;
}

// Sets the per-collection flag without looking at the balancer mode. Repeating the command after a
// transient error is harmless, because it states the wanted value instead of toggling it.
LabeledError SetBalancerStatusForCollection(const tdcontext::C& ctx,
                                            const retry::Retryer<>& retryer,
                                            const BalancerClientPtr& client, const std::string& ns,
                                            bool enabled) {
  LabeledError err =
      retryer.WithClientTypeLogField(client->ClientType())
          .WithDatabaseLogField("admin")
          .RunForTransientErrorsOnly(
              ctx, "Setting balancer status for collection.",
              [&](const tdcontext::C& c, retry::State&) {
                return AdminCommand(c, client,
                                    D{{"setAllowMigrations", ns}, {"allowMigrations", enabled}});
              });
  if (err) {
    // For ns "db.c", enabled false and the destination this gives "failed to disable balancer for
    // collection db.c on the destination cluster", followed by the cause.
    return le::Wrapf(err, "failed to %v balancer for collection %v on the %v cluster",
                     enabled ? "enable" : "disable", ns, client->ClientType().String());
  }
  return nullptr;
}

namespace {

// Shared body of DisableBalancer and EnableBalancer: the flag on picks both the command and the
// log text, so the two cannot drift apart. The error comes back without a prefix, so callers add
// any context they need.
base::Error SwitchBalancer(const tdcontext::C& ctx, const retry::Retryer<>& retryer,
                           const BalancerClientPtr& client, bool on) {
  const std::string side = client->ClientType().String();
  LabeledError err =
      retryer.WithClientTypeLogField(client->ClientType())
          .WithDatabaseLogField("admin")
          .RunForTransientErrorsOnly(
              ctx,
              base::Sprintf(on ? "Enabling %s shard balancer" : "Disabling %s shard balancer",
                            side),
              [&](const tdcontext::C& c, retry::State&) {
                return AdminCommand(c, client,
                                    D{{on ? "balancerStart" : "balancerStop", int32_t{1}}});
              });
  return err.ToError();
}

}  // namespace

base::Error DisableBalancer(const tdcontext::C& ctx, const retry::Retryer<>& retryer,
                            const BalancerClientPtr& client) {
  return SwitchBalancer(ctx, retryer, client, false);
}

base::Error EnableBalancer(const tdcontext::C& ctx, const retry::Retryer<>& retryer,
                           const BalancerClientPtr& client) {
  return SwitchBalancer(ctx, retryer, client, true);
}

// Tells whether a window is configured, not whether the current time lies inside it. A false with
// a null error covers three cases: not sharded, no balancer document, or a document without
// activeWindow.
std::pair<bool, base::Error> GetBalancingWindow(const tdcontext::C& ctx,
                                                const retry::Settings& settings,
                                                const BalancerClientPtr& client) {
  auto [sharded, serr] = topologyutil::IsShardedCluster(ctx, settings, client);
  if (serr) {
    return {false, le::Wrap(serr, "failed to determine whether cluster is sharded").ToError()};
  }
  if (!sharded) return {false, nullptr};
  bool missing = false;
  auto [window, err] =
      retry::New<bool>(settings)
          .WithClientTypeLogField(client->ClientType())
          .WithDatabaseLogField("config")
          .WithCollectionLogField("settings")
          .RunForTransientErrorsOnlyWithValue(
              ctx, "Get balancing window",
              [&](const tdcontext::C& c, retry::State&) -> std::pair<bool, LabeledError> {
                missing = false;
                const D filter{{"_id", "balancer"}};
                auto [doc, e] = client->UnsafeDatabase("config")
                                    ->UnsafeCollection("settings")
                                    ->FindOne(c, base::reflect::Value::OfConst(filter))
                                    .Raw();
                // A missing document is a normal state, so it becomes a success and ends the retry
                // run. This test has to precede the general error return below, which would
                // otherwise report it as a failure.
                if (e && base::Is(e.ToError(), quarro::ErrNoDocuments)) {
                  missing = true;
                  return {false, nullptr};
                }
                if (e) return {false, e};
                base::Result<bc::Value> active = bc::Document(doc).LookupErr("activeWindow");
                // Only the presence of the field counts; its start and stop values are not read.
                return {active.has_value(), nullptr};
              });
  // Returned as is, whereas a failed sharding check above gets a prefix.
  if (err) return {false, err.ToError()};
  return {!missing && window, nullptr};
}

base::Error CreateProactivelyDisabledBalancersCollection(const tdcontext::C& ctx,
                                                         const retry::Retryer<>& retryer,
                                                         const dbtypes::DestinationClient& dst) {
  // The log field names the destination because the record lives there, whichever cluster's
  // balancer it describes.
  return retryer.WithClientTypeLogField(quarrogo::clienttype::Destination)
      .WithDatabaseLogField(kMetadataDB)
      .WithCollectionLogField(kRecordColl)
      .RunForTransientErrorsOnly(
          ctx, "Creating proactively disabled balancers collection",
          [&](const tdcontext::C& c, retry::State&) {
            return dst.Database(kMetadataDB).CreateCollection(c, kRecordColl);
          })
      .ToError();
}

// client_type names the side whose balancer is recorded and decides only the document and the log
// text; the write goes to dst either way. Recording the source puts {_id: "source"} on the
// destination cluster.
LabeledError PersistProactivelyDisabledBalancerMetadata(const tdcontext::C& ctx,
                                                        const retry::Retryer<>& retryer,
                                                        const ClientType& client_type,
                                                        const dbtypes::DestinationClient& dst) {
  const D doc{{"_id", client_type.String()}};
  // Without upsert, replacing a document that does not exist yet would write nothing and the first
  // record of a side would be lost.
  auto upsert = quarro::options::Replace().SetUpsert(true);
  return retryer.WithClientTypeLogField(quarrogo::clienttype::Destination)
      .WithDatabaseLogField(kMetadataDB)
      .WithCollectionLogField(kRecordColl)
      .RunForTransientErrorsOnly(
          ctx, base::Sprintf("Setting disabled balancer status for %s", client_type.String()),
          [&](const tdcontext::C& c, retry::State&) {
            // The document is both filter and replacement, so an attempt repeated after the write
            // already took effect replaces it with itself. Of the returned pair only the error is
            // kept.
            return dst.Database(kMetadataDB)
                .Collection(kRecordColl)
                .ReplaceOne(c, base::reflect::Value::OfConst(doc),
                            base::reflect::Value::OfConst(doc), {&upsert})
                .second;
          });
}

// All or nothing: one unreadable entry fails the whole listing, so a caller cannot mistake a
// partial list for the full record.
std::pair<std::vector<ClientType>, LabeledError> GetProactivelyDisabledBalancerClientTypes(
    const tdcontext::C& ctx, const dbtypes::DestinationClient& dst) {
  const D filter;
  auto [cursor, err] = dst.Database(kMetadataDB)
                           .Collection(kRecordColl)
                           .Find(ctx, base::reflect::Value::OfConst(filter));
  if (err)
    return {{}, le::Wrap(err, "failed to retrieve proactively disabled balancers collection")};
  std::vector<ClientType> out;
  LabeledError failed;
  // The failed test comes first, so the cursor is not advanced again once an entry was rejected.
  while (!failed && cursor->Next(ctx)) {
    base::Result<bc::Value> id = bc::Document(cursor->Current).LookupErr("_id");
    // Stays empty both when _id is absent and when it is not a string, which is why the two cases
    // share one message.
    std::optional<std::string> text;
    if (id) text = id->StringValueOK();
    if (!text) {
      failed = le::Newf("failed to decode balancer entries from cursor: _id is not a string");
    } else if (*text == quarrogo::clienttype::Source.String()) {
      out.push_back(quarrogo::clienttype::Source);
    } else if (*text == quarrogo::clienttype::Destination.String()) {
      out.push_back(quarrogo::clienttype::Destination);
    } else {
      failed = le::Newf("invalid client type '%s' found in disabled balancers collection", *text);
    }
  }
  // Next returns false at the end of the data and on a cursor error alike; Err tells them apart.
  // An entry failure found earlier takes precedence.
  if (!failed && cursor->Err()) {
    failed =
        le::NewFromErrorWithMsg(cursor->Err(), "failed to decode balancer entries from cursor");
  }
  (void)cursor->Close(ctx);
  // Sides gathered before the failure are dropped: "source" followed by an unknown id gives an
  // empty list and the error.
  if (failed) return {{}, failed};
  return {std::move(out), nullptr};
}

// Matches by type along the error chain, so added context does not hide the cause. A new
// balancer-state error type has to be added here to be recognised.
bool IsBalancerEnabledError(const base::Error& err) {
  return base::As<SourceBalancerOnWithoutNamespaceFilterError>(err) != nullptr ||
         base::As<DestinationBalancerOnError>(err) != nullptr ||
         base::As<qx::BalancerOnForCollectionsError>(err) != nullptr;
}

}  // namespace tandry::util::sharding
