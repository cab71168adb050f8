// memoryWriter: the batch writer used when the verifier's persistence is off. It keeps one sum per
// document key in memory, the collection checksum as the XOR of those sums and the document count
// as the number of keys. Start, Finish and HandleCheckpoint have nothing to do.
//
// A payload that may follow a key change (hashcomp::Payload::MayFollowKeyChange) whose key it
// does not hold removes the one entry held under another key for the same _id first: the
// document's, under the shard key it had before an update changed it. To find it, the keys with
// fields besides _id are indexed by their _id from the first such payload on (one pass over the
// table then, and the index kept with every change after); most collections never need it.
//
// HandlePayload runs on the aggregator's task only. DocumentCount may be read from any thread
// while hashing runs (it is atomic); Checksum, ForEachDocument and ChecksumForKey are read by other
// tasks only after the aggregator has finished.

#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "quarro-go/clienttype/client_type.h"
#include "verifier/aggregator/batch_writer.h"
#include "verifier/aggregator/sum_table.h"
#include "verifier/aggregator/writer_metrics.h"

namespace verifier::aggregator {

class memoryWriter final : public batchWriter {
 public:
  memoryWriter(shared::logger::Logger logger, quarrogo::clienttype::ClientType watcher_client_type);

  hashcomp::Sum Checksum() const override { return checksum_; }
  // REQUIRES: PrepareForDocumentComparison was called (an invariant failure otherwise).
  [[nodiscard]] base::Result<quarrogo::option::Option<hashcomp::Sum>> ChecksumForKey(
      const base::Context& ctx, const hashcomp::Key& key) override;
  int64_t DocumentCount() const override { return docCount_.load(std::memory_order_relaxed); }
  // Nothing is ever sent on it.
  base::Channel<base::Error>& ErrCh() override { return errCh_; }
  [[nodiscard]] base::Error Finish(const base::Context&) override { return nullptr; }
  // REQUIRES: PrepareForDocumentComparison was called (an invariant failure otherwise).
  [[nodiscard]] base::Error ForEachDocument(const base::Context& ctx,
                                            const hashcomp::ForEachFunc& f) override;
  [[nodiscard]] base::Error HandleCheckpoint(const base::Context&) override { return nullptr; }
  // REQUIRES: a payload that is not a delete carries a sum (an invariant failure otherwise).
  void HandlePayload(const base::Context& ctx, const hashcomp::Payload& payload) override;
  // HandlePayload for each, timed and counted as one batch: the writer's metrics record the run's
  // size and its milliseconds once. REQUIRES: every input is a payload.
  void HandleSharedPayloads(const base::Context& ctx,
                            std::span<const components::AggregatorInput> inputs) override;
  // Files every document under the key of its _id alone (hashcomp::NewKeyFromID), so that two
  // clusters' documents match even when their shard keys differ. A second document with the same
  // _id is logged ("Found duplicated _ids.") and stays under its full key. Checksum and count are
  // unchanged; no payload may be handled afterwards.
  void PrepareForDocumentComparison() override;
  void SetLogger(shared::logger::Logger logger) override { logger_ = std::move(logger); }
  // Nothing is ever sent on ErrCh.
  void SetErrorNotify(std::function<void()>) override {}
  [[nodiscard]] base::Error Start(const base::Context&) override { return nullptr; }
  std::string Type() const override { return "memory"; }

  // The number of keys held (before preparation) or filed (after).
  size_t SizeForTest() const {
    return finalResultMap_ ? finalResultMap_->Size() : docHashMap_.Size();
  }
  // Bytes held for the documents' keys and sums.
  size_t MemoryUsage() const {
    return finalResultMap_ ? finalResultMap_->MemoryUsage() : docHashMap_.MemoryUsage();
  }

 private:
  using SumMap = SumTable;

  // Files payload's sum (or its deletion) and updates checksum and count; false when the payload
  // failed its check (the process stops).
  bool Apply(const hashcomp::Payload& payload);
  // Removes the entry held for key's _id under another key, when there is exactly one (none is
  // removed when there are several: the document that changed is not known); key has fields
  // besides _id and is not held.
  void EraseEarlierKeyOf(const hashcomp::Key& key);
  // Keeps keysByID_ (when there is one) in step with a key filed or removed.
  void IndexKey(SumTable::Bytes key);
  void UnindexKey(SumTable::Bytes key);
  // Stops the process unless PrepareForDocumentComparison was called; false then.
  bool CheckPrepared(const char* operation) const;

  shared::logger::Logger logger_;
  const quarrogo::clienttype::ClientType watcherClientType_;
  std::atomic<int64_t> docCount_{0};
  SumMap docHashMap_;
  // The keys of docHashMap_ with fields besides _id by their _id (its type byte, then its value
  // bytes); made by the first EraseEarlierKeyOf.
  std::optional<std::unordered_map<std::string, std::vector<std::string>>> keysByID_;
  std::optional<SumMap> finalResultMap_;
  hashcomp::Sum checksum_;
  writerMetrics metrics_;
  base::Channel<base::Error> errCh_;
};

}  // namespace verifier::aggregator
