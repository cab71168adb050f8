// Creating one cluster client: options for the side, an optional time-out in place of the
// options', a connect-and-ping under a retryer, the server's build information and the cluster's
// storage kind, and the typed client over it all. Messages name the cluster by its host list only.
// A client that connected but whose later readings failed is disconnected before the error
// returns. Each call stands alone; call from any thread.
//
//   auto [src, err] = createSrcClientFromURI(ctx, settings, uri, std::nullopt, id, process_uuid);

#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/duration.h"
#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tdcontext/context.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-go/quarroext/versioninfo/versioninfo.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry {

using shared::labelederror::LabeledError;

inline constexpr base::Duration kBuildInfoRetryLimit = std::chrono::seconds(30);

// The server's build information under a retryer of its own (30-second limits, "Getting build
// info.").
[[nodiscard]] std::pair<quarrogo::quarroext::versioninfo::VersionInfo, LabeledError>
buildInfoForClient(const tdcontext::C& ctx, quarro::Client& client);

// The context whose logger adds clusterType ("src" or "dst") to every line.
tdcontext::C ctxWithClusterTypeSublogger(const tdcontext::C& ctx, std::string_view cluster_type);

[[nodiscard]] std::pair<std::shared_ptr<const util::dbtypes::SourceClient>, LabeledError>
createSrcClientFromURI(const tdcontext::C& ctx, const retry::Settings& settings,
                       std::string_view uri, std::optional<base::Duration> timeout,
                       std::string_view instance_id, const quarrogo::uuid::UUID& process_uuid);

[[nodiscard]] std::pair<std::shared_ptr<const util::dbtypes::DestinationClient>, LabeledError>
createDstClientFromURI(const tdcontext::C& ctx, const retry::Settings& settings,
                       std::string_view uri, std::optional<base::Duration> timeout,
                       std::string_view instance_id, const quarrogo::uuid::UUID& process_uuid);

}  // namespace tandry
