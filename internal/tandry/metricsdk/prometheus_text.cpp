#include "internal/tandry/metricsdk/prometheus_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/format.h"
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

bool IsCounter(const Metrics& m) { return m.data_kind == DataKind::kSum && m.is_monotonic; }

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

using Labels = std::vector<std::pair<std::string, std::string>>;

// The labels of one point sorted by label name: one per attribute under its sanitised key, the
// values of keys that sanitise to one name joined by ';' in key order (a repeated label name
// would make the line invalid), then the scope labels when asked.
Labels PointLabels(const AttributeSet& attrs, const PrometheusTextOptions& options,
                   std::string_view scope) {
  Labels labels;
  labels.reserve(attrs.size() + 2);
  for (const KeyValue& kv : attrs.attributes()) {
    labels.emplace_back(SanitizePrometheusName(kv.key), kv.value.Emit());
  }
  if (options.with_scope_labels) {
    labels.emplace_back("otel_scope_name", std::string(scope));
    labels.emplace_back("otel_scope_version", "");
  }
  std::stable_sort(labels.begin(), labels.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Labels merged;
  merged.reserve(labels.size());
  for (auto& label : labels) {
    if (!merged.empty() && merged.back().first == label.first) {
      merged.back().second += ';';
      merged.back().second += label.second;
    } else {
      merged.push_back(std::move(label));
    }
  }
  return merged;
}

// "{k="v",...", without the closing brace; empty when there are no labels.
std::string LabelText(const Labels& labels) {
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

void AppendHeader(std::string& out, std::string_view name, std::string_view help,
                  std::string_view type) {
  out += "# HELP ";
  out += name;
  out += ' ';
  AppendEscaped(out, help, false);
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// The order in which the points are written: as collected, or by label values.
template <class Point>
std::vector<std::pair<Labels, const Point*>> OrderedPoints(const std::vector<Point>& points,
                                                           const PrometheusTextOptions& options,
                                                           std::string_view scope) {
  std::vector<std::pair<Labels, const Point*>> out;
  out.reserve(points.size());
  for (const Point& p : points) out.emplace_back(PointLabels(p.attributes, options, scope), &p);
  if (options.registry_order) {
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  return out;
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
std::string PrometheusFamilyName(const Metrics& metric, const PrometheusTextOptions& options) {
  return FamilyName(metric, IsCounter(metric), options);
}

base::Error AppendPrometheusFamily(const Metrics& metric, const PrometheusTextOptions& options,
                                   std::string& out, std::string_view scope) {
  if (!metric.HasPoints()) {
    return base::New(fmt::format("MetricFamily has no metrics: {}", metric.name));
  }
  const bool is_counter = IsCounter(metric);
  const std::string name = FamilyName(metric, is_counter, options);
  const char* type = metric.data_kind == DataKind::kHistogram ? "histogram"
                     : is_counter                             ? "counter"
                                                              : "gauge";
  AppendHeader(out, name, metric.description, type);

  if (metric.data_kind != DataKind::kHistogram) {
    for (const auto& [labels, p] : OrderedPoints(metric.points, options, scope)) {
      AppendSample(out, name, "", LabelText(labels), "", AsDouble(p->value), p->time, options);
    }
    return nullptr;
  }
  for (const auto& [label_list, p] : OrderedPoints(metric.histogram_points, options, scope)) {
    const std::string labels = LabelText(label_list);
    uint64_t total = 0;
    for (size_t i = 0; i < p->bounds.size() && i < p->bucket_counts.size(); ++i) {
      total += p->bucket_counts[i];
      AppendSample(out, name, "_bucket", labels,
                   fmt::format("le=\"{}\"", FormatPrometheusFloat(p->bounds[i])),
                   static_cast<double>(total), p->time, options);
    }
    // The +Inf bucket always holds every value, whatever the bucket counts say.
    AppendSample(out, name, "_bucket", labels, "le=\"+Inf\"", static_cast<double>(p->count),
                 p->time, options);
    AppendSample(out, name, "_sum", labels, "", AsDouble(p->sum), p->time, options);
    AppendSample(out, name, "_count", labels, "", static_cast<double>(p->count), p->time, options);
  }
  return nullptr;
}

std::string EncodePrometheusText(const ResourceMetrics& metrics,
                                 const PrometheusTextOptions& options,
                                 std::vector<base::Error>* errors) {
  struct Family {
    std::string name;
    std::string text;
  };
  std::vector<Family> families;
  if (options.with_target_info) {
    // The resource as the labels of one sample; its time is that of no collection in particular.
    Family info{.name = "target_info", .text = {}};
    AppendHeader(info.text, info.name, "Target metadata", "gauge");
    PrometheusTextOptions plain = options;
    plain.with_scope_labels = false;
    plain.with_timestamps = false;
    AppendSample(info.text, info.name, "", LabelText(PointLabels(metrics.resource, plain, "")), "",
                 1, base::Time(), plain);
    families.push_back(std::move(info));
  }
  for (const ScopeMetrics& scope : metrics.scopes) {
    for (const Metrics& metric : scope.metrics) {
      Family family{.name = PrometheusFamilyName(metric, options), .text = {}};
      if (base::Error err = AppendPrometheusFamily(metric, options, family.text, scope.scope)) {
        if (errors) errors->push_back(err);
        continue;
      }
      families.push_back(std::move(family));
    }
  }
  if (options.registry_order) {
    // Stable, so of two families of one name the one collected first comes first and stays.
    std::stable_sort(families.begin(), families.end(),
                     [](const Family& a, const Family& b) { return a.name < b.name; });
  }
  std::string out;
  const std::string* previous = nullptr;
  for (const Family& family : families) {
    if (options.registry_order && previous && *previous == family.name) {
      if (errors) {
        errors->push_back(base::Errorf("%w: %s", ErrDuplicateFamily, family.name));
      }
      continue;
    }
    out += family.text;
    previous = &family.name;
  }
  return out;
}

}  // namespace tandry::metricsdk
