// SingleFlight<T>: calls with the same key that overlap share one execution and its result. The
// first caller's function runs on a thread of its own, so a caller that stops waiting (its context
// ends) leaves the execution running for the others, and its result is still delivered to every
// waiter. All methods may be called from any thread.
//
//   base::SingleFlight<Value> group;
//   auto call = group.DoChan("", [state] { return Refresh(state); });
//   base::Result<Value> v = call->Wait(ctx);     // ctx.Err() when ctx ends first
//
// The function must own (or share ownership of) everything it uses: it may outlive the caller
// and the group.

#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace base {

template <class T>
class SingleFlight {
 public:
  // One execution and the callers waiting for it.
  class Call {
   public:
    // The execution's result, or ctx.Err() when ctx ends before it is ready.
    [[nodiscard]] Result<T> Wait(const Context& ctx) {
      std::unique_lock lock(mu_);
      if (Error err = WaitCondition(cv_, lock, ctx, [&] { return result_.has_value(); })) {
        return std::unexpected(err);
      }
      return *result_;
    }
    // Callers that joined this execution, the first included.
    int Shared() const {
      std::lock_guard lock(mu_);
      return callers_;
    }

   private:
    friend class SingleFlight;
    mutable std::mutex mu_;
    std::condition_variable_any cv_;
    std::optional<T> result_;  // guarded by mu_
    int callers_ = 1;          // guarded by mu_
  };

  SingleFlight() : state_(std::make_shared<State>()) {}
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;

  // Joins the execution in flight for key, or starts fn for it on a new thread.
  std::shared_ptr<Call> DoChan(const std::string& key, std::function<T()> fn) {
    std::lock_guard lock(state_->mu);
    if (auto it = state_->calls.find(key); it != state_->calls.end()) {
      std::lock_guard call_lock(it->second->mu_);
      ++it->second->callers_;
      return it->second;
    }
    auto call = std::make_shared<Call>();
    state_->calls.emplace(key, call);
    std::thread([state = state_, call, key, fn = std::move(fn)] {
      T result = fn();
      {
        // Forget the key first: a caller arriving after this starts a new execution.
        std::lock_guard lock(state->mu);
        if (auto it = state->calls.find(key); it != state->calls.end() && it->second == call) {
          state->calls.erase(it);
        }
      }
      {
        std::lock_guard call_lock(call->mu_);
        call->result_ = std::move(result);
      }
      call->cv_.notify_all();
    }).detach();
    return call;
  }

 private:
  struct State {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<Call>> calls;  // guarded by mu
  };
  std::shared_ptr<State> state_;  // shared with the running executions
};

}  // namespace base
