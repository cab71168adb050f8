/*
 * Turns a URI into a typed source or destination client. The two create functions differ only in
 * the SideTexts they pass and the client type they wrap; connectOne does the work for both, in a
 * fixed order of options, connection, build information and storage type, and stops at the first
 * error. The client's version flags are derived from the build information, so that reading has to
 * come before the fields are put together. All steps share a context whose logger carries the
 * side's cluster type.
 */
#include "internal/tandry/client_creation.h"

#include "internal/clientutil/connect.h"
#include "internal/clientutil/options.h"
#include "internal/tandry/redact_conn_string.h"
#include "internal/tandry/util/serverstorage/serverstorage.h"
#include "quarro-go/quarroext/versioninfo/build_info.h"

namespace tandry {

namespace lbl = shared::labelederror;
namespace dbtypes = util::dbtypes;
using quarrogo::quarroext::versioninfo::VersionInfo;

namespace {

// The texts of one side's steps.
struct SideTexts {
  quarrogo::clienttype::ClientType side;
  std::string_view cluster_type;     // the log field's value
  std::string_view options_failure;  // "failed to create <side> client options for URI %s"
  std::string_view connect_failure;  // "failed to get <side> client for URI %s"
  std::string_view storage_failure;  // "failed to fetch <src|dst> cluster storage type"
};

// The options and connect texts are format strings that receive the host list, so an edit must
// keep their single %s. The storage text is used as it stands and has no placeholder.
const SideTexts kSource{
    quarrogo::clienttype::Source, "src", "failed to create source client options for URI %s",
    "failed to get source client for URI %s", "failed to fetch src cluster storage type"};
const SideTexts kDestination{quarrogo::clienttype::Destination, "dst",
                             "failed to create destination client options for URI %s",
                             "failed to get destination client for URI %s",
                             "failed to fetch dst cluster storage type"};

// Beside an error the returned fields are empty and must not be wrapped into a client.
std::pair<dbtypes::ClientFields, LabeledError> connectOne(
    const tdcontext::C& parent, const SideTexts& t, const retry::Settings& settings,
    std::string_view uri, std::optional<base::Duration> timeout, std::string_view instance_id,
    const quarrogo::uuid::UUID& process_uuid) {
  const tdcontext::C ctx = ctxWithClusterTypeSublogger(parent, t.cluster_type);
  // The connection string can carry credentials, so error texts use this redacted form; the raw
  // URI goes only to the options.
  const std::string hosts = RedactConnString(uri);
  auto [opts, err] = clientutil::newClientOptions(ctx, uri, t.side, instance_id, process_uuid);
  if (err) return {{}, lbl::Wrapf(err, t.options_failure, hosts)};
  // Has to happen before the connection is made from opts. Any value present replaces the options'
  // own, a zero included; nullopt leaves it alone.
  if (timeout) opts->Timeout = *timeout;

  auto [client, cerr] = clientutil::NewConnectedClient(
      ctx, opts, retry::New(settings).WithClientTypeLogField(t.side));
  // No disconnect here: fail is for errors that come after a client has been connected.
  if (cerr) return {{}, lbl::Wrapf(cerr, t.connect_failure, hosts)};
  // A client that cannot be read is no use to the caller: it is closed before the error goes.
  auto fail = [&](LabeledError e) -> std::pair<dbtypes::ClientFields, LabeledError> {
    (void)client->Disconnect(ctx);
    // The caller gets the error of the failed reading; the result of the disconnect is dropped.
    return {{}, std::move(e)};
  };

  auto [info, berr] = buildInfoForClient(ctx, *client);
  if (berr) return fail(lbl::Wrapf(berr, "failed to retrieve build info for URI %s", hosts));
  auto [storage, serr] = util::serverstorage::ClusterStorageType(ctx, *client);
  if (serr) return fail(lbl::Wrap(serr, std::string(t.storage_failure)));

  // Used for both the version field and the flags, so the two cannot disagree.
  quarrogo::versions::ServerVersion version = info.ServerVersion();
  return {dbtypes::ClientFields{client, opts, version,
                                dbtypes::CreatePerClientVersionFlags(version), storage},
          nullptr};
}

}  // namespace

// Both limits are the fixed 30 seconds, so the retry settings given to the create functions govern
// connecting but not this step.
std::pair<VersionInfo, LabeledError> buildInfoForClient(const tdcontext::C& ctx,
                                                        quarro::Client& client) {
  return retry::NewWithRandomlyRetries<VersionInfo>(kBuildInfoRetryLimit, kBuildInfoRetryLimit,
                                                    false)
      .WithDatabaseLogField("admin")
      .RunForTransientErrorsOnlyWithValue(
          ctx, "Getting build info.",
          [&](const tdcontext::C& c, retry::State&) -> std::pair<VersionInfo, LabeledError> {
            auto [info, err] = quarrogo::quarroext::versioninfo::GetFromClient(c, client);
            if (err) return {{}, lbl::NewFromError(err)};
            return {std::move(info), nullptr};
          });
}

// Returns a new context and leaves the given one as it was. The label is copied into a string that
// the lambda owns, so the lambda does not depend on the storage behind the view.
tdcontext::C ctxWithClusterTypeSublogger(const tdcontext::C& ctx, std::string_view cluster_type) {
  std::string value(cluster_type);
  return ctx.WithLogger(ctx.GetLogger().WithSubLogger(
      [value](const eventlog::Logger& l) { return l.With().Str("clusterType", value).Logger(); }));
}

std::pair<std::shared_ptr<const dbtypes::SourceClient>, LabeledError> createSrcClientFromURI(
    const tdcontext::C& ctx, const retry::Settings& settings, std::string_view uri,
    std::optional<base::Duration> timeout, std::string_view instance_id,
    const quarrogo::uuid::UUID& process_uuid) {
  auto [fields, err] = connectOne(ctx, kSource, settings, uri, timeout, instance_id, process_uuid);
  // The client pointer is null exactly when connectOne failed, so callers must check the error
  // before using it.
  if (err) return {nullptr, err};
  return {dbtypes::NewSourceClient(std::move(fields)), nullptr};
}

std::pair<std::shared_ptr<const dbtypes::DestinationClient>, LabeledError> createDstClientFromURI(
    const tdcontext::C& ctx, const retry::Settings& settings, std::string_view uri,
    std::optional<base::Duration> timeout, std::string_view instance_id,
    const quarrogo::uuid::UUID& process_uuid) {
  // Same path as for the source; kDestination supplies the log label, the client type and the
  // error texts.
  auto [fields, err] =
      connectOne(ctx, kDestination, settings, uri, timeout, instance_id, process_uuid);
  if (err) return {nullptr, err};
  return {dbtypes::NewDestinationClient(std::move(fields)), nullptr};
}

}  // namespace tandry
