/*
 * Checks the spelling conversions in both their branches and the three outcomes of the extension
 * choice, the last by capturing the panic message.
 */
#include "release/platform/platform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/panic_for_test.h"

namespace release::platform {
namespace platform_test {

TEST(Platform, GoSpellings) {
  EXPECT_EQ(OS{"mac"}.GoOS(), "darwin");
  EXPECT_EQ(OS{"linux"}.GoOS(), "linux");
  EXPECT_EQ(Arch{"x86_64"}.GoArch(), "amd64");
  EXPECT_EQ(Arch{"arm64"}.GoArch(), "arm64");
}

// Leaves Arch and the other fields at their defaults, because the extension choice reads just OS
// and, for the panic text, Name.
Platform Named(std::string name, std::string os) {
  Platform p;
  p.Name = std::move(name);
  p.OS = OS{std::move(os)};
  return p;
}

TEST(Platform, ArtifactExtensions) {
  EXPECT_EQ(Named("macos", "mac").ArtifactExtensions(), std::vector<std::string>{"zip"});
  EXPECT_EQ(Named("debian12", "linux").ArtifactExtensions(),
            (std::vector<std::string>{"tgz", "tgz.sig"}));
  EXPECT_EQ(
      base::PanicMessageForTest([] { (void)Named("windows", "windows").ArtifactExtensions(); }),
      "could not find artifact extensions for windows");
}

}  // namespace platform_test
}  // namespace release::platform
