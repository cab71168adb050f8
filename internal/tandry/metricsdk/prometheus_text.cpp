#include "internal/tandry/metricsdk/prometheus_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/strconv.h"

namespace tandry::metricsdk {
namespace {

// Unit suffixes for names shown with suffixes, keyed by the instrument's unit text.
constexpr std::pair<std::string_view, std::string_view> kUnitSuffixes[] = {
    {"d", "_days"},         {"h", "_hours"},         {"min", "_minutes"},
    {"s", "_seconds"},      {"ms", "_milliseconds"}, {"us", "_microseconds"},
    {"ns", "_nanoseconds"}, {"By", "_bytes"},        {"KiBy", "_kibibytes"},
    {"MiBy", "_mebibytes"}, {"GiBy", "_gibibytes"},  {"TiBy", "_tibibytes"},
    {"KBy", "_kilobytes"},  {"MBy", "_megabytes"},   {"GBy", "_gigabytes"},
    {"TBy", "_terabytes"},  {"B", "_bytes"},         {"KB", "_kilobytes"},
    {"MB", "_megabytes"},   {"GB", "_gigabytes"},    {"TB", "_terabytes"},
    {"m", "_meters"},       {"V", "_volts"},         {"A", "_amperes"},
    {"J", "_joules"},       {"W", "_watts"},         {"g", "_grams"},
    {"Cel", "_celsius"},    {"Hz", "_hertz"},        {"1", "_ratio"},
    {"%", "_percent"},
};

constexpr std::string_view kCounterSuffix = "_total";

std::string FamilyName(const Metrics& m, bool is_counter, const PrometheusTextOptions& options) {
  std::string name = SanitizePrometheusName(m.name);
  if (!options.add_name_suffixes) return name;
  // "_total" goes after the unit suffix, so take it off first and put it back last.
  if (is_counter && name.ends_with(kCounterSuffix))
    name.resize(name.size() - kCounterSuffix.size());
  for (const auto& [unit, suffix] : kUnitSuffixes) {
    if (m.unit == unit && !name.ends_with(suffix)) {
      name += suffix;
      break;
    }
  }
  if (is_counter) name += kCounterSuffix;
  return name;
}

// Help text escapes '\' and line feeds; label values also '"'.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        out += quote ? "\\\"" : "\"";
        break;
      default:
        out += c;
    }
  }
}

// The labels of one point as "{k="v",...", without the closing brace, sorted by the sanitised
// label name; empty when the point has none.
std::string LabelText(const AttributeSet& attrs) {
  std::vector<std::pair<std::string, std::string>> labels;
  labels.reserve(attrs.size());
  for (const KeyValue& kv : attrs.attributes()) {
    labels.emplace_back(SanitizePrometheusName(kv.key), kv.value.Emit());
  }
  std::stable_sort(labels.begin(), labels.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : labels) {
    out += out.empty() ? '{' : ',';
    out += name;
    out += "=\"";
    AppendEscaped(out, value, true);
    out += '"';
  }
  return out;
}

// One sample line: name, labels (plus an optional extra label such as le), value, timestamp.
void AppendSample(std::string& out, std::string_view name, std::string_view suffix,
                  const std::string& labels, std::string_view extra_label, double value,
                  const base::Time& time, const PrometheusTextOptions& options) {
  out += name;
  out += suffix;
  if (!labels.empty() || !extra_label.empty()) {
    out += labels.empty() ? "{" : labels;
    if (!extra_label.empty()) {
      if (!labels.empty()) out += ',';
      out += extra_label;
    }
    out += '}';
  }
  out += ' ';
  out += FormatPrometheusFloat(value);
  if (options.with_timestamps) {
    out += ' ';
    out += base::FormatInt(time.UnixMilli());
  }
  out += '\n';
}

}  // namespace

std::string SanitizePrometheusName(std::string_view name) {
  std::string out(name);
  for (size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) out[i] = '_';
  }
  return out;
}

std::string FormatPrometheusFloat(double v) {
  if (v == 0) return "0";  // also -0
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return base::FormatFloat(v, 'g', -1, 64);
}

// The family is written as
//   # HELP <name> <description, escaped>      (the line is there even for an empty description)
//   # TYPE <name> counter|gauge|histogram
//   <name>{<labels>} <value>[ <unix ms>]                      one per point, for sums and gauges
//   <name>_bucket{<labels>,le="<bound>"} <cumulative count>[ <unix ms>]   per bound, then +Inf
//   <name>_sum{<labels>} <sum>[ <unix ms>]
//   <name>_count{<labels>} <count>[ <unix ms>]                histograms, per point
// Monotonic sums are counters; other sums and gauges are gauges.
base::Error AppendPrometheusFamily(const Metrics& metric, const PrometheusTextOptions& options,
                                   std::string& out) {
  if (!metric.HasPoints()) {
    return base::New(fmt::format("MetricFamily has no metrics: {}", metric.name));
  }
  const bool is_counter = metric.data_kind == DataKind::kSum && metric.is_monotonic;
  const std::string name = FamilyName(metric, is_counter, options);
  const char* type = metric.data_kind == DataKind::kHistogram ? "histogram"
                     : is_counter                             ? "counter"
                                                              : "gauge";
  out += "# HELP ";
  out += name;
  out += ' ';
  AppendEscaped(out, metric.description, false);
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';

  if (metric.data_kind != DataKind::kHistogram) {
    for (const NumberDataPoint& p : metric.points) {
      AppendSample(out, name, "", LabelText(p.attributes), "", AsDouble(p.value), p.time, options);
    }
    return nullptr;
  }
  for (const HistogramDataPoint& p : metric.histogram_points) {
    const std::string labels = LabelText(p.attributes);
    uint64_t total = 0;
    for (size_t i = 0; i < p.bounds.size() && i < p.bucket_counts.size(); ++i) {
      total += p.bucket_counts[i];
      AppendSample(out, name, "_bucket", labels,
                   fmt::format("le=\"{}\"", FormatPrometheusFloat(p.bounds[i])),
                   static_cast<double>(total), p.time, options);
    }
    // The +Inf bucket always holds every value, whatever the bucket counts say.
    AppendSample(out, name, "_bucket", labels, "le=\"+Inf\"", static_cast<double>(p.count), p.time,
                 options);
    AppendSample(out, name, "_sum", labels, "", AsDouble(p.sum), p.time, options);
    AppendSample(out, name, "_count", labels, "", static_cast<double>(p.count), p.time, options);
  }
  return nullptr;
}

std::string EncodePrometheusText(const ResourceMetrics& metrics,
                                 const PrometheusTextOptions& options,
                                 std::vector<base::Error>* errors) {
  std::string out;
  for (const ScopeMetrics& scope : metrics.scopes) {
    for (const Metrics& metric : scope.metrics) {
      std::string family;
      base::Error err = AppendPrometheusFamily(metric, options, family);
      if (err) {
        if (errors) errors->push_back(err);
        continue;
      }
      out += family;
    }
  }
  return out;
}

}  // namespace tandry::metricsdk
