/*
 * Estimates how far the source's oplog reaches back before a required time. Run wakes on a timer
 * and calls checkOplogWindow, which searches a fixed list of offsets by opening change streams
 * through opTimeIsAvailable. The estimate goes to oplogTimeLeft_, which the gauge callback
 * reports. A RolloverError ends Run with an error; other failed checks are logged and the last
 * estimate stays.
 */
#include "internal/tandry/oplogmonitor/oplog_monitor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include "base/format.h"
#include "base/ticker.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/metricsdk/meter_provider.h"
#include "internal/tandry/tdotel/attributes.h"
#include "internal/tandry/tdotel/instruments.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/quarro/change_stream.h"
#include "quarro-driver/quarro/options/change_stream_options.h"
#include "quarro-go/quarroext/error_codes.h"
#include "quarro-go/quarroext/transient.h"
#include "quarro-go/resumetoken/resumetoken.h"
#include "shared/labelederror/builder.h"

namespace tandry::oplogmonitor {

namespace bson = quarro::bson;
namespace le = shared::labelederror;
using quarrogo::resumetoken::TimestampText;

std::string TimeRemaining::String() const {
  // Must be tested first, since -1 would otherwise read as less than 15 minutes. The steps below
  // round down: 0.25 gives "15 minutes", and 71 gives "71 hours".
  if (Hours == -1) return "not yet checked";
  if (Hours < 0.25) return "less than 15 minutes";
  if (Hours < 0.5) return "15 minutes";
  if (Hours < 0.75) return "30 minutes";
  if (Hours < 1) return "45 minutes";
  if (Hours == 1) return "1 hour";
  if (Hours >= 72) return "more than 72 hours";
  return base::Sprintf("%d hours", static_cast<int64_t>(Hours));
}

// The unchecked value -1 is below no limit, so a monitor that has not checked yet raises no
// low-window answer.
bool TimeRemaining::LessThan(double hours) const { return Hours != -1 && Hours < hours; }

std::string RolloverError::Message() const {
  return base::Sprintf("required oplog time (%s) is no longer available",
                       TimestampText(requiredTs));
}

// Holds 76 offsets in hours, 0 to 0.75 by quarters and then 1 to 72. They must stay ascending for
// the binary search in checkOplogWindow.
const std::vector<double>& TimesToCheck() {
  static const std::vector<double> times = [] {
    std::vector<double> t{0, 0.25, 0.5, 0.75};
    for (int h = 1; h <= 72; ++h) t.push_back(h);
    return t;
  }();
  return times;
}

bson::Timestamp hoursBeforeStart(const tdcontext::C& ctx, bson::Timestamp r, double d) {
  // Through a nanosecond duration, as every other duration of the program.
  const auto delta = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double, std::ratio<3600>>(d));
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(delta).count();
  invariant::Assert(&ctx, seconds >= 0 && seconds < int64_t{4294967295},
                    "calculated delta seconds (%d) cannot be converted to a uint32", seconds);
  // Keeps the cast in range even when a replaced fatal action lets the code run past the
  // assertion.
  const uint32_t s = static_cast<uint32_t>(std::clamp<int64_t>(seconds, 0, 4294967294));
  // Stops at zero instead of wrapping: from {1000, 5}, a quarter hour (900 s) gives {100, 1} and
  // half an hour (1800 s) gives {0, 1}.
  return bson::Timestamp{r.T >= s ? r.T - s : 0, 1};
}

Monitor::Monitor(Options opts)
    : client_(std::move(opts.Client)),
      retrySettings_(std::move(opts.RetrySettings)),
      requiredStartTs_(opts.RequiredStartTs) {}

// Run relies on weak_from_this, so a monitor must be owned by a shared_ptr for its gauge callback
// to find it.
std::shared_ptr<Monitor> New(Options opts) { return std::make_shared<Monitor>(std::move(opts)); }

LabeledError Monitor::Run(const tdcontext::C& ctx) {
  const shared::logger::Logger& log = ctx.GetLogger();
  static const metricsdk::Float64ObservableGauge gauge = tdotel::Float64ObservableGauge(
      log, kOplogTimeLeftGauge,
      {.unit = "h",
       .description = "Estimated remaining source oplog window time (in hours) available from "
                      "the required start timestamp"});
  // The callback holds a weak pointer so that the registration does not keep the monitor alive.
  std::weak_ptr<Monitor> weak = weak_from_this();
  metricsdk::Registration registration = tdotel::RegisterCallback(
      log,
      [weak](metricsdk::Observer& o) -> base::Error {
        if (std::shared_ptr<Monitor> self = weak.lock()) {
          o.ObserveFloat64(gauge, self->OplogTimeRemaining().Hours, tdotel::WithGlobalAttributes());
        }
        return nullptr;
      },
      {gauge});
  base::Timer timer(ctx.clock(), initialTickTime);
  // Declared after the registration and the timer, so it is destroyed first, while both still
  // exist, on each way out of Run.
  struct OnExit {
    metricsdk::Registration& registration;
    base::Timer& timer;
    ~OnExit() {
      registration.Unregister();
      timer.Stop();
    }
  } on_exit{registration, timer};

  for (;;) {
    base::Result<base::SelectResult<std::monostate, base::Time>> got =
        base::SelectRecv(ctx, done_, timer.C());
    if (!got) {
      log.Debug().Msg("Oplog monitor shutting down because context was canceled.");
      return nullptr;
    }
    // Index 0 is done_, the first channel passed to SelectRecv; otherwise the timer fired.
    if (got->index == 0) {
      log.Debug().Msg("Oplog monitor shutting down because it was explicitly stopped.");
      return nullptr;
    }
    auto [estimate, err] = checkOplogWindow(ctx);
    if (err) {
      if (base::As<RolloverError>(err) != nullptr) return err;
      log.Info().HandledError(err).Msg("Ignoring non-fatal error from oplog monitor.");
    } else {
      oplogTimeLeft_.Store(estimate);
    }
    // Rearmed only after the check has finished, so checks do not overlap and a slow one delays
    // the next.
    timer.Reset(tickInterval);
  }
}

std::pair<TimeRemaining, LabeledError> Monitor::checkOplogWindow(const tdcontext::C& ctx) {
  // Read once, so the whole search measures from one time even if the updater moves the required
  // time meanwhile.
  const bson::Timestamp r = requiredStartTs_.Load();
  const std::vector<double>& times = TimesToCheck();
  size_t lo = 0;
  size_t hi = times.size();
  // Assumes that when one time is available, later ones are too. With 2.5 hours of history, 2
  // hours passes and 3 fails, so hi ends at the entry for 3 and the result is 2. It takes at most
  // seven probes.
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const double d = times[mid];
    const bson::Timestamp c = hoursBeforeStart(ctx, r, d);
    ctx.GetLogger()
        .Debug()
        .Str("requiredOplogTimestamp", TimestampText(r))
        .Str("checkTimestamp", TimestampText(c))
        .Any("deltaHours", eventlog::Value(d))
        .Msg("Attempting to open change stream to check for oplog rollover.");
    auto [available, err] = opTimeIsAvailable(ctx, r, c);
    if (err) return {TimeRemaining{0}, err};
    if (available) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return {TimeRemaining{hi == 0 ? 0 : times[hi - 1]}, nullptr};
}

// True means the stream opened at c, false without an error means the history before r is gone at
// c, and an error means the check has no answer or the required time is lost.
std::pair<bool, LabeledError> Monitor::opTimeIsAvailable(const tdcontext::C& ctx, bson::Timestamp r,
                                                         bson::Timestamp c) {
  auto opts = quarro::options::ChangeStream().SetBatchSize(1).SetStartAtOperationTime(
      std::make_shared<const bson::Timestamp>(c));
  const bson::A pipeline;
  LabeledError err =
      retry::New(retrySettings_)
          .WithSkipUnhandledErrorLogMessage()
          .RunForTransientErrorsOnly(
              ctx, base::Sprintf("try to open change stream at %s", TimestampText(c)),
              [&](const tdcontext::C& a, retry::State&) -> LabeledError {
                auto [cs, werr] =
                    client_->Watch(a, base::reflect::Value::OfConst(pipeline), {&opts});
                if (werr) return werr;
                // Closes the stream at the end of each attempt, so retries do not leave open
                // streams behind.
                struct Closer {
                  const tdcontext::C& ctx;
                  quarro::ChangeStream& cs;
                  ~Closer() { (void)cs.Close(ctx); }
                } closer{ctx, *cs};
                // Whether an event arrives does not matter; only an error on the stream counts
                // against c.
                for (int i = 0; i < 2; ++i) {
                  (void)cs->TryNext(a);
                  if (base::Error e = cs->Err()) return le::NewFromDriverCommandError(e);
                }
                return nullptr;
              });
  if (!err) return {true, nullptr};
  // A run cut short by the end of ctx says nothing about the history.
  if (ctx.Done()) return {false, err};
  // Lost history at a time before r only narrows the window, so it is an answer for the search and
  // not a failure.
  if (c.Before(r)) {
    if (quarrogo::quarroext::ErrorHasAnyCode(err, {quarrogo::quarroext::ChangeStreamHistoryLost,
                                                   quarrogo::quarroext::CappedPositionLost})) {
      return {false, nullptr};
    }
    return {false, err};
  }
  // An outage the retry engine gave up on is a failed check, not lost history: ending the sync
  // for good over it would be wrong.
  if (!quarrogo::quarroext::ErrorHasAnyCode(err, {quarrogo::quarroext::ChangeStreamHistoryLost,
                                                  quarrogo::quarroext::CappedPositionLost}) &&
      quarrogo::quarroext::IsTransientError(ctx, err).first) {
    return {false, err};
  }
  // Reached when c is not before r and the error is a lost-history code or not transient. Run
  // recognises the RolloverError type and returns it, which ends the monitor.
  LabeledError rollover =
      le::MakeLabeledError(base::Error(std::make_shared<const RolloverError>(r)), {}, {});
  return {false, rollover.WithLabels(le::kNonTransientError, kOplogRollover)};
}

}  // namespace tandry::oplogmonitor
