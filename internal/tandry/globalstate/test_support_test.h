// Test support for this directory's tests: a root operation context whose log lines a test can
// read, and entries with fresh UUIDs. Only the tests include it.

#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/thread_annotations.h"
#include "eventlog/writer.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/tdcontext/context.h"
#include "shared/logger/logger.h"

namespace tandry::globalstate::testing {

using Json = nlohmann::ordered_json;

// Each Write call becomes one stored string, which WithMessage later parses as one complete JSON
// text, so a log line must arrive whole in a single call. The mutex lets a test read while other
// threads log.
class LinesWriter final : public eventlog::Writer {
 public:
  eventlog::WriteResult Write(std::span<const char> p) override {
    base::MutexLock lock(mu_);
    lines_.emplace_back(p.data(), p.size());
    return {p.size(), nullptr};
  }
  // The lines whose message starts with prefix.
  std::vector<Json> WithMessage(const std::string& prefix) const {
    base::MutexLock lock(mu_);
    std::vector<Json> out;
    for (const std::string& l : lines_) {
      Json j = Json::parse(l);
      // With position 0, rfind can match only at the start, which makes this a prefix test. A line
      // that has no message counts as an empty string and passes only when prefix is empty too.
      if (j.value("message", "").rfind(prefix, 0) == 0) out.push_back(std::move(j));
    }
    return out;
  }

 private:
  mutable base::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

struct Root {
  explicit Root(eventlog::Level level = eventlog::DebugLevel,
                tdcontext::GlobalVersionFlags flags = {})
      : ctx(tdcontext::New(base::Context(), flags, shared::logger::NewLogger(writer, level),
                           std::make_shared<const tdcontext::HiddenFlagValues>())) {}
  // Must stay declared above ctx: members are initialised in declaration order, and the
  // initialiser of ctx hands writer to the logger.
  std::shared_ptr<LinesWriter> writer = std::make_shared<LinesWriter>();
  tdcontext::C ctx;
};

// Both UUIDs are drawn anew on each call, so equal names do not make equal entries.
inline std::shared_ptr<UUIDEntry> NewEntry(std::string db, std::string src_name,
                                           std::string dst_name, NewUUIDEntryOpts opts = {}) {
  return NewUUIDEntryWithOpts(std::move(db), std::move(src_name), std::move(dst_name), UUID::New(),
                              UUID::New(), opts);
}

}  // namespace tandry::globalstate::testing
