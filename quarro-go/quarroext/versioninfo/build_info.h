// Reading a server's build information into a VersionInfo: the version text and its numeric
// pieces (derived from the text when the reply has no versionArray), always at least four, and
// the cluster's storage kind. No retries of its own. Stateless; call from any thread.

#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-go/quarroext/versioninfo/versioninfo.h"

namespace quarrogo::quarroext::versioninfo {

// The reply's "version" and "versionArray" (derived from the version text when absent or empty),
// padded with zeros to four entries.
[[nodiscard]] base::Result<VersionInfo> DecodeBuildInfo(std::span<const uint8_t> reply);

// {buildInfo: 1} on admin, then the storage kind: "run buildInfo command: ...", "decode buildInfo
// result: ...", or the filled VersionInfo with "read storage engine type: ...".
[[nodiscard]] std::pair<VersionInfo, base::Error> GetFromClient(const base::Context& ctx,
                                                                quarro::Client& client);

}  // namespace quarrogo::quarroext::versioninfo
