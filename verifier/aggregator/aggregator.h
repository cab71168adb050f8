// HashAggregator: the one consumer of a verified collection's input queue. The collection's initial
// hasher and stream hasher put payloads on the queue and the auditor puts checkpoints on it
// (DoCheckpoint); the aggregator hands each payload, in queue order, to its batch writer, which
// keeps the collection's checksum and document count, and completes each checkpoint once the
// writer has made everything before it durable. The writer is chosen once, at construction: the
// in-memory writer when persistence is off, the persisted writer otherwise.
//
//   auto agg = New({.Logger = l, .PersistenceClient = client, .NamespaceCB = ns, .InputCh = ch});
//   group.Go("hashAggregator (...)", [&] { return agg->Run(ctx); });
//   if (base::Error err = agg->DoCheckpoint(ctx)) ...;   // every payload queued before is handled
//
// Run runs on one task; DoCheckpoint, Checksum, DocumentCount, CollectionUUID and Namespace may be
// called from any thread; the per-document lookups once Run has ended.

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "quarro-go/clienttype/client_type.h"
#include "quarro-go/errgroup/errgroup.h"
#include "quarro-go/option/option.h"
#include "quarro-go/qsync/limiter.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/logger/logger.h"
#include "shared/namespace/namespace.h"
#include "verifier/aggregator/batch_writer.h"
#include "verifier/aggregator/executor.h"
#include "verifier/aggregator/input.h"
#include "verifier/persistence/client.h"
#include "verifier/persistence/doc_hash_collection.h"
#include "verifier/vsettings/vsettings.h"

namespace verifier::aggregator {

// The collection's current namespace with UUID; follows renames. Called from any thread.
using NamespaceCallback = std::function<shared::ns::UUIDNamespace()>;

struct Options {
  shared::logger::Logger Logger = {};
  vsettings::Settings Settings = {};
  // REQUIRES: not null; outlives the aggregator.
  std::shared_ptr<persistence::Client> PersistenceClient = {};
  NamespaceCallback NamespaceCB = {};
  // REQUIRES: not null.
  std::shared_ptr<InputChannel> InputCh = {};
  // The collection checksum and count to resume from.
  quarrogo::option::Option<hashcomp::Sum> Checksum = {};
  quarrogo::option::Option<int64_t> DocCount = {};
  quarrogo::clienttype::ClientType WatcherClientType = {};
  // Bounds the concurrent writes of both auditors; the persisted writer's.
  std::shared_ptr<quarrogo::qsync::Limiter> BatchLimiter = {};
  quarrogo::option::Option<persistence::DocHashCollection> DocHashCollection = {};
  // The auditor's routine group, where writers start routines of their own; may be null for the
  // in-memory writer. Outlives the aggregator.
  quarrogo::errgroup::Group* Errgroup = nullptr;
};

class HashAggregator {
 public:
  ~HashAggregator();
  HashAggregator(const HashAggregator&) = delete;
  HashAggregator& operator=(const HashAggregator&) = delete;

  // The consumer loop, until the queue closes (the writer's Finish), the context ends (Finish
  // under the ended context; no error unless it fails otherwise), a checkpoint fails, or the
  // writer reports an error. A Start cancelled by the context is no error; another Start failure
  // is "starting hash aggregator: <error>". Runs on the shared executor; the caller waits.
  [[nodiscard]] base::Error Run(const base::Context& ctx);

  // The same loop as a task of executor that runs only while there is input (or the context has
  // ended): done gets Run's result, once, on an executor thread. Called at most once.
  // REQUIRES: the aggregator outlives the call of done.
  void Start(const base::Context& ctx, Executor& executor, std::function<void(base::Error)> done);

  // Puts a checkpoint on the queue and waits until the aggregator has handed every payload queued
  // before it to the writer and the writer's HandleCheckpoint has returned: its error, or the
  // context's (with its cause) when it ends first.
  [[nodiscard]] base::Error DoCheckpoint(const base::Context& ctx);

  hashcomp::Sum Checksum() const { return batchWriter_->Checksum(); }
  int64_t DocumentCount() const { return batchWriter_->DocumentCount(); }
  [[nodiscard]] base::Error ForEachDocument(const base::Context& ctx,
                                            const hashcomp::ForEachFunc& f) {
    return batchWriter_->ForEachDocument(ctx, f);
  }
  [[nodiscard]] base::Result<quarrogo::option::Option<hashcomp::Sum>> ChecksumForKey(
      const base::Context& ctx, const hashcomp::Key& key) {
    return batchWriter_->ChecksumForKey(ctx, key);
  }
  void PrepareForDocumentComparison() { batchWriter_->PrepareForDocumentComparison(); }

  // The UUID read from the namespace callback at construction.
  const quarrogo::uuid::UUID& CollectionUUID() const { return collectionUUID_; }
  // The current database and collection names.
  shared::ns::Namespace Namespace() const;

  // A new aggregator for the same collection after the clusters swap roles: the given logger,
  // queue and callback, this aggregator's settings, persistence client and routine group, and
  // this aggregator's writer with all its state (its logger replaced). This aggregator must not
  // be used afterwards.
  [[nodiscard]] std::unique_ptr<HashAggregator> CloneForReverse(
      shared::logger::Logger logger, std::shared_ptr<InputChannel> input_ch,
      NamespaceCallback namespace_cb);

  // The writer; for tests.
  batchWriter& WriterForTest() { return *batchWriter_; }
  const std::shared_ptr<InputChannel>& InputCh() const { return InputCh_; }

 private:
  friend std::unique_ptr<HashAggregator> New(Options opts);
  HashAggregator(Options opts, std::unique_ptr<batchWriter> writer);

  struct Task;

  // Hands one input to the writer. False with err set when Run must end with err.
  bool HandleInput(const base::Context& ctx, const components::AggregatorInput& input,
                   base::Error& err);
  // Handles what is queued, at most budget batches. The loop's result once it has ended;
  // std::nullopt while it goes on (more_ is set when the budget ran out with input left).
  std::optional<base::Error> Turn(const base::Context& ctx, int budget, bool& more);

  shared::logger::Logger logger_;
  std::shared_ptr<InputChannel> InputCh_;
  quarrogo::uuid::UUID collectionUUID_;
  NamespaceCallback namespaceCB_;
  vsettings::Settings settings_;
  std::shared_ptr<persistence::Client> persistenceClient_;
  std::unique_ptr<batchWriter> batchWriter_;
  quarrogo::errgroup::Group* eg_;
  bool started_ = false;  // the writer's Start was called; the loop's task only
  // The loop's scheduling state; the wake-ups hold it weakly.
  std::shared_ptr<Task> task_;
};

// The aggregator over a new writer: the in-memory writer when the persistence client IsNoop (a
// resume checksum is then an invariant failure: "aggregator memoryWriter must not be started with
// a checksum"), the persisted writer otherwise.
[[nodiscard]] std::unique_ptr<HashAggregator> New(Options opts);

}  // namespace verifier::aggregator
