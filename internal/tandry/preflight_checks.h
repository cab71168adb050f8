// The checks both clusters pass when they are connected (a start, a restart's reconnect, the
// clients swapped for a reverse): the guardrails of disaggregated storage, the refusal of the
// cloud service's serverless and shared-tier proxies, the supported version pairs with their
// patch and feature compatibility levels, and the refusal of standalone servers. Tandry's
// runPreflightChecks runs them in order with the privilege check between versions and topology.
//
//   if (LabeledError err = checkSrcAndDstVersions(ctx, settings, src, dst)) ...
//
// Stateless functions over the typed clients; every database call runs inside the retry engine.
// Call from any task.

#pragma once

#include <optional>
#include <string>
#include <utility>

#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tdcontext/context.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/webserver/api/api.h"
#include "quarro-go/quarroext/versioninfo/versioninfo.h"
#include "quarro-go/versions/versions.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry {

using shared::labelederror::LabeledError;
using SrcClientPtr = std::shared_ptr<const util::dbtypes::SourceClient>;
using DstClientPtr = std::shared_ptr<const util::dbtypes::DestinationClient>;
using AnyClient = std::shared_ptr<const util::dbtypes::UnsafeClient>;

// --- Disaggregated storage -----------------------------------------------------------------------
// Each passes when neither cluster (or, for the topology rule, the destination) uses
// disaggregated storage.

// The four guardrails below in order, skipped with one info line under disableDSCGuardrails.
[[nodiscard]] LabeledError checkDSCGuardrails(const tdcontext::C& ctx,
                                              const retry::Settings& settings,
                                              const SrcClientPtr& src, const DstClientPtr& dst);
// A disaggregated destination takes neither a sharded source nor a sharded topology of its own.
[[nodiscard]] LabeledError verifyDSCTopologyRequirement(const tdcontext::C& ctx,
                                                        const retry::Settings& settings,
                                                        const SrcClientPtr& src,
                                                        const DstClientPtr& dst);
// Both clients must be connected to the cloud service.
[[nodiscard]] LabeledError checkDSCVantorRequirement(const SrcClientPtr& src,
                                                     const DstClientPtr& dst);
// The same topology, and for two sharded clusters the same number of shards.
[[nodiscard]] LabeledError checkDSCCompatibility(const tdcontext::C& ctx,
                                                 const retry::Settings& settings,
                                                 const SrcClientPtr& src, const DstClientPtr& dst);
// At least the source's cores, then at least its memory, on the destination.
[[nodiscard]] LabeledError checkDSCClusterSizing(const tdcontext::C& ctx,
                                                 const retry::Settings& settings,
                                                 const SrcClientPtr& src, const DstClientPtr& dst);
// A disaggregated destination refuses "'preExistingDestinationData': true".
[[nodiscard]] LabeledError checkDSCPreExistingDestinationData(
    const tdcontext::C& ctx, const DstClientPtr& dst, const webserver::api::StartRequest& request);

// --- Proxies, versions, topology
// -------------------------------------------------------------------

// Whether the cluster answers {vantorVersion: 1}, as the serverless and shared-tier proxies do.
// Code 59 means it does not; any other failure is returned.
[[nodiscard]] std::pair<bool, LabeledError> isVantorProxy(const tdcontext::C& ctx,
                                                          const retry::Settings& settings,
                                                          const AnyClient& client);

// The supported pair, then each side's patch level and feature compatibility version; clusters
// with disaggregated storage are compared by feature compatibility version alone.
[[nodiscard]] LabeledError checkSrcAndDstVersions(const tdcontext::C& ctx,
                                                  const retry::Settings& settings,
                                                  const SrcClientPtr& src, const DstClientPtr& dst);
[[nodiscard]] LabeledError checkSrcAndDstVersionsForDSC(const tdcontext::C& ctx,
                                                        const retry::Settings& settings,
                                                        const SrcClientPtr& src,
                                                        const DstClientPtr& dst);
// The server's version numbers against the lowest accepted patch release of its line; a line
// without a minimum passes.
[[nodiscard]] LabeledError checkPatchVersionForServer(
    const quarrogo::quarroext::versioninfo::VersionInfo& info);
// The feature compatibility version is settled and fits the binary: equal to it below 6.0, at
// least 6.0 from there on.
[[nodiscard]] LabeledError checkServerFCV(
    const tdcontext::C& ctx, const retry::Settings& settings, const AnyClient& client,
    const quarrogo::quarroext::versioninfo::VersionInfo& info);
// The settled feature compatibility version as a ServerVersion.
[[nodiscard]] std::pair<quarrogo::versions::ServerVersion, LabeledError>
DSCFeatureCompatibilityVersion(const tdcontext::C& ctx, const retry::Settings& settings,
                               const AnyClient& client);
// A standalone server is refused.
[[nodiscard]] LabeledError checkClusterTopology(const tdcontext::C& ctx,
                                                const retry::Settings& settings,
                                                const AnyClient& client);

// admin.system.version's feature compatibility document, read from the primary.
struct FCVDoc {
  std::string version;
  std::optional<std::string> previousVersion;
  std::optional<std::string> targetVersion;
};
[[nodiscard]] std::pair<FCVDoc, LabeledError> FeatureCompatibilityVersion(
    const tdcontext::C& ctx, const AnyClient& client, const retry::Settings& settings);

}  // namespace tandry
