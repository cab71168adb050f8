#include "internal/tandry/tdotel/scrape_exporter.h"

#include <atomic>
#include <vector>

#include "internal/tandry/metricsdk/prometheus_text.h"

namespace tandry::tdotel {
namespace {

constexpr metricsdk::PrometheusTextOptions kScrapeOptions{
    .with_timestamps = false,
    .add_name_suffixes = true,
    .with_scope_labels = true,
    .with_target_info = true,
    .registry_order = true,
};

std::atomic<std::shared_ptr<ScrapeExporter>>& ProcessExporter() {
  static auto* const exporter = new std::atomic<std::shared_ptr<ScrapeExporter>>();
  return *exporter;
}

}  // namespace

ScrapeExporter::ScrapeExporter(metricsdk::MeterProvider& provider, shared::logger::Logger logger)
    : reader_(provider.NewReader()), logger_(std::move(logger)) {}

ScrapePage ScrapeExporter::Page() {
  ScrapePage page{.status = 200,
                  .content_type = std::string(metricsdk::kPrometheusTextContentType),
                  .body = {}};
  metricsdk::ResourceMetrics rm;
  base::Error err = reader_->Collect(&rm);
  if (base::Is(err, metricsdk::ErrReaderShutdown)) return page;
  if (err)
    logger_.Warn().Err(err).Msg("An observation callback failed while metrics were collected.");

  std::vector<base::Error> errors;
  page.body = metricsdk::EncodePrometheusText(rm, kScrapeOptions, &errors);
  for (const base::Error& e : errors) {
    // Metrics without points are simply not on the page; only a family left out is news.
    if (!base::Is(e, metricsdk::ErrDuplicateFamily)) continue;
    const std::string text = e.Message();
    {
      base::MutexLock lock(mu_);
      if (!warned_.insert(text).second) continue;
    }
    logger_.Warn().Err(e).Msg(
        "Left a metric out of the metrics page: an earlier metric has the same name there.");
  }
  return page;
}

ScrapePage MetricsPage() {
  std::shared_ptr<ScrapeExporter> exporter = ProcessExporter().load();
  if (!exporter) {
    return ScrapePage{.status = 200,
                      .content_type = std::string(metricsdk::kPrometheusTextContentType),
                      .body = {}};
  }
  return exporter->Page();
}

void SetProcessScrapeExporter(std::shared_ptr<ScrapeExporter> exporter) {
  ProcessExporter().store(std::move(exporter));
}

}  // namespace tandry::tdotel
