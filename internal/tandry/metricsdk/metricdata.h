// Snapshots of collected metrics: what a reader's Collect hands to an exporter. Plain values that
// own all their data; a snapshot may be read from any thread once collected.

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/time.h"
#include "internal/tandry/metricsdk/attribute.h"

namespace tandry::metricsdk {

// The kinds of instruments a meter makes.
enum class InstrumentKind {
  kCounter,
  kUpDownCounter,
  kHistogram,
  kGauge,
  kObservableCounter,
  kObservableUpDownCounter,
  kObservableGauge,
};

// The value of a sum or gauge point: int64 instruments give int64, float64 ones double.
using Number = std::variant<int64_t, double>;
inline double AsDouble(const Number& n) {
  return n.index() == 0 ? static_cast<double>(std::get<int64_t>(n)) : std::get<double>(n);
}

// One time series of a sum or gauge. Sums are cumulative: the total since start_time.
struct NumberDataPoint {
  AttributeSet attributes = {};
  base::Time start_time = {};
  base::Time time = {};  // when it was collected
  Number value = {};
};

// One time series of an explicit-bucket histogram. bucket_counts has bounds.size() + 1 entries:
// bucket i counts values v with bounds[i-1] < v <= bounds[i]; the last one counts v > bounds.back()
// (or every value when there are no bounds).
struct HistogramDataPoint {
  AttributeSet attributes = {};
  base::Time start_time = {};
  base::Time time = {};
  uint64_t count = 0;
  std::vector<double> bounds = {};
  std::vector<uint64_t> bucket_counts = {};
  Number sum = {};
  std::optional<Number> min = {};
  std::optional<Number> max = {};
};

enum class DataKind { kSum, kGauge, kHistogram };

// One instrument's data in a collection.
struct Metrics {
  std::string name = {};
  std::string description = {};
  std::string unit = {};
  InstrumentKind instrument_kind = InstrumentKind::kCounter;
  DataKind data_kind = DataKind::kSum;
  bool is_monotonic = false;  // sums only: counters yes, up-down counters no
  bool is_float = false;      // float64 instrument
  // Sums and gauges fill points, histograms histogram_points; both ordered by attribute set.
  std::vector<NumberDataPoint> points = {};
  std::vector<HistogramDataPoint> histogram_points = {};

  bool HasPoints() const { return !points.empty() || !histogram_points.empty(); }
};

// The metrics of one meter (instrumentation scope), in the order the instruments were made.
struct ScopeMetrics {
  std::string scope = {};
  std::vector<Metrics> metrics = {};
};

// Everything one collection gathered, with the resource describing the process.
struct ResourceMetrics {
  AttributeSet resource = {};
  std::vector<ScopeMetrics> scopes = {};
};

}  // namespace tandry::metricsdk
