/*
 * Runs a caller's operation repeatedly until it succeeds, fails for good, or uses up its time
 * budget. Run checks the preconditions, wraps the caller's context and hands over to a Looper,
 * whose Loop makes the attempts and passes each failure to the handlers for immediate retries,
 * renamed collections and transient errors. The handlers answer with a LoopOp, and a State carries
 * sleep time, budget and counts from one attempt to the next. Loggers are built on first use, so a
 * quiet run encodes no log fields. Per-side failure counts are shared by all runs in the process.
 */
#include "internal/tandry/retry/retry.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <random>

#include "base/context.h"
#include "base/format.h"
#include "eventlog/hook.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/metricsdk/instrument.h"
#include "internal/tandry/tdotel/attributes.h"
#include "internal/tandry/tdotel/instruments.h"
#include "internal/tandry/util/slowness/slowness.h"
#include "quarro-go/quarroext/transient.h"
#include "quarro-go/sharederrors/message_error.h"
#include "shared/labelederror/builder.h"
#include "shared/tderror/tderror.h"

namespace tandry::retry {
namespace {

namespace labelederror = shared::labelederror;
namespace qe = quarrogo::quarroext;

// A constant error of its own kind whose text is its identity: any error of this kind with the
// same text counts as ErrRetryImmediately.
class RetryImmediatelyError final : public base::ErrorImpl {
 public:
  explicit RetryImmediatelyError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  std::string_view TypeName() const override { return "retry.retryImmediatelyError"; }
  // A target of another type fails the cast and does not match; two separately made errors with
  // equal text do.
  bool IsTarget(const base::Error& target) const override {
    const auto* other = dynamic_cast<const RetryImmediatelyError*>(target.get());
    return other != nullptr && other->text_ == text_;
  }

 private:
  const std::string text_;
};

// The process's retry counters, made by the first run.
struct Counters {
  metricsdk::Int64Counter retry_count;
  metricsdk::Int64Counter src_failures;
  metricsdk::Int64Counter dst_failures;
};

// logger_of is asked for its logger only by the call that makes the counters.
const Counters& GetCounters(const tdcontext::C& logger_of) {
  // Concurrent first callers wait here until the counters exist. The object is never deleted, so
  // the returned reference stays valid for the life of the process.
  static std::once_flag once;
  static Counters* counters = nullptr;
  std::call_once(once, [&] {
    const shared::logger::Logger& logger = logger_of.GetLogger();
    counters = new Counters{tdotel::Int64Counter(logger, "tandry_retry_count"),
                            tdotel::Int64Counter(logger, "tandry_src_retry_failures"),
                            tdotel::Int64Counter(logger, "tandry_dst_retry_failures")};
  });
  return *counters;
}

// The consecutive failures of each side, each on a cache line of its own: every run of a side
// touches its integer, and a run that succeeds after no failure only reads it.
struct alignas(64) PaddedCount {
  std::atomic<int32_t> value{0};
};
PaddedCount srcConsecutiveRetryFailures;
PaddedCount dstConsecutiveRetryFailures;

// Null for a client type that is neither source nor destination, so each caller has to test the
// result before using it.
std::atomic<int32_t>* CountOf(const quarrogo::clienttype::ClientType& side) {
  if (side.IsSource()) return &srcConsecutiveRetryFailures.value;
  if (side.IsDestination()) return &dstConsecutiveRetryFailures.value;
  return nullptr;
}

// A run's operation id: 8 lowercase hexadecimal digits, random as the start of a random UUID is.
// Each thread draws them from a generator of its own, seeded once from the operating system, so
// a run makes no system call and shares no state with runs on other threads.
std::string NewOperationID() {
  thread_local std::mt19937_64 generator = [] {
    std::random_device os;
    std::seed_seq seed{os(), os(), os(), os(), os(), os(), os(), os()};
    return std::mt19937_64(seed);
  }();
  static constexpr char kHex[] = "0123456789abcdef";
  const uint64_t bits = generator();
  std::string id(8, '0');
  // Takes the top 32 bits, four at a time from the highest. Bits of 0x1a2b3c4d00000000 give
  // "1a2b3c4d": i = 0 shifts by 60 for the '1', i = 7 shifts by 32 for the 'd'.
  for (int i = 0; i < 8; ++i) id[i] = kHex[(bits >> (60 - 4 * i)) & 0xf];
  return id;
}

// Truncates toward zero, so 1.9 s is logged as 1.
int64_t WholeSeconds(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Whether a line at level could be written through logger, judged without starting an event (a
// sampler, which the system installs none of, is asked only by the event itself).
bool MayLog(const shared::logger::Logger& logger, eventlog::Level level) {
  // A line has to pass both the logger's own level and the process-wide one. Disabled is tested by
  // itself because it is a marker for no logging and not a severity to compare.
  return level != eventlog::Disabled && level >= logger.GetLevel() &&
         level >= eventlog::GlobalLevel();
}

}  // namespace

// Run returns this when its context is already marked as being inside a retryer.
const base::Error ErrCannotNestRetry = quarrogo::sharederrors::NewMessageError(
    "you cannot retry in a retry: you'll break the space-time continuum");
const base::Error ErrRetryImmediately =
    base::Error(std::make_shared<const RetryImmediatelyError>("Retry immediately"));

// Monotonic time since the loop began, covering attempts and waits alike, so unlike
// retryAttemptDurationSoFar_ it is never reset. Zero for a State that no Looper has bound to a
// clock.
base::Duration State::TotalTimeSpent() const {
  if (clock_ == nullptr) return base::Duration(0);
  return clock_->Monotonic() - startTime_;
}

// A client type without a counter reads as 0, the same as a side with no failures. The load is
// relaxed because the number orders no other data.
int32_t GetConsecutiveRetryFailures(const quarrogo::clienttype::ClientType& client_type) {
  std::atomic<int32_t>* count = CountOf(client_type);
  return count == nullptr ? 0 : count->load(std::memory_order_relaxed);
}

namespace internal_retry {

// Both code sets start as one shared empty set and not as null, because ShouldRetryWithSleep
// dereferences them unchecked. Code that replaces either must keep it non-null.
Config NewConfig(base::Duration limit, base::Duration long_limit, bool retry_randomly) {
  static const auto* empty =
      new std::shared_ptr<const qe::ErrorCodeSet>(std::make_shared<const qe::ErrorCodeSet>());
  Config c;
  c.retryLimit = limit;
  c.longRetryLimit = long_limit;
  c.shouldRetryRandomly = retry_randomly;
  c.additional = *empty;
  c.excluded = *empty;
  return c;
}

// Copies the optional settings only when they are set, leaving Config's own defaults in place
// otherwise.
Config ConfigFromSettings(const Settings& settings) {
  Config c = NewConfig(settings.RetryDurationLimit, settings.LongRetryDurationLimit,
                       settings.RetryRandomly);
  if (settings.OnRetry) c.onRetry = settings.OnRetry;
  if (settings.useQuickRetryingForTest) c.useQuickRetryingForTest = true;
  return c;
}

// What a failure handler tells the loop to do next.
enum class LoopOp { returnFromLoop = 0, restartLoop = 1, keepGoing = 2 };

// A logger built once, by the first caller of GetLogger: lines of a run are rare next to runs, so
// a run encodes its fields only when one of its lines is written or its callback asks for its
// context's logger.
class LazyLogger : public tdcontext::LoggerSource {
 public:
  const shared::logger::Logger& GetLogger() const final {
    // The once_flag makes this safe for an attempt that logs from several threads: one builds and
    // the others wait. Build is virtual, so it must not be triggered from a constructor, where the
    // derived part does not exist yet.
    std::call_once(once_, [this] { logger_.emplace(Build()); });
    return *logger_;
  }

 protected:
  LazyLogger() = default;
  // Protected, so outside code cannot destroy a logger source through this base.
  ~LazyLogger() = default;
  virtual shared::logger::Logger Build() const = 0;

 private:
  mutable std::once_flag once_;
  mutable std::optional<shared::logger::Logger> logger_;
};

// The run's logger: the caller's with the run's fields, in order.
class RunLogger final : public LazyLogger {
 public:
  // REQUIRES: caller, m and description outlive the run.
  RunLogger(const shared::logger::Logger& caller, const LoggingMetadata& m,
            std::string_view description)
      : caller_(caller), m_(m), description_(description), operation_id_(NewOperationID()) {}

  // Gives the log level check a logger without building the run's own.
  const shared::logger::Logger& Caller() const { return caller_; }

 private:
  // Adds only the fields that are set, so a line never carries empty metadata.
  shared::logger::Logger Build() const override {
    return caller_.WithSubLogger([&](const eventlog::Logger& l) {
      eventlog::Context c = l.With();
      c.Str("operationID", operation_id_);
      if (!description_.empty()) c.Str("operationDescription", description_);
      if (!m_.clientType.empty()) c.Str("clientType", m_.clientType.String());
      if (!m_.database.empty()) c.Str("database", m_.database);
      if (!m_.collectionUUID.IsEmpty()) c.Str("collectionUUID", m_.collectionUUID.String());
      if (!m_.indexName.empty()) c.Str("indexName", m_.indexName);
      if (!m_.indexNames.empty()) c.Strs("indexNames", m_.indexNames);
      for (const LoggableObject& o : m_.loggableObjects) {
        if (o) c.EmbedObject(o.get());
      }
      eventlog::Logger logger = c.Logger();
      if (m_.partition) {
        LoggableObject partition = m_.partition;
        // The partition is attached by a hook and so is encoded when a line is written, not when
        // the logger is built. The lambda holds its own LoggableObject and does not depend on the
        // metadata reference.
        logger = logger.Hook({eventlog::MakeHookFunc(
            [partition](eventlog::Event& e, eventlog::Level, std::string_view) {
              e.Object("partition", partition.get());
            })});
      }
      return logger;
    });
  }

  const shared::logger::Logger& caller_;
  const LoggingMetadata& m_;
  const std::string_view description_;
  // Drawn once in the constructor, so every line of the run and of its attempts carries the same
  // id.
  const std::string operation_id_;
};

// An attempt's logger: the run's with the attempt's fields, taken when the attempt starts.
class AttemptLogger final : public LazyLogger {
 public:
  // REQUIRES: run outlives the attempt.
  AttemptLogger(const RunLogger& run, int attempt, base::Duration total, int64_t so_far,
                int64_t limit, std::string name)
      : run_(run),
        attempt_(attempt),
        total_(total),
        so_far_(so_far),
        limit_(limit),
        name_(std::move(name)) {}

 private:
  // Starts from the run's logger, so the first line of an attempt also builds that one if nothing
  // has yet.
  shared::logger::Logger Build() const override {
    return run_.GetLogger().WithSubLogger([&](const eventlog::Logger& l) {
      eventlog::Context c = l.With();
      c.Int("attemptNumber", attempt_)
          .Str("totalTimeSpent", base::FormatDuration(total_))
          .Int("retryAttemptDurationSoFarSecs", so_far_)
          .Int("retryAttemptDurationLimitSecs", limit_);
      if (!name_.empty()) c.Str("collection", name_);
      return c.Logger();
    });
  }

  const RunLogger& run_;
  const int attempt_;
  const base::Duration total_;
  const int64_t so_far_;
  const int64_t limit_;
  // A copy, since current_name_ can change while the attempt's failure is being handled. Lines
  // about the attempt keep the name it was made with.
  const std::string name_;
};

// One run: the loop, the classification of failures and the rename handling.
class Looper {
 public:
  // The name members are initialized from one another, so their declaration order matters:
  // follow_renames_, then expected_name_, then current_name_. Without an expected name, the
  // metadata's collection serves for labels and logs, and mismatch errors get no special handling.
  Looper(const Config& config, const tdcontext::C& run_ctx, const RunLogger& run_logger,
         std::string_view description, const std::optional<std::string>& expected_name,
         const AttemptFn& attempt)
      : config_(config),
        meta_(config.loggingMetadata),
        ctx_(run_ctx),
        run_logger_(run_logger),
        clock_(run_ctx.clock()),
        description_(description),
        follow_renames_(expected_name.has_value()),
        expected_name_(follow_renames_ ? *expected_name : meta_.collection),
        current_name_(expected_name_),
        attempt_(attempt) {
    // Binding the clock is what makes TotalTimeSpent return a real value to the attempt.
    state_.clock_ = &clock_;
    // A copy and not a reference to the config, because a server availability error raises the
    // limit for this run alone.
    state_.retryLimit_ = config.retryLimit;
  }

  Outcome Loop();

 private:
  // The default value means that the handler does not claim the error. The loop reads name only
  // from the mismatch handler's returnFromLoop and uses current_name_ elsewhere.
  struct Step {
    LoopOp op = LoopOp::keepGoing;
    LabeledError err;
    std::string name;
  };

  // The attempt's logger; its "totalTimeSpent" is the time from the loop's start to attempt_start.
  AttemptLogger NewAttemptLogger(base::MonotonicTime attempt_start) const;
  bool ShouldRetryWithSleep(const tdcontext::C& ctx, const LabeledError& err);
  Step MaybeHandleTransientError(const tdcontext::C& ctx, const LabeledError& err);
  Step MaybeHandleUUIDMismatchError(const tdcontext::C& ctx, const LabeledError& err);
  // The wait between attempts; the context's error when it ended first (null when it reports
  // none), else nullopt.
  std::optional<LabeledError> Wait(const tdcontext::C& ctx, base::Duration d);
  void UpdateState(base::MonotonicTime iteration_start);
  void AddRetryReason(std::string reason);
  LabeledError GiveUpError(const LabeledError& last) const;
  void RecordSuccess() const;
  void RecordFailure() const;

  const Config& config_;
  const LoggingMetadata& meta_;
  const tdcontext::C& ctx_;
  const RunLogger& run_logger_;
  base::Clock& clock_;
  const std::string_view description_;
  const bool follow_renames_;
  const std::string expected_name_;
  std::string current_name_;
  const AttemptFn& attempt_;
  State state_;
};

AttemptLogger Looper::NewAttemptLogger(base::MonotonicTime attempt_start) const {
  return AttemptLogger(run_logger_, state_.attemptNumber_, attempt_start - state_.startTime_,
                       WholeSeconds(state_.retryAttemptDurationSoFar_),
                       WholeSeconds(state_.retryLimit_), current_name_);
}

// Each pass checks the budget, makes one attempt and classifies the result. The order of the
// checks matters: an immediate retry is recognized first, then a renamed collection, and only then
// are the general rules and their sleep applied.
Outcome Looper::Loop() {
  state_.startTime_ = clock_.Monotonic();
  const Counters& counters = GetCounters(ctx_);
  LabeledError last_err;
  bool first_iteration = true;
  const base::Duration ticker_interval = config_.opTickerInterval.value_or(defaultOpTickerInterval);
  for (;;) {
    // Checked between attempts, so a running attempt is never cut short by the budget. The
    // comparison is strict: with a limit of 5 s, another attempt starts at exactly 5 s but not at
    // 5.1 s, and a limit of 0 still allows the first attempt.
    if (state_.retryAttemptDurationSoFar_ > state_.retryLimit_) {
      return {GiveUpError(last_err), current_name_};
    }
    // The first iteration starts as the loop does.
    const base::MonotonicTime iteration_start =
        std::exchange(first_iteration, false) ? state_.startTime_ : clock_.Monotonic();
    // Attempt numbers start at 0, and the first attempt is no retry.
    if (state_.attemptNumber_ > 0) counters.retry_count.Add(1, tdotel::WithGlobalAttributes());

    // The attempt's context borrows the run's parts and builds its logger only when it is used.
    const AttemptLogger attempt_logger = NewAttemptLogger(iteration_start);
    const tdcontext::BorrowedC attempt_borrowed(ctx_, attempt_logger, /*in_retryer=*/true);
    const tdcontext::C& attempt_ctx = attempt_borrowed.get();
    // The level is judged on the caller's logger, since asking the attempt's would build it and
    // lose the saving.
    if (meta_.operationLogLevel && MayLog(run_logger_.Caller(), *meta_.operationLogLevel)) {
      attempt_ctx.GetLogger()
          .WithLevel(*meta_.operationLogLevel)
          .Bool("shouldResetDuration", state_.shouldResetDuration_)
          .Msg("Trying operation.");
    }
    // Declared inside the loop, so an earlier failure cannot be taken for the result of this
    // attempt.
    LabeledError err;
    auto call = [&] { err = attempt_(attempt_ctx, state_, current_name_); };
    // A closure of one reference, which std::function keeps without allocating.
    util::slowness::RunAndDetect(attempt_ctx, ticker_interval, description_, [&call] { call(); });

    if (!err) {
      // A success passes through the same handler because the test switch may force a repeat. With
      // the switch off, it answers keepGoing at once.
      Step step = MaybeHandleTransientError(attempt_ctx, nullptr);
      if (step.op == LoopOp::returnFromLoop) return {step.err, current_name_};
      if (step.op == LoopOp::restartLoop) {
        UpdateState(iteration_start);
        continue;
      }
      RecordSuccess();
      return {nullptr, current_name_};
    }
    // Kept outside the pass for GiveUpError, which runs at the top of a later one.
    last_err = err;

    if (base::Is(err, ErrRetryImmediately)) {
      // Repeated at once and charged nothing, but never past the end of the run's context.
      if (base::Error ctx_err = ctx_.Err()) {
        // An operation that keeps asking for an immediate retry never reaches Wait, so this check
        // is what ends such a run when its context ends.
        attempt_ctx.GetLogger()
            .Info()
            .HandledError(labelederror::NewFromError(ctx_err))
            .Msg("Aborting retry loop.");
        return {labelederror::NewFromError(ctx_err), current_name_};
      }
      // Skips UpdateState, so the attempt number, the budget, the sleep time and a pending
      // duration reset all stay as they were.
      continue;
    }

    // Runs before the general handler so that a mismatch leads to a new name and not to a plain
    // classification of the error.
    if (follow_renames_) {
      Step step = MaybeHandleUUIDMismatchError(attempt_ctx, err);
      if (step.op == LoopOp::returnFromLoop) return {step.err, step.name};
      if (step.op == LoopOp::restartLoop) {
        // Counts the attempt without UpdateState, so a retry under another name takes nothing from
        // the time budget. Such retries are bounded by the spurious-error count only when the name
        // stays the same.
        ++state_.attemptNumber_;
        continue;
      }
      invariant::Assert(&ctx_, step.op == LoopOp::keepGoing, "Got an invalid loopOp value: %d",
                        static_cast<int>(step.op));
    }

    Step step = MaybeHandleTransientError(attempt_ctx, err);
    // After a failure, keepGoing means that no rule allows a retry, so the error goes back to the
    // caller unchanged.
    switch (step.op) {
      case LoopOp::returnFromLoop:
        return {step.err, current_name_};
      case LoopOp::restartLoop:
        // Called after the handler has slept, so the wait is charged to the budget together with
        // the attempt.
        UpdateState(iteration_start);
        continue;
      case LoopOp::keepGoing:
        return {err, current_name_};
    }
    invariant::Assert(&ctx_, false, "Got an invalid loopOp value: %d", static_cast<int>(step.op));
    return {err, current_name_};
  }
}

// Returns whether to sleep and try again, and logs why. The rules are tried in a fixed order:
// excluded codes and cancellation stop the run before anything can allow a retry, then transient
// errors and the additional codes allow one, and the rest is final.
bool Looper::ShouldRetryWithSleep(const tdcontext::C& ctx, const LabeledError& err) {
  if (!err) {
    // The test-only switch repeats one successful attempt in 100.
    if (!config_.shouldRetryRandomly) return false;
    // One generator per thread, so concurrent runs need no lock for it.
    thread_local std::minstd_rand random{std::random_device{}()};
    if (random() % 100 != 0) return false;
    ctx.GetLogger().Info().Msg(
        base::Sprintf("Waiting %s to retry operation because of test code forcing a retry.",
                      base::FormatDuration(state_.sleepTime_)));
    return true;
  }
  const shared::logger::Logger& log = ctx.GetLogger();
  const qe::ErrorCodeSet codes = qe::ErrorCodesFromError(err);
  // A single excluded code is enough to stop, even if the error also carries a code that is
  // transient or in the additional list.
  if (std::any_of(codes.begin(), codes.end(),
                  [&](qe::ErrorCode c) { return config_.excluded->contains(c); })) {
    log.Info().HandledError(err).Msg(
        "Not retrying on error because it is in our excluded codes list.");
    return false;
  }
  // Looks at the error and not at the context, so an attempt that reports cancellation is not
  // repeated even if the run's context is still live.
  if (base::Is(err, base::ErrCanceled)) {
    log.Trace()
        .HandledError(labelederror::NewFromError(ctx.Err()))
        .Msg("Exiting retry loop because the context was canceled.");
    return false;
  }
  // Only warns; whether the interrupted operation is retried is left to the checks below.
  if (codes.contains(qe::Interrupted)) {
    log.Warn().HandledError(err).Msg(
        "An operation was interrupted by the server. This may have been caused by a kill "
        "operation (e.g., db.killOp()) being run against tandry operations on the server. Please "
        "do not interrupt tandry operations.");
  }
  if (auto [transient, reason] = qe::IsTransientError(ctx, err); transient) {
    log.Info()
        .HandledError(err)
        .Str("transientReason", reason)
        .Msg(base::Sprintf("Waiting %s to retry operation after transient error.",
                           base::FormatDuration(state_.sleepTime_)));
    AddRetryReason(std::move(reason));
    return true;
  }
  // The joined text serves twice, as the retry reason and, by being non-empty, as the sign that
  // some code matched.
  std::string additional;
  for (qe::ErrorCode c : codes) {
    if (!config_.additional->contains(c)) continue;
    if (!additional.empty()) additional += ", ";
    additional += base::Sprintf("%d %s", c.Int64(), c.String());
  }
  if (!additional.empty()) {
    log.Info().HandledError(err).Msg(base::Sprintf(
        "Waiting %s to retry operation after an error because it is in our additional codes list.",
        base::FormatDuration(state_.sleepTime_)));
    AddRetryReason("additional retryable error code(s): " + additional);
    return true;
  }
  // Changes the log line and nothing else: the result is still false, so the duplicate key error
  // reaches the caller, who has to handle it.
  if (meta_.dupKeyErrLogMsg && shared::tderror::IsSimpleDuplicateKeyError(err)) {
    shared::logger::Event e = log.Info();
    auto keys = shared::tderror::NewSanitizedDuplicateKeyErrorStrings(err);
    if (keys.IsSome()) e.IgnoredDuplicateKeys(keys.MustGet());
    e.Msg(base::Sprintf("Ignoring duplicate key conflicts. This is expected in the context of %s.",
                        *meta_.dupKeyErrLogMsg));
    return false;
  }
  // The flag silences this last message alone; the lines above are written regardless.
  if (!meta_.shouldSkipUnhandledErrorLogMessage) {
    log.Info().HandledError(err).Msg(
        "Exiting retry loop because the error is not transient nor is it in our additional codes "
        "list.");
  }
  return false;
}

std::optional<LabeledError> Looper::Wait(const tdcontext::C& ctx, base::Duration d) {
  // Nothing is returned after a full sleep. After a cut one, the optional holds a value even if
  // the error inside is null, so the caller must test the optional and not the error.
  if (!clock_.SleepFor(ctx, d)) return std::nullopt;
  base::Error ctx_err = ctx.Err();
  LabeledError err = labelederror::NewFromError(ctx_err);
  ctx.GetLogger().Info().HandledError(err).Msg("Aborting retry loop.");
  return err;
}

// Sleeps first and then prepares the next sleep. An err of null is a forced repeat of a success,
// which sleeps like any other retry but is not reported as a failure.
Looper::Step Looper::MaybeHandleTransientError(const tdcontext::C& ctx, const LabeledError& err) {
  if (!ShouldRetryWithSleep(ctx, err)) return {};
  // Set again on every retry, so the growth below has no effect in this mode.
  if (config_.useQuickRetryingForTest) state_.sleepTime_ = kQuickRetryWaitForTest;
  base::Duration cap = defaultMaxSleepTime;
  if (err && shared::tderror::IsServerAvailabilityError(err)) {
    // The longer limit stays for the rest of the run, even if later failures are of another kind.
    // The longer sleep cap belongs to this failure only.
    state_.retryLimit_ = config_.longRetryLimit;
    cap = longMaxSleepTime;
  }
  // An aborted wait returns before the callback and the failure counters, since no retry follows
  // it.
  if (std::optional<LabeledError> aborted = Wait(ctx, state_.sleepTime_)) {
    return {.op = LoopOp::returnFromLoop, .err = *aborted, .name = current_name_};
  }
  // Affects the next wait, not the one just done. With a sleep of 4 s, a multiplier of 2 and a cap
  // of 6 s, this wait took 4 s and the next takes 6 s. After an availability error the sleep may
  // exceed the default cap, and the next ordinary failure brings it back down.
  state_.sleepTime_ = std::min(state_.sleepTime_ * sleepTimeMultiplier, cap);
  if (err) {
    if (config_.onRetry) config_.onRetry(err);
    RecordFailure();
  }
  return {.op = LoopOp::restartLoop, .err = nullptr, .name = ""};
}

// Adopts the name that the server reports for the UUID and asks for another attempt. It gives up
// when the name cannot be read, when the collection is gone, or when the server has reported the
// name already in use too many times.
Looper::Step Looper::MaybeHandleUUIDMismatchError(const tdcontext::C& ctx,
                                                  const LabeledError& err) {
  auto [actual, is_mismatch, lookup_err] =
      shared::tderror::GetActualCollectionNameAndIsCollectionUUIDMismatchError(err);
  // Without the actual name there is nothing to retry with, so the lookup failure ends the run in
  // place of the mismatch itself.
  if (lookup_err) {
    return {.op = LoopOp::returnFromLoop,
            .err = labelederror::Wrap(lookup_err, "failed to look up the actual collection name"),
            .name = ""};
  }
  // Any other error is left to the general handler.
  if (!is_mismatch) return {};
  const shared::logger::Logger& log = ctx.GetLogger();
  if (actual.empty()) {
    log.Info()
        .Str("previousCollectionName", current_name_)
        .Msg(
            "The collection name is empty, meaning the collection was dropped, so we will not "
            "start this operation");
    // A dropped collection counts as success: no error and an empty name, which is how the caller
    // can tell it from a completed operation.
    return {.op = LoopOp::returnFromLoop, .err = nullptr, .name = ""};
  }
  // Replaces the name for the next attempt and keeps the old one for the comparison and the log
  // line.
  const std::string previous = std::exchange(current_name_, actual);
  std::string message =
      "The server indicated that the given collection name and UUID don't match. Retrying the "
      "operation with the name the server expects for the UUID.";
  bool same_name_wait = false;
  if (actual == previous) {
    // Counted over the whole run and not reset when a different name comes in between.
    ++state_.numSpuriousCollectionUUIDErrors_;
    const std::string first =
        "The server indicated that the given collection name and UUID don't match, but the name "
        "the server expects the UUID to match is the same name as the current name. This can "
        "happen in some cases with sharded clusters.";
    // With a maximum of 3, the first two reports of an unchanged name lead to a wait and another
    // attempt, and the third ends the run below.
    if (state_.numSpuriousCollectionUUIDErrors_ < maxSpuriousCollectionUUIDMismatchRetries) {
      message = first + "Will retry with the same name.";
      same_name_wait = true;
    } else {
      message = first + base::Sprintf("This has happened %d times, so won't retry any further.",
                                      state_.numSpuriousCollectionUUIDErrors_);
    }
  }
  log.Info()
      .HandledError(err)
      .Str("previousCollectionName", previous)
      .Str("actualCollectionName", actual)
      .Msg(message);
  // A changed name is retried without a pause, since the next attempt already differs from the
  // failed one. An unchanged name would repeat the same request, so it waits first.
  if (same_name_wait) {
    // A plain wait: the run's context does not cut it short.
    (void)clock_.SleepFor(base::WithClock(base::Context::Background(), clock_),
                          std::chrono::seconds(1));
  }
  // Placed after the log line, so the final mismatch is logged before the run ends.
  if (state_.numSpuriousCollectionUUIDErrors_ >= maxSpuriousCollectionUUIDMismatchRetries) {
    return {.op = LoopOp::returnFromLoop,
            .err = labelederror::Wrapf(err,
                                       "received too many (%d) collection UUID mismatch errors "
                                       "where the actual & last-used names matched (%s)",
                                       state_.numSpuriousCollectionUUIDErrors_, current_name_),
            .name = ""};
  }
  // The callback hears of this retry, but RecordFailure is not called: a mismatch does not count
  // toward the side's consecutive failures.
  if (config_.onRetry) config_.onRetry(err);
  ++state_.numCollectionUUIDRetries_;
  // From the threshold on, every further mismatch retry warns, not just the one that reaches it.
  if (state_.numCollectionUUIDRetries_ >= numCollectionUUIDRetriesBeforeWarning) {
    // The run's logger: the attempt's one already names the current collection.
    ctx_.GetLogger()
        .Warn()
        .Collection(expected_name_)
        .Msg(base::Sprintf(
            "Got an unexpectedly high number of server responses where the given collection name "
            "and UUID don't match. Retried %d times so far for collection with the expected name.",
            state_.numCollectionUUIDRetries_));
  }
  return {.op = LoopOp::restartLoop, .err = nullptr, .name = ""};
}

// Closes an iteration that will be repeated. Time is taken from the start of the iteration, so it
// covers the attempt and the sleep after it: 40 s so far and an iteration of 5 s make 45 s.
void Looper::UpdateState(base::MonotonicTime iteration_start) {
  ++state_.attemptNumber_;
  // A reset drops the current iteration's time too, so the next attempt starts with the full
  // budget. The flag is cleared here and therefore works once.
  if (state_.shouldResetDuration_) {
    state_.retryAttemptDurationSoFar_ = base::Duration(0);
    state_.shouldResetDuration_ = false;
  } else {
    state_.retryAttemptDurationSoFar_ += clock_.Monotonic() - iteration_start;
  }
}

void Looper::AddRetryReason(std::string reason) {
  std::vector<std::string>& reasons = state_.retryReasons_;
  // Newest first, so trimming to ten drops the oldest: an eleventh reason pushes out the first one
  // recorded.
  reasons.insert(reasons.begin(), std::move(reason));
  if (reasons.size() > 10) reasons.resize(10);
}

// Describes a run whose budget is spent: attempts, charged time, last error and recent reasons.
// The time shown is what was charged since the last reset, not the total, and is left out when it
// is zero.
LabeledError Looper::GiveUpError(const LabeledError& last) const {
  std::string message =
      base::Sprintf("retryable function for `%s` did not succeed after %d attempt(s)", description_,
                    state_.attemptNumber_);
  if (state_.retryAttemptDurationSoFar_ > base::Duration(0)) {
    message +=
        base::Sprintf(" over %.2f second(s)",
                      std::chrono::duration<double>(state_.retryAttemptDurationSoFar_).count());
  }
  message += " with a last seen error: ";
  message += last ? last.Message() : "<nil>";
  message += base::Sprintf(", retry reasons: %#q", state_.retryReasons_);
  // A budget spent before any attempt (a negative limit) still fails the run.
  if (!last) return labelederror::Newf("%s", message);
  return labelederror::Wrap(last, std::move(message));
}

// Called once, when a run ends in success, so one success on a side clears the failures that other
// runs added to it.
void Looper::RecordSuccess() const {
  std::atomic<int32_t>* count = CountOf(meta_.clientType);
  // Only a store that changes the value writes the shared line.
  if (count != nullptr && count->load(std::memory_order_relaxed) != 0) {
    count->store(0, std::memory_order_relaxed);
  }
}

// Counts one retried failure twice: in the side's consecutive count, which a success clears, and
// in its metric, which only grows.
void Looper::RecordFailure() const {
  std::atomic<int32_t>* count = CountOf(meta_.clientType);
  if (count == nullptr) return;
  count->fetch_add(1, std::memory_order_relaxed);
  // A non-null count means the side is source or destination, so the choice below needs no third
  // case.
  const Counters& counters = GetCounters(ctx_);
  (meta_.clientType.IsSource() ? counters.src_failures : counters.dst_failures).Add(1);
}

namespace {

// The retryer's metadata on the final error; what the retryer does not set keeps the callback's.
LabeledError WithMetadata(LabeledError err, const LoggingMetadata& m, const std::string& name,
                          std::string_view description) {
  // Labels belong to an error only; a null one passes through as success.
  if (!err) return err;
  // The name comes from the outcome, so after a rename the error carries the name last used. An
  // empty one, as after a failed lookup, leaves the error's own label alone.
  if (!name.empty()) err.WithCollection(name);
  if (!m.database.empty()) err.WithDatabase(m.database);
  if (!m.clientType.empty()) err.WithClientType(m.clientType);
  if (!m.collectionUUID.IsEmpty()) err.WithCollectionUUID(m.collectionUUID);
  if (!m.indexName.empty()) err.WithIndexName(m.indexName);
  if (m.partition) err.WithPartition(m.partition);
  if (!description.empty()) err.WithOperationDescription(std::string(description));
  return err;
}

}  // namespace

// Entry point for every run. It rejects misuse before any attempt is made, then lets a Looper do
// the work and labels the error it returns.
Outcome Run(const Config& config, const tdcontext::C& ctx, std::string_view description,
            const std::optional<std::string>& expected_name, const AttemptFn& attempt) {
  // The contexts made below are marked as being in a retryer, and so are those passed to attempts,
  // which is how a nested run is recognized. The return covers a fatal handler that a test has
  // replaced and that comes back.
  if (ctx.InRetryer()) {
    invariant::AssertNoError(&ctx, ErrCannotNestRetry, "starting a retry run for `%s`",
                             description);
    return {labelederror::NewFromError(ErrCannotNestRetry), ""};
  }
  const LoggingMetadata& m = config.loggingMetadata;
  // Both values would name the collection, and only the expected name follows renames, so having
  // the two together is refused.
  if (expected_name && !m.collection.empty()) {
    invariant::Assert(&ctx, false,
                      "cannot call WithCollectionLogField() and RunForUUIDAndTransientErrors() on "
                      "the same retryer; please instead provide an expectedCollName argument for "
                      "RunForUUIDAndTransientErrors(); operation description: `%s`",
                      description);
    return {invariant::AssertionError(), ""};
  }
  // The run's context borrows the caller's parts and builds its logger only when it is used.
  const RunLogger run_logger(ctx.GetLogger(), m, description);
  // The logger, this context and the Looper borrow from one another in order of declaration;
  // destruction in reverse order keeps each borrowed part alive long enough.
  const tdcontext::BorrowedC run_borrowed(ctx, run_logger, /*in_retryer=*/true);
  const tdcontext::C& run_ctx = run_borrowed.get();
  // An absent name and an empty one differ: absent means renames are not followed, empty means the
  // collection is already gone, so the operation is never called and the run succeeds with an
  // empty name.
  if (expected_name && expected_name->empty()) {
    run_ctx.GetLogger().Info().Msg(
        "The collection name is empty, meaning the collection was dropped, so we will not start "
        "this operation");
    return {nullptr, ""};
  }
  Looper looper(config, run_ctx, run_logger, description, expected_name, attempt);
  Outcome out = looper.Loop();
  // Done once after the loop, so the labels show the final collection name and the attempts see
  // their errors unlabeled.
  out.err = WithMetadata(std::move(out.err), m, out.collection_name, description);
  return out;
}

}  // namespace internal_retry
}  // namespace tandry::retry
