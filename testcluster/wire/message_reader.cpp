/*
 * Cuts a connection's byte stream into messages. Next validates the header's length and fills the
 * growing buffer, passing a large OP_MSG to ReadIntoBlock part way through. The block travels
 * between pool, reader and caller, and the gauge is adjusted at each handover.
 */
#include "testcluster/wire/message_reader.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "testcluster/core/buffer_pool.h"
#include "testcluster/wire/wire.h"

namespace testcluster {

MessageReader::~MessageReader() { ReleaseBlock(); }

void MessageReader::ReleaseBlock() {
  if (block_.capacity == 0) return;
  if (gauge_ != nullptr) gauge_->Add(-static_cast<int64_t>(block_.capacity));
  BufferPool::Global().Put(std::move(block_));
  block_ = ByteBlock{};
}

ByteBlock MessageReader::TakeBlock() {
  if (!in_block_ || block_.capacity == 0) return ByteBlock{};
  if (gauge_ != nullptr) gauge_->Add(-static_cast<int64_t>(block_.capacity));
  // in_block_ stays true, so message() keeps pointing into the block its new owner holds, while
  // the emptied block_ makes ReleaseBlock do nothing.
  ByteBlock out = std::move(block_);
  block_ = ByteBlock{};
  return out;
}

ReadStatus MessageReader::Next() {
  in_block_ = false;
  known_ = {};
  uint8_t header[kHeaderSize];
  if (!ReadFull(transport_, header)) return ReadStatus::kClosed;
  MessageHeader h = ReadHeader(header);
  if (h.length < static_cast<int32_t>(kHeaderSize) || h.length > max_size_) {
    // A length we cannot trust leaves no way to find the next message.
    error_ = fmt::format("recv(): message msgLen {} is invalid. Min {} Max: {}", h.length,
                         kHeaderSize, max_size_);
    return ReadStatus::kBadLength;
  }
  auto length = static_cast<size_t>(h.length);
  bool large = h.op_code == kOpMsg && length > kDirectAfter;
  // A 4 MiB message moves at 1 MiB, a 40 MiB one at 5 MiB; SIZE_MAX keeps all others in the
  // buffer.
  size_t move_at = large ? std::max(kDirectAfter, length / 8) : SIZE_MAX;
  buffer_.Reset(length);
  buffer_.Append(header);
  while (!buffer_.full()) {
    if (buffer_.size() >= move_at) return ReadIntoBlock(length);
    std::span<uint8_t> room = buffer_.Room(large ? move_at - buffer_.size() : SIZE_MAX);
    size_t n = transport_.Read(room);
    if (n == 0) return ReadStatus::kClosed;
    buffer_.Commit(n);
  }
  return ReadStatus::kMessage;
}

ReadStatus MessageReader::ReadIntoBlock(size_t length) {
  // Reuses a block up to about twice the length: 32 MiB serves a 16 MiB message but is swapped for
  // a 15 MiB one.
  if (block_.capacity < length || block_.capacity / 2 > length) {
    ReleaseBlock();
    block_ = BufferPool::Global().Get(length);
    if (gauge_ != nullptr) gauge_->Add(static_cast<int64_t>(block_.capacity));
  }
  uint8_t* to = block_.data.get();
  size_t got = buffer_.size();
  std::memcpy(to, buffer_.bytes().data(), got);
  checker_.Start(to, length, got);
  while (got < length) {
    size_t n = transport_.Read({to + got, length - got});
    if (n == 0) {
      // The checker thread reads the block, so it must stop before the block can be reused or
      // released.
      checker_.Finish(false);
      return ReadStatus::kClosed;
    }
    got += n;
    checker_.Arrived(got);
  }
  known_ = checker_.Finish(true);
  in_block_ = true;
  block_message_ = to;
  block_length_ = length;
  return ReadStatus::kMessage;
}

}  // namespace testcluster
