// The one path for programming errors that must end the process: misuse that the program's own code
// controls (an asserting accessor on the wrong type, an index past the end). Callable from any thread.

#pragma once

#include <string>

namespace base {

// Writes message to the standard error stream and ends the process. Never returns.
[[noreturn]] void Panic(const std::string& message);

}  // namespace base
