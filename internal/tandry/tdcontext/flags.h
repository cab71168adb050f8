// The run-wide settings an operation context carries: the hidden tuning values and the feature
// switches derived from the source server's version. Both are shared read-only once a context
// holds them: never change a HiddenFlagValues that a context holds, derive a changed copy with
// C::WithUpdatedHiddenFlags instead.

#pragma once

#include <string_view>

#include "internal/tandry/hiddenflags/hiddenflags.h"
#include "internal/tandry/versionflags/versionflags.h"

namespace tandry::tdcontext {

using HiddenFlagValues = hiddenflags::HiddenFlagValues;
using GlobalVersionFlags = versionflags::GlobalVersionFlags;
using GlobalVersionFlag = versionflags::GlobalVersionFlag;

// The value of Orchestrator that marks runs orchestrated by the cloud live migration.
inline constexpr std::string_view kVantorLiveMigrate = hiddenflags::kVantorLiveMigrate;

}  // namespace tandry::tdcontext
