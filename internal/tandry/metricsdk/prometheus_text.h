// Encodes a collection in the Prometheus text exposition format, version 0.0.4 (content type
// "text/plain; version=0.0.4; charset=utf-8"), as the metrics log and the scrape endpoint serve
// it. Pure functions over a snapshot; call them from any thread.

#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/tandry/metricsdk/metricdata.h"

namespace tandry::metricsdk {

inline constexpr std::string_view kPrometheusTextContentType =
    "text/plain; version=0.0.4; charset=utf-8";

struct PrometheusTextOptions {
  // Write each sample's collection time (Unix milliseconds) after its value.
  bool with_timestamps = false;
  // Add the unit's suffix to the name ("_seconds" for "s", "_bytes" for "By", ...; not when the
  // name already ends with it) and "_total" to counters, as a scrape endpoint shows names.
  // Without it names are written as the instruments have them (sanitised).
  bool add_name_suffixes = false;
};

// Writes one metric family. Fails, writing nothing, for a metric without data points.
[[nodiscard]] base::Error AppendPrometheusFamily(const Metrics& metric,
                                                 const PrometheusTextOptions& options,
                                                 std::string& out);

// Writes every metric of every scope in order. Metrics that cannot be written are left out, and
// their errors appended to *errors when errors is not null.
std::string EncodePrometheusText(const ResourceMetrics& metrics,
                                 const PrometheusTextOptions& options,
                                 std::vector<base::Error>* errors = nullptr);

// The name as the format allows it: every character but letters, digits, '_' and ':' (and a
// digit in the first place) becomes '_'.
std::string SanitizePrometheusName(std::string_view name);

// The exposition form of a sample value: "+Inf", "-Inf", "NaN", else the shortest decimal text
// that reads back as the same double ("0.5", "320", "1e+06").
std::string FormatPrometheusFloat(double v);

}  // namespace tandry::metricsdk
