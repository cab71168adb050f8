#include "internal/tandry/tdoptions/telemetry_options.h"

namespace tandry::tdoptions {

OptionsForTelemetry GetRedactedOptionsForTelemetry(const Options& options,
                                                   const hiddenflags::HiddenFlagValues& hidden,
                                                   const clusterload::Settings& load) {
  OptionsForTelemetry out(options, hidden, load);
  out.Cluster0 = kRedactedConnString;
  out.Cluster1 = kRedactedConnString;
  for (HotDocIDListPerColl& entry : out.HotDocIDs) entry.HotDocIDs.clear();
  return out;
}

}  // namespace tandry::tdoptions
