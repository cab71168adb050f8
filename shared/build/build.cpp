/*
 * Turns macros set at configure time into string views and joins them with the caller's
 * identifiers into one version line. Each macro has a fallback, so the code compiles without the
 * configure step. The accessors return views of string literals, which stay valid for the whole
 * run.
 */
#include "shared/build/build.h"

#include "base/format.h"

// Defined for this file only by the configure step, so a new commit recompiles one file.
#ifndef TANDRY_GIT_COMMIT
#define TANDRY_GIT_COMMIT "0000000000000000000000000000000000000000"
#endif
#ifndef TANDRY_TOOLCHAIN_VERSION
#define TANDRY_TOOLCHAIN_VERSION "unknown"
#endif
#ifndef TANDRY_COMPILER_NAME
#define TANDRY_COMPILER_NAME "unknown"
#endif
#ifndef TANDRY_SEGMENT_WRITE_KEY
#define TANDRY_SEGMENT_WRITE_KEY ""
#endif

namespace shared::build {

std::string_view GitCommit() { return TANDRY_GIT_COMMIT; }
std::string_view ToolchainVersion() { return TANDRY_TOOLCHAIN_VERSION; }
std::string_view CompilerName() { return TANDRY_COMPILER_NAME; }
std::string_view SegmentWriteKey() { return TANDRY_SEGMENT_WRITE_KEY; }

std::string VersionInfo(std::string_view instance_id, std::string_view cluster_type,
                        std::string_view process_uuid) {
  std::string_view short_type = cluster_type;
  if (cluster_type == "source") short_type = "src";
  if (cluster_type == "destination") short_type = "dst";
  // substr(0, 8) takes what is there if the commit text is shorter, so a short value does not
  // throw.
  return base::Sprintf("tandry, v: %v, i: %v, cl: %v, cm: %v, g: %v, cp: %v, p: %v", VersionStr,
                       instance_id, short_type, GitCommit().substr(0, 8), ToolchainVersion(),
                       CompilerName(), process_uuid);
}

}  // namespace shared::build
