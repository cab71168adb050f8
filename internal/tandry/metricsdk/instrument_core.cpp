/*
 * Folds measurements into running sums, last values and histograms, and copies them out as data
 * points. A handle passes a value to its shared core, which drops values the instrument cannot
 * take and then, under one lock, updates the series for the given attributes: in every reader's
 * storage for a recorded measurement, in one reader's storage for an observation. Storage is found
 * by reader index, so it must be added in the order of the provider's readers. A snapshot resets
 * nothing, so sums carry over between collections unless the reader's observations are cleared.
 */
#include "internal/tandry/metricsdk/instrument_core.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tandry::metricsdk::internal_metricsdk {
namespace {

// Integer sums saturate rather than wrap: a counter stuck at its maximum is plainly visible, a
// wrapped one reads as a reset.
Number Add(const Number& a, const Number& b) {
  // Index 0 is int64_t. Both operands must hold the same alternative, since std::get throws on a
  // mismatch.
  if (a.index() == 0) {
    int64_t out = 0;
    if (__builtin_add_overflow(std::get<int64_t>(a), std::get<int64_t>(b), &out)) {
      // Only operands of the same sign can overflow, so the sign of b tells which limit was
      // passed: max + 1 stays at max, min + (-1) stays at min.
      return std::get<int64_t>(b) > 0 ? std::numeric_limits<int64_t>::max()
                                      : std::numeric_limits<int64_t>::min();
    }
    return out;
  }
  return std::get<double>(a) + std::get<double>(b);
}

// value added to itself `times` times, saturating as Add does.
Number Times(const Number& value, uint64_t times) {
  if (times == 1) return value;
  if (value.index() == 0) {
    int64_t out = 0;
    const int64_t v = std::get<int64_t>(value);
    // The range check comes first because the cast to int64_t keeps the value only up to the
    // int64_t maximum. With v = 3 and times = 4 the result is 12; with v = 2^62 and times = 2 the
    // product 2^63 does not fit and the maximum is returned.
    if (times > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
        __builtin_mul_overflow(v, static_cast<int64_t>(times), &out)) {
      return v > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return out;
  }
  return std::get<double>(value) * static_cast<double>(times);
}

// A new sum must start in the instrument's own number type, because Add picks integer or
// floating-point arithmetic from its first operand.
Number Zero(bool is_float) { return is_float ? Number(0.0) : Number(int64_t{0}); }

// The set a new series is stored under.
const AttributeSet& SetOf(const AttributeSet& attrs) { return attrs; }
AttributeSet SetOf(const MeasurementAttributes& attrs) { return attrs.ToSet(); }

}  // namespace

bool IsObservable(InstrumentKind kind) {
  return kind == InstrumentKind::kObservableCounter ||
         kind == InstrumentKind::kObservableUpDownCounter ||
         kind == InstrumentKind::kObservableGauge;
}

// The new storage's position in storages_ becomes the reader's index. Declared boundaries win over
// the reader's default ones, even when declared ones were all dropped as invalid; with no bounds
// the histogram has a single bucket.
void InstrumentCore::AddReader(const ReaderConfig& config, base::Time start) {
  Storage storage;
  storage.start = start;
  if (desc_.kind == InstrumentKind::kHistogram) {
    if (desc_.boundaries_declared) {
      storage.bounds = desc_.boundaries;
    } else if (config.default_histogram_boundaries) {
      storage.bounds = kDefaultHistogramBoundaries;
    }
  }
  base::MutexLock lock(mu_);
  storages_.push_back(std::move(storage));
}

bool InstrumentCore::Accepts(const Number& value) const {
  const double v = AsDouble(value);
  switch (desc_.kind) {
    case InstrumentKind::kCounter:
    case InstrumentKind::kObservableCounter:
      return v >= 0;  // also false for NaN
    case InstrumentKind::kUpDownCounter:
    case InstrumentKind::kObservableUpDownCounter:
    case InstrumentKind::kHistogram:
      return !std::isnan(v);
    // Gauges are not summed, so they take any value, NaN included.
    default:
      return true;
  }
}

// Looks the series up with attrs as given and builds an AttributeSet through SetOf only when the
// series is new. Works on a single storage; the caller holds mu_ and has already checked the value
// with Accepts.
template <class Attrs>
void InstrumentCore::Aggregate(Storage& storage, const Number& value, const Attrs& attrs,
                               uint64_t times) const {
  auto it = storage.series.find(attrs);
  if (it == storage.series.end()) {
    Series fresh;
    fresh.value = Zero(desc_.is_float);
    // Starting from the first value rather than zero keeps the range true: a first value of 7
    // gives min 7, not 0.
    fresh.min = fresh.max = value;
    if (desc_.kind == InstrumentKind::kHistogram) {
      // One bucket more than there are bounds, for values above the last bound.
      fresh.bucket_counts.assign(storage.bounds.size() + 1, 0);
    }
    it = storage.series.emplace(SetOf(attrs), std::move(fresh)).first;
  }
  Series& s = it->second;
  switch (desc_.kind) {
    case InstrumentKind::kGauge:
    case InstrumentKind::kObservableGauge:
      s.value = value;
      break;
    case InstrumentKind::kHistogram: {
      // A value equal to a boundary belongs to the bucket that boundary closes.
      const double v = AsDouble(value);
      // With bounds {0, 5, 10}, the value 5 gives index 1, the bucket (0, 5], and 11 gives index
      // 3, the extra last bucket.
      const size_t i = std::lower_bound(storage.bounds.begin(), storage.bounds.end(), v) -
                       storage.bounds.begin();
      s.bucket_counts[i] += times;
      s.count += times;
      s.value = Add(s.value, Times(value, times));
      if (AsDouble(value) < AsDouble(s.min)) s.min = value;
      if (AsDouble(value) > AsDouble(s.max)) s.max = value;
      break;
    }
    default:
      s.value = Add(s.value, Times(value, times));
      break;
  }
}

// Accepts reads only the constant descriptor, so a rejected value never takes the lock. With no
// reader attached the loop has nothing to update and the value is lost.
template <class Attrs>
void InstrumentCore::RecordAll(const Number& value, const Attrs& attrs, uint64_t times) {
  if (!Accepts(value)) return;
  base::MutexLock lock(mu_);
  for (Storage& storage : storages_) Aggregate(storage, value, attrs, times);
}

template <class Attrs>
void InstrumentCore::ObserveOne(size_t reader, const Number& value, const Attrs& attrs) {
  if (!Accepts(value)) return;
  base::MutexLock lock(mu_);
  // An index without storage is ignored.
  if (reader < storages_.size()) Aggregate(storages_[reader], value, attrs);
}

void InstrumentCore::Record(Number value, const AttributeSet& attrs) { RecordAll(value, attrs); }
void InstrumentCore::Record(Number value, const MeasurementAttributes& attrs) {
  RecordAll(value, attrs);
}
void InstrumentCore::RecordTimes(Number value, uint64_t times, const AttributeSet& attrs) {
  RecordAll(value, attrs, times);
}
void InstrumentCore::RecordTimes(Number value, uint64_t times, const MeasurementAttributes& attrs) {
  RecordAll(value, attrs, times);
}
void InstrumentCore::Observe(size_t reader, Number value, const AttributeSet& attrs) {
  ObserveOne(reader, value, attrs);
}
void InstrumentCore::Observe(size_t reader, Number value, const MeasurementAttributes& attrs) {
  ObserveOne(reader, value, attrs);
}

// Drops the series but keeps the storage's start time and bounds, so later points still report the
// original start.
void InstrumentCore::ClearObservations(size_t reader) {
  base::MutexLock lock(mu_);
  if (reader < storages_.size()) storages_[reader].series.clear();
}

Metrics InstrumentCore::Snapshot(size_t reader, base::Time now) const {
  Metrics m;
  m.name = desc_.name;
  m.description = desc_.description;
  m.unit = desc_.unit;
  m.instrument_kind = desc_.kind;
  m.is_float = desc_.is_float;
  switch (desc_.kind) {
    case InstrumentKind::kCounter:
    case InstrumentKind::kObservableCounter:
      m.data_kind = DataKind::kSum;
      m.is_monotonic = true;
      break;
    case InstrumentKind::kUpDownCounter:
    case InstrumentKind::kObservableUpDownCounter:
      m.data_kind = DataKind::kSum;
      break;
    case InstrumentKind::kHistogram:
      m.data_kind = DataKind::kHistogram;
      break;
    case InstrumentKind::kGauge:
    case InstrumentKind::kObservableGauge:
      m.data_kind = DataKind::kGauge;
      break;
  }
  base::MutexLock lock(mu_);
  // The descriptor fields above need no lock; the series do. For an unknown reader the result
  // describes the instrument but holds no points.
  if (reader >= storages_.size()) return m;
  const Storage& storage = storages_[reader];
  for (const auto& [attrs, s] : storage.series) {
    if (m.data_kind == DataKind::kHistogram) {
      m.histogram_points.push_back(HistogramDataPoint{
          .attributes = attrs,
          .start_time = storage.start,
          .time = now,
          .count = s.count,
          .bounds = storage.bounds,
          .bucket_counts = s.bucket_counts,
          .sum = s.value,
          .min = s.min,
          .max = s.max,
      });
    } else {
      m.points.push_back(NumberDataPoint{
          .attributes = attrs, .start_time = storage.start, .time = now, .value = s.value});
    }
  }
  return m;
}

}  // namespace tandry::metricsdk::internal_metricsdk

namespace tandry::metricsdk::internal_metricsdk {

// A handle without a core drops the value silently, as do the other overloads below.
void InstrumentHandle::RecordNumber(Number value, const AttributeSet& attrs) const {
  if (core_) core_->Record(std::move(value), attrs);
}

void InstrumentHandle::RecordNumber(Number value, const MeasurementAttributes& attrs) const {
  if (core_) core_->Record(std::move(value), attrs);
}

void InstrumentHandle::RecordNumberTimes(Number value, uint64_t times,
                                         const AttributeSet& attrs) const {
  if (core_) core_->RecordTimes(std::move(value), times, attrs);
}

void InstrumentHandle::RecordNumberTimes(Number value, uint64_t times,
                                         const MeasurementAttributes& attrs) const {
  if (core_) core_->RecordTimes(std::move(value), times, attrs);
}

}  // namespace tandry::metricsdk::internal_metricsdk
