// Redaction of index specifications for the "Index Mismatch" event: keys stay, so the event shows
// an index's version, key pattern, options and flags, while its name and the values of its partial
// filter expression keep only their shape. Pure functions; call from any thread.
//
//   bson::D spec = {{"v", 2}, {"key", bson::D{{"a", 1}}}, {"name", "a_1"}};
//   RedactIndexSpec(spec, false);  // {"v": 2, "key": {"a": 1}, "name": "a*1"}

#pragma once

#include <optional>

#include "base/error.h"
#include "quarro-driver/bson/document.h"
#include "quarro-go/option/option.h"

namespace verifier::telemetry {

// A copy of spec, element by element: a text is redacted when redact_all is set or its key is
// "name" (at any depth); a nested document is redacted with redact_all set under
// "partialFilterExpression", else with the current flag; any other value, when redact_all is set,
// becomes the redacted text of its plain form (12345 gives "1***5", true gives "t**e").
quarro::bson::D RedactIndexSpec(const quarro::bson::D& spec, bool redact_all);

// Absent for an absent spec; else RedactIndexSpec(spec, false) as a map (nested documents as maps),
// or the error of that conversion: "failed to marshal bson into a map[string]any: <cause>".
[[nodiscard]] base::Result<std::optional<quarro::bson::M>> RedactIndexSpecOption(
    const quarrogo::option::Option<quarro::bson::D>& spec);

}  // namespace verifier::telemetry
