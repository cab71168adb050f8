// The meter provider: owns every instrument made through its meters, the callbacks of observable
// instruments and the readers that collect them. GlobalMeterProvider() is the process-wide one.
// Every method of MeterProvider, Meter, Reader and Registration may be called from any thread.
//
//   Meter meter = GlobalMeterProvider().GetMeter("tandry");
//   auto lag = meter.Int64ObservableGauge("tandry_lag", {.unit = "s"});
//   meter.RegisterCallback([&](Observer& o) { o.ObserveInt64(lag, Lag()); return base::Error(); },
//                          {lag});
//   std::shared_ptr<Reader> reader = GlobalMeterProvider().NewReader();
//   ResourceMetrics rm;
//   base::Error err = reader->Collect(&rm);
//
// Instruments made before any reader is attached record nothing until one is; a reader attached
// later starts its totals at that moment.

#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "internal/tandry/metricsdk/attribute.h"
#include "internal/tandry/metricsdk/instrument.h"
#include "internal/tandry/metricsdk/metricdata.h"

namespace tandry::metricsdk {

inline const base::Error ErrReaderShutdown = base::New("reader is shutdown");
inline const base::Error ErrUnregisteredObserver =
    base::New("observable instrument not registered for callback");

class MeterProvider;
class Observer;

namespace internal_metricsdk {
struct CallbackEntry;
}  // namespace internal_metricsdk

// Handed to an observation callback during one collection: records the current value of an
// observable instrument that the callback was registered for. Lives only for that call.
class Observer {
 public:
  void ObserveInt64(const Int64Observable& instrument, int64_t value,
                    const AttributeSet& attrs = {});
  void ObserveFloat64(const Float64Observable& instrument, double value,
                      const AttributeSet& attrs = {});
  void ObserveInt64(const Int64Observable& instrument, int64_t value,
                    const MeasurementAttributes& attrs);
  void ObserveFloat64(const Float64Observable& instrument, double value,
                      const MeasurementAttributes& attrs);

 private:
  friend class Reader;
  Observer(size_t reader, const std::vector<internal_metricsdk::InstrumentHandle>* allowed)
      : reader_(reader), allowed_(allowed) {}
  template <class Attrs>
  void Observe(const internal_metricsdk::InstrumentHandle& instrument, Number value,
               const Attrs& attrs);

  size_t reader_;
  const std::vector<internal_metricsdk::InstrumentHandle>* allowed_;  // outlives the observer
  base::Error err_;  // the first observation of an instrument not registered
};

// Runs at every collection of every reader, on the collecting thread. An error it returns is
// reported by that Collect; its observations are kept all the same.
using Callback = std::function<base::Error(Observer&)>;

// A registered callback. Copies refer to the same registration; dropping them all leaves the
// callback registered (as observation callbacks usually live as long as the process).
class Registration {
 public:
  Registration() = default;
  // Stops the callback from running at later collections; a collection already running may still
  // call it once. Later calls do nothing.
  void Unregister();

 private:
  friend class Meter;
  Registration(MeterProvider* provider, std::shared_ptr<internal_metricsdk::CallbackEntry> entry)
      : provider_(provider), entry_(std::move(entry)) {}
  MeterProvider* provider_ = nullptr;  // not owned; outlives the registration
  std::shared_ptr<internal_metricsdk::CallbackEntry> entry_;
};

// Makes instruments in one instrumentation scope. A cheap handle; the provider must outlive it.
// Each constructor always returns a working instrument; when the name or the boundaries are
// invalid it also stores an error in *err (when err is not null). Asking again for an instrument
// of the same name (ignoring case), kind, unit, description and boundaries returns the same one.
class Meter {
 public:
  using Options = InstrumentOptions;

  tandry::metricsdk::Int64Counter Int64Counter(std::string_view name, Options opts = {},
                                               base::Error* err = nullptr);
  tandry::metricsdk::Float64Counter Float64Counter(std::string_view name, Options opts = {},
                                                   base::Error* err = nullptr);
  tandry::metricsdk::Int64UpDownCounter Int64UpDownCounter(std::string_view name, Options opts = {},
                                                           base::Error* err = nullptr);
  tandry::metricsdk::Float64UpDownCounter Float64UpDownCounter(std::string_view name,
                                                               Options opts = {},
                                                               base::Error* err = nullptr);
  tandry::metricsdk::Int64Histogram Int64Histogram(std::string_view name, Options opts = {},
                                                   base::Error* err = nullptr);
  tandry::metricsdk::Float64Histogram Float64Histogram(std::string_view name, Options opts = {},
                                                       base::Error* err = nullptr);
  tandry::metricsdk::Int64Gauge Int64Gauge(std::string_view name, Options opts = {},
                                           base::Error* err = nullptr);
  tandry::metricsdk::Float64Gauge Float64Gauge(std::string_view name, Options opts = {},
                                               base::Error* err = nullptr);
  tandry::metricsdk::Int64ObservableCounter Int64ObservableCounter(std::string_view name,
                                                                   Options opts = {},
                                                                   base::Error* err = nullptr);
  tandry::metricsdk::Float64ObservableCounter Float64ObservableCounter(std::string_view name,
                                                                       Options opts = {},
                                                                       base::Error* err = nullptr);
  tandry::metricsdk::Int64ObservableUpDownCounter Int64ObservableUpDownCounter(
      std::string_view name, Options opts = {}, base::Error* err = nullptr);
  tandry::metricsdk::Float64ObservableUpDownCounter Float64ObservableUpDownCounter(
      std::string_view name, Options opts = {}, base::Error* err = nullptr);
  tandry::metricsdk::Int64ObservableGauge Int64ObservableGauge(std::string_view name,
                                                               Options opts = {},
                                                               base::Error* err = nullptr);
  tandry::metricsdk::Float64ObservableGauge Float64ObservableGauge(std::string_view name,
                                                                   Options opts = {},
                                                                   base::Error* err = nullptr);

  // Runs callback at every collection. It may observe only the instruments listed here (made by
  // a meter of the same provider); observing another fails that Collect with
  // ErrUnregisteredObserver. An empty list, or one holding a default-constructed handle, is
  // refused with an error and registers nothing.
  [[nodiscard]] Registration RegisterCallback(
      Callback callback, std::vector<internal_metricsdk::InstrumentHandle> instruments,
      base::Error* err = nullptr);

  const std::string& scope() const { return scope_; }

 private:
  friend class MeterProvider;
  Meter(MeterProvider* provider, std::string scope)
      : provider_(provider), scope_(std::move(scope)) {}
  std::shared_ptr<internal_metricsdk::InstrumentCore> Make(std::string_view name,
                                                           InstrumentKind kind, bool is_float,
                                                           Options opts, base::Error* err);

  MeterProvider* provider_;  // not owned
  std::string scope_;
};

// Collects the provider's instruments as one reader, with that reader's own aggregation.
// Collect may be called from any thread; collections of one reader run one at a time.
class Reader {
 public:
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Runs the observation callbacks, then fills *out with every instrument's data points (points
  // ordered by attribute set, instruments in the order they were made, a scope per meter name).
  // Returns the callbacks' errors joined (the data is filled regardless), or ErrReaderShutdown.
  [[nodiscard]] base::Error Collect(ResourceMetrics* out) EXCLUDES(collect_mu_);

  // Later collections fail with ErrReaderShutdown. Idempotent.
  void Shutdown() { shutdown_.store(true); }

 private:
  friend class MeterProvider;
  Reader(MeterProvider* provider, size_t index) : provider_(provider), index_(index) {}

  MeterProvider* const provider_;  // not owned; outlives the reader
  const size_t index_;
  std::atomic<bool> shutdown_{false};
  // Serialises collections of this reader. Lock order: collect_mu_, then the provider's lock,
  // then an instrument's.
  base::Mutex collect_mu_;
};

class MeterProvider {
 public:
  // clock stamps the data points; it must outlive the provider. resource describes the process
  // in every collection.
  explicit MeterProvider(base::Clock& clock = base::RealClock(), AttributeSet resource = {});
  MeterProvider(const MeterProvider&) = delete;
  MeterProvider& operator=(const MeterProvider&) = delete;
  ~MeterProvider();

  // The meter of the named instrumentation scope. Meters of one name share their scope.
  Meter GetMeter(std::string_view scope) { return Meter(this, std::string(scope)); }

  // Attaches a reader: every instrument, made before or after, aggregates for it from now on.
  // The provider must outlive the reader.
  std::shared_ptr<Reader> NewReader(ReaderConfig config = {}) EXCLUDES(mu_);

  void SetResource(AttributeSet resource) EXCLUDES(mu_);

  base::Clock& clock() const { return clock_; }

 private:
  friend class Meter;
  friend class Reader;
  friend class Registration;
  struct Scope {
    std::string name;
    std::vector<std::shared_ptr<internal_metricsdk::InstrumentCore>> instruments;
  };

  base::Clock& clock_;

  // Taken before the instruments' locks (a new reader or instrument sets up their storage under
  // it).
  mutable base::Mutex mu_;
  AttributeSet resource_ GUARDED_BY(mu_);
  std::vector<Scope> scopes_ GUARDED_BY(mu_);
  std::vector<ReaderConfig> readers_ GUARDED_BY(mu_);
  std::list<std::shared_ptr<internal_metricsdk::CallbackEntry>> callbacks_ GUARDED_BY(mu_);
};

// The process-wide provider (the real clock, no resource until SetResource). Never destroyed.
MeterProvider& GlobalMeterProvider();

}  // namespace tandry::metricsdk
