// ScrapeExporter: the metrics page GET /metrics serves. It attaches a reader of default
// aggregation (default buckets for histograms that declare none) to a meter provider and writes
// each collection as a Prometheus scrape shows it: a target_info family of the resource, the
// scope labels on every sample, unit suffixes and "_total" on counter names, families in name
// order, no timestamps. Page and Shutdown may be called from any thread.
//
//   ScrapePage page = tdotel::MetricsPage();   // the process's, once SetupOTelSDK made one

#pragma once

#include <memory>
#include <set>
#include <string>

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

  // Collects now and writes the page. The data of failing observation callbacks is written all
  // the same (the failure logged at warn); after Shutdown the page is empty. A metric whose family
  // name another metric already took is left out and logged at warn once per name.
  ScrapePage Page() EXCLUDES(mu_);

  // Later pages are empty. Idempotent.
  void Shutdown() { reader_->Shutdown(); }

 private:
  const std::shared_ptr<metricsdk::Reader> reader_;
  const shared::logger::Logger logger_;

  base::Mutex mu_;
  std::set<std::string, std::less<>> warned_ GUARDED_BY(mu_);  // family names left out
};

// The page of the process's scrape exporter (the one SetupOTelSDK installed), or an empty page
// when there is none: what GET /metrics serves.
ScrapePage MetricsPage();

// Makes exporter the one MetricsPage serves (null: none). SetupOTelSDK calls it.
void SetProcessScrapeExporter(std::shared_ptr<ScrapeExporter> exporter);

}  // namespace tandry::tdotel
