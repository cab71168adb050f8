// The user write-blocking modes of a sync: "none", "destinationOnly" or "sourceAndDestination".
// A plain value; safe to share between threads.

#pragma once

#include <string>
#include <string_view>

namespace tandry::writeblocking {

struct Mode {
  std::string value;
  // One of the three modes, compared exactly.
  bool IsValid() const {
    return value == "none" || value == "destinationOnly" || value == "sourceAndDestination";
  }
  // Blocks writes on both clusters.
  bool IsDual() const { return value == "sourceAndDestination"; }
  // Blocks writes on the destination.
  bool IncludesDst() const { return value == "destinationOnly" || value == "sourceAndDestination"; }
  friend bool operator==(const Mode&, const Mode&) = default;
};

inline const Mode None{"none"};
inline const Mode DestinationOnly{"destinationOnly"};
inline const Mode SourceAndDestination{"sourceAndDestination"};

// The server's documentation of the write-blocking command, for messages that ask the operator
// to lift a block by hand.
inline constexpr std::string_view kSetUserWriteBlockModeDocs =
    "https://www.quarrodb.com/docs/manual/reference/command/setUserWriteBlockMode/";

}  // namespace tandry::writeblocking
