// Instrument handles: the cheap, copyable objects components record measurements through. A
// handle shares its instrument's state with the meter that made it; every method may be called
// from any thread. A default-constructed handle records nothing.
//
//   auto copied = meter.Int64Counter("tandry_documents_copied", {.unit = "{document}"});
//   copied.Add(500, AttributeSet{String("source.namespace", "db.c")});

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/tandry/metricsdk/attribute.h"
#include "internal/tandry/metricsdk/metricdata.h"

namespace tandry::metricsdk {

// What an instrument is declared with.
struct InstrumentOptions {
  std::string unit = {};
  std::string description = {};
  // Histograms only: the upper bounds of the buckets, ascending. Empty declares none, and each
  // reader then chooses (ReaderConfig).
  std::vector<double> bucket_boundaries = {};
};

// How one reader aggregates. Temporality is always cumulative: every collection reports totals
// since the reader was attached.
struct ReaderConfig {
  // For a histogram that declares no bucket boundaries: true aggregates it with
  // kDefaultHistogramBoundaries, false with a single bucket holding every value.
  bool default_histogram_boundaries = true;
};

inline const std::vector<double> kDefaultHistogramBoundaries = {
    0, 5, 10, 25, 50, 75, 100, 250, 500, 750, 1000, 2500, 5000, 7500, 10000};

namespace internal_metricsdk {
class InstrumentCore;

class InstrumentHandle {
 public:
  InstrumentHandle() = default;
  explicit InstrumentHandle(std::shared_ptr<InstrumentCore> core) : core_(std::move(core)) {}
  // The shared state; null for a default-constructed handle.
  const std::shared_ptr<InstrumentCore>& core() const { return core_; }

 protected:
  void RecordNumber(Number value, const AttributeSet& attrs) const;
  void RecordNumber(Number value, const MeasurementAttributes& attrs) const;
  void RecordNumberTimes(Number value, uint64_t times, const AttributeSet& attrs) const;
  void RecordNumberTimes(Number value, uint64_t times, const MeasurementAttributes& attrs) const;

 private:
  std::shared_ptr<InstrumentCore> core_;
};
}  // namespace internal_metricsdk

// Counters and up-down counters: Add accumulates a sum per attribute set. A counter drops
// negative (and NaN) increments so that its totals never go down.
template <class N, InstrumentKind K>
class Adder : public internal_metricsdk::InstrumentHandle {
 public:
  using InstrumentHandle::InstrumentHandle;
  void Add(N value, const AttributeSet& attrs = {}) const { RecordNumber(Number(value), attrs); }
  void Add(N value, const MeasurementAttributes& attrs) const {
    RecordNumber(Number(value), attrs);
  }
};

// Histograms (Record counts the value into its bucket and adds it to the sum; NaN is dropped) and
// gauges (Record keeps the last value per attribute set). RecordTimes is `times` calls of Record
// with one value under one lock: a caller measuring many items of one wait records them at once.
template <class N, InstrumentKind K>
class Recorder : public internal_metricsdk::InstrumentHandle {
 public:
  using InstrumentHandle::InstrumentHandle;
  void Record(N value, const AttributeSet& attrs = {}) const { RecordNumber(Number(value), attrs); }
  void Record(N value, const MeasurementAttributes& attrs) const {
    RecordNumber(Number(value), attrs);
  }
  void RecordTimes(N value, uint64_t times, const AttributeSet& attrs = {}) const {
    if (times > 0) RecordNumberTimes(Number(value), times, attrs);
  }
  void RecordTimes(N value, uint64_t times, const MeasurementAttributes& attrs) const {
    if (times > 0) RecordNumberTimes(Number(value), times, attrs);
  }
};

using Int64Counter = Adder<int64_t, InstrumentKind::kCounter>;
using Float64Counter = Adder<double, InstrumentKind::kCounter>;
using Int64UpDownCounter = Adder<int64_t, InstrumentKind::kUpDownCounter>;
using Float64UpDownCounter = Adder<double, InstrumentKind::kUpDownCounter>;
using Int64Histogram = Recorder<int64_t, InstrumentKind::kHistogram>;
using Float64Histogram = Recorder<double, InstrumentKind::kHistogram>;
using Int64Gauge = Recorder<int64_t, InstrumentKind::kGauge>;
using Float64Gauge = Recorder<double, InstrumentKind::kGauge>;

// Observable instruments report what their registered callbacks observe at each collection
// (Meter::RegisterCallback); they have no recording method of their own.
template <class N>
class ObservableOf : public internal_metricsdk::InstrumentHandle {
 public:
  using InstrumentHandle::InstrumentHandle;
};
template <class N, InstrumentKind K>
class Observable : public ObservableOf<N> {
 public:
  using ObservableOf<N>::ObservableOf;
};

using Int64Observable = ObservableOf<int64_t>;
using Float64Observable = ObservableOf<double>;
using Int64ObservableCounter = Observable<int64_t, InstrumentKind::kObservableCounter>;
using Float64ObservableCounter = Observable<double, InstrumentKind::kObservableCounter>;
using Int64ObservableUpDownCounter = Observable<int64_t, InstrumentKind::kObservableUpDownCounter>;
using Float64ObservableUpDownCounter = Observable<double, InstrumentKind::kObservableUpDownCounter>;
using Int64ObservableGauge = Observable<int64_t, InstrumentKind::kObservableGauge>;
using Float64ObservableGauge = Observable<double, InstrumentKind::kObservableGauge>;

}  // namespace tandry::metricsdk
