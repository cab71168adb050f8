// FileExporter: writes every collection of its periodic reader to the metrics log
// (tandry_metrics.log) as Prometheus text, version 0.0.4, in the message of one info line. Names
// are the instruments' own (only sanitised), every sample carries its collection time in Unix
// milliseconds, and neither the resource nor the scope is written. Totals are cumulative;
// histograms that declare no buckets keep a single +Inf bucket. The periodic reader never calls
// one exporter concurrently; LogTestMessage may be called from any thread.
//
//   auto exporter = fileexporter::NewFileExporter(app_logger, options.metricsLogPath);
//   metricsdk::PeriodicReader reader(provider, *exporter, {.interval = std::chrono::seconds(30)});

#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "internal/tandry/metricsdk/periodic_reader.h"
#include "shared/logger/logger.h"

namespace tandry::fileexporter {

// Writers that can push their data to storage implement this as well (found with dynamic_cast).
class Syncer {
 public:
  virtual ~Syncer() = default;
  [[nodiscard]] virtual base::Error Sync() = 0;
};

class FileExporter final : public metricsdk::Exporter {
 public:
  // app_logger receives the exporter's own diagnostics, metrics_logger the metrics.
  FileExporter(shared::logger::Logger app_logger, shared::logger::Logger metrics_logger)
      : appLogger_(std::move(app_logger)), metricsLogger_(std::move(metrics_logger)) {}

  metricsdk::ReaderConfig Config() const override {
    return {.default_histogram_boundaries = false};
  }
  // Writes nothing when no metric has a point. A metric that cannot be written is left out and
  // logged at debug. Always returns no error.
  [[nodiscard]] base::Error Export(const base::Context& ctx,
                                   const metricsdk::ResourceMetrics& metrics) override;
  // Syncs the metrics log's writer when it is a Syncer.
  [[nodiscard]] base::Error ForceFlush(const base::Context& ctx) override;
  // The first call closes the metrics log's writer when it can be closed; later calls do nothing.
  [[nodiscard]] base::Error Shutdown(const base::Context& ctx) override;

  // Writes text as the message of one info line of the metrics log.
  void LogTestMessage(std::string_view text);

 private:
  const shared::logger::Logger appLogger_;
  const shared::logger::Logger metricsLogger_;
  std::atomic<bool> shutdownOnce_{false};  // set by the first Shutdown
};

// The exporter over the metrics logger of dir (CreateMetricsLogger: "./metrics" when dir is absent
// or unusable). Fails with "failed to create metrics logger to write OTel metrics to file: ...".
[[nodiscard]] base::Result<std::shared_ptr<FileExporter>> NewFileExporter(
    const shared::logger::Logger& app_logger, const std::optional<std::string>& dir);

}  // namespace tandry::fileexporter
