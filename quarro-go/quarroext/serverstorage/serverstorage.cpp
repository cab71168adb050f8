/*
 * Gives the texts for a storage type: String goes by the exact value, the label and suffix by
 * IsDisagg alone.
 */
#include "quarro-go/quarroext/serverstorage/serverstorage.h"

#include <fmt/format.h>

namespace quarrogo::quarroext::serverstorage {

std::string StorageType::String() const {
  switch (value_) {
    case 0:
      return "AttachedStorage";
    case 1:
      return "DisaggregatedStorage";
    // Reachable because the constructor accepts any int64_t: 7 gives "StorageType(7)".
    default:
      return fmt::format("StorageType({})", value_);
  }
}

std::string_view StorageType::TelemetryLabel() const { return IsDisagg() ? "infinite" : "core"; }

std::string_view StorageType::VersionSuffix() const { return IsDisagg() ? "dsc" : ""; }

}  // namespace quarrogo::quarroext::serverstorage
