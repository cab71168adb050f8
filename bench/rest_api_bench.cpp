// The REST server's metrics page under a live metric set, and what scrapes cost the operations.
// A meter provider stands in for a sync applying change events: 4 threads add to counters and
// record histograms over 50 collections' attribute sets without pause, and the host load gauges
// are registered as the coordinator registers them (the CPU sampled on its own schedule). The
// server runs on 127.0.0.1 over a coordinator stand-in whose progress answer is a fixed document.
// Printed, each beside its reference from the same run (latencies over sequential requests on a
// kept-alive connection, p50 and p99):
//   - GET /api/v1/progress with nothing else going on (the reference of the two below);
//   - GET /metrics during the metric writes, beside the page built in-process (no HTTP), and
//     beside the old road, a host load callback that samples the CPU for one second inside the
//     collection (3 scrapes);
//   - GET /api/v1/progress while 100 clients scrape without pause, and while 100 clients at a time
//     send a scrape and leave; the delay is the p99 above the reference's p99.

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/format.h"
#include "internal/tandry/metricsdk/meter_provider.h"
#include "internal/tandry/tdcontext/context.h"
#include "internal/tandry/tdotel/scrape_exporter.h"
#include "internal/tandry/util/hostload/cpu_sampler.h"
#include "internal/tandry/util/hostload/hostload.h"
#include "internal/webserver/api/api.h"
#include "internal/webserver/webserver.h"
#include "shared/logger/logger.h"

namespace {

using namespace tandry;
using Clock = std::chrono::steady_clock;
namespace lbl = shared::labelederror;

class StandIn final : public webserver::api::TandryAPI {
 public:
  lbl::LabeledError Commit(const tdcontext::C&) override { return nullptr; }
  std::expected<webserver::api::Progress, lbl::LabeledError> GetProgress(
      const tdcontext::C&) override {
    return webserver::api::Progress{
        R"({"state":"RUNNING","info":"change event application","lagTimeSeconds":0})"};
  }
  tdcontext::C NewCtx(base::Context ctx, shared::logger::Logger logger,
                      std::shared_ptr<const hiddenflags::HiddenFlagValues> flags) override {
    return tdcontext::New(std::move(ctx), {}, std::move(logger), std::move(flags));
  }
  lbl::LabeledError Pause(const tdcontext::C&) override { return nullptr; }
  lbl::LabeledError Resume(const tdcontext::C&) override { return nullptr; }
  lbl::LabeledError Reverse(const tdcontext::C&) override { return nullptr; }
  lbl::LabeledError Start(const tdcontext::C&, webserver::api::StartRequest) override {
    return nullptr;
  }
};

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// One kept-alive libcurl connection.
class Client {
 public:
  explicit Client(int port) : port_(port), curl_(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(curl_); }
  // The round trip of one GET, in milliseconds; negative when it failed.
  double Get(const std::string& path) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Discard);
    const auto start = Clock::now();
    const CURLcode rc = curl_easy_perform(curl_);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    return rc == CURLE_OK && status == 200 ? ms : -1;
  }

 private:
  int port_;
  CURL* curl_;
};

struct Percentiles {
  double p50 = 0, p99 = 0, max = 0;
  int failed = 0;
};

Percentiles Of(std::vector<double> ms) {
  Percentiles p;
  p.failed = static_cast<int>(std::count_if(ms.begin(), ms.end(), [](double v) { return v < 0; }));
  ms.erase(std::remove_if(ms.begin(), ms.end(), [](double v) { return v < 0; }), ms.end());
  if (ms.empty()) return p;
  std::sort(ms.begin(), ms.end());
  p.p50 = ms[ms.size() / 2];
  p.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  p.max = ms.back();
  return p;
}

void Print(const char* what, const Percentiles& p) {
  std::printf("%-62s p50 %8.2f ms  p99 %8.2f ms  max %8.2f ms%s\n", what, p.p50, p.p99, p.max,
              p.failed ? base::Sprintf("  (%d failed)", p.failed).c_str() : "");
}

std::vector<double> Sequential(Client& c, const std::string& path, int n) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) out.push_back(c.Get(path));
  return out;
}

// The metric set of a sync applying change events, and its writers.
class LiveMetrics {
 public:
  explicit LiveMetrics(metricsdk::MeterProvider& provider) : meter_(provider.GetMeter("tandry")) {
    for (int i = 0; i < 50; ++i) {
      collections_.push_back(metricsdk::AttributeSet{
          metricsdk::String("tandry.session_uuid", "3f1c2a4e"),
          metricsdk::String("namespace", "db" + std::to_string(i % 5) + ".c" + std::to_string(i)),
          metricsdk::String("clientType", i % 2 ? "source" : "destination")});
    }
    for (int i = 0; i < 30; ++i) {
      counters_.push_back(meter_.Int64Counter("tandry_events_" + std::to_string(i)));
    }
    for (int i = 0; i < 10; ++i) {
      histograms_.push_back(
          meter_.Float64Histogram("tandry_batch_seconds_" + std::to_string(i), {.unit = "s"}));
    }
    for (int t = 0; t < 4; ++t) {
      writers_.emplace_back([this, t] {
        uint64_t n = static_cast<uint64_t>(t);
        while (!stop_.load(std::memory_order_relaxed)) {
          const auto& attrs = collections_[n % collections_.size()];
          counters_[n % counters_.size()].Add(1, attrs);
          histograms_[n % histograms_.size()].Record(static_cast<double>(n % 1000) / 1000, attrs);
          ++n;
        }
      });
    }
  }
  ~LiveMetrics() {
    stop_.store(true);
    for (std::thread& t : writers_) t.join();
  }

 private:
  metricsdk::Meter meter_;
  std::vector<metricsdk::AttributeSet> collections_;
  std::vector<metricsdk::Int64Counter> counters_;
  std::vector<metricsdk::Float64Histogram> histograms_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> writers_;
};

// Sends a scrape and closes at once, 100 connections at a time, until stopped.
void ScrapeAndLeave(int port, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    std::vector<int> fds;
    for (int i = 0; i < 100; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
        const char req[] = "GET /metrics HTTP/1.1\r\n\r\n";
        (void)!send(fd, req, sizeof(req) - 1, MSG_NOSIGNAL);
      }
      fds.push_back(fd);
    }
    for (int fd : fds) close(fd);
  }
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_ALL);
  metricsdk::MeterProvider provider(base::RealClock(), metricsdk::AttributeSet{});
  metricsdk::Meter meter = provider.GetMeter("tandry");
  auto exporter = std::make_shared<tdotel::ScrapeExporter>(provider, shared::logger::Logger());
  tdotel::SetProcessScrapeExporter(exporter);

  // The host load gauges as the coordinator registers them.
  auto cpu = meter.Int64ObservableGauge("tandry_host_cpu_usage", {.unit = "%"});
  auto mem = meter.Int64ObservableGauge("tandry_host_memory_percent_used", {.unit = "%"});
  auto sampler =
      std::make_shared<util::hostload::CPUSampler>(base::RealClock(), std::chrono::seconds(1));
  metricsdk::Registration host_load = meter.RegisterCallback(
      [=](metricsdk::Observer& o) -> base::Error {
        if (auto pct = sampler->Last()) o.ObserveInt64(cpu, static_cast<int64_t>(*pct));
        if (auto m = util::hostload::ReadVirtualMemory()) {
          o.ObserveInt64(mem, static_cast<int64_t>(m->UsedPercent));
        }
        return nullptr;
      },
      {cpu, mem});

  StandIn coordinator;
  webserver::WebServerOptions options;
  options.port = 0;
  webserver::WebServer server(options, coordinator);
  auto [ctx, cancel] = tdcontext::New(base::Context(), {}, shared::logger::Logger(),
                                      std::make_shared<hiddenflags::HiddenFlagValues>())
                           .WithCancel();
  std::thread serving([&server, ctx = ctx] { (void)server.Run(ctx); });
  if (base::Error err = server.WaitForReady(base::Context())) {
    std::fprintf(stderr, "listen: %s\n", err.Message().c_str());
    return 1;
  }
  const int port = server.BoundPort();
  Client client(port);
  constexpr int kRequests = 300;

  const Percentiles progress_alone = Of(Sequential(client, "/api/v1/progress", kRequests));
  Print("progress, nothing else (reference)", progress_alone);

  {
    LiveMetrics live(provider);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<double> in_process;
    for (int i = 0; i < kRequests; ++i) {
      const auto start = Clock::now();
      (void)exporter->Page();
      in_process.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    const Percentiles scrape = Of(Sequential(client, "/metrics", kRequests));
    Print("/metrics during the metric writes", scrape);
    Print("  the page built in-process, no HTTP (reference)", Of(in_process));
    const Percentiles progress_live = Of(Sequential(client, "/api/v1/progress", kRequests));
    Print("  progress during the metric writes (reference)", progress_live);

    {
      // The old road: the CPU sampled for a second inside each collection.
      auto old_cpu = meter.Int64ObservableGauge("tandry_host_cpu_usage_blocking", {.unit = "%"});
      metricsdk::Registration blocking = meter.RegisterCallback(
          [old_cpu](metricsdk::Observer& o) -> base::Error {
            if (auto pct = util::hostload::CPUPercent(std::chrono::seconds(1))) {
              o.ObserveInt64(old_cpu, static_cast<int64_t>((*pct)[0]));
            }
            return nullptr;
          },
          {old_cpu});
      Print("  /metrics with the CPU sampled inside the scrape (old road)",
            Of(Sequential(client, "/metrics", 3)));
      blocking.Unregister();
    }

    std::atomic<bool> stop{false};
    std::vector<std::thread> scrapers;
    std::atomic<int> scrapes{0};
    for (int i = 0; i < 100; ++i) {
      scrapers.emplace_back([&] {
        Client c(port);
        while (!stop.load()) {
          if (c.Get("/metrics") >= 0) ++scrapes;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = Clock::now();
    const int before = scrapes.load();
    const Percentiles progress_scraped = Of(Sequential(client, "/api/v1/progress", kRequests));
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    const int served = scrapes.load() - before;
    stop.store(true);
    for (std::thread& t : scrapers) t.join();
    Print("progress while 100 clients scrape without pause", progress_scraped);
    std::printf("  delay at p99 over the reference: %.2f ms (%.0f scrapes/s served meanwhile)\n",
                progress_scraped.p99 - progress_alone.p99, served / secs);

    stop.store(false);
    std::thread leaving([&] { ScrapeAndLeave(port, stop); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Percentiles progress_left = Of(Sequential(client, "/api/v1/progress", kRequests));
    stop.store(true);
    leaving.join();
    Print("progress while 100 clients at a time scrape and leave", progress_left);
    std::printf("  delay at p99 over the reference: %.2f ms\n",
                progress_left.p99 - progress_alone.p99);
  }

  const auto stop_start = Clock::now();
  cancel(base::New("bench over"));
  serving.join();
  std::printf("shutdown took %.1f ms\n",
              std::chrono::duration<double, std::milli>(Clock::now() - stop_start).count());
  host_load.Unregister();
  tdotel::SetProcessScrapeExporter(nullptr);
  return 0;
}
