// OptionsForTelemetry: what the "initialized" telemetry event reports of the process's settings:
// the options with both connection strings replaced by "<REDACTED>", full copies of the hidden
// flag values and of the load settings. Hot-document entries keep their database and collection
// only: their ids are user documents. A plain value, built once; share it read-only.

#pragma once

#include "internal/tandry/clusterload/settings.h"
#include "internal/tandry/hiddenflags/hiddenflags.h"
#include "internal/tandry/tdoptions/tdoptions.h"

namespace tandry::tdoptions {

inline constexpr char kRedactedConnString[] = "<REDACTED>";

struct OptionsForTelemetry final : Options {
  OptionsForTelemetry(const Options& options, const hiddenflags::HiddenFlagValues& hidden,
                      const clusterload::Settings& load)
      : Options(options), HiddenFlags(hidden), LoadSettings(load) {}

  hiddenflags::HiddenFlagValues HiddenFlags;
  clusterload::Settings LoadSettings;
};

// Copies; changes nothing in its inputs.
[[nodiscard]] OptionsForTelemetry GetRedactedOptionsForTelemetry(
    const Options& options, const hiddenflags::HiddenFlagValues& hidden,
    const clusterload::Settings& load);

}  // namespace tandry::tdoptions
