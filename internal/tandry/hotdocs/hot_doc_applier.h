// The write side of the commit-time hot document refetch: the message a refetch routine queues
// for one document, the queue (room for 4), the counters, and HotDocApplier, whose four routines
// take messages off the queue and write each one on the destination in its own snapshot
// transaction together with the document's `hotDocs` entry marked applied.
//
//   auto queue = std::make_shared<HotDocApplyMsgQueue>(kHotDocApplyQueueSize);
//   HotDocApplier applier(settings, dst, queue, &metrics);
//   LabeledError err = applier.Run(ctx);   // ends when the queue is closed and drained
//
// Thread-safety: an applier is constant after construction; its routines share it. The counters
// are atomic and may be read from any thread while the routines update them.

#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/channel.h"
#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tdcontext/context.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::util::dbtypes {
class DestinationClient;
}  // namespace tandry::util::dbtypes

namespace tandry::tdroutinegroup {
class Group;
}  // namespace tandry::tdroutinegroup

namespace tandry::hotdocs {

using quarrogo::uuid::UUID;
using shared::labelederror::LabeledError;
using DstClientPtr = std::shared_ptr<const util::dbtypes::DestinationClient>;

// The refetch counters: they start at 0, are never reset, and only the commit refetch moves them.
struct hotDocRefetchMetrics {
  std::atomic<int64_t> DocsCopied{0};
  std::atomic<int64_t> DocsDeleted{0};
  std::atomic<int64_t> DocsSkipped{0};
  std::atomic<int64_t> TotalDocuments{0};
};

// One document to write on the destination.
struct HotDocApplyMsg {
  std::string dbName{};       // the same on both clusters
  std::string dstCollName{};  // from the UUID map entry
  UUID dstCollUUID{};
  UUID srcCollUUID{};
  quarro::bson::RawValue docID{};
  std::optional<quarro::bson::Raw> fullDoc{};  // the source document; absent for a delete
  bool isDelete = false;                       // the source document did not exist at refetchTs
  bool isShardedColl = false;
  quarro::bson::Timestamp refetchTs{};
};

inline constexpr size_t kHotDocApplyQueueSize = 4;
inline constexpr int kNumHotDocAppliers = 4;
using HotDocApplyMsgQueue = base::Channel<HotDocApplyMsg>;

class HotDocApplier {
 public:
  // REQUIRES: client and queue are not null; metrics outlives the applier.
  HotDocApplier(retry::Settings retry_settings, DstClientPtr client,
                std::shared_ptr<HotDocApplyMsgQueue> queue, hotDocRefetchMetrics* metrics);

  // The group "Hot doc applier group" of four routines "Hot doc applier# <i>"; its error.
  [[nodiscard]] LabeledError Run(const tdcontext::C& ctx) const;
  // Adds routine index to group: messages until the queue is closed and empty (success) or the
  // context ends ("Hot doc applier# %v exiting: <cause>").
  void startApplier(const tdroutinegroup::Group& group, int index) const;
  // Writes one message and its entry in one transaction of the session "ApplyHotDoc".
  [[nodiscard]] LabeledError applyMsg(const tdcontext::C& ctx, const HotDocApplyMsg& msg) const;
  // The filter of the write: the destination's shard key fields and `_id` for a replacement in a
  // sharded collection that has a sharding entry, else {_id}.
  [[nodiscard]] std::pair<quarro::bson::Raw, LabeledError> getDocKeyFilter(
      const tdcontext::C& ctx, const HotDocApplyMsg& msg) const;

 private:
  const retry::Settings retrySettings_;
  const DstClientPtr client_;
  const std::shared_ptr<HotDocApplyMsgQueue> queue_;
  hotDocRefetchMetrics* const metrics_;
};

// {_id: msg.docID}; never an error.
[[nodiscard]] std::pair<quarro::bson::Raw, LabeledError> getIDFilter(const tdcontext::C& ctx,
                                                                     const HotDocApplyMsg& msg);

// A delete {delete, deletes: [{q: filter, limit: 0}]} or a replacement {update, updates: [{q:
// filter, u: [{$replaceWith: {$literal: doc}}], multi: false, upsert: true}],
// bypassDocumentValidation: true, bypassEmptyTsReplacement: true}.
quarro::bson::D createCmdFromMsg(const std::string& coll_name, const HotDocApplyMsg& msg,
                                 const quarro::bson::Raw& filter);

// The text that stands for a write command in log lines: the command itself when user data may
// be logged, else its name and collection ("update `coll`").
std::string CommandText(const quarro::bson::D& cmd);

}  // namespace tandry::hotdocs
