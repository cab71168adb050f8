/*
 * Writes OTel metrics as Prometheus text through a dedicated metrics logger, while problems go to
 * the application logger at debug level. Export turns each metric into a text family and logs all
 * families of one call as a single message. ForceFlush and Shutdown act on the metrics logger's
 * writer, which may or may not support syncing and closing.
 */
#include "internal/tandry/fileexporter/file_exporter.h"

#include "base/format.h"
#include "eventlog/writer.h"
#include "internal/tandry/metricsdk/prometheus_text.h"
#include "shared/logger/log_files.h"

namespace tandry::fileexporter {
namespace {

constexpr metricsdk::PrometheusTextOptions kLogOptions{.with_timestamps = true};

// Sums, gauges and histograms map to counters or gauges and histograms; the SDK has no other data
// today, but data of a kind added later must be left out, not written wrongly.
base::Error CheckConvertible(const metricsdk::Metrics& metric) {
  // Any other value falls out of the switch to the error, which shows the raw number: kind 7 would
  // read "metricsdk.DataKind(7)".
  switch (metric.data_kind) {
    case metricsdk::DataKind::kSum:
    case metricsdk::DataKind::kGauge:
    case metricsdk::DataKind::kHistogram:
      return nullptr;
  }
  return base::Errorf("unsupported metric type for %s: %s", metric.name,
                      base::Sprintf("metricsdk.DataKind(%d)", static_cast<int>(metric.data_kind)));
}

}  // namespace

// A metric that cannot be converted or encoded is logged and skipped, so one bad metric does not
// cost the others; the call itself reports success even then.
base::Error FileExporter::Export(const base::Context&, const metricsdk::ResourceMetrics& metrics) {
  std::string text;
  for (const metricsdk::ScopeMetrics& scope : metrics.scopes) {
    for (const metricsdk::Metrics& metric : scope.metrics) {
      if (base::Error err = CheckConvertible(metric)) {
        appLogger_.Debug().Err(err).Msg(base::Sprintf(
            "Failed to convert OTel metric to Prometheus metric family: %s.", metric.name));
        continue;
      }
      // An instrument that has recorded nothing yet has no family to write; that is no failure.
      if (!metric.HasPoints()) continue;
      // A separate buffer for each metric: if encoding fails halfway, the partial text is
      // discarded and never reaches `text`.
      std::string family;
      if (base::Error err = metricsdk::AppendPrometheusFamily(metric, kLogOptions, family)) {
        appLogger_.Debug().Err(err).Msg(
            base::Sprintf("Failed to encode Prometheus metric family: %s.",
                          metricsdk::PrometheusFamilyName(metric, kLogOptions)));
        continue;
      }
      text += family;
    }
  }
  // With nothing to write, no message is logged, which avoids an empty entry in the metrics
  // output.
  if (!text.empty()) metricsLogger_.Info().Msg(text);
  return nullptr;
}

base::Error FileExporter::ForceFlush(const base::Context&) {
  // The cast gives null both for a writer without Sync and for a null writer; either way there is
  // nothing to sync and the flush succeeds.
  auto* syncer = dynamic_cast<Syncer*>(metricsLogger_.GetWriter().get());
  if (syncer == nullptr) {
    appLogger_.Debug().Msg(
        "Metrics logger writer has no sync operation; no explicit sync was performed.");
    return nullptr;
  }
  base::Error err = syncer->Sync();
  if (err) {
    appLogger_.Debug().Msg(
        base::Sprintf("Failed to sync metrics logger writer during force flush: %v.", err));
  }
  // Unlike conversion problems in Export, a sync failure is returned as well as logged.
  return err;
}

base::Error FileExporter::Shutdown(const base::Context&) {
  // The atomic exchange lets exactly one caller through, even with concurrent calls, so the writer
  // is closed at most once. Later calls return no error, whatever the first close gave.
  if (shutdownOnce_.exchange(true)) return nullptr;
  auto* closer = dynamic_cast<eventlog::Closer*>(metricsLogger_.GetWriter().get());
  if (closer == nullptr) {
    appLogger_.Debug().Msg(
        "Metrics logger writer has no close operation; no explicit close was performed.");
    return nullptr;
  }
  base::Error err = closer->Close();
  if (err) {
    appLogger_.Debug().Msg(
        base::Sprintf("Failed to close metrics logger writer during shutdown: %v.", err));
  }
  return err;
}

// Bypasses conversion: the text goes to the same logger as the exported families, unchanged.
void FileExporter::LogTestMessage(std::string_view text) { metricsLogger_.Info().Msg(text); }

// Without a metrics logger there is no exporter: the cause is wrapped with %w and returned, so
// callers can still inspect it.
base::Result<std::shared_ptr<FileExporter>> NewFileExporter(
    const shared::logger::Logger& app_logger, const std::optional<std::string>& dir) {
  base::Result<shared::logger::Logger> metrics_logger =
      shared::logger::CreateMetricsLogger(app_logger, dir);
  if (!metrics_logger) {
    return base::Unexpected(
        base::Errorf("failed to create metrics logger to write OTel metrics to file: %w",
                     metrics_logger.error()));
  }
  return std::make_shared<FileExporter>(app_logger, *std::move(metrics_logger));
}

}  // namespace tandry::fileexporter
