/*
 * Builds the root operation context and derives further ones from it. A derivation copies the
 * receiver through Derive, which clears the trace identifier, then replaces one part of the copy,
 * so contexts share the untouched parts through pointers. A borrowed C holds almost nothing
 * itself: reads go through Parts to its lender and GetLogger to its source, and copying it
 * resolves both into an ordinary C. The failpoint calls at the end act on the shared manager and
 * do nothing when there is none.
 */
#include "internal/tandry/tdcontext/context.h"

#include <chrono>
#include <utility>

#include "internal/tandry/tdcontext/operation_timer.h"
#include "internal/tandry/tdotel/attributes.h"
#include "quarro-go/sharederrors/message_error.h"

namespace tandry::tdcontext {
// Compares identity, not content: two loggers that each got the component "x" separately hold
// separate lists and so differ. The size is checked beside the address because two spans may start
// at the same place and differ in length.
bool SameLogger(const shared::logger::Logger& a, const shared::logger::Logger& b) {
  return &a.CoreLogger() == &b.CoreLogger() && a.GetWriter() == b.GetWriter() &&
         a.ExitWaitGroup() == b.ExitWaitGroup() &&
         a.GetComponents().data() == b.GetComponents().data() &&
         a.GetComponents().size() == b.GetComponents().size();
}

namespace {

// 365 days of 24 hours.
constexpr base::Duration kYearlongTimeout = std::chrono::hours(8760);

}  // namespace

C New(base::Context ctx, GlobalVersionFlags version_flags, shared::logger::Logger logger,
      std::shared_ptr<const HiddenFlagValues> hidden_flags) {
  // The context and the logger are values here and cannot be missing; the settings can.
  invariant::BareLogger bare(logger);
  // No C exists yet to report through, hence the bare logger.
  invariant::Assert(&bare, hidden_flags != nullptr,
                    "the hiddenflags.HiddenFlagValues passed to tdcontext.New was nil");
  // Reached with null only when the assertion returns. IsVantorLiveMigrate and
  // WithUpdatedHiddenFlags dereference this pointer without a check, so it must be filled here.
  if (!hidden_flags) hidden_flags = std::make_shared<const HiddenFlagValues>();

  C c;
  OpTimeStatOptions stat_options;
  // Read before ctx is moved into the wrapper below. The statistics keep this clock for every
  // context derived later.
  stat_options.clock = &ctx.clock();
  // Each duration names the sync and the instance as every other measurement does, read at the
  // record: a restart road sets them after the root context exists.
  stat_options.attributes = []() -> const metricsdk::AttributeSet& {
    return tdotel::WithGlobalAttributes();
  };
  // The statistics and the failpoint manager both read logger, so both are made before it is moved
  // into c.
  c.op_time_stats_ = NewOpTimeStats(logger, stat_options);
  c.failpoints_ = quarrogo::failpoints::New(logger.CoreLogger());
  c.ctx_ = quarrogo::contextplus::New(std::move(ctx));
  c.version_flags_ = std::make_shared<const GlobalVersionFlags>(std::move(version_flags));
  c.logger_ = std::move(logger);
  c.hidden_flags_ = std::move(hidden_flags);
  return c;
}

// The shared parts come from the lender when other is borrowed, but the logger, the in-retry mark
// and the trace identifier come from other itself, since a borrowed C has its own. Asking for the
// logger may make the source build it. Clearing both pointers last makes the result ordinary.
void C::CopyFrom(const C& other) {
  const C& parts = other.Parts();
  ctx_ = parts.ctx_;
  version_flags_ = parts.version_flags_;
  logger_ = other.GetLogger();
  op_time_stats_ = parts.op_time_stats_;
  timed_op_ = parts.timed_op_;
  hidden_flags_ = parts.hidden_flags_;
  failpoints_ = parts.failpoints_;
  in_retryer_ = other.in_retryer_;
  api_trace_id_ = other.api_trace_id_;
  lender_ = nullptr;
  logger_source_ = nullptr;
}

C::C(C&& other) noexcept : invariant::HasLogger() { *this = std::move(other); }

C& C::operator=(const C& other) {
  if (this != &other) CopyFrom(other);
  return *this;
}

C& C::operator=(C&& other) noexcept {
  if (this == &other) return *this;
  if (other.lender_ != nullptr || other.logger_source_ != nullptr) {
    // A borrowed C never leaves the object that made it.
    CopyFrom(other);
    return *this;
  }
  // The shared pointers of other are null afterwards, so a moved-from C may only be assigned to or
  // destroyed; VersionFlags, for one, would dereference null.
  ctx_ = std::move(other.ctx_);
  version_flags_ = std::move(other.version_flags_);
  logger_ = std::move(other.logger_);
  op_time_stats_ = std::move(other.op_time_stats_);
  timed_op_ = std::move(other.timed_op_);
  hidden_flags_ = std::move(other.hidden_flags_);
  failpoints_ = std::move(other.failpoints_);
  in_retryer_ = other.in_retryer_;
  api_trace_id_ = std::move(other.api_trace_id_);
  lender_ = nullptr;
  logger_source_ = nullptr;
  return *this;
}

// Stores the lender's Parts, not the lender, because Parts follows one link only. If B2 borrows
// from B1, which borrows from L, B2 points at L; pointing at B1 would yield B1's own empty
// settings. The in-retry mark is the argument, not the lender's.
BorrowedC::BorrowedC(const C& lender, const LoggerSource& logger_source, bool in_retryer) {
  c_.lender_ = &lender.Parts();
  c_.logger_source_ = &logger_source;
  c_.in_retryer_ = in_retryer;
}

// The copy also resolves a borrowed receiver, so callers can use c.logger_ without a check. Fields
// already in the logger stay, including an APITraceID field.
C C::Derive() const {
  C c = *this;
  c.api_trace_id_ = {};
  return c;
}

bool C::IsVantorLiveMigrate() const {
  return Parts().hidden_flags_->Orchestrator == kVantorLiveMigrate;
}

std::unique_ptr<OperationTimer> C::NewOperationTimer() const {
  if (Parts().timed_op_.IsNone()) return std::make_unique<noopOperationTimer>();
  return std::make_unique<operationTimerImpl>(*this);
}

// The callers make child from the receiver's context, so it also ends when that one ends.
CancelableC C::WithChild(quarrogo::contextplus::CancelableC child) const {
  C c = Derive();
  c.ctx_ = std::move(child.ctx);
  return {std::move(c), std::move(child.cancel)};
}

CancelableC C::WithCancel() const {
  return WithChild(quarrogo::contextplus::WithCancelCause(Context().Context()));
}

CancelableC C::WithDeadline(base::Time deadline, const base::Error& cause) const {
  return WithChild(quarrogo::contextplus::WithDeadlineCause(Context().Context(), deadline, cause));
}

CancelableC C::WithTimeout(base::Duration timeout, const base::Error& cause) const {
  return WithChild(quarrogo::contextplus::WithTimeoutCause(Context().Context(), timeout, cause));
}

CancelableC C::CreateChildContextWithYearlongDeadline() const {
  return WithTimeout(kYearlongTimeout,
                     quarrogo::sharederrors::NewMessageError("year-long deadline passed"));
}

// The new context follows the cancellation and deadline of ctx, not the receiver's, unless ctx
// descends from it.
C C::WithNewWrappedCtx(base::Context ctx) const {
  C c = Derive();
  c.ctx_ = quarrogo::contextplus::New(std::move(ctx));
  return c;
}

C C::WithVersionFlags(GlobalVersionFlags flags) const {
  C c = Derive();
  c.version_flags_ = std::make_shared<const GlobalVersionFlags>(std::move(flags));
  return c;
}

C C::WithLogger(shared::logger::Logger logger) const {
  // This path skips Derive, so the returned copy keeps the trace identifier; the path below clears
  // it.
  if (SameLogger(logger, GetLogger())) return *this;
  C c = Derive();
  c.logger_ = std::move(logger);
  return c;
}

C C::WithLoggerComponent(std::string_view name) const {
  C c = Derive();
  c.logger_ = c.logger_->WithComponent(name);
  return c;
}

C C::WithSubLogger(const std::function<eventlog::Logger(const eventlog::Logger&)>& fn) const {
  C c = Derive();
  c.logger_ = c.logger_->WithSubLogger(fn);
  return c;
}

C C::WithTimedOp(TimedOperation op) const {
  C c = Derive();
  c.timed_op_ = quarrogo::option::Some(std::move(op));
  return c;
}

C C::WithUpdatedHiddenFlags(const std::function<void(HiddenFlagValues&)>& fn) const {
  // Other threads may be reading the shared values, so fn edits a private copy before it is
  // published as read only. An empty fn gives equal values behind a new pointer.
  std::shared_ptr<HiddenFlagValues> copy = HiddenFlags()->DeepCopy();
  if (fn) fn(*copy);
  C c = Derive();
  c.hidden_flags_ = std::move(copy);
  return c;
}

C C::WithInRetryer() const {
  C c = Derive();
  c.in_retryer_ = true;
  return c;
}

C C::WithAPITraceID(std::string id) const {
  C c = Derive();
  // The lambda refers to id, so id is moved from only after the logger has its field.
  c.logger_ = c.logger_->WithSubLogger(
      [&id](const eventlog::Logger& l) { return l.With().Str("APITraceID", id).Logger(); });
  c.api_trace_id_ = quarrogo::option::Some(std::move(id));
  return c;
}

C C::WithNewFailpoints() const {
  invariant::Assert(this, Failpoints() != nullptr,
                    "Cannot call WithNewFailpoints on a C with nil Failpoints.");
  C c = Derive();
  // Null here only when the assertion above returned; the new context then has no manager either.
  if (c.failpoints_) c.failpoints_ = c.failpoints_->NewManager();
  return c;
}

C C::WithNewFailpointsAndTestCh() const {
  C c = Derive();
  // Unlike NewManager, this has no tie to the receiver's manager: failpoints enabled there are not
  // enabled here.
  c.failpoints_ = quarrogo::failpoints::New(c.logger_->CoreLogger());
  return c;
}

// Const because a C holds only a pointer to the manager. The change is seen by each C sharing that
// manager, as with the other calls below.
void C::ReplaceHangFailpoints(const std::vector<quarrogo::failpoints::Name>& names) const {
  if (const auto& fp = Failpoints()) fp->ReplaceHangFailpoints(names);
}

void C::EnableSentinelFailpoint(const quarrogo::failpoints::Name& name) const {
  if (const auto& fp = Failpoints()) fp->EnableSentinelFailpoint(name);
}

void C::EnableHangFailpoint(const quarrogo::failpoints::Name& name) const {
  if (const auto& fp = Failpoints()) fp->EnableHangFailpoint(name);
}

void C::EnableFailpoint(const quarrogo::failpoints::Name& name, quarrogo::failpoints::Callback cb,
                        bool should_hang, base::Error return_error) const {
  if (const auto& fp = Failpoints()) {
    fp->EnableFailpoint(name, std::move(cb), should_hang, std::move(return_error));
  }
}

void C::EnableCallbackFailpoint(const quarrogo::failpoints::Name& name,
                                quarrogo::failpoints::Callback cb) const {
  if (const auto& fp = Failpoints()) fp->EnableCallbackFailpoint(name, std::move(cb));
}

void C::DisableFailpoint(const quarrogo::failpoints::Name& name) const {
  if (const auto& fp = Failpoints()) fp->DisableFailpoint(name);
}

void C::DisableAllFailpoints() const {
  if (const auto& fp = Failpoints()) fp->DisableAllFailpoints();
}

base::Error C::TriggerFailpoint(const quarrogo::failpoints::Name& name,
                                std::optional<bool> do_not_log) const {
  const auto& fp = Failpoints();
  // A null error means that nothing was injected, so callers go on as normal.
  if (!fp) return nullptr;
  return fp->TriggerFailpoint(Context().Context(), name, do_not_log);
}

}  // namespace tandry::tdcontext
