// Names the Linux distribution and version of the host from its release files, for the platform
// description in telemetry events. Reads the files on every call and keeps no state; call from
// any thread.

#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quarrogo::linuxdetect {

inline constexpr std::string_view kOSReleasePath = "/etc/os-release";
inline constexpr std::string_view kLSBReleasePath = "/etc/lsb-release";

// The release files Detect reads; tests point them at files of their own.
struct ReleaseFiles {
  std::string os_release{kOSReleasePath};
  std::string lsb_release{kLSBReleasePath};
};

// "<name> <version>" of the host: NAME and VERSION_ID of the os-release file, else DISTRIB_ID and
// DISTRIB_RELEASE of the lsb-release file. When neither yields both keys, the error is
// "detecting Linux platform: <os-release error>\n<lsb-release error>", which unwraps to both.
[[nodiscard]] base::Result<std::string> Detect(const ReleaseFiles& files = {});

// The KEY=value pairs of a release file. Lines are trimmed of white space; empty lines and lines
// starting with "#" are skipped; a later key replaces an earlier one. Quotes (' and ") are
// stripped from both ends of a value, any number of them, and then each backslash escape is
// replaced by the character it escapes. A line without "=" fails the file; a read error or a line
// longer than kMaxLineSize ends the reading quietly and keeps the pairs read so far.
[[nodiscard]] base::Result<std::map<std::string, std::string>> ReadReleaseFile(
    const std::string& path);

inline constexpr std::size_t kMaxLineSize = 64 * 1024;

}  // namespace quarrogo::linuxdetect
