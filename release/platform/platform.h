// Platform: the description of one release platform (distribution, architecture, operating
// system, package kind and repositories), used by release packaging and carried by the telemetry
// event that reports where an instance runs. A plain value; copy it freely.
//
//   Platform p;
//   p.Arch = Arch{"x86_64"};
//   p.Arch.GoArch();            // "amd64"
//   p.ArtifactExtensions();     // {"tgz", "tgz.sig"}

#pragma once

#include <string>
#include <vector>

namespace release::platform {

// An operating system in release spelling ("linux", "mac").
struct OS {
  std::string value;
  // "mac" is "darwin"; anything else is returned as it is.
  std::string GoOS() const;
  friend bool operator==(const OS&, const OS&) = default;
};

// An architecture in release spelling ("x86_64", "arm64").
struct Arch {
  std::string value;
  // "x86_64" is "amd64"; anything else is returned as it is.
  std::string GoArch() const;
  friend bool operator==(const Arch&, const Arch&) = default;
};

struct Platform {
  std::string Name;
  platform::Arch Arch;
  platform::OS OS;
  std::string Pkg;
  std::vector<std::string> Repos;
  std::vector<std::string> BuildTags;
  std::string BinaryExt;
  bool DoRelease = false;

  // {"zip"} for "mac", {"tgz", "tgz.sig"} for "linux". Any other OS is a programming error that
  // ends the process: "could not find artifact extensions for <Name>".
  std::vector<std::string> ArtifactExtensions() const;
};

}  // namespace release::platform
