#include "eventlog/log/log.h"

#include "eventlog/context.h"
#include "eventlog/writer.h"

namespace eventlog::log {

eventlog::Logger& Logger() {
  // Never destroyed, so that lines written while the process exits still find it.
  static eventlog::Logger* const kLogger = new eventlog::Logger(
      eventlog::New(std::make_shared<LevelWriterAdapter>(Stderr())).With().Timestamp().Logger());
  return *kLogger;
}

}  // namespace eventlog::log
