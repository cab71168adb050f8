// The connect step's checks of both clusters. Every refusal the operator can only cure by changing
// the request or the clusters carries nonTransientError and invalidUserInputError; a probe that
// fails keeps its own labels and gets the step's text in front, so a reading that could not be
// made never counts as a pass.

#include "internal/tandry/preflight_checks.h"

#include <algorithm>
#include <vector>

#include "base/format.h"
#include "internal/tandry/client_creation.h"
#include "internal/tandry/constants/constants.h"
#include "internal/tandry/start_checks.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/util/dbtypes/collection.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "internal/tandry/util/topologyutil/topologyutil.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/quarro/options/collection_options.h"
#include "quarro-driver/quarro/readpref/readpref.h"
#include "quarro-go/quarroext/error_codes.h"
#include "quarro-go/quarroext/reply_fields.h"
#include "shared/labelederror/builder.h"
#include "shared/versionsupport/versionsupport.h"

namespace tandry {

namespace lbl = shared::labelederror;
namespace topo = util::topologyutil;
namespace qx = quarrogo::quarroext;
using quarro::bson::D;
using quarrogo::quarroext::versioninfo::VersionInfo;
using quarrogo::versions::ServerVersion;

namespace {

// A refusal that needs another request or other clusters.
LabeledError UserInputRefusal(std::string message) {
  return lbl::LabeledErrorBuilder(std::move(message))
      .WithLabels(lbl::kNonTransientError, lbl::kInvalidUserInputError)
      .Build();
}

// One disaggregated side is enough to bring the shared rules into force, which is why a classic
// cluster paired with a disaggregated one is checked too.
bool EitherDisagg(const SrcClientPtr& src, const DstClientPtr& dst) {
  return src->StorageType().IsDisagg() || dst->StorageType().IsDisagg();
}

// The version of info's release line: its first two numbers and its storage kind.
ServerVersion LineOf(const VersionInfo& info) {
  // Missing numbers count as 0: 7.0.12 gives 7.0, and an empty array gives 0.0. The patch number
  // is dropped on purpose, since release lines and feature compatibility versions are compared by
  // two numbers.
  const std::vector<int64_t>& a = info.VersionArray;
  return ServerVersion(a.size() > 0 ? a[0] : 0, a.size() > 1 ? a[1] : 0, info.StorageType);
}

// The settled version of the feature compatibility document, parsed.
std::pair<ServerVersion, LabeledError> SettledFCV(const tdcontext::C& ctx,
                                                  const retry::Settings& settings,
                                                  const AnyClient& client, std::string* text) {
  // Reads the document, refuses one in transition, and then parses its version. The caller's text
  // is written on success alone and keeps the document's own spelling for use in messages.
  auto [doc, err] = FeatureCompatibilityVersion(ctx, client, settings);
  if (err) return {{}, err};
  // Either field being present marks a change in progress. A document with version 6.0 and
  // targetVersion 7.0 is refused even though 6.0 by itself would parse.
  if (doc.previousVersion || doc.targetVersion) {
    return {{}, lbl::Newf("cluster is undergoing version upgrade or downgrade")};
  }
  base::Result<ServerVersion> v = quarrogo::versions::ParseAnyServerVersion(doc.version);
  if (!v) return {{}, lbl::NewFromError(v.error())};
  if (text != nullptr) *text = doc.version;
  return {*v, nullptr};
}

}  // namespace

// --- Disaggregated storage -----------------------------------------------------------------------

LabeledError checkDSCGuardrails(const tdcontext::C& ctx, const retry::Settings& settings,
                                const SrcClientPtr& src, const DstClientPtr& dst) {
  // The flag bypasses the four checks below. The refusal of pre-existing destination data is a
  // separate function that is not called from here, so this flag has no effect on it.
  if (ctx.HiddenFlags()->DisableDSCGuardrails) {
    ctx.GetLogger().Info().Msg("Skipping all DSC guardrails due to hidden flag");
    return nullptr;
  }
  // Comes first so that a sharded source with a disaggregated destination gets this rule's
  // specific message rather than the general topology mismatch from checkDSCCompatibility.
  if (LabeledError err = verifyDSCTopologyRequirement(ctx, settings, src, dst)) {
    return lbl::Wrap(err, "check DSC topology requirements");
  }
  if (LabeledError err = checkDSCVantorRequirement(src, dst)) return err;
  if (LabeledError err = checkDSCCompatibility(ctx, settings, src, dst)) return err;
  return checkDSCClusterSizing(ctx, settings, src, dst);
}

LabeledError verifyDSCTopologyRequirement(const tdcontext::C& ctx, const retry::Settings& settings,
                                          const SrcClientPtr& src, const DstClientPtr& dst) {
  // The destination alone decides. A disaggregated source with a classic destination passes here
  // and is left to checkDSCCompatibility.
  if (!dst->StorageType().IsDisagg()) return nullptr;
  // The source is probed and judged first, so a sharded source is refused without querying the
  // destination.
  auto [src_type, serr] = topo::FetchNodeTypeForCluster(ctx, settings, src);
  if (serr) return lbl::Wrap(serr, "fetch source cluster topology");
  if (src_type == topo::NodeType::kSharded) {
    return UserInputRefusal(
        "cannot migrate from a sharded cluster to a disaggregated storage (DSC) cluster");
  }
  auto [dst_type, derr] = topo::FetchNodeTypeForCluster(ctx, settings, dst);
  if (derr) return lbl::Wrap(derr, "fetch destination cluster topology");
  if (dst_type == topo::NodeType::kSharded) {
    return UserInputRefusal("cannot migrate to a sharded disaggregated storage (DSC) cluster");
  }
  return nullptr;
}

LabeledError checkDSCVantorRequirement(const SrcClientPtr& src, const DstClientPtr& dst) {
  if (!EitherDisagg(src, dst)) return nullptr;
  // Both sides are gathered before refusing, so the operator learns of both in one message: the
  // text starts with "source", "destination" or "source and destination".
  std::vector<std::string> sides;
  if (!src->IsConnectedToVantor()) sides.push_back("source");
  if (!dst->IsConnectedToVantor()) sides.push_back("destination");
  if (sides.empty()) return nullptr;
  std::string joined = sides[0];
  if (sides.size() > 1) joined += " and " + sides[1];
  return UserInputRefusal(base::Sprintf(
      "%s cluster must be an Vantor cluster when either cluster uses disaggregated storage",
      joined));
}

// Compares topology first and shard counts second, so the shard queries are made only when both
// clusters are sharded. A failed probe returns an error and does not count as a match.
LabeledError checkDSCCompatibility(const tdcontext::C& ctx, const retry::Settings& settings,
                                   const SrcClientPtr& src, const DstClientPtr& dst) {
  if (!EitherDisagg(src, dst)) return nullptr;
  auto [src_type, serr] = topo::FetchNodeTypeForCluster(ctx, settings, src);
  if (serr) {
    return lbl::Wrap(serr, "failed to fetch source cluster topology for DSC compatibility check");
  }
  auto [dst_type, derr] = topo::FetchNodeTypeForCluster(ctx, settings, dst);
  if (derr) {
    return lbl::Wrap(derr,
                     "failed to fetch destination cluster topology for DSC compatibility check");
  }
  // The comparison is sharded against not sharded, nothing finer. A standalone and a replica set
  // therefore match here; the standalone is refused later by checkClusterTopology.
  const bool src_sharded = src_type == topo::NodeType::kSharded;
  const bool dst_sharded = dst_type == topo::NodeType::kSharded;
  if (src_sharded != dst_sharded) {
    return UserInputRefusal(
        base::Sprintf("source and destination clusters must have the same topology when either "
                      "cluster uses disaggregated storage: source is %s, destination is %s",
                      src_type.String(), dst_type.String()));
  }
  // Two unsharded clusters have no shard counts to compare. After verifyDSCTopologyRequirement,
  // the code below is reached with a disaggregated source and a classic destination, both sharded.
  if (!src_sharded) return nullptr;
  auto [src_shards, scerr] = topo::FetchNumberOfShards(ctx, settings, src);
  if (scerr)
    return lbl::Wrap(scerr, "failed to fetch source shard count for DSC compatibility check");
  auto [dst_shards, dcerr] = topo::FetchNumberOfShards(ctx, settings, dst);
  if (dcerr) {
    return lbl::Wrap(dcerr, "failed to fetch destination shard count for DSC compatibility check");
  }
  // The counts must be equal, so a larger destination is refused as well: 2 source shards against
  // 3 on the destination fails just as 3 against 2 does.
  if (src_shards != dst_shards) {
    return UserInputRefusal(base::Sprintf(
        "source and destination clusters must have the same number of shards when either cluster "
        "uses disaggregated storage: source has %d shards, destination has %d shards",
        src_shards, dst_shards));
  }
  return nullptr;
}

LabeledError checkDSCClusterSizing(const tdcontext::C& ctx, const retry::Settings& settings,
                                   const SrcClientPtr& src, const DstClientPtr& dst) {
  if (!EitherDisagg(src, dst)) return nullptr;
  // This narrower flag turns off the sizing comparison and leaves the other guardrails active. It
  // is tested after the storage type, so the log line appears only when a check would otherwise
  // have run.
  if (ctx.HiddenFlags()->DisableDSCClusterSizingCheck) {
    ctx.GetLogger().Info().Msg("Skipping DSC cluster sizing check due to hidden flag");
    return nullptr;
  }
  auto [src_host, serr] = topo::FetchHostInfo(ctx, settings, src);
  if (serr) return lbl::Wrap(serr, "failed to fetch source compute resources for DSC sizing check");
  auto [dst_host, derr] = topo::FetchHostInfo(ctx, settings, dst);
  if (derr) {
    return lbl::Wrap(derr, "failed to fetch destination compute resources for DSC sizing check");
  }
  const int64_t src_cores = src_host.EffectiveNumCores();
  const int64_t dst_cores = dst_host.EffectiveNumCores();
  // Equal sizes pass. With 8 cores on the source, 8 on the destination is accepted and 4 is
  // refused.
  if (dst_cores < src_cores) {
    return UserInputRefusal(base::Sprintf(
        "destination cluster must have at least as many CPU cores as the source cluster when "
        "either cluster uses disaggregated storage: source has %d cores, destination has %d cores",
        src_cores, dst_cores));
  }
  const int64_t src_mem = src_host.EffectiveMemLimitMB();
  const int64_t dst_mem = dst_host.EffectiveMemLimitMB();
  // Reached once the cores suffice, so a destination short of both cores and memory is refused for
  // its cores first. With 16384 MB on the source, 16384 MB passes and 8192 MB does not.
  if (dst_mem < src_mem) {
    return UserInputRefusal(base::Sprintf(
        "destination cluster must have at least as much memory as the source cluster when either "
        "cluster uses disaggregated storage: source has %d MB, destination has %d MB",
        src_mem, dst_mem));
  }
  return nullptr;
}

// Decides from the client's storage type and the start request, without a database call. It needs
// the request, which checkDSCGuardrails does not receive, so it has to be called separately.
LabeledError checkDSCPreExistingDestinationData(const tdcontext::C&, const DstClientPtr& dst,
                                                const webserver::api::StartRequest& request) {
  if (!dst->StorageType().IsDisagg() || !request.PreExistingDestinationData) return nullptr;
  return UserInputRefusal(
      base::Sprintf("destination cluster uses disaggregated storage: %s is not supported",
                    kFeaturePreExistingData));
}

// --- Proxies, versions, topology
// -------------------------------------------------------------------

std::pair<bool, LabeledError> isVantorProxy(const tdcontext::C& ctx,
                                            const retry::Settings& settings,
                                            const AnyClient& client) {
  // Here a successful command is the bad news: an answer means a proxy. The false in the result
  // also accompanies an unexpected failure, so callers must test the error before trusting it.
  LabeledError err =
      retry::New(settings)
          .WithClientTypeLogField(client->ClientType())
          .WithDatabaseLogField("admin")
          .RunForTransientErrorsOnly(
              ctx, "Checking whether the cluster is Vantor Serverless or Free / Shared Tier",
              [&](const tdcontext::C& c, retry::State&) {
                return client->UnsafeDatabase("admin")
                    ->RunCommandWithoutCollectionUUID(c, D{{"vantorVersion", int32_t{1}}})
                    .Err();
              });
  if (!err) return {true, nullptr};
  if (qx::ErrorHasCode(err, qx::CommandNotFound)) return {false, nullptr};
  return {false, lbl::Wrap(err, "received an unexpected error while checking for Vantor Proxy")};
}

// Goes from the version pair to patch level and feature compatibility, finishing the source before
// asking the destination for its build info. The first failure is returned, so a problem on the
// source hides one on the destination.
LabeledError checkSrcAndDstVersions(const tdcontext::C& ctx, const retry::Settings& settings,
                                    const SrcClientPtr& src, const DstClientPtr& dst) {
  // Disaggregated storage leaves this path before the table of supported pairs and the minimum
  // patch releases are consulted; neither applies to such a pair.
  if (EitherDisagg(src, dst)) return checkSrcAndDstVersionsForDSC(ctx, settings, src, dst);
  auto [src_info, serr] = buildInfoForClient(ctx, *src->GetClient());
  if (serr) return serr;
  const ServerVersion src_version = src->GetVersion();
  const ServerVersion dst_version = dst->GetVersion();
  const std::vector<ServerVersion>* accepted =
      shared::versionsupport::SupportedDestinationsFor(src_version);
  // A null list means the table does not know the source version at all, which gets its own
  // message. A known source with an unlisted destination falls to the next test.
  if (accepted == nullptr) {
    return lbl::Newf("The source version: %s is not supported", src_version.String());
  }
  if (std::none_of(accepted->begin(), accepted->end(),
                   [&](const ServerVersion& v) { return v.Equals(dst_version); })) {
    return lbl::Newf("The source version: %s to destination version: %s is not supported",
                     src_version.String(), dst_version.String());
  }
  if (LabeledError err = checkPatchVersionForServer(src_info)) {
    return lbl::Wrap(err, "source cluster version check");
  }
  if (LabeledError err = checkServerFCV(ctx, settings, src, src_info)) {
    return lbl::Wrap(err, "server FCV check for the source");
  }
  auto [dst_info, derr] = buildInfoForClient(ctx, *dst->GetClient());
  if (derr) return derr;
  if (LabeledError err = checkPatchVersionForServer(dst_info)) {
    return lbl::Wrap(err, "destination cluster version check");
  }
  if (LabeledError err = checkServerFCV(ctx, settings, dst, dst_info)) {
    return lbl::Wrap(err, "server FCV check for the destination");
  }
  return nullptr;
}

LabeledError checkSrcAndDstVersionsForDSC(const tdcontext::C& ctx, const retry::Settings& settings,
                                          const SrcClientPtr& src, const DstClientPtr& dst) {
  auto [src_fcv, serr] = DSCFeatureCompatibilityVersion(ctx, settings, src);
  if (serr) return serr;
  auto [dst_fcv, derr] = DSCFeatureCompatibilityVersion(ctx, settings, dst);
  if (derr) return derr;
  // Only major and minor have to agree, in either direction: 8.0 with 8.0 passes, while 8.0 with
  // 8.1 is refused whichever side is higher. A cluster in the middle of an upgrade has already
  // failed in SettledFCV.
  if (src_fcv.MatchMajorAndMinor(dst_fcv)) return nullptr;
  return lbl::Newf("The source version: %s to destination version: %s is not supported",
                   src_fcv.String(), dst_fcv.String());
}

// Compares the version numbers from left to right until one decides.
LabeledError checkPatchVersionForServer(const VersionInfo& info) {
  const auto& table = shared::versionsupport::minimumServerVersions();
  // The key is the printed form of the release line, so an entry in the table takes effect only if
  // it is spelled as ServerVersion prints it.
  auto it = table.find(LineOf(info).String());
  if (it == table.end()) return nullptr;
  const std::vector<int64_t>& server = info.VersionArray;
  const std::vector<int64_t>& minimum = it->second.VersionArray;
  // The loop runs over the minimum's numbers; extra numbers on the server are ignored. With a
  // minimum of 6.0.14, server 6.0.13 is equal twice and then fails on 13 < 14.
  for (size_t i = 0; i < minimum.size(); ++i) {
    // A server whose numbers end first is below the minimum.
    if (i >= server.size() || server[i] < minimum[i]) {
      return lbl::Newf(
          "server version is not at minimum patch version. Expected version %s, but server is "
          "version %s",
          it->second.Version, info.Version);
    }
    if (server[i] > minimum[i]) return nullptr;
  }
  // All numbers of the minimum were matched exactly, and the minimum itself is acceptable.
  return nullptr;
}

LabeledError checkServerFCV(const tdcontext::C& ctx, const retry::Settings& settings,
                            const AnyClient& client, const VersionInfo& info) {
  std::string text;
  auto [fcv, err] = SettledFCV(ctx, settings, client, &text);
  if (err) return err;
  // Built from two numbers so that it can equal a feature compatibility version: binary 5.0.9
  // becomes 5.0. With the patch number kept, the equality test below could not succeed.
  const ServerVersion binary = LineOf(info);
  const ServerVersion& minimum = constants::MinimumSupportedFCV();
  // Older binaries must run at their own level, so binary 5.0 with version 4.4 is refused. From
  // 6.0 on a lag is allowed down to the minimum, so binary 7.0 with version 6.0 passes.
  if (binary.LessThan(ServerVersion(6, 0))) {
    if (!fcv.Equals(binary)) {
      return lbl::Newf("server FCV: %s does not match the binary version: %s", text, info.Version);
    }
    return nullptr;
  }
  if (fcv.LessThan(minimum)) {
    return lbl::Newf("server FCV: %s is less than the minimum supported FCV: %s", text,
                     minimum.String());
  }
  return nullptr;
}

// Passes no slot for the text, because the disaggregated comparison prints the parsed versions.
std::pair<ServerVersion, LabeledError> DSCFeatureCompatibilityVersion(
    const tdcontext::C& ctx, const retry::Settings& settings, const AnyClient& client) {
  return SettledFCV(ctx, settings, client, nullptr);
}

LabeledError checkClusterTopology(const tdcontext::C& ctx, const retry::Settings& settings,
                                  const AnyClient& client) {
  auto [type, err] = topo::FetchNodeTypeForCluster(ctx, settings, client);
  if (err)
    return lbl::Wrap(err, "failed to determine if the host is a replica set or sharded cluster");
  // Refuses just this one type; whatever else the probe reports is accepted.
  if (type == topo::NodeType::kStandalone) {
    return lbl::Newf("host is not a replica set or sharded cluster");
  }
  return nullptr;
}

// Reads and decodes inside the retried callback, then applies the empty-version test and the
// common error text once, outside it. An error leaves an empty document in the result.
std::pair<FCVDoc, LabeledError> FeatureCompatibilityVersion(const tdcontext::C& ctx,
                                                            const AnyClient& client,
                                                            const retry::Settings& settings) {
  auto [doc, err] =
      retry::New<FCVDoc>(settings)
          .WithClientTypeLogField(client->ClientType())
          .WithDatabaseLogField("admin")
          .WithCollectionLogField("system.version")
          .RunForTransientErrorsOnlyWithValue(
              ctx, "getFCVDocument",
              [&](const tdcontext::C& c, retry::State&) -> std::pair<FCVDoc, LabeledError> {
                // The read goes to the primary because a secondary may lag behind and show the
                // document as it was before an upgrade began. The options object is a local that
                // stays alive through the chained call taking its address.
                auto primary = quarro::options::Database();
                primary.SetReadPreference(quarro::readpref::Primary());
                auto [raw, ferr] = client->UnsafeDatabase("admin", {&primary})
                                       ->UnsafeCollection("system.version")
                                       ->FindOne(c, base::reflect::Value::OfConst(
                                                        D{{"_id", "featureCompatibilityVersion"}}))
                                       .Raw();
                // Returned without added text, so the retry engine receives the driver's own error
                // when it decides whether the failure is transient.
                if (ferr) return {{}, ferr};
                quarro::bsoncore::Document reply(raw);
                // The bytes are validated before any field is looked up, so malformed BSON ends as
                // an error and not as a missing field.
                if (base::Error verr = reply.Validate()) return {{}, lbl::NewFromError(verr)};
                FCVDoc out;
                namespace rf = qx::replyfields;
                if (base::Error e = rf::String(reply, "version", "", &out.version)) {
                  return {{}, lbl::NewFromError(e)};
                }
                // Both optional fields get the same treatment: each key is paired with the member
                // it fills, and a member left unset means that no such change is in progress.
                for (auto [key, slot] : {std::pair{"previousVersion", &out.previousVersion},
                                         std::pair{"targetVersion", &out.targetVersion}}) {
                  quarro::bsoncore::Value v = reply.Lookup(key);
                  // An absent or null field leaves the slot empty, which SettledFCV reads as
                  // settled.
                  if (v.type == quarro::bsoncore::Type{} || v.type == quarro::bsoncore::TypeNull)
                    continue;
                  std::string text;
                  // A field that is present but cannot be turned into text is an error. Skipping
                  // it would make a cluster in transition look settled.
                  if (base::Error e = rf::ToString(v, key, &text)) {
                    return {{}, lbl::NewFromError(e)};
                  }
                  *slot = std::move(text);
                }
                return {std::move(out), nullptr};
              });
  // Guarded by !err so that an earlier failure keeps its own cause. It sits after the retry loop,
  // so an empty version is refused without another read.
  if (!err && doc.version.empty()) err = lbl::Newf("got empty version from fcv doc");
  if (err) return {{}, lbl::Wrap(err, "could not decode the featureCompatibilityVersion response")};
  return {std::move(doc), nullptr};
}

// --- The whole sequence --------------------------------------------------------------------------

LabeledError Tandry::runPreflightChecks(const tdcontext::C& ctx, const SrcClientPtr& src,
                                        const DstClientPtr& dst) {
  // The checks run one after another and the first failure ends the sequence, so the operator sees
  // one problem at a time. The storage guardrails lead, ahead of the proxy, version, privilege and
  // topology checks.
  if (LabeledError err = checkDSCGuardrails(ctx, retrySettings_, src, dst)) return err;
  // Pairs a client with the word used for it in messages, so that one loop serves both sides. The
  // names are string literals, so the string_view stays valid.
  struct Side {
    AnyClient client;
    std::string_view name;
  };
  // Both clusters are probed for a proxy before any version is compared; a source that is a proxy
  // ends the sequence before the destination is probed.
  for (const Side& side : {Side{src, "source"}, Side{dst, "destination"}}) {
    auto [proxy, err] = isVantorProxy(ctx, retrySettings_, side.client);
    if (err) {
      return lbl::Wrapf(err,
                        "failed to check if %s cluster is Vantor Serverless or Free / Shared "
                        "Tier",
                        side.name);
    }
    if (proxy) {
      return lbl::Newf("Vantor Serverless or Free / Shared Tier is not supported as %s", side.name);
    }
  }
  // The flag removes the whole version step: supported pairs, patch levels and feature
  // compatibility, including the variant for disaggregated storage. The privilege and topology
  // checks still run.
  if (!ctx.HiddenFlags()->SkipSrcAndDstVersionsCheck) {
    if (LabeledError err = checkSrcAndDstVersions(ctx, retrySettings_, src, dst)) {
      return lbl::Wrap(err, "source and destination version compatibility check");
    }
  }
  // The privileges come from members and not from the two client arguments, so srcAuthInfo_ and
  // dstAuthInfo_ must already describe these same clusters when this method is called.
  if (LabeledError err =
          CheckCommonlyMissingPrivileges(ctx, src, dst, srcAuthInfo_.AuthenticatedUserPrivileges,
                                         dstAuthInfo_.AuthenticatedUserPrivileges)) {
    return err;
  }
  // Runs regardless of storage type, and so also catches the standalone that checkDSCCompatibility
  // treats like a replica set. The destination's result is the result of the whole sequence.
  if (LabeledError err = checkClusterTopology(ctx, retrySettings_, src)) return err;
  return checkClusterTopology(ctx, retrySettings_, dst);
}

}  // namespace tandry
