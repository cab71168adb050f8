// PeriodicReader: collects a provider's metrics every interval on a thread of its own and hands
// each collection to an exporter (the metrics log's, for one). Start, ForceFlush and Shutdown may
// be called from any thread; the exporter's methods are never called concurrently.
//
//   PeriodicReader reader(GlobalMeterProvider(), exporter, {.interval = std::chrono::seconds(30)});
//   reader.Start();
//   ...
//   base::Error err = reader.Shutdown(ctx);   // one last export, then the exporter's Shutdown

#pragma once

#include <memory>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "base/ticker.h"
#include "internal/tandry/metricsdk/meter_provider.h"
#include "internal/tandry/metricsdk/metricdata.h"

namespace tandry::metricsdk {

// Receives collections from a periodic reader.
class Exporter {
 public:
  virtual ~Exporter() = default;
  // How the reader attached for this exporter aggregates.
  virtual ReaderConfig Config() const { return {}; }
  // metrics lives for the duration of the call.
  [[nodiscard]] virtual base::Error Export(const base::Context& ctx,
                                           const ResourceMetrics& metrics) = 0;
  [[nodiscard]] virtual base::Error ForceFlush(const base::Context& ctx) = 0;
  [[nodiscard]] virtual base::Error Shutdown(const base::Context& ctx) = 0;
};

struct PeriodicReaderOptions {
  base::Duration interval = std::chrono::seconds(30);
  // The clock the interval runs on; it must outlive the reader.
  base::Clock* clock = &base::RealClock();
  // Called with the error of a collection or an export the loop made (there is no caller to
  // return it to). May be empty.
  std::function<void(const base::Error&)> on_error = {};
};

class PeriodicReader {
 public:
  // Attaches a reader to provider at once (totals start now). provider must outlive this object.
  // REQUIRES: exporter is not null; options.interval > 0.
  PeriodicReader(MeterProvider& provider, std::shared_ptr<Exporter> exporter,
                 PeriodicReaderOptions options = {});
  ~PeriodicReader();  // Shutdown with a background context when not shut down yet
  PeriodicReader(const PeriodicReader&) = delete;
  PeriodicReader& operator=(const PeriodicReader&) = delete;

  // Starts the loop: a collection and an export every interval, the first one interval from now.
  // Later calls, and calls after Shutdown, do nothing.
  void Start() EXCLUDES(mu_);

  // Collects and exports now, then flushes the exporter. Fails with ErrReaderShutdown after
  // Shutdown.
  [[nodiscard]] base::Error ForceFlush(const base::Context& ctx) EXCLUDES(export_mu_, mu_);

  // Stops the loop, exports one last collection, and shuts the exporter down. Only the first call
  // acts; later ones return ErrReaderShutdown.
  [[nodiscard]] base::Error Shutdown(const base::Context& ctx) EXCLUDES(export_mu_, mu_);

 private:
  void Loop(const base::Context& ctx, base::Ticker& ticker) EXCLUDES(export_mu_);
  base::Error CollectAndExport(const base::Context& ctx) REQUIRES(export_mu_);

  const std::shared_ptr<Exporter> exporter_;  // called only with export_mu_ held
  const PeriodicReaderOptions options_;
  const std::shared_ptr<Reader> reader_;

  // Serialises calls of the exporter. Lock order: export_mu_, then mu_ (a flush checks for a
  // shutdown under both).
  base::Mutex export_mu_ ACQUIRED_BEFORE(mu_);

  base::Mutex mu_;
  bool started_ GUARDED_BY(mu_) = false;
  bool shut_down_ GUARDED_BY(mu_) = false;
  base::CancelFunc stop_ GUARDED_BY(mu_);
  std::thread thread_ GUARDED_BY(mu_);
};

}  // namespace tandry::metricsdk
