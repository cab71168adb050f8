// VersionInfo: what a server's build information says about its version (the version text, its
// numeric pieces and the cluster's storage kind), and the patch-level comparison the coordinator's
// table of minimum versions uses. A plain value; safe to share between threads.
//
//   auto min = versioninfo::FromString("8.0.5");
//   info.VersionLessThan(*min);

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "quarro-go/quarroext/serverstorage/serverstorage.h"
#include "quarro-go/versions/versions.h"

namespace quarrogo::quarroext::versioninfo {

struct VersionInfo {
  std::string Version;
  std::vector<int64_t> VersionArray;  // BSON key "versionArray"
  serverstorage::StorageType StorageType;

  // Walks other's array: true at the first index this array lacks, the comparison of the first
  // differing entries, false when other's array runs out ([8,0,5,0] is not less than [8,0,5]).
  bool VersionLessThan(const VersionInfo& other) const;

  // Major and minor from the first two entries, storage from StorageType.
  // REQUIRES: VersionArray has at least two entries (every value FromString returns has).
  versions::ServerVersion ServerVersion() const;
};

// A version text of exactly three integer pieces ("8.0.5"), with attached storage.
[[nodiscard]] base::Result<VersionInfo> FromString(std::string_view text);

// The numeric pieces of a version text from the left, up to the first that is no integer, padded
// with zeros to four entries ("8.0.4-rc1" gives 8, 0, 0, 0), as for a build information reply
// without "versionArray".
std::vector<int64_t> VersionArrayFromText(std::string_view text);

}  // namespace quarrogo::quarroext::versioninfo
