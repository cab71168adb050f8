// StorageType: whether a cluster keeps its data on attached storage or on disaggregated storage.
// Cluster clients record it when they are created, the version texts carry its suffix and
// telemetry labels it. A plain value; safe to share between threads.

#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quarrogo::quarroext::serverstorage {

class StorageType {
 public:
  constexpr StorageType() = default;
  constexpr explicit StorageType(int64_t value) : value_(value) {}

  constexpr int64_t value() const { return value_; }

  // True for DisaggregatedStorage only.
  constexpr bool IsDisagg() const { return value_ == 1; }

  // "AttachedStorage", "DisaggregatedStorage", or "StorageType(<n>)" for any other value.
  std::string String() const;

  // "infinite" for DisaggregatedStorage, "core" for every other value.
  std::string_view TelemetryLabel() const;

  // The suffix of version texts ("dsc" for DisaggregatedStorage); empty for every other value.
  std::string_view VersionSuffix() const;

  friend constexpr auto operator<=>(StorageType, StorageType) = default;

 private:
  int64_t value_ = 0;
};

inline constexpr StorageType AttachedStorage{0};
inline constexpr StorageType DisaggregatedStorage{1};

}  // namespace quarrogo::quarroext::serverstorage
