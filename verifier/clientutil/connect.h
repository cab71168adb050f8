// Connecting the verifier's own clients (one per watched cluster, one per metadata cluster) and
// reading a cluster's server version. Both run their first database calls inside the verifier's
// retry loop, built from the context's or the given settings. Stateless; call from any thread.
//
//   auto connected = clientutil::Connect(vctx, conn_string, logger);
//   auto version = clientutil::Version(vctx, logger, *connected->client, vctx.Settings());

#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/options/client_options.h"
#include "quarro-go/versions/versions.h"
#include "shared/logger/logger.h"
#include "verifier/vcontext/vcontext.h"
#include "verifier/vsettings/vsettings.h"

namespace verifier::clientutil {

// The application name on every connection of the verifier's clients.
inline constexpr std::string_view kAppName = "Tandry embedded verifier";

struct Connected {
  std::shared_ptr<quarro::Client> client;  // connected and pinged; never null
  std::shared_ptr<quarro::options::ClientOptions> options;
};

// A client of conn_string with the verifier's application name, w "majority", read concern
// "majority", primary reads and the command monitor over logger, proved by a ping that the retry
// loop repeats while it fails transiently (never for the handshake's authentication failures).
// Errors: "failed to create new client options" (bad connection strings included, no retry),
// "error connecting to cluster", "error pinging cluster after initial connection"; a client whose
// ping failed is disconnected before the error returns.
[[nodiscard]] base::Result<Connected> Connect(const vcontext::Context& ctx,
                                              std::string_view conn_string,
                                              shared::logger::Logger logger);

// The cluster's major and minor version (from the build information's version array, or its
// version text when it has none) and its storage kind, read under the retry loop of settings
// ("getting build info"). Failure: "error getting cluster version".
[[nodiscard]] base::Result<quarrogo::versions::ServerVersion> Version(
    const vcontext::Context& ctx, shared::logger::Logger logger, quarro::Client& client,
    const vsettings::Settings& settings);

}  // namespace verifier::clientutil
