// Long-running operation reports: run a callback and, while it is still running, log a line at a
// fixed interval. RunAndDetect reports from the start; RunAndDetectAfterCtxDone stays silent while
// its context is live and reports only once the context has ended (a wait that should have
// finished by now). The monitor runs on the clock's timer thread, never the caller's, and only
// logs. Both functions may be called from any number of threads at once.
//
//   slowness::RunAndDetectAfterCtxDone(ctx, std::chrono::seconds(20),
//                                      "waiting for all components to finish", &pending,
//                                      [&] { err = group.Wait(); });

#pragma once

#include <functional>
#include <string_view>

#include "base/clock.h"
#include "base/duration.h"
#include "eventlog/marshaler.h"
#include "internal/tandry/tdcontext/context.h"
#include "shared/logger/logger.h"

namespace tandry::util::slowness {

// Runs callback on the calling thread. Every interval (on clock) until it returns (or throws),
// logs at info through logger "timeElapsed" (the time since the start, as duration text) and
// "operationDescription" with the message "Long-running operation.". No line is written after
// RunAndDetect has returned. REQUIRES: interval > 0; clock outlives the call.
void RunAndDetect(const shared::logger::Logger& logger, base::Duration interval,
                  std::string_view description, const std::function<void()>& callback,
                  base::Clock& clock = base::RealClock());

// The same through ctx's logger, asked for only when a line is written (a context whose logger is
// built on first use builds none for a call that ends in time), on ctx's clock.
// REQUIRES: interval > 0.
void RunAndDetect(const tdcontext::C& ctx, base::Duration interval, std::string_view description,
                  const std::function<void()>& callback);

// Test only: the calls of a thread on a clock other than the process clock, from the first such
// call after this on a clock it has not used yet, keep their timer armed when none is running, as
// on the process clock.
void KeepTimersArmedForTest(bool keep);

// Runs callback on the calling thread. While ctx is live nothing is logged; once it has ended,
// every interval after the moment the end was seen (on ctx's clock) and until callback returns,
// logs at info through ctx's logger "timeElapsedAfterCancellation" (the time since that moment, as
// duration text), the fields of object (when not null) and "operationDescription", with the
// message "Long-running operation after context cancellation.". object is read from the timer
// thread while callback runs: it must guard its own state and outlive the call. No line is written
// after RunAndDetectAfterCtxDone has returned. REQUIRES: interval > 0.
void RunAndDetectAfterCtxDone(const tdcontext::C& ctx, base::Duration interval,
                              std::string_view description,
                              const eventlog::LogObjectMarshaler* object,
                              const std::function<void()>& callback);

}  // namespace tandry::util::slowness
