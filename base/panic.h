// The one fatal path: programming errors that must end the process (misuse the program's own code
// controls, such as an asserting accessor on the wrong type or an index past the end) and the end
// of a fatal log line both leave through here. By default the process ends; a test may install a
// handler that sees the message instead (base/panic_for_test.h throws it to the test). Callable
// from any thread.

#pragma once

#include <string>
#include <string_view>

namespace base {

// The status a handler is given for Panic, which aborts rather than exits.
inline constexpr int kPanicStatus = -1;

// Writes "panic: <message>" to the standard error stream and aborts. Never returns.
[[noreturn]] void Panic(const std::string& message);

// Ends the process with exit status `status` and writes nothing: the caller has already said what
// went wrong (the logger's fatal action, after its line). Never returns. Static objects are not
// destroyed (other threads may still use them); the standard streams are flushed and the
// at_quick_exit handlers run.
[[noreturn]] void FatalExit(int status, std::string_view message);

// Takes over the fatal path from Panic and FatalExit: called with the message and the status
// (kPanicStatus for Panic) in place of writing and ending the process. It must not return into the
// failed code; it throws or ends the process itself. If it returns anyway, the default ending
// follows. Installed process-wide.
using FatalHandler = void (*)(std::string_view message, int status);

// Installs handler (null restores the default) and returns the one it replaces.
FatalHandler SetFatalHandlerForTest(FatalHandler handler);

}  // namespace base
