// The last operation time service: keeps a cluster's last majority-committed operation time
// current by writing an oplog note once a second, for as long as replication runs. The
// coordinator builds one on the source client at every initialization; readers of the time only
// call GetLastOpTime.
//
//   std::shared_ptr<Service> svc = NewService(retry_settings, src_client);
//   if (LabeledError err = svc->Run(ctx)) ...;         // polls in a detached task
//   std::optional<bson::Timestamp> ts = svc->GetLastOpTime();
//   (void)svc->Stop(ctx);
//
// A service goes ready -> running (Run) -> stopped (Stop) and never back. Every method may be
// called from any thread; the polling task holds a reference of its own, so the service lives
// until the task has ended.

#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/thread_annotations.h"
#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tdcontext/context.h"
#include "quarro-driver/bson/primitive.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::util::dbtypes {
class UnsafeClient;
}  // namespace tandry::util::dbtypes

namespace tandry::lastop {

using shared::labelederror::LabeledError;

// The pause between the end of one poll and the start of the next.
inline constexpr base::Duration lastOpFetchInterval = std::chrono::seconds(1);

class LastOperationService {
 public:
  virtual ~LastOperationService() = default;
  // The last time retrieved; none until the first successful poll.
  virtual std::optional<quarro::bson::Timestamp> GetLastOpTime() const = 0;
  // Run was called and Stop not yet (the polling task may have ended with its context).
  virtual bool IsRunning() const = 0;
  // Starts the polling task and returns at once.
  [[nodiscard]] virtual LabeledError Run(const tdcontext::C& ctx) = 0;
  virtual void SetLastOpTime(quarro::bson::Timestamp ts) = 0;
  // Ends the polling task at its next wait.
  [[nodiscard]] virtual LabeledError Stop(const tdcontext::C& ctx) = 0;
  virtual std::string String() const = 0;
  virtual void UnsetLastOpTime() = 0;
  // One retried poll; the stored time, once there is one, goes as the note's maxClusterTime.
  [[nodiscard]] virtual LabeledError UpdateLastOpTime(const tdcontext::C& ctx) = 0;
};

class Service final : public LastOperationService, public std::enable_shared_from_this<Service> {
 public:
  // Use NewService.
  Service(retry::Settings retry_settings,
          std::shared_ptr<const util::dbtypes::UnsafeClient> client);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::optional<quarro::bson::Timestamp> GetLastOpTime() const override EXCLUDES(mutex_);
  bool IsRunning() const override EXCLUDES(mutex_);
  LabeledError Run(const tdcontext::C& ctx) override EXCLUDES(mutex_);
  void SetLastOpTime(quarro::bson::Timestamp ts) override EXCLUDES(mutex_);
  LabeledError Stop(const tdcontext::C& ctx) override EXCLUDES(mutex_);
  // "Last Op Fetching Service".
  std::string String() const override;
  void UnsetLastOpTime() override EXCLUDES(mutex_);
  LabeledError UpdateLastOpTime(const tdcontext::C& ctx) override EXCLUDES(mutex_);

 private:
  enum State : int { stateReady = 0, stateRunning = 1, stateStopped = 2 };

  // The polling task's body. stop_ctx ends when Stop is called or ctx ends.
  void poll(const tdcontext::C& ctx, const tdcontext::C& stop_ctx);

  // Constant after construction.
  const retry::Settings retrySettings_;
  const std::shared_ptr<const util::dbtypes::UnsafeClient> client_;

  mutable base::SharedMutex mutex_;
  // Ends the polling task's waits; set by Run, called once by Stop.
  base::CancelFunc cancel_ GUARDED_BY(mutex_);
  std::optional<quarro::bson::Timestamp> lastOpTime_ GUARDED_BY(mutex_);
  State state_ GUARDED_BY(mutex_) = stateReady;
};

// A ready service over client (the coordinator gives the source client) with no time yet.
std::shared_ptr<Service> NewService(retry::Settings retry_settings,
                                    std::shared_ptr<const util::dbtypes::UnsafeClient> client);

}  // namespace tandry::lastop
