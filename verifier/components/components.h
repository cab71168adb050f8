// The small types the verifier's hashing components hand each other: the input of a hash
// aggregator (a document payload or a checkpoint request), the one-shot Checkpoint an aggregator
// answers, and ControllerID, the number of one hash controller.
//
//   auto cp = std::make_shared<Checkpoint>();
//   input_queue.Send(ctx, AggregatorInput::FromCheckpoint(cp));
//   if (base::Error err = cp->Wait(ctx)) return err;      // the aggregator's MarkDone/MarkFailed
//
// AggregatorInput and ControllerID are plain values. A Checkpoint is made for one waiter and any
// number of completers on any threads.

#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "quarro-go/option/option.h"
#include "verifier/hashcomp/payload.h"

namespace verifier::components {

class Checkpoint {
 public:
  Checkpoint() = default;
  Checkpoint(const Checkpoint&) = delete;
  Checkpoint& operator=(const Checkpoint&) = delete;

  // Completes the checkpoint without error. Only the first of MarkDone and MarkFailed counts;
  // later calls of either do nothing.
  void MarkDone() EXCLUDES(mu_);
  // Completes the checkpoint with err (stored before the waiter is woken).
  void MarkFailed(base::Error err) EXCLUDES(mu_);

  // Blocks until the checkpoint is completed, then gives its error (null after MarkDone); or,
  // when ctx ends first, ctx's error joined with its cause. When both have happened either may be
  // returned.
  [[nodiscard]] base::Error Wait(const base::Context& ctx) EXCLUDES(mu_);

 private:
  void Complete(base::Error err) EXCLUDES(mu_);

  base::Mutex mu_;
  std::condition_variable_any done_cv_;
  bool done_ GUARDED_BY(mu_) = false;
  base::Error err_ GUARDED_BY(mu_);
};

// One item of an aggregator's input queue: exactly one of a payload and a checkpoint.
class AggregatorInput {
 public:
  static AggregatorInput FromPayload(std::shared_ptr<const hashcomp::Payload> payload);
  static AggregatorInput FromCheckpoint(std::shared_ptr<Checkpoint> checkpoint);

  // The payload and whether it is present.
  std::pair<std::shared_ptr<const hashcomp::Payload>, bool> GetPayload() const;
  // The payload without a new reference to it (null when this is a checkpoint): for a consumer
  // that only reads it while the input lives.
  const hashcomp::Payload* PayloadOrNull() const {
    return payload_.IsSome() ? payload_.MustGet().get() : nullptr;
  }
  // The checkpoint and whether it is present.
  std::pair<std::shared_ptr<Checkpoint>, bool> GetCheckpoint() const;
  bool IsPayload() const { return payload_.IsSome(); }
  bool IsCheckpoint() const { return checkpoint_.IsSome(); }

 private:
  quarrogo::option::Option<std::shared_ptr<const hashcomp::Payload>> payload_;
  quarrogo::option::Option<std::shared_ptr<Checkpoint>> checkpoint_;
};

// The number of one hash controller. Every controller takes the next number of one process-wide
// counter, so a collection that gets a new controller gets a new number.
class ControllerID {
 public:
  constexpr ControllerID() = default;
  constexpr explicit ControllerID(int64_t id) : id_(id) {}

  constexpr int64_t Value() const { return id_; }
  // Negative, zero or positive as this number is below, equal to or above other's.
  constexpr int64_t Compare(ControllerID other) const { return id_ - other.id_; }
  // The number in decimal.
  std::string String() const { return std::to_string(id_); }

  friend constexpr bool operator==(ControllerID, ControllerID) = default;
  friend constexpr auto operator<=>(ControllerID, ControllerID) = default;

 private:
  int64_t id_ = 0;
};

// The next number of the process-wide counter: 1 first. Any thread.
ControllerID NewControllerID();

}  // namespace verifier::components
