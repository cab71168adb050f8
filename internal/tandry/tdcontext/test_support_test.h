// Test support for this directory's tests: a logger whose lines a test can read, and a root
// operation context on a manual clock. Only the tests include it.

#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/manual_clock.h"
#include "base/thread_annotations.h"
#include "eventlog/writer.h"
#include "internal/tandry/tdcontext/context.h"
#include "shared/logger/logger.h"

namespace tandry::tdcontext::testing {

// Keeps every line handed to it; lines may come from the clock's timer callbacks.
class LinesWriter final : public eventlog::Writer {
 public:
  eventlog::WriteResult Write(std::span<const char> p) override {
    base::MutexLock lock(mu_);
    lines_.emplace_back(p.data(), p.size());
    return {p.size(), nullptr};
  }
  // Every line so far, parsed.
  std::vector<nlohmann::json> Lines() const {
    base::MutexLock lock(mu_);
    std::vector<nlohmann::json> out;
    for (const std::string& l : lines_) out.push_back(nlohmann::json::parse(l));
    return out;
  }
  // The lines whose message is message.
  std::vector<nlohmann::json> WithMessage(const std::string& message) const {
    std::vector<nlohmann::json> out;
    for (nlohmann::json& l : Lines()) {
      if (l.value("message", "") == message) out.push_back(std::move(l));
    }
    return out;
  }

 private:
  mutable base::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// A root C over a manual clock, logging into writer at debug level.
struct RootFixture {
  base::ManualClock clock;
  std::shared_ptr<LinesWriter> writer = std::make_shared<LinesWriter>();
  shared::logger::Logger logger = shared::logger::NewLogger(writer, eventlog::DebugLevel);
  C root = New(base::WithClock(base::Context(), clock), {}, logger,
               std::make_shared<const HiddenFlagValues>());
};

}  // namespace tandry::tdcontext::testing
