// Costs of the event logger's hot path: a typical line (ten fields and an error object, with
// pre-encoded context and the timestamp prehook) written to a writer that drops it, and an event
// refused by its level. Each reports the heap allocations per iteration, counted by a replaced
// global operator new. The typical line's two come from its error: the object the error marshal
// function makes for it and the error's message text; line buffers are reused per thread.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "eventlog/context.h"
#include "eventlog/json/time_layout.h"
#include "eventlog/logger.h"
#include "eventlog/settings.h"

namespace {
std::atomic<size_t> allocations{0};
}  // namespace

// GCC 12 sees malloc and free meet in these replacements and warns of a mismatch that is not one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

// An error rendered as an object, as the application renders every error.
class ErrorObject final : public eventlog::LogObjectMarshaler {
 public:
  explicit ErrorObject(base::Error err) : err_(std::move(err)) {}
  void MarshalEventObject(eventlog::Event& e) const override {
    if (!err_) return;
    e.Str("message", err_.Message()).Str("type", err_.TypeName());
  }

 private:
  base::Error err_;
};

class Setup {
 public:
  Setup() {
    eventlog::TimeFieldFormat = std::string(eventlog::json::kLayoutRFC3339Micro);
    eventlog::ErrorMarshalFunc = [](const base::Error& err) {
      return eventlog::Value(std::make_shared<ErrorObject>(err));
    };
  }
};

eventlog::Logger MakeLogger(eventlog::Level level) {
  static Setup setup;
  return eventlog::New(std::make_shared<eventlog::DiscardWriter>())
      .Level(level)
      .With()
      .Pretimestamp()
      .Str("serverID", "1a2b3c4d")
      .Int("pid", 4242)
      .Str("hostname", "sync-host-01")
      .Logger();
}

void Report(benchmark::State& state, size_t allocs_before) {
  state.counters["allocs/op"] = benchmark::Counter(
      static_cast<double>(allocations.load() - allocs_before), benchmark::Counter::kAvgIterations);
}

void BM_TypicalLine(benchmark::State& state) {
  eventlog::Logger log = MakeLogger(eventlog::DebugLevel);
  const base::Error err = base::New("connection reset by peer");
  size_t before = allocations.load();
  for (auto _ : state) {
    log.Info()
        .Str("clientType", "source")
        .Str("database", "accounts")
        .Str("collection", "users")
        .Str("collectionUUID", "0b4e1d9a-3c55-4a57-9c4e-2f6f2d1b7e10")
        .Int("partition", 17)
        .Int64("docsCopied", 1234567)
        .Uint64("bytesCopied", 987654321)
        .Float64("rate", 1234.5)
        .Dur("elapsed", std::chrono::milliseconds(1500))
        .Bool("retry", true)
        .Err(err)
        .Msg("Finished copying partition.");
  }
  Report(state, before);
}
BENCHMARK(BM_TypicalLine);

void BM_DisabledEvent(benchmark::State& state) {
  eventlog::Logger log = MakeLogger(eventlog::InfoLevel);
  const base::Error err = base::New("connection reset by peer");
  size_t before = allocations.load();
  for (auto _ : state) {
    log.Debug()
        .Str("database", "accounts")
        .Int("partition", 17)
        .Err(err)
        .Msg("Finished copying partition.");
  }
  Report(state, before);
}
BENCHMARK(BM_DisabledEvent);

}  // namespace
