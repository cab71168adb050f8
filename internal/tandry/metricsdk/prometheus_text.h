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
  // Label every sample with its instrumentation scope: otel_scope_name (the meter's name) and
  // otel_scope_version (empty: meters here carry no version).
  bool with_scope_labels = false;
  // Write a "target_info" gauge of 1 whose labels are the resource's attributes.
  bool with_target_info = false;
  // Write the page as a scrape registry gathers it: families ordered by name and each family's
  // samples by their label values, and every family name once (a later metric whose name comes
  // out the same is left out with an error wrapping ErrDuplicateFamily), since a scraper refuses
  // a whole page that repeats a family. Without it families follow the collection's order.
  bool registry_order = false;
};

inline const base::Error ErrDuplicateFamily =
    base::New("a metric family of this name was already written");

// The family name the metric is written under with these options.
std::string PrometheusFamilyName(const Metrics& metric, const PrometheusTextOptions& options);

// Writes one metric family; scope names its instrumentation scope (for with_scope_labels). Fails,
// writing nothing, for a metric without data points.
[[nodiscard]] base::Error AppendPrometheusFamily(const Metrics& metric,
                                                 const PrometheusTextOptions& options,
                                                 std::string& out, std::string_view scope = {});

// Writes every metric of every scope (and target_info first when asked, else in name order with
// registry_order). Metrics that cannot be written are left out, and their errors appended to
// *errors when errors is not null.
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
