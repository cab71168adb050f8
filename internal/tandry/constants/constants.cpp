/*
 * Answers questions about the buildIndexes option by comparing its exact text with the fixed
 * option values, and hands out shared lists and the minimum version by reference. The option list
 * and the version are created on the first call and reused by later ones.
 */
#include "internal/tandry/constants/constants.h"

#include <algorithm>

#include "shared/collectionnames/collectionnames.h"

namespace tandry::constants {

const std::vector<std::string>& AllBuildIndexesOptions() {
  // The lambda sorts a local vector before it becomes the const static, so callers see only the
  // finished order. C++ runs this initialisation once, even when several threads make the first
  // call together.
  static const std::vector<std::string> options = [] {
    std::vector<std::string> v = {
        BuildIndexesBeforeDataCopy.value, BuildIndexesNever.value, BuildIndexesExcludeHashed.value,
        BuildIndexesExcludeHashedAfterCopy.value, BuildIndexesAfterDataCopy.value};
    std::sort(v.begin(), v.end());
    return v;
  }();
  return options;
}

bool BuildIndexesEnum::IsValid() const {
  const std::vector<std::string>& all = AllBuildIndexesOptions();
  return std::find(all.begin(), all.end(), value) != all.end();
}

bool BuildIndexesEnum::isExcludeHashedOption() const {
  return *this == BuildIndexesExcludeHashed || *this == BuildIndexesExcludeHashedAfterCopy;
}

bool BuildIndexesEnum::isAfterCopyOption() const {
  return *this == BuildIndexesAfterDataCopy || *this == BuildIndexesExcludeHashedAfterCopy;
}

const std::vector<std::string>& ExcludedSystemDBList() {
  // One list for the whole tree; shared/ keeps it, below the sync.
  return shared::collectionnames::ExcludedSystemDBList();
}

const quarrogo::versions::ServerVersion& MinimumSupportedFCV() {
  static const quarrogo::versions::ServerVersion v(6, 0);
  return v;
}

}  // namespace tandry::constants
