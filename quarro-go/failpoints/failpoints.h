// Failpoints: named test hooks compiled into the code. Code triggers a failpoint by name through
// its operation context's Manager; test code that enabled the name can run a callback there, hold
// the triggering thread until it releases it, make the trigger return an error, and wait until a
// failpoint is reached. A name that is not enabled makes the trigger a lookup that finds nothing.
// Managers and failpoints may be used from any number of threads at once.
//
//   mgr->EnableHangFailpoint("BulkInserterFailpoint");
//   worker:  err = mgr->TriggerFailpoint(ctx, "BulkInserterFailpoint");   // blocks
//   test:    auto fp = mgr->WaitForFailpoint(ctx, "BulkInserterFailpoint", 10s, nullptr);
//            (*fp)->Signal();                                               // worker goes on

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "eventlog/logger.h"

namespace quarrogo::failpoints {

// A failpoint's name; its string form is the text itself.
using Name = std::string;

class Failpoint;

// Run with the failpoint being triggered (or, for WaitForFailpoint, another failpoint that was
// reached meanwhile), on the thread that triggers or waits. The reference lives for the call.
using Callback = std::function<void(Failpoint&)>;

// At most this many triggers wait for a WaitFor* call to take them; a further trigger waits.
inline constexpr size_t kMaxTestChannelSize = 1000;

// How long Signal offers its release to a hanging trigger.
inline constexpr base::Duration kSignalTimeout = std::chrono::seconds(1);

class Failpoint {
 public:
  // Use the managers' Enable* operations; public for std::make_shared.
  Failpoint(Name name, Callback cb, bool cb_only, bool should_hang, base::Error return_error,
            int32_t mgr_id)
      : name_(std::move(name)),
        cb_(std::move(cb)),
        cb_only_(cb_only),
        should_hang_(should_hang),
        return_error_(std::move(return_error)),
        mgr_id_(mgr_id) {}
  Failpoint(const Failpoint&) = delete;
  Failpoint& operator=(const Failpoint&) = delete;

  const Name& GetName() const { return name_; }
  // Releases one trigger hanging on this failpoint: false at once when none ever hung or the
  // failpoint was cleaned up; otherwise true when a hanging trigger took the release within
  // kSignalTimeout, false when none did.
  bool Signal() EXCLUDES(mu_);

 private:
  friend class FailpointMap;
  friend class RealManager;

  // Clears the hang flag and releases every trigger hanging here, now and later.
  void Cleanup() EXCLUDES(mu_);

  const Name name_;
  const Callback cb_;
  const bool cb_only_;
  const bool should_hang_;
  const base::Error return_error_;
  const int32_t mgr_id_;

  // Held by Signal for its whole offer. Lock order: a FailpointMap's lock, then this one (the map
  // cleans its failpoints up under its own lock).
  base::Mutex mu_;
  bool is_hung_ GUARDED_BY(mu_) = false;
  bool is_closed_ GUARDED_BY(mu_) = false;
  base::Channel<std::monostate> signal_ch_{0};  // unbuffered; closed by Cleanup
};

// What the waits return on timeout.
class TimeoutWaitingForFailpointError final : public base::ErrorImpl {
 public:
  TimeoutWaitingForFailpointError(Name fp_name, base::Duration duration)
      : fp_name(std::move(fp_name)), duration(duration) {}
  // "timed out while waiting for failpoint '<name>' after waiting <duration>"
  std::string Message() const override;
  std::string_view TypeName() const override {
    return "failpoints.TimeoutWaitingForFailpointError";
  }
  const Name& Failpoint() const { return fp_name; }

  Name fp_name;  // "Any" for WaitForAnyFailpoint
  base::Duration duration;
};

// The failpoints of one manager, by name. Every operation holds the registry lock throughout,
// clean-ups included.
class FailpointMap {
 public:
  std::shared_ptr<Failpoint> Get(const Name& name) const;
  bool Has(const Name& name) const;
  // Replaces any failpoint of that name without cleaning it up.
  void Set(const Name& name, std::shared_ptr<Failpoint> fp);
  // Stores fp only when the name is registered; false when it is not.
  bool SetIfExists(const Name& name, std::shared_ptr<Failpoint> fp);
  // Cleans up and removes one failpoint; nothing when absent.
  void Remove(const Name& name);
  // Cleans up and removes every failpoint; returns their names, in no particular order.
  std::vector<Name> RemoveAll();
  // Cleans up and removes every failpoint whose name is not in keep.
  void RetainOnly(const std::vector<Name>& keep);

 private:
  mutable base::Mutex mu_;  // taken before the failpoints' own locks
  std::unordered_map<Name, std::shared_ptr<Failpoint>> fps_ GUARDED_BY(mu_);
};

class Manager {
 public:
  virtual ~Manager() = default;

  virtual void DisableAllFailpoints() = 0;
  virtual void DisableFailpoint(const Name& name) = 0;
  // Runs cb at every trigger; the trigger does nothing else.
  virtual void EnableCallbackFailpoint(const Name& name, Callback cb) = 0;
  // Every setting given: cb may be empty, return_error may be null.
  virtual void EnableFailpoint(const Name& name, Callback cb, bool should_hang,
                               base::Error return_error) = 0;
  virtual void EnableHangFailpoint(const Name& name) = 0;
  // A marker: the trigger only announces itself to waiters.
  virtual void EnableSentinelFailpoint(const Name& name) = 0;
  // A child manager: same logger, own registry and id, the same trigger queue.
  virtual std::shared_ptr<Manager> NewManager() = 0;
  // Makes exactly these names hang failpoints; every other one is cleaned up and removed.
  virtual void ReplaceHangFailpoints(const std::vector<Name>& names) = 0;
  // Null when the name is not enabled; otherwise the failpoint's error, or ctx's error when a
  // hang ended with ctx. do_not_log = true silences every line of this trigger.
  [[nodiscard]] virtual base::Error TriggerFailpoint(const base::Context& ctx, const Name& name,
                                                     std::optional<bool> do_not_log = {}) = 0;
  // The next failpoint triggered through this manager or one sharing its queue.
  [[nodiscard]] virtual base::Result<std::shared_ptr<Failpoint>> WaitForAnyFailpoint(
      const base::Context& ctx, base::Duration timeout) = 0;
  // The next trigger of name through this manager; other failpoints reached meanwhile are given
  // to on_other (when set) and signalled.
  [[nodiscard]] virtual base::Result<std::shared_ptr<Failpoint>> WaitForFailpoint(
      const base::Context& ctx, const Name& name, base::Duration timeout, Callback on_other) = 0;
};

// The real manager: an empty registry, a fresh trigger queue and the next manager id; lines are
// written at debug level through logger.
std::shared_ptr<Manager> New(eventlog::Logger logger);

// A manager that does nothing: triggers return null, waits return no failpoint and no error.
std::shared_ptr<Manager> NewNoopManager();

}  // namespace quarrogo::failpoints
