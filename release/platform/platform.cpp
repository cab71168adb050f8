/*
 * Maps release spellings to the Go ones and picks artifact extensions by exact, case-sensitive
 * comparison of the operating system.
 */
#include "release/platform/platform.h"

#include "base/format.h"
#include "base/panic.h"

namespace release::platform {

std::string OS::GoOS() const { return value == "mac" ? "darwin" : value; }

std::string Arch::GoArch() const { return value == "x86_64" ? "amd64" : value; }

std::vector<std::string> Platform::ArtifactExtensions() const {
  if (OS.value == "mac") return {"zip"};
  if (OS.value == "linux") return {"tgz", "tgz.sig"};
  // An empty OS ends here too, as in a Platform whose fields were never set.
  base::Panic(base::Sprintf("could not find artifact extensions for %s", Name));
}

}  // namespace release::platform
