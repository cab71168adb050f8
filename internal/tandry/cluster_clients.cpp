// The coordinator's six cluster clients: a normal, a long-timeout and an extra-long-timeout client
// per side, made from the two connection strings, and their reversal after a commit. A call that
// fails part-way disconnects every client it had made, so a failed start or reverse leaves no
// client, pool or monitor thread behind.

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/format.h"
#include "internal/tandry/client_creation.h"
#include "internal/tandry/coordinator_errors.h"
#include "internal/tandry/redact_conn_string.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/telemetry_events.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/topologyutil/topologyutil.h"
#include "quarro-driver/bson/marshal.h"
#include "shared/labelederror/builder.h"

namespace tandry {

namespace lbl = shared::labelederror;
namespace dbtypes = util::dbtypes;
namespace topo = util::topologyutil;

namespace {

constexpr base::Duration kDefaultClientTimeout = std::chrono::seconds(300);
constexpr int kLongTimeoutMultiplier = 50;

// Clients made by one call, disconnected when the call fails; a successful call releases them.
class MadeClients {
 public:
  explicit MadeClients(const tdcontext::C& ctx) : ctx_(ctx) {}
  ~MadeClients() {
    if (released_) return;
    for (const dbtypes::UnsafeClientPtr& c : clients_) (void)c->Disconnect(ctx_);
  }
  MadeClients(const MadeClients&) = delete;
  MadeClients& operator=(const MadeClients&) = delete;

  void Add(dbtypes::UnsafeClientPtr c) { clients_.push_back(std::move(c)); }
  void Release() { released_ = true; }

 private:
  const tdcontext::C& ctx_;
  std::vector<dbtypes::UnsafeClientPtr> clients_;
  bool released_ = false;
};

base::Duration TimeoutOf(const dbtypes::UnsafeClient& c) {
  return c.Timeout().value_or(kDefaultClientTimeout);
}

// The cluster identifier only feeds telemetry: a failure is a debug line and the zero id.
quarro::bson::ObjectID ClusterIDOrZero(const tdcontext::C& ctx, const retry::Settings& settings,
                                       const dbtypes::UnsafeClientPtr& client,
                                       std::string_view which) {
  auto [id, err] = topo::FetchClusterID(ctx, settings, client);
  if (!err) return id;
  ctx.GetLogger().Debug().HandledError(err).Msg(
      base::Sprintf("Could not get clusterID for %s; this only impacts telemetry, and does "
                    "not otherwise affect the migration.",
                    which));
  return quarro::bson::ObjectID{};
}

}  // namespace

LabeledError Tandry::createClientsAndConnectToClusters(const tdcontext::C& ctx,
                                                       const retry::Settings& settings,
                                                       const std::string& src_uri,
                                                       const std::string& dst_uri,
                                                       const std::string& id) {
  ctx.GetLogger()
      .Info()
      .Str("sourceURI", RedactConnString(src_uri))
      .Str("dstURI", RedactConnString(dst_uri))
      .Msg("Creating clients and connecting to clusters.");
  MadeClients made(ctx);

  auto [src, serr] = createSrcClientFromURI(ctx, settings, src_uri, std::nullopt, id, ProcessUUID);
  if (serr) return lbl::Wrap(serr, "failed to get source client");
  made.Add(src);
  const quarro::bson::ObjectID src_cluster_id =
      ClusterIDOrZero(ctx, settings, src, "source cluster");

  auto [dst, derr] = createDstClientFromURI(ctx, settings, dst_uri, std::nullopt, id, ProcessUUID);
  if (derr) return lbl::Wrap(derr, "failed to get destination client");
  made.Add(dst);
  const quarro::bson::ObjectID dst_cluster_id =
      ClusterIDOrZero(ctx, settings, dst, "destination cluster");

  auto [src_auth, aerr] = FetchAuthInfo(ctx, src);
  if (aerr) return aerr;
  auto [dst_auth, berr] = FetchAuthInfo(ctx, dst);
  if (berr) return berr;
  srcAuthInfo_ = std::move(src_auth);
  dstAuthInfo_ = std::move(dst_auth);
  ctx.GetLogger().Info().Msg("Successfully initialized source and destination clients");

  if (dbtypes::newClientPairHook != nullptr) dbtypes::newClientPairHook(*src, *dst);
  // Disaggregated storage exists only in the cloud service: both sides are its clusters then.
  if (src->StorageType().IsDisagg() || dst->StorageType().IsDisagg()) {
    src->SetIsVantor(true);
    dst->SetIsVantor(true);
  }
  if (LabeledError err = runPreflightChecks(ctx, src, dst)) return err;
  ctx.GetLogger().Info().Msg("Preflight checks completed.");

  auto [long_src, lserr] = createSrcClientFromURI(
      ctx, settings, src_uri, TimeoutOf(*src) * kLongTimeoutMultiplier, id, ProcessUUID);
  if (lserr) return lbl::Wrap(lserr, "failed to get long timeout source client");
  made.Add(long_src);
  auto [long_dst, lderr] = createDstClientFromURI(
      ctx, settings, dst_uri, TimeoutOf(*dst) * kLongTimeoutMultiplier, id, ProcessUUID);
  if (lderr) return lbl::Wrap(lderr, "failed to get long timeout destination client");
  made.Add(long_dst);
  ctx.GetLogger()
      .Info()
      .Str("srcClient.Timeout", base::FormatDuration(TimeoutOf(*src)))
      .Str("dstClient.Timeout", base::FormatDuration(TimeoutOf(*dst)))
      .Str("longTimeoutSrcClient.Timeout", base::FormatDuration(TimeoutOf(*long_src)))
      .Str("longTimeoutDstClient.Timeout", base::FormatDuration(TimeoutOf(*long_dst)))
      .Msg("Successfully initialized long timeout source and destination clients");

  srcClient_ = src;
  dstClient_ = dst;
  longTimeoutSrcClient_ = long_src;
  longTimeoutDstClient_ = long_dst;
  srcTopologyCache_ = topo::NewSourceNodeTypeCache(src);
  srcURI_ = src_uri;
  dstURI_ = dst_uri;

  if (LabeledError err = createExtraLongTimeoutClients(ctx)) {
    // The stored clients are about to be closed: leave no field pointing at a closed client.
    srcClient_ = longTimeoutSrcClient_ = extraLongTimeoutSrcClient_ = nullptr;
    dstClient_ = longTimeoutDstClient_ = extraLongTimeoutDstClient_ = nullptr;
    srcTopologyCache_ = nullptr;
    return lbl::Wrap(err, "Failed to create src client for copy in natural order");
  }
  made.Release();

  SrcClusterID = src_cluster_id;
  DstClusterID = dst_cluster_id;
  RedactedSrcURI = RedactConnString(src_uri);
  RedactedDstURI = RedactConnString(dst_uri);
  // Only read when an event could carry them.
  if (!telemetryIsNoOp(telemetry_))
    cacheClusterInfoForTelemetry(ctx, settings, srcClient_, dstClient_);
  return nullptr;
}

LabeledError Tandry::createExtraLongTimeoutClients(const tdcontext::C& ctx) {
  const base::Duration timeout =
      std::chrono::hours(ctx.HiddenFlags()->CopyInNaturalOrderClientTimeoutHours);
  const std::string id = instanceID();
  auto [src, serr] = createSrcClientFromURI(ctx, retrySettings_, srcURI_, timeout, id, ProcessUUID);
  if (serr)
    return lbl::Wrap(serr, "failed to get source client for collection copy in natural order");
  auto [dst, derr] = createDstClientFromURI(ctx, retrySettings_, dstURI_, timeout, id, ProcessUUID);
  if (derr) {
    (void)src->Disconnect(ctx);
    return lbl::Wrap(derr, "failed to get dst client for collection copy in natural order");
  }
  extraLongTimeoutSrcClient_ = std::move(src);
  extraLongTimeoutDstClient_ = std::move(dst);
  return nullptr;
}

LabeledError Tandry::RecreateAndReverseClients(const tdcontext::C& ctx) {
  std::string old_dst;
  if (dstClient_ && dstClient_->GetClientOptions())
    old_dst = dstClient_->GetClientOptions()->GetURI();
  std::string old_src;
  if (old_dst == Options.Cluster0) {
    old_src = Options.Cluster1;
  } else {
    old_src = Options.Cluster0;
    old_dst = Options.Cluster1;
  }
  ctx.GetLogger()
      .Debug()
      .Str("srcClientURI", RedactConnString(srcURI_))
      .Str("dstClientURI", RedactConnString(dstURI_))
      .Msg("Disconnecting all source & destination clients as part of reverse.");
  DisconnectSrcClients(ctx);
  DisconnectDstClients(ctx);
  ctx.GetLogger().Debug().Msg("Finished disconnecting, recreating new clients as part of reverse");
  if (LabeledError err =
          createClientsAndConnectToClusters(ctx, retrySettings_, old_dst, old_src, instanceID())) {
    return err;
  }
  ctx.GetLogger()
      .Debug()
      .Str("srcClientURI", RedactConnString(srcURI_))
      .Str("dstClientURI", RedactConnString(dstURI_))
      .Msg(fmt::format("Finished creating new srcClient {}, dstClient {} as part of reverse",
                       static_cast<const void*>(srcClient_.get()),
                       static_cast<const void*>(dstClient_.get())));
  return nullptr;
}

std::pair<std::string, LabeledError> Tandry::getURIWithIdentifier(
    std::string_view identifier) const {
  if (identifier == "cluster0") return {Options.Cluster0, nullptr};
  if (identifier == "cluster1") return {Options.Cluster1, nullptr};
  return {"", lbl::NewFromError(base::MakeError<InvalidInputError>(
                  std::string(identifier), std::vector<std::string>{"cluster0", "cluster1"}))};
}

std::pair<util::auth::AuthInfo, LabeledError> Tandry::FetchAuthInfo(
    const tdcontext::C& ctx, const std::shared_ptr<const dbtypes::UnsafeClient>& client) {
  const quarro::bson::D cmd{{"connectionStatus", int32_t{1}}, {"showPrivileges", true}};
  return retry::New<util::auth::AuthInfo>(retrySettings_)
      .WithClientTypeLogField(client->ClientType())
      .WithDatabaseLogField("admin")
      .RunForTransientErrorsOnlyWithValue(
          ctx, "Getting privileges for user.",
          [&](const tdcontext::C& c,
              retry::State&) -> std::pair<util::auth::AuthInfo, LabeledError> {
            util::auth::ConnectionStatus status;
            if (LabeledError err =
                    client->UnsafeDatabase("admin")->RunCommandWithoutCollectionUUID(c, cmd).Decode(
                        base::reflect::Value::Of(status))) {
              return {{}, err};
            }
            return {std::move(status.AuthInfo), nullptr};
          });
}

}  // namespace tandry
