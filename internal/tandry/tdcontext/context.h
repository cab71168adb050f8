// C: the operation context that nearly every operation takes first. It joins a cancellable
// context whose error names its cause, the caller's application logger, the run-wide settings
// (hidden tuning values, version-derived feature switches) and run-wide instruments
// (operation-duration statistics, the failpoint registry), plus two per-call marks: the kind of
// timed operation in progress and whether the call runs inside the retry engine.
//
// A C never changes: every derivation returns a new C and leaves the receiver as it was. Copies
// are cheap (handles to shared objects) and may be used from any number of threads at once; the
// shared objects guard themselves or are read only. A C converts to `const base::Context&`, so it
// can be passed wherever a plain context is taken (that context's Err() is the plain error; use
// C::Err or ctxutil::Err for the cause-naming one).
//
//   tdcontext::C root = tdcontext::New(base::Context(), {}, logger, hidden_flags);
//   auto [ctx, cancel] = root.WithLoggerComponent("copier").WithCancel();
//   ...
//   cancel(base::New("copy finished"));      // ctx.Err(): "context canceled: copy finished"
//
// A BorrowedC is a C for the span of one call that refers to its lender's shared parts instead of
// holding them, with a logger built only when something asks for it: making one writes nothing
// that other users of the lender share. Any copy of it is an ordinary C.

#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "eventlog/logger.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/tdcontext/flags.h"
#include "internal/tandry/tdcontext/op_time_stats.h"
#include "internal/tandry/tdcontext/timed_operation.h"
#include "quarro-go/contextplus/contextplus.h"
#include "quarro-go/failpoints/failpoints.h"
#include "quarro-go/option/option.h"
#include "shared/logger/logger.h"

namespace tandry::tdcontext {

class OperationTimer;
class BorrowedC;
struct CancelableC;

// Where a BorrowedC's logger comes from. GetLogger may be called from several threads at once and
// returns the same logger every time; it lives as long as the source.
class LoggerSource {
 public:
  virtual const shared::logger::Logger& GetLogger() const = 0;

 protected:
  ~LoggerSource() = default;
};

class C final : public invariant::HasLogger {
 public:
  // A copy (or a move) of a borrowed C holds the lender's parts and the built logger itself.
  C(const C& other) : invariant::HasLogger() { CopyFrom(other); }
  C(C&& other) noexcept;
  C& operator=(const C& other);
  C& operator=(C&& other) noexcept;
  ~C() override = default;

  // --- The context operations ------------------------------------------------------------------
  std::optional<base::Time> Deadline() const { return Parts().ctx_.Deadline(); }
  bool Done() const { return Parts().ctx_.Done(); }
  // Blocks until the context ends.
  void Wait() const { Parts().ctx_.Wait(); }
  // Null while live; then ctxutil::Err of the context: "context canceled: <cause>" and the like.
  [[nodiscard]] base::Error Err() const { return Parts().ctx_.Err(); }
  // The raw cause of the cancellation (null while live).
  [[nodiscard]] base::Error Cause() const { return Parts().ctx_.Cause(); }
  template <class T>
  const T* Value(const base::ContextKey<T>& key) const {
    return Parts().ctx_.Value(key);
  }
  std::stop_token StopToken() const { return Parts().ctx_.StopToken(); }
  // The clock every deadline, timeout, operation timer and window of this context runs on.
  base::Clock& clock() const { return Parts().ctx_.clock(); }
  // The cause-aware wrapper, for calls that take one; lives as long as this C.
  const quarrogo::contextplus::C& Context() const { return Parts().ctx_; }
  operator const base::Context&() const {  // NOLINT: usable as one.
    return Parts().ctx_.Context();
  }

  // --- Accessors ---------------------------------------------------------------------------------
  const GlobalVersionFlags& VersionFlags() const { return *Parts().version_flags_; }
  // Always present.
  std::optional<shared::logger::Logger> Logger() const override { return GetLogger(); }
  // The same logger without the copy; lives as long as this C.
  const shared::logger::Logger& GetLogger() const {
    return logger_source_ != nullptr ? logger_source_->GetLogger() : *logger_;
  }
  bool InRetryer() const { return in_retryer_; }
  const quarrogo::option::Option<std::string>& GetAPITraceID() const { return api_trace_id_; }
  const quarrogo::option::Option<TimedOperation>& GetTimedOp() const { return Parts().timed_op_; }
  // Shared by every context derived from the root (never null).
  const std::shared_ptr<OpTimeStats>& GetOpTimeStats() const { return Parts().op_time_stats_; }
  // Shared, read only (never null).
  const std::shared_ptr<const HiddenFlagValues>& HiddenFlags() const {
    return Parts().hidden_flags_;
  }
  // Shared; null only when a derivation was given none.
  const std::shared_ptr<quarrogo::failpoints::Manager>& Failpoints() const {
    return Parts().failpoints_;
  }
  // True when the hidden setting Orchestrator is exactly "vantorLiveMigrate".
  bool IsVantorLiveMigrate() const;

  // A timer for one database operation: a no-op timer when this context names no timed-operation
  // kind, else a started one (see operation_timer.h).
  [[nodiscard]] std::unique_ptr<OperationTimer> NewOperationTimer() const;

  // --- Derivations (each leaves the receiver unchanged; none but WithAPITraceID carries the
  // trace identifier over) ------------------------------------------------------------------------
  // A cancellable child; the function cancels it with an optional cause (the first one wins).
  [[nodiscard]] CancelableC WithCancel() const;
  // A child that ends at deadline with the cause "deadline (<time>) passed: <cause>".
  [[nodiscard]] CancelableC WithDeadline(base::Time deadline, const base::Error& cause) const;
  // A child that ends after timeout with the cause "timed out after <timeout>: <cause>".
  [[nodiscard]] CancelableC WithTimeout(base::Duration timeout, const base::Error& cause) const;
  // WithTimeout of 8760 hours with the cause "year-long deadline passed".
  [[nodiscard]] CancelableC CreateChildContextWithYearlongDeadline() const;
  // ctx (wrapped anew) in place of the receiver's context.
  [[nodiscard]] C WithNewWrappedCtx(base::Context ctx) const;
  [[nodiscard]] C WithVersionFlags(GlobalVersionFlags flags) const;
  // logger in place of the receiver's; the receiver itself (a copy of it) when logger is the
  // receiver's own logger object.
  [[nodiscard]] C WithLogger(shared::logger::Logger logger) const;
  // The logger with name appended to its component names (in a list of the new logger's own).
  [[nodiscard]] C WithLoggerComponent(std::string_view name) const;
  // The logger whose core logger is fn's result from a copy of the receiver's (to add fields).
  [[nodiscard]] C WithSubLogger(
      const std::function<eventlog::Logger(const eventlog::Logger&)>& fn) const;
  [[nodiscard]] C WithTimedOp(TimedOperation op) const;
  // A copy of the hidden flag values, changed by fn, in place of the shared ones; the receiver
  // and every other context keep the old values.
  [[nodiscard]] C WithUpdatedHiddenFlags(const std::function<void(HiddenFlagValues&)>& fn) const;
  [[nodiscard]] C WithInRetryer() const;
  // Every line of the new context's logger carries "APITraceID": id, and GetAPITraceID is id.
  [[nodiscard]] C WithAPITraceID(std::string id) const;
  // A child failpoint manager of the receiver's (an invariant failure "Cannot call
  // WithNewFailpoints on a C with nil Failpoints." when it has none).
  [[nodiscard]] C WithNewFailpoints() const;
  // A brand-new failpoint manager, made as New makes one.
  [[nodiscard]] C WithNewFailpointsAndTestCh() const;

  // --- Failpoints: pass to the manager (nothing when there is none) ------------------------------
  void ReplaceHangFailpoints(const std::vector<quarrogo::failpoints::Name>& names) const;
  void EnableSentinelFailpoint(const quarrogo::failpoints::Name& name) const;
  void EnableHangFailpoint(const quarrogo::failpoints::Name& name) const;
  void EnableFailpoint(const quarrogo::failpoints::Name& name, quarrogo::failpoints::Callback cb,
                       bool should_hang, base::Error return_error) const;
  void EnableCallbackFailpoint(const quarrogo::failpoints::Name& name,
                               quarrogo::failpoints::Callback cb) const;
  void DisableFailpoint(const quarrogo::failpoints::Name& name) const;
  void DisableAllFailpoints() const;
  // Triggers name with this context as the trigger's context (a hang ends when it ends). Null
  // when the name is not enabled.
  [[nodiscard]] base::Error TriggerFailpoint(const quarrogo::failpoints::Name& name,
                                             std::optional<bool> do_not_log = {}) const;

 private:
  friend C New(base::Context, GlobalVersionFlags, shared::logger::Logger,
               std::shared_ptr<const HiddenFlagValues>);
  friend class BorrowedC;
  C() = default;

  // The C whose context, settings and instruments this one uses: its lender when borrowed.
  const C& Parts() const { return lender_ != nullptr ? *lender_ : *this; }
  void CopyFrom(const C& other);

  // A copy with the trace identifier cleared, the start of every derivation but WithAPITraceID.
  C Derive() const;
  // Derive() over child's context, paired with child's cancel function.
  CancelableC WithChild(quarrogo::contextplus::CancelableC child) const;

  quarrogo::contextplus::C ctx_;
  std::shared_ptr<const GlobalVersionFlags> version_flags_;
  // Present but on a borrowed C (which makes no logger of its own).
  std::optional<shared::logger::Logger> logger_;
  std::shared_ptr<OpTimeStats> op_time_stats_;
  quarrogo::option::Option<TimedOperation> timed_op_;
  std::shared_ptr<const HiddenFlagValues> hidden_flags_;
  std::shared_ptr<quarrogo::failpoints::Manager> failpoints_;
  bool in_retryer_ = false;
  quarrogo::option::Option<std::string> api_trace_id_;
  // Set on a borrowed C only, whose own parts above are then empty but for in_retryer_ and
  // api_trace_id_. Both outlive it (BorrowedC).
  const C* lender_ = nullptr;
  const LoggerSource* logger_source_ = nullptr;
};

// A C for the span of one call: lender's context, settings, instruments and timed operation, the
// in-retry mark given here, no trace identifier, and the logger of logger_source. Neither moves
// nor copies; a copy of get() is an ordinary C that holds everything itself.
// REQUIRES: lender and logger_source outlive this object and every reference to get().
class BorrowedC {
 public:
  BorrowedC(const C& lender, const LoggerSource& logger_source, bool in_retryer);
  BorrowedC(const BorrowedC&) = delete;
  BorrowedC& operator=(const BorrowedC&) = delete;

  const C& get() const { return c_; }

 private:
  C c_;
};

// A derived C with the function that cancels it (and releases the child); call it when the work
// ends.
struct CancelableC {
  C ctx;
  base::CancelFunc cancel;
};

// The root operation context over ctx. The hidden flag values must be present: a null pointer is
// an invariant failure "the hiddenflags.HiddenFlagValues passed to tdcontext.New was nil"
// (written through logger), after which, if a test replaced the fatal action, the defaults are
// used. The statistics are made fresh with logger on ctx's clock, the failpoint manager fresh with
// logger; no timed operation, no trace identifier, not in the retry engine.
[[nodiscard]] C New(base::Context ctx, GlobalVersionFlags version_flags,
                    shared::logger::Logger logger,
                    std::shared_ptr<const HiddenFlagValues> hidden_flags);

// Loggers are handles: whether a and b are one logger object, sharing every part. Loggers derived
// alike are different objects.
[[nodiscard]] bool SameLogger(const shared::logger::Logger& a, const shared::logger::Logger& b);

}  // namespace tandry::tdcontext
