// The process-wide default logger, for the start-up code's fatal messages before the application
// logger exists: standard error, level trace, "time" written after the event's fields.
// Lines read {"level":...,<fields>,"time":...,"message":...}. Reading it is safe from any thread;
// replacing it belongs to start-up, before threads log.

#pragma once

#include "eventlog/event.h"
#include "eventlog/logger.h"

namespace eventlog::log {

// The default logger. Made on first use.
eventlog::Logger& Logger();

// A fatal event on the default logger: after its line, standard error is closed and the process
// ends with exit status 1.
inline eventlog::Event Fatal() { return Logger().Fatal(); }

}  // namespace eventlog::log
