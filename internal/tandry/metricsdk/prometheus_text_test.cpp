/*
 * Checks the text encoder at two levels: hand-built families go through AppendPrometheusFamily,
 * and a collection recorded through a MeterProvider goes through EncodePrometheusText. The helpers
 * at the top fill in the metric, data point and option structs, so a test states little more than
 * the fields it is about. A base::Error is true when it holds a failure, which is why calls
 * expected to succeed sit in ASSERT_FALSE. Expected text is compared exactly, down to label order
 * and trailing spaces, so a change in layout shows up here.
 */
#include "internal/tandry/metricsdk/prometheus_text.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/manual_clock.h"
#include "internal/tandry/metricsdk/meter_provider.h"

namespace tandry::metricsdk {
namespace prometheus_text_test {

InstrumentOptions Options(std::string unit, std::string description,
                          std::vector<double> bounds = {}) {
  InstrumentOptions opts;
  opts.unit = std::move(unit);
  opts.description = std::move(description);
  opts.bucket_boundaries = std::move(bounds);
  return opts;
}

// Returns a family without data points. The caller must add one to the vector that fits the kind,
// histogram_points for kHistogram and points for the others, because the encoder refuses a family
// that has none.
Metrics Family(std::string name, DataKind kind, std::string unit = "", bool monotonic = false) {
  Metrics m;
  m.name = std::move(name);
  m.unit = std::move(unit);
  m.data_kind = kind;
  m.is_monotonic = monotonic;
  return m;
}

NumberDataPoint Point(AttributeSet attrs, Number value) {
  NumberDataPoint p;
  p.attributes = std::move(attrs);
  p.value = value;
  return p;
}

// counts holds one number per bucket, not running totals, and is one longer than bounds: the last
// number is for values above the highest bound. The encoder does the adding up.
HistogramDataPoint HistPoint(AttributeSet attrs, std::vector<double> bounds,
                             std::vector<uint64_t> counts, uint64_t count, Number sum) {
  HistogramDataPoint p;
  p.attributes = std::move(attrs);
  p.bounds = std::move(bounds);
  p.bucket_counts = std::move(counts);
  p.count = count;
  p.sum = sum;
  return p;
}

PrometheusTextOptions TextOptions(bool timestamps, bool suffixes) {
  PrometheusTextOptions options;
  options.with_timestamps = timestamps;
  options.add_name_suffixes = suffixes;
  return options;
}

const AttributeSet kGlobal{String("tandry.id", "inst-1"), String("tandry.session_uuid", "u-1")};

// A small collection made through the SDK, as the metrics log writes it.
TEST(PrometheusText, EncodesASmallCollection) {
  // A manual clock fixes the collection time, so the timestamp at the end of each sample line can
  // be written out in the expected text.
  base::ManualClock clock(base::Time::UnixMilli(1'700'000'000'123));
  MeterProvider provider(clock);
  // With the default boundaries off, a histogram created without its own, like tandry_plain below,
  // has the +Inf bucket and no other.
  auto reader = provider.NewReader({.default_histogram_boundaries = false});
  Meter meter = provider.GetMeter("tandry");
  auto events = meter.Int64Counter("tandry_events_applied", Options("", "Events applied."));
  auto gauge = meter.Int64Gauge("tandry_phase");
  auto ping = meter.Int64Histogram("tandry_src_ping_latency",
                                   Options("ms", "Ping latency.", {25, 100, 250, 500, 1000}));
  auto plain = meter.Float64Histogram("tandry_plain");
  // Nothing is recorded on this instrument, so its family reaches the encoder without points and
  // exercises the error path.
  auto unused = meter.Int64UpDownCounter("tandry_unused");
  events.Add(3, AttributeSet({String("clientType", "source"), String("tandry.id", "inst-1")}));
  gauge.Record(7, kGlobal);
  ping.Record(20);
  ping.Record(300);
  plain.Record(0.25);

  ResourceMetrics rm;
  ASSERT_FALSE(reader->Collect(&rm));
  std::vector<base::Error> errors;
  // Timestamps are on and suffixes off, so the counter keeps its plain name and gets no "_total".
  const std::string text = EncodePrometheusText(rm, TextOptions(true, false), &errors);
  // Buckets are cumulative: 20 falls under le="25" and 300 under le="500", so the counts run 1, 1,
  // 1, 2, 2, 2 and the sum is 320. Families come in the order the instruments were created, and
  // one without a description still gets a HELP line, ending in a space.
  EXPECT_EQ(text,
            "# HELP tandry_events_applied Events applied.\n"
            "# TYPE tandry_events_applied counter\n"
            "tandry_events_applied{clientType=\"source\",tandry_id=\"inst-1\"} 3 1700000000123\n"
            "# HELP tandry_phase \n"
            "# TYPE tandry_phase gauge\n"
            "tandry_phase{tandry_id=\"inst-1\",tandry_session_uuid=\"u-1\"} 7 1700000000123\n"
            "# HELP tandry_src_ping_latency Ping latency.\n"
            "# TYPE tandry_src_ping_latency histogram\n"
            "tandry_src_ping_latency_bucket{le=\"25\"} 1 1700000000123\n"
            "tandry_src_ping_latency_bucket{le=\"100\"} 1 1700000000123\n"
            "tandry_src_ping_latency_bucket{le=\"250\"} 1 1700000000123\n"
            "tandry_src_ping_latency_bucket{le=\"500\"} 2 1700000000123\n"
            "tandry_src_ping_latency_bucket{le=\"1000\"} 2 1700000000123\n"
            "tandry_src_ping_latency_bucket{le=\"+Inf\"} 2 1700000000123\n"
            "tandry_src_ping_latency_sum 320 1700000000123\n"
            "tandry_src_ping_latency_count 2 1700000000123\n"
            "# HELP tandry_plain \n"
            "# TYPE tandry_plain histogram\n"
            "tandry_plain_bucket{le=\"+Inf\"} 1 1700000000123\n"
            "tandry_plain_sum 0.25 1700000000123\n"
            "tandry_plain_count 1 1700000000123\n");
  // The up-down counter without points is refused and left out.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Message(), "MetricFamily has no metrics: tandry_unused");
  (void)unused;
}

// The attributes are given as b, a and must come out sorted, with le after them rather than in its
// alphabetical place. The bucket counts {1, 2} become 1 for le="0.5" and 1 + 2 = 3 for +Inf.
TEST(PrometheusText, HistogramLabelsComeBeforeLe) {
  Metrics m = Family("h", DataKind::kHistogram);
  m.histogram_points.push_back(
      HistPoint(AttributeSet({String("b", "2"), String("a", "1")}), {0.5}, {1, 2}, 3, 2.5));
  std::string out;
  ASSERT_FALSE(AppendPrometheusFamily(m, {}, out));
  EXPECT_EQ(out,
            "# HELP h \n"
            "# TYPE h histogram\n"
            "h_bucket{a=\"1\",b=\"2\",le=\"0.5\"} 1\n"
            "h_bucket{a=\"1\",b=\"2\",le=\"+Inf\"} 3\n"
            "h_sum{a=\"1\",b=\"2\"} 2.5\n"
            "h_count{a=\"1\",b=\"2\"} 3\n");
}

// HELP text and label values follow different escaping rules. Both escape backslash and newline,
// but a double quote is escaped only in a label value, where it would otherwise end the string; in
// HELP it stays as it is. In names '.', '-' and '/' turn into '_', and so does the leading digit
// of "0key", giving "_key".
TEST(PrometheusText, EscapesHelpAndLabelValuesAndSanitisesNames) {
  Metrics m = Family("tandry.src-ops/x", DataKind::kGauge);
  m.description = "a \\ \"b\"\nc";
  m.is_float = true;
  m.points.push_back(
      Point(AttributeSet({String("0key", "q\"\\\nz"), Float64("source.ratio", 0.5)}), 1e21));
  std::string out;
  ASSERT_FALSE(AppendPrometheusFamily(m, {}, out));
  EXPECT_EQ(out,
            "# HELP tandry_src_ops_x a \\\\ \"b\"\\nc\n"
            "# TYPE tandry_src_ops_x gauge\n"
            "tandry_src_ops_x{_key=\"q\\\"\\\\\\nz\",source_ratio=\"0.5\"} 1e+21\n");
}

TEST(PrometheusText, NameSuffixes) {
  struct Case {
    const char* name;
    const char* unit;
    DataKind kind;
    bool monotonic;
    const char* want;
  };
  // The unit goes before "_total" even when the name already ends in "_total", so
  // tandry_copy_total in "By" becomes tandry_copy_bytes_total. A suffix already there is not
  // doubled, and a unit in braces such as "{event}" adds none.
  const Case cases[] = {
      {"tandry_copy", "By", DataKind::kSum, true, "tandry_copy_bytes_total"},
      {"tandry_copy_total", "By", DataKind::kSum, true, "tandry_copy_bytes_total"},
      {"tandry_copy_bytes", "By", DataKind::kSum, true, "tandry_copy_bytes_total"},
      {"tandry_events", "{event}", DataKind::kSum, true, "tandry_events_total"},
      {"tandry_inflight", "", DataKind::kSum, false, "tandry_inflight"},
      {"tandry_lag", "s", DataKind::kGauge, false, "tandry_lag_seconds"},
      {"tandry_ping", "ms", DataKind::kHistogram, false, "tandry_ping_milliseconds"},
      {"tandry_share", "1", DataKind::kGauge, false, "tandry_share_ratio"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Metrics m = Family(c.name, c.kind, c.unit, c.monotonic);
    if (c.kind == DataKind::kHistogram) {
      m.histogram_points.push_back(HistPoint({}, {}, {0}, 0, int64_t{0}));
    } else {
      m.points.push_back(Point({}, int64_t{1}));
    }
    std::string with, without;
    ASSERT_FALSE(AppendPrometheusFamily(m, TextOptions(false, true), with));
    ASSERT_FALSE(AppendPrometheusFamily(m, {}, without));
    // The first line is enough to check the name. These families have no description, hence the
    // space that ends the expected line.
    EXPECT_EQ(with.substr(0, with.find('\n')), std::string("# HELP ") + c.want + " ");
    EXPECT_EQ(without.substr(0, without.find('\n')), std::string("# HELP ") + c.name + " ");
  }
}

TEST(PrometheusText, FormatsFloatsAsTheExpositionFormatDoes) {
  struct Case {
    double v;
    const char* want;
  };
  // Negative zero loses its sign, and 1e6 takes an exponent where 123456.5 does not. The last
  // literal, 2^53 + 1, has no double of its own and is rounded to 9007199254740992 before the
  // formatter sees it.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1, "-1"},
      {320, "320"},
      {0.1, "0.1"},
      {1e6, "1e+06"},
      {123456.5, "123456.5"},
      {1e-7, "1e-07"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {9007199254740993.0, "9.007199254740992e+15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatPrometheusFloat(c.v), c.want);
  }
}

// With no scopes and no target_info requested, the page is an empty string, without even a comment
// line.
TEST(PrometheusText, EmptyCollectionWritesNothing) {
  EXPECT_EQ(EncodePrometheusText(ResourceMetrics(), {}), "");
}

}  // namespace prometheus_text_test
}  // namespace tandry::metricsdk
