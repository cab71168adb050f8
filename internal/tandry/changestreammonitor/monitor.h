// The post-commit change stream monitor: while a commit is being finished it watches the source
// from the commit time and fails the commit when a change event arrives there, since the
// destination only receives the events up to the commit time. Deletes in collections with a TTL
// index (the server's own expiry) are the one kind of event it lets pass. Cancel fixes the stop
// time at the source's current last operation time and waits until the stream has read up to it.
//
//   Monitor m(src, retry_settings, uuid_map);
//   m.Start(ctx, commit_ts, filter);              // returns at once
//   ... the rest of the commit ...
//   if (LabeledError err = m.Cancel(ctx)) ...     // changeStreamMonitorTriggeredError, or another
//
// Used once: one Start, then one Cancel, by the same caller; a caller that gives up before Cancel
// ends Start's context before dropping the monitor. The watching routine reads the stop
// time, an atomic written once by Cancel; nothing else is shared.

#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/tandry/cea/pipelines.h"
#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tdcontext/context.h"
#include "internal/tandry/tdroutinegroup/group.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-go/qsync/typed_atomic.h"
#include "shared/labelederror/labeled_error.h"

namespace quarro {
class ChangeStream;
}  // namespace quarro
namespace tandry::cea::types {
class ParsedEvent;
}  // namespace tandry::cea::types
namespace tandry::globalstate {
class GlobalUUIDMap;
}  // namespace tandry::globalstate
namespace tandry::util::dbtypes {
class SourceClient;
}  // namespace tandry::util::dbtypes

namespace tandry::changestreammonitor {

using shared::labelederror::LabeledError;

inline constexpr char kGroupName[] = "change stream monitor";
inline constexpr char kRoutineName[] = "monitor source cluster";
inline constexpr char kStreamOpenedFailpoint[] = "CSMStreamOpenedFailpoint";

class Monitor {
 public:
  Monitor(std::shared_ptr<const util::dbtypes::SourceClient> src_client,
          retry::Settings retry_settings,
          std::shared_ptr<const globalstate::GlobalUUIDMap> uuid_map);
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;
  // Waits for the watching routine of a started monitor. REQUIRES: Cancel has returned or the
  // context given to Start has ended (a caller that gives up early ends that context first).
  ~Monitor();

  // Starts the routine group "change stream monitor" over ctx with the routine "monitor source
  // cluster", which watches the source from start_ts. Does nothing when the hidden flag
  // disableCommitChangeStreamMonitor is set. filter: the sync's change stream filter, absent
  // without a namespace filter. Returns at once; errors surface through Cancel.
  void Start(const tdcontext::C& ctx, quarro::bson::Timestamp start_ts,
             std::optional<cea::ChangeStreamFilter> filter);
  // Fixes the stop time at the source's last operation time (first call only; a failure to read
  // it is returned at once) and waits for the routine: no error when nothing was seen up to the
  // stop time, its error otherwise. No error with the hidden flag set or without a Start.
  [[nodiscard]] LabeledError Cancel(const tdcontext::C& ctx);

  std::string String() const { return "change stream monitor"; }
  std::optional<quarro::bson::Timestamp> CancelTsForTest() const { return cancelTs_.Load(); }

 private:
  LabeledError watch(const tdcontext::C& ctx);
  LabeledError iterate(const tdcontext::C& ctx, retry::State& state, quarro::ChangeStream& cs);
  LabeledError handleEvent(const tdcontext::C& ctx, const quarro::bson::Raw& event);
  // Whether the event is a delete in a collection with a TTL index.
  std::pair<bool, LabeledError> isTTLDelete(const tdcontext::C& ctx,
                                            const cea::types::ParsedEvent& event);
  // "change stream monitor on the source after {T:.. I:..}"
  std::string watchDescription() const;

  // Constant after construction.
  const std::shared_ptr<const util::dbtypes::SourceClient> srcClient_;
  const retry::Settings retrySettings_;
  const std::shared_ptr<const globalstate::GlobalUUIDMap> uuidMap_;

  // Set by Start, before the routine starts.
  quarro::bson::Timestamp startTs_{};
  std::optional<cea::ChangeStreamFilter> filter_;
  std::optional<tdroutinegroup::Group> monitorGroup_;

  // Synchronised by itself; set at most once.
  quarrogo::qsync::TypedAtomic<std::optional<quarro::bson::Timestamp>> cancelTs_;
};

}  // namespace tandry::changestreammonitor
