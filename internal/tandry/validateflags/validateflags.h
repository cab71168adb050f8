// The check kinds of the command-line flags: each returns a check that the parser runs on a set
// flag's value, and each message starts with the flag's name. The checks are pure functions; safe
// to call from any thread.
//
//   cliapp::Flag{.Name = "numCRUDChangeStreams", ..., .Check = validateflags::PositiveInt()}

#pragma once

#include "quarro-go/cliapp/flag.h"

namespace tandry::validateflags {

// Above 0: "<name> must be positive, got <value>".
quarrogo::cliapp::FlagCheck PositiveInt();
// 0 or above: "<name> must be non-negative, got <value>".
quarrogo::cliapp::FlagCheck NonNegativeInt();
// 0 or above (a float flag): "<name> must be non-negative, got <value>".
quarrogo::cliapp::FlagCheck NonNegativeFloat64();
// 0 or above (a duration flag): "<name> must be non-negative, got <duration text>".
quarrogo::cliapp::FlagCheck NonNegativeDuration();
// min to max, both included: "<name> must be within <min> and <max>, got <value>".
quarrogo::cliapp::FlagCheck IntInRange(int min, int max);
// Empty, or a level the log level parser accepts: "invalid <name>: <the parser's error>".
quarrogo::cliapp::FlagCheck LogLevel();

}  // namespace tandry::validateflags
