// The retry engine: every database operation of the sync runs as the callback of a run of a
// Retryer. A run calls the callback until it succeeds, classifies each failure (wait and retry,
// retry at once, follow a collection rename, or stop), backs off exponentially between retries
// (1, 2, 4, 8, 16, 16 ... s; up to 60 s once the cluster was seen unavailable), and charges a
// time budget only for unbroken streaks of failures. When the budget is spent it returns an
// error naming the operation, the attempts, the time charged, the last error and the last ten
// reasons for retrying. Every returned error is a LabeledError carrying the retryer's metadata.
//
//   auto r = retry::New(settings).WithClientTypeLogField(clienttype::Destination)
//                .WithDatabaseLogField("db");
//   LabeledError err = r.RunForTransientErrorsOnly(ctx, "pinging the destination",
//       [&](const tdcontext::C& ctx, retry::State&) { return Ping(ctx); });
//
// A Retryer is an immutable value: builders return changed copies, so one retryer may be used by
// any number of threads at once. Each run belongs to the thread that called it, and so does the
// State handed to its callback. Waits run on the context's clock and end early when the context
// ends; the callback's context carries the in-retry mark, and a run started under that mark ends
// the process (a run inside a run is a programming error).

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "eventlog/level.h"
#include "eventlog/marshaler.h"
#include "internal/tandry/tdcontext/context.h"
#include "quarro-go/clienttype/client_type.h"
#include "quarro-go/quarroext/error_codes.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::retry {

using shared::labelederror::LabeledError;

// Given each error that is about to be retried.
using OnRetryFunc = std::function<void(const LabeledError&)>;

// The context a simple duplicate-key error is expected in (see WithDuplicateKeyErrorLogMessage).
using DuplicateKeyErrorLogMessage = std::string;

inline constexpr base::Duration minSleepTime = std::chrono::seconds(1);
inline constexpr int sleepTimeMultiplier = 2;
inline constexpr base::Duration defaultMaxSleepTime = std::chrono::seconds(16);
inline constexpr base::Duration longMaxSleepTime = std::chrono::seconds(60);
inline constexpr base::Duration defaultOpTickerInterval = std::chrono::seconds(20);
inline constexpr int maxSpuriousCollectionUUIDMismatchRetries = 5;
inline constexpr int numCollectionUUIDRetriesBeforeWarning = 10;
inline constexpr base::Duration DefaultOperationalAPIRetryLimit = std::chrono::seconds(30);
inline constexpr base::Duration kQuickRetryWaitForTest = std::chrono::milliseconds(5);

// "you cannot retry in a retry: you'll break the space-time continuum".
extern const base::Error ErrCannotNestRetry;
// "Retry immediately": a callback's error that wraps it (or any error of its kind with the same
// text) repeats the attempt at once, charging nothing.
extern const base::Error ErrRetryImmediately;

// The process-wide retry settings, built from the options by the coordinator.
struct Settings {
  // The time budget of a run (option retryTime; a negative option value is stored as the
  // largest duration).
  base::Duration RetryDurationLimit = std::chrono::seconds(600);
  // The budget for the rest of a run once the cluster was seen unavailable (longRetryTime).
  base::Duration LongRetryDurationLimit = std::chrono::seconds(1800);
  // Test only (the hidden option retryRandomly): one successful attempt in 100 is repeated.
  bool RetryRandomly = false;
  OnRetryFunc OnRetry;
  // Test only: every wait is 5 ms.
  bool useQuickRetryingForTest = false;
};

namespace internal_retry {
class Looper;
}  // namespace internal_retry

// One run's progress, handed to the callback on every attempt.
class State {
 public:
  // 0 on the first attempt; one more after each failed attempt that is retried.
  int GetAttemptNumber() const { return attemptNumber_; }
  // The time charged against the budget so far.
  base::Duration GetRetryAttemptDurationSoFar() const { return retryAttemptDurationSoFar_; }
  // The time since the run's loop started.
  base::Duration TotalTimeSpent() const;
  int GetNumCollectionUUIDMismatchRetries() const { return numCollectionUUIDRetries_; }
  // The callback made real progress (such as reading a batch of a long stream): the next failure
  // starts a fresh budget.
  void IterationSuccess() { shouldResetDuration_ = true; }

 private:
  friend class internal_retry::Looper;

  base::Clock* clock_ = nullptr;  // the run's; outlives the run
  int attemptNumber_ = 0;
  base::Duration retryAttemptDurationSoFar_{0};
  base::Duration retryLimit_{0};
  base::Duration sleepTime_ = minSleepTime;
  base::MonotonicTime startTime_{};
  bool shouldResetDuration_ = true;
  int numCollectionUUIDRetries_ = 0;
  int numSpuriousCollectionUUIDErrors_ = 0;
  std::vector<std::string> retryReasons_;  // newest first, at most 10
};

// The consecutive failed attempts of the "source" or "destination" side (0 for any other text);
// the metrics read it.
int32_t GetConsecutiveRetryFailures(const quarrogo::clienttype::ClientType& client_type);

namespace internal_retry {

using LoggableObject = std::shared_ptr<const eventlog::LogObjectMarshaler>;

// What every log line and the final error of a run carry.
struct LoggingMetadata {
  std::optional<eventlog::Level> operationLogLevel = eventlog::DebugLevel;
  quarrogo::clienttype::ClientType clientType;
  std::string database;
  std::string collection;
  quarrogo::uuid::UUID collectionUUID;
  std::string indexName;
  std::vector<std::string> indexNames;
  LoggableObject partition;
  std::vector<LoggableObject> loggableObjects;
  std::optional<DuplicateKeyErrorLogMessage> dupKeyErrLogMsg;
  bool shouldSkipUnhandledErrorLogMessage = false;
};

// Everything a retryer holds. The code sets are shared between copies and never changed once
// built; a builder that extends one makes a new set.
struct Config {
  LoggingMetadata loggingMetadata;
  base::Duration retryLimit{0};
  base::Duration longRetryLimit{0};
  bool shouldRetryRandomly = false;
  bool useQuickRetryingForTest = false;
  std::shared_ptr<const quarrogo::quarroext::ErrorCodeSet> additional;
  std::shared_ptr<const quarrogo::quarroext::ErrorCodeSet> excluded;
  OnRetryFunc onRetry;
  std::optional<base::Duration> opTickerInterval;
};

Config NewConfig(base::Duration limit, base::Duration long_limit, bool retry_randomly);
Config ConfigFromSettings(const Settings& settings);

// One attempt: the callback with the attempt's context, the run's state and the collection name
// to use (empty for runs that do not follow renames).
using AttemptFn =
    std::function<LabeledError(const tdcontext::C& ctx, State& state, const std::string& name)>;

struct Outcome {
  LabeledError err;
  std::string collection_name;
};

// A whole run. expected_name is present exactly for the runs that follow renames.
Outcome Run(const Config& config, const tdcontext::C& ctx, std::string_view description,
            const std::optional<std::string>& expected_name, const AttemptFn& attempt);

}  // namespace internal_retry

// T: the value type of the callbacks of the ...WithValue runs (unused by the others).
template <class T = std::monostate>
class Retryer {
 public:
  using Codes = std::vector<quarrogo::quarroext::ErrorCode>;

  // --- Builders: each returns a changed copy --------------------------------------------------
  Retryer WithRetryLimit(base::Duration limit) const {
    return With([&](auto& c) { c.retryLimit = limit; });
  }
  Retryer WithOnRetry(OnRetryFunc fn) const {
    return With([&](auto& c) { c.onRetry = std::move(fn); });
  }
  Retryer WithLongRunningOpTickerInterval(base::Duration interval) const {
    return With([&](auto& c) { c.opTickerInterval = interval; });
  }
  // additional becomes exactly these codes.
  Retryer WithErrorCodes(const Codes& codes) const {
    return With([&](auto& c) { c.additional = Extended(nullptr, codes); });
  }
  // additional becomes the old set plus these codes.
  Retryer WithMoreErrorCodes(const Codes& codes) const {
    return With([&](auto& c) { c.additional = Extended(c.additional, codes); });
  }
  // These codes are never retried.
  Retryer WithoutErrorCodes(const Codes& codes) const {
    return With([&](auto& c) { c.excluded = Extended(c.excluded, codes); });
  }
  // A simple duplicate-key error then ends the run with a line saying it is expected in context.
  Retryer WithDuplicateKeyErrorLogMessage(DuplicateKeyErrorLogMessage context) const {
    return With([&](auto& c) { c.loggingMetadata.dupKeyErrLogMsg = std::move(context); });
  }
  Retryer WithSkipUnhandledErrorLogMessage() const {
    return With([](auto& c) { c.loggingMetadata.shouldSkipUnhandledErrorLogMessage = true; });
  }
  Retryer WithOperationLogLevel(eventlog::Level level) const {
    return With([&](auto& c) { c.loggingMetadata.operationLogLevel = level; });
  }
  Retryer WithoutOperationLogging() const {
    return With([](auto& c) { c.loggingMetadata.operationLogLevel.reset(); });
  }
  Retryer WithClientTypeLogField(quarrogo::clienttype::ClientType client_type) const {
    return With([&](auto& c) { c.loggingMetadata.clientType = std::move(client_type); });
  }
  Retryer WithDatabaseLogField(std::string db) const {
    return With([&](auto& c) { c.loggingMetadata.database = std::move(db); });
  }
  Retryer WithDatabase(std::string db) const { return WithDatabaseLogField(std::move(db)); }
  // Not for the runs that follow renames: those take the expected name instead.
  Retryer WithCollectionLogField(std::string coll) const {
    return With([&](auto& c) { c.loggingMetadata.collection = std::move(coll); });
  }
  Retryer WithCollectionUUIDLogField(quarrogo::uuid::UUID uuid) const {
    return With([&](auto& c) { c.loggingMetadata.collectionUUID = uuid; });
  }
  Retryer WithIndexNameLogField(std::string name) const {
    return With([&](auto& c) { c.loggingMetadata.indexName = std::move(name); });
  }
  Retryer WithIndexNamesLogField(std::vector<std::string> names) const {
    return With([&](auto& c) { c.loggingMetadata.indexNames = std::move(names); });
  }
  // partition writes its own fields; it is shared with the caller and must be safe to read from
  // the thread of the long-running-operation line.
  Retryer WithPartitionLogField(internal_retry::LoggableObject partition) const {
    return With([&](auto& c) { c.loggingMetadata.partition = std::move(partition); });
  }
  template <class... More>
  Retryer WithLoggableObjects(internal_retry::LoggableObject first, More... more) const {
    return With([&](auto& c) {
      c.loggingMetadata.loggableObjects = {std::move(first), std::move(more)...};
    });
  }
  Retryer WithQuickRetryingForTest() const {
    return With([](auto& c) { c.useQuickRetryingForTest = true; });
  }

  // --- Runs --------------------------------------------------------------------------------
  // f(ctx, state) -> LabeledError. The final error, or null.
  template <class F>
  LabeledError RunForTransientErrorsOnly(const tdcontext::C& ctx, std::string_view description,
                                         F&& f) const {
    return internal_retry::Run(
               config_, ctx, description, std::nullopt,
               [&](const tdcontext::C& c, State& s, const std::string&) { return f(c, s); })
        .err;
  }

  // f(ctx, state) -> std::pair<T, LabeledError>. The successful attempt's value, or T{} and the
  // final error.
  template <class F>
  std::pair<T, LabeledError> RunForTransientErrorsOnlyWithValue(const tdcontext::C& ctx,
                                                                std::string_view description,
                                                                F&& f) const {
    std::optional<T> value;
    LabeledError err =
        internal_retry::Run(config_, ctx, description, std::nullopt,
                            [&](const tdcontext::C& c, State& s, const std::string&) {
                              auto [v, e] = f(c, s);
                              if (!e) value.emplace(std::move(v));
                              return e;
                            })
            .err;
    if (err || !value) return {T{}, std::move(err)};
    return {std::move(*value), nullptr};
  }

  // f(ctx, state, collection_name) -> LabeledError, where f addresses the collection by the given
  // name and by UUID. Returns the name the last attempt used: empty when the collection was found
  // dropped (then with no error), when its actual name could not be read, or when the server kept
  // naming the same collection. An empty expected name returns at once without calling f.
  template <class F>
  std::pair<std::string, LabeledError> RunForUUIDAndTransientErrors(const tdcontext::C& ctx,
                                                                    std::string_view description,
                                                                    std::string expected_name,
                                                                    F&& f) const {
    internal_retry::Outcome out =
        internal_retry::Run(config_, ctx, description, std::move(expected_name), f);
    return {std::move(out.collection_name), std::move(out.err)};
  }

  // The same with a value: f(ctx, state, collection_name) -> std::pair<T, LabeledError>.
  template <class F>
  std::tuple<T, std::string, LabeledError> RunForUUIDAndTransientErrorsWithValue(
      const tdcontext::C& ctx, std::string_view description, std::string expected_name,
      F&& f) const {
    std::optional<T> value;
    internal_retry::Outcome out =
        internal_retry::Run(config_, ctx, description, std::move(expected_name),
                            [&](const tdcontext::C& c, State& s, const std::string& name) {
                              auto [v, e] = f(c, s, name);
                              if (!e) value.emplace(std::move(v));
                              return e;
                            });
    if (out.err || !value) return {T{}, std::move(out.collection_name), std::move(out.err)};
    return {std::move(*value), std::move(out.collection_name), nullptr};
  }

  const internal_retry::Config& ConfigForTest() const { return config_; }

 private:
  template <class U>
  friend Retryer<U> New(const Settings& settings);
  template <class U>
  friend Retryer<U> NewWithRandomlyRetries(base::Duration, base::Duration, bool);

  explicit Retryer(internal_retry::Config config) : config_(std::move(config)) {}

  template <class Fn>
  Retryer With(Fn&& change) const {
    Retryer copy = *this;
    change(copy.config_);
    return copy;
  }

  static std::shared_ptr<const quarrogo::quarroext::ErrorCodeSet> Extended(
      const std::shared_ptr<const quarrogo::quarroext::ErrorCodeSet>& old, const Codes& codes) {
    auto set = old ? std::make_shared<quarrogo::quarroext::ErrorCodeSet>(*old)
                   : std::make_shared<quarrogo::quarroext::ErrorCodeSet>();
    set->insert(codes.begin(), codes.end());
    return set;
  }

  internal_retry::Config config_;
};

// A retryer with the settings' limits, random-retry switch, retry callback and quick-test switch.
template <class T = std::monostate>
Retryer<T> New(const Settings& settings) {
  return Retryer<T>(internal_retry::ConfigFromSettings(settings));
}

// Both code sets empty, operation lines at debug, the 20-second long-running-operation interval.
template <class T = std::monostate>
Retryer<T> NewWithRandomlyRetries(base::Duration limit, base::Duration long_limit,
                                  bool retry_randomly) {
  return Retryer<T>(internal_retry::NewConfig(limit, long_limit, retry_randomly));
}

}  // namespace tandry::retry
