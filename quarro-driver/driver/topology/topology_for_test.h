// Test helpers of the topology's tests: server reports built field by field, a recorder of
// monitoring events, and a log sink that keeps every line.

#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"
#include "quarro-driver/driver/description/server.h"
#include "quarro-driver/driver/description/server_selector.h"
#include "quarro-driver/driver/topology/topology.h"
#include "quarro-driver/event/server_events.h"
#include "quarro-driver/internal/logger/logger.h"
#include "quarro-driver/quarro/options/client_records.h"

namespace quarro::topology::testing {

// A server report as a monitor would hand it to the topology.
struct Report {
  // Build passes this text through address::Address for Addr and CanonicalAddr, so a report names
  // the same server in both.
  std::string addr;
  description::ServerKind kind = description::ServerKind::Unknown;
  std::string set_name = {};
  std::vector<std::string> members = {};
  // Goes into byte 11 of ElectionID alone, so reports built with 1 and 2 differ in that one byte.
  uint8_t election_id = 0;
  uint32_t set_version = 0;
  std::optional<description::TopologyVersion> tv = {};
  // Build uses this range for known kinds only; a test that reports Unknown need not clear it.
  std::optional<description::VersionRange> wire = description::VersionRange{8, 21};

  // Starts from the default description and overwrites the fields a test can set, so the rest stay
  // as NewDefaultServer leaves them.
  description::Server Build() const {
    description::Server s = description::NewDefaultServer(address::Address(addr));
    s.Kind = kind;
    s.SetName = set_name;
    std::vector<address::Address> list;
    std::vector<std::string> hosts;
    // The same members go in twice: as parsed addresses in Members and as the given text in Hosts.
    for (const std::string& m : members) {
      list.emplace_back(m);
      hosts.push_back(m);
    }
    s.Members = std::move(list);
    s.Hosts = std::move(hosts);
    s.CanonicalAddr = address::Address(addr);
    s.ElectionID[11] = election_id;
    s.SetVersion = set_version;
    s.TopologyVersion = tv;
    // An Unknown server carries no wire versions, whatever the field holds.
    s.WireVersion = kind == description::ServerKind::Unknown ? std::nullopt : wire;
    return s;
  }
};

// TV(1, 5) and TV(1, 6) are two counters of one process; TV(2, 5) belongs to another process.
inline description::TopologyVersion TV(uint8_t process, int64_t counter) {
  description::TopologyVersion tv;
  tv.ProcessID[11] = process;
  tv.Counter = counter;
  return tv;
}

// Keeps every event as one line of text: "sdc <addr> <old kind>-><new kind>", "opening <addr>",
// "closed <addr>", "tdc <old kind>-><new kind> [<servers>] set=<name>", "topo-opening",
// "topo-closed".
class EventRecorder {
 public:
  // The callbacks hold a plain this, so the recorder must outlive the topology that publishes to
  // it: declare it before the topology.
  EventRecorder() : monitor_(std::make_shared<event::ServerMonitor>()) {
    monitor_->ServerDescriptionChanged = [this](const event::ServerDescriptionChangedEvent& e) {
      Add("sdc " + e.Address.String() + " " + e.PreviousDescription.Kind + "->" +
          e.NewDescription.Kind);
    };
    monitor_->ServerOpening = [this](const event::ServerOpeningEvent& e) {
      Add("opening " + e.Address.String());
    };
    monitor_->ServerClosed = [this](const event::ServerClosedEvent& e) {
      Add("closed " + e.Address.String());
    };
    monitor_->TopologyDescriptionChanged = [this](const event::TopologyDescriptionChangedEvent& e) {
      std::string servers;
      // Two servers come out as "a:1:RSPrimary,b:1:Unknown", in the order the description lists
      // them.
      for (const auto& s : e.NewDescription.Servers) {
        if (!servers.empty()) servers += ",";
        servers += s.Addr.String() + ":" + s.Kind;
      }
      Add("tdc " + e.PreviousDescription.Kind + "->" + e.NewDescription.Kind + " [" + servers +
          "] set=" + e.NewDescription.SetName);
    };
    monitor_->TopologyOpening = [this](const event::TopologyOpeningEvent&) { Add("topo-opening"); };
    monitor_->TopologyClosed = [this](const event::TopologyClosedEvent&) { Add("topo-closed"); };
  }

  std::shared_ptr<const event::ServerMonitor> monitor() const { return monitor_; }

  // Empties the record under the lock, so the next Take or WaitFor sees only later events. Call it
  // just before the step whose events a test wants to look at.
  std::vector<std::string> Take() {
    base::MutexLock lock(mu_);
    std::vector<std::string> out;
    out.swap(events_);
    return out;
  }
  // Waits (real time, bounded) until pred holds for the recorded events.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred) {
    base::MutexLock lock(mu_);
    // Events already recorded count, since pred is tried before the first sleep. It runs with mu_
    // held, so it must look only at its argument and not call Take. After 20 seconds the result is
    // what pred says at that moment.
    return cv_.wait_for(lock, std::chrono::seconds(20),
                        [&]() REQUIRES(mu_) { return pred(events_); });
  }

 private:
  // May run on whatever thread publishes the event; the lock keeps the lines whole, and the notify
  // makes a waiting WaitFor try pred again.
  void Add(std::string e) {
    base::MutexLock lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }

  std::shared_ptr<event::ServerMonitor> monitor_;
  base::Mutex mu_;
  // The _any variant is needed because the wait releases a base::MutexLock, not a
  // std::unique_lock<std::mutex>.
  std::condition_variable_any cv_;
  std::vector<std::string> events_ GUARDED_BY(mu_);
};

// Keeps every log line: its message and its key/value pairs.
class CapturingSink final : public options::LogSink {
 public:
  struct Line {
    int level = 0;
    std::string message;
    logger::KeyValues kv;

    // The value under key as text (strings as they are, integers in decimal); "<missing>".
    std::string Get(const std::string& key) const {
      // Keys sit at even positions with their values right after them; a last key without a value
      // is passed over. The first match wins.
      for (size_t i = 0; i + 1 < kv.size(); i += 2) {
        const std::string* k = kv[i].As<std::string>();
        if (k == nullptr || *k != key) continue;
        if (const auto* s = kv[i + 1].As<std::string>()) return *s;
        if (const auto* n = kv[i + 1].As<int64_t>()) return std::to_string(*n);
        if (const auto* n = kv[i + 1].As<int32_t>()) return std::to_string(*n);
        // The key is there but its value is neither text nor one of the two integer types, which a
        // test can tell from "<missing>".
        return "<other>";
      }
      return "<missing>";
    }
    std::vector<std::string> Keys() const {
      std::vector<std::string> out;
      for (size_t i = 0; i < kv.size(); i += 2) out.push_back(*kv[i].As<std::string>());
      return out;
    }
  };

  // Copies the pairs, so a line stays readable after the logging call has returned.
  void Info(int level, const std::string& message, const logger::KeyValues& kv) override {
    base::MutexLock lock(mu_);
    lines_.push_back({level, message, kv});
  }
  // Stored like an Info line of level 0; the error value itself is not kept, only the message and
  // pairs.
  void Error(const base::Error&, const std::string& message, const logger::KeyValues& kv) override {
    Info(0, message, kv);
  }
  // Returns a copy, so a test can walk the lines while other threads go on logging.
  std::vector<Line> Lines() {
    base::MutexLock lock(mu_);
    return lines_;
  }
  // Matches the whole message, not a part of it. The lock is taken inside Lines, so it must not be
  // held here.
  std::vector<Line> With(const std::string& message) {
    std::vector<Line> out;
    for (auto& l : Lines()) {
      if (l.message == message) out.push_back(l);
    }
    return out;
  }

 private:
  base::Mutex mu_;
  std::vector<Line> lines_ GUARDED_BY(mu_);
};

// A driver log sending every component at debug to sink.
inline std::shared_ptr<const logger::Logger> DebugLogger(std::shared_ptr<CapturingSink> sink) {
  // The 0 is the maximum document length; the map names the topology and server selection
  // components.
  auto log =
      logger::Logger::New(sink, 0,
                          std::map<options::LogComponent, options::LogLevel>{
                              {options::LogComponentTopology, options::LogLevelDebug},
                              {options::LogComponentServerSelection, options::LogLevelDebug}});
  return std::shared_ptr<const logger::Logger>(std::move(*log));
}

// A selector running a function over the candidates.
class FuncSelector final : public description::ServerSelector {
 public:
  using Fn = std::function<base::Result<description::ServerList>(const description::Topology&,
                                                                 const description::ServerList&)>;
  explicit FuncSelector(Fn fn) : fn_(std::move(fn)) {}
  base::Result<description::ServerList> SelectServer(
      const description::Topology& t, const description::ServerList& c) const override {
    // The function's list or error goes back unchanged, so a test can also make selection fail.
    return fn_(t, c);
  }

 private:
  Fn fn_;
};

// Waits (real time, bounded) until pred holds.
inline bool Eventually(const std::function<bool()>& pred) {
  // A steady clock keeps the bound at 20 seconds even if the system time is changed.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    // Looked at only after pred has failed, so a condition that already holds returns at once, and
    // pred runs at least once.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace quarro::topology::testing
