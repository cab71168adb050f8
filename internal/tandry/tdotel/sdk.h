// SetupOTelSDK: sets the process's metrics up once, at start-up: the scrape exporter behind
// GET /metrics and, unless metrics logging is disabled, the metrics log's file exporter on a
// periodic reader of 30 seconds, both on the process-wide meter provider with the process's
// resource. The returned shutdown stops the periodic reader after one last export. May be called
// from any thread; a second call attaches nothing and returns the first call's outcome.
//
//   auto shutdown = tdotel::SetupOTelSDK(logger, options.metricsLogPath,
//                                        options.disableMetricsLogging);
//   if (!shutdown) logger.Warn().Err(shutdown.error()).Msg("Failed to set up OTel. ...");

#pragma once

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "internal/tandry/fileexporter/file_exporter.h"
#include "internal/tandry/metricsdk/meter_provider.h"
#include "internal/tandry/metricsdk/periodic_reader.h"
#include "internal/tandry/tdotel/resource.h"
#include "internal/tandry/tdotel/scrape_exporter.h"
#include "shared/logger/logger.h"

namespace tandry::tdotel {

using ShutdownFunc = std::function<base::Error(const base::Context&)>;

inline constexpr base::Duration kFileExportInterval = std::chrono::seconds(30);

[[nodiscard]] base::Result<ShutdownFunc> SetupOTelSDK(
    const shared::logger::Logger& logger, const std::optional<std::string>& metrics_log_dir,
    bool disable_metrics_logging);

// What an SDK is set up on; SetupOTelSDK uses the defaults.
struct SDKTarget {
  metricsdk::MeterProvider* provider = &metricsdk::GlobalMeterProvider();
  base::Clock* clock = &base::RealClock();  // the periodic reader's
  // Makes the scrape exporter; by default a ScrapeExporter over provider.
  std::function<base::Result<std::shared_ptr<ScrapeExporter>>(metricsdk::MeterProvider&,
                                                              const shared::logger::Logger&)>
      new_scrape_exporter = nullptr;
  std::function<std::string()> hostname = Hostname;
  std::function<const char*(const char*)> getenv = [](const char* name) {
    return std::getenv(name);
  };
};

// One set-up SDK: its exporters (null when not made) and its shutdown.
struct OTelSDK {
  std::shared_ptr<ScrapeExporter> scrape;
  std::shared_ptr<fileexporter::FileExporter> file;
  std::shared_ptr<metricsdk::PeriodicReader> periodic;
  Resource resource;
  ShutdownFunc shutdown;
};

// Sets an SDK up on target, without the process's once-only guard and without making it the
// page GET /metrics serves. SetupOTelSDK is this on the defaults, once.
[[nodiscard]] base::Result<OTelSDK> SetupOTelSDKForTest(
    const shared::logger::Logger& logger, const std::optional<std::string>& metrics_log_dir,
    bool disable_metrics_logging, const SDKTarget& target);

}  // namespace tandry::tdotel
