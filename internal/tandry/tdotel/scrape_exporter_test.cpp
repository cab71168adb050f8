/*
 * Tests the metrics page end to end: instruments on a private provider are recorded,
 * ScrapeExporter renders them, and the text is compared in whole or in part. The fixture owns the
 * clock, provider, meter, log capture and exporter, so the tests in it share no metrics. One test
 * holds a collection open with a blocking callback to prove that callers share it. Several pages
 * also pass through exposition_check::Check, which returns an empty string for text it accepts and
 * has a test of its own at the end.
 */
#include "internal/tandry/tdotel/scrape_exporter.h"

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/manual_clock.h"
#include "base/thread_annotations.h"
#include "eventlog/writer.h"
#include "internal/tandry/tdotel/exposition_check_test.h"

namespace tandry::tdotel {
namespace scrape_exporter_test {

using Json = nlohmann::json;

// Stores log entries as parsed JSON under a lock, since pages are also requested from several
// threads.
class LinesWriter final : public eventlog::Writer {
 public:
  eventlog::WriteResult Write(std::span<const char> p) override {
    base::MutexLock lock(mu_);
    lines_.push_back(Json::parse(std::string(p.begin(), p.end())));
    return {p.size(), nullptr};
  }
  std::vector<Json> WithMessage(std::string_view message) {
    base::MutexLock lock(mu_);
    std::vector<Json> out;
    for (const Json& line : lines_) {
      // The default "" lets an entry without a message field count as no match instead of
      // throwing.
      if (line.value("message", "") == message) out.push_back(line);
    }
    return out;
  }

 private:
  base::Mutex mu_;
  std::vector<Json> lines_ GUARDED_BY(mu_);
};

// Both keys contain a dot, which becomes an underscore on the page: tandry.id is expected as
// tandry_id.
const metricsdk::AttributeSet kGlobals{metricsdk::String("tandry.session_uuid", "5f1c"),
                                       metricsdk::String("tandry.id", "inst-1")};

// Must equal the exporter's log text exactly, as WithMessage compares whole messages.
constexpr char kLeftOut[] =
    "Left a metric out of the metrics page: an earlier metric has the same name there.";

// Declaration order matters here: provider_ is built on clock_ and exporter_ attaches its reader
// to provider_. Destruction runs in reverse, so the provider outlives the exporter as its
// constructor requires.
class ScrapeExporterTest : public ::testing::Test {
 protected:
  base::ManualClock clock_;
  metricsdk::MeterProvider provider_{
      clock_, metricsdk::AttributeSet{metricsdk::String("service.name", "tandry"),
                                      metricsdk::String("host.name", "host-1")}};
  metricsdk::Meter meter_ = provider_.GetMeter("tandry");
  std::shared_ptr<LinesWriter> out_ = std::make_shared<LinesWriter>();
  ScrapeExporter exporter_{provider_, shared::logger::NewLogger(out_, eventlog::DebugLevel)};
};

// Waits (without a limit) until done() holds; the test's own threads get there.
template <class Pred>
void AwaitState(Pred done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(ScrapeExporterTest, ConcurrentPagesShareOneCollectionAndAGoneCallerStops) {
  auto gauge = meter_.Int64ObservableGauge("tandry_slow");
  std::atomic<int> collections{0};
  // Holds the callback, and with it the collection, open until the test calls set_value.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  metricsdk::Registration reg = meter_.RegisterCallback(
      [&](metricsdk::Observer& o) -> base::Error {
        ++collections;
        released.wait();
        o.ObserveInt64(gauge, 7, kGlobals);
        return nullptr;
      },
      {gauge});

  constexpr int kJoiners = 8;
  // Sized up front with one slot per thread, so the threads write to separate elements and the
  // vector never reallocates under them.
  std::vector<ScrapePage> pages(kJoiners + 1);
  std::vector<std::thread> threads;
  threads.emplace_back([&] { pages[0] = exporter_.Page(); });
  // Once the callback has started, the first thread is certainly the leader and its collection is
  // in flight, so callers started from here on must join it.
  AwaitState([&] { return collections.load() == 1; });
  for (int i = 1; i <= kJoiners; ++i) {
    threads.emplace_back([&, i] { pages[i] = exporter_.Page(); });
  }
  // All eight joiners have to be waiting before the release; one that came late would start a
  // second collection and break the count of 1.
  AwaitState([&] { return exporter_.WaitingForTest() == kJoiners; });
  // A caller whose client goes away stops waiting while the collection still runs.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  ScrapePage gone;
  // The thread gets its own copy of the context, while cancel stays with the test.
  std::thread leaving([&, ctx = ctx] { gone = exporter_.Page(ctx); });
  // Waits for the ninth waiter, so that the cancellation hits a caller already blocked on the
  // shared collection and not one that has yet to enter Page.
  AwaitState([&] { return exporter_.WaitingForTest() == kJoiners + 1; });
  cancel();
  // This join returns while release is still unset, which proves that the caller left without the
  // collection finishing.
  leaving.join();
  EXPECT_EQ(gone.status, 503);
  EXPECT_EQ(gone.body, "");

  release.set_value();
  // The pages may be read only after the joins, as each thread writes its slot last.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(collections.load(), 1);
  EXPECT_NE(pages[0].body.find("tandry_slow{"), std::string::npos) << pages[0].body;
  for (const ScrapePage& p : pages) {
    EXPECT_EQ(p.status, 200);
    EXPECT_EQ(p.body, pages[0].body);
  }
  // A page asked for afterwards collects anew.
  EXPECT_EQ(exporter_.Page().body, pages[0].body);
  // The shared future stays ready once set, so this second collection runs through the callback
  // without blocking.
  EXPECT_EQ(collections.load(), 2);
  reg.Unregister();
}

TEST_F(ScrapeExporterTest, WritesThePageAScrapeExpects) {
  auto ping = meter_.Int64Histogram("tandry_src_ping_latency",
                                    {.unit = "ms",
                                     .description = "Round-trip time of a successful source ping.",
                                     .bucket_boundaries = {25, 100, 250, 500, 1000}});
  // The samples 20 and 300 give the sum 320 and the count 2 expected below.
  ping.Record(20, kGlobals);
  ping.Record(300, kGlobals);
  meter_.Int64Counter("tandry_src_unavailable").Add(2, kGlobals);
  // The units decide the name endings: "%" becomes _percent and "s" becomes _seconds, while
  // "{ticket}" and the "1" of the ratio gauge add nothing.
  meter_.Int64Gauge("tandry_host_cpu_usage", {.unit = "%"}).Record(42, kGlobals);
  meter_.Int64UpDownCounter("tandry_tickets", {.unit = "{ticket}"}).Add(3);
  meter_.Float64Histogram("tandry_batch", {.unit = "s"}).Record(7.5);
  meter_.Float64Gauge("tandry_ratio", {.unit = "1"}).Record(0.25);
  // Help text needs its backslash and newline escaped; the label value needs its double quote
  // escaped as well.
  meter_.Int64Gauge("tandry_escapes", {.description = "back\\slash and\nnewline"})
      .Record(1, metricsdk::AttributeSet{metricsdk::String("path", "a\"b\\c\nd")});
  // Two names that come out as one family: the first made is kept.
  meter_.Int64Counter("tandry.dup").Add(1);
  meter_.Int64Counter("tandry_dup").Add(5);
  // Has no points, so the expected page does not mention it.
  meter_.Int64Counter("tandry_never_recorded");

  const std::string scope = R"(otel_scope_name="tandry",otel_scope_version="")";
  const std::string labels = scope + R"(,tandry_id="inst-1",tandry_session_uuid="5f1c")";
  std::string batch_buckets;
  // No boundaries were declared for this histogram, so the default ones apply. The single sample
  // 7.5 lies above 5 and below 10: the buckets 0 and 5 hold 0, and each from 10 upwards holds 1.
  for (const char* le : {"0", "5"}) {
    batch_buckets += "tandry_batch_seconds_bucket{" + scope + ",le=\"" + le + "\"} 0\n";
  }
  for (const char* le : {"10", "25", "50", "75", "100", "250", "500", "750", "1000", "2500", "5000",
                         "7500", "10000", "+Inf"}) {
    batch_buckets += "tandry_batch_seconds_bucket{" + scope + ",le=\"" + le + "\"} 1\n";
  }
  std::string ping_buckets;
  // Buckets are cumulative: 20 counts from le="25" on and 300 from le="500" on, so the count is 1
  // up to 250 and 2 after that.
  for (auto [le, n] : std::vector<std::pair<const char*, int>>{
           {"25", 1}, {"100", 1}, {"250", 1}, {"500", 2}, {"1000", 2}, {"+Inf", 2}}) {
    ping_buckets += "tandry_src_ping_latency_milliseconds_bucket{" + labels + ",le=\"" + le +
                    "\"} " + std::to_string(n) + "\n";
  }
  // The whole page is compared, so family order, label order and the empty help lines count too.
  // Families come in name order, not in the order they were made above.
  const std::string want =
      "# HELP tandry_batch_seconds \n"
      "# TYPE tandry_batch_seconds histogram\n" +
      batch_buckets + "tandry_batch_seconds_sum{" + scope + "} 7.5\n" +
      "tandry_batch_seconds_count{" + scope + "} 1\n" +
      "# HELP tandry_dup_total \n"
      "# TYPE tandry_dup_total counter\n"
      "tandry_dup_total{" +
      scope + "} 1\n" +
      "# HELP tandry_escapes back\\\\slash and\\nnewline\n"
      "# TYPE tandry_escapes gauge\n"
      "tandry_escapes{" +
      scope + ",path=\"a\\\"b\\\\c\\nd\"} 1\n" +
      "# HELP tandry_host_cpu_usage_percent \n"
      "# TYPE tandry_host_cpu_usage_percent gauge\n"
      "tandry_host_cpu_usage_percent{" +
      labels + "} 42\n" +
      "# HELP tandry_ratio \n"
      "# TYPE tandry_ratio gauge\n"
      "tandry_ratio{" +
      scope + "} 0.25\n" +
      "# HELP tandry_src_ping_latency_milliseconds Round-trip time of a successful source ping.\n"
      "# TYPE tandry_src_ping_latency_milliseconds histogram\n" +
      ping_buckets + "tandry_src_ping_latency_milliseconds_sum{" + labels + "} 320\n" +
      "tandry_src_ping_latency_milliseconds_count{" + labels + "} 2\n" +
      "# HELP tandry_src_unavailable_total \n"
      "# TYPE tandry_src_unavailable_total counter\n"
      "tandry_src_unavailable_total{" +
      labels + "} 2\n" +
      "# HELP tandry_tickets \n"
      "# TYPE tandry_tickets gauge\n"
      "tandry_tickets{" +
      scope + "} 3\n" +
      "# HELP target_info Target metadata\n"
      "# TYPE target_info gauge\n"
      "target_info{host_name=\"host-1\",service_name=\"tandry\"} 1\n";

  ScrapePage page = exporter_.Page();
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(page.body, want);
  EXPECT_EQ(exposition_check::Check(page.body), "");

  // The family left out is reported once, however often the page is served.
  EXPECT_EQ(exporter_.Page().body, want);
  std::vector<Json> left_out = out_->WithMessage(kLeftOut);
  ASSERT_EQ(left_out.size(), 1u);
  EXPECT_EQ(left_out[0]["level"], "warn");
  // The report must name the family as it appears on the page, suffix included, not the
  // instrument's own name.
  EXPECT_NE(left_out[0].dump().find("tandry_dup_total"), std::string::npos);
}

// A label may appear only once in a sample, so when a.b and a_b both become a_b their values are
// joined as "1;2" instead of being written twice.
TEST_F(ScrapeExporterTest, KeysThatSanitiseToOneLabelShareIt) {
  meter_.Int64Counter("tandry_merged")
      .Add(1,
           metricsdk::AttributeSet{metricsdk::String("a.b", "1"), metricsdk::String("a_b", "2")});
  const std::string body = exporter_.Page().body;
  EXPECT_NE(body.find(R"(tandry_merged_total{a_b="1;2",otel_scope_name="tandry")"),
            std::string::npos)
      << body;
  EXPECT_EQ(exposition_check::Check(body), "");
}

TEST_F(ScrapeExporterTest, SamplesOrderByLabelValuesAndCallbacksStillReport) {
  auto lag = meter_.Int64ObservableGauge("tandry_lag", {.unit = "s"});
  base::Error err;
  metricsdk::Registration reg = meter_.RegisterCallback(
      [&](metricsdk::Observer& o) {
        // Reported with src first, though the page must show dst first, because samples sort by
        // label value.
        o.ObserveInt64(lag, 9, metricsdk::AttributeSet{metricsdk::String("side", "src")});
        o.ObserveInt64(lag, 4, metricsdk::AttributeSet{metricsdk::String("side", "dst")});
        // The callback returns its error after both observations. The two values must still be on
        // the page, and the failure must be logged once for the one page requested.
        return base::New("one reading failed");
      },
      {lag}, &err);
  ASSERT_EQ(err, nullptr);
  const std::string body = exporter_.Page().body;
  const size_t dst = body.find(R"(side="dst"} 4)");
  const size_t src = body.find(R"(side="src"} 9)");
  ASSERT_NE(dst, std::string::npos) << body;
  ASSERT_NE(src, std::string::npos) << body;
  EXPECT_LT(dst, src);
  EXPECT_EQ(
      out_->WithMessage("An observation callback failed while metrics were collected.").size(), 1u);
}

TEST_F(ScrapeExporterTest, PageIsEmptyAfterShutdown) {
  meter_.Int64Counter("tandry_src_unavailable").Add(1);
  // Shows that the page had content before the shutdown, so the empty body afterwards is due to
  // Shutdown.
  ASSERT_FALSE(exporter_.Page().body.empty());
  exporter_.Shutdown();
  ScrapePage page = exporter_.Page();
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "");
}

TEST(ExpositionCheck, RefusesWhatAScraperRefuses) {
  struct Case {
    const char* name;
    const char* text;
  };
  // Each text breaks a single rule, so a non-empty result can be traced to the rule its row names;
  // "a 1,5", for instance, fails because the comma is not part of a number.
  const std::vector<Case> cases = {
      {"repeated family", "# TYPE a gauge\na 1\n# TYPE b gauge\nb 1\n# TYPE a gauge\na 2\n"},
      {"repeated label", "a{x=\"1\",x=\"2\"} 1\n"},
      {"raw quote in a value", "a{x=\"q\"q\"} 1\n"},
      {"bad escape", "a{x=\"\\t\"} 1\n"},
      {"bad value", "a 1,5\n"},
      {"bucket without le", "# TYPE h histogram\nh_bucket 1\n"},
      {"repeated series", "a{x=\"1\"} 1\na{x=\"1\"} 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(exposition_check::Check(c.text), "");
  }
  // The counterpart that must pass: escaped backslash and newline in the help text, an escaped
  // quote in a label value, and 17 as a timestamp after the value 1. It guards against a checker
  // that refuses everything.
  EXPECT_EQ(exposition_check::Check("# HELP a x\\\\y\\n\n# TYPE a counter\na{x=\"\\\"\"} 1 17\n"),
            "");
}

}  // namespace scrape_exporter_test
}  // namespace tandry::tdotel
