#include "testcluster/commands/event_bytes.h"

#include <algorithm>

#include "testcluster/core/buffer_pool.h"

namespace testcluster {
namespace {

// The first block of a cursor's batches, before any has shown what it needs.
constexpr size_t kFirstBlock = size_t{64} << 10;

}  // namespace

void EventBytes::Grow(size_t n) {
  size_t want = std::max({used_ + n, 2 * block_.capacity, largest_, kFirstBlock});
  // Blocks the pool keeps come back warm; a batch's block is at least that large once batches
  // have needed a good part of one, so that reading a stream faults in no fresh pages.
  if (want >= BufferPool::kMinBlock / 4) want = std::max(want, BufferPool::kMinBlock);
  ByteBlock next = BufferPool::Global().Get(want);
  if (used_ > 0) std::memcpy(next.data.get(), block_.data.get(), used_);
  if (block_.data != nullptr) BufferPool::Global().Put(std::move(block_));
  block_ = std::move(next);
}

void EventBytes::Begin() {
  start_ = used_;
  Reserve(4);
  used_ += 4;
}

size_t EventBytes::End() {
  Byte(0);
  size_t n = used_ - start_;
  Int32At(start_, static_cast<int32_t>(n));
  events_.emplace_back(start_, n);
  return n;
}

void EventBytes::Unwrite() {
  used_ = events_.back().first;
  events_.pop_back();
}

size_t EventBytes::AddEncoded(std::span<const uint8_t> doc) {
  events_.emplace_back(used_, doc.size());
  Raw(doc.data(), doc.size());
  return doc.size();
}

void EventBytes::Head(Type type, std::string_view key) {
  Reserve(key.size() + 2);
  block_.data[used_++] = static_cast<uint8_t>(type);
  std::memcpy(block_.data.get() + used_, key.data(), key.size());
  used_ += key.size();
  block_.data[used_++] = 0;
}

void EventBytes::Fixed(Type type, std::string_view key, int64_t v) {
  Head(type, key);
  Raw(&v, 8);
}

void EventBytes::String(std::string_view key, std::string_view s) {
  Head(Type::kString, key);
  auto n = static_cast<int32_t>(s.size() + 1);
  Raw(&n, 4);
  Raw(s.data(), s.size());
  Byte(0);
}

void EventBytes::Binary(std::string_view key, uint8_t subtype, std::string_view bytes) {
  Head(Type::kBinary, key);
  auto n = static_cast<int32_t>(bytes.size());
  Raw(&n, 4);
  Byte(subtype);
  Raw(bytes.data(), bytes.size());
}

void EventBytes::Embedded(std::string_view key, std::span<const uint8_t> doc) {
  Head(Type::kDocument, key);
  Raw(doc.data(), doc.size());
}

void EventBytes::FromTree(std::string_view key, Value v) {
  Document one;
  one.Append(key, std::move(v));
  scratch_.clear();
  AppendDocument(scratch_, one);
  // The element alone: the document's length and closing byte left out.
  Raw(scratch_.data() + 4, scratch_.size() - 5);
}

size_t EventBytes::OpenDocument(std::string_view key) {
  Head(Type::kDocument, key);
  size_t at = used_;
  Reserve(4);
  used_ += 4;
  return at;
}

void EventBytes::CloseDocument(size_t at) {
  Byte(0);
  Int32At(at, static_cast<int32_t>(used_ - at));
}

void EventBytes::Seal(std::vector<DocPtr>* out) {
  if (events_.empty()) return;
  largest_ = std::max(largest_, used_);
  std::shared_ptr<DocumentSlab> slab = SlabOver(std::move(block_), used_, events_.size());
  std::span<const uint8_t> bytes = slab->bytes();
  out->reserve(out->size() + events_.size());
  for (size_t i = 0; i < events_.size(); ++i) {
    out->push_back(DocumentSlab::View(slab, i, bytes.subspan(events_[i].first, events_[i].second)));
  }
  block_ = ByteBlock();
  used_ = 0;
  events_.clear();
}

void EventBytes::Clear() {
  used_ = 0;
  events_.clear();
}

}  // namespace testcluster
