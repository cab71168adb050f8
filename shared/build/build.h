// What the executable knows about its own build: the product version, the source commit, the
// tool chain that compiled it, the target platform, and the analytics write key. All of it is
// fixed when the executable is built (shared/build/CMakeLists.txt); read it from any thread.
//
//   std::string app_name = build::VersionInfo("coordinator", "source", process_uuid.String());
//   // "tandry, v: 1.22.0, i: coordinator, cl: src, cm: 0123abcd, g: gcc 12.2.0, cp: gcc, p: ..."

#pragma once

#include <string>
#include <string_view>

namespace shared::build {

// The product version.
inline constexpr std::string_view VersionStr = "1.22.0";
// The operating system and architecture the executable is built for.
inline constexpr std::string_view OS = "linux";
inline constexpr std::string_view Arch = "amd64";

// The 40 hexadecimal digits of the source commit, read from git when the build was configured
// (40 zeros when the tree was not a git checkout).
std::string_view GitCommit();
// The tool chain that compiled the executable: "gcc 12.2.0", "clang 14.0.6".
std::string_view ToolchainVersion();
// The compiler's short name: "gcc", "clang".
std::string_view CompilerName();
// The analytics write key (the CMake setting TANDRY_SEGMENT_WRITE_KEY); empty by default, which
// keeps telemetry off.
std::string_view SegmentWriteKey();

// "tandry, v: %v, i: %v, cl: %v, cm: %v, g: %v, cp: %v, p: %v" with the version, the instance
// identifier, the cluster type ("source" shortened to "src", "destination" to "dst", anything
// else as it is), the first 8 characters of the commit, the tool chain, the compiler name and the
// process UUID text. Not cut: callers that need a limit cut it themselves.
std::string VersionInfo(std::string_view instance_id, std::string_view cluster_type,
                        std::string_view process_uuid);

}  // namespace shared::build
