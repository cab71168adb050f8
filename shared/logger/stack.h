// The "stack" field of a log line: the call stack recorded by the first error of a chain that
// recorded one (message errors and message wrappers do). The logger set-up installs MarshalStack as
// eventlog::ErrorStackMarshaler; an event started with Stack() then writes "stack" before "error".
// Pure functions; call from any thread.

#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "eventlog/value.h"

namespace shared::logger {

// The frames of the first stack recorded along err's chain (depth first), innermost first, each
// {"func": ..., "line": ..., "source": ...} with the line as a string; the absent value when no
// error of the chain recorded a stack, so that no "stack" key is written.
eventlog::Value MarshalStack(const base::Error& err);

// A function name without its namespaces, classes and parameter list:
// "quarrogo::linuxdetect::(anonymous namespace)::ReadLine(_IO_FILE*)" gives "ReadLine".
std::string ShortFunctionName(std::string_view demangled);

}  // namespace shared::logger
