/*
 * Feeds queued document payloads and checkpoints to a batch writer, in memory when the persistence
 * client is a no-op and database-backed otherwise. Start does not hold a thread: the queue, the
 * writer's error notification and the context's end all wake one shared Task, which submits short
 * turns to an executor. Each turn checks for a writer error, then for cancellation, and only then
 * takes input. The loop ends with a single call of the done callback, carrying the error or an
 * empty one for success.
 */
#include "verifier/aggregator/aggregator.h"

#include <atomic>
#include <condition_variable>
#include <span>
#include <utility>

#include "internal/tandry/invariant/invariant.h"
#include "quarro-go/ctxutil/ctxutil.h"
#include "verifier/aggregator/db_writer.h"
#include "verifier/aggregator/memory_writer.h"

namespace verifier::aggregator {

namespace {

// Text for the assertion in HandleInput. It shows which kinds are set, never their contents; an
// input with neither gives {payload:<None> checkpoint:<None>}.
std::string InputText(const components::AggregatorInput& input) {
  return base::Sprintf("{payload:%s checkpoint:%s}", input.IsPayload() ? "<payload>" : "<None>",
                       input.IsCheckpoint() ? "<checkpoint>" : "<None>");
}

}  // namespace

// Picks the writer and builds the aggregator around it. Everything the writer needs is read from
// opts before the last line moves opts away, so new uses of opts belong above that line.
std::unique_ptr<HashAggregator> New(Options opts) {
  shared::logger::Logger writer_logger = opts.Logger.WithComponent("Aggregator Writer");
  std::unique_ptr<batchWriter> writer;
  if (opts.PersistenceClient->IsNoop()) {
    tandry::invariant::BareLogger has_logger(opts.Logger);
    tandry::invariant::Assert(&has_logger, opts.Checksum.IsNone(),
                              "aggregator memoryWriter must not be started with a checksum");
    writer = std::make_unique<memoryWriter>(std::move(writer_logger), opts.WatcherClientType);
  } else {
    const vsettings::Settings settings = vsettings::New(opts.Settings);
    // The facade shares one limiter between both auditors; a writer made without one gets its
    // own of the same size rather than writing without a bound.
    std::shared_ptr<quarrogo::qsync::Limiter> limiter =
        opts.BatchLimiter
            ? opts.BatchLimiter
            : std::make_shared<quarrogo::qsync::Limiter>(settings.MaxNumParallelWriters);
    // Without a namespace callback the UUID stays default-constructed; the constructor below
    // applies the same rule to collectionUUID_.
    const quarrogo::uuid::UUID uuid =
        opts.NamespaceCB ? opts.NamespaceCB().UUID : quarrogo::uuid::UUID();
    writer = std::make_unique<dbWriter>(dbWriterOptions{
        .Logger = std::move(writer_logger),
        .Settings = settings,
        .Client = opts.PersistenceClient->AsDBClient(),
        .DocHashCollection = opts.DocHashCollection.IsSome()
                                 ? opts.DocHashCollection.MustGet()
                                 : opts.PersistenceClient->NewDocHashCollection(uuid),
        .CollectionUUID = uuid,
        .Checksum = opts.Checksum,
        .DocCount = opts.DocCount,
        .BatchLimiter = std::move(limiter),
        .Errgroup = opts.Errgroup,
        .WatcherClientType = opts.WatcherClientType});
  }
  return std::unique_ptr<HashAggregator>(new HashAggregator(std::move(opts), std::move(writer)));
}

// collectionUUID_ has to be initialised before namespaceCB_, because it calls the callback that
// namespaceCB_ then moves out of opts.
HashAggregator::HashAggregator(Options opts, std::unique_ptr<batchWriter> writer)
    : logger_(opts.Logger.WithComponent("HashAggregator")),
      InputCh_(std::move(opts.InputCh)),
      collectionUUID_(opts.NamespaceCB ? opts.NamespaceCB().UUID : quarrogo::uuid::UUID()),
      namespaceCB_(std::move(opts.NamespaceCB)),
      settings_(std::move(opts.Settings)),
      persistenceClient_(std::move(opts.PersistenceClient)),
      batchWriter_(std::move(writer)),
      eg_(opts.Errgroup) {}

HashAggregator::~HashAggregator() = default;

// Asks the callback on every call instead of caching the answer. The constructor accepts an unset
// callback, but this method needs one.
shared::ns::Namespace HashAggregator::Namespace() const {
  shared::ns::UUIDNamespace ns = namespaceCB_();
  return shared::ns::Namespace{.DB = ns.DB, .Coll = ns.Coll};
}

// Returns false only for a failed checkpoint, with err set; the caller then ends the loop. Payload
// handling returns no result here: writer errors reach the loop through ErrCh in Turn.
bool HashAggregator::HandleInput(const base::Context& ctx, const components::AggregatorInput& input,
                                 base::Error& err) {
  if (auto [payload, ok] = input.GetPayload(); ok) {
    batchWriter_->HandleSharedPayload(ctx, std::move(payload));
    return true;
  }
  if (auto [checkpoint, ok] = input.GetCheckpoint(); ok) {
    if (base::Error failed = batchWriter_->HandleCheckpoint(ctx)) {
      // The waiter gets its copy of the error before the next line moves it out.
      checkpoint->MarkFailed(failed);
      err = std::move(failed);
      return false;
    }
    checkpoint->MarkDone();
    return true;
  }
  tandry::invariant::BareLogger has_logger(logger_);
  tandry::invariant::Assert(&has_logger, false, "nonsensical aggregator input: %+v",
                            InputText(input));
  return true;
}

// The loop's scheduling. pending counts the wake-ups (input queued, the queue closed, the context
// ended, a writer error) not yet seen by a turn; only the wake-up that raises it from zero submits
// a turn, so one turn runs at a time, and a turn that has seen every wake-up leaves it at zero.
// Once the loop has ended pending never returns to zero, so nothing is submitted again.
struct HashAggregator::Task : std::enable_shared_from_this<HashAggregator::Task> {
  // A turn handles at most this many batches before it yields its thread.
  static constexpr int kBatchesPerTurn = 8;

  HashAggregator* agg = nullptr;
  base::Context ctx;
  Executor* executor = nullptr;
  std::function<void(base::Error)> done;
  std::atomic<int64_t> pending{0};
  std::unique_ptr<base::DoneRegistration> on_done;

  void Wake() {
    if (pending.fetch_add(1) == 0) Submit();
  }
  void Submit() {
    executor->Submit([self = shared_from_this()] { self->RunTurns(); });
  }
  // Entered with pending above zero, which makes this run the sole owner. Example: pending is 1
  // and two wake-ups arrive during the turn, making it 3. Subtracting the seen 1 returns 3, so
  // seen becomes 2 and another turn runs. If nothing else arrives, subtracting 2 returns 2,
  // pending is zero and the run ends.
  void RunTurns() {
    int64_t seen = pending.load();
    for (;;) {
      bool more = false;
      std::optional<base::Error> result = agg->Turn(ctx, kBatchesPerTurn, more);
      if (result) {
        pending.fetch_add(1);  // never zero again
        // The queue is detached before the callback runs, since a waiter released by it may
        // destroy the aggregator. Nothing after the callback may touch agg.
        agg->InputCh_->SetNotify(nullptr);
        std::function<void(base::Error)> fn = std::move(done);
        fn(*std::move(result));
        return;
      }
      // pending is left unreduced, so a wake-up in the meantime only adds to it and cannot submit
      // a second run. The resubmitted run loads the count afresh.
      if (more) {  // still the owner of this run: go round again later
        Submit();
        return;
      }
      const int64_t before = pending.fetch_sub(seen);
      if (before == seen) return;
      seen = before - seen;
    }
  }
};

// The executor is kept as a plain pointer and must outlive the loop, as must this aggregator; the
// context is copied into the task.
void HashAggregator::Start(const base::Context& ctx, Executor& executor,
                           std::function<void(base::Error)> done) {
  auto task = std::make_shared<Task>();
  task->agg = this;
  task->ctx = ctx;
  task->executor = &executor;
  task->done = std::move(done);
  // The first turn (submitted below) starts the writer and owns the run: set before any wake-up
  // can be seen, so that none submits a second turn beside it.
  task->pending.store(1);
  task_ = task;
  // Weak, so that the registered callbacks do not themselves keep the task alive. A notification
  // that comes after the task is gone does nothing.
  std::weak_ptr<Task> weak = task;
  auto wake = [weak] {
    if (auto t = weak.lock()) t->Wake();
  };
  InputCh_->SetNotify(wake);
  batchWriter_->SetErrorNotify(wake);
  task->on_done.reset(new base::DoneRegistration(base::AfterFunc(ctx, wake)));
  task->Submit();
}

// Blocking form of Start. The callback may capture locals by reference because this frame stays
// until finished is set.
base::Error HashAggregator::Run(const base::Context& ctx) {
  base::Mutex mu;
  std::condition_variable_any cv;
  bool finished = false;
  base::Error result;
  Start(ctx, SharedExecutor(), [&](base::Error err) {
    base::MutexLock lock(mu);
    result = std::move(err);
    finished = true;
    // Notified with mu held: the waiter cannot return and destroy cv before this call is over.
    cv.notify_all();
  });
  base::MutexLock lock(mu);
  cv.wait(lock, [&] { return finished; });
  return result;
}

// An empty optional means the loop goes on, at once if more is set and otherwise at the next
// wake-up. A contained error ends the loop, and an empty error inside means success.
std::optional<base::Error> HashAggregator::Turn(const base::Context& ctx, int budget, bool& more) {
  if (!started_) {
    started_ = true;
    logger_.Info().Msg("Starting hash aggregation for this collection.");
    if (base::Error err = batchWriter_->Start(ctx)) {
      if (base::Is(err, base::ErrCanceled)) {
        logger_.Debug()
            .AnErr("handledErr", err)
            .Msg("Context was canceled while trying to start the aggregator.");
        return base::Error();
      }
      return base::Wrap(err, "starting hash aggregator");
    }
  }
  for (int handled = 0;; ++handled) {
    if (auto got = batchWriter_->ErrCh().TryRecv(); got && *got) return **got;
    if (ctx.Done()) {
      logger_.Info().Msg(
          "Finishing hash aggregation for this collection because of context cancellation.");
      // Batches still queued are not taken. The writer is finished even so, and a cancellation
      // error from it counts as a normal end.
      base::Error err = batchWriter_->Finish(ctx);
      if (err && !base::Is(err, base::ErrCanceled)) {
        logger_.Warn()
            .AnErr("unexpectedError", err)
            .Msg("The batch writer failed to finish after the context's cancellation.");
        return err;
      }
      return base::Error();
    }
    // With a budget of 8, batches 0 to 7 are handled before this check. An empty queue still falls
    // through to TryTake, which notices a close whose wake-up this turn may already have counted.
    if (handled == budget) {
      more = InputCh_->Len() > 0;
      if (more) return std::nullopt;
    }
    InputQueue::Taken taken = InputCh_->TryTake();
    if (taken.closed) {
      logger_.Info().Msg(
          "Finishing hash aggregation for this collection because the hash channel was closed.");
      return batchWriter_->Finish(ctx);
    }
    if (!taken.batch) return std::nullopt;
    // Runs of payloads go to the writer in one call each; anything else one at a time.
    const std::span<const components::AggregatorInput> inputs(*taken.batch);
    // For payload, payload, checkpoint, payload, the writer gets a run of two, then the
    // checkpoint, then a run of one. A checkpoint thus follows all payloads ahead of it in the
    // batch.
    for (size_t i = 0; i < inputs.size();) {
      size_t end = i;
      while (end < inputs.size() && inputs[end].IsPayload()) ++end;
      if (end > i) {
        batchWriter_->HandleSharedPayloads(ctx, inputs.subspan(i, end - i));
        i = end;
        continue;
      }
      base::Error err;
      // A failed checkpoint abandons the rest of the batch.
      if (!HandleInput(ctx, inputs[i], err)) return err;
      ++i;
    }
  }
}

// The checkpoint is shared with the queued input, so it stays valid for the loop even if this
// caller stops waiting when ctx ends.
base::Error HashAggregator::DoCheckpoint(const base::Context& ctx) {
  auto checkpoint = std::make_shared<components::Checkpoint>();
  InputBatch batch;
  batch.push_back(components::AggregatorInput::FromCheckpoint(checkpoint));
  if (base::Error err = InputCh_->Send(ctx, std::move(batch))) return err;
  return checkpoint->Wait(ctx);
}

// Hands the batch writer over to the clone, leaving this aggregator without one: it must not run a
// turn afterwards. The writer-only options stay unset because the writer already exists.
std::unique_ptr<HashAggregator> HashAggregator::CloneForReverse(
    shared::logger::Logger logger, std::shared_ptr<InputChannel> input_ch,
    NamespaceCallback namespace_cb) {
  Options opts{.Logger = logger,
               .Settings = settings_,
               .PersistenceClient = persistenceClient_,
               .NamespaceCB = std::move(namespace_cb),
               .InputCh = std::move(input_ch),
               .Errgroup = eg_};
  auto clone =
      std::unique_ptr<HashAggregator>(new HashAggregator(std::move(opts), std::move(batchWriter_)));
  // The writer would otherwise keep the logger it was built with.
  clone->batchWriter_->SetLogger(clone->logger_);
  return clone;
}

}  // namespace verifier::aggregator
