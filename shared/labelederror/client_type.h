// The side of a cluster client: the source or the destination cluster. Labeled errors and log
// lines store its text. An immutable value.

#pragma once

#include <string>

namespace shared::labelederror {

class ClientType {
 public:
  enum class Side { kSource, kDestination };

  constexpr explicit ClientType(Side side) : side_(side) {}

  static constexpr ClientType Source() { return ClientType(Side::kSource); }
  static constexpr ClientType Destination() { return ClientType(Side::kDestination); }

  // "source" or "destination".
  std::string String() const { return side_ == Side::kSource ? "source" : "destination"; }

  friend constexpr bool operator==(ClientType, ClientType) = default;

 private:
  Side side_;
};

}  // namespace shared::labelederror
