// A local stand-in for the build's version-information text until the process spine's build
// package lands; only the application-name form is here. Pure; call from any thread.

#pragma once

#include <string>
#include <string_view>

#include "base/format.h"
#include "quarro-go/clienttype/client_type.h"

namespace tandry::clientutil {

inline constexpr std::string_view kProgramVersion = "0.0.0-dev";
inline constexpr std::string_view kSourceRevision = "0000000000000000000000000000000000000000";

// "tandry, v: <version>, i: <instance>, cl: <side shortened>, cm: <first 8 of the revision>,
// g: <toolchain>, cp: <compiler>, p: <process UUID>".
inline std::string VersionInfoText(std::string_view instance_id,
                                   const quarrogo::clienttype::ClientType& side,
                                   std::string_view process_uuid) {
  return base::Sprintf("tandry, v: %v, i: %v, cl: %v, cm: %v, g: %v, cp: %v, p: %v",
                       kProgramVersion, instance_id, side.ShortString(),
                       kSourceRevision.substr(0, 8), std::string_view(__VERSION__), "gcc",
                       process_uuid);
}

}  // namespace tandry::clientutil
