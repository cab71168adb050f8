// Test-only: a ServerLog whose lines are kept in memory, so tests can wait for and read what the
// server said. Lines are added by server threads and read by the test: every member locks.

#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"
#include "testcluster/core/server_log.h"

namespace testcluster {

class CapturedLog {
 public:
  CapturedLog()
      : log_(std::make_shared<ServerLog>([this](std::string_view line) {
          base::MutexLock lock(mu_);
          lines_.emplace_back(line);
          cv_.notify_all();
        })) {}

  // The log to hand to ServerOptions::log; it must not outlive this object.
  std::shared_ptr<ServerLog> log() const { return log_; }

  std::vector<std::string> Lines() {
    base::MutexLock lock(mu_);
    return lines_;
  }

  // The first line (from line `from` on) containing `text`, waiting up to 5 seconds for it;
  // empty when none came.
  std::string WaitFor(std::string_view text, size_t from = 0) {
    base::MutexLock lock(mu_);
    std::string found;
    cv_.wait_for(lock, std::chrono::seconds(5), [&]() REQUIRES(mu_) {
      for (size_t i = from; i < lines_.size(); ++i) {
        if (lines_[i].find(text) != std::string::npos) {
          found = lines_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  base::Mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
  std::shared_ptr<ServerLog> log_;
};

}  // namespace testcluster
