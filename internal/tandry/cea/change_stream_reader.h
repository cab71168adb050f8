// ChangeStreamReader: the first stage of a change event application group. It opens a change
// stream on the source (after the persisted token, or at the sync's start time), joins split
// events, charges each event to the shared memory limiter, finds its source collection UUID and
// hands it to the dispatcher; on an idle stream it hands over the stream's position instead. Once
// commit has begun it stops at the commit time. Transient failures reopen the stream after the
// last completed pass; an event too large for the server is read through a stream that hides the
// large fields, a few events at a time. The queue to the dispatcher is closed on every way out of
// Run.
//
//   ChangeStreamReader reader(ctx, {.tandryID = id, .srcClient = src, ...});
//   LabeledError err = reader.Run(ctx, filter ? &*filter : nullptr, ns_filter, start_ts, token);
//
// Run is called once, from one thread; String, ID and ForDDL may be called from any thread.

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/tandry/cea/dispatcher.h"
#include "internal/tandry/cea/memory_limiter.h"
#include "internal/tandry/cea/pipelines.h"
#include "internal/tandry/metricsdk/attribute.h"
#include "internal/tandry/metricsdk/instrument.h"
#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tdcontext/context.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-go/resumetoken/resumetoken.h"
#include "shared/labelederror/labeled_error.h"

namespace quarro {
class ChangeStream;
}  // namespace quarro
namespace tandry::globalstate {
class GlobalUUIDMap;
}  // namespace tandry::globalstate
namespace tandry::namespacefilter {
class Filter;
}  // namespace tandry::namespacefilter
namespace tandry::syncedmetadata {
class SyncedMetadata;
}  // namespace tandry::syncedmetadata
namespace tandry::util::dbtypes {
class SourceClient;
}  // namespace tandry::util::dbtypes

namespace tandry::cea {

// The getMore batch sizes of the two kinds of reader.
inline constexpr int32_t kCRUDReaderBatchSize = 500;
inline constexpr int32_t kDDLReaderBatchSize = 1;
// The longest a getMore waits for events on the server.
inline constexpr base::Duration kReaderMaxAwaitTime = std::chrono::seconds(1);
// The code of a server that refuses the split stage in this pipeline.
inline constexpr int32_t kSplitStageRefusedCode = 7182803;

// What a reader is made from, in the order of its fields.
struct ChangeStreamReaderParams {
  std::string tandryID;
  std::shared_ptr<const util::dbtypes::SourceClient> srcClient;
  std::string srcClusterName;  // "cluster0" or "cluster1"
  std::shared_ptr<ReaderQueue> bufferedPayloadCh;
  std::optional<OpTypeFilter> optypeFilter;
  std::optional<CRUDPartitionFilter> crudPartitionFilterOpt;
  std::shared_ptr<syncedmetadata::SyncedMetadata> syncedMetadata;
  bool isPerShardCS = false;
  bool forDDL = false;
  std::shared_ptr<const globalstate::GlobalUUIDMap> uuidMap;
  retry::Settings retrySettings;
  std::shared_ptr<CEAMemoryLimiter> ceaMemoryLimiter;
  metricsdk::KeyValue ceaGroupIDAttr;
};

class ChangeStreamReader {
 public:
  // Creates the reader's three instruments; opens nothing. The token starts empty, the start
  // time zero and the fragment buffer empty.
  ChangeStreamReader(const tdcontext::C& ctx, ChangeStreamReaderParams params);
  ~ChangeStreamReader();
  ChangeStreamReader(const ChangeStreamReader&) = delete;
  ChangeStreamReader& operator=(const ChangeStreamReader&) = delete;

  // Reads until the commit time is reached (no error), ctx ends (its error) or a failure the
  // retry engine does not retry or gives up on. filter and ns_filter are both absent or both
  // present; token may be empty (then the stream opens at start_at). Closes the queue on every
  // way out. REQUIRES: called once.
  [[nodiscard]] LabeledError Run(const tdcontext::C& ctx, const ChangeStreamFilter* filter,
                                 std::shared_ptr<const namespacefilter::Filter> ns_filter,
                                 quarro::bson::Timestamp start_at,
                                 quarrogo::resumetoken::ResumeToken token);

  // "Change Stream Reader (DDL)" or "Change Stream Reader %d (CRUD)".
  const std::string& String() const { return name_; }
  // The partition filter's ReaderID, 0 without one.
  int ID() const { return p_.crudPartitionFilterOpt ? p_.crudPartitionFilterOpt->ReaderID : 0; }
  bool ForDDL() const { return p_.forDDL; }
  // Closes the queue; for a reader that is never run (Run closes it itself).
  void ClosePayloadChannel() { p_.bufferedPayloadCh->Close(); }

  // The quota of events read in reduced mode after the next refusal (1 at the start of Run).
  int32_t IncompleteStreamIterationQuotaForTest() const { return incompleteStreamIterationQuota_; }
  int64_t NumRealEventsReadAndSentForTest() const { return numRealEventsReadAndSent_; }
  const quarrogo::resumetoken::ResumeToken& ResumeTokenForTest() const {
    return changeStreamResumeToken_;
  }

 private:
  struct Iteration;  // one iteration's state (change_stream_reader.cpp)
  struct IterateResult {
    bool commitReached = false;
    LabeledError err;
  };

  LabeledError attempt(const tdcontext::C& ctx, retry::State& state);
  LabeledError runReducedMode(const tdcontext::C& ctx, retry::State& state,
                              const LabeledError& handled);
  // Opens a stream with the reader's pipeline; batch_size is the reduced mode's getMore size.
  std::pair<std::unique_ptr<quarro::ChangeStream>, LabeledError> openStream(
      const tdcontext::C& ctx, bool hide_large_fields, std::optional<int32_t> batch_size);
  IterateResult iterate(const tdcontext::C& ctx, retry::State& state, quarro::ChangeStream& cs,
                        std::optional<int64_t> read_limit);
  void closeStream(const tdcontext::C& ctx, std::unique_ptr<quarro::ChangeStream>& cs);

  // Both read the synced metadata under its read lock.
  void maybeReadCommitTs(const tdcontext::C& ctx);
  LabeledError perShardStreamFields(const tdcontext::C& ctx, std::string* shard);
  std::pair<std::shared_ptr<const quarrogo::uuid::UUID>, LabeledError> collectionUUIDOf(
      const tdcontext::C& ctx, const quarro::bson::Raw& event,
      const quarro::bsoncore::Value& uuid_field);
  LabeledError checkPre60DDLEvent(const tdcontext::C& ctx, const quarro::bson::Raw& event,
                                  std::string_view op_type);

  // Constant after construction.
  const ChangeStreamReaderParams p_;
  const std::string name_;
  metricsdk::Int64Counter eventsReadCounter_;
  metricsdk::Int64Counter eventBytesReadCounter_;
  metricsdk::Int64Histogram batchSizeHist_;

  // Used by Run's thread alone.
  const ChangeStreamFilter* filter_ = nullptr;
  std::shared_ptr<const namespacefilter::Filter> nsFilter_;
  quarro::bson::Timestamp changeStreamStartAtTs_{};
  quarrogo::resumetoken::ResumeToken changeStreamResumeToken_;
  std::vector<quarro::bson::Raw> splitEventsBuffer_;
  std::optional<quarro::bson::Timestamp> commitTs_;
  int64_t numRealEventsReadAndSent_ = 0;
  int32_t incompleteStreamIterationQuota_ = 1;
};

}  // namespace tandry::cea
