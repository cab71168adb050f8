/*
 * Builds the text of a caught-signal error, by abbreviation where the C library has one and by
 * number otherwise.
 */
#include "quarro-go/sharederrors/caught_signal_error.h"

#include <string.h>

#include <fmt/format.h>

namespace quarrogo::sharederrors {

std::string CaughtSignalError::Message() const {
  const char* abbrev = sigabbrev_np(signal_);
  if (abbrev == nullptr) return fmt::format("received os signal: signal {}", signal_);
  // sigabbrev_np gives "TERM" without the prefix, so "SIG" is added.
  return fmt::format("received os signal: SIG{}", abbrev);
}

base::Error NewCaughtSignalError(int signal) { return base::MakeError<CaughtSignalError>(signal); }

}  // namespace quarrogo::sharederrors
