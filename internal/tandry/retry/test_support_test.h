// Test support for this directory's tests: a root operation context on a manual clock whose log
// lines a test can read (in field order), a runner that drives the clock through a run's waits,
// and constructed client-library errors. Only the tests include it.

#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/duration.h"
#include "base/manual_clock.h"
#include "base/thread_annotations.h"
#include "eventlog/writer.h"
#include "internal/tandry/tdcontext/context.h"
#include "quarro-driver/quarro/errors.h"
#include "shared/logger/logger.h"

namespace tandry::retry::testing {

using Json = nlohmann::ordered_json;

// Keeps every line; lines may come from the clock's timer callbacks.
class LinesWriter final : public eventlog::Writer {
 public:
  eventlog::WriteResult Write(std::span<const char> p) override {
    base::MutexLock lock(mu_);
    lines_.emplace_back(p.data(), p.size());
    cv_.notify_all();
    return {p.size(), nullptr};
  }
  std::vector<Json> Lines() const {
    base::MutexLock lock(mu_);
    std::vector<Json> out;
    for (const std::string& l : lines_) out.push_back(Json::parse(l));
    return out;
  }
  // The lines whose message starts with prefix.
  std::vector<Json> WithMessage(const std::string& prefix) const {
    std::vector<Json> out;
    for (Json& l : Lines()) {
      if (l.value("message", "").rfind(prefix, 0) == 0) out.push_back(std::move(l));
    }
    return out;
  }
  // Waits (in real time, bounded) for the n-th line whose message starts with prefix, or for
  // stop() to hold; returns that line's message ("" when stopped or timed out).
  std::string WaitForNth(const std::string& prefix, size_t n, const std::function<bool()>& stop) {
    base::MutexLock lock(mu_);
    std::string found;
    cv_.wait_for(lock, std::chrono::seconds(20), [&]() REQUIRES(mu_) {
      size_t seen = 0;
      for (const std::string& l : lines_) {
        std::string m = Json::parse(l).value("message", "");
        if (m.rfind(prefix, 0) == 0 && ++seen == n) {
          found = m;
          return true;
        }
      }
      return stop();
    });
    return found;
  }
  void Poke() { cv_.notify_all(); }

 private:
  mutable base::Mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// A root C over a manual clock logging into writer at the given level.
struct Root {
  explicit Root(eventlog::Level level = eventlog::TraceLevel)
      : logger(shared::logger::NewLogger(writer, level)),
        ctx(tdcontext::New(base::WithClock(base::Context(), clock), {}, logger,
                           std::make_shared<const tdcontext::HiddenFlagValues>())) {}
  base::ManualClock clock;
  std::shared_ptr<LinesWriter> writer = std::make_shared<LinesWriter>();
  shared::logger::Logger logger;
  tdcontext::C ctx;
};

// "Waiting 4s to retry ..." -> 4s.
inline base::Duration WaitOf(const std::string& message) {
  std::string text = message.substr(std::string("Waiting ").size());
  text = text.substr(0, text.find(' '));
  auto d = base::ParseDuration(text);
  EXPECT_TRUE(d.has_value()) << message;
  return d.value_or(base::Duration(0));
}

// Runs fn on a thread and drives root's clock through every wait of the run: after each line
// that announces a wait, it waits for the sleeper and advances the clock by that wait. Returns
// the waits taken, in order.
template <class F>
std::vector<base::Duration> DriveWaits(Root& root, F&& fn) {
  std::promise<void> done;
  std::atomic<bool> finished{false};
  std::jthread run([&] {
    fn();
    finished = true;
    root.writer->Poke();
  });
  std::vector<base::Duration> waits;
  for (size_t n = 1;; ++n) {
    std::string m = root.writer->WaitForNth("Waiting ", n, [&] { return finished.load(); });
    if (m.empty()) break;
    base::Duration d = WaitOf(m);
    EXPECT_TRUE(root.clock.WaitForTimers(1));
    root.clock.Advance(d);
    waits.push_back(d);
  }
  run.join();
  return waits;
}

template <class T>
base::Error Make(std::function<void(T&)> fill) {
  auto e = std::make_shared<T>();
  fill(*e);
  return base::Error(e);
}

inline base::Error Command(int32_t code, std::string message = "failed",
                           std::vector<uint8_t> raw = {}) {
  return Make<quarro::CommandError>([&](auto& e) {
    e.code = code;
    e.message = std::move(message);
    e.raw = std::move(raw);
  });
}

}  // namespace tandry::retry::testing
