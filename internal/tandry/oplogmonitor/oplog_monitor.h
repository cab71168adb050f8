// The oplog window monitor: how many hours of source oplog history are left before the required
// start time (the oldest cluster time the sync may still have to read change events from). Every
// 5 minutes it probes, by binary search over a fixed table of hours, how far before the required
// time a change stream can still be opened, and publishes the largest such number as an
// estimate. When not even the required time itself can be opened, the history the sync needs is
// gone and Run ends with a non-transient rollover error.
//
//   std::shared_ptr<Monitor> m = New({.Client = src, .RetrySettings = s, .RequiredStartTs = ts});
//   routine: LabeledError err = m->Run(ctx);     // no error on cancel or Stop
//   progress: m->OplogTimeRemaining().String();  // "not yet checked", "2 hours", ...
//
// Thread-safety: Run runs on one routine; Stop, SetRequiredTimestamp and OplogTimeRemaining may
// be called from any thread at any time. The two values are atomics replaced whole.

#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/duration.h"
#include "base/error.h"
#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tdcontext/context.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-go/qsync/typed_atomic.h"
#include "shared/labelederror/label.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::util::dbtypes {
class SourceClient;
}  // namespace tandry::util::dbtypes

namespace tandry::oplogmonitor {

using shared::labelederror::LabeledError;

// The delay of the first check after Run starts, and between the end of a check and the start of
// the next.
inline constexpr base::Duration initialTickTime = std::chrono::seconds(15);
inline constexpr base::Duration tickInterval = std::chrono::seconds(300);

// The label of lost required history: the sync cannot go on.
inline const shared::labelederror::Label kOplogRollover{"oplogRollover"};

// The gauge of the estimate.
inline constexpr char kOplogTimeLeftGauge[] = "tandry_oplog_monitor_src_oplog_time_left";

// An estimate in hours; -1 means "not yet checked".
struct TimeRemaining {
  double Hours = -1;

  // "not yet checked", "less than 15 minutes", "15 minutes", "30 minutes", "45 minutes",
  // "1 hour", "%d hours" (truncated), or "more than 72 hours".
  std::string String() const;
  // False for -1; otherwise Hours < hours.
  bool LessThan(double hours) const;

  friend bool operator==(const TimeRemaining&, const TimeRemaining&) = default;
};

// The required start time was found missing from the source's history.
class RolloverError final : public base::ErrorImpl {
 public:
  explicit RolloverError(quarro::bson::Timestamp required_ts) : requiredTs(required_ts) {}
  // "required oplog time ({T:<s> I:<i>}) is no longer available"
  std::string Message() const override;
  std::string_view TypeName() const override { return "oplogmonitor.RolloverError"; }

  const quarro::bson::Timestamp requiredTs;
};

// The probe table: 0, 0.25, 0.5, 0.75, then every whole number of hours from 1 to 72.
const std::vector<double>& TimesToCheck();

// The probe time d hours before r: {r.T - seconds, 1}, the seconds truncated; a time before the
// epoch is 0 rather than a wrapped time in the future. A number of seconds outside
// [0, 4294967295) is an invariant failure.
quarro::bson::Timestamp hoursBeforeStart(const tdcontext::C& ctx, quarro::bson::Timestamp r,
                                         double d);

struct Options {
  std::shared_ptr<const util::dbtypes::SourceClient> Client;
  retry::Settings RetrySettings;
  quarro::bson::Timestamp RequiredStartTs;
};

class Monitor : public std::enable_shared_from_this<Monitor> {
 public:
  explicit Monitor(Options opts);
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // The routine body: a check 15 s after the start and 300 s after the end of each check, until
  // ctx ends or Stop (no error), or until the required time is gone (the rollover error, a
  // LabeledError over RolloverError labelled nonTransientError and oplogRollover).
  [[nodiscard]] LabeledError Run(const tdcontext::C& ctx);
  // Raises the stop signal; later calls do nothing. Wakes a waiting Run at once.
  void Stop() { done_.Close(); }
  void SetRequiredTimestamp(quarro::bson::Timestamp ts) { requiredStartTs_.Store(ts); }
  quarro::bson::Timestamp RequiredTimestampForTest() const { return requiredStartTs_.Load(); }
  // The latest estimate; -1 until the first one is stored.
  TimeRemaining OplogTimeRemaining() const { return oplogTimeLeft_.Load(); }
  void SetOplogTimeRemainingForTest(TimeRemaining tr) { oplogTimeLeft_.Store(tr); }

  // One window check, as Run makes it: the estimate, or the error that ended it.
  [[nodiscard]] std::pair<TimeRemaining, LabeledError> checkOplogWindow(const tdcontext::C& ctx);

 private:
  // Whether a cluster-wide stream opens at c (r: the required time).
  [[nodiscard]] std::pair<bool, LabeledError> opTimeIsAvailable(const tdcontext::C& ctx,
                                                                quarro::bson::Timestamp r,
                                                                quarro::bson::Timestamp c);

  // Constant after construction.
  const std::shared_ptr<const util::dbtypes::SourceClient> client_;
  const retry::Settings retrySettings_;

  // Synchronised by themselves.
  quarrogo::qsync::TypedAtomic<quarro::bson::Timestamp> requiredStartTs_;
  quarrogo::qsync::TypedAtomic<TimeRemaining> oplogTimeLeft_{TimeRemaining{}};
  base::Channel<std::monostate> done_;  // only ever closed
};

// A monitor with opts' required time and no estimate; nothing runs yet.
std::shared_ptr<Monitor> New(Options opts);

}  // namespace tandry::oplogmonitor
