// ScrapeExporter: the metrics page GET /metrics serves. It attaches a reader of default
// aggregation (default buckets for histograms that declare none) to a meter provider and writes
// each collection as a Prometheus scrape shows it: a target_info family of the resource, the
// scope labels on every sample, unit suffixes and "_total" on counter names, families in name
// order, no timestamps. Page and Shutdown may be called from any thread; pages asked for while a
// collection runs share it, so concurrent scrapes cost one collection, not one each in turn.
//
//   ScrapePage page = tdotel::MetricsPage();   // the process's, once SetupOTelSDK made one

#pragma once

#include <atomic>
#include <memory>
#include <set>
#include <string>

#include "base/context.h"
#include "base/thread_annotations.h"
#include "internal/tandry/metricsdk/meter_provider.h"
#include "shared/logger/logger.h"

namespace tandry::tdotel {

struct ScrapePage {
  int status = 200;
  std::string content_type;
  std::string body;
};

class ScrapeExporter {
 public:
  // Attaches the reader; provider must outlive the exporter. Problems of a collection are logged
  // through logger.
  ScrapeExporter(metricsdk::MeterProvider& provider, shared::logger::Logger logger);
  ScrapeExporter(const ScrapeExporter&) = delete;
  ScrapeExporter& operator=(const ScrapeExporter&) = delete;

  // Collects now and writes the page, or joins the collection in flight and gives its page. The
  // data of failing observation callbacks is written all the same (the failure logged at warn);
  // after Shutdown the page is empty. A metric whose family name another metric already took is
  // left out and logged at warn once per name. A caller whose ctx ends while it waits for another
  // caller's collection gets an empty page of status 503 at once (its client went away).
  ScrapePage Page(const base::Context& ctx = base::Context()) EXCLUDES(mu_, flight_mu_);

  // Later pages are empty. Idempotent.
  void Shutdown() { reader_->Shutdown(); }

  // Callers waiting for a collection another caller runs.
  int WaitingForTest() const { return waiting_.load(); }

 private:
  struct Flight;
  ScrapePage Collect() EXCLUDES(mu_);

  const std::shared_ptr<metricsdk::Reader> reader_;
  const shared::logger::Logger logger_;

  std::atomic<int> waiting_{0};
  base::Mutex flight_mu_;
  std::shared_ptr<Flight> flight_ GUARDED_BY(flight_mu_);  // the collection running, if any

  base::Mutex mu_;
  std::set<std::string, std::less<>> warned_ GUARDED_BY(mu_);  // family names left out
};

// The page of the process's scrape exporter (the one SetupOTelSDK installed), or an empty page
// when there is none: what GET /metrics serves. ctx as for ScrapeExporter::Page.
ScrapePage MetricsPage(const base::Context& ctx = base::Context());

// Makes exporter the one MetricsPage serves (null: none). SetupOTelSDK calls it.
void SetProcessScrapeExporter(std::shared_ptr<ScrapeExporter> exporter);

}  // namespace tandry::tdotel
