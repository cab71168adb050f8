/*
 * Runs the exporter against two kinds of output. The fixture tests build it with NewFileExporter
 * over a real log in a temporary directory, record on instruments, collect with the reader's
 * ForceFlush and read the file back as JSON lines. The plain tests hand it in-memory writers and
 * metrics built by hand, so they can choose what closing and syncing return. The application log
 * goes to memory in both, because several outcomes show only there, as debug lines. A manual clock
 * gives the fixture's samples exact timestamps, and the last test makes both possible log
 * directories unusable.
 */
#include "internal/tandry/fileexporter/file_exporter.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/manual_clock.h"
#include "base/thread_annotations.h"
#include "eventlog/writer.h"
#include "internal/tandry/metricsdk/meter_provider.h"
#include "internal/tandry/metricsdk/periodic_reader.h"
#include "shared/logger/log_files.h"

namespace tandry::fileexporter {
namespace file_exporter_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Every line written, parsed; optionally closable or syncable with a chosen outcome.
class LinesWriter : public eventlog::Writer {
 public:
  // Each call must carry exactly one JSON document: parse throws on a partial line or on two
  // joined ones, so the framing of the log is checked along the way.
  eventlog::WriteResult Write(std::span<const char> p) override {
    base::MutexLock lock(mu_);
    lines_.push_back(Json::parse(std::string(p.begin(), p.end())));
    return {p.size(), nullptr};
  }
  // Compares the whole message, final period included. A line without a message counts as having
  // an empty one instead of throwing.
  std::vector<Json> WithMessage(std::string_view message) {
    base::MutexLock lock(mu_);
    std::vector<Json> out;
    for (const Json& line : lines_) {
      if (line.value("message", "") == message) out.push_back(line);
    }
    return out;
  }
  // Returns a copy taken under the lock, so a test can walk the lines without holding it.
  std::vector<Json> Lines() {
    base::MutexLock lock(mu_);
    return lines_;
  }

 private:
  base::Mutex mu_;
  std::vector<Json> lines_ GUARDED_BY(mu_);
};

// A writer with both optional operations, each returning the one result given at construction. A
// plain LinesWriter has neither, which gives the tests their "no close" and "no sync" cases.
class ClosableSyncableWriter final : public LinesWriter, public eventlog::Closer, public Syncer {
 public:
  explicit ClosableSyncableWriter(base::Error result) : result_(std::move(result)) {}
  base::Error Close() override {
    ++closes;
    return result_;
  }
  base::Error Sync() override {
    ++syncs;
    return result_;
  }
  // The counters are outside the lock: the tests call Shutdown and ForceFlush, and read the
  // counts, from their own thread.
  int closes = 0;
  int syncs = 0;

 private:
  const base::Error result_;
};

class TempDir {
 public:
  // mkdtemp overwrites the six X characters in place with a unique suffix, so the template has to
  // be a mutable string.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "file_exporter_test.XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // An empty name is handled apart because joining a path with an empty one would add a trailing
  // separator.
  std::string Path(std::string_view name = "") const {
    return name.empty() ? path_ : (fs::path(path_) / name).string();
  }

 private:
  std::string path_;
};

// The messages of the metrics log's lines, read back from the file.
std::vector<std::string> MetricsLogMessages(const std::string& dir) {
  // A file that does not exist reads like an empty one: the stream fails at once and the result is
  // an empty vector. Line breaks inside a message are escaped in JSON, so one physical line is one
  // log line.
  std::vector<std::string> out;
  std::ifstream in(fs::path(dir) / shared::logger::kMetricsLogFileName);
  for (std::string line; std::getline(in, line);) {
    out.push_back(Json::parse(line).at("message").get<std::string>());
  }
  return out;
}

// The session attribute is declared first, yet the expected text has tandry_id first: labels come
// out sorted by name, with the dots turned into underscores.
const metricsdk::AttributeSet kGlobals{metricsdk::String("tandry.session_uuid", "5f1c"),
                                       metricsdk::String("tandry.id", "inst-1")};

// A provider on a manual clock, and an exporter over the real metrics log of a temporary
// directory, collected by a periodic reader that the test flushes.
class FileExporterTest : public ::testing::Test {
 protected:
  // The exporter has to exist before the reader that is given it. A failed assertion here keeps
  // the test body from running with an empty reader_.
  void SetUp() override {
    auto exporter = NewFileExporter(app_logger_, dir_.Path());
    ASSERT_TRUE(exporter.has_value()) << exporter.error().Message();
    exporter_ = *exporter;
    reader_.emplace(provider_, exporter_,
                    metricsdk::PeriodicReaderOptions{
                        .interval = std::chrono::seconds(30), .clock = &clock_, .on_error = {}});
  }

  // The order of the members matters: provider_ is built from clock_, meter_ from provider_, and
  // app_logger_ from app_out_. reader_ comes last and is therefore destroyed first, while the
  // clock, provider and exporter it was given still exist.
  base::ManualClock clock_;
  metricsdk::MeterProvider provider_{clock_};
  metricsdk::Meter meter_ = provider_.GetMeter("tandry");
  TempDir dir_;
  std::shared_ptr<LinesWriter> app_out_ = std::make_shared<LinesWriter>();
  shared::logger::Logger app_logger_ = shared::logger::NewLogger(app_out_, eventlog::DebugLevel);
  std::shared_ptr<FileExporter> exporter_;
  std::optional<metricsdk::PeriodicReader> reader_;
};

// Covers in one export a histogram with buckets, one without, a gauge, and a counter that has no
// point. The expected text also fixes the order of the metrics, which is the order in which the
// instruments were made.
TEST_F(FileExporterTest, WritesOneLineOfPrometheusTextPerExport) {
  auto ping = meter_.Int64Histogram("tandry_src_ping_latency",
                                    {.unit = "ms",
                                     .description = "Round-trip time of a successful source ping.",
                                     .bucket_boundaries = {25, 100, 250, 500, 1000}});
  // No boundaries are given, so 0.5 and 1200 both land in the single +Inf bucket, with the sum
  // 1200.5 and the count 2.
  auto batch = meter_.Float64Histogram("tandry_batch_seconds", {.unit = "s"});
  auto gauge = meter_.Int64Gauge("tandry_overall_lag_seconds", {.unit = "s"});
  meter_.Int64Counter("tandry_never_recorded");
  // Buckets are cumulative: 20 is counted from le="25" on and 300 from le="500" on, which gives 1,
  // 1, 1, 2, 2, 2 and the sum 320.
  ping.Record(20, kGlobals);
  ping.Record(300, kGlobals);
  batch.Record(0.5);
  batch.Record(1200);
  gauge.Record(7, kGlobals);

  ASSERT_EQ(reader_->ForceFlush(base::Context::Background()), nullptr);

  // An instrument without a description still gets a HELP line, which then ends in a space. The
  // units "ms" and "s" are not added to the names.
  EXPECT_THAT(
      MetricsLogMessages(dir_.Path()),
      ::testing::ElementsAre(
          "# HELP tandry_src_ping_latency Round-trip time of a successful source ping.\n"
          "# TYPE tandry_src_ping_latency histogram\n"
          "tandry_src_ping_latency_bucket{tandry_id=\"inst-1\",tandry_session_uuid=\"5f1c\","
          "le=\"25\"} 1 1700000000000\n"
          "tandry_src_ping_latency_bucket{tandry_id=\"inst-1\",tandry_session_uuid=\"5f1c\","
          "le=\"100\"} 1 1700000000000\n"
          "tandry_src_ping_latency_bucket{tandry_id=\"inst-1\",tandry_session_uuid=\"5f1c\","
          "le=\"250\"} 1 1700000000000\n"
          "tandry_src_ping_latency_bucket{tandry_id=\"inst-1\",tandry_session_uuid=\"5f1c\","
          "le=\"500\"} 2 1700000000000\n"
          "tandry_src_ping_latency_bucket{tandry_id=\"inst-1\",tandry_session_uuid=\"5f1c\","
          "le=\"1000\"} 2 1700000000000\n"
          "tandry_src_ping_latency_bucket{tandry_id=\"inst-1\",tandry_session_uuid=\"5f1c\","
          "le=\"+Inf\"} 2 1700000000000\n"
          "tandry_src_ping_latency_sum{tandry_id=\"inst-1\",tandry_session_uuid=\"5f1c\"} "
          "320 1700000000000\n"
          "tandry_src_ping_latency_count{tandry_id=\"inst-1\",tandry_session_uuid=\"5f1c\"} "
          "2 1700000000000\n"
          "# HELP tandry_batch_seconds \n"
          "# TYPE tandry_batch_seconds histogram\n"
          "tandry_batch_seconds_bucket{le=\"+Inf\"} 2 1700000000000\n"
          "tandry_batch_seconds_sum 1200.5 1700000000000\n"
          "tandry_batch_seconds_count 2 1700000000000\n"
          "# HELP tandry_overall_lag_seconds \n"
          "# TYPE tandry_overall_lag_seconds gauge\n"
          "tandry_overall_lag_seconds{tandry_id=\"inst-1\",tandry_session_uuid=\"5f1c\"} 7 "
          "1700000000000\n"));

  // The instrument without points is left out without a line: it has only not recorded yet.
  for (const Json& line : app_out_->Lines()) {
    EXPECT_THAT(line.dump(), Not(HasSubstr("tandry_never_recorded")));
  }
}

// The second export must show running totals, not changes since the first: 2 + 1 = 3 for the
// counter and 3 - 5 = -2 for the up-down counter. The latter is typed as a gauge, since a
// Prometheus counter may not fall.
TEST_F(FileExporterTest, TotalsAreCumulativeAcrossExports) {
  auto unavailable = meter_.Int64Counter("tandry_src_unavailable");
  auto in_flight = meter_.Int64UpDownCounter("tandry_in_flight");
  unavailable.Add(2);
  in_flight.Add(3);
  ASSERT_EQ(reader_->ForceFlush(base::Context::Background()), nullptr);
  // One second moves the second export's timestamp from 1700000000000 to 1700000001000 and stays
  // well below the reader's 30 second interval, so only the explicit flushes are expected to
  // write.
  clock_.Advance(std::chrono::seconds(1));
  unavailable.Add(1);
  in_flight.Add(-5);
  ASSERT_EQ(reader_->ForceFlush(base::Context::Background()), nullptr);

  std::vector<std::string> messages = MetricsLogMessages(dir_.Path());
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1],
            "# HELP tandry_src_unavailable \n"
            "# TYPE tandry_src_unavailable counter\n"
            "tandry_src_unavailable 3 1700000001000\n"
            "# HELP tandry_in_flight \n"
            "# TYPE tandry_in_flight gauge\n"
            "tandry_in_flight -2 1700000001000\n");
}

// Reaches the empty case in two ways: through the reader with an instrument that never recorded,
// and directly with metrics that hold no scope at all.
TEST_F(FileExporterTest, AnExportWithoutPointsWritesNothing) {
  meter_.Int64Counter("tandry_src_unavailable");
  ASSERT_EQ(reader_->ForceFlush(base::Context::Background()), nullptr);
  EXPECT_EQ(exporter_->Export(base::Context::Background(), metricsdk::ResourceMetrics{}), nullptr);
  EXPECT_TRUE(MetricsLogMessages(dir_.Path()).empty());
}

// The line break in the text must survive inside the message without splitting the log line in
// two.
TEST_F(FileExporterTest, LogTestMessageWritesOneLine) {
  exporter_->LogTestMessage("metrics log check\nsecond line");
  EXPECT_THAT(MetricsLogMessages(dir_.Path()),
              ::testing::ElementsAre("metrics log check\nsecond line"));
}

TEST(FileExporter, DataOfAnUnknownKindIsLeftOut) {
  auto app_out = std::make_shared<LinesWriter>();
  auto metrics_out = std::make_shared<LinesWriter>();
  FileExporter exporter(shared::logger::NewLogger(app_out, eventlog::DebugLevel),
                        shared::logger::NewLogger(metrics_out, eventlog::InfoLevel));
  metricsdk::ResourceMetrics rm;
  // The value 7 is cast in by hand and comes back in the debug line as metricsdk.DataKind(7).
  metricsdk::Metrics odd{.name = "tandry_odd", .data_kind = static_cast<metricsdk::DataKind>(7)};
  odd.points.push_back({.value = int64_t{1}});
  metricsdk::Metrics fine{.name = "tandry_fine", .data_kind = metricsdk::DataKind::kGauge};
  // Placed after the odd metric, so its output proves that skipping one metric does not end the
  // export. Value 4 at 5 ms gives the sample "tandry_fine 4 5".
  fine.points.push_back({.time = base::Time::UnixMilli(5), .value = int64_t{4}});
  rm.scopes.push_back({.scope = "tandry", .metrics = {odd, fine}});

  EXPECT_EQ(exporter.Export(base::Context::Background(), rm), nullptr);

  std::vector<Json> skipped = app_out->WithMessage(
      "Failed to convert OTel metric to Prometheus metric family: tandry_odd.");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["level"], "debug");
  EXPECT_THAT(skipped[0].dump(),
              HasSubstr("unsupported metric type for tandry_odd: metricsdk.DataKind(7)"));
  std::vector<Json> lines = metrics_out->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["message"],
            "# HELP tandry_fine \n# TYPE tandry_fine gauge\ntandry_fine 4 5\n");
}

// Each case shuts down twice and then checks both the close count and the debug line, so a second
// close or a second report would fail the test.
TEST(FileExporter, ShutdownClosesTheWriterOnce) {
  const base::Error boom = base::New("boom");
  struct Case {
    const char* name;
    std::shared_ptr<LinesWriter> writer;
    base::Error first;
    const char* debug_message;
  };
  auto closable = std::make_shared<ClosableSyncableWriter>(nullptr);
  auto failing = std::make_shared<ClosableSyncableWriter>(boom);
  const std::vector<Case> cases = {
      {"closable", closable, nullptr, nullptr},
      {"close fails", failing, boom,
       "Failed to close metrics logger writer during shutdown: boom."},
      {"no close", std::make_shared<LinesWriter>(), nullptr,
       "Metrics logger writer has no close operation; no explicit close was performed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto app_out = std::make_shared<LinesWriter>();
    FileExporter exporter(shared::logger::NewLogger(app_out, eventlog::DebugLevel),
                          shared::logger::NewLogger(c.writer, eventlog::InfoLevel));
    EXPECT_EQ(exporter.Shutdown(base::Context::Background()), c.first);
    // Also holds for the writer whose close failed: its error is returned by the first call alone.
    EXPECT_EQ(exporter.Shutdown(base::Context::Background()), nullptr);
    // The cast gives null for the plain writer, which has no counter to check.
    if (auto* w = dynamic_cast<ClosableSyncableWriter*>(c.writer.get())) {
      EXPECT_EQ(w->closes, 1);
    }
    if (c.debug_message != nullptr) {
      std::vector<Json> lines = app_out->WithMessage(c.debug_message);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0]["level"], "debug");
    }
  }
}

// The three cases mirror those of Shutdown, but the flush has no once-only rule to test, so each
// exporter is flushed a single time. A writer that cannot sync is not an error, only a debug line.
TEST(FileExporter, ForceFlushSyncsWhenTheWriterCan) {
  const base::Error boom = base::New("boom");
  auto syncable = std::make_shared<ClosableSyncableWriter>(nullptr);
  auto failing = std::make_shared<ClosableSyncableWriter>(boom);
  struct Case {
    const char* name;
    std::shared_ptr<LinesWriter> writer;
    base::Error want;
    const char* debug_message;
  };
  const std::vector<Case> cases = {
      {"syncable", syncable, nullptr, nullptr},
      {"sync fails", failing, boom,
       "Failed to sync metrics logger writer during force flush: boom."},
      {"no sync", std::make_shared<LinesWriter>(), nullptr,
       "Metrics logger writer has no sync operation; no explicit sync was performed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto app_out = std::make_shared<LinesWriter>();
    FileExporter exporter(shared::logger::NewLogger(app_out, eventlog::DebugLevel),
                          shared::logger::NewLogger(c.writer, eventlog::InfoLevel));
    EXPECT_EQ(exporter.ForceFlush(base::Context::Background()), c.want);
    if (auto* w = dynamic_cast<ClosableSyncableWriter*>(c.writer.get())) {
      EXPECT_EQ(w->syncs, 1);
    }
    if (c.debug_message != nullptr) {
      EXPECT_EQ(app_out->WithMessage(c.debug_message).size(), 1u);
    }
  }
}

TEST(NewFileExporter, FailsWhenNeitherTheDirectoryNorTheFallbackCanBeUsed) {
  TempDir dir;
  // "./metrics" is relative to the working directory: work in the temporary one, where a regular
  // file of that name stands in the way, and go back afterwards.
  const fs::path previous = fs::current_path();
  fs::current_path(dir.Path());
  // The temporary stream is closed at the end of the statement, so the file is on disk before the
  // exporter is made.
  std::ofstream(dir.Path("metrics")) << "in the way";
  // A regular file as the parent makes "file/sub" impossible to create, which forces the fallback
  // to "./metrics".
  std::ofstream(dir.Path("file")) << "in the way";
  auto app_out = std::make_shared<LinesWriter>();
  auto exporter = NewFileExporter(shared::logger::NewLogger(app_out, eventlog::DebugLevel),
                                  dir.Path("file/sub"));
  // Goes back before the assertions, because a failed ASSERT returns from the test at once, and
  // before TempDir removes the directory.
  fs::current_path(previous);
  ASSERT_FALSE(exporter.has_value());
  EXPECT_THAT(exporter.error().Message(),
              StartsWith("failed to create metrics logger to write OTel metrics to file: "));
}

}  // namespace file_exporter_test
}  // namespace tandry::fileexporter
