/*
 * Turns hidden load arguments into settings, filling in the default level before the range check,
 * so zero passes and negatives fail.
 */
#include "internal/tandry/load_settings_standin.h"

namespace tandry {

std::expected<LoadSettings, shared::labelederror::LabeledError> NewLoadSettings(
    hiddenflags::LoadArgs args) {
  if (args.LoadLevel == 0) args.LoadLevel = 3;
  if (args.LoadLevel < 1 || args.LoadLevel > 4) {
    return std::unexpected(
        shared::labelederror::Newf("loadLevel must be an integer between 1 and 4 (inclusive)"));
  }
  return LoadSettings{.args = args};
}

}  // namespace tandry
