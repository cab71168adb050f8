// Not part of this library's interface: the shared state behind every instrument handle, used by
// the handles (instrument.h) and the provider (meter_provider.cpp). Every method may be called
// from any thread.

#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "base/time.h"
#include "internal/tandry/metricsdk/attribute.h"
#include "internal/tandry/metricsdk/instrument.h"
#include "internal/tandry/metricsdk/metricdata.h"

namespace tandry::metricsdk {

namespace internal_metricsdk {

struct Descriptor {
  std::string name;
  std::string description;
  std::string unit;
  InstrumentKind kind = InstrumentKind::kCounter;
  bool is_float = false;
  bool boundaries_declared = false;
  std::vector<double> boundaries;  // ascending, unique, finite
};

bool IsObservable(InstrumentKind kind);

// One instrument's cumulative data, kept separately for each reader of its provider so each may
// aggregate its own way. One mutex per instrument guards the per-reader maps of attribute sets;
// a measurement takes it once and updates every reader's map.
class InstrumentCore {
 public:
  explicit InstrumentCore(Descriptor desc) : desc_(std::move(desc)) {}
  InstrumentCore(const InstrumentCore&) = delete;
  InstrumentCore& operator=(const InstrumentCore&) = delete;

  const Descriptor& descriptor() const { return desc_; }

  // Starts the storage of the provider's next reader; its cumulative data starts at start.
  void AddReader(const ReaderConfig& config, base::Time start);

  // A synchronous measurement, aggregated for every reader. Values the instrument cannot take (a
  // negative or NaN counter increment, a NaN histogram value) are dropped.
  void Record(Number value, const AttributeSet& attrs);
  void Record(Number value, const MeasurementAttributes& attrs);
  // `times` measurements of one value (histograms count each; a gauge keeps it once).
  void RecordTimes(Number value, uint64_t times, const AttributeSet& attrs);
  void RecordTimes(Number value, uint64_t times, const MeasurementAttributes& attrs);

  // An observation of an observable instrument during reader's collection. Counters' observations
  // are totals (several for one set within one collection add up); gauges keep the last.
  void Observe(size_t reader, Number value, const AttributeSet& attrs);
  void Observe(size_t reader, Number value, const MeasurementAttributes& attrs);
  // Forgets reader's observations before its callbacks run again: an observable reports the
  // attribute sets observed in the latest collection only.
  void ClearObservations(size_t reader);

  Metrics Snapshot(size_t reader, base::Time now) const;

 private:
  struct Series {
    Number value;  // sum or last value
    uint64_t count = 0;
    std::vector<uint64_t> bucket_counts;
    Number min, max;
  };
  struct Storage {
    base::Time start;
    std::vector<double> bounds;  // histograms
    std::map<AttributeSet, Series, AttributeSetLess> series;
  };

  bool Accepts(const Number& value) const;
  // storage is one of storages_. Attrs is AttributeSet or MeasurementAttributes.
  template <class Attrs>
  void Aggregate(Storage& storage, const Number& value, const Attrs& attrs,
                 uint64_t times = 1) const REQUIRES(mu_);
  template <class Attrs>
  void RecordAll(const Number& value, const Attrs& attrs, uint64_t times = 1);
  template <class Attrs>
  void ObserveOne(size_t reader, const Number& value, const Attrs& attrs);

  const Descriptor desc_;  // constant after construction

  mutable base::Mutex mu_;
  std::vector<Storage> storages_ GUARDED_BY(mu_);  // index = reader index
};

}  // namespace internal_metricsdk
}  // namespace tandry::metricsdk
