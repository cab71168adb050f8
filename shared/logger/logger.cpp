#include "shared/logger/logger.h"

#include <unistd.h>

#include <climits>
#include <mutex>
#include <utility>

#include "base/time.h"
#include "eventlog/json/time_layout.h"
#include "eventlog/settings.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/logger/error_render.h"
#include "shared/logger/stack.h"

namespace shared::logger {
namespace {

// Installed when the process starts, before main: every error field becomes an object (also for
// a null error, written as {}), and the timestamp clock reads UTC. Static initialisation here is
// ordered after the event logger's own settings, whose definitions this file includes first.
bool InstallProcessSettings() {
  eventlog::ErrorMarshalFunc = MarshalError;
  eventlog::TimestampFunc = [] { return base::Time::Now(); };
  return true;
}
[[maybe_unused]] const bool kProcessSettingsInstalled = InstallProcessSettings();

// The first 8 hexadecimal digits of a new random UUID: enough to tell apart the processes (and
// the separately constructed loggers of one process) whose lines end up in one place.
std::string NewServerID() { return quarrogo::uuid::UUID::New().String().substr(0, 8); }

// The host name, or empty when it cannot be read.
std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return std::string();
  return std::string(name);
}

// The core logger of a newly constructed application logger: level, writer, the exit-1 fatal
// function, "time" as a prehook so that it is the first key, and the identity context fields.
eventlog::Logger NewCoreLogger(std::shared_ptr<eventlog::Writer> w, eventlog::Level level) {
  eventlog::Context c = eventlog::New(std::move(w))
                            .Level(level)
                            .FatalFunc(eventlog::DefaultFatalFunc)
                            .With()
                            .Pretimestamp()
                            .Str("serverID", NewServerID())
                            .Int("pid", static_cast<int64_t>(getpid()));
  const std::string host = HostName();
  if (!host.empty()) c.Str("hostname", host);
  return c.Logger();
}

}  // namespace

std::shared_ptr<eventlog::Writer> DefaultLogWriter() { return eventlog::Stderr(); }

void SetupEventLogger() {
  static std::once_flag once;
  std::call_once(once, [] {
    eventlog::ErrorStackMarshaler = MarshalStack;
    eventlog::TimeFieldFormat = std::string(eventlog::json::kLayoutRFC3339Micro);
  });
}

Logger::Logger()
    : core_(std::make_shared<const eventlog::Logger>(eventlog::Nop())),
      exit_wg_(std::make_shared<quarrogo::qsync::WaitGroup>()) {}

Logger NewLogger(std::shared_ptr<eventlog::Writer> w, eventlog::Level level) {
  auto core = std::make_shared<const eventlog::Logger>(NewCoreLogger(w, level));
  return Logger(std::move(core), std::move(w), nullptr,
                std::make_shared<quarrogo::qsync::WaitGroup>());
}

Logger NewLoggerWithAdditionalFatalWriters(std::shared_ptr<eventlog::Writer> main,
                                           std::vector<std::shared_ptr<eventlog::Writer>> fatal,
                                           eventlog::Level level) {
  std::vector<std::shared_ptr<eventlog::LevelWriter>> writers;
  writers.reserve(fatal.size() + 1);
  writers.push_back(main ? eventlog::AsLevelWriter(main)
                         : std::make_shared<eventlog::DiscardWriter>());
  for (auto& w : fatal) {
    if (!w) continue;
    writers.push_back(std::make_shared<eventlog::FilteredLevelWriter>(
        eventlog::AsLevelWriter(std::move(w)), eventlog::FatalLevel));
  }
  auto joined = std::make_shared<eventlog::MultiLevelWriter>(std::move(writers));
  auto core = std::make_shared<const eventlog::Logger>(NewCoreLogger(std::move(joined), level));
  return Logger(std::move(core), std::move(main), nullptr,
                std::make_shared<quarrogo::qsync::WaitGroup>());
}

Logger Logger::WithCore(eventlog::Logger core) const {
  return Logger(std::make_shared<const eventlog::Logger>(std::move(core)), writer_, components_,
                exit_wg_);
}

Logger Logger::WithComponent(std::string_view name) const {
  auto names =
      components_ ? std::make_shared<Components>(*components_) : std::make_shared<Components>();
  names->emplace_back(name);
  return Logger(core_, writer_, std::move(names), exit_wg_);
}

Logger Logger::WithSubLogger(
    const std::function<eventlog::Logger(const eventlog::Logger&)>& fn) const {
  // The copy shares the parent's context bytes, which nothing changes: a builder that adds
  // fields starts a buffer of its own.
  eventlog::Logger copy = *core_;
  if (!fn) return WithCore(std::move(copy));
  return WithCore(fn(copy));
}

Logger Logger::WithLoggerLevel(eventlog::Level level) const {
  return WithCore(core_->Level(level));
}

Logger Logger::WithWriter(std::shared_ptr<eventlog::Writer> w) const {
  Logger out = WithCore(core_->Output(w));
  out.writer_ = std::move(w);
  return out;
}

Logger Logger::FatalFunc(eventlog::FatalFn fn) const {
  return WithCore(core_->FatalFunc(std::move(fn)));
}

std::span<const std::string> Logger::GetComponents() const {
  if (!components_) return {};
  return *components_;
}

Event Logger::Start(eventlog::Event core) const {
  // A filtered event gets no names: building them would be the only cost of a refused line.
  if (components_ && !components_->empty() && core.Enabled()) {
    core.Strs("componentNames", *components_);
  }
  return Event(std::move(core));
}

}  // namespace shared::logger
