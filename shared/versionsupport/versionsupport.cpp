#include "shared/versionsupport/versionsupport.h"

#include <cstdlib>

namespace shared::versionsupport {

namespace {

using quarrogo::quarroext::serverstorage::DisaggregatedStorage;

VersionInfo MustParse(std::string_view text) {
  base::Result<VersionInfo> v = quarrogo::quarroext::versioninfo::FromString(text);
  // The texts are constants of this file: a failure is a typo caught by the first test run.
  if (!v) std::abort();
  return *v;
}

}  // namespace

const std::vector<std::pair<ServerVersion, std::vector<ServerVersion>>>&
SupportedPairsBySourceVersion() {
  // The two disaggregated rows are never reached from the start road: clusters with
  // disaggregated storage are compared by their feature compatibility versions instead.
  static const auto* const pairs =
      new std::vector<std::pair<ServerVersion, std::vector<ServerVersion>>>{
          {ServerVersion(5, 0), {ServerVersion(7, 0)}},
          {ServerVersion(6, 0), {ServerVersion(7, 0), ServerVersion(8, 0)}},
          {ServerVersion(7, 0), {ServerVersion(7, 0), ServerVersion(8, 0)}},
          {ServerVersion(8, 0), {ServerVersion(8, 0)}},
          {ServerVersion(9, 0), {ServerVersion(9, 1, DisaggregatedStorage)}},
          {ServerVersion(9, 1, DisaggregatedStorage), {ServerVersion(9, 0)}},
      };
  return *pairs;
}

const std::vector<ServerVersion>* SupportedDestinationsFor(const ServerVersion& source) {
  for (const auto& [src, dsts] : SupportedPairsBySourceVersion()) {
    if (src.Equals(source)) return &dsts;
  }
  return nullptr;
}

const std::map<std::string, VersionInfo>& minimumServerVersions() {
  static const auto* const table = new std::map<std::string, VersionInfo>{
      {"5.0", MustParse("5.0.29")},
      {"6.0", MustParse("6.0.24")},
      {"7.0", MustParse("7.0.18")},
      {"8.0", MustParse("8.0.5")},
  };
  return *table;
}

}  // namespace shared::versionsupport
