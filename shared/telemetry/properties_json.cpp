/*
 * Converts an event by a round trip through JSON text: the updated event's record is encoded, the
 * text is parsed, and the integers in the parsed tree are then replaced in place by doubles.
 */
#include "shared/telemetry/properties_json.h"

#include <memory>
#include <string>

#include "shared/telemetry/properties.h"

namespace shared::telemetry {
namespace {

// Every number becomes a double, as a decoder into untyped values makes them.
void NumbersToDoubles(nlohmann::json& j) {
  // Numbers parsed as floating point, texts, booleans and nulls match neither branch and stay as
  // they are.
  if (j.is_number_integer() || j.is_number_unsigned()) {
    j = j.get<double>();
  } else if (j.is_structured()) {
    for (auto& child : j) NumbersToDoubles(child);
  }
}

}  // namespace

base::Result<Properties> ConvertEventToSegmentProperties(const Event& event,
                                                         const MigrationProperties& props) {
  std::shared_ptr<const Event> updated = event.UpdateMigrationProperties(props);
  base::Result<std::string> text = EncodeJSON(updated->Record());
  if (!text) return base::Unexpected(text.error());
  // With exceptions off, a failed parse returns a discarded value, which must be caught before the
  // tree is walked.
  Properties out = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (out.is_discarded()) return base::Unexpected(base::New("invalid JSON from the encoder"));
  NumbersToDoubles(out);
  return out;
}

}  // namespace shared::telemetry
