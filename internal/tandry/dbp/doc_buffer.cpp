#include "internal/tandry/dbp/doc_buffer.h"

#include "base/huge_pages.h"
#include "base/panic.h"
#include "internal/tandry/invariant/invariant.h"

namespace tandry::dbp {

namespace le = shared::labelederror;

// The arena's room is reserved, not filled: a copier's eight buffers would otherwise write 128 MiB
// of zeros (and fault every page in) before its first document, to overwrite them all anyway.
// Copies append within the reserved room, which never moves. The room is advised onto huge pages:
// until each buffer of a pool has served once, the copies write memory new to the process, which
// then faults once per 2 MiB rather than once per 4 KiB page.
DocBuffer::DocBuffer(int64_t doc_limit, int64_t byte_limit)
    : arena_(std::make_shared<std::vector<uint8_t>>()),
      docsPtrBuffer_(static_cast<size_t>(doc_limit > 0 ? doc_limit : 0)),
      docLimit_(doc_limit),
      byteLimit_(byte_limit) {
  arena_->reserve(static_cast<size_t>(kDocBufferArenaBytes));
  docsByteBuffer_ = arena_->data();
  base::AdviseHugePages(docsByteBuffer_, static_cast<size_t>(kDocBufferArenaBytes));
}

void DocBuffer::Reset() {
  docCount_ = 0;
  byteCount_ = 0;
  arena_->clear();  // keeps the room; the next copies start at its beginning again
}

void DocBuffer::CopyIntoBuffer(std::span<const uint8_t> doc,
                               const invariant::HasLogger* has_logger) {
  const int64_t size = static_cast<int64_t>(doc.size());
  // Checked here rather than trusted: a caller's slip would otherwise write past the arena or the
  // slot array.
  const bool room = size <= kDocBufferArenaBytes - byteCount_ && docCount_ < docLimit_;
  if (!room) [[unlikely]] {
    invariant::Assert(has_logger, false,
                      "no room in docBuffer for a document of %d bytes (holding %d documents of "
                      "%d bytes, limit %d documents)",
                      size, docCount_, byteCount_, docLimit_);
    return;
  }
  uint8_t* at = docsByteBuffer_ + byteCount_;
  // Within the reserved room (checked above): no reallocation, so at is where the bytes land.
  arena_->insert(arena_->end(), doc.begin(), doc.end());
  // A slot filled before already shares the arena: it is moved to the new bytes, which spares
  // the shared count an increment and a decrement per document.
  quarro::bson::Raw& slot = docsPtrBuffer_[static_cast<size_t>(docCount_)];
  const std::span<const uint8_t> view(at, doc.size());
  if (slot.buffer() == arena_) {
    slot.Reseat(view);
  } else {
    slot = quarro::bson::Raw(quarro::bson::SharedBytes(arena_, view));
  }
  byteCount_ += size;
  ++docCount_;
}

DocBufferPool::DocBufferPool(int64_t doc_limit, int64_t byte_limit, int64_t num_buffers)
    : freeTokens_(static_cast<size_t>(num_buffers > 0 ? num_buffers : 0)) {
  base::MutexLock lock(mutex_);
  for (int64_t i = 0; i < num_buffers; ++i) {
    buffers_.push_back(std::make_unique<DocBuffer>(doc_limit, byte_limit));
    buffers_.back()->poolIndex_ = i;
    if (freeTokens_.TrySend(1)) base::Panic("a new docBufferPoolChan has no room");
    releasedBuffers_.push_back(1);
  }
  // The first buffer on top: buffers go out in their order until one comes back.
  for (auto it = buffers_.rbegin(); it != buffers_.rend(); ++it) freeBuffers_.push_back(it->get());
}

bool DocBufferPool::Owns(const DocBuffer* buf) const {
  return buf != nullptr && buf->poolIndex_ >= 0 &&
         buf->poolIndex_ < static_cast<int64_t>(buffers_.size()) &&
         buffers_[static_cast<size_t>(buf->poolIndex_)].get() == buf;
}

std::unique_ptr<DocBufferPool> NewDocBufferPool(int64_t doc_limit, int64_t byte_limit,
                                                int64_t num_buffers) {
  return std::make_unique<DocBufferPool>(doc_limit, byte_limit, num_buffers);
}

std::pair<DocBuffer*, le::LabeledError> DocBufferPool::GetFromPool(const tdcontext::C& ctx) {
  base::Result<std::optional<char>> got = freeTokens_.Recv(ctx);
  if (!got || !*got) {
    // The channel is never closed, so only the end of the context gets here.
    base::Error err = ctx.Err();
    if (!err) err = got ? base::New("docBufferPoolChan closed") : got.error();
    return {nullptr, le::NewFromError(err)};
  }
  base::MutexLock lock(mutex_);
  // A token stands for a buffer on the free list.
  DocBuffer* buf = freeBuffers_.back();
  freeBuffers_.pop_back();
  char& released = releasedBuffers_[static_cast<size_t>(buf->poolIndex_)];
  invariant::Assert(&ctx, released != 0, "docBuffer at address %p got acquired twice",
                    static_cast<const void*>(buf));
  released = 0;
  return {buf, nullptr};
}

void DocBufferPool::MarkHeldForTest(DocBuffer* buf) {
  if (!Owns(buf)) return;
  base::MutexLock lock(mutex_);
  releasedBuffers_[static_cast<size_t>(buf->poolIndex_)] = 0;
}

void DocBufferPool::ReturnToPool(const tdcontext::C& ctx, DocBuffer* buf) {
  const bool owned = Owns(buf);
  invariant::Assert(&ctx, owned, "docBuffer at address %p does not belong to this pool",
                    static_cast<const void*>(buf));
  if (!owned) return;  // only when a test returns from the failed check
  base::MutexLock lock(mutex_);
  char& released = releasedBuffers_[static_cast<size_t>(buf->poolIndex_)];
  invariant::Assert(&ctx, released == 0, "docBuffer at address %p got returned twice",
                    static_cast<const void*>(buf));
  if (released != 0) return;
  released = 1;
  buf->Reset();
  freeBuffers_.push_back(buf);
  if (freeTokens_.TrySend(1)) {
    base::Panic("cannot send to docBufferPoolChan because it is full, which should not happen");
  }
}

}  // namespace tandry::dbp
