#include "internal/tandry/metricsdk/periodic_reader.h"

#include "base/panic.h"

namespace tandry::metricsdk {

PeriodicReader::PeriodicReader(MeterProvider& provider, std::shared_ptr<Exporter> exporter,
                               PeriodicReaderOptions options)
    : exporter_(std::move(exporter)),
      options_(std::move(options)),
      reader_(provider.NewReader(exporter_ ? exporter_->Config() : ReaderConfig{})) {
  if (!exporter_) base::Panic("PeriodicReader needs an exporter");
  if (options_.interval <= base::Duration::zero()) {
    base::Panic("PeriodicReader needs a positive interval");
  }
}

PeriodicReader::~PeriodicReader() {
  bool shut_down;
  {
    base::MutexLock lock(mu_);
    shut_down = shut_down_;
  }
  if (!shut_down) (void)Shutdown(base::Context::Background());
}

void PeriodicReader::Start() {
  base::MutexLock lock(mu_);
  if (started_ || shut_down_) return;
  started_ = true;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  stop_ = std::move(cancel);
  // The ticker starts here, not on the new thread, so the first tick is one interval after Start
  // returns whatever the clock does meanwhile.
  thread_ = std::thread(
      [this, ctx = std::move(ctx),
       ticker = base::Ticker(*options_.clock, options_.interval)]() mutable { Loop(ctx, ticker); });
}

void PeriodicReader::Loop(const base::Context& ctx, base::Ticker& ticker) {
  while (true) {
    auto tick = ticker.C().Recv(ctx);
    if (!tick.has_value() || !tick->has_value()) return;  // stopped
    base::MutexLock lock(export_mu_);
    if (base::Error err = CollectAndExport(ctx); err && options_.on_error) options_.on_error(err);
  }
}

base::Error PeriodicReader::CollectAndExport(const base::Context& ctx) {
  ResourceMetrics metrics;
  base::Error collect_err = reader_->Collect(&metrics);
  if (base::Is(collect_err, ErrReaderShutdown)) return collect_err;
  // Callback failures still leave data worth exporting.
  base::Error export_err = exporter_->Export(ctx, metrics);
  return base::Join({collect_err, export_err});
}

base::Error PeriodicReader::ForceFlush(const base::Context& ctx) {
  // Shutdown marks itself before it takes export_mu_, so a flush that gets export_mu_ after a
  // shutdown began never reaches an exporter that is shut down.
  base::MutexLock export_lock(export_mu_);
  {
    base::MutexLock lock(mu_);
    if (shut_down_) return ErrReaderShutdown;
  }
  base::Error err = CollectAndExport(ctx);
  return base::Join({err, exporter_->ForceFlush(ctx)});
}

base::Error PeriodicReader::Shutdown(const base::Context& ctx) {
  std::thread thread;
  {
    base::MutexLock lock(mu_);
    if (shut_down_) return ErrReaderShutdown;
    shut_down_ = true;
    if (started_) stop_(nullptr);
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
  base::MutexLock lock(export_mu_);
  base::Error err = CollectAndExport(ctx);
  reader_->Shutdown();
  return base::Join({err, exporter_->Shutdown(ctx)});
}

}  // namespace tandry::metricsdk
