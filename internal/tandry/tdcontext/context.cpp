#include "internal/tandry/tdcontext/context.h"

#include <chrono>
#include <utility>

#include "internal/tandry/tdcontext/operation_timer.h"
#include "quarro-go/sharederrors/message_error.h"

namespace tandry::tdcontext {
namespace {

// Loggers are handles: two are the same logger object when they share every part.
bool SameLogger(const shared::logger::Logger& a, const shared::logger::Logger& b) {
  return &a.CoreLogger() == &b.CoreLogger() && a.GetWriter() == b.GetWriter() &&
         a.ExitWaitGroup() == b.ExitWaitGroup() &&
         a.GetComponents().data() == b.GetComponents().data() &&
         a.GetComponents().size() == b.GetComponents().size();
}

constexpr base::Duration kYearlongTimeout = std::chrono::hours(8760);

}  // namespace

C New(base::Context ctx, GlobalVersionFlags version_flags, shared::logger::Logger logger,
      std::shared_ptr<const HiddenFlagValues> hidden_flags) {
  // The context and the logger are values here and cannot be missing; the settings can.
  invariant::BareLogger bare(logger);
  invariant::Assert(&bare, hidden_flags != nullptr,
                    "the hiddenflags.HiddenFlagValues passed to tdcontext.New was nil");
  if (!hidden_flags) hidden_flags = std::make_shared<const HiddenFlagValues>();

  C c;
  OpTimeStatOptions stat_options;
  stat_options.clock = &ctx.clock();
  c.op_time_stats_ = NewOpTimeStats(logger, stat_options);
  c.failpoints_ = quarrogo::failpoints::New(logger.CoreLogger());
  c.ctx_ = quarrogo::contextplus::New(std::move(ctx));
  c.version_flags_ = std::make_shared<const GlobalVersionFlags>(std::move(version_flags));
  c.logger_ = std::move(logger);
  c.hidden_flags_ = std::move(hidden_flags);
  return c;
}

C C::Derive() const {
  C c = *this;
  c.api_trace_id_ = {};
  return c;
}

bool C::IsVantorLiveMigrate() const { return hidden_flags_->Orchestrator == kVantorLiveMigrate; }

std::unique_ptr<OperationTimer> C::NewOperationTimer() const {
  if (timed_op_.IsNone()) return std::make_unique<noopOperationTimer>();
  return std::make_unique<operationTimerImpl>(*this);
}

CancelableC C::WithChild(quarrogo::contextplus::CancelableC child) const {
  C c = Derive();
  c.ctx_ = std::move(child.ctx);
  return {std::move(c), std::move(child.cancel)};
}

CancelableC C::WithCancel() const {
  return WithChild(quarrogo::contextplus::WithCancelCause(ctx_.Context()));
}

CancelableC C::WithDeadline(base::Time deadline, const base::Error& cause) const {
  return WithChild(quarrogo::contextplus::WithDeadlineCause(ctx_.Context(), deadline, cause));
}

CancelableC C::WithTimeout(base::Duration timeout, const base::Error& cause) const {
  return WithChild(quarrogo::contextplus::WithTimeoutCause(ctx_.Context(), timeout, cause));
}

CancelableC C::CreateChildContextWithYearlongDeadline() const {
  return WithTimeout(kYearlongTimeout,
                     quarrogo::sharederrors::NewMessageError("year-long deadline passed"));
}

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
  if (SameLogger(logger, logger_)) return *this;
  C c = Derive();
  c.logger_ = std::move(logger);
  return c;
}

C C::WithLoggerComponent(std::string_view name) const {
  C c = Derive();
  c.logger_ = logger_.WithComponent(name);
  return c;
}

C C::WithSubLogger(const std::function<eventlog::Logger(const eventlog::Logger&)>& fn) const {
  C c = Derive();
  c.logger_ = logger_.WithSubLogger(fn);
  return c;
}

C C::WithTimedOp(TimedOperation op) const {
  C c = Derive();
  c.timed_op_ = quarrogo::option::Some(std::move(op));
  return c;
}

C C::WithUpdatedHiddenFlags(const std::function<void(HiddenFlagValues&)>& fn) const {
  std::shared_ptr<HiddenFlagValues> copy = hidden_flags_->DeepCopy();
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
  c.logger_ = logger_.WithSubLogger(
      [&id](const eventlog::Logger& l) { return l.With().Str("APITraceID", id).Logger(); });
  c.api_trace_id_ = quarrogo::option::Some(std::move(id));
  return c;
}

C C::WithNewFailpoints() const {
  invariant::Assert(this, failpoints_ != nullptr,
                    "Cannot call WithNewFailpoints on a C with nil Failpoints.");
  C c = Derive();
  if (failpoints_) c.failpoints_ = failpoints_->NewManager();
  return c;
}

C C::WithNewFailpointsAndTestCh() const {
  C c = Derive();
  c.failpoints_ = quarrogo::failpoints::New(logger_.CoreLogger());
  return c;
}

void C::ReplaceHangFailpoints(const std::vector<quarrogo::failpoints::Name>& names) const {
  if (failpoints_) failpoints_->ReplaceHangFailpoints(names);
}

void C::EnableSentinelFailpoint(const quarrogo::failpoints::Name& name) const {
  if (failpoints_) failpoints_->EnableSentinelFailpoint(name);
}

void C::EnableHangFailpoint(const quarrogo::failpoints::Name& name) const {
  if (failpoints_) failpoints_->EnableHangFailpoint(name);
}

void C::EnableFailpoint(const quarrogo::failpoints::Name& name, quarrogo::failpoints::Callback cb,
                        bool should_hang, base::Error return_error) const {
  if (failpoints_) {
    failpoints_->EnableFailpoint(name, std::move(cb), should_hang, std::move(return_error));
  }
}

void C::EnableCallbackFailpoint(const quarrogo::failpoints::Name& name,
                                quarrogo::failpoints::Callback cb) const {
  if (failpoints_) failpoints_->EnableCallbackFailpoint(name, std::move(cb));
}

void C::DisableFailpoint(const quarrogo::failpoints::Name& name) const {
  if (failpoints_) failpoints_->DisableFailpoint(name);
}

void C::DisableAllFailpoints() const {
  if (failpoints_) failpoints_->DisableAllFailpoints();
}

base::Error C::TriggerFailpoint(const quarrogo::failpoints::Name& name,
                                std::optional<bool> do_not_log) const {
  if (!failpoints_) return nullptr;
  return failpoints_->TriggerFailpoint(ctx_.Context(), name, do_not_log);
}

}  // namespace tandry::tdcontext
