// Reads whole wire messages from a transport for one connection. The 16-byte header's length is
// checked against the size limit before anything is reserved, and the message buffer then grows
// only as the body's bytes arrive, so a peer that claims a large message and sends little holds
// little. A large OP_MSG moves, once an eighth of it (and at least kDirectAfter bytes) is in, to
// one block of its full length (from the process's BufferPool, or kept from the connection's
// last one), where the rest lands in place while a SequenceChecker checks its document sequences
// as they arrive; the block can then be handed to the documents that view it (TakeBlock). So a
// claimed message holds what arrived, or at most eight times that once it has moved.
// One reader per connection thread.

#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "testcluster/core/growing_buffer.h"
#include "testcluster/core/value.h"
#include "testcluster/wire/sequence_checker.h"
#include "testcluster/wire/transport.h"

namespace testcluster {

enum class ReadStatus {
  kMessage,    // message() holds one whole message, header included
  kClosed,     // the stream ended (between messages or inside one)
  kBadLength,  // the header states a length below 16 or above the limit; see error()
};

class MessageReader {
 public:
  // OP_MSG messages longer than this are read into a block of their own once this much, and
  // an eighth of them, is in.
  static constexpr size_t kDirectAfter = size_t{1} << 20;

  // `gauge` (may be null) counts the bytes the buffer holds; it must outlive the reader.
  MessageReader(Transport& transport, int32_t max_message_size, BufferGauge* gauge)
      : transport_(transport), max_size_(max_message_size), gauge_(gauge), buffer_(gauge) {}
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;
  ~MessageReader();

  ReadStatus Next();

  // Valid after kMessage until the next call.
  std::span<const uint8_t> message() const {
    if (in_block_) return {block_message_, block_length_};
    return buffer_.bytes();
  }
  // After kMessage: the document sequences found while a large OP_MSG arrived (empty for
  // others). The caller may move from them; valid until the next call.
  std::span<KnownSequence> known_sequences() { return known_; }
  // The block a large message lies in, handed over with the message still in it: the message()
  // span stays valid for as long as the block lives. A null block when the message is not in
  // one (or it was taken).
  ByteBlock TakeBlock();
  bool holds_block() const { return in_block_ && block_.capacity > 0; }
  // After kBadLength: the reason in the words a real server logs.
  const std::string& error() const { return error_; }

 private:
  // Reads the rest of a message of `length` bytes, whose first buffer_.size() are in buffer_,
  // into block_.
  ReadStatus ReadIntoBlock(size_t length);
  void ReleaseBlock();

  Transport& transport_;
  int32_t max_size_;
  BufferGauge* gauge_;
  GrowingBuffer buffer_;
  ByteBlock block_;  // the last large message's block, kept for the next one unless taken
  bool in_block_ = false;
  const uint8_t* block_message_ = nullptr;  // the message in the block (taken or not)
  size_t block_length_ = 0;
  std::span<KnownSequence> known_;
  std::string error_;
  SequenceChecker checker_;  // last: its thread stops before the block goes
};

}  // namespace testcluster
