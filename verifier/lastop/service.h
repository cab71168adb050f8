// Service: the verifier's last-op service for one watched cluster. Once a second it writes a no-op
// note {verifier: "last op service"} into the cluster's oplog and keeps the reply's operation time:
// the auditor's start time and the measure of its reader's lag. Each note is a write, so an idle
// cluster's time, and with it the post-batch tokens of the verifier's streams, keeps moving.
//
//   Service svc(settings, logger, watcher_client);
//   group.Go("lastOpService", [&](const auto& ctx) { return svc.Run(ctx); });
//   ... svc.LastOpTime() ...
//   svc.Shutdown();                                   // Run returns no error
//
// Every method may be called from any thread; Run runs the loop on its caller's thread. The
// service must outlive its Run.

#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/duration.h"
#include "base/error.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-go/option/option.h"
#include "quarro-go/qsync/typed_atomic.h"
#include "shared/logger/logger.h"
#include "verifier/auditor/readerapi/last_op_service.h"
#include "verifier/vcontext/vcontext.h"
#include "verifier/vsettings/vsettings.h"
#include "verifier/watcher/client.h"

namespace verifier::lastop {

// From the end of one note's attempt to the start of the next.
inline constexpr base::Duration lastOpFetchInterval = std::chrono::seconds(1);

// The data document of every note.
inline constexpr std::string_view kNoteData = "last op service";

class Service final : public auditor::readerapi::LastOpService {
 public:
  // REQUIRES: watcher_client is not empty.
  Service(vsettings::Settings settings, shared::logger::Logger logger,
          watcher::Client watcher_client);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  bool IsShutdown() const override { return !isRunning_.load(); }
  quarrogo::option::Option<quarro::bson::Timestamp> LastOpTime() const override {
    return lastOpTime_.Load();
  }
  // Refuses an ended context ("<name> cannot be run with an invalid context: <ctx error>") and a
  // second run while one is active ("cannot run a <name> which is already running"). Otherwise
  // writes the first note at once and one more 1 s after each attempt has ended, on ctx's clock,
  // until Shutdown (no error) or the end of ctx (its error joined with its cause). A failed note
  // is logged and tried again; it never ends the loop.
  [[nodiscard]] base::Error Run(const vcontext::Context& ctx) override;
  // Closes done once, however many threads call it.
  void Shutdown() override;

  // "Verifier Last Op Fetching Service".
  std::string String() const;

 private:
  [[nodiscard]] base::Error runLoop(const vcontext::Context& ctx);
  // One note under the retry policy; on success the time is stored.
  [[nodiscard]] base::Error updateLastOpTime(const vcontext::Context& ctx);

  // Constant after construction.
  const vsettings::Settings settings_;
  const shared::logger::Logger logger_;
  const watcher::Client watcherClient_;

  // Synchronised by themselves. lastOpTime_ is written by the loop only.
  quarrogo::qsync::TypedAtomic<quarrogo::option::Option<quarro::bson::Timestamp>> lastOpTime_;
  std::atomic<bool> isRunning_{false};
  // Never sent on; Shutdown closes it, once.
  base::Channel<int> done_;
  std::once_flag doneOnce_;
};

}  // namespace verifier::lastop
