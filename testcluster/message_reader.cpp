/*
 * Reads the header on its own to learn the length, then fills the buffer through Room and Commit
 * until it holds the whole message.
 */
#include "testcluster/message_reader.h"

#include <fmt/format.h>

#include "testcluster/wire.h"

namespace testcluster {

ReadStatus MessageReader::Next() {
  uint8_t header[kHeaderSize];
  if (!ReadFull(transport_, header)) return ReadStatus::kClosed;
  MessageHeader h = ReadHeader(header);
  if (h.length < static_cast<int32_t>(kHeaderSize) || h.length > max_size_) {
    // A length we cannot trust leaves no way to find the next message.
    error_ = fmt::format("recv(): message msgLen {} is invalid. Min {} Max: {}", h.length,
                         kHeaderSize, max_size_);
    return ReadStatus::kBadLength;
  }
  // The stated length includes the header, so the header goes in first; a 16-byte message is then
  // already full and skips the loop.
  buffer_.Reset(static_cast<size_t>(h.length));
  buffer_.Append(header);
  while (!buffer_.full()) {
    std::span<uint8_t> room = buffer_.Room();
    size_t n = transport_.Read(room);
    if (n == 0) return ReadStatus::kClosed;
    buffer_.Commit(n);
  }
  return ReadStatus::kMessage;
}

}  // namespace testcluster
