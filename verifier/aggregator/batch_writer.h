// batchWriter: what a hash aggregator hands its collection's payloads and checkpoints to, and
// where the collection's checksum and document count are read. The in-memory writer
// (memory_writer.h) keeps one sum per document; a persisted writer stores them through the
// verifier's metadata client. Start, HandlePayload, HandleCheckpoint and Finish are called only
// from the aggregator's task; Checksum and DocumentCount from any thread; the per-document
// lookups once the aggregator has finished.

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "quarro-go/option/option.h"
#include "shared/logger/logger.h"
#include "verifier/components/components.h"
#include "verifier/hashcomp/key.h"
#include "verifier/hashcomp/payload.h"
#include "verifier/hashcomp/sum.h"

namespace verifier::aggregator {

class batchWriter {
 public:
  virtual ~batchWriter() = default;

  // The current collection checksum.
  virtual hashcomp::Sum Checksum() const = 0;
  // The sum filed under key, absent when there is none.
  [[nodiscard]] virtual base::Result<quarrogo::option::Option<hashcomp::Sum>> ChecksumForKey(
      const base::Context& ctx, const hashcomp::Key& key) = 0;
  // The current document count.
  virtual int64_t DocumentCount() const = 0;
  // Failures of work the writer runs in the background. Lives as long as the writer.
  virtual base::Channel<base::Error>& ErrCh() = 0;
  // Makes everything handled so far final.
  [[nodiscard]] virtual base::Error Finish(const base::Context& ctx) = 0;
  // Calls f for every document; the first error f returns.
  [[nodiscard]] virtual base::Error ForEachDocument(const base::Context& ctx,
                                                    const hashcomp::ForEachFunc& f) = 0;
  // Returns once everything handled so far is durable.
  [[nodiscard]] virtual base::Error HandleCheckpoint(const base::Context& ctx) = 0;
  // Failures travel through ErrCh.
  virtual void HandlePayload(const base::Context& ctx, const hashcomp::Payload& payload) = 0;
  // HandlePayload for a payload the writer may keep beyond the call (the aggregator's path).
  virtual void HandleSharedPayload(const base::Context& ctx,
                                   std::shared_ptr<const hashcomp::Payload> payload) {
    HandlePayload(ctx, *payload);
  }
  // HandleSharedPayload for each input, in order: the aggregator hands a queued batch's run of
  // payloads over in one call. REQUIRES: every input is a payload.
  virtual void HandleSharedPayloads(const base::Context& ctx,
                                    std::span<const components::AggregatorInput> inputs) {
    for (const components::AggregatorInput& input : inputs) {
      HandleSharedPayload(ctx, input.GetPayload().first);
    }
  }
  // Readies the writer for ForEachDocument and ChecksumForKey; no payload may follow.
  virtual void PrepareForDocumentComparison() = 0;
  virtual void SetLogger(shared::logger::Logger logger) = 0;
  // fn is called (it does not block) after each error put on ErrCh, so that an aggregator that
  // waits for nothing in particular takes it.
  virtual void SetErrorNotify(std::function<void()> fn) = 0;
  // Prepares the writer before the first payload.
  [[nodiscard]] virtual base::Error Start(const base::Context& ctx) = 0;
  // "memory" or "db": the metric attribute writerType.
  virtual std::string Type() const = 0;
};

}  // namespace verifier::aggregator
