// DocBuffer and DocBufferPool: batches of raw BSON documents on their way from a source cursor to
// a destination bulk insert. A buffer is a fixed 16 MiB byte arena into which documents are copied
// back to back, and an array of slots, each a view of one copied document; a pool owns a fixed set
// of buffers, made once, so that copying a collection allocates nothing per document or batch.
//
//   DocBufferPool pool(/*doc_limit=*/10000, /*byte_limit=*/15728640, /*num_buffers=*/2);
//   auto [buf, err] = pool.GetFromPool(ctx);
//   if (buf->WillOverflow(doc.size())) { Flush(buf); ... }
//   buf->CopyIntoBuffer(doc);
//   Insert(buf->GetDocuments());
//   pool.ReturnToPool(ctx, buf);
//
// Thread-safety: a DocBuffer has no lock; only its current holder touches it, and handing it over
// through a queue orders the holder's writes before the next holder's reads. The pool's methods
// may be called from any number of threads at once.

#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/thread_annotations.h"
#include "internal/tandry/tdcontext/context.h"
#include "quarro-driver/bson/raw.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::dbp {

// The size of every buffer's arena, whatever its byte limit.
inline constexpr int64_t kDocBufferArenaBytes = 16 * 1024 * 1024;
static_assert(kDocBufferArenaBytes == 16777216);

class DocBuffer {
 public:
  // REQUIRES: doc_limit >= 1.
  DocBuffer(int64_t doc_limit, int64_t byte_limit);
  DocBuffer(const DocBuffer&) = delete;
  DocBuffer& operator=(const DocBuffer&) = delete;

  // Empties the buffer; slots and arena stay, and later copies overwrite them.
  void Reset();
  bool IsEmpty() const { return byteCount_ == 0 && docCount_ == 0; }
  // Exactly one document, larger than the byte limit.
  bool HasSingleLargeDocument() const { return docCount_ == 1 && byteCount_ > byteLimit_; }
  // The filled slots. Each document views the arena and stays valid only until the buffer is
  // reset or filled again.
  std::span<const quarro::bson::Raw> GetDocuments() const {
    return std::span<const quarro::bson::Raw>(docsPtrBuffer_.data(),
                                              static_cast<size_t>(docCount_));
  }
  // Whether one more document of size bytes goes past the byte limit or the document limit. An
  // empty buffer still takes a document larger than the byte limit (up to the arena's size).
  bool WillOverflow(int64_t size) const {
    return byteCount_ + size > byteLimit_ || docCount_ + 1 > docLimit_;
  }
  // Copies doc's bytes to the end of the arena and fills the next slot with a view of them.
  // REQUIRES: byteCount + doc's length <= 16 MiB and docCount < docLimit; a call without room is
  // an invariant failure through has_logger (which may be null), and nothing is copied.
  void CopyIntoBuffer(std::span<const uint8_t> doc,
                      const invariant::HasLogger* has_logger = nullptr);

  int64_t DocCount() const { return docCount_; }
  int64_t ByteCount() const { return byteCount_; }
  int64_t DocLimit() const { return docLimit_; }
  int64_t ByteLimit() const { return byteLimit_; }

 private:
  friend class DocBufferPool;

  // The arena, made once with 16 MiB of room and holding the copied bytes (its size is
  // byteCount_); each slot shares it and views a part of it (docsByteBuffer_ is its data, fixed
  // since the bytes never outgrow the room). The bytes are rewritten after a reset, which is why
  // documents live only until then.
  std::shared_ptr<std::vector<uint8_t>> arena_;
  std::vector<quarro::bson::Raw> docsPtrBuffer_;
  uint8_t* docsByteBuffer_ = nullptr;
  int64_t docCount_ = 0;
  int64_t byteCount_ = 0;
  const int64_t docLimit_;
  const int64_t byteLimit_;
  // The buffer's place in its pool's list; -1 outside a pool.
  int64_t poolIndex_ = -1;
};

class DocBufferPool {
 public:
  // A full pool of num_buffers buffers, each with the limits given. REQUIRES: doc_limit >= 1.
  DocBufferPool(int64_t doc_limit, int64_t byte_limit, int64_t num_buffers);
  DocBufferPool(const DocBufferPool&) = delete;
  DocBufferPool& operator=(const DocBufferPool&) = delete;

  // A free buffer, waiting for one to be returned; no buffer and the context's error (with its
  // cause) when ctx ends first. The buffer belongs to the pool and lives as long as the pool.
  [[nodiscard]] std::pair<DocBuffer*, shared::labelederror::LabeledError> GetFromPool(
      const tdcontext::C& ctx) EXCLUDES(mutex_);
  // Takes a buffer back, emptied. Returning a buffer that is already free is an invariant
  // failure ("docBuffer at address %p got returned twice"), and so is one of another pool.
  void ReturnToPool(const tdcontext::C& ctx, DocBuffer* buf) EXCLUDES(mutex_);
  // Marks a free buffer as held while it stays on the free list, so that taking it fails the
  // "got acquired twice" check.
  void MarkHeldForTest(DocBuffer* buf) EXCLUDES(mutex_);
  // The buffers now free.
  int64_t GetFreePoolSize() const { return static_cast<int64_t>(freeTokens_.Len()); }

 private:
  // Whether buf is one of this pool's buffers.
  bool Owns(const DocBuffer* buf) const;

  // Every buffer, for the pool's whole life; constant after construction.
  std::vector<std::unique_ptr<DocBuffer>> buffers_;
  // One token per free buffer, so that a taker waits for a return as long as its context allows.
  base::Channel<char> freeTokens_;
  base::Mutex mutex_;
  // The free buffers, the last one returned on top. A taker gets the buffer whose arena was written
  // last: a pool then writes only as many arenas as it has buffers out at once, which stay warm,
  // rather than every buffer in turn (each arena's first pass faults in memory new to the
  // process, several times slower than writing it again).
  std::vector<DocBuffer*> freeBuffers_ GUARDED_BY(mutex_);
  // releasedBuffers_[i]: buffers_[i] is free. A flag per buffer rather than a node-based set, so
  // taking and returning a buffer allocates nothing.
  std::vector<char> releasedBuffers_ GUARDED_BY(mutex_);
};

// A full pool (see DocBufferPool's constructor).
std::unique_ptr<DocBufferPool> NewDocBufferPool(int64_t doc_limit, int64_t byte_limit,
                                                int64_t num_buffers);

}  // namespace tandry::dbp
