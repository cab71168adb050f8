/*
 * Runs the periodic reader against a manual clock and a fake exporter that keeps the total of each
 * collection. Advancing the clock triggers ticks, but the loop exports on its own thread, so tests
 * wait for a delivery before they check it. ForceFlush and Shutdown export before they return, so
 * their results can be checked at once.
 */
#include "internal/tandry/metricsdk/periodic_reader.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/manual_clock.h"
#include "base/thread_annotations.h"

namespace tandry::metricsdk {
namespace periodic_reader_test {

using namespace std::chrono_literals;

// Records what the reader hands it; WaitForExports blocks (in real time, briefly) until the
// loop thread has delivered n collections.
class FakeExporter final : public Exporter {
 public:
  // Adds up all sum and gauge points, which must be int64: std::get throws on a double. The total
  // is stored even when an error is returned, so failed exports count too.
  base::Error Export(const base::Context&, const ResourceMetrics& metrics) override {
    base::MutexLock lock(mu_);
    int64_t total = 0;
    for (const auto& scope : metrics.scopes) {
      for (const auto& m : scope.metrics) {
        for (const auto& p : m.points) total += std::get<int64_t>(p.value);
      }
    }
    totals_.push_back(total);
    cv_.notify_all();
    return export_error_;
  }
  base::Error ForceFlush(const base::Context&) override {
    base::MutexLock lock(mu_);
    ++flushes_;
    return nullptr;
  }
  base::Error Shutdown(const base::Context&) override {
    base::MutexLock lock(mu_);
    ++shutdowns_;
    return nullptr;
  }

  bool WaitForExports(size_t n) {
    base::MutexLock lock(mu_);
    // The wait gives up the lock while it sleeps, so Export can get in. It returns the predicate's
    // last result, which is false if five seconds pass first.
    return cv_.wait_for(lock, 5s, [&]() REQUIRES(mu_) { return totals_.size() >= n; });
  }
  std::vector<int64_t> totals() {
    base::MutexLock lock(mu_);
    return totals_;
  }
  int flushes() {
    base::MutexLock lock(mu_);
    return flushes_;
  }
  int shutdowns() {
    base::MutexLock lock(mu_);
    return shutdowns_;
  }
  void FailExports(base::Error err) {
    base::MutexLock lock(mu_);
    export_error_ = std::move(err);
  }

 private:
  base::Mutex mu_;
  // The _any variant is needed because the waits use base::MutexLock, not
  // std::unique_lock<std::mutex>.
  std::condition_variable_any cv_;
  std::vector<int64_t> totals_ GUARDED_BY(mu_);
  int flushes_ GUARDED_BY(mu_) = 0;
  int shutdowns_ GUARDED_BY(mu_) = 0;
  base::Error export_error_ GUARDED_BY(mu_);
};

class PeriodicReaderTest : public ::testing::Test {
 protected:
  base::ManualClock clock_;
  MeterProvider provider_{clock_};
  std::shared_ptr<FakeExporter> exporter_ = std::make_shared<FakeExporter>();
  PeriodicReaderOptions Options(base::Duration interval = std::chrono::seconds(30)) {
    PeriodicReaderOptions options;
    options.interval = interval;
    options.clock = &clock_;
    return options;
  }

  // No reader is attached at this point; the PeriodicReader made in each test attaches one, so Add
  // must come after that or it is not kept.
  Int64Counter counter_ = provider_.GetMeter("tandry").Int64Counter("tandry_ticks");
};

TEST_F(PeriodicReaderTest, ExportsEveryIntervalOnTheClock) {
  // on_error runs on the loop thread, so errors needs a lock of its own.
  std::mutex errors_mu;
  std::vector<base::Error> errors;
  PeriodicReaderOptions options = Options();
  options.on_error = [&](const base::Error& err) {
    std::lock_guard lock(errors_mu);
    errors.push_back(err);
  };
  PeriodicReader reader(provider_, exporter_, options);
  reader.Start();
  counter_.Add(1);
  clock_.Advance(29s);
  EXPECT_TRUE(exporter_->totals().empty());
  clock_.Advance(1s);
  ASSERT_TRUE(exporter_->WaitForExports(1));
  // Totals are cumulative, so the second export carries 1 + 2 = 3 and not 2.
  counter_.Add(2);
  clock_.Advance(30s);
  ASSERT_TRUE(exporter_->WaitForExports(2));
  EXPECT_EQ(exporter_->totals(), (std::vector<int64_t>{1, 3}));

  // An export error goes to on_error; the loop goes on.
  const base::Error full = base::New("disk full");
  exporter_->FailExports(full);
  clock_.Advance(30s);
  ASSERT_TRUE(exporter_->WaitForExports(3));
  // Safe to clear now: Export makes its return value while holding the lock the wait needs, so the
  // third export already carries the error.
  exporter_->FailExports(nullptr);

  // Shutdown stops the loop, exports once more and shuts the exporter down, once.
  EXPECT_FALSE(reader.Shutdown(base::Context::Background()));
  EXPECT_EQ(exporter_->totals().size(), 4u);
  EXPECT_EQ(exporter_->shutdowns(), 1);
  EXPECT_EQ(reader.Shutdown(base::Context::Background()), ErrReaderShutdown);
  // Two intervals pass; a loop still running would add exports to the three ticks and the final
  // one.
  clock_.Advance(60s);
  EXPECT_EQ(exporter_->totals().size(), 4u);
  EXPECT_EQ(exporter_->shutdowns(), 1);
  std::lock_guard lock(errors_mu);
  // Only the third export failed. Shutdown joined the loop thread, so its on_error call has
  // finished by now.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(base::Is(errors[0], full));
}

TEST_F(PeriodicReaderTest, ForceFlushExportsNowAndFlushes) {
  // Start is never called, so the export comes from ForceFlush on this thread, and Shutdown has no
  // thread to join.
  PeriodicReader reader(provider_, exporter_, Options(1h));
  counter_.Add(4);
  EXPECT_FALSE(reader.ForceFlush(base::Context::Background()));
  EXPECT_EQ(exporter_->totals(), std::vector<int64_t>{4});
  EXPECT_EQ(exporter_->flushes(), 1);
  EXPECT_FALSE(reader.Shutdown(base::Context::Background()));
  EXPECT_EQ(reader.ForceFlush(base::Context::Background()), ErrReaderShutdown);
}

TEST_F(PeriodicReaderTest, DestructorShutsDownARunningReader) {
  {
    PeriodicReader reader(provider_, exporter_, Options());
    reader.Start();
  }
  // The fixture shares ownership of the exporter, so it can still be read once the reader is gone.
  EXPECT_EQ(exporter_->shutdowns(), 1);
  // The clock never moved, so the single export is the last one made by the destructor's Shutdown.
  EXPECT_EQ(exporter_->totals().size(), 1u);
}

}  // namespace periodic_reader_test
}  // namespace tandry::metricsdk
