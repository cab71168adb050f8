/*
 * Turns metric collections into Prometheus text pages and shares one collection among callers that
 * overlap. The first caller of Page creates a Flight, collects with no lock held and publishes the
 * result; callers that find the Flight wait on it for a copy of the page. MetricsPage forwards to
 * whichever exporter is installed in a process-wide atomic pointer.
 */
#include "internal/tandry/tdotel/scrape_exporter.h"

#include <atomic>
#include <condition_variable>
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

// One collection and the callers that wait for its page.
struct ScrapeExporter::Flight {
  // Guards done and page together, so a waiter that sees done also sees the finished page.
  base::Mutex mu;
  std::condition_variable_any cv;
  bool done GUARDED_BY(mu) = false;
  ScrapePage page GUARDED_BY(mu);
};

ScrapePage ScrapeExporter::Page(const base::Context& ctx) {
  std::shared_ptr<Flight> flight;
  bool lead = false;
  {
    base::MutexLock lock(flight_mu_);
    if (!flight_) {
      flight_ = std::make_shared<Flight>();
      lead = true;
    }
    // The caller's own reference keeps the Flight alive after the leader clears flight_.
    flight = flight_;
  }
  if (lead) {
    // Runs outside flight_mu_, so others can find the Flight and join it meanwhile. The leader's
    // ctx is not consulted.
    ScrapePage page = Collect();
    {
      // A caller that comes after this starts a collection of its own.
      base::MutexLock lock(flight_mu_);
      flight_.reset();
    }
    {
      base::MutexLock lock(flight->mu);
      flight->page = page;
      flight->done = true;
    }
    flight->cv.notify_all();
    return page;
  }
  base::MutexLock lock(flight->mu);
  waiting_.fetch_add(1);
  // Takes the caller off the waiting count on both ways out, the page and the 503.
  struct Count {
    std::atomic<int>& n;
    ~Count() { n.fetch_sub(1); }
  } count{waiting_};
  if (base::WaitCondition(flight->cv, lock, ctx,
                          [&]() REQUIRES(flight->mu) { return flight->done; })) {
    return ScrapePage{.status = 503, .content_type = {}, .body = {}};
  }
  return flight->page;
}

ScrapePage ScrapeExporter::Collect() {
  ScrapePage page{.status = 200,
                  .content_type = std::string(metricsdk::kPrometheusTextContentType),
                  .body = {}};
  metricsdk::ResourceMetrics rm;
  base::Error err = reader_->Collect(&rm);
  // After shutdown the page keeps status 200 and its content type, with an empty body. Other
  // errors are logged and whatever was collected is still encoded.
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
      // insert reports false for a text already in the set, so a clash that recurs on each scrape
      // is logged only the first time. The lock is released before logging.
      if (!warned_.insert(text).second) continue;
    }
    logger_.Warn().Err(e).Msg(
        "Left a metric out of the metrics page: an earlier metric has the same name there.");
  }
  return page;
}

ScrapePage MetricsPage(const base::Context& ctx) {
  // Holding a reference of its own keeps the exporter alive for this call even if another thread
  // installs a different one meanwhile.
  std::shared_ptr<ScrapeExporter> exporter = ProcessExporter().load();
  if (!exporter) {
    return ScrapePage{.status = 200,
                      .content_type = std::string(metricsdk::kPrometheusTextContentType),
                      .body = {}};
  }
  return exporter->Page(ctx);
}

void SetProcessScrapeExporter(std::shared_ptr<ScrapeExporter> exporter) {
  ProcessExporter().store(std::move(exporter));
}

}  // namespace tandry::tdotel
