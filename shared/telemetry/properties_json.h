// An event as the analytics service's properties: the event with the client's migration
// properties, encoded by the rules of properties.h and decoded again into a JSON object whose
// numbers are all doubles (so an integer above 2^53 arrives rounded). Kept apart from
// properties.h so only code that handles the decoded form pays for the JSON header.

#pragma once

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "shared/telemetry/event.h"

namespace shared::telemetry {

// A JSON object: property name to value.
using Properties = nlohmann::json;

// The event's properties with `props` in place of the event's own migration properties. Errors
// are the encoder's, or the decoder's for text it cannot read.
[[nodiscard]] base::Result<Properties> ConvertEventToSegmentProperties(
    const Event& event, const MigrationProperties& props);

}  // namespace shared::telemetry
