/*
 * Turns macros set at configure time into a list of settings, built once, and reads the build tags
 * back out of such a list.
 */
#include "quarro-go/qbuild/qbuild.h"

#include <string_view>

// The configure step defines these for this file only (quarro-go/qbuild/CMakeLists.txt), so a
// change of build tags recompiles nothing else.
#ifndef TANDRY_BUILD_TAGS
#define TANDRY_BUILD_TAGS ""
#endif
#ifndef TANDRY_BUILD_TYPE
#define TANDRY_BUILD_TYPE ""
#endif
#ifndef TANDRY_COMPILER_ID
#define TANDRY_COMPILER_ID ""
#endif

namespace quarrogo::qbuild {

const std::vector<BuildSetting>& RecordedBuildSettings() {
  // C++ runs this initialisation once even when several threads make the first call together.
  static const std::vector<BuildSetting> settings = [] {
    std::vector<BuildSetting> s;
    s.emplace_back("-compiler", TANDRY_COMPILER_ID);
    if (std::string_view(TANDRY_BUILD_TAGS).size() > 0) s.emplace_back("-tags", TANDRY_BUILD_TAGS);
    s.emplace_back("build-type", TANDRY_BUILD_TYPE);
    return s;
  }();
  return settings;
}

std::vector<std::string> BuildTagsFromSettings(const std::vector<BuildSetting>& settings) {
  std::vector<std::string> tags;
  for (const auto& [key, value] : settings) {
    if (key != "-tags") continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      // Without a comma, substr takes all that is left. ",a,,b," yields "", "a", "", "b", and then
      // rest is empty.
      std::string_view piece = rest.substr(0, comma);
      if (!piece.empty()) tags.emplace_back(piece);
      // npos + 1 wraps to 0, so without this break nothing would be removed and the loop would
      // never end.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return tags;
}

std::vector<std::string> GetBuildTags() { return BuildTagsFromSettings(RecordedBuildSettings()); }

}  // namespace quarrogo::qbuild
