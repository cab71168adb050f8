// The build settings recorded in the executable when it was configured (compiler, build type and
// the build tags given to the configure step), and the build tags read from them. Constant for the
// life of the process; call from any thread.
//
//   std::vector<std::string> tags = quarrogo::qbuild::GetBuildTags();   // {} without tags

#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quarrogo::qbuild {

// One recorded setting: its key ("-tags", "-compiler", "build-type") and its value.
using BuildSetting = std::pair<std::string, std::string>;

// The settings this executable records, in a fixed order. "-tags" is present only when the
// configure step was given build tags (the CMake setting TANDRY_BUILD_TAGS).
const std::vector<BuildSetting>& RecordedBuildSettings();

// The value of the "-tags" setting split at commas (empty pieces dropped); empty when there is no
// such setting.
std::vector<std::string> BuildTagsFromSettings(const std::vector<BuildSetting>& settings);

// BuildTagsFromSettings of this executable's settings.
std::vector<std::string> GetBuildTags();

}  // namespace quarrogo::qbuild
