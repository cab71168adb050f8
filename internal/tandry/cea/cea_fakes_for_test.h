// Test support for the processor, dispatcher and checkpoint tests: change events built by hand,
// fake appliers (recording, failing, gated), a root context on a manual clock whose log lines a
// test can read, and a group (reader queue, dispatcher, processors) run on threads. Test-only.

#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/manual_clock.h"
#include "base/thread_annotations.h"
#include "internal/tandry/cea/dispatcher.h"
#include "internal/tandry/cea/processor.h"
#include "internal/tandry/cea/types/event_builder_test.h"
#include "internal/tandry/eventutil/event_fields.h"
#include "internal/tandry/eventutil/hash.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/metricsdk/meter_provider.h"
#include "internal/tandry/statistics/stats.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/tdcontext/test_support_test.h"

namespace tandry::cea::testing {

using types::testing::DocBuilder;

// Waits (in real time, bounded) until pred holds; false when it never did.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  // Real time is used on purpose of the limit: a manual clock in the code under test does not move
  // it. The condition is tested before the deadline, so one that already holds succeeds even with
  // a limit of zero.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// The count and the sum of every series of the named histogram that reader has seen since it
// was made.
struct HistogramTotal {
  uint64_t count = 0;
  int64_t sum = 0;
};
inline HistogramTotal CollectHistogram(metricsdk::Reader& reader, const std::string& name) {
  metricsdk::ResourceMetrics rm;
  EXPECT_FALSE(reader.Collect(&rm));
  HistogramTotal out;
  for (const auto& scope : rm.scopes) {
    for (const auto& metric : scope.metrics) {
      if (metric.name != name) continue;
      for (const auto& p : metric.histogram_points) {
        out.count += p.count;
        // std::get throws if the sum is held as another type, so this helper suits integer
        // histograms only.
        out.sum += std::get<int64_t>(p.sum);
      }
    }
  }
  return out;
}

// The token {_data: "<seq, 10 digits>"}: tokens order as their sequence numbers.
inline std::string TokenData(int64_t seq) {
  std::string s = std::to_string(seq);
  // Padding makes text order agree with number order: 42 becomes "0000000042". The min keeps the
  // unsigned subtraction from wrapping when the number has more than ten digits; such a number is
  // left unpadded and no longer sorts correctly.
  return std::string(10 - std::min<size_t>(10, s.size()), '0') + s;
}

// Only the first byte depends on n, so CollUUID(1) written in two places names the same
// collection.
inline quarrogo::uuid::UUID CollUUID(uint8_t n) {
  quarrogo::uuid::UUID::Bytes b{};
  b[0] = n;
  b[15] = 0xee;
  return quarrogo::uuid::UUID(b);
}

// The defaults describe a complete insert into db.c, so a test sets only the fields it is about.
// An optional without a value leaves its field out of the event.
struct EventSpec {
  int64_t seq = 1;
  std::string op = "insert";
  int64_t doc = 0;  // documentKey._id and the routing hash
  std::string db = "db";
  std::string coll = "c";  // empty: ns names the database only
  std::optional<quarrogo::uuid::UUID> uuid = CollUUID(1);
  std::optional<bool> origMigrated;  // the rename flags
  std::optional<bool> targetMigrated;
  std::string toColl = "d";
  size_t padding = 0;  // extra bytes in fullDocument
};

// Token and cluster time both follow from seq: seq 5 gives the token "0000000005" and the time
// {1005 1}. A larger seq is therefore later in the stream by either measure.
inline quarro::bson::Raw MakeEvent(const EventSpec& s) {
  DocBuilder b;
  b.Doc("_id", DocBuilder().Str("_data", TokenData(s.seq)).Bytes())
      .Str("operationType", s.op)
      .Ts("clusterTime", static_cast<uint32_t>(1000 + s.seq), 1)
      .Doc("ns", s.coll.empty() ? DocBuilder().Str("db", s.db).Bytes()
                                : DocBuilder().Str("db", s.db).Str("coll", s.coll).Bytes());
  if (s.uuid) b.UUID("collectionUUID", *s.uuid);
  // Only operation types classed as grouped get a document key, a hash and padding, so doc and
  // padding have no effect on the others.
  if (types::TypeOfOpType(s.op) == types::Grouped) {
    b.Doc("documentKey", DocBuilder().I64("_id", s.doc).Bytes());
    // Events for one document share a hash, and different documents get different ones: doc 0
    // gives 13 and doc 1 gives 7932.
    b.I64("_msh", s.doc * 7919 + 13);
    if (s.padding > 0)
      b.Doc("fullDocument", DocBuilder().Str("p", std::string(s.padding, 'x')).Bytes());
  }
  // The target stays in the source's database; only the collection name differs.
  if (s.op == "rename") {
    b.Doc(
        "operationDescription",
        DocBuilder().Doc("to", DocBuilder().Str("db", s.db).Str("coll", s.toColl).Bytes()).Bytes());
  }
  // Absent and false are separate cases, so a flag is written only when the test has set it.
  if (s.origMigrated) b.Bool("isOriginalNamespaceMigrated", *s.origMigrated);
  if (s.targetMigrated) b.Bool("isTargetNamespaceMigrated", *s.targetMigrated);
  return b.Raw();
}

inline std::shared_ptr<const payload::DispatchEvent> Dispatch(const EventSpec& s,
                                                              int64_t enqueued_at = 0) {
  // The UUID goes both into the document and beside it; without one in the spec the pointer is
  // null and the field is left out.
  return std::make_shared<const payload::DispatchEvent>(
      MakeEvent(s), s.uuid ? std::make_shared<const quarrogo::uuid::UUID>(*s.uuid) : nullptr,
      enqueued_at);
}

inline std::shared_ptr<const payload::ApplyEvent> Apply(const EventSpec& s) {
  // Made by converting a dispatch event, so that tests exercise ApplyEvent::From instead of
  // filling in the payload by hand.
  return std::make_shared<const payload::ApplyEvent>(payload::ApplyEvent::From(*Dispatch(s), 0));
}

inline std::shared_ptr<const payload::FlushEventsAndReleaseBatchBoundary> Boundary(int64_t key) {
  return std::make_shared<const payload::FlushEventsAndReleaseBatchBoundary>(
      std::make_shared<const int64_t>(key));
}

// The sequence number in an event's token.
inline int64_t SeqOf(const quarro::bson::Raw& event) {
  auto data = event.Lookup("_id", "_data").StringValueOK();
  // std::stoll reads base ten here, so the leading zeros do no harm: "0000000042" gives 42. A
  // missing or non-string _data gives -1, which differs from the sequence numbers tests count up
  // from 1.
  return data ? std::stoll(*data) : -1;
}
inline int64_t SeqOfToken(const quarro::bson::Raw& token) {
  auto data = token.Lookup("_data").StringValueOK();
  // Expects the token document alone, where SeqOf expects the whole event around it.
  return data ? std::stoll(*data) : -1;
}

// One applier call: a batch of event sequence numbers, or one event applied alone.
struct Call {
  bool batch = false;
  std::vector<int64_t> seqs;
  std::string op;  // of the first event
  // Compares member by member, so an expected call has to agree in kind, in the order of its
  // events and in the first operation.
  friend bool operator==(const Call&, const Call&) = default;
};

// Fits a batch whose first event is an insert; one that starts with another operation needs its
// Call written out.
inline Call BatchOf(std::vector<int64_t> seqs) { return Call{true, std::move(seqs), "insert"}; }
inline Call Single(int64_t seq, std::string op) { return Call{false, {seq}, std::move(op)}; }

// GoogleTest prints failed comparisons through this operator, as in batch[insert 1 2] or
// single[create 3].
inline std::ostream& operator<<(std::ostream& os, const Call& c) {
  os << (c.batch ? "batch[" : "single[") << c.op;
  for (int64_t s : c.seqs) os << ' ' << s;
  return os << ']';
}

// Records every call. A gate (closed with Hold) keeps calls waiting; fail_next makes calls fail;
// on_apply runs inside every call, before it is recorded.
class RecordingApplier final : public ChangeEventApplier {
 public:
  explicit RecordingApplier(std::string name = "Change Event Applier 0 (CRUD)")
      : name_(std::move(name)) {}

  shared::labelederror::LabeledError ApplyEvent(const tdcontext::C& ctx,
                                                const ApplyEventPtr& event) override {
    return record(ctx, {event}, false);
  }
  shared::labelederror::LabeledError ApplyEventsBatch(
      const tdcontext::C& ctx, const std::vector<ApplyEventPtr>& events) override {
    return record(ctx, events, true);
  }
  std::string String() const override { return name_; }

  std::vector<Call> Calls() const {
    // The copy is made under the lock, so a test can look at the result while a processor thread
    // goes on recording.
    base::MutexLock lock(mu_);
    return calls_;
  }
  size_t NumCalls() const {
    base::MutexLock lock(mu_);
    return calls_.size();
  }
  // The sequence numbers applied, in order.
  std::vector<int64_t> Applied() const {
    base::MutexLock lock(mu_);
    std::vector<int64_t> out;
    for (const Call& c : calls_) out.insert(out.end(), c.seqs.begin(), c.seqs.end());
    return out;
  }
  void Hold() {
    base::MutexLock lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      base::MutexLock lock(mu_);
      held_ = false;
    }
    // Notifies after the lock is dropped, so that a woken call can take it at once.
    cv_.notify_all();
  }
  // Calls waiting at the gate.
  int Waiting() const {
    base::MutexLock lock(mu_);
    return waiting_;
  }
  void FailNext(int n) { failNext_ = n; }

  // Not guarded by the mutex, so set it before the threads that call the applier start.
  std::function<void(const Call&)> on_apply;

 private:
  shared::labelederror::LabeledError record(const tdcontext::C& ctx,
                                            const std::vector<ApplyEventPtr>& events, bool batch) {
    // The list has to hold at least one event, because front() is read for the operation name.
    Call c{batch, {}, std::string(eventutil::GetOperationType(events.front()->Event).first)};
    for (const ApplyEventPtr& e : events) c.seqs.push_back(SeqOf(e->Event));
    {
      base::MutexLock lock(mu_);
      // A call that finds the gate open raises and lowers this count within one hold of the lock,
      // so Waiting sees only calls that are really blocked.
      ++waiting_;
      // A stop request also ends the wait while the gate is closed. The result is not looked at,
      // so the call then goes on as if it had been let through.
      cv_.wait(lock, ctx.StopToken(), [&]() REQUIRES(mu_) { return !held_; });
      --waiting_;
    }
    // A failing call returns before the hook and the recording, so Calls lists successes only.
    // Testing and decrementing are two steps, which relies on one thread at a time calling the
    // applier.
    if (failNext_ > 0) {
      --failNext_;
      return shared::labelederror::Newf("boom");
    }
    // Runs without the lock, so the hook may itself call Calls, Hold or Release on this applier;
    // under the lock it would block on itself.
    if (on_apply) on_apply(c);
    base::MutexLock lock(mu_);
    calls_.push_back(std::move(c));
    return nullptr;
  }

  const std::string name_;
  mutable base::Mutex mu_;
  // The wait takes a base::MutexLock and a stop token, and std::condition_variable accepts
  // neither.
  std::condition_variable_any cv_;
  std::vector<Call> calls_ GUARDED_BY(mu_);
  bool held_ GUARDED_BY(mu_) = false;
  int waiting_ GUARDED_BY(mu_) = 0;
  // Atomic because a test sets it from its own thread while the applier's thread counts it down
  // outside the lock.
  std::atomic<int> failNext_{0};
};

// A root context on a manual clock, logging at trace level into lines a test can read.
struct Root {
  // Members are initialised in the order of declaration: the logger needs the writer, and the
  // context needs the clock and the logger, so ctx has to stay last.
  base::ManualClock clock;
  std::shared_ptr<tdcontext::testing::LinesWriter> writer =
      std::make_shared<tdcontext::testing::LinesWriter>();
  shared::logger::Logger logger = shared::logger::NewLogger(writer, eventlog::TraceLevel);
  tdcontext::C ctx = tdcontext::New(base::WithClock(base::Context(), clock), {}, logger,
                                    std::make_shared<const tdcontext::HiddenFlagValues>());
};

inline retry::Settings QuickRetry() {
  retry::Settings s;
  s.useQuickRetryingForTest = true;
  return s;
}

// A CRUD (or DDL) group of N processors with recording appliers behind one dispatcher. Start runs
// every stage on its own thread; Finish closes the reader queue and joins them.
class Group {
 public:
  struct Options {
    int processors = 4;
    bool ddl = false;
    int id = 0;
    int crudStreams = 1;
    int checkpointIntervalSec = 3600;
    int maxBatch = 50;
    size_t queueCap = 1024;
    std::shared_ptr<const util::dbtypes::DestinationClient> client;
  };

  Group(const tdcontext::C& ctx, Options o) : ctx_(ctx), o_(o) {
    metadata = std::make_shared<syncedmetadata::SyncedMetadata>();
    metadata->ReplaceResumedata(std::make_shared<resumedata::ResumeData>(
        resumedata::NewResumeData("tandry-1", o.crudStreams)));
    globalstate::Options gs_opts;
    gs_opts.Coordinator = "tandry-1";
    metadata->ReplaceGlobalState(
        std::make_shared<globalstate::GlobalState>(globalstate::New(gs_opts)));
    stats = statistics::NewStats(retry::Settings{});
    stats->InitLastAppliedCrudTs(o.crudStreams, {});
    uuidMap = std::make_shared<globalstate::GlobalUUIDMap>(retry::Settings{});
    reader = std::make_shared<ReaderQueue>(o.queueCap);
    barriers = std::make_shared<BarrierMap>();
    // 2^40 bytes is far more than the events of a test add up to, so charging them does not block.
    limiter = std::make_shared<CEAMemoryLimiter>(int64_t{1} << 40);
    // The index ties the parts together: queue i and applier i belong to processor i, and Build
    // relies on both lists having one entry for each processor.
    for (int i = 0; i < o.processors; ++i) {
      queues.push_back(std::make_shared<ProcessorQueue>(o.queueCap));
      appliers.push_back(std::make_shared<RecordingApplier>(
          o.ddl ? std::string("Change Event Applier (DDL)")
                : "Change Event Applier " + std::to_string(i) + " (CRUD)"));
    }
  }
  // Opens every applier's gate first, so a failed test still ends.
  ~Group() {
    for (const auto& a : appliers) a->Release();
    Join();
  }

  // Makes the stages; the test may change the metadata and the UUID map before.
  void Build() {
    for (int i = 0; i < o_.processors; ++i) {
      processors.push_back(std::make_unique<ChangeEventProcessor>(
          ctx_, ProcessorParams{
                    .stats = stats,
                    .payloadCh = queues[static_cast<size_t>(i)],
                    .threadID = i,
                    .applier = appliers[static_cast<size_t>(i)],
                    .batchBoundaryBarriers = barriers,
                    .ceaMemoryLimiter = limiter,
                    .maxFlushInterval = std::chrono::milliseconds(100),
                    .maxCRUDTransactionSize = o_.maxBatch,
                    .ceaGroupIDAttr = CreateCEAGroupIDAttribute(o_.ddl ? "ddl" : "crud", o_.id)}));
    }
    dispatcher = std::make_unique<ChangeStreamDispatcher>(
        ctx_, DispatcherParams{.checkpointIntervalSec = o_.checkpointIntervalSec,
                               .bufferedPayloadCh = reader,
                               .processorChs = queues,
                               .checkpointBoundaryBarriers = barriers,
                               .hashFunc = std::make_shared<eventutil::HashFunc>(),
                               .syncedMetadata = metadata,
                               .stats = stats,
                               .client = o_.client,
                               .uuidMap = uuidMap,
                               .forDDLEvents = o_.ddl,
                               .id = o_.id,
                               .retrySettings = QuickRetry()});
  }

  void Start() {
    // A test that has called Build itself, for instance to reach the dispatcher before it runs,
    // keeps the stages it made.
    if (!dispatcher) Build();
    // Sized before any thread starts, since each thread writes its own element and a later resize
    // would move them.
    processorErrs.resize(processors.size());
    for (size_t i = 0; i < processors.size(); ++i) {
      // The index is captured by value, because the loop variable changes while the thread still
      // needs it.
      threads_.emplace_back([this, i] { processorErrs[i] = processors[i]->Run(ctx_); });
    }
    threads_.emplace_back([this] { dispatcherErr = dispatcher->Run(ctx_); });
  }

  void Send(const ReaderToDispatcherPtr& pl) {
    // Charges the event's size before queuing it, as the change stream reader does, so that the
    // count is balanced when the bytes are released later. Other payloads carry no charge.
    if (auto* d = dynamic_cast<const payload::DispatchEvent*>(pl.get())) {
      EXPECT_FALSE(limiter->IncrementCounter(ctx_, static_cast<int64_t>(d->Event.size())));
    }
    EXPECT_EQ(reader->Push(ctx_, pl), nullptr);
  }
  void Send(const EventSpec& s) { Send(Dispatch(s)); }

  void Join() {
    // Closing comes before joining, since the threads run until their input ends. A second call
    // finds no threads left, which lets the destructor repeat what the test has already done, but
    // it closes the queue again.
    reader->Close();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  // Every applied sequence number, all processors.
  std::vector<int64_t> AllApplied() const {
    // Results are strung together processor by processor, so the order across processors is not
    // the order of application; sort before comparing with a full list.
    std::vector<int64_t> out;
    for (const auto& a : appliers) {
      std::vector<int64_t> s = a->Applied();
      out.insert(out.end(), s.begin(), s.end());
    }
    return out;
  }
  // The persisted CRUD element (or the DDL entry) in memory.
  resumedata::ChangeStreamResumeInfo Info(int idx = -1) const {
    resumedata::ChangeStreamResumeInfo out;
    metadata->CallWithReadData(
        [&](const resumedata::ResumeData* rd, const globalstate::GlobalState*) {
          // A negative index selects the DDL entry; any other has to be below crudStreams. The
          // value is copied out, so it stays usable after the callback.
          out = idx < 0 ? rd->DDLResumeInfo : rd->CRUDResumeInfo[static_cast<size_t>(idx)];
        });
    return out;
  }
  // Defaults to the first CRUD element, while Info defaults to the DDL entry; pass -1 for a DDL
  // group.
  int64_t PersistedSeq(int idx = 0) const { return SeqOfToken(Info(idx).ChangeStreamResumeToken); }

  std::shared_ptr<syncedmetadata::SyncedMetadata> metadata;
  std::shared_ptr<statistics::Stats> stats;
  std::shared_ptr<globalstate::GlobalUUIDMap> uuidMap;
  std::shared_ptr<ReaderQueue> reader;
  std::shared_ptr<BarrierMap> barriers;
  std::shared_ptr<CEAMemoryLimiter> limiter;
  std::vector<std::shared_ptr<ProcessorQueue>> queues;
  std::vector<std::shared_ptr<RecordingApplier>> appliers;
  std::vector<std::unique_ptr<ChangeEventProcessor>> processors;
  std::unique_ptr<ChangeStreamDispatcher> dispatcher;
  // Each thread writes its result when Run returns, without a lock, so read these and
  // dispatcherErr after Join.
  std::vector<LabeledError> processorErrs;
  LabeledError dispatcherErr;

 private:
  tdcontext::C ctx_;
  Options o_;
  std::vector<std::thread> threads_;
};

}  // namespace tandry::cea::testing
