// The load settings as the coordinator holds them: the load arguments of the hidden flags,
// checked once at start-up. A stand-in until the cluster-load package lands; the one name of
// the type is `LoadSettings` below, so that package replaces this file. Plain value.

#pragma once

#include <expected>

#include "internal/tandry/hiddenflags/hiddenflags.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry {

struct LoadSettings {
  hiddenflags::LoadArgs args;
};

// The settings of args, the level completed (0 means 3); a level outside 1 to 4 fails with
// "loadLevel must be an integer between 1 and 4 (inclusive)".
[[nodiscard]] std::expected<LoadSettings, shared::labelederror::LabeledError> NewLoadSettings(
    hiddenflags::LoadArgs args);

}  // namespace tandry
