// Which server versions the sync accepts: the destination versions accepted for each source
// version, and the lowest patch release accepted on each release line. Both tables are fixed in
// the program and built once; the returned references stay valid for the process's life and may
// be read from any thread.
//
//   const auto* dsts = versionsupport::SupportedDestinationsFor(src_version);
//   if (dsts == nullptr) ...  // the source version is not supported at all

#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "quarro-go/quarroext/versioninfo/versioninfo.h"
#include "quarro-go/versions/versions.h"

namespace shared::versionsupport {

using quarrogo::quarroext::versioninfo::VersionInfo;
using quarrogo::versions::ServerVersion;

// Source version to the destination versions accepted for it, in table order. A version is
// matched by major, minor and storage kind.
const std::vector<std::pair<ServerVersion, std::vector<ServerVersion>>>&
SupportedPairsBySourceVersion();

// The destinations accepted for source, or null when source is not in the table.
const std::vector<ServerVersion>* SupportedDestinationsFor(const ServerVersion& source);

// Release line text ("5.0", "8.0-dsc" would be a line of its own) to the lowest accepted patch
// release of it: 5.0.29, 6.0.24, 7.0.18 and 8.0.5.
const std::map<std::string, VersionInfo>& minimumServerVersions();

}  // namespace shared::versionsupport
