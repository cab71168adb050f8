// ReadConcern: the isolation a read asks of the server, named by its level ("majority",
// "snapshot", "linearizable", "available", or a level taken from a connection string). Handles and
// transactions hold it by reference (std::shared_ptr<const ReadConcern>), where null means
// "inherit" or "unset". A plain value that is not changed once shared; read it from any thread.

#pragma once

#include <string>

namespace quarro::readconcern {

struct ReadConcern {
  // Sent as {level: Level}; an empty level leaves the key out.
  std::string Level{};

  friend bool operator==(const ReadConcern&, const ReadConcern&) = default;
};

}  // namespace quarro::readconcern
