// The configured logger: level and destination from the options, the fatal-only writers from the
// hidden flags, "tandryID" on every line, and the log file rotated at start and on SIGUSR1.
// Errors here end the process through a fresh logger on the standard error stream, since the
// configured logger does not exist yet.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <thread>

#include "base/format.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/tandry_internal.h"
#include "shared/build/build.h"
#include "shared/logger/log_files.h"

namespace tandry {
namespace {

constexpr std::string_view kAllowedVerbosityLevels =
    "TRACE, DEBUG, INFO, WARN, ERROR, FATAL, PANIC";
constexpr uint64_t kMinimumMemoryGiB = 10;
using internal_tandry::kBytesPerGiB;

// Written to, it sleeps the delay and reports the whole line as written; it writes nothing. As a
// fatal-only writer it keeps the process alive after the fatal line reached the other writers.
// It holds no lock while it sleeps, so only the thread that writes the fatal line waits.
class fatalLogDelayWriter final : public eventlog::Writer {
 public:
  explicit fatalLogDelayWriter(base::Duration delay) : delay_(delay) {}
  eventlog::WriteResult Write(std::span<const char> p) override {
    std::this_thread::sleep_for(delay_);
    return {.n = p.size(), .err = nullptr};
  }

 private:
  const base::Duration delay_;
};

shared::logger::Logger startupFatalLogger() {
  return shared::logger::NewLogger(shared::logger::DefaultLogWriter(),
                                   shared::logger::DefaultLogLevel);
}

}  // namespace

// The seven level names in any letter case; anything else ends the process.
static eventlog::Level getLogLevel(const tdoptions::Options& options) {
  std::string lower = options.Verbosity;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::array<std::string_view, 7> kNames = {"trace", "debug", "info", "warn",
                                                             "error", "fatal", "panic"};
  base::Result<eventlog::Level> level = eventlog::ParseLevel(lower);
  if (std::find(kNames.begin(), kNames.end(), lower) == kNames.end() || !level) {
    startupFatalLogger().Fatal().Msg(
        base::Sprintf("%s is not in the allowed verbosity levels: {%s}", options.Verbosity,
                      kAllowedVerbosityLevels));
    return eventlog::DebugLevel;  // reached only when a test took over the fatal path
  }
  return *level;
}

static std::shared_ptr<eventlog::Writer> getLogWriter(const tdoptions::Options& options) {
  if (!options.LogPath) return shared::logger::DefaultLogWriter();
  auto w = shared::logger::NewRotatingWriter(*options.LogPath);
  if (!w) {
    startupFatalLogger().Fatal().Err(w.error()).Msg(
        base::Sprintf("Failed to open logPath: %s", *options.LogPath));
    return shared::logger::DefaultLogWriter();
  }
  return *w;
}

tdcontext::C Tandry::createLogger(const tdcontext::C& ctx) {
  const eventlog::Level level = getLogLevel(Options);
  std::shared_ptr<eventlog::Writer> main = getLogWriter(Options);
  const hiddenflags::HiddenFlagValues& hidden = *ctx.HiddenFlags();

  std::vector<std::shared_ptr<eventlog::Writer>> fatal_only;
  if (!hidden.FatalLogPath.empty()) {
    auto w = shared::logger::NewFatalLogWriter(hidden.FatalLogPath);
    if (!w) {
      startupFatalLogger().Fatal().Err(w.error()).Msg(
          base::Sprintf("Failed to open fatalLogPath: %s", hidden.FatalLogPath));
    } else {
      fatal_only.push_back(*w);
    }
  }
  if (hidden.FatalErrorDelayBeforeExitSecs >= 1) {
    fatal_only.push_back(std::make_shared<fatalLogDelayWriter>(
        std::chrono::seconds(hidden.FatalErrorDelayBeforeExitSecs)));
  }

  shared::logger::Logger log =
      fatal_only.empty()
          ? shared::logger::NewLogger(main, level)
          : shared::logger::NewLoggerWithAdditionalFatalWriters(main, std::move(fatal_only), level);
  const std::string id = instanceID();
  log = log.WithSubLogger(
      [&id](const eventlog::Logger& core) { return core.With().Str("tandryID", id).Logger(); });

  tdcontext::C configured = ctx.WithLogger(log);
  if (Options.LogPath) shared::logger::Rotate(log);
  shared::logger::RunLogRotator(configured, log);
  return configured;
}

void Tandry::logVersionInfo(const tdcontext::C& ctx) const {
  ctx.GetLogger()
      .Info()
      .Str("version", shared::build::VersionStr)
      .Str("commit", shared::build::GitCommit())
      .Str("toolchain", shared::build::ToolchainVersion())
      .Str("os", shared::build::OS)
      .Str("arch", shared::build::Arch)
      .Str("compiler", shared::build::CompilerName())
      .Msg("Version info");
}

void Tandry::logOptionsAndHiddenFlags(const tdcontext::C& ctx) const {
  ctx.GetLogger().Info().EmbedObject(Options).Msg("Tandry Options");
  ctx.GetLogger().Info().EmbedObject(*ctx.HiddenFlags()).Msg("Tandry HiddenFlags");
}

void warnAboutLowMemoryWithTotal(const shared::logger::Logger& logger, uint64_t total_bytes) {
  if (total_bytes >= kMinimumMemoryGiB * kBytesPerGiB) return;
  logger.Warn()
      .Int("totalRAMGB", std::llround(static_cast<double>(total_bytes) / kBytesPerGiB))
      .Msg(base::Sprintf("At least %d GB of RAM should be available to run tandry.",
                         kMinimumMemoryGiB));
}

uint64_t HostTotalMemoryBytes() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

void warnAboutLowMemory(const shared::logger::Logger& logger) {
  const uint64_t total = HostTotalMemoryBytes();
  if (total == 0) return;
  warnAboutLowMemoryWithTotal(logger, total);
}

}  // namespace tandry
