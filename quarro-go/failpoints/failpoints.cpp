/*
 * Lets code stop, fail or call back at named points, and lets a test wait until such a point is
 * reached. Enabling stores a Failpoint in the manager's map; TriggerFailpoint looks the name up,
 * runs its callback and, unless it is callback-only, puts the failpoint on a queue that the
 * WaitFor methods read. A hanging trigger then blocks on the failpoint's signal channel until
 * Signal sends or its context ends; disabling closes that channel. Managers made by NewManager
 * share the queue but keep their own maps, so ids tell their failpoints apart. The no-op manager
 * accepts the same calls and does nothing.
 */
#include "quarro-go/failpoints/failpoints.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

#include "base/format.h"

namespace quarrogo::failpoints {

namespace {

std::atomic<int32_t> id_sequence{0};

// fetch_add returns the value before the addition, so the first manager gets 0 + 1 = 1. The
// sequence serves the whole process, which gives a child manager an id different from its
// parent's.
int32_t NextID() { return id_sequence.fetch_add(1) + 1; }

using TriggerQueue = base::Channel<std::shared_ptr<Failpoint>>;

bool IsContextError(const base::Error& err) {
  return base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded);
}

}  // namespace

// --- Failpoint -----------------------------------------------------------------------------------

bool Failpoint::Signal() {
  // The lock is held across the send, so Cleanup cannot close the channel between the check and
  // the send. kSignalTimeout bounds the send: if it fails, the result is false, as for a failpoint
  // that is closed or was not hung.
  base::MutexLock lock(mu_);
  if (is_closed_ || !is_hung_) return false;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kSignalTimeout);
  base::Error err = signal_ch_.Send(ctx, std::monostate{});
  cancel();
  return !err;
}

void Failpoint::Cleanup() {
  base::MutexLock lock(mu_);
  is_hung_ = false;
  if (!is_closed_) {
    signal_ch_.Close();
    is_closed_ = true;
  }
}

std::string TimeoutWaitingForFailpointError::Message() const {
  return base::Sprintf("timed out while waiting for failpoint '%s' after waiting %s", fp_name,
                       base::FormatDuration(duration));
}

// --- FailpointMap --------------------------------------------------------------------------------

std::shared_ptr<Failpoint> FailpointMap::Get(const Name& name) const {
  base::MutexLock lock(mu_);
  auto it = fps_.find(name);
  return it == fps_.end() ? nullptr : it->second;
}

bool FailpointMap::Has(const Name& name) const {
  base::MutexLock lock(mu_);
  return fps_.contains(name);
}

void FailpointMap::Set(const Name& name, std::shared_ptr<Failpoint> fp) {
  base::MutexLock lock(mu_);
  fps_[name] = std::move(fp);
}

// The check and the store happen under one lock, so a name that another thread has just removed
// stays removed. Has followed by Set could bring it back.
bool FailpointMap::SetIfExists(const Name& name, std::shared_ptr<Failpoint> fp) {
  base::MutexLock lock(mu_);
  auto it = fps_.find(name);
  if (it == fps_.end()) return false;
  it->second = std::move(fp);
  return true;
}

void FailpointMap::Remove(const Name& name) {
  base::MutexLock lock(mu_);
  auto it = fps_.find(name);
  if (it == fps_.end()) return;
  it->second->Cleanup();
  fps_.erase(it);
}

std::vector<Name> FailpointMap::RemoveAll() {
  base::MutexLock lock(mu_);
  std::vector<Name> names;
  names.reserve(fps_.size());
  for (auto& [name, fp] : fps_) {
    fp->Cleanup();
    names.push_back(name);
  }
  fps_.clear();
  return names;
}

void FailpointMap::RetainOnly(const std::vector<Name>& keep) {
  base::MutexLock lock(mu_);
  for (auto it = fps_.begin(); it != fps_.end();) {
    if (std::find(keep.begin(), keep.end(), it->first) != keep.end()) {
      ++it;
      continue;
    }
    it->second->Cleanup();
    it = fps_.erase(it);
  }
}

// --- The real manager ----------------------------------------------------------------------------

class RealManager final : public Manager {
 public:
  RealManager(eventlog::Logger logger, std::shared_ptr<TriggerQueue> queue)
      : logger_(std::move(logger)), queue_(std::move(queue)), id_(NextID()) {}

  void DisableAllFailpoints() override {
    std::vector<Name> names = fps_.RemoveAll();
    logger_.Debug().Msg(base::Sprintf("Disabled all failpoints: %v", names));
  }

  void DisableFailpoint(const Name& name) override {
    fps_.Remove(name);
    logger_.Debug().Msg(base::Sprintf("Disabled the %s failpoint.", name));
  }

  void EnableCallbackFailpoint(const Name& name, Callback cb) override {
    Enable(name, std::move(cb), /*cb_only=*/true, /*should_hang=*/false, nullptr);
  }

  void EnableFailpoint(const Name& name, Callback cb, bool should_hang,
                       base::Error return_error) override {
    Enable(name, std::move(cb), /*cb_only=*/false, should_hang, std::move(return_error));
  }

  void EnableHangFailpoint(const Name& name) override {
    Enable(name, nullptr, /*cb_only=*/false, /*should_hang=*/true, nullptr);
  }

  void EnableSentinelFailpoint(const Name& name) override {
    Enable(name, nullptr, /*cb_only=*/false, /*should_hang=*/false, nullptr);
  }

  // The child gets the same queue and logger but an empty map and a new id. Disabling here leaves
  // the child's failpoints alone, while a wait on either manager can receive triggers from both.
  std::shared_ptr<Manager> NewManager() override {
    return std::make_shared<RealManager>(logger_, queue_);
  }

  void ReplaceHangFailpoints(const std::vector<Name>& names) override {
    // Enabling comes before removal, so a name in both the old and the new set stays enabled
    // throughout. An empty list removes every failpoint.
    for (const Name& name : names) EnableHangFailpoint(name);
    fps_.RetainOnly(names);
    logger_.Debug().Msg(base::Sprintf("Replaced enabled failpoints with %v failpoints", names));
  }

  base::Error TriggerFailpoint(const base::Context& ctx, const Name& name,
                               std::optional<bool> do_not_log) override {
    // The shared pointer keeps the failpoint alive for the rest of the trigger even if it is
    // disabled meanwhile. A name that is not enabled returns no error, without a log line.
    std::shared_ptr<Failpoint> fp = fps_.Get(name);
    if (!fp) return nullptr;
    static const eventlog::Logger kSilent = eventlog::Nop();
    const eventlog::Logger& log = do_not_log.value_or(false) ? kSilent : logger_;

    log.Debug().Msg(base::Sprintf("TriggerFailpoint called for the %s failpoint.", name));
    // The callback runs on the triggering thread before anything is queued, so it has returned by
    // the time a waiting test receives the failpoint. The map's lock is not held here, as Get has
    // released it. A callback-only failpoint ends on the next line and is not seen by the WaitFor
    // methods.
    if (fp->cb_) fp->cb_(*fp);
    if (fp->cb_only_) return nullptr;
    if (fp->should_hang_) return Hang(ctx, log, fp);
    // A trigger whose context ends while the queue is full gives up with the context's error
    // rather than blocking its thread for good.
    if (base::Error err = queue_->Send(ctx, fp)) return err;
    return fp->return_error_;
  }

  base::Result<std::shared_ptr<Failpoint>> WaitForAnyFailpoint(const base::Context& ctx,
                                                               base::Duration timeout) override {
    auto got = queue_->RecvFor(ctx, timeout);
    if (got && *got) return std::move(**got);
    // The queue is never closed, so the wait ended with ctx or with the timeout.
    if (base::Error err = ctx.Err()) return std::unexpected(err);
    return std::unexpected(
        base::Error(std::make_shared<TimeoutWaitingForFailpointError>("Any", timeout)));
  }

  base::Result<std::shared_ptr<Failpoint>> WaitForFailpoint(const base::Context& ctx,
                                                            const Name& name,
                                                            base::Duration timeout,
                                                            Callback on_other) override {
    // A name that is not enabled fails at once instead of using up the timeout. One enabled just
    // on a child manager counts as not enabled here.
    if (!fps_.Has(name)) {
      return std::unexpected(
          base::New(base::Sprintf("can't await failpoint %#q because it's not enabled", name)));
    }
    logger_.Debug().Str("failpoint", name).Msg("Waiting for failpoint to be triggered.");
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      // Other failpoints do not restart the timeout: with 10s allowed and another failpoint
      // received after 4s, the next wait gets 6s.
      base::Duration elapsed = std::chrono::steady_clock::now() - start;
      if (elapsed >= timeout) break;
      auto got = WaitForAnyFailpoint(ctx, timeout - elapsed);
      if (!got) {
        if (IsContextError(got.error())) {
          logger_.Debug()
              .AnErr("contextErr", got.error())
              .Msg(base::Sprintf("Got context error while waiting on %s", name));
          return got;
        }
        // The inner timeout error names "Any" and the time that was left, so it is dropped for one
        // with this name and the full timeout.
        break;
      }
      std::shared_ptr<Failpoint> fp = std::move(*got);
      // The name alone is not enough, since a manager sharing the queue may have a failpoint of
      // the same name. The match is returned without a Signal, so a hanging trigger stays blocked
      // until it is released separately.
      if (fp->name_ == name && fp->mgr_id_ == id_) return fp;
      logger_.Debug().Msg(
          base::Sprintf("Received %s failpoint while waiting for %s failpoint.", fp->name_, name));
      // The callback comes before the signal, so a trigger that hangs on this failpoint has not
      // yet been released by this loop while the callback looks at it.
      if (on_other) on_other(*fp);
      if (fp->Signal()) {
        logger_.Debug().Msg(
            base::Sprintf("Called Failpoint.Signal and unblocked %s failpoint.", fp->name_));
      } else {
        logger_.Debug().Msg(base::Sprintf(
            "Called Failpoint.Signal on %s failpoint but it was not hanging.", fp->name_));
      }
    }
    return std::unexpected(
        base::Error(std::make_shared<TimeoutWaitingForFailpointError>(name, timeout)));
  }

 private:
  void Enable(const Name& name, Callback cb, bool cb_only, bool should_hang,
              base::Error return_error) {
    if (fps_.Has(name)) {
      logger_.Debug().Msg(
          base::Sprintf("%s failpoint already exists. Overwriting failpoint.", name));
    }
    fps_.Set(name, std::make_shared<Failpoint>(name, std::move(cb), cb_only, should_hang,
                                               std::move(return_error), id_));
    logger_.Debug().Msg(base::Sprintf("Enabled the %s failpoint.", name));
  }

  base::Error Hang(const base::Context& ctx, const eventlog::Logger& log,
                   const std::shared_ptr<Failpoint>& fp) {
    {
      // The flag must be set before the failpoint is queued: a receiver may call Signal at once,
      // and with the flag unset that would return false and leave this trigger blocked. The lock
      // is released before SetIfExists because removal takes the map's lock first and this one
      // second; nesting them the other way round could deadlock.
      base::MutexLock lock(fp->mu_);
      fp->is_hung_ = true;
    }
    if (!fps_.SetIfExists(fp->name_, fp)) {
      log.Debug().Msg(base::Sprintf(
          "TriggerFailpoint not going to hang because the %s failpoint has been disabled.",
          fp->name_));
      return nullptr;
    }
    if (base::Error err = queue_->Send(ctx, fp)) return err;
    log.Debug().Msg(
        base::Sprintf("TriggerFailpoint going to hang on the %s failpoint.", fp->name_));
    auto got = fp->signal_ch_.Recv(ctx);
    // A receive that ends without a signal passes on its own error. A hanging failpoint's
    // return_error_ is given back after a signal and not otherwise.
    if (!got) {
      log.Debug()
          .AnErr("handledError", got.error())
          .Msg(base::Sprintf("TriggerFailpoint on the %s failpoint is no longer hanging.",
                             fp->name_));
      return got.error();
    }
    log.Debug().Msg(base::Sprintf(
        "TriggerFailpoint on the %s failpoint is no longer hanging because it received a signal.",
        fp->name_));
    return fp->return_error_;
  }

  const eventlog::Logger logger_;
  FailpointMap fps_;
  const std::shared_ptr<TriggerQueue> queue_;  // shared with the children
  const int32_t id_;
};

// --- The no-op manager ---------------------------------------------------------------------------

namespace {

class NoopManager final : public Manager {
 public:
  void DisableAllFailpoints() override {}
  void DisableFailpoint(const Name&) override {}
  void EnableCallbackFailpoint(const Name&, Callback) override {}
  void EnableFailpoint(const Name&, Callback, bool, base::Error) override {}
  void EnableHangFailpoint(const Name&) override {}
  void EnableSentinelFailpoint(const Name&) override {}
  std::shared_ptr<Manager> NewManager() override { return std::make_shared<NoopManager>(); }
  void ReplaceHangFailpoints(const std::vector<Name>&) override {}
  base::Error TriggerFailpoint(const base::Context&, const Name&, std::optional<bool>) override {
    return nullptr;
  }
  // The result tests as a success but holds a null pointer, so a caller that may be given this
  // manager must check the pointer before using it.
  base::Result<std::shared_ptr<Failpoint>> WaitForAnyFailpoint(const base::Context&,
                                                               base::Duration) override {
    return nullptr;
  }
  base::Result<std::shared_ptr<Failpoint>> WaitForFailpoint(const base::Context&, const Name&,
                                                            base::Duration, Callback) override {
    return nullptr;
  }
};

}  // namespace

// Each call makes a new queue, so managers from separate calls do not receive one another's
// failpoints.
std::shared_ptr<Manager> New(eventlog::Logger logger) {
  return std::make_shared<RealManager>(std::move(logger),
                                       std::make_shared<TriggerQueue>(kMaxTestChannelSize));
}

std::shared_ptr<Manager> NewNoopManager() { return std::make_shared<NoopManager>(); }

}  // namespace quarrogo::failpoints
